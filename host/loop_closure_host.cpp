/*
 * Runs loop closure beside a sliding-window estimator, on two threads of its own. The image hook
 * turns window slots into keyframes and queues them; the loop thread describes each one, looks for
 * an old match, verifies it geometrically and stores the keyframe. An accepted loop goes back to
 * the window as a relocalisation and wakes the pose-graph thread, whose solve yields a new drift
 * correction. Both results wait under handback_mutex_ until the next image, so the estimator is
 * written only inside the hook. queue_mutex_ guards the queue and the loop thread's statistics,
 * graph_mutex_ the waiting index and the solve timings.
 */
#include "host/loop_closure_host.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <ros/console.h>
#include <visualization_msgs/MarkerArray.h>

#include "host/window_estimator.h"
#include "parameters.h"
#include "utility/utility.h"
#include "utility/visualization.h"

namespace {

using Clock = std::chrono::steady_clock;

// Degrees into (−180, 180].
double wrapDegrees(double a) {
  while (a > 180.0) a -= 360.0;
  while (a <= -180.0) a += 360.0;
  // The upper end is included and the lower one is not: −180 becomes 180, and 190 becomes −170.
  return a;
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The matches that the old keyframe's pose found by the PnP really explains: world point in
// the old camera in front of it and within the PnP's threshold (10 pixels at FOCAL_LENGTH) of
// the old keyframe's normalised observation. The PnP's final refinement can leave a pose far
// from the one its inliers were chosen with (on the simulated room, metres off with over a
// hundred "inliers"); such a loop would tear the pose graph apart.
int reprojectedMatches(const KeyFrame& kf, const std::vector<cv::Point2f>& measurements_old_norm,
                       const Eigen::Vector3d& PnP_T_old, const Eigen::Matrix3d& PnP_R_old) {
  // Body pose in the world combined with the camera's extrinsic gives the camera's pose in the
  // world; its inverse is applied to each point below.
  const Eigen::Matrix3d R_w_c = PnP_R_old * kf.qic;
  const Eigen::Vector3d T_w_c = PnP_R_old * kf.tic + PnP_T_old;
  const double threshold = 10.0 / FOCAL_LENGTH;
  int good = 0;
  // Entry k of both lists must belong to the same match; the shorter list bounds the loop.
  for (size_t k = 0; k < measurements_old_norm.size() && k < kf.point_clouds_matched.size(); k++) {
    const Eigen::Vector3d p = R_w_c.transpose() * (kf.point_clouds_matched[k] - T_w_c);
    // Written as a negated comparison so that a NaN depth is skipped too, along with points behind
    // the camera or almost in its plane.
    if (!(p.z() > 1e-6)) continue;
    const double dx = p.x() / p.z() - measurements_old_norm[k].x, dy = p.y() / p.z() - measurements_old_norm[k].y;
    good += std::hypot(dx, dy) < threshold;
  }
  return good;
}

// Detector's level for the feature vectors (the LoopClosure parameters' di_levels).
const int kDirectIndexLevels = 2;

}  // namespace

LoopClosureHost::LoopClosureHost(const std::string& vocabulary_file, const std::string& pattern_file,
                                 const std::string& calibration_file, int image_width, int image_height)
    : pattern_file_(pattern_file), front_(vocabulary_file.c_str(), image_width, image_height) {
  // The camera must be loaded before camera_ is copied and before the threads start, since they
  // may use front_ and camera_ as soon as they run.
  front_.initCameraModel(calibration_file);
  camera_ = front_.demo.detector.m_camera;
  loop_thread_ = std::thread(&LoopClosureHost::loopThread, this);
  graph_thread_ = std::thread(&LoopClosureHost::poseGraphThread, this);
}

// Waiting keyframes are dropped, but work in progress is finished, because the joins must complete
// before the members the threads use are destroyed.
LoopClosureHost::~LoopClosureHost() { stop(false); }

void LoopClosureHost::advertise(ros::NodeHandle& n) {
  pub_pose_graph = n.advertise<visualization_msgs::MarkerArray>("pose_graph", 1000);
  // Without this call results still reach the estimator; only the publishing at the end of onImage
  // is skipped.
  publish_ = true;
}

void LoopClosureHost::attach(WindowEstimator& window) {
  // The count at this moment marks the world frame that the stored keyframes belong to; onImage
  // compares against it to notice a reset.
  resets_at_attach_ = window.reset_count;
  world_changed_ = false;
  // The hook captures this object by pointer, so the window must not call it after this object is
  // gone.
  window.setImageHook([this](WindowEstimator& w, double t) { onImage(w, t); });
}

void LoopClosureHost::stop(bool drain) {
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    // Only the first call does the work; a later one returns at once, whatever its drain argument.
    if (stopped_) return;
    stopped_ = true;
  }
  {
    // The flags change under the mutex the waiting thread uses for its test, so the wake-up cannot
    // fall between its test and its sleep.
    std::lock_guard<std::mutex> lock(queue_mutex_);
    stop_loop_ = true;
    drain_ = drain;
  }
  queue_cv_.notify_all();
  // The loop thread is joined first because it is the one that posts indices to the pose graph;
  // when draining, its last accepted loop can then still be solved.
  loop_thread_.join();
  {
    std::lock_guard<std::mutex> lock(graph_mutex_);
    stop_graph_ = true;
    // Withdraws a solve that has not begun; one already running completes before the join returns.
    if (!drain) pending_index_ = -1;
  }
  graph_cv_.notify_all();
  graph_thread_.join();
  // Keyframes never handed to the loop thread's processing are dropped here.
  std::lock_guard<std::mutex> lock(queue_mutex_);
  queue_.clear();
}

