// MarginalizationInfo and MarginalizationFactor against independent computations: the normal
// equations stacked here from the cost functions' own Jacobians (lifted by the parameterizations),
// robust losses applied through ρ′ and ρ″ directly, Schur complements and eigen-decompositions
// of the full dense system, and finite differences through PoseLocalParameterization::Plus.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include <ceres/loss_function.h>
#include <ceres/sized_cost_function.h>
#include <gtest/gtest.h>

#include "factor/line_parameterization.h"
#include "factor/line_projection_factor.h"
#include "factor/marginalization_factor.h"
#include "factor/pose_local_parameterization.h"
#include "factor/projection_factor.h"
#include "parameters.h"
#include "support/tangent_jacobian.h"
#include "utility/line_geometry.h"
#include "utility/utility.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using mirtal_test::RowMatrix;
using Eigen::Matrix3d;
using Eigen::MatrixXd;
using Eigen::Quaterniond;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Eigen::VectorXd;

// rows x cols matrix of independent draws of `nd`, filled in storage order.
RowMatrix gaussianMatrix(std::mt19937& rng, std::normal_distribution<double>& nd, int rows, int cols) {
  RowMatrix M(rows, cols);
  for (int i = 0; i < M.size(); ++i) M.data()[i] = nd(rng);
  return M;
}

const double kEps = MarginalizationInfo().eps;

Quaterniond quaternionOf(const double* x) { return Quaterniond(x[6], x[3], x[4], x[5]); }

long keyOf(const double* x) { return reinterpret_cast<long>(x); }

// ---------------------------------------------------------------------------------------------
// Costs of this test for pose and speed-bias blocks (their Jacobians are checked below).

// Pose prior: r = w · (p − p̄, 2 vec(e)), e = q̄⁻¹ ⊗ q.
//   ∂r/∂δp = w I,  ∂r/∂δθ = w (e_w I + [e_v]×)   (q → q ⊗ (1, δθ/2)).
class PosePriorCost : public ceres::SizedCostFunction<6, 7> {
 public:
  PosePriorCost(const double* mean, double weight)
      : p_mean_(mean[0], mean[1], mean[2]), q_mean_(quaternionOf(mean)), weight_(weight) {}
  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
    const double* x = parameters[0];
    Quaterniond e = q_mean_.inverse() * quaternionOf(x);
    Eigen::Map<Eigen::Matrix<double, 6, 1>> r(residuals);
    r.head<3>() = weight_ * (Vector3d(x[0], x[1], x[2]) - p_mean_);
    r.tail<3>() = weight_ * 2.0 * e.vec();
    if (jacobians && jacobians[0]) {
      Eigen::Map<Eigen::Matrix<double, 6, 7, Eigen::RowMajor>> J(jacobians[0]);
      J.setZero();
      J.block<3, 3>(0, 0) = weight_ * Matrix3d::Identity();
      J.block<3, 3>(3, 3) = weight_ * (e.w() * Matrix3d::Identity() + Utility::skewSymmetric(e.vec()));
    }
    return true;
  }

 private:
  Vector3d p_mean_;
  Quaterniond q_mean_;
  double weight_;
};

// Speed-bias prior: r = w · (x − x̄), 9 values.
class SpeedBiasPriorCost : public ceres::SizedCostFunction<9, 9> {
 public:
  SpeedBiasPriorCost(const double* mean, double weight) : mean_(mean), weight_(weight) {}
  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
    Eigen::Map<Eigen::Matrix<double, 9, 1>> r(residuals);
    r = weight_ * (Eigen::Map<const Eigen::Matrix<double, 9, 1>>(parameters[0]) - mean_);
    if (jacobians && jacobians[0]) {
      Eigen::Map<Eigen::Matrix<double, 9, 9, Eigen::RowMajor>> J(jacobians[0]);
      J = weight_ * Eigen::Matrix<double, 9, 9>::Identity();
    }
    return true;
  }

 private:
  Eigen::Matrix<double, 9, 1> mean_;
  double weight_;
};

// Motion link of consecutive frames i, j (blocks pose i, speed-bias i, pose j, speed-bias j),
// speed-bias = (v, ba, bg):
//   r = w · [p_j − p_i − v_i dt;  2 vec(e);  v_j − v_i;  ba_j − ba_i;  bg_j − bg_i],  e = q_i⁻¹ ⊗ q_j
//   ∂(2 vec e)/∂δθ_j = e_w I + [e_v]×,  ∂(2 vec e)/∂δθ_i = −e_w I + [e_v]×.
class MotionLinkCost : public ceres::SizedCostFunction<15, 7, 9, 7, 9> {
 public:
  MotionLinkCost(double dt, double weight) : dt_(dt), weight_(weight) {}
  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
    const double *pi = parameters[0], *si = parameters[1], *pj = parameters[2], *sj = parameters[3];
    Quaterniond e = quaternionOf(pi).inverse() * quaternionOf(pj);
    Eigen::Map<Eigen::Matrix<double, 15, 1>> r(residuals);
    for (int k = 0; k < 3; ++k) r[k] = weight_ * (pj[k] - pi[k] - si[k] * dt_);
    r.segment<3>(3) = weight_ * 2.0 * e.vec();
    for (int k = 0; k < 9; ++k) r[6 + k] = weight_ * (sj[k] - si[k]);
    if (!jacobians) return true;
    const Matrix3d I = Matrix3d::Identity();
    const Matrix3d ev = Utility::skewSymmetric(e.vec());
    if (jacobians[0]) {
      Eigen::Map<Eigen::Matrix<double, 15, 7, Eigen::RowMajor>> J(jacobians[0]);
      J.setZero();
      J.block<3, 3>(0, 0) = -weight_ * I;
      J.block<3, 3>(3, 3) = weight_ * (-e.w() * I + ev);
    }
    if (jacobians[1]) {
      Eigen::Map<Eigen::Matrix<double, 15, 9, Eigen::RowMajor>> J(jacobians[1]);
      J.setZero();
      J.block<3, 3>(0, 0) = -weight_ * dt_ * I;
      J.block<9, 9>(6, 0) = -weight_ * Eigen::Matrix<double, 9, 9>::Identity();
    }
    if (jacobians[2]) {
      Eigen::Map<Eigen::Matrix<double, 15, 7, Eigen::RowMajor>> J(jacobians[2]);
      J.setZero();
      J.block<3, 3>(0, 0) = weight_ * I;
      J.block<3, 3>(3, 3) = weight_ * (e.w() * I + ev);
    }
    if (jacobians[3]) {
      Eigen::Map<Eigen::Matrix<double, 15, 9, Eigen::RowMajor>> J(jacobians[3]);
      J.setZero();
      J.block<9, 9>(6, 0) = weight_ * Eigen::Matrix<double, 9, 9>::Identity();
    }
    return true;
  }

 private:
  double dt_, weight_;
};

// r = Σ_k J_k x_k − c with fixed row-major J_k; any block sizes.
class LinearCost : public ceres::CostFunction {
 public:
  LinearCost(std::vector<RowMatrix> J, VectorXd c) : J_(std::move(J)), c_(std::move(c)) {
    set_num_residuals(static_cast<int>(c_.size()));
    for (const RowMatrix& Jk : J_) mutable_parameter_block_sizes()->push_back(static_cast<int>(Jk.cols()));
  }
  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
    Eigen::Map<VectorXd> r(residuals, c_.size());
    r = -c_;
    for (size_t k = 0; k < J_.size(); ++k) {
      r += J_[k] * Eigen::Map<const VectorXd>(parameters[k], J_[k].cols());
      if (jacobians && jacobians[k]) Eigen::Map<RowMatrix>(jacobians[k], J_[k].rows(), J_[k].cols()) = J_[k];
    }
    return true;
  }

 private:
  std::vector<RowMatrix> J_;
  VectorXd c_;
};

// A cost that fails in one of three ways; otherwise a LinearCost.
class FaultyCost : public LinearCost {
 public:
  enum Mode { RETURNS_FALSE, NAN_RESIDUAL, INF_JACOBIAN };
  FaultyCost(Mode mode, std::vector<RowMatrix> J, VectorXd c) : LinearCost(std::move(J), std::move(c)), mode_(mode) {}
  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
    LinearCost::Evaluate(parameters, residuals, jacobians);
    if (mode_ == NAN_RESIDUAL) residuals[0] = std::numeric_limits<double>::quiet_NaN();
    if (mode_ == INF_JACOBIAN && jacobians && jacobians[0]) jacobians[0][0] = std::numeric_limits<double>::infinity();
    return mode_ != RETURNS_FALSE;
  }

 private:
  Mode mode_;
};

// ρ(s) = s + c s²: ρ′ = 1 + 2cs, ρ″ = 2c > 0 (for c > 0).
class QuadraticGrowthLoss : public ceres::LossFunction {
 public:
  explicit QuadraticGrowthLoss(double c) : c_(c) {}
  void Evaluate(double s, double rho[3]) const override {
    rho[0] = s + c_ * s * s;
    rho[1] = 1.0 + 2.0 * c_ * s;
    rho[2] = 2.0 * c_;
  }

 private:
  double c_;
};

// ---------------------------------------------------------------------------------------------
// A problem: states with values, and terms (residuals) over them.

struct Term {
  std::function<ceres::CostFunction*()> make;  // a fresh cost function each call
  const ceres::LossFunction* loss;             // may be null
  std::vector<int> states;
  std::vector<int> drop;                       // indices into `states`
};

