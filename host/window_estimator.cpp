// Window estimator of the host: IMU propagation, per-image bookkeeping, the window problem,
// marginalization, sliding and failure handling. Overview in the header.
#include "host/window_estimator.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <unordered_map>

#include <ceres/ceres.h>
#include <ros/console.h>
#include <ros/time.h>

#include "factor/integration_base.h"
#include "factor/line_parameterization.h"
#include "factor/line_projection_factor.h"
#include "factor/marginalization_factor.h"
#include "factor/pose_local_parameterization.h"
#include "factor/projection_factor.h"
#include "host/imu_factor.h"
#include "host/initial_structure.h"
#include "utility/line_geometry.h"
#include "utility/tic_toc.h"
#include "utility/utility.h"
#include "utility/visualization.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // Ceres's LocalParameterization interface

namespace {

// Reprojection noise of the front end in pixels at FOCAL_LENGTH: residuals of 1 are 1.5 px.
const double kPixelSigma = 1.5;
// The Huber loss of points and lines starts at one standard deviation of the weighted residual.
const double kHuberDelta = 1.0;
// A pre-integration longer than this (a gap in the IMU stream) carries no usable constraint.
const double kMaxPreIntegrationTime = 10.0;
// Solver threads for the Jacobians and the Schur complement. More threads make the solve
// slower here: the Schur elimination's block locks then contend.
const int kSolverThreads = 1;
// The solve stops once a step lowers the cost by less than this share of it. Each window's
// solve continues the previous one, and after the step that places the new frame the cost
// falls by a small fraction of one unit (against costs of some hundreds), far below what
// moves any state by a noticeable part of its uncertainty.
const double kFunctionTolerance = 1e-3;
// A line takes part in the problem only while the viewing planes of its observations span at
// least this angle (degrees); see untriangulateWeakLines.
const double kMinLinePlaneSpread = 5.0;
// Slots between the two frames of an extrinsic rotation calibration pair, and the shared points
// such a pair needs (see calibrateExtrinsicRotation).
const int kCalibrationGap = 5;
const int kMinCalibrationPoints = 20;
// A full INITIAL window tries to initialize at most this often (seconds of image time).
const double kInitRetryInterval = 0.1;

// Failure thresholds. Continued tracks counts point and line tracks that the newest frame
// extended; the jumps compare the newest frame after the solve with the newest frame of the
// previous image (one frame interval earlier).
const int kMinTrackedFeatures = 10;
const double kMaxAccBias = 2.5;        // m/s²
const double kMaxGyrBias = 1.0;        // rad/s
const double kMaxPositionJump = 5.0;   // m
const double kMaxRotationJump = 50.0;  // degrees

// CPU time of this process (every thread), milliseconds.
double processCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}

long addressKey(const double* block) { return reinterpret_cast<long>(block); }

Eigen::Quaterniond poseQuaternion(const double* pose) {
  return Eigen::Quaterniond(pose[6], pose[3], pose[4], pose[5]);
}

void setPose(double* pose, const Eigen::Vector3d& p, const Eigen::Quaterniond& q) {
  pose[0] = p.x();
  pose[1] = p.y();
  pose[2] = p.z();
  pose[3] = q.x();
  pose[4] = q.y();
  pose[5] = q.z();
  pose[6] = q.w();
}

bool allFinite(const double* x, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(x[i])) return false;
  return true;
}

bool solvablePoint(FeaturePerId& it) {
  it.used_num = static_cast<int>(it.feature_per_frame.size());
  return it.used_num >= 2 && it.start_frame < WINDOW_SIZE - 2;
}

bool solvableLine(lineFeaturePerId& it) {
  it.used_num = static_cast<int>(it.linefeature_per_frame.size());
  return it.used_num >= LINE_MIN_OBS && it.start_frame < WINDOW_SIZE - 2 && it.is_triangulation;
}

const char* failureName(WindowEstimator::Failure f) {
  switch (f) {
    case WindowEstimator::Failure::NONE: return "none";
    case WindowEstimator::Failure::FEW_FEATURES: return "too few tracked features";
    case WindowEstimator::Failure::SOLVE: return "solve failed or not finite";
    case WindowEstimator::Failure::POSITION_JUMP: return "position jump";
    case WindowEstimator::Failure::ROTATION_JUMP: return "rotation jump";
    case WindowEstimator::Failure::ACC_BIAS: return "accelerometer bias out of range";
    case WindowEstimator::Failure::GYR_BIAS: return "gyroscope bias out of range";
  }
  return "unknown";
}

}  // namespace

WindowEstimator::WindowEstimator()
    : point_loss_(new ceres::HuberLoss(kHuberDelta)),
      line_loss_(new ceres::HuberLoss(kHuberDelta)),
      pose_parameterization_(new PoseLocalParameterization),
      line_parameterization_(new LineOrthParameterization) {
  initializer_ = initialStructure;
  resetWindow();
}

WindowEstimator::~WindowEstimator() {
  resetWindow();
  delete point_loss_;
  delete line_loss_;
  delete pose_parameterization_;
  delete line_parameterization_;
}

void WindowEstimator::setParameter() {
  if (!RIC.empty() && !TIC.empty()) {
    base_ric_ = RIC[0];
    base_tic_ = TIC[0];
  } else {
    ROS_ERROR("no extrinsic for camera 0 in the settings; identity used");
    base_ric_.setIdentity();
    base_tic_.setZero();
  }
  extrinsic_mode_ = ESTIMATE_EXTRINSIC;
  if (extrinsic_mode_ < 0 || extrinsic_mode_ > 2) {
    ROS_ERROR("extrinsic mode %d unknown; the extrinsic stays fixed", extrinsic_mode_);
    extrinsic_mode_ = 0;
  }
  initial_ex_rotation = InitialEXRotation();
  applyExtrinsic();
  ProjectionFactor::sqrt_info = FOCAL_LENGTH / kPixelSigma * Eigen::Matrix2d::Identity();
  lineProjectionFactor::sqrt_info = FOCAL_LENGTH / kPixelSigma * Eigen::Matrix2d::Identity();
}

