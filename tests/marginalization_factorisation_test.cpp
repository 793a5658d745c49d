// The factorisation of a reduced system into its square-root prior, by LAPACK and by Eigen:
// both give the same Jᵀ J and Jᵀ r (and the same rows up to sign where the eigenvalues are
// apart), on full-rank and rank-deficient systems, against the system itself; a prior large
// enough to be factored by LAPACK inside marginalize against the dense Schur complement; and
// the LAPACK path starts no thread.
#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <ceres/cost_function.h>
#include <gtest/gtest.h>

#include "factor/marginalization_factor.h"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

const double kEps = MarginalizationInfo().eps;

MatrixXd gaussian(std::mt19937& rng, int rows, int cols) {
  std::normal_distribution<double> nd(0.0, 1.0);
  MatrixXd M(rows, cols);
  for (int i = 0; i < M.size(); ++i) M.data()[i] = nd(rng);
  return M;
}

struct Prior {
  MatrixXd J;
  VectorXd r;
};

Prior factor(const MatrixXd& A, const VectorXd& b, SymmetricEigenSolver solver) {
  Prior p;
  squareRootPrior(A, b, kEps, solver, p.J, p.r);
  return p;
}

int nonzeroRows(const MatrixXd& J) {
  int rows = 0;
  for (int i = 0; i < J.rows(); ++i) rows += J.row(i).squaredNorm() > 0.0;
  return rows;
}

struct SystemCase {
  const char* name;
  int n;
  int rank;            // rows of the Gaussian factor G, A = Gᵀ G (rank n when rows ≥ n)
  double log10_scale;  // columns of G scaled by 10^u, u uniform in ±log10_scale
  bool upper_garbage;  // the strict upper triangle of A overwritten: both solvers read the lower
};

// A = Gᵀ G with G Gaussian (columns scaled), b = Gᵀ g plus, for a rank-deficient A, a part in
// its null space that no prior can carry.
TEST(SquareRootPrior, LapackAndEigenGiveTheSamePrior) {
  const SystemCase cases[] = {
      {"full rank 141 (a window's kept system)", 141, 282, 2.0, false},
      {"full rank 20 (below LAPACK's range)", 20, 40, 1.0, false},
      {"full rank 90, only the lower triangle read", 90, 180, 1.0, true},
      {"rank 60 of 141", 141, 60, 1.0, false},
      {"rank 1 of 30", 30, 1, 0.0, false},
  };
  std::mt19937 rng(5);
  for (const SystemCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::uniform_real_distribution<double> ud(-c.log10_scale, c.log10_scale);
    MatrixXd G = gaussian(rng, c.rank, c.n);
    for (int j = 0; j < c.n; ++j) G.col(j) *= std::pow(10.0, ud(rng));
    const MatrixXd A_sym = G.transpose() * G;
    const VectorXd b_range = G.transpose() * gaussian(rng, c.rank, 1);
    VectorXd b = b_range;
    if (c.rank < c.n) {
      // A null-space direction of A: the residual of a random vector after projecting on the range.
      const VectorXd v = gaussian(rng, c.n, 1);
      const VectorXd in_range = G.transpose() * G.transpose().colPivHouseholderQr().solve(v);
      b += (v - in_range) * (b_range.norm() / (v - in_range).norm());
    }
    MatrixXd A = A_sym;
    if (c.upper_garbage) A.triangularView<Eigen::StrictlyUpper>() = gaussian(rng, c.n, c.n) * 1e3;

    const Prior lapack = factor(A, b, SymmetricEigenSolver::LAPACK);
    const Prior eigen = factor(A, b, SymmetricEigenSolver::EIGEN);
    ASSERT_EQ(lapack.J.rows(), c.n);
    ASSERT_EQ(lapack.J.cols(), c.n);
    ASSERT_EQ(lapack.r.size(), c.n);
    ASSERT_TRUE(lapack.J.allFinite() && lapack.r.allFinite());

    const MatrixXd H_lapack = lapack.J.transpose() * lapack.J, H_eigen = eigen.J.transpose() * eigen.J;
    const VectorXd g_lapack = lapack.J.transpose() * lapack.r, g_eigen = eigen.J.transpose() * eigen.r;
    EXPECT_LE((H_lapack - H_eigen).norm(), 1e-9 * H_eigen.norm()) << "JᵀJ";
    EXPECT_LE((g_lapack - g_eigen).norm(), 1e-9 * g_eigen.norm()) << "Jᵀr";
    // Against the system itself: Jᵀ J = A, Jᵀ r = b without its null-space part.
    EXPECT_LE((H_lapack - A_sym).norm(), 1e-9 * A_sym.norm());
    EXPECT_LE((g_lapack - b_range).norm(), 1e-9 * b_range.norm());
    // One row per eigen-direction above eps, the others zero, in both.
    EXPECT_EQ(nonzeroRows(lapack.J), std::min(c.rank, c.n));
    EXPECT_EQ(nonzeroRows(eigen.J), std::min(c.rank, c.n));
    EXPECT_EQ((lapack.r.array() != 0.0).count(), std::min(c.rank, c.n));

    if (c.rank >= c.n) {
      // Distinct eigenvalues: the same rows, up to the sign of each eigenvector. Row i of J is
      // sqrt(λᵢ) vᵢᵀ and rᵢ = vᵢᵀ b / sqrt(λᵢ); rᵢ itself is as ill-conditioned as λᵢ is small,
      // sqrt(λᵢ) rᵢ = vᵢᵀ b is not.
      for (int i = 0; i < c.n; ++i) {
        const double same = (lapack.J.row(i) - eigen.J.row(i)).norm();
        const double flipped = (lapack.J.row(i) + eigen.J.row(i)).norm();
        const double sign = same <= flipped ? 1.0 : -1.0;
        const double sqrt_lambda = eigen.J.row(i).norm();
        EXPECT_LE(std::min(same, flipped), 1e-9 * eigen.J.norm()) << "row " << i;
        EXPECT_LE(sqrt_lambda * std::abs(lapack.r[i] - sign * eigen.r[i]), 1e-9 * b.norm()) << "row " << i;
      }
    }
  }
}