struct Scene {
  std::vector<std::vector<double>> value;  // by state id
  std::vector<Term> terms;

  int add(const std::vector<double>& v) {
    value.push_back(v);
    return static_cast<int>(value.size()) - 1;
  }
  int size(int id) const { return static_cast<int>(value[id].size()); }
};

int tangentSize(int size) { return size == 7 ? 6 : size; }

const PoseLocalParameterization kPosePlus;

// Blocks laid out in one buffer in a shuffled order, so that different seeds give different
// addresses, hence different hash-map orders inside the marginalization.
struct Layout {
  std::vector<double> pool;
  std::vector<size_t> offset;
  Layout(const Scene& scene, unsigned seed) {
    std::vector<int> order(scene.value.size());
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 rng(seed);
    std::shuffle(order.begin(), order.end(), rng);
    offset.resize(order.size());
    size_t at = 0;
    for (int id : order) {
      offset[id] = at;
      at += scene.value[id].size() + rng() % 3;
    }
    pool.assign(at, 0.0);
    for (size_t id = 0; id < order.size(); ++id) {
      std::copy(scene.value[id].begin(), scene.value[id].end(), pool.begin() + offset[id]);
    }
  }
  double* at(int id) { return pool.data() + offset[id]; }
};

// Hands every term to a new info (state id → address through `addr`), then evaluates and
// marginalizes. Every kept block maps to itself for getParameterBlocks.
std::unique_ptr<MarginalizationInfo> marginalizeScene(const std::vector<Term>& terms,
                                                      const std::function<double*(int)>& addr) {
  auto info = std::make_unique<MarginalizationInfo>();
  for (const Term& t : terms) {
    std::vector<double*> blocks;
    for (int id : t.states) blocks.push_back(addr(id));
    info->addResidualBlockInfo(new ResidualBlockInfo(t.make(), const_cast<ceres::LossFunction*>(t.loss), blocks, t.drop));
  }
  info->preMarginalize();
  info->marginalize();
  std::unordered_map<long, double*> same;
  for (const auto& it : info->parameter_block_idx) same[it.first] = reinterpret_cast<double*>(it.first);
  info->getParameterBlocks(same);
  return info;
}

// Dense reduced system on the kept states, in the order of `kept` with offsets `start`.
struct Reduced {
  MatrixXd A;
  VectorXd b;
  std::vector<int> kept;
  std::map<int, int> start;
  int marginalized_dims = 0;
};

enum class MargInverse { EXACT, THRESHOLDED };

// Full normal equations of `terms` at the scene values, stacked here: each term's Jacobian is
// its analytic Jacobian times the parameterization's lift, a robust loss enters as
//   A += ρ′ JᵀJ + 2ρ″ JᵀrrᵀJ (only for ρ″ > 0 and r ≠ 0),  b += ρ′ Jᵀr;
// then one Schur complement onto the states no term drops.
Reduced denseReference(const Scene& scene, const std::vector<Term>& terms, MargInverse inverse) {
  std::set<int> marg_set, all_set;
  for (const Term& t : terms) {
    for (int id : t.states) all_set.insert(id);
    for (int d : t.drop) marg_set.insert(t.states[d]);
  }
  std::vector<int> order(marg_set.begin(), marg_set.end());
  Reduced out;
  for (int id : all_set) {
    if (!marg_set.count(id)) out.kept.push_back(id);
  }
  order.insert(order.end(), out.kept.begin(), out.kept.end());
  std::map<int, int> offset;
  int dim = 0;
  for (int id : order) {
    offset[id] = dim;
    dim += tangentSize(scene.size(id));
  }
  int m = 0;
  for (int id : marg_set) m += tangentSize(scene.size(id));

  std::vector<std::vector<double>> values = scene.value;
  MatrixXd A = MatrixXd::Zero(dim, dim);
  VectorXd b = VectorXd::Zero(dim);
  for (const Term& t : terms) {
    std::unique_ptr<ceres::CostFunction> f(t.make());
    std::vector<double*> ptrs;
    for (int id : t.states) ptrs.push_back(values[id].data());
    VectorXd r;
    std::vector<RowMatrix> raw = mirtal_test::rawJacobians(*f, ptrs, &r);
    MatrixXd J = MatrixXd::Zero(r.size(), dim);
    for (size_t k = 0; k < t.states.size(); ++k) {
      const int id = t.states[k];
      const int global = scene.size(id);
      const ceres::LocalParameterization* plus = global == 7 ? &kPosePlus : nullptr;
      J.middleCols(offset[id], tangentSize(global)) = raw[k] * mirtal_test::liftJacobian(plus, ptrs[k], global);
    }
    double rho[3] = {0.0, 1.0, 0.0};
    const double s = r.squaredNorm();
    if (t.loss) t.loss->Evaluate(s, rho);
    A += rho[1] * J.transpose() * J;
    if (s > 0.0 && rho[2] > 0.0) A += 2.0 * rho[2] * (J.transpose() * r) * (r.transpose() * J);
    b += rho[1] * J.transpose() * r;
  }

  MatrixXd Amm = A.topLeftCorner(m, m);
  MatrixXd Amm_inv;
  if (inverse == MargInverse::EXACT) {
    Amm_inv = Amm.fullPivLu().inverse();
  } else {
    Eigen::SelfAdjointEigenSolver<MatrixXd> es(0.5 * (Amm + Amm.transpose()));
    VectorXd d = (es.eigenvalues().array() > kEps).select(es.eigenvalues().array().inverse(), 0.0);
    Amm_inv = es.eigenvectors() * d.asDiagonal() * es.eigenvectors().transpose();
  }
  const int n = dim - m;
  out.A = A.bottomRightCorner(n, n) - A.bottomLeftCorner(n, m) * Amm_inv * A.topRightCorner(m, n);
  out.b = b.tail(n) - A.bottomLeftCorner(n, m) * Amm_inv * b.head(m);
  for (int id : out.kept) out.start[id] = offset[id] - m;
  out.marginalized_dims = m;
  return out;
}

// Checks LJᵀLJ and LJᵀ lr of `info` against the reference projected on its eigen-directions
// above eps. Kept blocks of the info that the reference lacks must carry no information.
void expectPriorMatches(const MarginalizationInfo& info, const Reduced& ref,
                        const std::function<double*(int)>& addr, const Scene& scene, double tol = 1e-8) {
  ASSERT_TRUE(info.linearized_jacobians.allFinite());
  ASSERT_TRUE(info.linearized_residuals.allFinite());
  const int n = info.n;
  ASSERT_EQ(info.linearized_jacobians.rows(), n);
  ASSERT_EQ(info.linearized_jacobians.cols(), n);
  EXPECT_EQ(info.m, ref.marginalized_dims);

  MatrixXd A_ref = MatrixXd::Zero(n, n);
  VectorXd b_ref = VectorXd::Zero(n);
  std::vector<int> pos_in_info(ref.kept.size());
  for (size_t a = 0; a < ref.kept.size(); ++a) {
    auto it = info.parameter_block_idx.find(keyOf(addr(ref.kept[a])));
    ASSERT_NE(it, info.parameter_block_idx.end()) << "state " << ref.kept[a];
    ASSERT_GE(it->second, info.m) << "state " << ref.kept[a] << " should be kept";
    pos_in_info[a] = it->second - info.m;
  }
  for (size_t a = 0; a < ref.kept.size(); ++a) {
    const int ta = tangentSize(scene.size(ref.kept[a]));
    b_ref.segment(pos_in_info[a], ta) = ref.b.segment(ref.start.at(ref.kept[a]), ta);
    for (size_t c = 0; c < ref.kept.size(); ++c) {
      const int tc = tangentSize(scene.size(ref.kept[c]));
      A_ref.block(pos_in_info[a], pos_in_info[c], ta, tc) =
          ref.A.block(ref.start.at(ref.kept[a]), ref.start.at(ref.kept[c]), ta, tc);
    }
  }
  Eigen::SelfAdjointEigenSolver<MatrixXd> es(0.5 * (A_ref + A_ref.transpose()));
  VectorXd keep = (es.eigenvalues().array() > kEps).select(VectorXd::Ones(n), 0.0);
  VectorXd lambda = (es.eigenvalues().array() > kEps).select(es.eigenvalues(), 0.0);
  MatrixXd H_ref = es.eigenvectors() * lambda.asDiagonal() * es.eigenvectors().transpose();
  VectorXd g_ref = es.eigenvectors() * keep.asDiagonal() * es.eigenvectors().transpose() * b_ref;

  MatrixXd H = info.linearized_jacobians.transpose() * info.linearized_jacobians;
  VectorXd g = info.linearized_jacobians.transpose() * info.linearized_residuals;
  const double scale_A = std::max(1.0, A_ref.cwiseAbs().maxCoeff());
  const double scale_b = std::max(1.0, b_ref.cwiseAbs().maxCoeff());
  EXPECT_LE((H - H_ref).cwiseAbs().maxCoeff(), tol * scale_A) << "JᵀJ of the prior";
  EXPECT_LE((g - g_ref).cwiseAbs().maxCoeff(), tol * scale_b) << "Jᵀr of the prior";
}

// ---------------------------------------------------------------------------------------------
// A window like the host's: frames with poses and speed-biases, one extrinsic, points and lines
// anchored in frame 0 (dropped with it), one world line seen from frame 0 (kept).