// ---------------------------------------------------------------------------------------------
// Window thread

void LoopClosureHost::onImage(WindowEstimator& window, double t) {
  Estimator& estimator = window.estimator;
  // Runs once per attach, at the first image after a reset: the drift correction was computed for
  // the former world frame and does not apply to the new one.
  if (!world_changed_ && window.reset_count != resets_at_attach_) {
    world_changed_ = true;
    estimator.drift_correct_r.setIdentity();
    estimator.drift_correct_t.setZero();
    ROS_WARN("loop closure: the estimator was reset into a new world frame; the %d keyframes taken so far "
             "stay in their own map and no further keyframe is taken",
             keyframesQueued());
  }
  bool publish_graph = false, publish_relo = false;
  {
    std::lock_guard<std::mutex> lock(handback_mutex_);
    // Repeated at every image after a reset, since the threads may still deliver results for
    // keyframes queued before it.
    if (world_changed_) drift_ready_ = relo_ready_ = false;
    // Taken before the keyframe is built below, so that its corrected pose already uses the newest
    // drift.
    if (drift_ready_) {
      estimator.drift_correct_t = drift_t_;
      estimator.drift_correct_r = drift_r_;
      drift_ready_ = false;
    }
    if (relo_ready_) {
      estimator.relo_frame_stamp = relo_stamp_;
      estimator.relo_frame_index = relo_index_;
      estimator.relo_relative_t = relo_t_;
      estimator.relo_relative_q = relo_q_;
      estimator.relo_relative_yaw = relo_yaw_;
      relo_ready_ = false;
      publish_relo = true;
    }
    publish_graph = graph_changed_;
    graph_changed_ = false;
  }

  // Slots run from 0 to WINDOW_SIZE, so this is the third newest; with a WINDOW_SIZE of 10 it
  // would be slot 8.
  const int slot = WINDOW_SIZE - 2;
  if (!world_changed_ && estimator.solver_flag == Estimator::NON_LINEAR &&
      estimator.marginalization_flag == Estimator::MARGIN_OLD && window.frame_count == WINDOW_SIZE) {
    const double stamp = window.slot_time[slot];
    // An unset image source yields an empty image and so takes the same path as a missing one.
    cv::Mat image = image_source_ ? image_source_(stamp) : cv::Mat();
    if (image.empty()) {
      ROS_WARN("no image for the keyframe at %.6f; it is left out of loop closure", stamp);
    } else {
      const Eigen::Vector3d vio_T = estimator.Ps[slot];
      const Eigen::Matrix3d vio_R = estimator.Rs[slot];
      // The keyframe gets both poses: the raw odometry pose, and this one with the drift
      // correction applied from the left.
      const Eigen::Vector3d cur_T = estimator.drift_correct_r * vio_T + estimator.drift_correct_t;
      const Eigen::Matrix3d cur_R = estimator.drift_correct_r * vio_R;
      std::unique_ptr<KeyFrame> kf(new KeyFrame(stamp, vio_T, vio_R, cur_T, cur_R, image, pattern_file_.c_str()));
      kf->setExtrinsic(estimator.tic[0], estimator.ric[0]);
      // Done here and not on the loop thread because it reads the estimator, which this thread is
      // using.
      kf->buildKeyFrameFeatures(estimator, camera_);
      {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        // Once stopping has begun the keyframe is neither queued nor counted, and the unique_ptr
        // frees it.
        if (!stop_loop_) {
          queue_.push_back(std::move(kf));
          queued_++;
        }
      }
      queue_cv_.notify_one();
    }
  }

  if (!publish_) return;
  std_msgs::Header header;
  header.stamp = ros::Time(t);
  header.frame_id = "world";
  if (publish_graph) {
    store_.publishPosegraph(pub_pose_graph, header);
    updateLoopPath(store_.getPath());
  }
  if (publish_relo) pubRelocalization(estimator);
}