void WindowEstimator::applyExtrinsic() {
  estimator.ric[0] = base_ric_;
  estimator.tic[0] = base_tic_;
  estimator.f_manager.setRic(estimator.ric);
}

void WindowEstimator::deleteFrameRecords() {
  for (auto& it : all_image_frame) delete it.second.pre_integration;
  all_image_frame.clear();
  delete tmp_pre_integration_;
  tmp_pre_integration_ = nullptr;
}

void WindowEstimator::resetWindow() {
  for (int i = 0; i < WINDOW_SIZE + 1; i++) {
    estimator.Rs[i].setIdentity();
    estimator.Ps[i].setZero();
    estimator.Vs[i].setZero();
    estimator.Headers[i] = std_msgs::Header();
    slot_time[i] = 0;
    Bas[i].setZero();
    Bgs[i].setZero();
    delete pre_integrations[i];
    pre_integrations[i] = nullptr;
  }
  estimator.solver_flag = Estimator::INITIAL;
  estimator.marginalization_flag = Estimator::MARGIN_OLD;
  estimator.key_poses.clear();
  // clearState keeps the line tracks; a restarted window starts without any track.
  estimator.f_manager.clearState();
  estimator.f_manager.linefeature.clear();
  frame_count = 0;
  last_attempt_t_ = -1;

  delete last_marginalization_info;
  last_marginalization_info = nullptr;
  last_marginalization_parameter_blocks.clear();
  releaseSolveFactors();
  deleteFrameRecords();
}

void WindowEstimator::clearState() {
  resetWindow();
  imu_queue_.clear();
  image_queue_.clear();
  last_imu_t_ = last_image_t_ = current_t_ = -1;
  first_imu_ = false;
  last_timing = FrameTiming();
  last_failure = Failure::NONE;
}

// ---------------------------------------------------------------------------------------------
// Input

bool WindowEstimator::inputImu(double t, const Eigen::Vector3d& acc, const Eigen::Vector3d& gyr) {
  if (!std::isfinite(t) || !acc.allFinite() || !gyr.allFinite()) {
    ROS_WARN("IMU sample at %f is not finite; dropped", t);
    return false;
  }
  if (t <= last_imu_t_) {
    ROS_WARN("IMU sample at %f not after the previous one at %f; dropped", t, last_imu_t_);
    return false;
  }
  imu_queue_.push_back({t, acc, gyr});
  last_imu_t_ = t;
  drainQueues();
  return true;
}

bool WindowEstimator::inputImage(double t, const NormalizedPointMap& points, const LineMap& lines) {
  PointMap with_pixels;
  for (const auto& id_obs : points)
    for (const auto& cam_obs : id_obs.second) {
      Eigen::Matrix<double, 5, 1> p;
      p << cam_obs.second, 0.0, 0.0;
      with_pixels[id_obs.first].emplace_back(cam_obs.first, p);
    }
  return inputImage(t, with_pixels, lines);
}

bool WindowEstimator::inputImage(double t, const PointMap& points, const LineMap& lines) {
  if (!std::isfinite(t) || t < 0) {
    ROS_WARN("image time %f is not a finite non-negative time; dropped", t);
    return false;
  }
  if (t <= last_image_t_) {
    ROS_WARN("image at %f not after the previous one at %f; dropped", t, last_image_t_);
    return false;
  }
  image_queue_.push_back({t, points, lines});
  last_image_t_ = t;
  drainQueues();
  return true;
}

// Every image waits for an IMU sample at or after its time. The samples up to the image are
// integrated, then one sample interpolated at the image time closes the interval; it is also
// the first sample of the next interval, so no IMU time is lost or counted twice.
void WindowEstimator::drainQueues() {
  while (!image_queue_.empty()) {
    const double t_img = image_queue_.front().t;
    if (imu_queue_.empty() || imu_queue_.back().t < t_img) return;
    while (!imu_queue_.empty() && imu_queue_.front().t <= t_img) {
      const ImuSample s = imu_queue_.front();
      imu_queue_.pop_front();
      processIMU(current_t_ < 0 ? 0.0 : s.t - current_t_, s.acc, s.gyr);
      current_t_ = s.t;
    }
    if (current_t_ < 0) {
      ROS_WARN("image at %f comes before the first IMU sample; dropped", t_img);
      image_queue_.pop_front();
      continue;
    }
    if (current_t_ < t_img) {
      const ImuSample& next = imu_queue_.front();
      const double w = (t_img - current_t_) / (next.t - current_t_);
      const Eigen::Vector3d acc = (1 - w) * acc_0_ + w * next.acc;
      const Eigen::Vector3d gyr = (1 - w) * gyr_0_ + w * next.gyr;
      processIMU(t_img - current_t_, acc, gyr);
      current_t_ = t_img;
    }
    ImageInput image = std::move(image_queue_.front());
    image_queue_.pop_front();
    processImage(image.points, image.lines, image.t);
  }
}

// ---------------------------------------------------------------------------------------------
// IMU

// Mid-point propagation of the newest state with the model acc = Rᵀ (a + G) + ba:
//   a₀ = R (acc₀ − ba) − G,  R' = R · Exp((½ (gyr₀ + gyr₁) − bg) dt),  a₁ = R' (acc₁ − ba) − G,
//   P' = P + V dt + ½ · ½ (a₀ + a₁) dt²,  V' = V + ½ (a₀ + a₁) dt.
void WindowEstimator::processIMU(double dt, const Eigen::Vector3d& acc, const Eigen::Vector3d& gyr) {
  if (!first_imu_) {
    first_imu_ = true;
    acc_0_ = acc;
    gyr_0_ = gyr;
  }
  const int j = frame_count;
  if (!pre_integrations[j]) pre_integrations[j] = new IntegrationBase(acc_0_, gyr_0_, Bas[j], Bgs[j]);
  if (j != 0) {
    pre_integrations[j]->push_back(dt, acc, gyr);
    if (tmp_pre_integration_) tmp_pre_integration_->push_back(dt, acc, gyr);

    Eigen::Matrix3d& R = estimator.Rs[j];
    const Eigen::Vector3d un_acc_0 = R * (acc_0_ - Bas[j]) - G;
    const Eigen::Vector3d un_gyr = 0.5 * (gyr_0_ + gyr) - Bgs[j];
    R = (Eigen::Quaterniond(R) * Utility::deltaQ(un_gyr * dt)).normalized().toRotationMatrix();
    const Eigen::Vector3d un_acc_1 = R * (acc - Bas[j]) - G;
    const Eigen::Vector3d un_acc = 0.5 * (un_acc_0 + un_acc_1);
    estimator.Ps[j] += dt * estimator.Vs[j] + 0.5 * dt * dt * un_acc;
    estimator.Vs[j] += dt * un_acc;
  }
  acc_0_ = acc;
  gyr_0_ = gyr;
}