struct WindowOptions {
  int frames = 4;
  int points = 12;
  int anchored_lines = 3;
  bool world_line = true;
  const ceres::LossFunction* point_loss = nullptr;
  const ceres::LossFunction* line_loss = nullptr;
  double noise = 0.003;
  unsigned seed = 7;
};

struct Window {
  Scene scene;
  std::vector<int> pose, speed_bias, point, line;
  int ex = -1, world_line = -1;
  std::vector<Matrix3d> R_w_c;
  std::vector<Vector3d> t_w_c;
};

std::vector<double> poseValues(const Matrix3d& R, const Vector3d& p) {
  Quaterniond q(R);
  return {p.x(), p.y(), p.z(), q.x(), q.y(), q.z(), q.w()};
}

Vector3d toCamera(const Window& w, int frame, const Vector3d& P_w) {
  return w.R_w_c[frame].transpose() * (P_w - w.t_w_c[frame]);
}

// Frames and extrinsic only; `first` numbers the frames (for windows that continue a trajectory).
void addFrames(Window& w, int first, int count) {
  for (int k = first; k < first + count; ++k) {
    Matrix3d R = Utility::ypr2R(Vector3d(8.0 * k + 5.0, 3.0 * std::sin(k), 2.0 * k - 3.0));
    Vector3d p(0.35 * k, 0.08 * k * k - 0.1, 0.05 * std::sin(1.3 * k));
    w.pose.push_back(w.scene.add(poseValues(R, p)));
    w.speed_bias.push_back(w.scene.add({0.35 + 0.01 * k, 0.16 * k, 0.02, 0.01, -0.02, 0.03, 0.001 * k, -0.002, 0.003}));
  }
  if (w.ex < 0) {
    Matrix3d ric = Utility::ypr2R(Vector3d(91.0, -1.0, 89.0));
    w.ex = w.scene.add(poseValues(ric, Vector3d(0.05, 0.03, -0.02)));
  }
  const double* ex = w.scene.value[w.ex].data();
  Matrix3d ric = quaternionOf(ex).toRotationMatrix();
  Vector3d tic(ex[0], ex[1], ex[2]);
  w.R_w_c.resize(first + count);
  w.t_w_c.resize(first + count);
  for (int k = first; k < first + count; ++k) {
    const double* x = w.scene.value[w.pose[k]].data();
    Matrix3d R = quaternionOf(x).toRotationMatrix();
    w.R_w_c[k] = R * ric;
    w.t_w_c[k] = Vector3d(x[0], x[1], x[2]) + R * tic;
  }
}

Vector4d observeSegment(const Window& w, int frame, const Vector3d& E1_w, const Vector3d& E2_w,
                        std::mt19937& rng, double noise) {
  std::normal_distribution<double> nd(0.0, noise);
  Vector3d a = toCamera(w, frame, E1_w), c = toCamera(w, frame, E2_w);
  EXPECT_GT(a.z(), 0.5);
  EXPECT_GT(c.z(), 0.5);
  return Vector4d(a.x() / a.z() + nd(rng), a.y() / a.z() + nd(rng), c.x() / c.z() + nd(rng), c.y() / c.z() + nd(rng));
}

// Point and line tracks anchored in frame `anchor`, observed in frames anchor + 1 ... last,
// with their terms; `drop_anchor` marks the anchor frame's pose and the landmark as dropped.
void addAnchoredTracks(Window& w, int anchor, int last, const WindowOptions& o, std::mt19937& rng) {
  std::uniform_real_distribution<double> ud(-1.0, 1.0);
  std::normal_distribution<double> nd(0.0, o.noise);
  const int ex = w.ex;
  const int pose_i = w.pose[anchor];
  for (int k = 0; k < o.points; ++k) {
    Vector3d P_c(0.4 * ud(rng), 0.3 * ud(rng), 1.0);
    const double depth = 5.0 + 2.5 * ud(rng);
    Vector3d P_w = w.R_w_c[anchor] * (P_c * depth) + w.t_w_c[anchor];
    Vector3d pts_i(P_c.x() + nd(rng), P_c.y() + nd(rng), 1.0);
    const int lambda = w.scene.add({(1.0 + 0.03 * ud(rng)) / depth});
    w.point.push_back(lambda);
    for (int j = anchor + 1; j <= last; ++j) {
      Vector3d q = toCamera(w, j, P_w);
      EXPECT_GT(q.z(), 0.5);
      Vector3d pts_j(q.x() / q.z() + nd(rng), q.y() / q.z() + nd(rng), 1.0);
      // One factor names the anchor pose without dropping it: it is still marginalized.
      std::vector<int> drop = (k == 0 && j == last) ? std::vector<int>{3} : std::vector<int>{0, 3};
      w.scene.terms.push_back({[pts_i, pts_j] { return new ProjectionFactor(pts_i, pts_j); },
                               o.point_loss, {pose_i, w.pose[j], ex, lambda}, drop});
    }
  }
  for (int k = 0; k < o.anchored_lines; ++k) {
    Vector3d E1_c = Vector3d(0.5 * ud(rng), 0.4 * ud(rng), 1.0) * (5.0 + ud(rng));
    Vector3d E2_c = Vector3d(0.5 * ud(rng), 0.4 * ud(rng), 1.0) * (6.0 + ud(rng));
    Vector6d plk;
    plk << E1_c.cross(E2_c - E1_c), E2_c - E1_c;
    Vector4d orth = plk_to_orth(plk);
    for (int c = 0; c < 4; ++c) orth[c] += 0.01 * ud(rng);
    const int line = w.scene.add({orth[0], orth[1], orth[2], orth[3]});
    w.line.push_back(line);
    Vector3d E1_w = w.R_w_c[anchor] * E1_c + w.t_w_c[anchor];
    Vector3d E2_w = w.R_w_c[anchor] * E2_c + w.t_w_c[anchor];
    Vector4d obs_i = observeSegment(w, anchor, E1_w, E2_w, rng, o.noise);
    w.scene.terms.push_back({[obs_i] { return new lineProjectionFactor_instartframe(obs_i); },
                             o.line_loss, {line}, {0}});
    for (int j = anchor + 1; j <= last; ++j) {
      Vector4d obs = observeSegment(w, j, E1_w, E2_w, rng, o.noise);
      w.scene.terms.push_back({[obs] { return new lineProjectionFactor_incamera(obs); },
                               o.line_loss, {pose_i, w.pose[j], ex, line}, {0, 3}});
    }
  }
}

void addMotionTerms(Window& w, int i, int j, bool drop_i) {
  std::vector<int> drop = drop_i ? std::vector<int>{0, 1} : std::vector<int>{};
  w.scene.terms.push_back({[] { return new MotionLinkCost(0.1, 30.0); }, nullptr,
                           {w.pose[i], w.speed_bias[i], w.pose[j], w.speed_bias[j]}, drop});
}

void setWeights() {
  ProjectionFactor::sqrt_info = FOCAL_LENGTH / 1.5 * Eigen::Matrix2d::Identity();
  lineProjectionFactor::sqrt_info = FOCAL_LENGTH / 1.5 * Eigen::Matrix2d::Identity();
}

// The window of the tests: frame 0 leaves with its pose prior, speed-bias prior, motion link to
// frame 1, its anchored points and lines, and the world line's observation in frame 0.
Window makeWindow(const WindowOptions& o) {
  setWeights();
  Window w;
  std::mt19937 rng(o.seed);
  addFrames(w, 0, o.frames);
  const std::vector<double> pose0 = w.scene.value[w.pose[0]];
  std::vector<double> prior_mean = pose0;
  prior_mean[0] += 0.01;
  prior_mean[4] += 0.004;
  w.scene.terms.push_back({[prior_mean] { return new PosePriorCost(prior_mean.data(), 20.0); }, nullptr,
                           {w.pose[0]}, {0}});
  std::vector<double> sb_mean = w.scene.value[w.speed_bias[0]];
  sb_mean[1] -= 0.02;
  w.scene.terms.push_back({[sb_mean] { return new SpeedBiasPriorCost(sb_mean.data(), 10.0); }, nullptr,
                           {w.speed_bias[0]}, {0}});
  addMotionTerms(w, 0, 1, true);
  addAnchoredTracks(w, 0, o.frames - 1, o, rng);
  if (o.world_line) {
    Vector3d E1_w = w.R_w_c[0] * Vector3d(-1.0, 0.5, 6.0) + w.t_w_c[0];
    Vector3d E2_w = w.R_w_c[0] * Vector3d(1.5, 0.2, 7.0) + w.t_w_c[0];
    Vector6d plk;
    plk << E1_w.cross(E2_w - E1_w), E2_w - E1_w;
    Vector4d orth = plk_to_orth(plk);
    w.world_line = w.scene.add({orth[0] + 0.01, orth[1], orth[2] - 0.01, orth[3]});
    Vector4d obs = observeSegment(w, 0, E1_w, E2_w, rng, o.noise);
    w.scene.terms.push_back({[obs] { return new lineProjectionFactor(obs); }, o.line_loss,
                             {w.pose[0], w.ex, w.world_line}, {0}});
  }
  return w;
}

// ---------------------------------------------------------------------------------------------

