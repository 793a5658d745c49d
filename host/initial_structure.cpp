// Visual-inertial initialization of the host's window. Steps and frames in the header.
#include "host/initial_structure.h"

#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/eigen.hpp>
#include <ros/console.h>

#include "host/window_estimator.h"
#include "initial/initial_alignment.h"
#include "initial/initial_sfm.h"
#include "initial/solve_5pts.h"
#include "utility/utility.h"

namespace {

// The reference frame needs more than this many points shared with the newest frame ...
const int kMinCorrespondences = 20;
// ... moved by more than this mean distance (pixels at FOCAL_LENGTH) between the two.
const double kMinParallaxPixels = 30.0;
// Fewest reconstructed points a frame between slots needs for its perspective-n-point pose.
const int kMinPnpPoints = 6;
// Frame records and slots are matched by time; frames are milliseconds apart.
const double kTimeTolerance = 1e-6;
// Below this variance of the mean accelerations (m²/s⁴) the IMU barely sees the motion; only
// logged, the alignment's own tests decide.
const double kMinExcitation = 0.25;

bool fail(WindowEstimator& host, const char* why) {
  host.init_failure = why;
  ROS_DEBUG("initialization at %.3f failed: %s", host.slot_time[WINDOW_SIZE], why);
  return false;
}

void logExcitation(const std::map<double, ImageFrame>& frames) {
  std::vector<Eigen::Vector3d> g;
  for (auto it = std::next(frames.begin()); it != frames.end(); ++it) {
    const IntegrationBase* pre = it->second.pre_integration;
    if (pre && pre->sum_dt > 0) g.push_back(pre->delta_v / pre->sum_dt);
  }
  if (g.size() < 2) return;
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (const Eigen::Vector3d& v : g) mean += v;
  mean /= g.size();
  double var = 0;
  for (const Eigen::Vector3d& v : g) var += (v - mean).squaredNorm();
  var /= g.size() - 1;
  if (var < kMinExcitation) ROS_DEBUG("IMU excitation low: variance %f of the mean accelerations", var);
}

// The oldest slot l that shares enough points with the newest slot, with enough parallax, for
// a trusted relative pose (pose of the newest camera in camera l).
bool relativePose(FeatureManager& f_manager, Eigen::Matrix3d& R, Eigen::Vector3d& T, int& l) {
  MotionEstimator motion;
  for (int i = 0; i < WINDOW_SIZE; i++) {
    const std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> corres = f_manager.getCorresponding(i, WINDOW_SIZE);
    if (static_cast<int>(corres.size()) <= kMinCorrespondences) continue;
    double sum = 0;
    for (const auto& c : corres) sum += (c.first.head<2>() - c.second.head<2>()).norm();
    const double parallax = sum / corres.size();
    if (parallax * FOCAL_LENGTH > kMinParallaxPixels && motion.solveRelativeRT(corres, R, T)) {
      l = i;
      ROS_DEBUG("initialization: reference slot %d, mean parallax %.1f px over %d points", i,
                parallax * FOCAL_LENGTH, static_cast<int>(corres.size()));
      return true;
    }
  }
  return false;
}

// Pose of a frame between slots from the reconstructed points it sees, seeded with the pose of
// a neighbouring slot (R_c_c0, P_c: c0 into the camera). Writes the camera-to-c0 rotation and
// the camera position in c0.
bool framePnP(const ImageFrame& frame, const std::map<int, Eigen::Vector3d>& points, const Eigen::Matrix3d& R_seed,
              const Eigen::Vector3d& P_seed, Eigen::Matrix3d* R_c0_c, Eigen::Vector3d* p_c0_c) {
  std::vector<cv::Point3f> pts_3;
  std::vector<cv::Point2f> pts_2;
  for (const auto& id_obs : frame.points) {
    const auto it = points.find(id_obs.first);
    if (it == points.end() || !it->second.allFinite()) continue;
    for (const auto& cam_obs : id_obs.second) {
      pts_3.emplace_back(it->second.x(), it->second.y(), it->second.z());
      pts_2.emplace_back(cam_obs.second.x(), cam_obs.second.y());
    }
  }
  if (static_cast<int>(pts_3.size()) < kMinPnpPoints) return false;
  cv::Mat r_seed, rvec, tvec;
  cv::eigen2cv(R_seed, r_seed);
  cv::Rodrigues(r_seed, rvec);
  cv::eigen2cv(P_seed, tvec);
  const cv::Mat K = cv::Mat::eye(3, 3, CV_64F);
  bool ok = false;
  try {
    ok = cv::solvePnP(pts_3, pts_2, K, cv::Mat(), rvec, tvec, true);
  } catch (const cv::Exception& e) {
    ROS_DEBUG("initialization: solvePnP: %s", e.what());
    ok = false;
  }
  if (!ok) return false;
  cv::Mat r;
  cv::Rodrigues(rvec, r);
  Eigen::Matrix3d R_c_c0;
  Eigen::Vector3d t_c;
  cv::cv2eigen(r, R_c_c0);
  cv::cv2eigen(tvec, t_c);
  *R_c0_c = R_c_c0.transpose();
  *p_c0_c = -R_c_c0.transpose() * t_c;
  return R_c0_c->allFinite() && p_c0_c->allFinite();
}

}  // namespace