// ---------------------------------------------------------------------------------------------
// Image

void WindowEstimator::processImage(const PointMap& points, const LineMap& lines, double t) {
  if (!std::isfinite(t) || t < 0) {
    ROS_ERROR("image time %f is not a finite non-negative time; image skipped", t);
    return;
  }
  last_timing = FrameTiming();
  FeatureManager& f_manager = estimator.f_manager;
  estimator.marginalization_flag = f_manager.addFeatureCheckParallax(frame_count, points, lines)
                                       ? Estimator::MARGIN_OLD
                                       : Estimator::MARGIN_SECOND_NEW;
  ROS_DEBUG("image %.3f in slot %d: %s, %d points, %d lines", t, frame_count,
            estimator.marginalization_flag == Estimator::MARGIN_OLD ? "keyframe" : "non-keyframe",
            static_cast<int>(points.size()), static_cast<int>(lines.size()));
  estimator.Headers[frame_count].stamp = ros::Time(t);
  estimator.Headers[frame_count].frame_id = "world";
  slot_time[frame_count] = t;

  if (estimator.solver_flag == Estimator::INITIAL)
    processInitial(points, t);
  else if (trackedFeatureCount() < kMinTrackedFeatures)
    resetAfterFailure(Failure::FEW_FEATURES);
  else
    nonLinearStep();
  if (image_hook_) image_hook_(*this, t);
  output(t);
}

// An INITIAL image: its frame record, the extrinsic rotation calibration, then either the next
// slot or, with a full window, an initialization attempt (at most one per kInitRetryInterval
// and none while the extrinsic rotation is unknown). A failed attempt slides the window.
void WindowEstimator::processInitial(const PointMap& points, double t) {
  auto existing = all_image_frame.find(t);
  if (existing != all_image_frame.end()) {
    delete existing->second.pre_integration;
    all_image_frame.erase(existing);
  }
  ImageFrame& record = all_image_frame[t] = ImageFrame(points, t);
  record.pre_integration = tmp_pre_integration_;
  record.is_key_frame = estimator.marginalization_flag == Estimator::MARGIN_OLD;
  tmp_pre_integration_ = new IntegrationBase(acc_0_, gyr_0_, Bas[frame_count], Bgs[frame_count]);

  if (extrinsic_mode_ == 2) calibrateExtrinsicRotation();

  if (frame_count < WINDOW_SIZE) {
    // The next slot starts from this one's state; the IMU propagates it from there.
    frame_count++;
    estimator.Ps[frame_count] = estimator.Ps[frame_count - 1];
    estimator.Vs[frame_count] = estimator.Vs[frame_count - 1];
    estimator.Rs[frame_count] = estimator.Rs[frame_count - 1];
    Bas[frame_count] = Bas[frame_count - 1];
    Bgs[frame_count] = Bgs[frame_count - 1];
    return;
  }
  if (extrinsic_mode_ == 2 || !initializer_ || (last_attempt_t_ >= 0 && t - last_attempt_t_ < kInitRetryInterval - 1e-9)) {
    slideWindow();
    return;
  }
  last_attempt_t_ = t;
  initialization_attempts++;
  if (!initializer_(*this)) {
    ROS_DEBUG("initialization at %.3f failed (%s); the window slides", t, init_failure.c_str());
    slideWindow();
    return;
  }
  estimator.solver_flag = Estimator::NON_LINEAR;
  deleteFrameRecords();
  initialization_count++;
  initialized_at = t;
  last_P_newest_ = estimator.Ps[WINDOW_SIZE];
  last_R_newest_ = estimator.Rs[WINDOW_SIZE];
  ROS_INFO("window initialized at %.3f", t);
  nonLinearStep();
}

// The camera's rotation between the newest slot and the slot kCalibrationGap before it against
// the rotation pre-integrated over the same span; once the calibration is well conditioned its
// rotation becomes the extrinsic rotation (kept over resets) and the extrinsic is refined from
// then on. The gap: the calibration's conditioning grows with the square of the rotation of a
// pair, and at 20 Hz two consecutive frames turn by a few degrees only, which takes the
// calibration some hundred frames; pairs five slots apart turn five times as far. With too few
// points shared over the gap, the pair is the two newest slots.
void WindowEstimator::calibrateExtrinsicRotation() {
  if (frame_count == 0) return;
  int older = std::max(0, frame_count - kCalibrationGap);
  std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> corres = estimator.f_manager.getCorresponding(older, frame_count);
  if (static_cast<int>(corres.size()) < kMinCalibrationPoints && older < frame_count - 1) {
    older = frame_count - 1;
    corres = estimator.f_manager.getCorresponding(older, frame_count);
  }
  Eigen::Quaterniond delta_q = Eigen::Quaterniond::Identity();
  for (int k = older + 1; k <= frame_count; k++) {
    if (!pre_integrations[k]) return;
    delta_q = delta_q * pre_integrations[k]->delta_q;
  }
  Eigen::Matrix3d calib_ric;
  if (initial_ex_rotation.CalibrationExRotation(corres, delta_q.normalized(), calib_ric)) {
    ROS_WARN_STREAM("extrinsic rotation calibrated:\n" << calib_ric);
    base_ric_ = calib_ric;
    extrinsic_mode_ = 1;
    applyExtrinsic();
  }
}