void expectTangentJacobiansMatch(const ceres::CostFunction& f, std::vector<double*> ptrs) {
  std::vector<const ceres::LocalParameterization*> plus;
  for (size_t k = 0; k < ptrs.size(); ++k) plus.push_back(f.parameter_block_sizes()[k] == 7 ? &kPosePlus : nullptr);
  auto J = mirtal_test::tangentJacobians(f, ptrs, plus);
  for (size_t k = 0; k < J.size(); ++k) {
    EXPECT_LE((J[k].numeric - J[k].analytic).norm(), 1e-6 * std::max(1.0, J[k].numeric.norm()))
        << "block " << k << "\n" << J[k].analytic << "\n\n" << J[k].numeric;
  }
}

TEST(MarginalizationTestCosts, JacobiansMatchDifferencesThroughPlus) {
  Quaterniond qa(Eigen::AngleAxisd(0.4, Vector3d(1, 2, 3).normalized()));
  Quaterniond qb(Eigen::AngleAxisd(2.9, Vector3d(-1, 0.5, 0.2).normalized()));
  double pose_a[7] = {0.1, 0.2, 0.3, qa.x(), qa.y(), qa.z(), qa.w()};
  double pose_b[7] = {1.1, -0.2, 0.7, qb.x(), qb.y(), qb.z(), qb.w()};
  double mean[7] = {0.0, 0.1, 0.2, qb.x(), qb.y(), qb.z(), qb.w()};
  double sb_a[9] = {0.3, 0.1, -0.2, 0.01, 0.02, 0.03, -0.01, 0.0, 0.005};
  double sb_b[9] = {0.4, 0.0, -0.1, 0.02, 0.01, 0.03, -0.02, 0.01, 0.004};
  PosePriorCost prior(mean, 3.0);
  expectTangentJacobiansMatch(prior, {pose_a});
  SpeedBiasPriorCost sb_prior(sb_b, 2.0);
  expectTangentJacobiansMatch(sb_prior, {sb_a});
  MotionLinkCost link(0.1, 5.0);
  expectTangentJacobiansMatch(link, {pose_a, sb_a, pose_b, sb_b});
}

// A record's corrected residual and Jacobians, compared with ρ′ and ρ″ directly:
//   J̃ᵀr̃ = ρ′ Jᵀr,  J̃ᵀJ̃ = ρ′ JᵀJ + 2ρ″ JᵀrrᵀJ (ρ″ > 0 and r ≠ 0 only).
TEST(ResidualBlockInfo, RobustLossRescalingMatchesSecondOrderModel) {
  ceres::HuberLoss huber_wide(10.0), huber_narrow(0.1);
  ceres::CauchyLoss cauchy(0.5);
  ceres::TolerantLoss tolerant(0.5, 0.2);
  QuadraticGrowthLoss growth(0.3);
  struct Case {
    const char* name;
    const ceres::LossFunction* loss;
    double residual_scale;  // 0 gives a zero residual
    bool rank_one;          // ρ″ > 0 and r ≠ 0
  };
  const Case cases[] = {
      {"no loss", nullptr, 1.0, false},
      {"huber, quadratic region (rho'' = 0)", &huber_wide, 1.0, false},
      {"huber, linear region (rho'' < 0)", &huber_narrow, 1.0, false},
      {"cauchy (rho'' < 0)", &cauchy, 1.0, false},
      {"zero residual with rho'' > 0", &growth, 0.0, false},
      {"rho'' > 0", &growth, 1.0, true},
      {"tolerant (rho'' > 0)", &tolerant, 1.0, true},
  };
  std::mt19937 rng(3);
  std::normal_distribution<double> nd;
  RowMatrix J0(3, 2), J1(3, 7);
  for (int i = 0; i < J0.size(); ++i) J0.data()[i] = nd(rng);
  for (int i = 0; i < J1.size(); ++i) J1.data()[i] = nd(rng);
  J1.col(6).setZero();
  double x0[2] = {0.3, -0.2};
  double x1[7] = {0.1, 0.2, 0.3, 0.0, 0.0, 0.0, 1.0};
  const VectorXd r_raw = J0 * Eigen::Map<Eigen::Vector2d>(x0) + J1 * Eigen::Map<Eigen::Matrix<double, 7, 1>>(x1);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VectorXd target = r_raw * (1.0 - c.residual_scale);  // r = J x − target = scale · r_raw
    ResidualBlockInfo record(new LinearCost({J0, J1}, target), const_cast<ceres::LossFunction*>(c.loss),
                             {x0, x1}, {});
    EXPECT_TRUE(record.Evaluate());
    MatrixXd J(3, 9);
    J << J0, J1;
    VectorXd r = c.residual_scale * r_raw;
    MatrixXd Jt(3, 9);
    Jt << record.jacobians[0], record.jacobians[1];
    const VectorXd& rt = record.residuals;

    double rho[3] = {r.squaredNorm(), 1.0, 0.0};
    if (c.loss) c.loss->Evaluate(r.squaredNorm(), rho);
    EXPECT_EQ(c.rank_one, r.squaredNorm() > 0.0 && rho[2] > 0.0);
    MatrixXd H = rho[1] * J.transpose() * J;
    if (c.rank_one) H += 2.0 * rho[2] * (J.transpose() * r) * (r.transpose() * J);
    EXPECT_LE((Jt.transpose() * Jt - H).norm(), 1e-12 * std::max(1.0, H.norm()));
    EXPECT_LE((Jt.transpose() * rt - rho[1] * J.transpose() * r).norm(), 1e-12 * std::max(1.0, r.norm()));
    if (c.rank_one) {
      const double D = 1.0 + 2.0 * r.squaredNorm() * rho[2] / rho[1];
      EXPECT_GT(D, 1.0);
      EXPECT_LE((rt - std::sqrt(rho[1] / D) * r).norm(), 1e-12);
    } else {
      EXPECT_LE((rt - std::sqrt(rho[1]) * r).norm(), 1e-12);
      EXPECT_LE((Jt - std::sqrt(rho[1]) * J).norm(), 1e-12 * J.norm());
    }
    delete[] record.raw_jacobians;
    delete record.cost_function;
  }
}

// Two records naming the same pair of blocks in opposite orders, summed by one worker, give the
// dense JᵀJ and Jᵀr; spreading the records over four workers changes nothing.
TEST(ThreadsConstructA, SumsBlocksOfRecordsInEitherOrder) {
  std::mt19937 rng(5);
  std::normal_distribution<double> nd;
  auto random = [&](int rows, int cols) { return gaussianMatrix(rng, nd, rows, cols); };
  double a[7] = {0, 0, 0, 0, 0, 0, 1}, b[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9}, c[1] = {0.5};
  std::vector<ResidualBlockInfo> records;
  std::vector<RowMatrix> Ja(3), Jb(3), Jc(3);
  for (int k = 0; k < 3; ++k) {
    Ja[k] = random(2, 7);
    Ja[k].col(6).setZero();
    Jb[k] = random(2, 9);
    Jc[k] = random(2, 1);
  }
  records.emplace_back(new LinearCost({Ja[0], Jb[0]}, VectorXd::Ones(2)), nullptr, std::vector<double*>{a, b}, std::vector<int>{});
  records.emplace_back(new LinearCost({Jb[1], Ja[1]}, VectorXd::Ones(2)), nullptr, std::vector<double*>{b, a}, std::vector<int>{});
  records.emplace_back(new LinearCost({Jc[2], Ja[2], Jb[2]}, VectorXd::Ones(2)), nullptr, std::vector<double*>{c, a, b}, std::vector<int>{});
  for (auto& r : records) r.Evaluate();

  std::unordered_map<long, int> size = {{keyOf(a), 7}, {keyOf(b), 9}, {keyOf(c), 1}};
  std::unordered_map<long, int> idx = {{keyOf(c), 0}, {keyOf(b), 1}, {keyOf(a), 10}};
  const int pos = 16;
  MatrixXd J_all = MatrixXd::Zero(6, pos);
  VectorXd r_all(6);
  J_all.block(0, 10, 2, 6) = Ja[0].leftCols(6);
  J_all.block(0, 1, 2, 9) = Jb[0];
  J_all.block(2, 10, 2, 6) = Ja[1].leftCols(6);
  J_all.block(2, 1, 2, 9) = Jb[1];
  J_all.block(4, 0, 2, 1) = Jc[2];
  J_all.block(4, 10, 2, 6) = Ja[2].leftCols(6);
  J_all.block(4, 1, 2, 9) = Jb[2];
  r_all << records[0].residuals, records[1].residuals, records[2].residuals;

  ThreadsStruct one;
  for (auto& r : records) one.sub_factors.push_back(&r);
  one.A = MatrixXd::Zero(pos, pos);
  one.b = VectorXd::Zero(pos);
  one.parameter_block_size = size;
  one.parameter_block_idx = idx;
  EXPECT_EQ(ThreadsConstructA(&one), &one);
  EXPECT_LE((one.A - J_all.transpose() * J_all).norm(), 1e-12 * one.A.norm());
  EXPECT_LE((one.b - J_all.transpose() * r_all).norm(), 1e-12 * one.b.norm());

  MatrixXd A_sum = MatrixXd::Zero(pos, pos);
  VectorXd b_sum = VectorXd::Zero(pos);
  for (size_t k = 0; k < records.size(); ++k) {
    ThreadsStruct part;
    part.sub_factors.push_back(&records[k]);
    part.A = MatrixXd::Zero(pos, pos);
    part.b = VectorXd::Zero(pos);
    part.parameter_block_size = size;
    part.parameter_block_idx = idx;
    ThreadsConstructA(&part);
    A_sum += part.A;
    b_sum += part.b;
  }
  EXPECT_LE((A_sum - one.A).norm(), 1e-12 * one.A.norm());
  EXPECT_LE((b_sum - one.b).norm(), 1e-12 * one.b.norm());

  for (auto& r : records) {
    delete[] r.raw_jacobians;
    delete r.cost_function;
  }
}

