// Marginalization of the blocks that leave the sliding window into a Gaussian prior on the
// blocks that stay, and the cost function that evaluates that prior in the next window.
//
// The host offers every residual that touches a leaving block as a ResidualBlockInfo, then calls
// preMarginalize, marginalize and getParameterBlocks on one MarginalizationInfo, and adds a
// MarginalizationFactor on that info to the next window's problem.
//
// Conventions:
// - A parameter block is a host-owned double array, identified here only by its address as a
//   signed 64-bit key. Global size = doubles stored (7 pose/extrinsic, 9 speed-bias, 1 inverse
//   depth, 4 line); tangent size = 6 for a 7-block, the global size otherwise.
// - Jacobians carry global-size columns; for a 7-block the first six columns are the derivative
//   with respect to the tangent increment (δp, δθ) and the seventh is ignored.
// - Positions are offsets in the stacked tangent vector: [0, m) marginalized blocks, [m, m + n)
//   kept blocks. A marginalized block of tangent size above 4 (pose, speed-bias) is pose-like,
//   one of 4 or less (inverse depth, line) is landmark-like.
// - The prior is r(x) = linearized_residuals + linearized_jacobians · dx, dx the tangent
//   difference of the kept blocks from their snapshots.
#pragma once

#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <ceres/cost_function.h>
#include <ceres/loss_function.h>

/// Number of worker threads that sum the normal equations in MarginalizationInfo::marginalize.
const int NUM_THREADS = 4;

/// One residual offered to the marginalization, with the indices of its blocks to drop.
struct ResidualBlockInfo {
  /// Stores the arguments; the Jacobians and the residual stay empty until Evaluate.
  ResidualBlockInfo(ceres::CostFunction* _cost_function, ceres::LossFunction* _loss_function,
                    std::vector<double*> _parameter_blocks, std::vector<int> _drop_set)
      : cost_function(_cost_function),
        loss_function(_loss_function),
        parameter_blocks(std::move(_parameter_blocks)),
        drop_set(std::move(_drop_set)) {}

  /// Evaluates residual and all Jacobians at the blocks' current values and applies the
  /// robust-loss rescaling. Returns the cost function's own result.
  bool Evaluate();

  ceres::CostFunction* cost_function;  // owned by the MarginalizationInfo once added
  ceres::LossFunction* loss_function;  // may be null; never owned
  std::vector<double*> parameter_blocks;
  std::vector<int> drop_set;

  double** raw_jacobians = nullptr;  // one pointer per block into `jacobians`; freed by the info
  std::vector<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> jacobians;
  Eigen::VectorXd residuals;

  /// Tangent size of a block of global size `size`: 6 for 7, else `size`.
  int localSize(int size) { return size == 7 ? 6 : size; }
};

/// Private work record of one normal-equation worker.
struct ThreadsStruct {
  std::vector<ResidualBlockInfo*> sub_factors;  // not owned
  Eigen::MatrixXd A;
  Eigen::VectorXd b;
  std::unordered_map<long, int> parameter_block_size;  // global size
  std::unordered_map<long, int> parameter_block_idx;   // position
};

/// Worker body (POSIX thread signature): adds Jᵢᵀ Jⱼ and Jᵢᵀ r of every record of the
/// ThreadsStruct `threadsstruct` into its A and b. Returns its argument.
void* ThreadsConstructA(void* threadsstruct);

/// The prior being built, and afterwards held for the next window. Owns the records added to
/// it, their cost functions and the value snapshots; must outlive every factor built on it.
class MarginalizationInfo {
 public:
  MarginalizationInfo() = default;
  MarginalizationInfo(const MarginalizationInfo&) = delete;
  MarginalizationInfo& operator=(const MarginalizationInfo&) = delete;
  ~MarginalizationInfo();

  /// 6 if `size` is 7, else `size`.
  int localSize(int size) const;
  /// 7 if `size` is 6, else `size`.
  int globalSize(int size) const;

  /// Registers one residual and takes ownership of the record and of its cost function.
  void addResidualBlockInfo(ResidualBlockInfo* residual_block_info);
  /// Evaluates every record and snapshots every block it names. The blocks must hold the
  /// current estimate; a record that fails or gives a non-finite value contributes nothing.
  void preMarginalize();
  /// Assigns positions, sums the normal equations on NUM_THREADS workers, eliminates the
  /// marginalized blocks and factors the rest into linearized_jacobians / linearized_residuals.
  void marginalize();
  /// Lists the kept blocks (keep_block_*) and returns, in the same order, their addresses after
  /// the slide looked up in `addr_shift`, which must name every kept block.
  std::vector<double*> getParameterBlocks(const std::unordered_map<long, double*>& addr_shift);

  std::vector<ResidualBlockInfo*> factors;
  int m = 0;  // tangent size of the marginalized blocks
  int n = 0;  // tangent size of the kept blocks, the residual size of the prior
  std::unordered_map<long, int> parameter_block_size;  // global size per block
  int sum_block_size = 0;
  std::unordered_map<long, int> parameter_block_idx;      // position per block
  std::unordered_map<long, double*> parameter_block_data;  // owned value snapshots

  std::vector<int> keep_block_size;
  std::vector<int> keep_block_idx;
  std::vector<double*> keep_block_data;

  Eigen::MatrixXd linearized_jacobians;
  Eigen::VectorXd linearized_residuals;
  /// Eigenvalues at or below this carry no prior.
  const double eps = 1e-8;
};

/// Symmetric eigensolver that factors a reduced system into its square-root prior.
enum class SymmetricEigenSolver {
  EIGEN,   ///< Eigen's SelfAdjointEigenSolver: the faster one on small systems
  LAPACK,  ///< LAPACK's divide-and-conquer dsyevd: the faster one from about 64 unknowns on
};

/// Square-root prior of the symmetric system (A, b), A read from its lower triangle:
///   A = V · diag(λ) · Vᵀ;  S = λ where λ > eps, else 0 (a NaN λ too);
///   J = diag(sqrt(S)) · Vᵀ,  r = diag(sqrt(S⁻¹)) · Vᵀ · b,
/// so that Jᵀ J = A and Jᵀ r = b on the eigen-directions above eps; the other rows are zero.
/// The two solvers give the same Jᵀ J and Jᵀ r to rounding (the signs of V's columns may
/// differ). A non-finite A, or a LAPACK run that does not converge, is factored by Eigen.
void squareRootPrior(Eigen::MatrixXd A, const Eigen::VectorXd& b, double eps, SymmetricEigenSolver solver,
                     Eigen::MatrixXd& J, Eigen::VectorXd& r);

/// Cost function of a MarginalizationInfo prior. Parameter blocks: the kept blocks in the order
/// of keep_block_size; n residuals. Pose Jacobians: n x 7, (δp, δθ, 0).
class MarginalizationFactor : public ceres::CostFunction {
 public:
  /// `_marginalization_info` must have run getParameterBlocks; it is not owned.
  explicit MarginalizationFactor(MarginalizationInfo* _marginalization_info);
  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override;

  MarginalizationInfo* marginalization_info;
};
