// Reprojection factor of a point track anchored by its inverse depth λ in the camera of its
// first observation (frame i) and seen again in frame j. Blocks: pose i, pose j, extrinsic
// (each [p, q(x, y, z, w)], body-to-world and camera-to-body), inverse depth λ. The residual
// lives on the tangent plane of the unit sphere at the measured direction of pts_j. Pose and
// extrinsic Jacobians are 2 × 7 row-major in (δp, δθ) with a zero seventh column.
#pragma once

#include <Eigen/Dense>
#include <ceres/sized_cost_function.h>

/// Point observed at pts_i in frame i (where λ lives) and at pts_j in frame j.
class ProjectionFactor : public ceres::SizedCostFunction<2, 7, 7, 7, 1> {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  /// pts_i, pts_j: normalised observations (x, y, 1) in frames i and j.
  ProjectionFactor(const Eigen::Vector3d& _pts_i, const Eigen::Vector3d& _pts_j);

  /// Two residuals sqrt_info · tangent_base · (u(P_cj) − u(pts_j)); Jacobians of the non-null
  /// entries. Never fails (λ = 0 or P_cj = 0 give non-finite values); adds its time to sum_t.
  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override;

  /// Prints the analytic residual and Jacobians and a one-sided numeric Jacobian of the planar
  /// reprojection error on standard output; a debugging aid only.
  void check(double** parameters);

  Eigen::Vector3d pts_i, pts_j;
  /// Rows b1, b2: orthonormal basis of the plane orthogonal to pts_j (zero if pts_j ∥ −z).
  Eigen::Matrix<double, 2, 3> tangent_base;

  /// Weight of every point factor; zero until the host sets it, only read by Evaluate.
  static Eigen::Matrix2d sqrt_info;
  /// Milliseconds spent in Evaluate since load, summed atomically across solver threads.
  static double sum_t;
};