// The worker's sums are those of the Eigen block products written out, A += Jᵢᵀ Jⱼ with the
// mirror assigned and b += Jᵢᵀ r, bit for bit, for records of 1 to 15 rows over every kind of
// block (small products are summed by the worker's own loops, larger ones by Eigen).
TEST(ThreadsConstructA, SumsAreThoseOfTheEigenBlockProductsBitForBit) {
  std::mt19937 rng(12);
  std::normal_distribution<double> nd;
  const std::vector<int> global = {7, 9, 1, 4, 7, 1, 4, 9};
  std::vector<std::vector<double>> values;
  for (int g : global) values.emplace_back(g, 0.25);
  std::vector<int> order(global.size());
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);
  std::unordered_map<long, int> size, idx;
  int pos = 0;
  for (int k : order) {
    size[keyOf(values[k].data())] = global[k];
    idx[keyOf(values[k].data())] = pos;
    pos += global[k] == 7 ? 6 : global[k];
  }
  struct Shape {
    int rows;
    std::vector<int> blocks;
  };
  const Shape shapes[] = {{2, {0, 4, 2}}, {2, {3, 0}}, {1, {1, 5, 6}}, {3, {6, 7, 2, 0}},
                          {5, {1, 2}},    {15, {0, 1, 4, 7}}, {2, {5}}, {4, {3, 6, 1}}};
  std::vector<std::unique_ptr<ResidualBlockInfo>> records;
  for (const Shape& sh : shapes) {
    std::vector<RowMatrix> J;
    std::vector<double*> blocks;
    for (int k : sh.blocks) {
      J.push_back(gaussianMatrix(rng, nd, sh.rows, global[k]));
      if (global[k] == 7) J.back().col(6).setZero();
      blocks.push_back(values[k].data());
    }
    records.emplace_back(new ResidualBlockInfo(new LinearCost(J, gaussianMatrix(rng, nd, sh.rows, 1)), nullptr, blocks, {}));
    records.back()->Evaluate();
  }

  ThreadsStruct work;
  for (auto& r : records) work.sub_factors.push_back(r.get());
  work.A = MatrixXd::Zero(pos, pos);
  work.b = VectorXd::Zero(pos);
  work.parameter_block_size = size;
  work.parameter_block_idx = idx;
  ThreadsConstructA(&work);

  MatrixXd A = MatrixXd::Zero(pos, pos);
  VectorXd b = VectorXd::Zero(pos);
  for (auto& r : records) {
    for (size_t i = 0; i < r->parameter_blocks.size(); ++i) {
      const long key_i = keyOf(r->parameter_blocks[i]);
      const int idx_i = idx[key_i], size_i = size[key_i] == 7 ? 6 : size[key_i];
      const auto J_i = r->jacobians[i].leftCols(size_i);
      for (size_t j = i; j < r->parameter_blocks.size(); ++j) {
        const long key_j = keyOf(r->parameter_blocks[j]);
        const int idx_j = idx[key_j], size_j = size[key_j] == 7 ? 6 : size[key_j];
        const auto J_j = r->jacobians[j].leftCols(size_j);
        A.block(idx_i, idx_j, size_i, size_j).noalias() += J_i.transpose() * J_j;
        if (j != i) A.block(idx_j, idx_i, size_j, size_i) = A.block(idx_i, idx_j, size_i, size_j).transpose();
      }
      b.segment(idx_i, size_i).noalias() += J_i.transpose() * r->residuals;
    }
  }
  EXPECT_EQ(std::memcmp(work.A.data(), A.data(), sizeof(double) * A.size()), 0);
  EXPECT_EQ(std::memcmp(work.b.data(), b.data(), sizeof(double) * b.size()), 0);
  EXPECT_GT(A.norm(), 0.0);
  for (auto& r : records) {
    delete[] r->raw_jacobians;
    delete r->cost_function;
  }
}

// A record naming many blocks (as a previous prior does) together with narrow records naming
// some of the same blocks in another order: the worker's sums are the dense JᵀJ and Jᵀr.
TEST(ThreadsConstructA, WideRecordSumsLikeDenseProducts) {
  std::mt19937 rng(8);
  std::normal_distribution<double> nd;
  auto random = [&](int rows, int cols) { return gaussianMatrix(rng, nd, rows, cols); };
  const std::vector<int> sizes = {7, 9, 7, 9, 1, 4, 7, 9, 1, 1, 4, 7};  // 12 blocks, more than a pair loop takes
  std::vector<std::vector<double>> values;
  std::unordered_map<long, int> size, idx;
  std::vector<int> start;
  int pos = 0;
  for (int s : sizes) values.emplace_back(s, 0.5);
  for (size_t k = 0; k < sizes.size(); ++k) {
    size[keyOf(values[k].data())] = sizes[k];
    start.push_back(pos);
    pos += tangentSize(sizes[k]);
  }
  // Positions in reverse block order, so that block order and position order differ.
  for (size_t k = 0; k < sizes.size(); ++k) idx[keyOf(values[k].data())] = pos - start[k] - tangentSize(sizes[k]);

  struct Rec {
    std::vector<int> blocks;
    int rows;
  };
  const std::vector<Rec> recs = {{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 40}, {{5, 0}, 3}, {{11, 4, 2}, 2},
                                 {{9, 8, 7, 6, 5, 4, 3, 2, 1}, 25}};
  std::vector<ResidualBlockInfo> records;
  std::vector<MatrixXd> J_rec;
  std::vector<VectorXd> r_rec;
  for (const Rec& rec : recs) {
    std::vector<RowMatrix> J;
    std::vector<double*> blocks;
    for (int k : rec.blocks) {
      J.push_back(random(rec.rows, sizes[k]));
      if (sizes[k] == 7) J.back().col(6).setConstant(1e3);  // must be ignored
      blocks.push_back(values[k].data());
    }
    records.emplace_back(new LinearCost(J, random(rec.rows, 1)), nullptr, blocks, std::vector<int>{});
  }
  MatrixXd J_all(0, pos);
  VectorXd r_all(0);
  for (size_t q = 0; q < records.size(); ++q) {
    records[q].Evaluate();
    MatrixXd Jq = MatrixXd::Zero(recs[q].rows, pos);
    for (size_t u = 0; u < recs[q].blocks.size(); ++u) {
      const int k = recs[q].blocks[u];
      Jq.middleCols(idx[keyOf(values[k].data())], tangentSize(sizes[k])) = records[q].jacobians[u].leftCols(tangentSize(sizes[k]));
    }
    MatrixXd J_next(J_all.rows() + Jq.rows(), pos);
    J_next << J_all, Jq;
    J_all = J_next;
    VectorXd r_next(r_all.size() + records[q].residuals.size());
    r_next << r_all, records[q].residuals;
    r_all = r_next;
  }

  ThreadsStruct one;
  for (auto& r : records) one.sub_factors.push_back(&r);
  one.A = MatrixXd::Zero(pos, pos);
  one.b = VectorXd::Zero(pos);
  one.parameter_block_size = size;
  one.parameter_block_idx = idx;
  ThreadsConstructA(&one);
  const MatrixXd A_ref = J_all.transpose() * J_all;
  EXPECT_LE((one.A - A_ref).cwiseAbs().maxCoeff(), 1e-12 * A_ref.cwiseAbs().maxCoeff());
  EXPECT_LE((one.b - J_all.transpose() * r_all).norm(), 1e-12 * one.b.norm());
  EXPECT_TRUE(one.A == one.A.transpose()) << "each worker's A is exactly symmetric";

  for (auto& r : records) {
    delete[] r.raw_jacobians;
    delete r.cost_function;
  }
}

struct DenseCase {
  const char* name;
  const ceres::LossFunction* point_loss;
  const ceres::LossFunction* line_loss;
};

TEST(MarginalizationInfo, PriorMatchesDenseSchurComplement) {
  ceres::HuberLoss huber(1.0);
  ceres::TolerantLoss tolerant(2.0, 1.0);
  const DenseCase cases[] = {
      {"no loss", nullptr, nullptr},
      {"huber on points and lines", &huber, &huber},
      {"huber on points, rho'' > 0 on lines", &huber, &tolerant},
  };
  for (const DenseCase& c : cases) {
    SCOPED_TRACE(c.name);
    WindowOptions o;
    o.point_loss = c.point_loss;
    o.line_loss = c.line_loss;
    Window w = makeWindow(o);
    Layout layout(w.scene, 1);
    auto addr = [&](int id) { return layout.at(id); };
    auto info = marginalizeScene(w.scene.terms, addr);
    Reduced ref = denseReference(w.scene, w.scene.terms, MargInverse::EXACT);
    // Pose 0 (6), speed-bias 0 (9), the anchored points (1 each) and lines (4 each).
    EXPECT_EQ(info->m, 6 + 9 + o.points + 4 * o.anchored_lines);
    // Pose 1 to 3, speed-bias 1, extrinsic, world line.
    EXPECT_EQ(info->n, 3 * 6 + 9 + 6 + 4);
    EXPECT_EQ(info->parameter_block_idx.size(), 2u + o.points + o.anchored_lines + 3 + 1 + 1 + 1);
    expectPriorMatches(*info, ref, addr, w.scene);
    if (c.point_loss) {
      // The losses must matter: the plain system differs.
      WindowOptions plain;
      Window wp = makeWindow(plain);
      Reduced ref_plain = denseReference(wp.scene, wp.scene.terms, MargInverse::EXACT);
      EXPECT_GT((ref_plain.b - ref.b).norm(), 1e-3 * ref.b.norm());
    }
  }
}