// A system with a value that is not a number is left to Eigen, so both paths give the same
// bits (LAPACK would be handed data it does not define a result for).
TEST(SquareRootPrior, NonFiniteSystemIsFactoredByEigenOnEitherPath) {
  std::mt19937 rng(9);
  const MatrixXd G = gaussian(rng, 160, 80);
  MatrixXd A = G.transpose() * G;
  A(40, 3) = std::numeric_limits<double>::quiet_NaN();
  const VectorXd b = gaussian(rng, 80, 1);
  const Prior lapack = factor(A, b, SymmetricEigenSolver::LAPACK);
  const Prior eigen = factor(A, b, SymmetricEigenSolver::EIGEN);
  ASSERT_EQ(lapack.J.size(), eigen.J.size());
  ASSERT_EQ(lapack.r.size(), eigen.r.size());
  EXPECT_EQ(std::memcmp(lapack.J.data(), eigen.J.data(), sizeof(double) * eigen.J.size()), 0);
  EXPECT_EQ(std::memcmp(lapack.r.data(), eigen.r.data(), sizeof(double) * eigen.r.size()), 0);
}

// r = Σ_k J_k (x_k − x0_k) + c over Euclidean blocks, with fixed Jacobians.
class LinearCost : public ceres::CostFunction {
 public:
  LinearCost(std::vector<MatrixXd> J, std::vector<VectorXd> x0, VectorXd c)
      : J_(std::move(J)), x0_(std::move(x0)), c_(std::move(c)) {
    set_num_residuals(static_cast<int>(c_.size()));
    for (const MatrixXd& Jk : J_) mutable_parameter_block_sizes()->push_back(static_cast<int>(Jk.cols()));
  }
  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
    Eigen::Map<VectorXd> r(residuals, c_.size());
    r = c_;
    for (size_t k = 0; k < J_.size(); ++k) {
      r += J_[k] * (Eigen::Map<const VectorXd>(parameters[k], J_[k].cols()) - x0_[k]);
      if (jacobians && jacobians[k]) {
        Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
            jacobians[k], J_[k].rows(), J_[k].cols()) = J_[k];
      }
    }
    return true;
  }

 private:
  std::vector<MatrixXd> J_;
  std::vector<VectorXd> x0_;
  VectorXd c_;
};

