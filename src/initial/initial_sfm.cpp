#include "initial/initial_sfm.h"

#include <array>
#include <cassert>
#include <cmath>
#include <cstdio>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/eigen.hpp>

namespace {

// Triangulated points a frame must see: below kWarnPnP a warning is printed, below kMinPnP the
// frame cannot be placed.
const size_t kWarnPnP = 15;
const size_t kMinPnP = 10;
// The bundle adjustment is accepted when it converged or ended below this cost (half the sum
// of squared residuals on the normalised plane).
const double kMaxFinalCost = 5e-3;
const double kMaxSolverTime = 0.2;

using Pose34 = Eigen::Matrix<double, 3, 4>;

Pose34 poseMatrix(const Eigen::Matrix3d& R, const Eigen::Vector3d& t) {
  Pose34 P;
  P.leftCols<3>() = R;
  P.rightCols<1>() = t;
  return P;
}

}  // namespace

GlobalSFM::GlobalSFM() : feature_num(0) {}

// Each observation (x, y) through P gives two rows of the homogeneous system A · X = 0:
// x · P.row(2) − P.row(0) and y · P.row(2) − P.row(1). X is the right singular vector of the
// smallest singular value, dehomogenised.
void GlobalSFM::triangulatePoint(const Pose34& Pose0, const Pose34& Pose1, const Eigen::Vector2d& point0,
                                 const Eigen::Vector2d& point1, Eigen::Vector3d& point_3d) {
  Eigen::Matrix4d design_matrix = Eigen::Matrix4d::Zero();
  design_matrix.row(0) = point0[0] * Pose0.row(2) - Pose0.row(0);
  design_matrix.row(1) = point0[1] * Pose0.row(2) - Pose0.row(1);
  design_matrix.row(2) = point1[0] * Pose1.row(2) - Pose1.row(0);
  design_matrix.row(3) = point1[1] * Pose1.row(2) - Pose1.row(1);
  Eigen::Vector4d triangulated_point;
  triangulated_point = design_matrix.jacobiSvd(Eigen::ComputeFullV).matrixV().rightCols<1>();
  point_3d(0) = triangulated_point(0) / triangulated_point(3);
  point_3d(1) = triangulated_point(1) / triangulated_point(3);
  point_3d(2) = triangulated_point(2) / triangulated_point(3);
}

bool GlobalSFM::solveFrameByPnP(Eigen::Matrix3d& R_initial, Eigen::Vector3d& P_initial, int i,
                                std::vector<SFMFeature>& sfm_f) {
  std::vector<cv::Point2f> pts_2_vector;
  std::vector<cv::Point3f> pts_3_vector;
  for (int j = 0; j < feature_num; j++) {
    if (!sfm_f[j].state) continue;
    for (const auto& obs : sfm_f[j].observation) {
      if (obs.first == i) {
        pts_2_vector.emplace_back(static_cast<float>(obs.second(0)), static_cast<float>(obs.second(1)));
        pts_3_vector.emplace_back(static_cast<float>(sfm_f[j].position[0]), static_cast<float>(sfm_f[j].position[1]),
                                  static_cast<float>(sfm_f[j].position[2]));
        break;
      }
    }
  }
  if (pts_2_vector.size() < kWarnPnP) {
    printf("unstable features tracking, please slowly move you device!\n");
    if (pts_2_vector.size() < kMinPnP) return false;
  }

  cv::Mat r, rvec, t, D, tmp_r;
  cv::eigen2cv(R_initial, tmp_r);
  cv::Rodrigues(tmp_r, rvec);
  cv::eigen2cv(P_initial, t);
  const cv::Mat K = cv::Mat::eye(3, 3, CV_64F);
  const bool pnp_succ = cv::solvePnP(pts_3_vector, pts_2_vector, K, D, rvec, t, true, cv::SOLVEPNP_ITERATIVE);
  if (!pnp_succ) return false;

  cv::Rodrigues(rvec, r);
  Eigen::MatrixXd R_pnp;
  cv::cv2eigen(r, R_pnp);
  Eigen::MatrixXd T_pnp;
  cv::cv2eigen(t, T_pnp);
  R_initial = R_pnp;
  P_initial = T_pnp;
  return true;
}

