#include "factor/pose_local_parameterization.h"

#include <Eigen/Dense>

#include "utility/utility.h"

bool PoseLocalParameterization::Plus(const double* x, const double* delta, double* x_plus_delta) const {
  Eigen::Map<const Eigen::Vector3d> p(x);
  Eigen::Map<const Eigen::Quaterniond> q(x + 3);
  Eigen::Map<const Eigen::Vector3d> dp(delta);
  Eigen::Map<const Eigen::Vector3d> dtheta(delta + 3);

  Eigen::Map<Eigen::Vector3d> p_plus(x_plus_delta);
  Eigen::Map<Eigen::Quaterniond> q_plus(x_plus_delta + 3);

  p_plus = p + dp;
  // First-order increment (1, δθ/2), not normalised before the product: a turn of |δθ| = π is
  // 2 · atan(π/2), not π. An all-zero quaternion has no direction and is stored as it is.
  Eigen::Quaterniond q_new = q * Utility::deltaQ(dtheta);
  if (q_new.squaredNorm() > 0) q_new.normalize();
  q_plus = q_new;
  return true;
}

bool PoseLocalParameterization::ComputeJacobian(const double* /*x*/, double* jacobian) const {
  Eigen::Map<Eigen::Matrix<double, 7, 6, Eigen::RowMajor>> j(jacobian);
  j.topRows<6>().setIdentity();
  j.bottomRows<1>().setZero();
  return true;
}