// Kinds by position in [0, m): 'P' pose-like, 'L' landmark-like.
std::string marginalizedPattern(const MarginalizationInfo& info) {
  std::map<int, char> by_pos;
  for (const auto& it : info.parameter_block_idx) {
    if (it.second < info.m) by_pos[it.second] = info.localSize(info.parameter_block_size.at(it.first)) > 4 ? 'P' : 'L';
  }
  std::string s;
  for (const auto& it : by_pos) s += it.second;
  return s;
}

TEST(MarginalizationInfo, PriorDoesNotDependOnBlockInterleaving) {
  ceres::HuberLoss huber(1.0);
  WindowOptions o;
  o.point_loss = &huber;
  Window w = makeWindow(o);
  Reduced ref = denseReference(w.scene, w.scene.terms, MargInverse::EXACT);
  std::set<std::string> patterns;
  bool pose_before_landmark = false;
  std::vector<MatrixXd> H_by_state;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    Layout layout(w.scene, seed);
    auto addr = [&](int id) { return layout.at(id); };
    auto info = marginalizeScene(w.scene.terms, addr);
    std::string p = marginalizedPattern(*info);
    patterns.insert(p);
    const size_t first_pose = p.find('P');
    pose_before_landmark = pose_before_landmark || (first_pose != std::string::npos && p.find('L', first_pose) != std::string::npos);
    expectPriorMatches(*info, ref, addr, w.scene);
  }
  EXPECT_GE(patterns.size(), 3u) << "layouts should give different interleavings";
  EXPECT_TRUE(pose_before_landmark);
}

// Residuals that name two landmark-like blocks together join them into one block of the
// landmark part, which then is no longer diagonal. Each case adds such couplings to the window;
// the prior must still be the dense Schur complement, for several interleavings.
TEST(MarginalizationInfo, CoupledLandmarksMatchDenseSchurComplement) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> couplings;  // (point or line, point or line): index into w.point / w.line
    bool singular_pair;  // two extra depths seen only through one 1-row residual
  };
  // Points are 0..11, lines are 100 + index.
  const Case cases[] = {
      {"two depths coupled by one residual", {{0, 5}}, false},
      {"depth, line, depth chained (one component, positions apart)", {{2, 101}, {101, 9}}, false},
      {"line coupled with a line and a depth, and a separate pair", {{100, 102}, {102, 7}, {3, 4}}, false},
      {"rank-one coupling of two depths (singular component)", {}, true},
  };
  std::mt19937 rng(21);
  std::normal_distribution<double> nd;
  auto random = [&](int rows, int cols) { return gaussianMatrix(rng, nd, rows, cols); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window w = makeWindow(WindowOptions());
    std::vector<Term> terms = w.scene.terms;
    auto landmark = [&](int i) { return i >= 100 ? w.line[i - 100] : w.point[i]; };
    for (const auto& pair : c.couplings) {
      const int a = landmark(pair.first), b = landmark(pair.second);
      RowMatrix Ja = 30.0 * random(3, w.scene.size(a)), Jb = 30.0 * random(3, w.scene.size(b));
      RowMatrix Jp = 30.0 * random(3, 7);
      Jp.col(6).setZero();
      VectorXd target = random(3, 1);
      terms.push_back({[=] { return new LinearCost({Ja, Jb, Jp}, target); }, nullptr, {a, b, w.pose[1]}, {0, 1}});
    }
    std::vector<Term> reference_terms = terms;
    int extra_dims = 0;
    if (c.singular_pair) {
      // J = [a b c] on (d₁, d₂, pose 1): eliminating (d₁, d₂) by any generalised inverse leaves
      // c² − c² = 0 on pose 1, so the prior is that of the other residuals. With a = 2, b = 4
      // the block [[4, 8], [8, 16]] has an exactly zero second LU pivot, so its LU inverse is
      // not finite and the thresholded inverse must take over.
      const int d1 = w.scene.add({0.21}), d2 = w.scene.add({0.17});
      RowMatrix J1 = RowMatrix::Constant(1, 1, 2.0), J2 = RowMatrix::Constant(1, 1, 4.0), Jp = 40.0 * random(1, 7);
      Jp.col(6).setZero();
      VectorXd target = random(1, 1);
      terms.push_back({[=] { return new LinearCost({J1, J2, Jp}, target); }, nullptr, {d1, d2, w.pose[1]}, {0, 1}});
      extra_dims = 2;
    }
    Reduced ref = denseReference(w.scene, reference_terms, MargInverse::EXACT);
    ref.marginalized_dims += extra_dims;
    for (unsigned seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(seed);
      Layout layout(w.scene, seed);
      auto addr = [&](int id) { return layout.at(id); };
      auto info = marginalizeScene(terms, addr);
      expectPriorMatches(*info, ref, addr, w.scene, 1e-7);
    }
  }
}

// Many separate landmark blocks seen from different sets of frames (points of frames 1 to 3,
// points and lines of frames 1 and 2 only), under a robust loss.
TEST(MarginalizationInfo, ManyLandmarkComponentsMatchDenseSchurComplement) {
  ceres::HuberLoss huber(1.0);
  WindowOptions o;
  o.points = 60;
  o.anchored_lines = 10;
  o.point_loss = &huber;
  o.line_loss = &huber;
  Window w = makeWindow(o);
  std::mt19937 rng(31);
  WindowOptions near = o;
  near.points = 25;
  near.anchored_lines = 4;
  addAnchoredTracks(w, 0, 2, near, rng);
  Reduced ref = denseReference(w.scene, w.scene.terms, MargInverse::EXACT);
  for (unsigned seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    Layout layout(w.scene, seed);
    auto addr = [&](int id) { return layout.at(id); };
    auto info = marginalizeScene(w.scene.terms, addr);
    EXPECT_EQ(info->m, 6 + 9 + 85 + 4 * 14);
    expectPriorMatches(*info, ref, addr, w.scene, 1e-7);
  }
}

// Only pose-like blocks leave, and their block is rank-deficient (pose 0 seen through two
// points only, no prior): the plain inverse of the first stage would fail, the result must be
// the single Schur complement with the eps-thresholded inverse.
TEST(MarginalizationInfo, PoseOnlyMarginalizationUsesThresholdedInverse) {
  setWeights();
  Window w;
  std::mt19937 rng(11);
  addFrames(w, 0, 2);
  WindowOptions o;
  o.points = 2;
  o.anchored_lines = 0;
  addAnchoredTracks(w, 0, 1, o, rng);  // 4 residuals on the 6 dimensions of pose 0
  for (Term& t : w.scene.terms) t.drop = {0};  // drop pose 0 only, keep the depths
  Layout layout(w.scene, 2);
  auto addr = [&](int id) { return layout.at(id); };
  auto info = marginalizeScene(w.scene.terms, addr);
  EXPECT_EQ(info->m, 6);
  EXPECT_EQ(marginalizedPattern(*info), "P");

  Reduced ref = denseReference(w.scene, w.scene.terms, MargInverse::THRESHOLDED);
  expectPriorMatches(*info, ref, addr, w.scene, 1e-7);
}

// Only landmark-like blocks leave (m2 = 0): the second stage is skipped and the prior is the
// plain Schur complement.
TEST(MarginalizationInfo, LandmarkOnlyMarginalizationSkipsSecondStage) {
  Window w = makeWindow(WindowOptions());
  std::vector<Term> terms;
  for (const Term& t : w.scene.terms) {
    if (t.states.size() == 4 && w.scene.size(t.states[3]) != 9) {
      Term u = t;
      u.drop = {3};
      terms.push_back(u);
    } else if (t.states.size() == 1 && w.scene.size(t.states[0]) == 4) {
      terms.push_back(t);
    }
  }
  Layout layout(w.scene, 3);
  auto addr = [&](int id) { return layout.at(id); };
  auto info = marginalizeScene(terms, addr);
  EXPECT_EQ(marginalizedPattern(*info).find('P'), std::string::npos);
  expectPriorMatches(*info, denseReference(w.scene, terms, MargInverse::EXACT), addr, w.scene);
}

// Everything leaves (n = 0): the prior is empty and no kept block is listed.
TEST(MarginalizationInfo, NothingKeptGivesEmptyPrior) {
  double pose[7] = {1, 2, 3, 0, 0, 0, 1};
  double sb[9] = {};
  MarginalizationInfo info;
  info.addResidualBlockInfo(new ResidualBlockInfo(new PosePriorCost(pose, 2.0), nullptr, {pose}, {0}));
  info.addResidualBlockInfo(new ResidualBlockInfo(new SpeedBiasPriorCost(sb, 2.0), nullptr, {sb}, {0}));
  info.preMarginalize();
  info.marginalize();
  EXPECT_EQ(info.m, 15);
  EXPECT_EQ(info.n, 0);
  EXPECT_EQ(info.linearized_jacobians.size(), 0);
  EXPECT_EQ(info.linearized_residuals.size(), 0);
  EXPECT_TRUE(info.getParameterBlocks({}).empty());
  EXPECT_EQ(info.sum_block_size, 0);
}

