// Marginalization prior: residual evaluation with robust-loss rescaling, the normal equations
// summed by NUM_THREADS workers, the two-stage Schur elimination, the eigen factorisation into a
// square-root prior, and the prior's cost function. Conventions in the header.
#include "factor/marginalization_factor.h"

#include <pthread.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>

#include <ros/assert.h>
#include <ros/console.h>

#include "utility/utility.h"

namespace {

typedef Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> RowMajorMatrixXd;

long addressKey(const double* block) { return reinterpret_cast<long>(block); }

// Pseudo-inverse of a symmetric matrix through its eigen-decomposition M = V · diag(λ) · Vᵀ:
// V · diag(dᵢ) · Vᵀ with dᵢ = 1 / λᵢ for λᵢ > eps, else 0 (a NaN eigenvalue also gives 0).
Eigen::MatrixXd thresholdedInverse(const Eigen::MatrixXd& M, double eps) {
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> saes(M);
  const Eigen::VectorXd& lambda = saes.eigenvalues();
  Eigen::VectorXd d = (lambda.array() > eps).select(lambda.array().inverse(), 0.0);
  return saes.eigenvectors() * d.asDiagonal() * saes.eigenvectors().transpose();
}

// Moves rows [idx, idx + size) of X to [end - size, end), shifting rows [idx + size, end) up.
void moveRowsToEnd(Eigen::MatrixXd& X, int idx, int size, int end) {
  Eigen::MatrixXd saved = X.middleRows(idx, size);
  X.middleRows(idx, end - idx - size) = X.middleRows(idx + size, end - idx - size).eval();
  X.middleRows(end - size, size) = saved;
}

void moveColsToEnd(Eigen::MatrixXd& X, int idx, int size, int end) {
  Eigen::MatrixXd saved = X.middleCols(idx, size);
  X.middleCols(idx, end - idx - size) = X.middleCols(idx + size, end - idx - size).eval();
  X.middleCols(end - size, size) = saved;
}

void moveSegmentToEnd(Eigen::VectorXd& x, int idx, int size, int end) {
  Eigen::VectorXd saved = x.segment(idx, size);
  x.segment(idx, end - idx - size) = x.segment(idx + size, end - idx - size).eval();
  x.segment(end - size, size) = saved;
}

}  // namespace

// Robust loss ρ(s), s = |r|², applied as a corrected residual and Jacobian such that the
// Gauss-Newton step of (r̃, J̃) is that of ρ to second order:
//   J̃ᵀ r̃ = ρ′ Jᵀ r,   J̃ᵀ J̃ = ρ′ Jᵀ J + 2 ρ″ Jᵀ r rᵀ J.
// With α the root of α²/2 − α − (ρ″/ρ′) s = 0 below 1, α = 1 − sqrt(1 + 2 s ρ″/ρ′):
//   r̃ = sqrt(ρ′) / (1 − α) · r,   J̃ = sqrt(ρ′) · (I − α r rᵀ / s) · J.
// When s = 0 or ρ″ ≤ 0 the rank-one term is dropped (α = 0), which keeps J̃ᵀ J̃ positive
// semi-definite: r̃ = sqrt(ρ′) r, J̃ = sqrt(ρ′) J.
// The outputs start at zero so that a cost function that fails without writing them leaves
// defined values (preMarginalize then discards the record).
bool ResidualBlockInfo::Evaluate() {
  residuals.setZero(cost_function->num_residuals());

  std::vector<int> block_sizes = cost_function->parameter_block_sizes();
  raw_jacobians = new double*[block_sizes.size()];
  jacobians.resize(block_sizes.size());
  for (size_t i = 0; i < block_sizes.size(); ++i) {
    jacobians[i].setZero(cost_function->num_residuals(), block_sizes[i]);
    raw_jacobians[i] = jacobians[i].data();
  }
  bool evaluated = cost_function->Evaluate(parameter_blocks.data(), residuals.data(), raw_jacobians);

  if (loss_function) {
    double residual_scaling_, alpha_sq_norm_;
    double sq_norm, rho[3];

    sq_norm = residuals.squaredNorm();
    loss_function->Evaluate(sq_norm, rho);
    double sqrt_rho1_ = std::sqrt(rho[1]);

    if ((sq_norm == 0.0) || (rho[2] <= 0.0)) {
      residual_scaling_ = sqrt_rho1_;
      alpha_sq_norm_ = 0.0;
    } else {
      const double D = 1.0 + 2.0 * sq_norm * rho[2] / rho[1];
      const double alpha = 1.0 - std::sqrt(D);
      residual_scaling_ = sqrt_rho1_ / (1 - alpha);
      alpha_sq_norm_ = alpha / sq_norm;
    }

    for (size_t i = 0; i < parameter_blocks.size(); ++i) {
      jacobians[i] = sqrt_rho1_ * (jacobians[i] - alpha_sq_norm_ * residuals *
                                                      (residuals.transpose() * jacobians[i]));
    }
    residuals *= residual_scaling_;
  }
  return evaluated;
}

