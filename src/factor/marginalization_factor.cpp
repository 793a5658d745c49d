// Marginalization prior: residual evaluation with robust-loss rescaling, the normal equations
// summed by NUM_THREADS workers, the two-stage Schur elimination, the eigen factorisation into a
// square-root prior, and the prior's cost function. Conventions in the header.
#include "factor/marginalization_factor.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>

#include <lapack.h>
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

// From this size on LAPACK's dsyevd factors a symmetric system faster than Eigen's solver (see
// the marginalization benchmark for a full window's 141 x 141 prior); below some 60 unknowns it
// is the slower one.
const int kLapackMinSize = 64;

// A = V · diag(λ) · Vᵀ from the lower triangle of A by dsyevd, which leaves V in A. False when
// LAPACK reports an error or no convergence; A and λ are then undefined.
bool lapackEigen(Eigen::MatrixXd& A, Eigen::VectorXd& lambda) {
  const lapack_int n = static_cast<lapack_int>(A.rows());
  lambda.resize(n);
  lapack_int info = 0;
  double work_size = 0.0;
  lapack_int iwork_size = 0, query = -1;
  LAPACK_dsyevd("V", "L", &n, A.data(), &n, lambda.data(), &work_size, &query, &iwork_size, &query, &info);
  if (info == 0) {
    std::vector<double> work(static_cast<size_t>(work_size));
    std::vector<lapack_int> iwork(static_cast<size_t>(iwork_size));
    const lapack_int lwork = static_cast<lapack_int>(work.size()), liwork = static_cast<lapack_int>(iwork.size());
    LAPACK_dsyevd("V", "L", &n, A.data(), &n, lambda.data(), work.data(), &lwork, iwork.data(), &liwork, &info);
  }
  if (info != 0) {
    ROS_WARN("marginalization: LAPACK dsyevd failed on the %d x %d prior (info %d); factored by Eigen instead",
             static_cast<int>(n), static_cast<int>(n), static_cast<int>(info));
    return false;
  }
  return true;
}

// A worker copies the two maps into its record and zeroes its private accumulators on its own
// thread, so that the four copies and the four fills of pos × pos run side by side rather than
// one after the other before each start; then the worker body runs as usual. The caller only
// reads the maps while the workers run.
struct WorkerStart {
  ThreadsStruct* work;
  const std::unordered_map<long, int>* parameter_block_size;
  const std::unordered_map<long, int>* parameter_block_idx;
  int pos;
};

void* startWorker(void* arg) {
  WorkerStart* start = static_cast<WorkerStart*>(arg);
  start->work->parameter_block_size = *start->parameter_block_size;
  start->work->parameter_block_idx = *start->parameter_block_idx;
  start->work->A.setZero(start->pos, start->pos);
  start->work->b.setZero(start->pos);
  return ThreadsConstructA(start->work);
}

// Part of a worker's A that may be nonzero: rows [row, row + rows) of the columns
// [col, col + cols) of one block.
struct Run {
  int row, rows, col, cols;
};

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
  const int num_residuals = cost_function->num_residuals();
  residuals.setZero(num_residuals);

  const std::vector<int>& block_sizes = cost_function->parameter_block_sizes();
  raw_jacobians = new double*[block_sizes.size()];
  jacobians.resize(block_sizes.size());
  for (size_t i = 0; i < block_sizes.size(); ++i) {
    jacobians[i].setZero(num_residuals, block_sizes[i]);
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

    // J ← sqrt(ρ′) · (J − (α/s · r) (rᵀ J)), in place, one column at a time: rᵀ J needs only the
    // column's own old values, so no temporary matrix is made.
    const double* r = residuals.data();
    for (size_t i = 0; i < parameter_blocks.size(); ++i) {
      double* J = jacobians[i].data();  // row-major
      const int cols = static_cast<int>(jacobians[i].cols());
      for (int c = 0; c < cols; ++c) {
        double rTJ = 0.0;
        for (int k = 0; k < num_residuals; ++k) rTJ += r[k] * J[k * cols + c];
        for (int k = 0; k < num_residuals; ++k) J[k * cols + c] = sqrt_rho1_ * (J[k * cols + c] - (alpha_sq_norm_ * r[k]) * rTJ);
      }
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

  const std::vector<double*>& parameter_blocks = residual_block_info->parameter_blocks;
  const std::vector<int>& parameter_block_sizes = residual_block_info->cost_function->parameter_block_sizes();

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

    const std::vector<int>& block_sizes = it->cost_function->parameter_block_sizes();
    for (size_t i = 0; i < block_sizes.size(); ++i) {
      auto inserted = parameter_block_data.try_emplace(addressKey(it->parameter_blocks[i]), nullptr);
      if (inserted.second) {
        const int size = block_sizes[i];
        double* data = new double[size];
        std::memcpy(data, it->parameter_blocks[i], sizeof(double) * size);
        inserted.first->second = data;
      }
    }
  }
}