// ---------------------------------------------------------------------------------------------
// Loop thread

void LoopClosureHost::loopThread() {
  for (;;) {
    std::unique_ptr<KeyFrame> kf;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      queue_cv_.wait(lock, [this] { return stop_loop_ || !queue_.empty(); });
      // Without draining the thread leaves at once; with it, only when the queue has run empty.
      if (stop_loop_ && (!drain_ || queue_.empty())) return;
      kf = std::move(queue_.front());
      queue_.pop_front();
    }
    // Called with the queue unlocked, so a slow keyframe does not hold up onImage.
    processKeyframe(std::move(kf));
  }
}

// Detection, verification, storing, hand-back and thinning follow one another for a single
// keyframe. Each return path raises processed_ by one, so dropped keyframes count as processed
// too.
void LoopClosureHost::processKeyframe(std::unique_ptr<KeyFrame> kf) {
  KeyframeTiming timing;
  Clock::time_point start = Clock::now();
  try {
    kf->extractBrief(kf->image);
  } catch (const std::string& e) {
    ROS_ERROR("keyframe at %.6f left out of loop closure: %s", kf->header, e.c_str());
    std::lock_guard<std::mutex> lock(queue_mutex_);
    processed_++;
    // Leaving before the detector is asked means that a dropped keyframe takes no entry id, so
    // detector ids and stored keyframes stay in step.
    return;
  }
  timing.extraction = msSince(start);
  // Verification and the store need only the keypoints and descriptors from here on.
  kf->image.release();

  // The conversion is timed on a conversion of its own: startLoopClosure converts the same
  // descriptors again, and the rest of its time is the query and the geometric check.
  start = Clock::now();
  {
    BoW::BowVector v;
    BoW::FeatureVector f;
    front_.demo.detector.getDatabase()->getVocabulary()->transform(kf->descriptors, v, f, kDirectIndexLevels);
  }
  timing.conversion = msSince(start);

  // The detector's entry count is the id of the entry this keyframe becomes.
  const auto* database = front_.demo.detector.getDatabase();
  kf->global_index = static_cast<int>(database->size());
  std::vector<cv::Point2f> cur_pts, old_pts;
  int old_index = -1;
  bool found = false;
  start = Clock::now();
  try {
    found = front_.startLoopClosure(kf->keypoints, kf->descriptors, cur_pts, old_pts, old_index);
  } catch (const std::exception& e) {
    // An OpenCV error in the geometric check: no loop. The keyframe keeps its entry if the
    // detector made it, and is dropped otherwise.
    ROS_ERROR("loop detection of the keyframe at %.6f failed: %s", kf->header, e.what());
    found = false;
    // With 7 entries before the call the keyframe's index is 7: a size of 8 now means its entry
    // exists and it must be stored as well, while 7 means there is none.
    if (static_cast<int>(database->size()) != kf->global_index + 1) {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      processed_++;
      return;
    }
  }
  // A total of 12 ms with a 3 ms conversion leaves 9 ms; the clamp covers a separately timed
  // conversion that took longer than the whole call.
  timing.query = std::max(0.0, msSince(start) - timing.conversion);

  bool accepted = false;
  // The pointer is used only before the downsampling further down, which may remove the keyframe
  // behind it.
  KeyFrame* old_kf = found ? store_.getKeyframe(old_index) : nullptr;
  Loop loop;
  Eigen::Vector3d relative_t = Eigen::Vector3d::Zero();
  Eigen::Quaterniond relative_q = Eigen::Quaterniond::Identity();
  double relative_yaw = 0;
  if (found && !old_kf) ROS_WARN("loop candidate %d of keyframe %d is no longer stored", old_index, kf->global_index);
  if (old_kf) {
    start = Clock::now();
    std::vector<cv::Point2f> measurements_old, measurements_old_norm;
    Eigen::Vector3d PnP_T_old;
    Eigen::Matrix3d PnP_R_old;
    bool verified = true;
    try {
      kf->findConnectionWithOldFrame(old_kf, measurements_old, measurements_old_norm, PnP_T_old, PnP_R_old, camera_);
    } catch (const std::exception& e) {
      ROS_WARN("verification of loop %d - %d failed: %s", kf->global_index, old_index, e.what());
      verified = false;
    }
    timing.verification = msSince(start);
    // Both counts must exceed MIN_LOOP_NUM, so equality is not enough. The order matters: the old
    // pose is read only when the verification did not throw and left enough matches.
    if (verified && static_cast<int>(measurements_old.size()) > MIN_LOOP_NUM &&
        reprojectedMatches(*kf, measurements_old_norm, PnP_T_old, PnP_R_old) > MIN_LOOP_NUM) {
      accepted = true;
      // The partner's pose in the current world against the current odometry pose: the current
      // keyframe's position in the partner's frame and their difference of yaw.
      Eigen::Vector3d vio_T;
      Eigen::Matrix3d vio_R;
      kf->getOriginPose(vio_T, vio_R);
      relative_t = PnP_R_old.transpose() * (vio_T - PnP_T_old);
      relative_q = Eigen::Quaterniond(PnP_R_old.transpose() * vio_R).normalized();
      // Yaws of 175 and −175 differ by 350 before wrapping and by −10 after it.
      relative_yaw = wrapDegrees(Utility::R2ypr(vio_R).x() - Utility::R2ypr(PnP_R_old).x());
      kf->detectLoop(old_index);
      // Written while the keyframe still belongs to this thread alone, before the store makes it
      // reachable for the pose-graph thread.
      kf->updateLoopConnection(relative_t, relative_q, relative_yaw);
      loop.index = kf->global_index;
      loop.old_index = old_index;
      loop.stamp = kf->header;
      loop.old_stamp = old_kf->header;
      loop.matches = static_cast<int>(measurements_old.size());
      loop.relative_t = relative_t;
      loop.relative_yaw = relative_yaw;
      ROS_INFO("loop accepted: keyframe %d with %d, %d matches", loop.index, old_index, loop.matches);
    }
  }

  const int index = kf->global_index;
  const double stamp = kf->header;
  // Ownership passes to the store and kf is null from here on, hence the copies of index and stamp
  // above. It must be stored before its index is posted for a solve.
  store_.add(kf.release());
  if (accepted) {
    old_kf->is_looped = true;
    store_.addLoop(old_index);
    {
      std::lock_guard<std::mutex> lock(handback_mutex_);
      // A second loop accepted before the next image overwrites this one; the window receives only
      // the latest.
      relo_ready_ = true;
      graph_changed_ = true;
      relo_stamp_ = stamp;
      relo_index_ = old_index;
      relo_t_ = relative_t;
      relo_q_ = relative_q;
      relo_yaw_ = relative_yaw;
    }
    {
      std::lock_guard<std::mutex> lock(graph_mutex_);
      // A single place, not a queue: if 40 still waits when 52 is posted, only 52 is solved for.
      pending_index_ = index;
    }
    graph_cv_.notify_one();
  }

  if (store_.size() > MAX_KEYFRAME_NUM) {
    std::vector<int> erase_index;
    store_.downsample(erase_index);
    // The detector has to forget the same entries, or it could go on proposing keyframes that the
    // store no longer holds.
    if (!erase_index.empty()) front_.eraseIndex(erase_index);
  }

  std::lock_guard<std::mutex> lock(queue_mutex_);
  processed_++;
  // Counts every candidate the detector returned, including one whose keyframe was gone or failed
  // verification; verified_ counts the accepted ones.
  found_ += found;
  verified_ += accepted;
  keyframe_timings_.push_back(timing);
  if (accepted) loops_.push_back(loop);
}

