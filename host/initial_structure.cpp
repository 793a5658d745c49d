// Visual-inertial initialization of the host's window. Steps and frames in the header.
#include "host/initial_structure.h"

#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <ceres/ceres.h>
#include <ceres/sphere_manifold.h>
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
// Robust scale of the two-view refinement: residuals are Sampson distances on the normalised
// plane, a few pixels at FOCAL_LENGTH mark an outlier.
const double kSampsonScale = 2.0 / FOCAL_LENGTH;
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

// Sampson distance of one correspondence to the epipolar geometry of the pose (R, t) of the
// second camera in the first (X1 = R · X2 + t), E = [t]× · R:
//   e = x1ᵀ E x2,  r = e / sqrt((E x2)₀² + (E x2)₁² + (Eᵀ x1)₀² + (Eᵀ x1)₁²),
// x1, x2 the homogeneous normalised points. Blocks: R as an Eigen quaternion (x, y, z, w), t
// of unit length (sphere manifold).
struct SampsonError {
  SampsonError(const Eigen::Vector3d& x1, const Eigen::Vector3d& x2) : x1(x1.x(), x1.y(), 1), x2(x2.x(), x2.y(), 1) {}
  template <typename T>
  bool operator()(const T* q, const T* t, T* residual) const {
    const Eigen::Map<const Eigen::Quaternion<T>> Q(q);
    const Eigen::Map<const Eigen::Matrix<T, 3, 1>> tv(t);
    const Eigen::Matrix<T, 3, 1> Rx2 = Q * x2.cast<T>();
    const Eigen::Matrix<T, 3, 1> Ex2 = tv.cross(Rx2);
    const Eigen::Matrix<T, 3, 1> Etx1 = Q.conjugate() * Eigen::Matrix<T, 3, 1>(x1.cast<T>().cross(tv));
    const T e = x1.cast<T>().dot(Ex2);
    const T d = Ex2(0) * Ex2(0) + Ex2(1) * Ex2(1) + Etx1(0) * Etx1(0) + Etx1(1) * Etx1(1);
    residual[0] = e / ceres::sqrt(d + T(1e-30));
    return true;
  }
  Eigen::Vector3d x1, x2;
};

// Depths of a correspondence's rays, λ1 · x1 = λ2 · R · x2 + t, in least squares.
Eigen::Vector2d rayDepths(const Eigen::Vector3d& x1, const Eigen::Vector3d& x2, const Eigen::Matrix3d& R,
                          const Eigen::Vector3d& t) {
  Eigen::Matrix<double, 3, 2> A;
  A.col(0) = Eigen::Vector3d(x1.x(), x1.y(), 1);
  A.col(1) = -R * Eigen::Vector3d(x2.x(), x2.y(), 1);
  return A.colPivHouseholderQr().solve(t);
}

// Refines the pose (R, t) of the second camera in the first over every correspondence
// (robust Sampson distances), turns t to the side where most points lie in front of both
// cameras and returns the final cost; t comes out of unit length.
double refineRelativePose(const std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>>& corres, Eigen::Matrix3d& R,
                          Eigen::Vector3d& t) {
  Eigen::Quaterniond q(R);
  q.normalize();
  double qv[4] = {q.x(), q.y(), q.z(), q.w()};
  double tv[3] = {t.x(), t.y(), t.z()};
  const double n = std::sqrt(tv[0] * tv[0] + tv[1] * tv[1] + tv[2] * tv[2]);
  if (!(n > 0) || !std::isfinite(n)) return INFINITY;
  for (double& v : tv) v /= n;
  ceres::Problem problem;
  problem.AddParameterBlock(qv, 4, new ceres::EigenQuaternionManifold);
  problem.AddParameterBlock(tv, 3, new ceres::SphereManifold<3>);
  for (const auto& c : corres)
    problem.AddResidualBlock(new ceres::AutoDiffCostFunction<SampsonError, 1, 4, 3>(new SampsonError(c.first, c.second)),
                             new ceres::CauchyLoss(kSampsonScale), qv, tv);
  ceres::Solver::Options options;
  options.linear_solver_type = ceres::DENSE_QR;
  options.max_num_iterations = 50;
  options.logging_type = ceres::SILENT;
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  if (!summary.IsSolutionUsable() || !std::isfinite(summary.final_cost)) return INFINITY;
  R = Eigen::Quaterniond(qv[3], qv[0], qv[1], qv[2]).normalized().toRotationMatrix();
  t = Eigen::Vector3d(tv[0], tv[1], tv[2]).normalized();
  int front = 0, behind = 0;
  for (const auto& c : corres) {
    const Eigen::Vector2d d = rayDepths(c.first, c.second, R, t);
    if (d(0) > 0 && d(1) > 0) front++;
    if (d(0) < 0 && d(1) < 0) behind++;
  }
  if (behind > front) t = -t;
  return summary.final_cost;
}