// The output of every image: topics, tf and the pose result line when publishing, otherwise
// the pose result line alone; the run statistics in both cases. Each function checks the
// state it needs; no loop correction.
void WindowEstimator::output(double t) {
  std_msgs::Header header;
  header.stamp = ros::Time(t);
  header.frame_id = "world";
  const Eigen::Vector3d no_t = Eigen::Vector3d::Zero();
  const Eigen::Matrix3d no_r = Eigen::Matrix3d::Identity();
  if (publish_) {
    pubOdometry(estimator, header, no_t, no_r);
    pubKeyPoses(estimator, header, no_t, no_r);
    pubCameraPose(estimator, header, no_t, no_r);
    pubPointCloud(estimator, header, no_t, no_r);
    pubLinesCloud(estimator, header, no_t, no_r);
    pubTF(estimator, header, no_t, no_r);
    pubKeyframe(estimator);
  } else {
    appendPoseResult(estimator, header);
  }
  printStatistics(estimator, last_timing.solve + last_timing.marginalization);
}

int WindowEstimator::trackedFeatureCount() const {
  int lines = 0;
  for (const lineFeaturePerId& it : estimator.f_manager.linefeature)
    if (it.linefeature_per_frame.size() >= 2 && it.endFrame() == frame_count) lines++;
  return estimator.f_manager.last_track_num + lines;
}

bool WindowEstimator::nonLinearStep() {
  FeatureManager& f_manager = estimator.f_manager;
  TicToc t_tri;
  f_manager.triangulate(estimator.Ps, estimator.tic, estimator.ric);
  f_manager.triangulateLine(estimator.Ps, estimator.tic, estimator.ric);
  untriangulateWeakLines();
  last_timing.triangulation = t_tri.toc();

  prior_P0_ = estimator.Ps[0];
  prior_R0_ = estimator.Rs[0];

  vector2double();
  const double cpu_solve_start = processCpuMs();
  TicToc t_solve;
  const bool solved = optimization();
  last_timing.solve = t_solve.toc();
  last_timing.solve_cpu = processCpuMs() - cpu_solve_start;
  if (!solved) {
    resetAfterFailure(Failure::SOLVE);
    return false;
  }
  solve_count++;
  anchorGauge();
  double2vector();
  const Failure failure = failureDetection();
  if (failure != Failure::NONE) {
    resetAfterFailure(failure);
    return false;
  }

  f_manager.removeLineOutlier(estimator.Ps, estimator.tic, estimator.ric);
  // Lines whose carried values are not finite pass the outlier test; they can never be solved.
  f_manager.linefeature.remove_if([](const lineFeaturePerId& it) {
    return it.is_triangulation && !it.line_plucker.allFinite();
  });
  f_manager.removeFailures();

  const double cpu_margin_start = processCpuMs();
  TicToc t_margin;
  landmarks2double();
  if (estimator.marginalization_flag == Estimator::MARGIN_OLD)
    marginalizeOld();
  else
    marginalizeSecondNew();
  releaseSolveFactors();
  last_timing.marginalization = t_margin.toc();
  last_timing.marginalization_cpu = processCpuMs() - cpu_margin_start;
  ROS_DEBUG("triangulation %.2f ms, solve %.2f ms, marginalization %.2f ms", last_timing.triangulation,
            last_timing.solve, last_timing.marginalization);

  slideWindow();
  estimator.key_poses.assign(estimator.Ps, estimator.Ps + WINDOW_SIZE + 1);
  last_P_newest_ = estimator.Ps[WINDOW_SIZE];
  last_R_newest_ = estimator.Rs[WINDOW_SIZE];
  return true;
}

// Sine of the largest angle between two viewing planes of a line track (each plane through an
// observing camera and the observed segment), with the cameras' current rotations.
double WindowEstimator::planeSpread(const lineFeaturePerId& it) const {
  Eigen::Vector3d normals[WINDOW_SIZE + 1];
  int n = 0;
  int slot = it.start_frame;
  for (const lineFeaturePerFrame& obs : it.linefeature_per_frame) {
    if (slot > WINDOW_SIZE) break;
    const Eigen::Vector3d nc =
        Eigen::Vector3d(obs.lineobs(0), obs.lineobs(1), 1.0).cross(Eigen::Vector3d(obs.lineobs(2), obs.lineobs(3), 1.0));
    if (nc.squaredNorm() > 0) normals[n++] = (estimator.Rs[slot] * estimator.ric[0] * nc).normalized();
    slot++;
  }
  double widest = 0;
  for (int a = 0; a < n; a++)
    for (int b = a + 1; b < n; b++) widest = std::max(widest, normals[a].cross(normals[b]).norm());
  return widest;
}

// A line whose viewing planes are nearly one plane has a depth, and so a place in the world,
// that the window cannot fix: a horizontal edge at the camera's height while the camera moves
// horizontally, or any line seen over a short baseline. Its information is then nearly
// singular in one direction, along which Gauss-Newton steps overshoot far beyond the range
// where the line factors are close to linear, and the solver rejects step after step (on the
// simulated room, about two rejected steps per solve, with a cost that rises by up to ten
// times on the rejected ones); the line's estimate is poor anyway. Such a line leaves the
// problem: it is marked untriangulated, and is triangulated afresh once its observations span
// kMinLinePlaneSpread, since its old triangulation came from the same poor geometry.
void WindowEstimator::untriangulateWeakLines() {
  const double min_sin = std::sin(kMinLinePlaneSpread * M_PI / 180.0);
  for (lineFeaturePerId& it : estimator.f_manager.linefeature) {
    if (!it.is_triangulation || planeSpread(it) >= min_sin) continue;
    it.is_triangulation = false;
    weak_line_count++;
  }
}

// ---------------------------------------------------------------------------------------------
// Parameter exchange