// ---------------------------------------------------------------------------------------------
// Pose-graph thread

void LoopClosureHost::poseGraphThread() {
  for (;;) {
    int index = -1;
    {
      std::unique_lock<std::mutex> lock(graph_mutex_);
      graph_cv_.wait(lock, [this] { return stop_graph_ || pending_index_ >= 0; });
      // Tests the index and not the stop flag, so an index left by a draining stop is still solved
      // before the thread ends.
      if (pending_index_ < 0) return;  // stopping, nothing waits
      index = pending_index_;
      // Cleared before the solve, so a loop accepted while it runs can post its own index and
      // start another round.
      pending_index_ = -1;
    }
    Eigen::Vector3d t;
    Eigen::Matrix3d r;
    const Clock::time_point start = Clock::now();
    store_.optimize4DoFLoopPoseGraph(index, t, r);
    SolveTiming timing;
    timing.ms = msSince(start);
    timing.keyframes = store_.size();
    // Must come before graph_changed_ is set, as that flag makes onImage publish what the store
    // has prepared.
    store_.updateVisualization();
    {
      std::lock_guard<std::mutex> lock(handback_mutex_);
      drift_t_ = t;
      drift_r_ = r;
      drift_ready_ = true;
      graph_changed_ = true;
    }
    // Taken after handback_mutex_ has been released, so this thread does not hold both locks at
    // once.
    std::lock_guard<std::mutex> lock(graph_mutex_);
    solve_timings_.push_back(timing);
  }
}

