// Local parameterization of a 4-value orthonormal line block (θx, θy, θz, φ), with
// U = Rz(θz) · Ry(θy) · Rx(θx) = [u1, u2, u3] and the Plücker line (cos φ · u1, sin φ · u2).
// The increment (d0, d1, d2, dφ) turns U on the right, U' = U · Rx(d0) · Ry(d1) · Rz(d2), and
// adds dφ to φ; the result is read back into angles, so θx', θz' ∈ [−π, π] and
// θy', φ' ∈ [−π/2, π/2] whatever the input ranges. Line factors write their Jacobians with
// respect to this increment, so ComputeJacobian is the identity. Stateless; thread-safe.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <ceres/local_parameterization.h>

/// Orthonormal line increment U · Rx(d0) · Ry(d1) · Rz(d2), φ + dφ folded into [−π/2, π/2].
class LineOrthParameterization : public ceres::LocalParameterization {
 public:
  /// x, delta, x_plus_delta: 4 values each. Always true.
  bool Plus(const double* x, const double* delta, double* x_plus_delta) const override;
  /// The 4 × 4 identity; x is not read. Always true.
  bool ComputeJacobian(const double* x, double* jacobian) const override;
  int GlobalSize() const override { return 4; }
  int LocalSize() const override { return 4; }
};
#pragma GCC diagnostic pop