// Kept: ten 9-blocks (n = 90, factored by LAPACK). Marginalized: two 9-blocks (pose-like) and
// 30 inverse depths. Each depth is seen by three 2-row records with one marginalized 9-block
// and two kept ones; one 120-row record couples both marginalized 9-blocks with every kept one.
// The reference stacks the records' Jacobians into one dense J and takes the Schur complement.
TEST(MarginalizationInfo, PriorFactoredByLapackMatchesDenseSchurComplement) {
  const int kept = 10, depths = 30;
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> pick_kept(0, kept - 1);
  std::vector<std::vector<double>> value;
  std::vector<int> size;
  auto add = [&](int s) {
    value.emplace_back(s);
    for (double& v : value.back()) v = gaussian(rng, 1, 1)(0);
    size.push_back(s);
    return static_cast<int>(value.size()) - 1;
  };
  std::vector<int> kept_id, marg_id;
  for (int k = 0; k < kept; ++k) kept_id.push_back(add(9));
  for (int k = 0; k < 2; ++k) marg_id.push_back(add(9));
  for (int k = 0; k < depths; ++k) marg_id.push_back(add(1));

  struct Record {
    std::vector<int> ids;
    std::vector<MatrixXd> J;
    VectorXd c;
    std::vector<int> drop;
  };
  std::vector<Record> records;
  auto record = [&](std::vector<int> ids, int rows, std::vector<int> drop) {
    Record rec{ids, {}, gaussian(rng, rows, 1), drop};
    for (int id : ids) rec.J.push_back(gaussian(rng, rows, size[id]));
    records.push_back(rec);
  };
  for (int d = 0; d < depths; ++d) {
    for (int o = 0; o < 3; ++o) {
      int k1 = pick_kept(rng), k2 = pick_kept(rng);
      while (k2 == k1) k2 = pick_kept(rng);
      record({marg_id[2 + d], marg_id[o % 2], kept_id[k1], kept_id[k2]}, 2, {0, 1});
    }
  }
  {
    std::vector<int> ids = {marg_id[0], marg_id[1]};
    ids.insert(ids.end(), kept_id.begin(), kept_id.end());
    record(ids, 120, {0, 1});
  }

  auto info = std::make_unique<MarginalizationInfo>();
  for (const Record& rec : records) {
    std::vector<double*> blocks;
    std::vector<VectorXd> x0;
    for (int id : rec.ids) {
      blocks.push_back(value[id].data());
      x0.push_back(Eigen::Map<const VectorXd>(value[id].data(), size[id]) * 0.9);
    }
    info->addResidualBlockInfo(
        new ResidualBlockInfo(new LinearCost(rec.J, x0, rec.c), nullptr, blocks, rec.drop));
  }
  info->preMarginalize();
  info->marginalize();
  ASSERT_EQ(info->n, 9 * kept);
  ASSERT_EQ(info->m, 18 + depths);

  // Dense reference in the order marginalized, kept; the kept part mapped to the info's positions.
  std::vector<int> offset(value.size());
  int dim = 0;
  for (const std::vector<int>* ids : {&marg_id, &kept_id}) {
    for (int id : *ids) {
      offset[id] = dim;
      dim += size[id];
    }
  }
  const int m = info->m, n = info->n;
  MatrixXd A = MatrixXd::Zero(dim, dim);
  VectorXd b = VectorXd::Zero(dim);
  for (const Record& rec : records) {
    MatrixXd J = MatrixXd::Zero(rec.c.size(), dim);
    VectorXd r = rec.c;
    for (size_t k = 0; k < rec.ids.size(); ++k) {
      const int id = rec.ids[k];
      J.middleCols(offset[id], size[id]) = rec.J[k];
      r += rec.J[k] * (Eigen::Map<const VectorXd>(value[id].data(), size[id]) * 0.1);
    }
    A += J.transpose() * J;
    b += J.transpose() * r;
  }
  const Eigen::LDLT<MatrixXd> Amm(A.topLeftCorner(m, m));
  ASSERT_EQ(Amm.info(), Eigen::Success);
  const MatrixXd S = A.bottomRightCorner(n, n) - A.bottomLeftCorner(n, m) * Amm.solve(A.topRightCorner(m, n));
  const VectorXd s = b.tail(n) - A.bottomLeftCorner(n, m) * Amm.solve(b.head(m));
  MatrixXd S_info(n, n);
  VectorXd s_info(n);
  for (int a : kept_id) {
    const int pa = info->parameter_block_idx.at(reinterpret_cast<long>(value[a].data())) - m;
    s_info.segment(pa, 9) = s.segment(offset[a] - m, 9);
    for (int c : kept_id) {
      const int pc = info->parameter_block_idx.at(reinterpret_cast<long>(value[c].data())) - m;
      S_info.block(pa, pc, 9, 9) = S.block(offset[a] - m, offset[c] - m, 9, 9);
    }
  }
  const MatrixXd H = info->linearized_jacobians.transpose() * info->linearized_jacobians;
  const VectorXd g = info->linearized_jacobians.transpose() * info->linearized_residuals;
  EXPECT_LE((H - S_info).norm(), 1e-9 * S_info.norm());
  EXPECT_LE((g - s_info).norm(), 1e-9 * s_info.norm());
}

int threadsOfThisProcess() {
  int threads = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) threads += entry->d_name[0] != '.';
    closedir(dir);
  }
  return threads;
}

// The library's LAPACK is the sequential OpenBLAS build, linked in with its symbols kept local.
// A threaded OpenBLAS elsewhere in the process (behind the system's BLAS that Ceres loads) would
// start its pool when loaded; OpenBLAS names its model: 0 sequential, 1 POSIX threads, 2 OpenMP.
TEST(SquareRootPrior, LapackStartsNoThread) {
  if (auto get_parallel = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "openblas_get_parallel"))) {
    EXPECT_EQ(get_parallel(), 0) << "a threaded OpenBLAS is loaded";
  }
  std::mt19937 rng(2);
  const MatrixXd G = gaussian(rng, 300, 150);
  const int before = threadsOfThisProcess();
  const Prior p = factor(G.transpose() * G, gaussian(rng, 150, 1), SymmetricEigenSolver::LAPACK);
  EXPECT_TRUE(p.J.allFinite());
  EXPECT_EQ(threadsOfThisProcess(), before);
  EXPECT_EQ(before, 1);
}

}  // namespace
