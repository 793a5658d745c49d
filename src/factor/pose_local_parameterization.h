// Local parameterization of a 7-value pose block [p x, y, z; q x, y, z, w] (a body pose in the
// world, or the camera-to-body extrinsic). The tangent increment is (δp, δθ): p + δp and
// q ⊗ (1, δθ/2), renormalised, so δθ is a rotation vector in the block's own (body or camera)
// frame. Cost functions write 7-column pose Jacobians whose first six columns are already the
// derivatives in (δp, δθ) and whose seventh is zero; ComputeJacobian therefore only selects the
// first six columns. Stateless; safe to call from any number of threads.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <ceres/local_parameterization.h>

/// Pose increment p + δp, q ⊗ (1, δθ/2) normalised; Jacobians already in tangent form.
class PoseLocalParameterization : public ceres::LocalParameterization {
 public:
  /// x, x_plus_delta: 7 values; delta: (δp, δθ). Always true.
  bool Plus(const double* x, const double* delta, double* x_plus_delta) const override;
  /// The 7 × 6 row-major matrix [I6; 0]; x is not read. Always true.
  bool ComputeJacobian(const double* x, double* jacobian) const override;
  int GlobalSize() const override { return 7; }
  int LocalSize() const override { return 6; }
};
#pragma GCC diagnostic pop