namespace {

// Records with more blocks than this (a previous prior names every kept block of its window)
// take their products from one symmetric rank update instead of one product per block pair.
const size_t kWideRecord = 8;

// The same sums as the block-pair loop of ThreadsConstructA, with every Jᵢᵀ Jⱼ (i ≤ j) read from
// the upper triangle of G = Jᵀ J, J = [J₀ … J_k−1] the record's tangent columns side by side,
// and every Jᵢᵀ r from Jᵀ r. The diagonal blocks are completed from their upper triangles.
void addWideRecord(const ResidualBlockInfo& record, const std::vector<int>& idx, const std::vector<int>& size,
                   Eigen::MatrixXd& A, Eigen::VectorXd& b) {
  const size_t blocks = idx.size();
  std::vector<int> offset(blocks + 1, 0);
  for (size_t i = 0; i < blocks; ++i) offset[i + 1] = offset[i] + size[i];
  Eigen::MatrixXd J(record.residuals.size(), offset[blocks]);
  for (size_t i = 0; i < blocks; ++i) J.middleCols(offset[i], size[i]) = record.jacobians[i].leftCols(size[i]);
  Eigen::MatrixXd G = Eigen::MatrixXd::Zero(offset[blocks], offset[blocks]);
  G.selfadjointView<Eigen::Upper>().rankUpdate(J.transpose());
  const Eigen::VectorXd g = J.transpose() * record.residuals;
  for (size_t i = 0; i < blocks; ++i) {
    for (size_t j = i; j < blocks; ++j) {
      if (i == j) {
        Eigen::MatrixXd diagonal = G.block(offset[i], offset[i], size[i], size[i]).selfadjointView<Eigen::Upper>();
        A.block(idx[i], idx[i], size[i], size[i]) += diagonal;
      } else {
        A.block(idx[i], idx[j], size[i], size[j]) += G.block(offset[i], offset[j], size[i], size[j]);
        A.block(idx[j], idx[i], size[j], size[i]) = A.block(idx[i], idx[j], size[i], size[j]).transpose();
      }
    }
    b.segment(idx[i], size[i]) += g.segment(offset[i], size[i]);
  }
}

// Aᵢⱼ += Jᵢᵀ Jⱼ for a product small enough that Eigen evaluates it coefficient by coefficient
// (rows + sᵢ + sⱼ below EIGEN_GEMM_TO_COEFFBASED_THRESHOLD, rows > 0): Eigen then sums every
// coefficient over k = 0, 1, … in order and adds the sum to the destination, and so do these
// loops, which makes the result the same bit for bit without the per-coefficient dispatch of a
// dynamic-size expression. With `mirror`, Aⱼᵢ = Aᵢⱼᵀ afterwards.
// Jᵢ, Jⱼ: row-major, `rows` rows, leading dimensions ldᵢ, ldⱼ; Aᵢⱼ, Aⱼᵢ: column-major, lda.
template <int ROWS>
void addSmallProduct(const double* J_i, int ld_i, int s_i, const double* J_j, int ld_j, int s_j, int rows,
                     double* A_ij, double* A_ji, long lda) {
  const int n = ROWS > 0 ? ROWS : rows;
  for (int c = 0; c < s_j; ++c) {
    for (int r = 0; r < s_i; ++r) {
      double sum = J_i[r] * J_j[c];
      for (int k = 1; k < n; ++k) sum += J_i[k * ld_i + r] * J_j[k * ld_j + c];
      A_ij[c * lda + r] += sum;
    }
  }
  if (A_ji) {
    for (int r = 0; r < s_i; ++r) {
      for (int c = 0; c < s_j; ++c) A_ji[r * lda + c] = A_ij[c * lda + r];
    }
  }
}

}  // namespace