// ---------------------------------------------------------------------------------------------
// Results

int LoopClosureHost::keyframesQueued() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  // Counts the keyframes ever queued, not the current length of the queue.
  return queued_;
}
int LoopClosureHost::keyframesProcessed() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return processed_;
}
int LoopClosureHost::loopsFound() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return found_;
}
int LoopClosureHost::loopsVerified() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return verified_;
}
std::vector<LoopClosureHost::KeyframeTiming> LoopClosureHost::keyframeTimings() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  // Returns a copy made under the lock, so the caller can read it while the thread appends.
  // Keyframes dropped early have no entry, so it can be shorter than the processed count.
  return keyframe_timings_;
}
std::vector<LoopClosureHost::Loop> LoopClosureHost::loops() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return loops_;
}
std::vector<LoopClosureHost::SolveTiming> LoopClosureHost::solveTimings() {
  // The pose-graph thread appends under this mutex, not under queue_mutex_ as for the other
  // results.
  std::lock_guard<std::mutex> lock(graph_mutex_);
  return solve_timings_;
}

std::vector<LoopClosureHost::StoredPose> LoopClosureHost::storedPoses() {
  std::vector<int> indices;
  // Indices and keyframes are fetched in separate calls, so while the threads run the result is
  // not a snapshot of one moment.
  store_.getKeyframeIndexList(indices);
  std::vector<StoredPose> poses;
  for (int index : indices) {
    KeyFrame* kf = store_.getKeyframe(index);
    if (!kf) continue;  // thinned meanwhile
    StoredPose p;
    p.stamp = kf->header;
    kf->getOriginPose(p.vio_T, p.vio_R);
    kf->getPose(p.T, p.R);
    poses.push_back(p);
  }
  return poses;
}