MarginalizationInfo::~MarginalizationInfo() {
  for (auto& it : parameter_block_data) delete[] it.second;

  for (ResidualBlockInfo* factor : factors) {
    delete[] factor->raw_jacobians;
    delete factor->cost_function;
    delete factor;
  }
}

int MarginalizationInfo::localSize(int size) const { return size == 7 ? 6 : size; }

int MarginalizationInfo::globalSize(int size) const { return size == 6 ? 7 : size; }

void MarginalizationInfo::addResidualBlockInfo(ResidualBlockInfo* residual_block_info) {
  factors.emplace_back(residual_block_info);

  std::vector<double*>& parameter_blocks = residual_block_info->parameter_blocks;
  std::vector<int> parameter_block_sizes = residual_block_info->cost_function->parameter_block_sizes();

  for (size_t i = 0; i < residual_block_info->parameter_blocks.size(); ++i) {
    parameter_block_size[addressKey(parameter_blocks[i])] = parameter_block_sizes[i];
  }
  for (int d : residual_block_info->drop_set) {
    parameter_block_idx[addressKey(parameter_blocks[d])] = 0;
  }
}

// A record whose cost function fails, or whose residual or Jacobians hold a non-finite value,
// would make A and b, and with them every later prior, non-finite; it is zeroed instead so
// that it contributes nothing. Its blocks still get their positions and snapshots.
void MarginalizationInfo::preMarginalize() {
  for (size_t k = 0; k < factors.size(); ++k) {
    ResidualBlockInfo* it = factors[k];
    bool usable = it->Evaluate();
    bool finite = it->residuals.allFinite();
    for (const auto& jacobian : it->jacobians) finite = finite && jacobian.allFinite();
    if (!usable || !finite) {
      ROS_WARN("marginalization: residual %zu %s; it is left out of the prior", k,
               usable ? "has a non-finite value" : "failed to evaluate");
      it->residuals.setZero();
      for (auto& jacobian : it->jacobians) jacobian.setZero();
    }

    std::vector<int> block_sizes = it->cost_function->parameter_block_sizes();
    for (size_t i = 0; i < block_sizes.size(); ++i) {
      long addr = addressKey(it->parameter_blocks[i]);
      int size = block_sizes[i];
      if (parameter_block_data.find(addr) == parameter_block_data.end()) {
        double* data = new double[size];
        std::memcpy(data, it->parameter_blocks[i], sizeof(double) * size);
        parameter_block_data[addr] = data;
      }
    }
  }
}