// The oldest slot l that shares enough points with the newest slot, with enough parallax, for
// a trusted relative pose (pose of the newest camera in camera l). The pose of the essential
// matrix is a coarse one (its RANSAC keeps only the points within 0.3 pixel), so it is refined
// over all shared points; so is a second candidate whose rotation comes from the gyroscope
// (the window's pre-integrated rotations through the extrinsic) and whose translation is the
// least-squares null direction of the epipolar constraints, and the candidate of lower cost
// is kept.
bool relativePose(WindowEstimator& host, Eigen::Matrix3d& R, Eigen::Vector3d& T, int& l) {
  FeatureManager& f_manager = host.estimator.f_manager;
  MotionEstimator motion;
  for (int i = 0; i < WINDOW_SIZE; i++) {
    const std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> corres = f_manager.getCorresponding(i, WINDOW_SIZE);
    if (static_cast<int>(corres.size()) <= kMinCorrespondences) continue;
    double sum = 0;
    for (const auto& c : corres) sum += (c.first.head<2>() - c.second.head<2>()).norm();
    const double parallax = sum / corres.size();
    if (!(parallax * FOCAL_LENGTH > kMinParallaxPixels) || !motion.solveRelativeRT(corres, R, T)) continue;

    Eigen::Matrix3d R_a = R;
    Eigen::Vector3d T_a = T;
    const double cost_a = refineRelativePose(corres, R_a, T_a);

    Eigen::Quaterniond q_b_b = Eigen::Quaterniond::Identity();
    bool have_gyro = true;
    for (int k = i + 1; k <= WINDOW_SIZE; k++) {
      if (!host.pre_integrations[k]) have_gyro = false;
      else q_b_b = q_b_b * host.pre_integrations[k]->delta_q;
    }
    double cost_b = INFINITY;
    Eigen::Matrix3d R_b;
    Eigen::Vector3d T_b;
    if (have_gyro) {
      const Eigen::Matrix3d& ric = host.estimator.ric[0];
      R_b = ric.transpose() * q_b_b.normalized().toRotationMatrix() * ric;
      // t ⟂ x1 × R x2 for every pair: the eigenvector of the smallest eigenvalue.
      Eigen::Matrix3d M = Eigen::Matrix3d::Zero();
      for (const auto& c : corres) {
        const Eigen::Vector3d m = Eigen::Vector3d(c.first.x(), c.first.y(), 1).cross(R_b * Eigen::Vector3d(c.second.x(), c.second.y(), 1));
        M += m * m.transpose();
      }
      T_b = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(M).eigenvectors().col(0);
      cost_b = refineRelativePose(corres, R_b, T_b);
    }
    if (!std::isfinite(cost_a) && !std::isfinite(cost_b)) continue;
    if (cost_b < cost_a) {
      R = R_b;
      T = T_b;
    } else {
      R = R_a;
      T = T_a;
    }
    l = i;
    ROS_DEBUG("initialization: reference slot %d, mean parallax %.1f px over %d points, refined costs %g (essential "
              "matrix) and %g (gyroscope)", i, parallax * FOCAL_LENGTH, static_cast<int>(corres.size()), cost_a, cost_b);
    return true;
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
  if (!relativePose(host, relative_R, relative_T, l)) return fail(host, "not enough features or parallax");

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

  // The alignment corrects the gyroscope biases and re-integrates the records with them, also
  // when it then fails; a failed attempt must not leave that correction to the next one.
  Eigen::Vector3d Bgs_before[WINDOW_SIZE + 1];
  for (int i = 0; i <= WINDOW_SIZE; i++) Bgs_before[i] = host.Bgs[i];
  auto undo_bias = [&]() {
    for (int i = 0; i <= WINDOW_SIZE; i++) host.Bgs[i] = Bgs_before[i];
    for (auto it = std::next(frames.begin()); it != frames.end(); ++it)
      if (it->second.pre_integration) it->second.pre_integration->repropagate(host.Bas[0], Bgs_before[0]);
  };
  Eigen::Vector3d g;
  Eigen::VectorXd x;
  if (!VisualIMUAlignment(frames, host.Bgs, g, x)) {
    undo_bias();
    return fail(host, "visual-inertial alignment");
  }
  const double s = x(x.size() - 1);
  if (!x.allFinite() || !g.allFinite() || !(s > 0)) {
    undo_bias();
    return fail(host, "visual-inertial alignment not finite");
  }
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