// For every record and every pair of its blocks i ≤ j (tangent columns Jᵢ, Jⱼ):
//   A[idxᵢ, idxⱼ] += Jᵢᵀ Jⱼ, A[idxⱼ, idxᵢ] = A[idxᵢ, idxⱼ]ᵀ,   b[idxᵢ] += Jᵢᵀ r.
// The mirror block is assigned, not summed, so A stays symmetric whichever order two blocks
// meet in across records. Positions and sizes are looked up once per block of a record; a wide
// record takes its products from addWideRecord, small products come from addSmallProduct.
void* ThreadsConstructA(void* threadsstruct) {
  ThreadsStruct* p = static_cast<ThreadsStruct*>(threadsstruct);
  std::vector<int> idx, size;
  for (ResidualBlockInfo* it : p->sub_factors) {
    const size_t blocks = it->parameter_blocks.size();
    idx.resize(blocks);
    size.resize(blocks);
    for (size_t i = 0; i < blocks; ++i) {
      long key = addressKey(it->parameter_blocks[i]);
      idx[i] = p->parameter_block_idx[key];
      size[i] = p->parameter_block_size[key];
      if (size[i] == 7) size[i] = 6;
    }
    if (blocks > kWideRecord) {
      addWideRecord(*it, idx, size, p->A, p->b);
      continue;
    }
    const int rows = static_cast<int>(it->residuals.size());
    const long lda = p->A.rows();
    for (size_t i = 0; i < blocks; ++i) {
      const int idx_i = idx[i], size_i = size[i];
      const auto jacobian_i = it->jacobians[i].leftCols(size_i);
      for (size_t j = i; j < blocks; ++j) {
        const int idx_j = idx[j], size_j = size[j];
        const auto jacobian_j = it->jacobians[j].leftCols(size_j);
        if (rows > 0 && rows + size_i + size_j < EIGEN_GEMM_TO_COEFFBASED_THRESHOLD) {
          double* A_ij = &p->A(idx_i, idx_j);
          double* A_ji = i == j ? nullptr : &p->A(idx_j, idx_i);
          const int ld_i = static_cast<int>(it->jacobians[i].cols()), ld_j = static_cast<int>(it->jacobians[j].cols());
          if (rows == 2) {
            addSmallProduct<2>(jacobian_i.data(), ld_i, size_i, jacobian_j.data(), ld_j, size_j, rows, A_ij, A_ji, lda);
          } else {
            addSmallProduct<0>(jacobian_i.data(), ld_i, size_i, jacobian_j.data(), ld_j, size_j, rows, A_ij, A_ji, lda);
          }
        } else if (i == j) {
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
//   so that Jᵀ J = A and Jᵀ r = b on the directions above eps (squareRootPrior: by LAPACK from
//   kLapackMinSize unknowns on, by Eigen below).
// The Schur complement on the kept blocks does not depend on the order in which the
// marginalized blocks are eliminated; doing the landmark-like ones first keeps the costly
// eigen-decompositions on the small pose-like block and on the kept system.
//
// Structure used on the way (every skipped term is an exact zero):
// - A worker's A is nonzero only on the block pairs its records name together, so only those
//   blocks are added after its join, as runs of adjacent rows per block column. A sum that starts
//   at +0 is never −0, and x + (+0) = x for every x but −0, so the result is bit for bit the
//   element-wise ((((0 + A₃) + A₂) + A₁) + A₀), and 0 + A₃ is A₃ itself.
// - A_LL is nonzero only between landmark-like blocks named by one record. Its connected
//   components C (union-find over the records) make it block-diagonal up to a symmetric
//   permutation, and LU with partial pivoting never pivots across components (the candidates
//   outside C in a column of C are exact zeros), so A_LL⁻¹ is the per-component LU inverse.
//   A_rC is nonzero only on the rows of the blocks N(C) that share a record with C, hence
//     A ← A_rr − Σ_C A_N(C),C A_CC⁻¹ A_C,N(C)   on the rows and columns of N(C) only.
// - The reordered system is never formed whole: each term reads A at its old positions.
void MarginalizationInfo::marginalize() {
  int pos = 0;
  int marg_pose_size = 0;
  for (auto& it : parameter_block_idx) {
    int t = localSize(parameter_block_size[it.first]);
    if (t > 4) marg_pose_size += t;  // pose-like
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

  pthread_t tids[NUM_THREADS];
  ThreadsStruct threadsstruct[NUM_THREADS];
  WorkerStart starts[NUM_THREADS];
  for (size_t k = 0; k < factors.size(); ++k) {
    threadsstruct[k % NUM_THREADS].sub_factors.push_back(factors[k]);
  }
  for (int i = 0; i < NUM_THREADS; ++i) {
    starts[i] = {&threadsstruct[i], &parameter_block_size, &parameter_block_idx, pos};
    int ret = pthread_create(&tids[i], NULL, startWorker, static_cast<void*>(&starts[i]));
    if (ret != 0) {
      ROS_WARN("pthread_create error");
      ROS_BREAK();
    }
  }

  // While the workers run: the blocks as slots, every record as its list of slots, and the parts
  // of each worker's A that its records can make nonzero, as runs of rows per block column.
  const int num_slots = static_cast<int>(parameter_block_idx.size());
  std::unordered_map<long, int> slot_of;
  slot_of.reserve(num_slots);
  std::vector<int> slot_pos(num_slots), slot_size(num_slots);
  {
    int s = 0;
    for (const auto& it : parameter_block_idx) {
      slot_of[it.first] = s;
      slot_pos[s] = it.second;
      slot_size[s] = localSize(parameter_block_size.at(it.first));
      ++s;
    }
  }
  std::vector<int> record_begin(factors.size() + 1, 0), record_slots;
  for (size_t k = 0; k < factors.size(); ++k) {
    for (double* block : factors[k]->parameter_blocks) record_slots.push_back(slot_of.at(addressKey(block)));
    record_begin[k + 1] = static_cast<int>(record_slots.size());
  }
  // The positions tile [0, pos), so slots of consecutive rank by position have adjacent rows.
  std::vector<int> by_rank(num_slots), rank(num_slots);
  std::iota(by_rank.begin(), by_rank.end(), 0);
  std::sort(by_rank.begin(), by_rank.end(), [&](int s, int t) { return slot_pos[s] < slot_pos[t]; });
  for (int r = 0; r < num_slots; ++r) rank[by_rank[r]] = r;
  std::vector<Run> runs[NUM_THREADS];
  {
    std::vector<char> touched(static_cast<size_t>(num_slots) * num_slots);  // [column rank][row rank]
    for (int i = 0; i < NUM_THREADS; ++i) {
      std::fill(touched.begin(), touched.end(), 0);
      for (size_t k = i; k < factors.size(); k += NUM_THREADS) {
        for (int u = record_begin[k]; u < record_begin[k + 1]; ++u) {
          const size_t ru = rank[record_slots[u]];
          for (int v = u; v < record_begin[k + 1]; ++v) {
            const size_t rv = rank[record_slots[v]];
            touched[ru * num_slots + rv] = 1;
            touched[rv * num_slots + ru] = 1;
          }
        }
      }
      for (int c = 0; c < num_slots; ++c) {
        const char* column = &touched[static_cast<size_t>(c) * num_slots];
        const int col = slot_pos[by_rank[c]], cols = slot_size[by_rank[c]];
        for (int r = 0; r < num_slots;) {
          if (!column[r]) {
            ++r;
            continue;
          }
          const int row = slot_pos[by_rank[r]];
          int rows = 0;
          for (; r < num_slots && column[r]; ++r) rows += slot_size[by_rank[r]];
          runs[i].push_back({row, rows, col, cols});
        }
      }
    }
  }

  // Worker 3 first: 0 + A₃ is A₃ itself (no accumulator entry is −0, the one value that adding
  // +0 would change), so its A and b become the sums; the other workers follow in the stated
  // order, each added on its runs only.
  Eigen::MatrixXd A;
  Eigen::VectorXd b;
  for (int i = NUM_THREADS - 1; i >= 0; --i) {
    pthread_join(tids[i], NULL);
    if (i == NUM_THREADS - 1) {
      A = std::move(threadsstruct[i].A);
      b = std::move(threadsstruct[i].b);
      continue;
    }
    const Eigen::MatrixXd& Ai = threadsstruct[i].A;
    for (const Run& run : runs[i]) {
      A.block(run.row, run.col, run.rows, run.cols) += Ai.block(run.row, run.col, run.rows, run.cols);
    }
    b += threadsstruct[i].b;
  }

  const int m1 = m - marg_pose_size;
  if (m1 > 0) {
    // Reordered position of every slot: landmark-like blocks in their order, then the
    // pose-like ones in descending order of position, then the kept blocks where they were.
    std::vector<int> marginalized;
    for (int s = 0; s < num_slots; ++s) {
      if (slot_pos[s] < m) marginalized.push_back(s);
    }
    std::sort(marginalized.begin(), marginalized.end(),
              [&](int s, int t) { return slot_pos[s] < slot_pos[t]; });
    std::vector<int> new_pos(slot_pos);
    std::vector<char> landmark(num_slots, 0);
    int at = 0;
    for (int s : marginalized) {
      if (slot_size[s] <= 4) {
        landmark[s] = 1;
        new_pos[s] = at;
        at += slot_size[s];
      }
    }
    for (auto r = marginalized.rbegin(); r != marginalized.rend(); ++r) {
      if (!landmark[*r]) {
        new_pos[*r] = at;
        at += slot_size[*r];
      }
    }

    // Components of the landmark-like blocks: union-find over the records.
    std::vector<int> parent(num_slots);
    std::iota(parent.begin(), parent.end(), 0);
    std::function<int(int)> find = [&](int s) { return parent[s] == s ? s : parent[s] = find(parent[s]); };
    for (size_t k = 0; k < factors.size(); ++k) {
      int first = -1;
      for (int u = record_begin[k]; u < record_begin[k + 1]; ++u) {
        const int s = record_slots[u];
        if (!landmark[s]) continue;
        if (first < 0) {
          first = find(s);
        } else {
          parent[find(s)] = first;
        }
      }
    }
    std::vector<int> component_of(num_slots, -1);
    std::vector<std::vector<int>> members, neighbours;  // slots, ascending reordered position
    for (int s : marginalized) {
      if (!landmark[s]) continue;
      const int root = find(s);
      if (component_of[root] < 0) {
        component_of[root] = static_cast<int>(members.size());
        members.emplace_back();
      }
      members[component_of[root]].push_back(s);
    }
    neighbours.resize(members.size());
    for (size_t k = 0; k < factors.size(); ++k) {
      int c = -1;
      for (int u = record_begin[k]; u < record_begin[k + 1] && c < 0; ++u) {
        if (landmark[record_slots[u]]) c = component_of[find(record_slots[u])];
      }
      if (c < 0) continue;
      for (int u = record_begin[k]; u < record_begin[k + 1]; ++u) {
        if (!landmark[record_slots[u]]) neighbours[c].push_back(record_slots[u]);
      }
    }

    // The reduced system starts as A_rr, read at the old positions.
    const int r1 = pos - m1;
    std::vector<int> rest;
    for (int s = 0; s < num_slots; ++s) {
      if (!landmark[s]) rest.push_back(s);
    }
    Eigen::MatrixXd A_red(r1, r1);
    Eigen::VectorXd b_red(r1);
    for (int s : rest) {
      b_red.segment(new_pos[s] - m1, slot_size[s]) = b.segment(slot_pos[s], slot_size[s]);
      for (int t : rest) {
        A_red.block(new_pos[s] - m1, new_pos[t] - m1, slot_size[s], slot_size[t]) =
            A.block(slot_pos[s], slot_pos[t], slot_size[s], slot_size[t]);
      }
    }

    // Components that see the same blocks N are stacked into one product:
    //   A_N,N −= [A_N,C₁ A_C₁C₁⁻¹ … A_N,Cₖ A_CₖCₖ⁻¹] · [A_C₁,N; …; A_Cₖ,N].
    std::map<std::vector<int>, std::vector<int>> by_neighbours;  // N(C) → components
    for (size_t c = 0; c < members.size(); ++c) {
      std::vector<int>& nb = neighbours[c];
      std::sort(nb.begin(), nb.end(), [&](int s, int t) { return new_pos[s] < new_pos[t]; });
      nb.erase(std::unique(nb.begin(), nb.end()), nb.end());
      // A component no kept or pose-like block sees adds nothing.
      if (!nb.empty()) by_neighbours[nb].push_back(static_cast<int>(c));
    }
    std::vector<int> old_n, red_n, old_c, old_all;
    for (const auto& group : by_neighbours) {
      old_n.clear();
      red_n.clear();
      old_all.clear();
      for (int s : group.first) {
        for (int d = 0; d < slot_size[s]; ++d) {
          old_n.push_back(slot_pos[s] + d);
          red_n.push_back(new_pos[s] - m1 + d);
        }
      }
      for (int c : group.second) {
        for (int s : members[c]) {
          for (int d = 0; d < slot_size[s]; ++d) old_all.push_back(slot_pos[s] + d);
        }
      }
      const Eigen::MatrixXd Arm1 = A(old_n, old_all);
      Eigen::MatrixXd tempA = Arm1;  // then times the inverses
      int col = 0;
      for (int c : group.second) {
        old_c.clear();
        for (int s : members[c]) {
          for (int d = 0; d < slot_size[s]; ++d) old_c.push_back(slot_pos[s] + d);
        }
        const int k = static_cast<int>(old_c.size());
        // 1 × 1 (an inverse depth alone): LU gives 1 / a.
        const double inverse_1 = 1.0 / A(old_c[0], old_c[0]);
        if (k == 1 && std::isfinite(inverse_1)) {
          tempA.col(col) *= inverse_1;
        } else {
          const Eigen::MatrixXd Amm1 = A(old_c, old_c);
          Eigen::MatrixXd Amm_inv1 = Eigen::PartialPivLU<Eigen::MatrixXd>(Amm1).inverse();
          // A singular landmark block (e.g. one whose only residuals were left out) has no LU
          // inverse; its range is then inverted as the pose-like block is.
          if (!Amm_inv1.allFinite()) {
            Amm_inv1 = thresholdedInverse(0.5 * (Amm1 + Amm1.transpose()), eps);
          }
          tempA.middleCols(col, k) = (tempA.middleCols(col, k) * Amm_inv1).eval();
        }
        col += k;
      }
      // A(old_all, old_n) is Arm1ᵀ bit for bit: its blocks pair blocks of two different slots,
      // which every worker leaves as exact transposes of each other (the mirror is assigned),
      // and the element-wise sums keep them so.
      const Eigen::MatrixXd Amr1 = Arm1.transpose();
      A_red(red_n, red_n) -= tempA * Amr1;
      b_red(red_n) -= tempA * b(old_all);
    }
    A = std::move(A_red);
    b = std::move(b_red);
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

  squareRootPrior(std::move(A), b, eps, n >= kLapackMinSize ? SymmetricEigenSolver::LAPACK : SymmetricEigenSolver::EIGEN,
                  linearized_jacobians, linearized_residuals);
}

// Both solvers read the lower triangle only, so an A that is symmetric only to rounding is
// factored as the same matrix by either. dsyevd overwrites its input, hence the copy: a failed
// run leaves A to Eigen.
void squareRootPrior(Eigen::MatrixXd A, const Eigen::VectorXd& b, double eps, SymmetricEigenSolver solver,
                     Eigen::MatrixXd& J, Eigen::VectorXd& r) {
  Eigen::VectorXd lambda;
  Eigen::MatrixXd V;
  bool factored = false;
  if (solver == SymmetricEigenSolver::LAPACK && A.allFinite()) {
    V = A;
    factored = lapackEigen(V, lambda);
  }
  if (!factored) {
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> saes(A);
    lambda = saes.eigenvalues();
    V = saes.eigenvectors();
  }
  Eigen::VectorXd S = (lambda.array() > eps).select(lambda.array(), 0.0);
  Eigen::VectorXd S_inv = (lambda.array() > eps).select(lambda.array().inverse(), 0.0);
  Eigen::VectorXd S_sqrt = S.cwiseSqrt();
  Eigen::VectorXd S_inv_sqrt = S_inv.cwiseSqrt();

  J = S_sqrt.asDiagonal() * V.transpose();
  r = S_inv_sqrt.asDiagonal() * V.transpose() * b;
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