// For every record and every pair of its blocks i ≤ j (tangent columns Jᵢ, Jⱼ):
//   A[idxᵢ, idxⱼ] += Jᵢᵀ Jⱼ, A[idxⱼ, idxᵢ] = A[idxᵢ, idxⱼ]ᵀ,   b[idxᵢ] += Jᵢᵀ r.
// The mirror block is assigned, not summed, so A stays symmetric whichever order two blocks
// meet in across records.
void* ThreadsConstructA(void* threadsstruct) {
  ThreadsStruct* p = static_cast<ThreadsStruct*>(threadsstruct);
  for (ResidualBlockInfo* it : p->sub_factors) {
    for (size_t i = 0; i < it->parameter_blocks.size(); ++i) {
      long key_i = addressKey(it->parameter_blocks[i]);
      int idx_i = p->parameter_block_idx[key_i];
      int size_i = p->parameter_block_size[key_i];
      if (size_i == 7) size_i = 6;
      const auto jacobian_i = it->jacobians[i].leftCols(size_i);
      for (size_t j = i; j < it->parameter_blocks.size(); ++j) {
        long key_j = addressKey(it->parameter_blocks[j]);
        int idx_j = p->parameter_block_idx[key_j];
        int size_j = p->parameter_block_size[key_j];
        if (size_j == 7) size_j = 6;
        const auto jacobian_j = it->jacobians[j].leftCols(size_j);
        if (i == j) {
          p->A.block(idx_i, idx_j, size_i, size_j).noalias() += jacobian_i.transpose() * jacobian_j;
        } else {
          p->A.block(idx_i, idx_j, size_i, size_j).noalias() += jacobian_i.transpose() * jacobian_j;
          p->A.block(idx_j, idx_i, size_j, size_i) = p->A.block(idx_i, idx_j, size_i, size_j).transpose();
        }
      }
      p->b.segment(idx_i, size_i).noalias() += jacobian_i.transpose() * it->residuals;
    }
  }
  return threadsstruct;
}