void WindowEstimator::vector2double() {
  for (int i = 0; i <= frame_count; i++) {
    setPose(para_Pose[i], estimator.Ps[i], Eigen::Quaterniond(estimator.Rs[i]));
    for (int k = 0; k < 3; k++) {
      para_SpeedBias[i][k] = estimator.Vs[i][k];
      para_SpeedBias[i][3 + k] = Bas[i][k];
      para_SpeedBias[i][6 + k] = Bgs[i][k];
    }
  }
  for (int i = 0; i < NUM_OF_CAM; i++)
    setPose(para_Ex_Pose[i], estimator.tic[i], Eigen::Quaterniond(estimator.ric[i]));
  landmarks2double();
}

// Inverse depths and world lines of the solvable tracks, up to the block capacity NUM_OF_F.
// A track whose value is not usable (a non-finite or non-positive inverse depth, a non-finite
// line) takes no part in the problem; a point gets the inverse depth −1, so that setDepth marks
// it failed and removeFailures drops it.
void WindowEstimator::landmarks2double() {
  FeatureManager& f_manager = estimator.f_manager;
  const Eigen::VectorXd depth = f_manager.getDepthVector();
  num_points_ = std::min<int>(depth.size(), NUM_OF_F);
  if (depth.size() > NUM_OF_F)
    ROS_WARN("%d solvable points, %d parameter blocks: the rest keep their depth", static_cast<int>(depth.size()),
             NUM_OF_F);
  point_usable_.assign(num_points_, 0);
  for (int i = 0; i < num_points_; i++) {
    const bool usable = std::isfinite(depth(i)) && depth(i) > 0;
    point_usable_[i] = usable;
    para_Feature[i][0] = usable ? depth(i) : -1.0;
  }

  const Eigen::MatrixXd lines = f_manager.getLineOrthVector(estimator.Ps, estimator.tic, estimator.ric);
  num_lines_ = std::min<int>(lines.rows(), NUM_OF_F);
  if (lines.rows() > NUM_OF_F)
    ROS_WARN("%d solvable lines, %d parameter blocks: the rest keep their line", static_cast<int>(lines.rows()),
             NUM_OF_F);
  line_usable_.assign(num_lines_, 0);
  for (int i = 0; i < num_lines_; i++) {
    for (int k = 0; k < SIZE_LINE; k++) para_Line[i][k] = lines(i, k);
    line_usable_[i] = allFinite(para_Line[i], SIZE_LINE);
  }

}

void WindowEstimator::double2vector() {
  FeatureManager& f_manager = estimator.f_manager;
  // World lines of the tracks beyond the block capacity, in the frame of the state before the
  // solve; the rows in the problem are replaced by the solution.
  Eigen::MatrixXd lines = f_manager.getLineOrthVector(estimator.Ps, estimator.tic, estimator.ric);

  for (int i = 0; i <= frame_count; i++) {
    estimator.Rs[i] = poseQuaternion(para_Pose[i]).normalized().toRotationMatrix();
    estimator.Ps[i] = Eigen::Vector3d(para_Pose[i][0], para_Pose[i][1], para_Pose[i][2]);
    estimator.Vs[i] = Eigen::Vector3d(para_SpeedBias[i][0], para_SpeedBias[i][1], para_SpeedBias[i][2]);
    Bas[i] = Eigen::Vector3d(para_SpeedBias[i][3], para_SpeedBias[i][4], para_SpeedBias[i][5]);
    Bgs[i] = Eigen::Vector3d(para_SpeedBias[i][6], para_SpeedBias[i][7], para_SpeedBias[i][8]);
  }
  if (extrinsic_mode_ != 0) {
    for (int i = 0; i < NUM_OF_CAM; i++) {
      estimator.tic[i] = Eigen::Vector3d(para_Ex_Pose[i][0], para_Ex_Pose[i][1], para_Ex_Pose[i][2]);
      estimator.ric[i] = poseQuaternion(para_Ex_Pose[i]).normalized().toRotationMatrix();
    }
    f_manager.setRic(estimator.ric);
  }

  Eigen::VectorXd depth = f_manager.getDepthVector();
  for (int i = 0; i < num_points_ && i < depth.size(); i++) depth(i) = para_Feature[i][0];
  f_manager.setDepth(depth);

  for (int i = 0; i < num_lines_ && i < lines.rows(); i++)
    for (int k = 0; k < SIZE_LINE; k++) lines(i, k) = para_Line[i][k];
  f_manager.setLineOrth(lines, estimator.Ps, estimator.Rs, estimator.tic, estimator.ric);
}

// ---------------------------------------------------------------------------------------------
// Window problem