// A record whose cost fails or gives a non-finite value contributes nothing; its blocks keep a
// position and a snapshot. One landmark is named only by such a record, so its block in the
// first stage is singular and must be inverted by the thresholded rule.
TEST(MarginalizationInfo, UnusableRecordsContributeNothing) {
  const FaultyCost::Mode modes[] = {FaultyCost::RETURNS_FALSE, FaultyCost::NAN_RESIDUAL, FaultyCost::INF_JACOBIAN};
  for (FaultyCost::Mode mode : modes) {
    SCOPED_TRACE(static_cast<int>(mode));
    Window w = makeWindow(WindowOptions());
    const std::vector<Term> good = w.scene.terms;
    const int orphan = w.scene.add({0.25});          // landmark only the faulty record names
    const int kept_orphan = w.scene.add({0.1, 0.2});  // kept block only the faulty record names
    RowMatrix Jp = RowMatrix::Ones(3, 7), Jl = RowMatrix::Ones(3, 1), Jk = RowMatrix::Ones(3, 2);
    std::vector<Term> terms = good;
    terms.push_back({[=] { return new FaultyCost(mode, {Jp, Jl, Jk}, VectorXd::Ones(3)); }, nullptr,
                     {w.pose[0], orphan, kept_orphan}, {0, 1}});
    Layout layout(w.scene, 4);
    auto addr = [&](int id) { return layout.at(id); };
    auto info = marginalizeScene(terms, addr);

    EXPECT_EQ(info->parameter_block_data.count(keyOf(addr(orphan))), 1u);
    ASSERT_EQ(info->parameter_block_idx.count(keyOf(addr(kept_orphan))), 1u);
    EXPECT_GE(info->parameter_block_idx.at(keyOf(addr(kept_orphan))), info->m);
    EXPECT_EQ(info->parameter_block_data.at(keyOf(addr(kept_orphan)))[1], 0.2);
    const ResidualBlockInfo* bad = info->factors.back();
    EXPECT_TRUE(bad->residuals.isZero(0.0));
    for (const auto& J : bad->jacobians) EXPECT_TRUE(J.isZero(0.0));

    Reduced ref = denseReference(w.scene, good, MargInverse::EXACT);
    ref.marginalized_dims += 1;  // the orphan landmark still takes a position
    expectPriorMatches(*info, ref, addr, w.scene);
    // The kept orphan carries no information: its columns of the prior are zero.
    const int p = info->parameter_block_idx.at(keyOf(addr(kept_orphan))) - info->m;
    EXPECT_LE(info->linearized_jacobians.middleCols(p, 2).norm(), 1e-6);
    // Directions at or below eps are zero rows of the prior, with zero residual entries.
    int zero_rows = 0;
    for (int r = 0; r < info->n; ++r) {
      if (info->linearized_jacobians.row(r).isZero(0.0)) {
        ++zero_rows;
        EXPECT_EQ(info->linearized_residuals[r], 0.0);
      }
    }
    EXPECT_GE(zero_rows, 2);
  }
}

// A prior whose information is the identity on one kept pose, so that the prior residual minus
// linearized_residuals is the rotation of the tangent difference dx.
struct IdentityPrior {
  double pose[7];
  double dummy[1] = {0.0};
  MarginalizationInfo info;
  std::vector<double*> blocks;
  explicit IdentityPrior(const Quaterniond& q0) : pose{0.5, -0.2, 1.0, q0.x(), q0.y(), q0.z(), q0.w()} {
    RowMatrix J0 = RowMatrix::Zero(7, 7), J1 = RowMatrix::Zero(7, 1);
    J0.topLeftCorner(6, 6).setIdentity();
    J1(6, 0) = 1.0;
    VectorXd c = VectorXd::Zero(7);
    c << 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.0;  // residual J x − c at the snapshot
    info.addResidualBlockInfo(new ResidualBlockInfo(new LinearCost({J0, J1}, c), nullptr, {pose, dummy}, {1}));
    info.preMarginalize();
    info.marginalize();
    blocks = info.getParameterBlocks({{keyOf(pose), pose}});
  }
  // dx of the rotation part recovered from the factor's residual: LJ is orthogonal here.
  VectorXd dx(const double* x) {
    MarginalizationFactor factor(&info);
    VectorXd r(6);
    const double* params[1] = {x};
    factor.Evaluate(params, r.data(), nullptr);
    return info.linearized_jacobians.transpose() * (r - info.linearized_residuals);
  }
};

TEST(MarginalizationFactor, RotationDifferenceIsTwoSinHalfAngleForEitherQuaternionSign) {
  const Quaterniond q0 = Quaterniond(Eigen::AngleAxisd(0.7, Vector3d(1, 2, -1).normalized()));
  IdentityPrior prior(q0);
  ASSERT_EQ(prior.info.n, 6);
  ASSERT_LE((prior.info.linearized_jacobians.transpose() * prior.info.linearized_jacobians -
             MatrixXd::Identity(6, 6)).norm(), 1e-12);
  struct Case {
    const char* name;
    double angle;
    Vector3d axis;
  };
  const Case cases[] = {
      {"zero", 0.0, Vector3d::UnitX()},
      {"small", 1e-4, Vector3d(0, 1, 1).normalized()},
      {"moderate", 0.8, Vector3d(1, -1, 0.5).normalized()},
      {"near pi", 3.1, Vector3d(0.2, 0.3, -1).normalized()},
  };
  for (const Case& c : cases) {
    for (double sign : {1.0, -1.0}) {
      SCOPED_TRACE(std::string(c.name) + (sign > 0 ? " +q" : " -q"));
      Quaterniond q = q0 * Quaterniond(Eigen::AngleAxisd(c.angle, c.axis));
      double x[7] = {0.5, -0.2, 1.0, sign * q.x(), sign * q.y(), sign * q.z(), sign * q.w()};
      VectorXd dx = prior.dx(x);
      EXPECT_LE(dx.head<3>().norm(), 1e-12);
      EXPECT_LE((dx.tail<3>() - 2.0 * std::sin(c.angle / 2.0) * c.axis).norm(), 1e-12) << dx.transpose();
    }
  }
}

TEST(MarginalizationFactor, ResidualAndJacobiansAtTheSnapshot) {
  ceres::HuberLoss huber(1.0);
  WindowOptions o;
  o.point_loss = &huber;
  Window w = makeWindow(o);
  Layout layout(w.scene, 5);
  auto addr = [&](int id) { return layout.at(id); };
  auto info = marginalizeScene(w.scene.terms, addr);
  MarginalizationFactor factor(info.get());
  ASSERT_EQ(factor.num_residuals(), info->n);
  ASSERT_EQ(factor.parameter_block_sizes(), info->keep_block_size);
  const int n = info->n;

  // The kept blocks' current values are their snapshots (the blocks were not moved).
  std::vector<std::vector<double>> values;
  for (size_t i = 0; i < info->keep_block_size.size(); ++i) {
    values.emplace_back(info->keep_block_data[i], info->keep_block_data[i] + info->keep_block_size[i]);
  }
  std::vector<double*> ptrs;
  std::vector<const ceres::LocalParameterization*> plus;
  for (auto& v : values) {
    ptrs.push_back(v.data());
    plus.push_back(v.size() == 7 ? &kPosePlus : nullptr);
  }
  VectorXd r = mirtal_test::evaluateResidual(factor, ptrs);
  EXPECT_LE((r - info->linearized_residuals).cwiseAbs().maxCoeff(), 1e-14 * std::max(1.0, r.norm()));

  auto check_jacobians = [&](const char* where) {
    SCOPED_TRACE(where);
    std::vector<RowMatrix> raw = mirtal_test::rawJacobians(factor, ptrs);
    auto J = mirtal_test::tangentJacobians(factor, ptrs, plus);
    for (size_t k = 0; k < J.size(); ++k) {
      EXPECT_LE((J[k].numeric - J[k].analytic).norm(), 1e-6 * std::max(1.0, J[k].numeric.norm())) << "block " << k;
      if (info->keep_block_size[k] == 7) {
        EXPECT_TRUE(raw[k].col(6).isZero(0.0)) << "block " << k;
      }
      const int local = info->localSize(info->keep_block_size[k]);
      EXPECT_TRUE(raw[k].leftCols(local) ==
                  info->linearized_jacobians.middleCols(info->keep_block_idx[k] - info->m, local)) << "block " << k;
    }
  };
  check_jacobians("at the snapshot");
  // The position part of dx is linear, so a pure translation keeps the Jacobians exact.
  for (auto& v : values) {
    if (v.size() == 7) v[0] += 0.3, v[2] -= 0.1;
  }
  check_jacobians("after a translation");

  // Null entries skip blocks; null jacobians computes only the residual.
  std::vector<RowMatrix> J(ptrs.size());
  std::vector<double*> jac_ptrs(ptrs.size(), nullptr);
  J[1] = RowMatrix::Constant(n, info->keep_block_size[1], 7.0);
  jac_ptrs[1] = J[1].data();
  VectorXd r1(n), r2(n);
  EXPECT_TRUE(factor.Evaluate(ptrs.data(), r1.data(), jac_ptrs.data()));
  EXPECT_TRUE(factor.Evaluate(ptrs.data(), r2.data(), nullptr));
  EXPECT_EQ(r1, r2);
  EXPECT_FALSE(J[1].isConstant(7.0));
}

