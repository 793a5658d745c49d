#include "initial/initial_alignment.h"

#include <cmath>

#include <ros/console.h>

#include "parameters.h"

namespace {

// The normal equations are scaled by this before every solve.
const double kNormalScale = 1000.0;
// Tolerated difference between the estimated and the configured gravity magnitude (m/s²).
const double kMaxGravityError = 1.0;
const int kRefineIterations = 4;

bool finiteGravityAndScale(const Eigen::Vector3d& g, double s) { return g.allFinite() && std::isfinite(s); }

// True at the last frame of the map (or past it): the pairs are (frame, next frame) before it.
bool lastFrame(const std::map<double, ImageFrame>& frames, std::map<double, ImageFrame>::const_iterator it) {
  return it == frames.end() || std::next(it) == frames.end();
}

// The six equations of the pair (frame_i, frame_j) in (v_i, v_j, w, 100 · s), written in the
// body frame of i, with dt the pair's pre-integration time and p_c = TIC[0]:
//   −dt · v_i + R_iᵀ · dt²/2 · g + R_iᵀ (T_j − T_i) / 100 · (100 · s) = delta_p + R_iᵀ R_j p_c − p_c
//   −v_i + R_iᵀ R_j · v_j + R_iᵀ · dt · g                              = delta_v
// where gravity is g = g0 + basis · w (LinearAlignment: g0 = 0, basis = I, w = g; RefineGravity:
// g0 on the sphere, basis its tangent basis). Their normal equations are added to (A, b): the
// velocities of pair i at rows and columns 3i, the N + 1 unknowns (w, 100 · s) in the last ones.
template <int N>
void addPairEquations(const ImageFrame& frame_i, const ImageFrame& frame_j, const Eigen::MatrixXd& basis,
                      const Eigen::Vector3d& g0, int i, Eigen::MatrixXd& A, Eigen::VectorXd& b) {
  const int n_state = static_cast<int>(A.rows());
  Eigen::MatrixXd tmp_A(6, 6 + N + 1);
  tmp_A.setZero();
  Eigen::VectorXd tmp_b(6);
  tmp_b.setZero();

  const double dt = frame_j.pre_integration->sum_dt;
  const Eigen::Matrix3d Ri_t = frame_i.R.transpose();
  const Eigen::Vector3d& p_c = TIC[0];

  tmp_A.block<3, 3>(0, 0) = -dt * Eigen::Matrix3d::Identity();
  tmp_A.block<3, N>(0, 6) = Ri_t * dt * dt / 2 * basis;
  tmp_A.block<3, 1>(0, 6 + N) = Ri_t * (frame_j.T - frame_i.T) / 100.0;
  tmp_b.block<3, 1>(0, 0) = frame_j.pre_integration->delta_p + Ri_t * frame_j.R * p_c - p_c - Ri_t * dt * dt / 2 * g0;

  tmp_A.block<3, 3>(3, 0) = -Eigen::Matrix3d::Identity();
  tmp_A.block<3, 3>(3, 3) = Ri_t * frame_j.R;
  tmp_A.block<3, N>(3, 6) = Ri_t * dt * basis;
  tmp_b.block<3, 1>(3, 0) = frame_j.pre_integration->delta_v - Ri_t * dt * g0;

  Eigen::Matrix<double, 6, 6> cov_inv = Eigen::Matrix<double, 6, 6>::Identity();
  const Eigen::MatrixXd r_A = tmp_A.transpose() * cov_inv * tmp_A;
  const Eigen::VectorXd r_b = tmp_A.transpose() * cov_inv * tmp_b;

  A.block<6, 6>(i * 3, i * 3) += r_A.topLeftCorner<6, 6>();
  b.segment<6>(i * 3) += r_b.head<6>();
  A.bottomRightCorner<N + 1, N + 1>() += r_A.bottomRightCorner<N + 1, N + 1>();
  b.tail<N + 1>() += r_b.tail<N + 1>();
  A.block<6, N + 1>(i * 3, n_state - N - 1) += r_A.topRightCorner<6, N + 1>();
  A.block<N + 1, 6>(n_state - N - 1, i * 3) += r_A.bottomLeftCorner<N + 1, 6>();
}

}  // namespace

// For every pair, the visual rotation R_iᵀ R_j against the pre-integrated delta_q corrected to
// first order in the bias change δbg: delta_q ⊗ (1, ½ J_bg δbg) = q_ij, i.e.
// J_bg · δbg = 2 · vec(delta_q⁻¹ ⊗ q_ij), with J_bg the (O_R, O_BG) block of the jacobian.
void solveGyroscopeBias(std::map<double, ImageFrame>& all_image_frame, Eigen::Vector3d* Bgs) {
  Eigen::Matrix3d A;
  Eigen::Vector3d b;
  Eigen::Vector3d delta_bg;
  A.setZero();
  b.setZero();
  std::map<double, ImageFrame>::iterator frame_i;
  std::map<double, ImageFrame>::iterator frame_j;
  for (frame_i = all_image_frame.begin(); !lastFrame(all_image_frame, frame_i); frame_i++) {
    frame_j = std::next(frame_i);
    Eigen::MatrixXd tmp_A(3, 3);
    tmp_A.setZero();
    Eigen::VectorXd tmp_b(3);
    tmp_b.setZero();
    const Eigen::Quaterniond q_ij(frame_i->second.R.transpose() * frame_j->second.R);
    tmp_A = frame_j->second.pre_integration->jacobian.block<3, 3>(O_R, O_BG);
    tmp_b = 2 * (frame_j->second.pre_integration->delta_q.inverse() * q_ij).vec();
    A += tmp_A.transpose() * tmp_A;
    b += tmp_A.transpose() * tmp_b;
  }
  delta_bg = A.ldlt().solve(b);
  ROS_WARN_STREAM("gyroscope bias initial calibration " << delta_bg.transpose());

  for (int i = 0; i <= WINDOW_SIZE; i++) Bgs[i] += delta_bg;

  for (frame_i = all_image_frame.begin(); !lastFrame(all_image_frame, frame_i); frame_i++) {
    frame_j = std::next(frame_i);
    frame_j->second.pre_integration->repropagate(Eigen::Vector3d::Zero(), Bgs[0]);
  }
}

