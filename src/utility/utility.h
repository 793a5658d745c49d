// Rotation helpers used by the factors, the initialization, the output and the pose graph.
// Yaw-pitch-roll vectors are degrees ordered (yaw, pitch, roll) and describe
// R = Rz(yaw) · Ry(pitch) · Rx(roll); rotation vectors (deltaQ) are radians.
#pragma once

#include <cmath>

#include <Eigen/Dense>

class Utility {
 public:
  /// First-order quaternion of a small rotation vector θ: w = 1, (x, y, z) = θ / 2, not normalised.
  template <typename Derived>
  static Eigen::Quaternion<typename Derived::Scalar> deltaQ(const Eigen::MatrixBase<Derived>& theta) {
    typedef typename Derived::Scalar Scalar_t;
    Eigen::Quaternion<Scalar_t> dq;
    Eigen::Matrix<Scalar_t, 3, 1> half_theta = theta;
    half_theta /= static_cast<Scalar_t>(2.0);
    dq.w() = static_cast<Scalar_t>(1.0);
    dq.x() = half_theta.x();
    dq.y() = half_theta.y();
    dq.z() = half_theta.z();
    return dq;
  }

  /// Matrix of the cross product q × ·.
  template <typename Derived>
  static Eigen::Matrix<typename Derived::Scalar, 3, 3> skewSymmetric(const Eigen::MatrixBase<Derived>& q) {
    Eigen::Matrix<typename Derived::Scalar, 3, 3> ans;
    ans << typename Derived::Scalar(0), -q(2), q(1),
        q(2), typename Derived::Scalar(0), -q(0),
        -q(1), q(0), typename Derived::Scalar(0);
    return ans;
  }

  /// Returns q unchanged; quaternion signs are never flipped.
  template <typename Derived>
  static Eigen::Quaternion<typename Derived::Scalar> positify(const Eigen::QuaternionBase<Derived>& q) {
    return q;
  }

  /// (yaw, pitch, roll) in degrees of a rotation, inverse of ypr2R for |pitch| < 90.
  static Eigen::Vector3d R2ypr(const Eigen::Matrix3d& R);

  /// Rz(yaw) · Ry(pitch) · Rx(roll) of (yaw, pitch, roll) in degrees.
  template <typename Derived>
  static Eigen::Matrix<typename Derived::Scalar, 3, 3> ypr2R(const Eigen::MatrixBase<Derived>& ypr) {
    typedef typename Derived::Scalar Scalar_t;
    const Scalar_t pi = Scalar_t(3.141592653589793);
    Scalar_t y = ypr(0) / Scalar_t(180.0) * pi;
    Scalar_t p = ypr(1) / Scalar_t(180.0) * pi;
    Scalar_t r = ypr(2) / Scalar_t(180.0) * pi;
    using std::cos;
    using std::sin;

    Eigen::Matrix<Scalar_t, 3, 3> Rz;
    Rz << cos(y), -sin(y), Scalar_t(0),
        sin(y), cos(y), Scalar_t(0),
        Scalar_t(0), Scalar_t(0), Scalar_t(1);
    Eigen::Matrix<Scalar_t, 3, 3> Ry;
    Ry << cos(p), Scalar_t(0), sin(p),
        Scalar_t(0), Scalar_t(1), Scalar_t(0),
        -sin(p), Scalar_t(0), cos(p);
    Eigen::Matrix<Scalar_t, 3, 3> Rx;
    Rx << Scalar_t(1), Scalar_t(0), Scalar_t(0),
        Scalar_t(0), cos(r), -sin(r),
        Scalar_t(0), sin(r), cos(r);
    return Rz * Ry * Rx;
  }

  /// Rotation with zero yaw that takes g onto (0, 0, |g|).
  static Eigen::Matrix3d g2R(const Eigen::Vector3d& g);
};