bool initialStructure(WindowEstimator& host) {
  Estimator& e = host.estimator;
  FeatureManager& f_manager = e.f_manager;
  std::map<double, ImageFrame>& frames = host.all_image_frame;
  host.init_failure.clear();
  if (host.frame_count != WINDOW_SIZE) return fail(host, "window not full");

  // Each slot's frame record and its place among all records (the alignment's unknowns are
  // ordered by it).
  int record_of_slot[WINDOW_SIZE + 1];
  {
    int slot = 0, n = 0;
    for (const auto& record : frames) {
      if (slot <= WINDOW_SIZE && std::abs(record.first - host.slot_time[slot]) < kTimeTolerance) record_of_slot[slot++] = n;
      n++;
    }
    if (slot != WINDOW_SIZE + 1) return fail(host, "a window slot has no frame record");
  }
  logExcitation(frames);

  std::vector<SFMFeature> sfm_f;
  for (const FeaturePerId& it : f_manager.feature) {
    SFMFeature f;
    f.state = false;
    f.id = it.feature_id;
    int slot = it.start_frame;
    for (const FeaturePerFrame& obs : it.feature_per_frame)
      f.observation.emplace_back(slot++, Eigen::Vector2d(obs.point.x(), obs.point.y()));
    sfm_f.push_back(std::move(f));
  }

  Eigen::Matrix3d relative_R;
  Eigen::Vector3d relative_T;
  int l = -1;
  if (!relativePose(f_manager, relative_R, relative_T, l)) return fail(host, "not enough features or parallax");

  Eigen::Quaterniond Q[WINDOW_SIZE + 1];
  Eigen::Vector3d T[WINDOW_SIZE + 1];
  std::map<int, Eigen::Vector3d> sfm_tracked_points;
  GlobalSFM sfm;
  if (!sfm.construct(WINDOW_SIZE + 1, Q, T, l, relative_R, relative_T, sfm_f, sfm_tracked_points)) {
    // The oldest frame is the likeliest to hold the reconstruction back: let it go.
    e.marginalization_flag = Estimator::MARGIN_OLD;
    return fail(host, "structure from motion");
  }

  // Rotation (body axes into c0) and camera position of every record.
  const Eigen::Matrix3d ric = e.ric[0];
  int slot = 0;
  for (auto& record : frames) {
    ImageFrame& frame = record.second;
    if (slot <= WINDOW_SIZE && std::abs(record.first - host.slot_time[slot]) < kTimeTolerance) {
      frame.is_key_frame = true;
      frame.R = Q[slot].toRotationMatrix() * ric.transpose();
      frame.T = T[slot];
      slot++;
      continue;
    }
    frame.is_key_frame = false;
    // A frame between slots: seeded with the next slot's pose (every record lies before the
    // newest slot, so slot ≤ WINDOW_SIZE here).
    const Eigen::Matrix3d R_seed = Q[slot].inverse().toRotationMatrix();
    const Eigen::Vector3d P_seed = -R_seed * T[slot];
    Eigen::Matrix3d R_c0_c;
    Eigen::Vector3d p_c0_c;
    if (!framePnP(frame, sfm_tracked_points, R_seed, P_seed, &R_c0_c, &p_c0_c))
      return fail(host, "perspective-n-point of a frame between slots");
    frame.R = R_c0_c * ric.transpose();
    frame.T = p_c0_c;
  }

  Eigen::Vector3d g;
  Eigen::VectorXd x;
  if (!VisualIMUAlignment(frames, host.Bgs, g, x)) return fail(host, "visual-inertial alignment");
  const double s = x(x.size() - 1);
  if (!x.allFinite() || !g.allFinite() || !(s > 0)) return fail(host, "visual-inertial alignment not finite");
  ROS_DEBUG("initialization: scale %f, gravity in c0 %f %f %f", s, g.x(), g.y(), g.z());

  // The window at metric scale, origin at the oldest body.
  for (int i = 0; i <= WINDOW_SIZE; i++) {
    const ImageFrame& frame = std::next(frames.begin(), record_of_slot[i])->second;
    e.Rs[i] = frame.R;
    e.Ps[i] = s * frame.T - frame.R * e.tic[0];
    e.Vs[i] = frame.R * x.segment<3>(3 * record_of_slot[i]);
    host.Bas[i].setZero();
  }
  const Eigen::Vector3d origin = e.Ps[0];
  for (int i = 0; i <= WINDOW_SIZE; i++) e.Ps[i] -= origin;
  for (int i = 1; i <= WINDOW_SIZE; i++)
    if (host.pre_integrations[i]) host.pre_integrations[i]->repropagate(Eigen::Vector3d::Zero(), host.Bgs[i - 1]);

  // Gravity onto +z, the oldest frame's yaw to zero.
  Eigen::Matrix3d R0 = Utility::g2R(g);
  const double yaw = Utility::R2ypr(R0 * e.Rs[0]).x();
  R0 = Utility::ypr2R(Eigen::Vector3d(-yaw, 0, 0)) * R0;
  for (int i = 0; i <= WINDOW_SIZE; i++) {
    e.Ps[i] = R0 * e.Ps[i];
    e.Rs[i] = R0 * e.Rs[i];
    e.Vs[i] = R0 * e.Vs[i];
  }

  // Depths from the metric window.
  Eigen::VectorXd depth = f_manager.getDepthVector();
  depth.setConstant(-1);
  f_manager.clearDepth(depth);
  f_manager.triangulate(e.Ps, e.tic, e.ric);
  ROS_DEBUG_STREAM("initialization: gravity " << (R0 * g).transpose() << ", newest velocity "
                                              << e.Vs[WINDOW_SIZE].transpose());
  return true;
}