Eigen::MatrixXd TangentBasis(const Eigen::Vector3d& g0) {
  Eigen::Vector3d b, c;
  const Eigen::Vector3d a = g0.normalized();
  Eigen::Vector3d tmp(0, 0, 1);
  if (a == tmp) tmp << 1, 0, 0;
  b = (tmp - a * (a.transpose() * tmp)).normalized();
  c = a.cross(b);
  Eigen::MatrixXd bc(3, 2);
  bc.block<3, 1>(0, 0) = b;
  bc.block<3, 1>(0, 1) = c;
  return bc;
}

// Gauss-Newton on the sphere |g| = |G|: around the current g0, g = g0 + lxly · (w1, w2) with
// lxly the tangent basis of g0; the pair equations of LinearAlignment with g replaced by that
// form are solved for (velocities, w1, w2, 100 · s) and g0 moves to the normalised update.
// Each iteration solves its own equations: they are written around its own g0, so sums from
// earlier iterations would pull every solve back to the first correction.
void RefineGravity(std::map<double, ImageFrame>& all_image_frame, Eigen::Vector3d& g, Eigen::VectorXd& x) {
  Eigen::Vector3d g0 = g.normalized() * G.norm();
  Eigen::Vector3d lx, ly;
  const int all_frame_count = static_cast<int>(all_image_frame.size());
  const int n_state = all_frame_count * 3 + 2 + 1;

  Eigen::MatrixXd A{n_state, n_state};
  Eigen::VectorXd b{n_state};

  std::map<double, ImageFrame>::iterator frame_i;
  std::map<double, ImageFrame>::iterator frame_j;
  for (int k = 0; k < kRefineIterations; k++) {
    A.setZero();
    b.setZero();
    const Eigen::MatrixXd lxly = TangentBasis(g0);
    int i = 0;
    for (frame_i = all_image_frame.begin(); !lastFrame(all_image_frame, frame_i); frame_i++, i++) {
      frame_j = std::next(frame_i);
      addPairEquations<2>(frame_i->second, frame_j->second, lxly, g0, i, A, b);
    }
    A = A * kNormalScale;
    b = b * kNormalScale;
    x = A.ldlt().solve(b);
    const Eigen::VectorXd dg = x.segment<2>(n_state - 3);
    g0 = (g0 + lxly * dg).normalized() * G.norm();
  }
  g = g0;
}

bool LinearAlignment(std::map<double, ImageFrame>& all_image_frame, Eigen::Vector3d& g, Eigen::VectorXd& x) {
  const int all_frame_count = static_cast<int>(all_image_frame.size());
  const int n_state = all_frame_count * 3 + 3 + 1;

  Eigen::MatrixXd A{n_state, n_state};
  A.setZero();
  Eigen::VectorXd b{n_state};
  b.setZero();

  std::map<double, ImageFrame>::iterator frame_i;
  std::map<double, ImageFrame>::iterator frame_j;
  int i = 0;
  for (frame_i = all_image_frame.begin(); !lastFrame(all_image_frame, frame_i); frame_i++, i++) {
    frame_j = std::next(frame_i);
    addPairEquations<3>(frame_i->second, frame_j->second, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), i,
                        A, b);
  }
  A = A * kNormalScale;
  b = b * kNormalScale;
  x = A.ldlt().solve(b);
  double s = x(n_state - 1) / 100.0;
  ROS_DEBUG("estimated scale: %f", s);
  g = x.segment<3>(n_state - 4);
  ROS_DEBUG_STREAM(" result g     " << g.norm() << " " << g.transpose());
  // A non-finite gravity or scale passes no range test.
  if (!finiteGravityAndScale(g, s) || std::fabs(g.norm() - G.norm()) > kMaxGravityError || s < 0) return false;

  RefineGravity(all_image_frame, g, x);
  s = (x.tail<1>())(0) / 100.0;
  (x.tail<1>())(0) = s;
  ROS_DEBUG_STREAM(" refine     " << g.norm() << " " << g.transpose());
  return finiteGravityAndScale(g, s) && s >= 0.0;
}

bool VisualIMUAlignment(std::map<double, ImageFrame>& all_image_frame, Eigen::Vector3d* Bgs, Eigen::Vector3d& g,
                        Eigen::VectorXd& x) {
  solveGyroscopeBias(all_image_frame, Bgs);
  return LinearAlignment(all_image_frame, g, x);
}