bool WindowEstimator::optimization() {
  FeatureManager& f_manager = estimator.f_manager;
  ceres::Problem::Options problem_options;
  problem_options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  problem_options.local_parameterization_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  problem_options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  ceres::Problem problem(problem_options);
  releaseSolveFactors();
  auto keep = [this](ceres::CostFunction* f) {
    solve_factors_.push_back(f);
    return f;
  };
  // Points and lines are eliminated first (Schur complement); given here, the solver does not
  // search for the independent set itself.
  ceres::ParameterBlockOrdering* ordering = new ceres::ParameterBlockOrdering;

  for (int i = 0; i <= frame_count; i++) {
    problem.AddParameterBlock(para_Pose[i], SIZE_POSE, pose_parameterization_);
    problem.AddParameterBlock(para_SpeedBias[i], SIZE_SPEEDBIAS);
    ordering->AddElementToGroup(para_Pose[i], 1);
    ordering->AddElementToGroup(para_SpeedBias[i], 1);
  }
  for (int i = 0; i < NUM_OF_CAM; i++) {
    problem.AddParameterBlock(para_Ex_Pose[i], SIZE_POSE, pose_parameterization_);
    ordering->AddElementToGroup(para_Ex_Pose[i], 1);
    if (extrinsic_mode_ == 0) problem.SetParameterBlockConstant(para_Ex_Pose[i]);
  }

  if (last_marginalization_info)
    problem.AddResidualBlock(keep(new MarginalizationFactor(last_marginalization_info)), nullptr,
                             last_marginalization_parameter_blocks);

  for (int i = 0; i < frame_count; i++) {
    const int j = i + 1;
    if (pre_integrations[j]->sum_dt > kMaxPreIntegrationTime) continue;
    problem.AddResidualBlock(keep(new ImuFactor(pre_integrations[j])), nullptr, para_Pose[i], para_SpeedBias[i],
                             para_Pose[j], para_SpeedBias[j]);
  }

  int index = -1;
  for (FeaturePerId& it : f_manager.feature) {
    if (!solvablePoint(it)) continue;
    if (++index >= num_points_) break;
    if (!point_usable_[index]) continue;
    const int i = it.start_frame;
    const Eigen::Vector3d& pts_i = it.feature_per_frame[0].point;
    ordering->AddElementToGroup(para_Feature[index], 0);
    if (i == 0) anchored_point_factors_[it.feature_id] = {solve_factors_.size(), it.used_num - 1};
    for (int k = 1; k < it.used_num; k++) {
      problem.AddResidualBlock(keep(new ProjectionFactor(pts_i, it.feature_per_frame[k].point)), point_loss_,
                               para_Pose[i], para_Pose[i + k], para_Ex_Pose[0], para_Feature[index]);
    }
  }

  index = -1;
  for (lineFeaturePerId& it : f_manager.linefeature) {
    if (!solvableLine(it)) continue;
    if (++index >= num_lines_) break;
    if (!line_usable_[index]) continue;
    problem.AddParameterBlock(para_Line[index], SIZE_LINE, line_parameterization_);
    ordering->AddElementToGroup(para_Line[index], 0);
    for (int k = 0; k < it.used_num; k++) {
      problem.AddResidualBlock(keep(new lineProjectionFactor(it.linefeature_per_frame[k].lineobs)), line_loss_,
                               para_Pose[it.start_frame + k], para_Ex_Pose[0], para_Line[index]);
    }
  }

  ceres::Solver::Options options;
  options.linear_solver_type = ceres::DENSE_SCHUR;
  options.trust_region_strategy_type = ceres::DOGLEG;
  options.max_num_iterations = std::max(1, NUM_ITERATIONS);
  options.function_tolerance = kFunctionTolerance;
  if (SOLVER_TIME > 0) options.max_solver_time_in_seconds = SOLVER_TIME;
  options.num_threads = kSolverThreads;
  if (ordering->GroupSize(0) > 0) {
    options.linear_solver_ordering.reset(ordering);
  } else {
    // Nothing to eliminate: the window's blocks alone.
    delete ordering;
    options.linear_solver_type = ceres::DENSE_NORMAL_CHOLESKY;
  }
  options.logging_type = ceres::SILENT;
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  last_solve_iterations = static_cast<int>(summary.iterations.size());
  last_solve_rejected = 0;
  for (const ceres::IterationSummary& it : summary.iterations) last_solve_rejected += !it.step_is_successful;
  ROS_DEBUG("solve: %d iterations, cost %g -> %g", last_solve_iterations, summary.initial_cost, summary.final_cost);
  if (summary.termination_type == ceres::FAILURE || !std::isfinite(summary.final_cost)) return false;
  for (int i = 0; i <= frame_count; i++)
    if (!allFinite(para_Pose[i], SIZE_POSE) || !allFinite(para_SpeedBias[i], SIZE_SPEEDBIAS)) return false;
  if (!allFinite(para_Ex_Pose[0], SIZE_POSE)) return false;
  for (int i = 0; i < num_points_; i++)
    if (point_usable_[i] && !std::isfinite(para_Feature[i][0])) return false;
  for (int i = 0; i < num_lines_; i++)
    if (line_usable_[i] && !allFinite(para_Line[i], SIZE_LINE)) return false;
  return true;
}

// Position and yaw are not observable: the solve may move the whole window along them. The
// solution is carried back so that the oldest frame keeps its position and yaw from before the
// solve: x ↦ R_d (x − P0') + P0, R_d a turn about the vertical by the yaw lost. Points are
// anchored in their cameras and do not move; world lines move with the poses. Where the oldest
// frame looks straight up or down (pitch near ±90°) yaw is not defined and the whole rotation
// difference is undone instead.
void WindowEstimator::anchorGauge() {
  const Eigen::Matrix3d R0 = poseQuaternion(para_Pose[0]).normalized().toRotationMatrix();
  const Eigen::Vector3d P0(para_Pose[0][0], para_Pose[0][1], para_Pose[0][2]);
  const Eigen::Vector3d ypr_before = Utility::R2ypr(prior_R0_);
  const Eigen::Vector3d ypr_after = Utility::R2ypr(R0);
  Eigen::Matrix3d R_d = Utility::ypr2R(Eigen::Vector3d(ypr_before.x() - ypr_after.x(), 0, 0));
  if (std::abs(std::abs(ypr_before.y()) - 90) < 1.0 || std::abs(std::abs(ypr_after.y()) - 90) < 1.0)
    R_d = prior_R0_ * R0.transpose();
  const Eigen::Vector3d t_d = prior_P0_ - R_d * P0;
  const Eigen::Quaterniond q_d(R_d);

  for (int i = 0; i <= frame_count; i++) {
    const Eigen::Vector3d P(para_Pose[i][0], para_Pose[i][1], para_Pose[i][2]);
    setPose(para_Pose[i], R_d * P + t_d, (q_d * poseQuaternion(para_Pose[i])).normalized());
    const Eigen::Vector3d V = R_d * Eigen::Vector3d(para_SpeedBias[i][0], para_SpeedBias[i][1], para_SpeedBias[i][2]);
    for (int k = 0; k < 3; k++) para_SpeedBias[i][k] = V[k];
  }
  for (int i = 0; i < num_lines_; i++) {
    if (!line_usable_[i]) continue;
    const Vector6d plk = plk_to_pose(orth_to_plk(Eigen::Vector4d(para_Line[i])), R_d, t_d);
    const Eigen::Vector4d orth = plk_to_orth(plk);
    for (int k = 0; k < SIZE_LINE; k++) para_Line[i][k] = orth[k];
  }
}

// ---------------------------------------------------------------------------------------------
// Marginalization