// Elimination, with positions [0, m) marginalized and [m, pos) kept:
//   stage 1, landmark-like part L (dimension m1): reorder so that L comes first, then
//     A ← A_rr − A_rL A_LL⁻¹ A_Lr,  b ← b_r − A_rL A_LL⁻¹ b_L  (LU inverse of A_LL);
//   stage 2, pose-like part P (dimension m2 = m − m1), same with the eps-thresholded
//     eigen-inverse of sym(A_PP);
//   factorisation: A = V diag(λ) Vᵀ; with S = λ where λ > eps, else 0,
//     linearized_jacobians = diag(sqrt(S)) Vᵀ,  linearized_residuals = diag(sqrt(S⁻¹)) Vᵀ b,
//   so that Jᵀ J = A and Jᵀ r = b on the directions above eps.
// The Schur complement on the kept blocks does not depend on the order in which the
// marginalized blocks are eliminated; doing the landmark-like ones first keeps the costly
// eigen-decompositions on the small pose-like block and on the kept system.
void MarginalizationInfo::marginalize() {
  int pos = 0;
  int marg_pose_size = 0;
  std::map<int, int, std::greater<int>> marg_pose_index_size;  // position → tangent size
  for (auto& it : parameter_block_idx) {
    int t = localSize(parameter_block_size[it.first]);
    if (t > 4) {
      marg_pose_index_size.emplace(pos, t);
      marg_pose_size += t;
    }
    it.second = pos;
    pos += t;
  }
  m = pos;

  for (const auto& it : parameter_block_size) {
    if (parameter_block_idx.find(it.first) == parameter_block_idx.end()) {
      parameter_block_idx[it.first] = pos;
      pos += localSize(it.second);
    }
  }
  n = pos - m;

  ROS_INFO("marginalization, pos: %d, m: %d, n: %d, size: %d", pos, m, n,
           static_cast<int>(parameter_block_idx.size()));

  Eigen::MatrixXd A(pos, pos);
  Eigen::VectorXd b(pos);
  A.setZero();
  b.setZero();

  pthread_t tids[NUM_THREADS];
  ThreadsStruct threadsstruct[NUM_THREADS];
  for (size_t k = 0; k < factors.size(); ++k) {
    threadsstruct[k % NUM_THREADS].sub_factors.push_back(factors[k]);
  }
  for (int i = 0; i < NUM_THREADS; ++i) {
    threadsstruct[i].A = Eigen::MatrixXd::Zero(pos, pos);
    threadsstruct[i].b = Eigen::VectorXd::Zero(pos);
    threadsstruct[i].parameter_block_size = parameter_block_size;
    threadsstruct[i].parameter_block_idx = parameter_block_idx;
    int ret = pthread_create(&tids[i], NULL, ThreadsConstructA, static_cast<void*>(&threadsstruct[i]));
    if (ret != 0) {
      ROS_WARN("pthread_create error");
      ROS_BREAK();
    }
  }
  for (int i = NUM_THREADS - 1; i >= 0; --i) {
    pthread_join(tids[i], NULL);
    A += threadsstruct[i].A;
    b += threadsstruct[i].b;
  }

  const int m1 = m - marg_pose_size;
  if (m1 > 0) {
    Eigen::MatrixXd A_reorder = A;
    Eigen::VectorXd b_reorder = b;
    for (const auto& it : marg_pose_index_size) {
      moveRowsToEnd(A_reorder, it.first, it.second, m);
      moveColsToEnd(A_reorder, it.first, it.second, m);
      moveSegmentToEnd(b_reorder, it.first, it.second, m);
    }

    Eigen::MatrixXd Amm1 = A_reorder.topLeftCorner(m1, m1);
    Eigen::MatrixXd Amm_inv1 = Eigen::PartialPivLU<Eigen::MatrixXd>(Amm1).inverse();
    // A singular landmark block (e.g. one whose only residuals were left out) has no LU
    // inverse; its range is then inverted as the pose-like block is.
    if (!Amm_inv1.allFinite()) {
      Amm_inv1 = thresholdedInverse(0.5 * (Amm1 + Amm1.transpose()), eps);
    }

    const int r1 = pos - m1;
    Eigen::MatrixXd tempA = A_reorder.block(m1, 0, r1, m1) * Amm_inv1;
    A = A_reorder.block(m1, m1, r1, r1) - tempA * A_reorder.block(0, m1, m1, r1);
    b = b_reorder.segment(m1, r1) - tempA * b_reorder.segment(0, m1);
  }

  const int m2 = m - m1;
  if (m2 > 0) {
    Eigen::MatrixXd Amm = 0.5 * (A.block(0, 0, m2, m2) + A.block(0, 0, m2, m2).transpose());
    Eigen::MatrixXd Amm_inv = thresholdedInverse(Amm, eps);

    Eigen::VectorXd bmm = b.segment(0, m2);
    Eigen::MatrixXd Amr = A.block(0, m2, m2, n);
    Eigen::MatrixXd Arm = A.block(m2, 0, n, m2);
    Eigen::MatrixXd Arr = A.block(m2, m2, n, n);
    Eigen::VectorXd brr = b.segment(m2, n);
    Eigen::MatrixXd tempB = Arm * Amm_inv;
    A = Arr - tempB * Amr;
    b = brr - tempB * bmm;
  }

  if (n == 0) {
    linearized_jacobians.resize(0, 0);
    linearized_residuals.resize(0);
    return;
  }

  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> saes2(A);
  const Eigen::VectorXd& lambda = saes2.eigenvalues();
  Eigen::VectorXd S = (lambda.array() > eps).select(lambda.array(), 0.0);
  Eigen::VectorXd S_inv = (lambda.array() > eps).select(lambda.array().inverse(), 0.0);
  Eigen::VectorXd S_sqrt = S.cwiseSqrt();
  Eigen::VectorXd S_inv_sqrt = S_inv.cwiseSqrt();

  linearized_jacobians = S_sqrt.asDiagonal() * saes2.eigenvectors().transpose();
  linearized_residuals = S_inv_sqrt.asDiagonal() * saes2.eigenvectors().transpose() * b;
}