void GlobalSFM::triangulateTwoFrames(int frame0, const Pose34& Pose0, int frame1, const Pose34& Pose1,
                                     std::vector<SFMFeature>& sfm_f) {
  assert(frame0 != frame1);
  for (int j = 0; j < feature_num; j++) {
    if (sfm_f[j].state) continue;
    bool has_0 = false, has_1 = false;
    Eigen::Vector2d point0;
    Eigen::Vector2d point1;
    for (const auto& obs : sfm_f[j].observation) {
      if (obs.first == frame0) {
        point0 = obs.second;
        has_0 = true;
      }
      if (obs.first == frame1) {
        point1 = obs.second;
        has_1 = true;
      }
    }
    if (has_0 && has_1) {
      Eigen::Vector3d point_3d;
      triangulatePoint(Pose0, Pose1, point0, point1, point_3d);
      sfm_f[j].state = true;
      sfm_f[j].position[0] = point_3d(0);
      sfm_f[j].position[1] = point_3d(1);
      sfm_f[j].position[2] = point_3d(2);
    }
  }
}

bool GlobalSFM::construct(int frame_num, Eigen::Quaterniond* q, Eigen::Vector3d* T, int l,
                          const Eigen::Matrix3d relative_R, const Eigen::Vector3d relative_T,
                          std::vector<SFMFeature>& sfm_f, std::map<int, Eigen::Vector3d>& sfm_tracked_points) {
  feature_num = static_cast<int>(sfm_f.size());

  // Frame l is the origin; the newest frame has the given relative pose.
  q[l].w() = 1;
  q[l].x() = 0;
  q[l].y() = 0;
  q[l].z() = 0;
  T[l].setZero();
  q[frame_num - 1] = q[l] * Eigen::Quaterniond(relative_R);
  T[frame_num - 1] = relative_T;

  std::vector<Eigen::Matrix3d> c_Rotation(frame_num);
  std::vector<Eigen::Vector3d> c_Translation(frame_num);
  std::vector<Eigen::Quaterniond> c_Quat(frame_num);
  std::vector<std::array<double, 4>> c_rotation(frame_num);
  std::vector<std::array<double, 3>> c_translation(frame_num);
  std::vector<Pose34> Pose(frame_num);

  for (int k : {l, frame_num - 1}) {
    c_Quat[k] = q[k].inverse();
    c_Rotation[k] = c_Quat[k].toRotationMatrix();
    c_Translation[k] = -1 * (c_Rotation[k] * T[k]);
    Pose[k] = poseMatrix(c_Rotation[k], c_Translation[k]);
  }

  // Pass 1: frames l … newest − 1 by PnP from the previous frame, each triangulated against
  // the newest frame.
  for (int i = l; i < frame_num - 1; i++) {
    if (i > l) {
      Eigen::Matrix3d R_initial = c_Rotation[i - 1];
      Eigen::Vector3d P_initial = c_Translation[i - 1];
      if (!solveFrameByPnP(R_initial, P_initial, i, sfm_f)) return false;
      c_Rotation[i] = R_initial;
      c_Translation[i] = P_initial;
      c_Quat[i] = c_Rotation[i];
      Pose[i] = poseMatrix(c_Rotation[i], c_Translation[i]);
    }
    triangulateTwoFrames(i, Pose[i], frame_num - 1, Pose[frame_num - 1], sfm_f);
  }
  // Pass 2: frames between l and the newest against frame l.
  for (int i = l + 1; i < frame_num - 1; i++) triangulateTwoFrames(l, Pose[l], i, Pose[i], sfm_f);
  // Pass 3: frames before l by PnP from the next frame, each triangulated against frame l.
  for (int i = l - 1; i >= 0; i--) {
    Eigen::Matrix3d R_initial = c_Rotation[i + 1];
    Eigen::Vector3d P_initial = c_Translation[i + 1];
    if (!solveFrameByPnP(R_initial, P_initial, i, sfm_f)) return false;
    c_Rotation[i] = R_initial;
    c_Translation[i] = P_initial;
    c_Quat[i] = c_Rotation[i];
    Pose[i] = poseMatrix(c_Rotation[i], c_Translation[i]);
    triangulateTwoFrames(i, Pose[i], l, Pose[l], sfm_f);
  }
  // Pass 4: the rest from their first and last observations.
  for (int j = 0; j < feature_num; j++) {
    if (sfm_f[j].state) continue;
    if (sfm_f[j].observation.size() >= 2) {
      const int frame_0 = sfm_f[j].observation[0].first;
      const Eigen::Vector2d point0 = sfm_f[j].observation[0].second;
      const int frame_1 = sfm_f[j].observation.back().first;
      const Eigen::Vector2d point1 = sfm_f[j].observation.back().second;
      Eigen::Vector3d point_3d;
      triangulatePoint(Pose[frame_0], Pose[frame_1], point0, point1, point_3d);
      sfm_f[j].state = true;
      sfm_f[j].position[0] = point_3d(0);
      sfm_f[j].position[1] = point_3d(1);
      sfm_f[j].position[2] = point_3d(2);
    }
  }

  // Bundle adjustment. Frame l's rotation and translation are held (the origin), and so is the
  // newest frame's translation (the scale).
  ceres::Problem problem;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ceres::LocalParameterization* local_parameterization = new ceres::QuaternionParameterization();
  for (int i = 0; i < frame_num; i++) {
    c_translation[i][0] = c_Translation[i].x();
    c_translation[i][1] = c_Translation[i].y();
    c_translation[i][2] = c_Translation[i].z();
    c_rotation[i][0] = c_Quat[i].w();
    c_rotation[i][1] = c_Quat[i].x();
    c_rotation[i][2] = c_Quat[i].y();
    c_rotation[i][3] = c_Quat[i].z();
    problem.AddParameterBlock(c_rotation[i].data(), 4, local_parameterization);
    problem.AddParameterBlock(c_translation[i].data(), 3);
    if (i == l) problem.SetParameterBlockConstant(c_rotation[i].data());
    if (i == l || i == frame_num - 1) problem.SetParameterBlockConstant(c_translation[i].data());
  }
#pragma GCC diagnostic pop
  for (int i = 0; i < feature_num; i++) {
    if (!sfm_f[i].state) continue;
    for (const auto& obs : sfm_f[i].observation) {
      const int f = obs.first;
      ceres::CostFunction* cost_function = ReprojectionError3D::Create(obs.second.x(), obs.second.y());
      problem.AddResidualBlock(cost_function, nullptr, c_rotation[f].data(), c_translation[f].data(),
                               sfm_f[i].position);
    }
  }
  ceres::Solver::Options options;
  options.linear_solver_type = ceres::DENSE_SCHUR;
  options.max_solver_time_in_seconds = kMaxSolverTime;
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  // A solve that failed (for instance at its starting point, where Ceres reports a final cost
  // of −1) has refined nothing, whatever its cost says.
  const bool solved = summary.IsSolutionUsable() && std::isfinite(summary.final_cost) && summary.final_cost >= 0;
  if (!solved || !(summary.termination_type == ceres::CONVERGENCE || summary.final_cost < kMaxFinalCost))
    return false;

  for (int i = 0; i < frame_num; i++) {
    q[i].w() = c_rotation[i][0];
    q[i].x() = c_rotation[i][1];
    q[i].y() = c_rotation[i][2];
    q[i].z() = c_rotation[i][3];
    q[i] = q[i].inverse();
  }
  for (int i = 0; i < frame_num; i++) {
    T[i] = -1 * (q[i] * Eigen::Vector3d(c_translation[i][0], c_translation[i][1], c_translation[i][2]));
  }
  for (size_t i = 0; i < sfm_f.size(); i++) {
    if (sfm_f[i].state)
      sfm_tracked_points[sfm_f[i].id] = Eigen::Vector3d(sfm_f[i].position[0], sfm_f[i].position[1], sfm_f[i].position[2]);
  }
  return true;
}