// The oldest frame leaves: its pose and speed-bias, and every point and line anchored in it,
// are marginalized into a prior on what they touch (the next frame's pose and speed-bias, the
// frames that saw those landmarks, the extrinsic and the previous prior's other blocks).
void WindowEstimator::marginalizeOld() {
  FeatureManager& f_manager = estimator.f_manager;
  MarginalizationInfo* info = new MarginalizationInfo();

  if (last_marginalization_info) {
    std::vector<int> drop_set;
    for (size_t i = 0; i < last_marginalization_parameter_blocks.size(); i++) {
      const double* block = last_marginalization_parameter_blocks[i];
      if (block == para_Pose[0] || block == para_SpeedBias[0]) drop_set.push_back(static_cast<int>(i));
    }
    info->addResidualBlockInfo(new ResidualBlockInfo(new MarginalizationFactor(last_marginalization_info), nullptr,
                                                     last_marginalization_parameter_blocks, drop_set));
  }
  if (pre_integrations[1]->sum_dt <= kMaxPreIntegrationTime) {
    info->addResidualBlockInfo(new ResidualBlockInfo(
        new ImuFactor(pre_integrations[1]), nullptr,
        std::vector<double*>{para_Pose[0], para_SpeedBias[0], para_Pose[1], para_SpeedBias[1]},
        std::vector<int>{0, 1}));
  }

  int index = -1;
  for (FeaturePerId& it : f_manager.feature) {
    if (!solvablePoint(it)) continue;
    if (++index >= num_points_) break;
    if (it.start_frame != 0 || !point_usable_[index]) continue;
    const Eigen::Vector3d& pts_i = it.feature_per_frame[0].point;
    for (int k = 1; k < it.used_num; k++) {
      ceres::CostFunction* factor = takePointFactor(it.feature_id, k);
      if (!factor) factor = new ProjectionFactor(pts_i, it.feature_per_frame[k].point);
      info->addResidualBlockInfo(new ResidualBlockInfo(
          factor, point_loss_,
          std::vector<double*>{para_Pose[0], para_Pose[k], para_Ex_Pose[0], para_Feature[index]},
          std::vector<int>{0, 3}));
    }
  }
  index = -1;
  for (lineFeaturePerId& it : f_manager.linefeature) {
    if (!solvableLine(it)) continue;
    if (++index >= num_lines_) break;
    if (it.start_frame != 0 || !line_usable_[index]) continue;
    for (int k = 0; k < it.used_num; k++) {
      info->addResidualBlockInfo(new ResidualBlockInfo(
          new lineProjectionFactor(it.linefeature_per_frame[k].lineobs), line_loss_,
          std::vector<double*>{para_Pose[k], para_Ex_Pose[0], para_Line[index]},
          k == 0 ? std::vector<int>{0, 2} : std::vector<int>{2}));
    }
  }

  std::unordered_map<long, double*> addr_shift;
  for (int i = 1; i <= WINDOW_SIZE; i++) {
    addr_shift[addressKey(para_Pose[i])] = para_Pose[i - 1];
    addr_shift[addressKey(para_SpeedBias[i])] = para_SpeedBias[i - 1];
  }
  for (int i = 0; i < NUM_OF_CAM; i++) addr_shift[addressKey(para_Ex_Pose[i])] = para_Ex_Pose[i];
  replacePrior(info, addr_shift);
  margin_old_count++;
}

// The second-newest frame leaves without its observations (they add little to the newest
// frame's); only the prior's hold on its pose and speed-bias is marginalized. A prior that
// does not name them stays as it is: the slots it names do not move.
void WindowEstimator::marginalizeSecondNew() {
  margin_second_new_count++;
  if (!last_marginalization_info) return;
  std::vector<int> drop_set;
  for (size_t i = 0; i < last_marginalization_parameter_blocks.size(); i++) {
    const double* block = last_marginalization_parameter_blocks[i];
    if (block == para_Pose[WINDOW_SIZE - 1] || block == para_SpeedBias[WINDOW_SIZE - 1])
      drop_set.push_back(static_cast<int>(i));
  }
  if (drop_set.empty()) return;

  MarginalizationInfo* info = new MarginalizationInfo();
  info->addResidualBlockInfo(new ResidualBlockInfo(new MarginalizationFactor(last_marginalization_info), nullptr,
                                                   last_marginalization_parameter_blocks, drop_set));
  std::unordered_map<long, double*> addr_shift;
  for (int i = 0; i <= WINDOW_SIZE; i++) {
    if (i == WINDOW_SIZE - 1) continue;
    const int to = i == WINDOW_SIZE ? i - 1 : i;
    addr_shift[addressKey(para_Pose[i])] = para_Pose[to];
    addr_shift[addressKey(para_SpeedBias[i])] = para_SpeedBias[to];
  }
  for (int i = 0; i < NUM_OF_CAM; i++) addr_shift[addressKey(para_Ex_Pose[i])] = para_Ex_Pose[i];
  replacePrior(info, addr_shift);
}

// Marginalizes `info` (which must hold at least the previous prior or one residual) and makes
// it the prior of the next window; the previous one is released once the new one no longer
// needs it. An info that keeps nothing leaves no prior.
void WindowEstimator::replacePrior(MarginalizationInfo* info, const std::unordered_map<long, double*>& addr_shift) {
  std::vector<double*> blocks;
  if (!info->factors.empty()) {
    info->preMarginalize();
    info->marginalize();
    blocks = info->getParameterBlocks(addr_shift);
  }
  delete last_marginalization_info;
  if (blocks.empty() || info->n == 0) {
    delete info;
    info = nullptr;
    blocks.clear();
  }
  last_marginalization_info = info;
  last_marginalization_parameter_blocks = blocks;
}

// The window problem's factor of observation k (≥ 1) of the point track `feature_id` anchored
// in slot 0, handed over to the caller; null when that problem had none.
ceres::CostFunction* WindowEstimator::takePointFactor(int feature_id, int k) {
  auto found = anchored_point_factors_.find(feature_id);
  if (found == anchored_point_factors_.end() || k > found->second.second) return nullptr;
  ceres::CostFunction*& slot = solve_factors_[found->second.first + k - 1];
  ceres::CostFunction* factor = slot;
  slot = nullptr;
  return factor;
}