std::vector<double*> MarginalizationInfo::getParameterBlocks(
    const std::unordered_map<long, double*>& addr_shift) {
  std::vector<double*> keep_block_addr;
  keep_block_size.clear();
  keep_block_idx.clear();
  keep_block_data.clear();

  for (const auto& it : parameter_block_idx) {
    if (it.second >= m) {
      auto shifted = addr_shift.find(it.first);
      ROS_ASSERT_MSG(shifted != addr_shift.end(),
                     "kept block at address %#lx has no entry in addr_shift", it.first);
      keep_block_size.push_back(parameter_block_size[it.first]);
      keep_block_idx.push_back(it.second);
      keep_block_data.push_back(parameter_block_data[it.first]);
      keep_block_addr.push_back(shifted->second);
    }
  }
  sum_block_size = std::accumulate(keep_block_size.begin(), keep_block_size.end(), 0);

  return keep_block_addr;
}

MarginalizationFactor::MarginalizationFactor(MarginalizationInfo* _marginalization_info)
    : marginalization_info(_marginalization_info) {
  for (int size : marginalization_info->keep_block_size) {
    mutable_parameter_block_sizes()->push_back(size);
  }
  set_num_residuals(marginalization_info->n);
}

// dx of a kept block, x0 its snapshot:
//   size ≠ 7: dx = x − x0;
//   size 7:   dx = (p − p0, 2 · vec(δq)), δq = q0⁻¹ ⊗ q, the sign taken so that δq.w ≥ 0,
// which inverts the pose update p + δp, q ⊗ (1, δθ/2) to first order. Then
//   r = linearized_residuals + linearized_jacobians · dx,
// accumulated column by column so that no vector of size n is allocated.
bool MarginalizationFactor::Evaluate(double const* const* parameters, double* residuals,
                                     double** jacobians) const {
  const MarginalizationInfo& info = *marginalization_info;
  const int n = info.n;
  const int m = info.m;
  Eigen::Map<Eigen::VectorXd> r(residuals, n);
  r = info.linearized_residuals;

  for (size_t i = 0; i < info.keep_block_size.size(); ++i) {
    const int size = info.keep_block_size[i];
    const int idx = info.keep_block_idx[i] - m;
    const double* x = parameters[i];
    const double* x0 = info.keep_block_data[i];
    if (size != 7) {
      for (int c = 0; c < size; ++c) r += (x[c] - x0[c]) * info.linearized_jacobians.col(idx + c);
    } else {
      for (int c = 0; c < 3; ++c) r += (x[c] - x0[c]) * info.linearized_jacobians.col(idx + c);
      Eigen::Quaterniond q0(x0[6], x0[3], x0[4], x0[5]);
      Eigen::Quaterniond q(x[6], x[3], x[4], x[5]);
      Eigen::Quaterniond dq = q0.inverse() * q;
      Eigen::Vector3d d_theta = 2.0 * Utility::positify(dq).vec();
      if (!(dq.w() >= 0)) d_theta = -2.0 * dq.vec();
      r.noalias() += info.linearized_jacobians.middleCols(idx + 3, 3) * d_theta;
    }
  }

  if (jacobians) {
    for (size_t i = 0; i < info.keep_block_size.size(); ++i) {
      if (!jacobians[i]) continue;
      const int size = info.keep_block_size[i];
      const int local_size = info.localSize(size);
      const int idx = info.keep_block_idx[i] - m;
      Eigen::Map<RowMajorMatrixXd> jacobian(jacobians[i], n, size);
      jacobian.setZero();
      jacobian.leftCols(local_size) = info.linearized_jacobians.middleCols(idx, local_size);
    }
  }
  return true;
}
