// Reprojection factors of a line observed as a segment with endpoints (x1, y1), (x2, y2) on the
// normalised image plane (z = 1) of the observing camera. The line block is an orthonormal line
// (θx, θy, θz, φ) whose Plücker form is (n, v) = (cos φ · u1, sin φ · u2), U = [u1 u2 u3]:
//   lineProjectionFactor:               line in the world; blocks pose j, extrinsic, line
//   lineProjectionFactor_incamera:      line in the camera of frame i; blocks pose i, pose j,
//                                       extrinsic, line
//   lineProjectionFactor_instartframe:  line in the observing camera itself; block line
// Residual: the two signed distances of the endpoints to the projected image line, whose
// homogeneous coefficients are the camera-frame moment nc. Pose and extrinsic Jacobians are
// 2 × 7 row-major in (δp, δθ) with a zero seventh column; line Jacobians are 2 × 4 in the
// increment of LineOrthParameterization.
#pragma once

#include <Eigen/Dense>
#include <ceres/sized_cost_function.h>

/// World-frame line seen from one frame: blocks pose (body to world), extrinsic, line.
class lineProjectionFactor : public ceres::SizedCostFunction<2, 7, 7, 4> {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  /// _obs_i: (x1, y1, x2, y2) on the normalised plane of the observing camera.
  explicit lineProjectionFactor(const Eigen::Vector4d& _obs_i);
  /// Two weighted endpoint distances; never fails (a line in the camera's z = 0 plane gives
  /// non-finite values; φ = 0, a line without direction part, is finite).
  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override;

  Eigen::Vector4d obs_i;
  /// Weight of every world-frame line factor; zero until the host sets it.
  static Eigen::Matrix2d sqrt_info;
};

/// Line in the camera of frame i seen from frame j: blocks pose i, pose j, extrinsic, line.
class lineProjectionFactor_incamera : public ceres::SizedCostFunction<2, 7, 7, 7, 4> {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  explicit lineProjectionFactor_incamera(const Eigen::Vector4d& _obs_i);
  /// Two unweighted endpoint distances; never fails.
  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override;

  Eigen::Vector4d obs_i;
  /// The identity from load on. Not read: the factor always weighs with the identity, so the
  /// solver may evaluate on several threads without touching shared state.
  static Eigen::Matrix2d sqrt_info;
};

/// Line in the observing camera itself: one block, the line.
class lineProjectionFactor_instartframe : public ceres::SizedCostFunction<2, 4> {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  explicit lineProjectionFactor_instartframe(const Eigen::Vector4d& _obs_i);
  /// Two unweighted endpoint distances; never fails.
  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override;

  Eigen::Vector4d obs_i;
  /// The identity from load on; not read, as for lineProjectionFactor_incamera.
  static Eigen::Matrix2d sqrt_info;
};