// Window k leaves frame 0; its prior goes, with the host's address map, to the marginalization of
// window k + 1, which leaves frame 1. The second prior is the dense reduction of both windows'
// residuals at once (frame 0 and 1 with their landmarks eliminated).
TEST(MarginalizationInfo, ChainOfTwoWindowsMatchesCombinedProblem) {
  setWeights();
  WindowOptions o;
  o.points = 8;
  o.anchored_lines = 2;
  Window w = makeWindow(o);  // frames 0..3
  const std::vector<Term> window_k = w.scene.terms;
  // Window k + 1 adds frame 4; frame 1 leaves with tracks anchored in it and its motion link.
  addFrames(w, 4, 1);
  w.scene.terms.clear();
  std::mt19937 rng(99);
  w.line.clear();
  addMotionTerms(w, 1, 2, true);
  addAnchoredTracks(w, 1, 4, o, rng);
  const std::vector<Term> window_k1 = w.scene.terms;
  for (const Term& t : window_k1) {
    if (t.states.size() == 4 && t.states[0] == w.pose[1]) {
      ASSERT_NE(t.drop.size(), 0u);
    }
  }

  // The host's arrays: slot s holds frame s in window k and frame s + 1 in window k + 1; the
  // landmarks of each window take the feature arrays from index 0, as the host reuses them.
  const int slots = 4;
  double para_Pose[slots][7], para_SpeedBias[slots][9], para_Ex_Pose[7], para_WorldLine[4];
  std::vector<std::array<double, 4>> para_LineFeature(16);
  std::vector<double> para_Feature(32);
  auto address_map = [&](int first_frame, const std::vector<Term>& terms) {
    std::map<int, double*> map;
    for (int s = 0; s < slots; ++s) {
      map[w.pose[first_frame + s]] = para_Pose[s];
      map[w.speed_bias[first_frame + s]] = para_SpeedBias[s];
    }
    map[w.ex] = para_Ex_Pose;
    map[w.world_line] = para_WorldLine;
    int next_point = 0, next_line = 0;
    for (const Term& t : terms) {
      for (int id : t.states) {
        if (!map.count(id)) map[id] = w.scene.size(id) == 1 ? &para_Feature[next_point++] : para_LineFeature[next_line++].data();
      }
    }
    for (const auto& it : map) std::copy(w.scene.value[it.first].begin(), w.scene.value[it.first].end(), it.second);
    return map;
  };

  const std::map<int, double*> map_k = address_map(0, window_k);
  auto addr_k = [&](int id) { return map_k.at(id); };
  auto info_k = std::make_unique<MarginalizationInfo>();
  for (const Term& t : window_k) {
    std::vector<double*> blocks;
    for (int id : t.states) blocks.push_back(addr_k(id));
    info_k->addResidualBlockInfo(new ResidualBlockInfo(t.make(), const_cast<ceres::LossFunction*>(t.loss), blocks, t.drop));
  }
  info_k->preMarginalize();
  info_k->marginalize();
  // The slide: slot s + 1 moves to slot s; the extrinsic and the world line stay.
  std::unordered_map<long, double*> addr_shift;
  for (int s = 1; s < slots; ++s) {
    addr_shift[keyOf(para_Pose[s])] = para_Pose[s - 1];
    addr_shift[keyOf(para_SpeedBias[s])] = para_SpeedBias[s - 1];
  }
  addr_shift[keyOf(para_Ex_Pose)] = para_Ex_Pose;
  addr_shift[keyOf(addr_k(w.world_line))] = addr_k(w.world_line);
  std::vector<double*> prior_blocks = info_k->getParameterBlocks(addr_shift);
  const std::vector<int> sizes_first = info_k->keep_block_size;
  const std::vector<double*> data_first = info_k->keep_block_data;
  EXPECT_EQ(info_k->getParameterBlocks(addr_shift), prior_blocks) << "listing twice gives the same lists";
  EXPECT_EQ(info_k->keep_block_size, sizes_first);
  EXPECT_EQ(info_k->keep_block_data, data_first);
  EXPECT_EQ(info_k->sum_block_size, 3 * 7 + 9 + 7 + 4);

  const std::map<int, double*> map_k1 = address_map(1, window_k1);
  auto addr_k1 = [&](int id) { return map_k1.at(id); };

  auto info_k1 = std::make_unique<MarginalizationInfo>();
  std::vector<int> prior_drop;
  for (size_t i = 0; i < prior_blocks.size(); ++i) {
    if (prior_blocks[i] == para_Pose[0] || prior_blocks[i] == para_SpeedBias[0]) prior_drop.push_back(static_cast<int>(i));
  }
  EXPECT_EQ(prior_drop.size(), 2u);
  info_k1->addResidualBlockInfo(new ResidualBlockInfo(new MarginalizationFactor(info_k.get()), nullptr, prior_blocks, prior_drop));
  for (const Term& t : window_k1) {
    std::vector<double*> blocks;
    for (int id : t.states) blocks.push_back(addr_k1(id));
    info_k1->addResidualBlockInfo(new ResidualBlockInfo(t.make(), const_cast<ceres::LossFunction*>(t.loss), blocks, t.drop));
  }
  info_k1->preMarginalize();
  info_k1->marginalize();
  info_k.reset();  // the old prior is no longer read once its factor has been evaluated
  std::unordered_map<long, double*> same;
  for (const auto& it : info_k1->parameter_block_idx) same[it.first] = reinterpret_cast<double*>(it.first);
  info_k1->getParameterBlocks(same);

  std::vector<Term> combined = window_k;
  combined.insert(combined.end(), window_k1.begin(), window_k1.end());
  Reduced ref = denseReference(w.scene, combined, MargInverse::EXACT);
  ref.marginalized_dims = 6 + 9 + o.points + 4 * o.anchored_lines;  // what window k + 1 drops itself
  expectPriorMatches(*info_k1, ref, addr_k1, w.scene, 1e-7);
}

// The info deletes every cost function it was given exactly once and never a loss function.
int g_live_costs = 0;
class CountedCost : public SpeedBiasPriorCost {
 public:
  CountedCost(const double* mean) : SpeedBiasPriorCost(mean, 1.0) { ++g_live_costs; }
  ~CountedCost() override { --g_live_costs; }
};
int g_live_losses = 0;
class CountedLoss : public ceres::LossFunction {
 public:
  CountedLoss() { ++g_live_losses; }
  ~CountedLoss() override { --g_live_losses; }
  void Evaluate(double s, double rho[3]) const override { huber_.Evaluate(s, rho); }

 private:
  ceres::HuberLoss huber_{1.0};
};

TEST(MarginalizationInfo, OwnsRecordsAndCostFunctionsButNotLosses) {
  double a[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9}, b[9] = {};
  double mean[9] = {};
  {
    CountedLoss loss;
    auto info = std::make_unique<MarginalizationInfo>();
    info->addResidualBlockInfo(new ResidualBlockInfo(new CountedCost(mean), &loss, {a}, {0}));
    info->addResidualBlockInfo(new ResidualBlockInfo(new CountedCost(mean), nullptr, {b}, {}));
    info->addResidualBlockInfo(new ResidualBlockInfo(new CountedCost(mean), &loss, {a}, {}));
    EXPECT_EQ(g_live_costs, 3);
    info->preMarginalize();
    info->marginalize();
    std::vector<double*> kept = info->getParameterBlocks({{keyOf(b), b}});
    ASSERT_EQ(kept, std::vector<double*>{b});
    auto factor = std::make_unique<MarginalizationFactor>(info.get());
    info.reset();
    EXPECT_EQ(g_live_costs, 0);
    EXPECT_EQ(g_live_losses, 1);
    factor.reset();  // destroying the factor after its info is harmless
    // An info destroyed before preMarginalize frees its records too.
    auto early = std::make_unique<MarginalizationInfo>();
    early->addResidualBlockInfo(new ResidualBlockInfo(new CountedCost(mean), &loss, {a}, {0}));
    early.reset();
    EXPECT_EQ(g_live_costs, 0);
  }
  EXPECT_EQ(g_live_losses, 0);
}

TEST(MarginalizationInfo, SizesAndPositions) {
  MarginalizationInfo info;
  EXPECT_EQ(info.localSize(7), 6);
  EXPECT_EQ(info.localSize(9), 9);
  EXPECT_EQ(info.localSize(4), 4);
  EXPECT_EQ(info.localSize(1), 1);
  EXPECT_EQ(info.globalSize(6), 7);
  EXPECT_EQ(info.globalSize(9), 9);
  EXPECT_EQ(info.globalSize(1), 1);

  Window w = makeWindow(WindowOptions());
  Layout layout(w.scene, 8);
  auto info2 = marginalizeScene(w.scene.terms, [&](int id) { return layout.at(id); });
  // Positions tile [0, m + n) with each block's tangent size, marginalized blocks first.
  std::map<int, int> by_pos;
  for (const auto& it : info2->parameter_block_idx) by_pos[it.second] = info2->localSize(info2->parameter_block_size.at(it.first));
  int next = 0;
  for (const auto& it : by_pos) {
    EXPECT_EQ(it.first, next);
    next += it.second;
  }
  EXPECT_EQ(next, info2->m + info2->n);
  for (size_t i = 0; i < info2->keep_block_idx.size(); ++i) {
    EXPECT_GE(info2->keep_block_idx[i], info2->m);
    EXPECT_LT(info2->keep_block_idx[i], info2->m + info2->n);
  }
  EXPECT_EQ(info2->parameter_block_data.size(), info2->parameter_block_idx.size());
}

}  // namespace