void WindowEstimator::releaseSolveFactors() {
  for (ceres::CostFunction* f : solve_factors_) delete f;
  solve_factors_.clear();
  anchored_point_factors_.clear();
}

// ---------------------------------------------------------------------------------------------
// Sliding

void WindowEstimator::slideWindow() {
  if (frame_count != WINDOW_SIZE) return;
  Eigen::Vector3d* Ps = estimator.Ps;
  Eigen::Vector3d* Vs = estimator.Vs;
  Eigen::Matrix3d* Rs = estimator.Rs;
  std_msgs::Header* Headers = estimator.Headers;

  if (estimator.marginalization_flag == Estimator::MARGIN_OLD) {
    const Eigen::Matrix3d back_R0 = Rs[0];
    const Eigen::Vector3d back_P0 = Ps[0];
    for (int i = 0; i < WINDOW_SIZE; i++) {
      std::swap(Rs[i], Rs[i + 1]);
      std::swap(Ps[i], Ps[i + 1]);
      std::swap(Vs[i], Vs[i + 1]);
      std::swap(Headers[i], Headers[i + 1]);
      std::swap(slot_time[i], slot_time[i + 1]);
      std::swap(Bas[i], Bas[i + 1]);
      std::swap(Bgs[i], Bgs[i + 1]);
      std::swap(pre_integrations[i], pre_integrations[i + 1]);
    }
    // The newest slot restarts from the newest state; the leaving frame's pre-integration,
    // which joined it to a frame already gone, is released.
    Headers[WINDOW_SIZE] = Headers[WINDOW_SIZE - 1];
    slot_time[WINDOW_SIZE] = slot_time[WINDOW_SIZE - 1];
    Ps[WINDOW_SIZE] = Ps[WINDOW_SIZE - 1];
    Vs[WINDOW_SIZE] = Vs[WINDOW_SIZE - 1];
    Rs[WINDOW_SIZE] = Rs[WINDOW_SIZE - 1];
    Bas[WINDOW_SIZE] = Bas[WINDOW_SIZE - 1];
    Bgs[WINDOW_SIZE] = Bgs[WINDOW_SIZE - 1];
    delete pre_integrations[WINDOW_SIZE];
    pre_integrations[WINDOW_SIZE] = new IntegrationBase(acc_0_, gyr_0_, Bas[WINDOW_SIZE], Bgs[WINDOW_SIZE]);

    if (estimator.solver_flag == Estimator::INITIAL) {
      // Records of frames older than the window are of no use to the initialization.
      const double t_oldest = slot_time[0];
      for (auto it = all_image_frame.begin(); it != all_image_frame.end() && it->first < t_oldest;) {
        delete it->second.pre_integration;
        it = all_image_frame.erase(it);
      }
      estimator.f_manager.removeBack();
    } else {
      // Cameras of the leaving frame and of the new oldest frame, camera to world.
      const Eigen::Matrix3d R0 = back_R0 * estimator.ric[0];
      const Eigen::Vector3d P0 = back_P0 + back_R0 * estimator.tic[0];
      const Eigen::Matrix3d R1 = Rs[0] * estimator.ric[0];
      const Eigen::Vector3d P1 = Ps[0] + Rs[0] * estimator.tic[0];
      estimator.f_manager.removeBackShiftDepth(R0, P0, R1, P1);
    }
  } else {
    // The newest frame's samples extend the second-newest's pre-integration, which then joins
    // slot WINDOW_SIZE − 2 to the newest frame; the newest frame moves into the freed slot.
    IntegrationBase* newest = pre_integrations[WINDOW_SIZE];
    for (size_t k = 0; k < newest->dt_buf.size(); k++)
      pre_integrations[WINDOW_SIZE - 1]->push_back(newest->dt_buf[k], newest->acc_buf[k], newest->gyr_buf[k]);
    Headers[WINDOW_SIZE - 1] = Headers[WINDOW_SIZE];
    slot_time[WINDOW_SIZE - 1] = slot_time[WINDOW_SIZE];
    Ps[WINDOW_SIZE - 1] = Ps[WINDOW_SIZE];
    Vs[WINDOW_SIZE - 1] = Vs[WINDOW_SIZE];
    Rs[WINDOW_SIZE - 1] = Rs[WINDOW_SIZE];
    Bas[WINDOW_SIZE - 1] = Bas[WINDOW_SIZE];
    Bgs[WINDOW_SIZE - 1] = Bgs[WINDOW_SIZE];
    delete pre_integrations[WINDOW_SIZE];
    pre_integrations[WINDOW_SIZE] = new IntegrationBase(acc_0_, gyr_0_, Bas[WINDOW_SIZE], Bgs[WINDOW_SIZE]);
    estimator.f_manager.removeFront(frame_count);
  }
}

// ---------------------------------------------------------------------------------------------
// Failure handling

WindowEstimator::Failure WindowEstimator::failureDetection() const {
  if (Bas[WINDOW_SIZE].norm() > kMaxAccBias) return Failure::ACC_BIAS;
  if (Bgs[WINDOW_SIZE].norm() > kMaxGyrBias) return Failure::GYR_BIAS;
  if ((estimator.Ps[WINDOW_SIZE] - last_P_newest_).norm() > kMaxPositionJump) return Failure::POSITION_JUMP;
  const double turn = Eigen::AngleAxisd(last_R_newest_.transpose() * estimator.Rs[WINDOW_SIZE]).angle();
  if (turn * 180.0 / M_PI > kMaxRotationJump) return Failure::ROTATION_JUMP;
  return Failure::NONE;
}

void WindowEstimator::resetAfterFailure(Failure failure) {
  ROS_WARN("failure detected (%s) at %.3f: the window restarts empty in INITIAL", failureName(failure),
           estimator.Headers[frame_count].stamp.toSec());
  last_failure = failure;
  reset_count++;
  resetWindow();
  applyExtrinsic();
}
