// IMU residual between two consecutive window frames i and j, from the pre-integration of the
// samples between them. Blocks: pose i [p, q(x, y, z, w)] (body to world), speed-bias i
// [v, ba, bg] (world velocity, accelerometer and gyroscope bias), pose j, speed-bias j.
// 15 residuals in StateOrder (δp, δθ, δv, δba, δbg), weighted by the square root of the
// pre-integration's information. Pose Jacobians are 15 × 7 row-major in (δp, δθ) with a zero
// seventh column (PoseLocalParameterization); speed-bias Jacobians 15 × 9.
//
// Raw residual (IntegrationBase::evaluate), Δt = sum_dt, Ri the rotation of Qi, biases of i
// taken relative to the linearisation point: dba = Bai − ba₀, dbg = Bgi − bg₀,
//   r_p  = Riᵀ · (½ G Δt² + Pj − Pi − Vi Δt) − (δp + J_p,ba dba + J_p,bg dbg)
//   r_q  = 2 · vec(c⁻¹ ⊗ Qi⁻¹ ⊗ Qj),  c = δq ⊗ a,  a = (1, J_q,bg dbg / 2)  (not normalised)
//   r_v  = Riᵀ · (G Δt + Vj − Vi) − (δv + J_v,ba dba + J_v,bg dbg)
//   r_ba = Baj − Bai,  r_bg = Bgj − Bgi
// Weight: r = Lᵀ · raw with L Lᵀ = covariance⁻¹ (the Cholesky factor), so |r|² is the
// Mahalanobis norm of the raw residual.
//
// Jacobians (right perturbations Q ⊗ (1, δθ/2), as PoseLocalParameterization applies them).
// With quaternion products written as matrices, x ⊗ y = Lm(x) · y = Rm(y) · x (w first), and
// [·]₃ the lower-right 3 × 3 block (the vector part):
//   ∂r_p/∂δθi = [Riᵀ · (½ G Δt² + Pj − Pi − Vi Δt)]×,   ∂r_v/∂δθi = [Riᵀ · (G Δt + Vj − Vi)]×
//   ∂r_q/∂δθi = −[Lm(c⁻¹) · Rm(Qi⁻¹ ⊗ Qj)]₃,            ∂r_q/∂δθj = [Lm(c⁻¹ ⊗ Qi⁻¹ ⊗ Qj)]₃
//   ∂r_q/∂Bgi: with u = J_q,bg dbg, c⁻¹ = s(u) · (1, −u/2) ⊗ δq⁻¹, s(u) = 1 / (1 + |u|²/4),
//     q = s(u) · h(u), h(u) = Rm(δq⁻¹ ⊗ Qi⁻¹ ⊗ Qj) · (1, −u/2), so
//     ∂q/∂u = −½ s · Rm(·)[:, 1:3] − ½ s² · h · uᵀ and ∂r_q/∂Bgi = 2 · (∂q/∂u)[vec rows] · J_q,bg
//   (exact, not only at dbg = 0), and the remaining blocks are the constant matrices −Riᵀ,
//   −Riᵀ Δt, Riᵀ, ±I and the bias Jacobians of the pre-integration with a minus sign.
#pragma once

#include <Eigen/Dense>
#include <ceres/sized_cost_function.h>

class IntegrationBase;

/// IMU residual of the frames i and j joined by `pre_integration` (not owned; it must outlive
/// every evaluation). The weight is fixed at construction from its covariance.
class ImuFactor : public ceres::SizedCostFunction<15, 7, 9, 7, 9> {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  explicit ImuFactor(IntegrationBase* _pre_integration);

  /// Weighted residual and the Jacobians of the non-null entries. Returns false when the
  /// residual is not finite (the solver then rejects the step).
  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override;

  IntegrationBase* pre_integration;
  /// Lᵀ with L Lᵀ = covariance⁻¹ of the pre-integration at construction.
  Eigen::Matrix<double, 15, 15> sqrt_info;
};
