#include "utility/utility.h"

namespace {
const double kPi = 3.141592653589793;
}

Eigen::Vector3d Utility::R2ypr(const Eigen::Matrix3d& R) {
  const Eigen::Vector3d n = R.col(0);
  const Eigen::Vector3d o = R.col(1);
  const Eigen::Vector3d a = R.col(2);

  const double y = std::atan2(n(1), n(0));
  const double p = std::atan2(-n(2), n(0) * std::cos(y) + n(1) * std::sin(y));
  const double r = std::atan2(a(0) * std::sin(y) - a(1) * std::cos(y),
                              -o(0) * std::sin(y) + o(1) * std::cos(y));
  return Eigen::Vector3d(y, p, r) / kPi * 180.0;
}

Eigen::Matrix3d Utility::g2R(const Eigen::Vector3d& g) {
  // Eigen's normalized() leaves a zero vector as it is, matching the rule for |g|² ≤ 0.
  const Eigen::Vector3d ng1 = g.normalized();
  const Eigen::Vector3d ng2{0, 0, 1.0};
  // FromTwoVectors builds w = s/2 and the axis over s with s = sqrt(2 (1 + ng1 · ng2)); for g
  // close to −z that sum cancels and the quaternion comes out off unit length (3e-7 at 2e-5 rad
  // from −z), which toRotationMatrix turns into a matrix that is no rotation. Normalising
  // restores it; the axis direction and the angle stay accurate.
  Eigen::Matrix3d R0 = Eigen::Quaterniond::FromTwoVectors(ng1, ng2).normalized().toRotationMatrix();
  const double yaw = Utility::R2ypr(R0).x();
  R0 = Utility::ypr2R(Eigen::Vector3d{-yaw, 0, 0}) * R0;
  return R0;
}
