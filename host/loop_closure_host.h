// The host's loop closure beside the window estimator: the loop-detection front (vocabulary,
// bag-of-words database, detector), the keyframe store with its 4-DoF pose graph, and two
// threads of its own.
//
// Window thread (WindowEstimator's image hook, attach): at every image, first the results the
// other threads handed back since the previous image are written into the Estimator (the drift
// correction drift_correct_r / drift_correct_t of the last pose-graph solve, the relocalization
// fields of the last accepted loop); then, when the image left the window as old (MARGIN_OLD)
// in NON_LINEAR state, a keyframe of slot WINDOW_SIZE − 2 is built (odometry pose, corrected
// pose = drift correction applied to it, extrinsic, window points) with that frame's image,
// asked of the image source, and queued; with publishing on, the loop-edge markers, the
// corrected keyframe path (updateLoopPath) and the relocalization result go out whenever they
// changed. The Estimator is read and written on this thread only.
//
// Loop thread: per queued keyframe, BRIEF extraction (the image is released afterwards),
// LoopClosure::startLoopClosure (the keyframe's global_index is its detector entry id: the
// detector's entry count before it; a keyframe that fails before the detector is dropped and
// takes no id), and on a candidate KeyFrame::findConnectionWithOldFrame with empty match lists.
// A loop is accepted when more than MIN_LOOP_NUM matches survive the PnP and, besides, the old
// keyframe's pose that the PnP found reprojects more than MIN_LOOP_NUM of them within the PnP's
// threshold: the solver's final refinement can return a pose far from the one its inliers were
// chosen with. An OpenCV error during detection or verification rejects the candidate. On
// acceptance the relation (the current odometry body position in the frame of the partner's
// PnP pose, and their difference of yaw) is stored with updateLoopConnection, the keyframe
// enters the store, the partner gets is_looped, addLoop records the edge and the pose-graph
// thread is woken. Every keyframe enters the store; once it holds more than MAX_KEYFRAME_NUM
// keyframes it is thinned (downsample) and the thinned entries leave the detector
// (eraseIndex). Loop partners and loop keyframes are never thinned.
//
// Pose-graph thread: after each accepted loop (several loops accepted during one solve lead to
// one further solve, for the newest), optimize4DoFLoopPoseGraph with the store's locks, then
// the display rebuild (updateVisualization); the drift it returns is handed to the window
// thread under a mutex.
//
// A reset of the window estimator starts a new world frame, unrelated to the one the stored
// keyframes and the pose graph's drift are expressed in: from the first image after a reset on,
// no keyframe is queued, no drift or relocalization result is written into the Estimator any
// more, and the Estimator's drift correction is set back to the identity. The map of the
// earlier world frame stays as it is (readable, published).
//
// Lock order: queue_mutex_, graph_mutex_ and handback_mutex_ are never held together, nor
// while a store lock is taken.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/core.hpp>
#include <ros/ros.h>

#include "camera_model/camera.h"
#include "loop-closure/keyframe.h"
#include "loop-closure/keyframe_database.h"
#include "loop-closure/loop_closure.h"

class WindowEstimator;

class LoopClosureHost {
 public:
  /// The image of the frame with the given stamp (seconds, the window's slot time); an empty
  /// image when there is none, and the keyframe is then skipped.
  using ImageSource = std::function<cv::Mat(double stamp)>;

  /// Time of one keyframe on the loop thread, milliseconds.
  struct KeyframeTiming {
    double extraction = 0;    ///< KeyFrame::extractBrief (pattern file, FAST, BRIEF)
    double conversion = 0;    ///< bag-of-words and feature vectors of the descriptors
    double query = 0;         ///< the rest of startLoopClosure: query, islands, geometric check
    double verification = 0;  ///< findConnectionWithOldFrame, 0 without a candidate
    double total() const { return extraction + conversion + query + verification; }
  };
  /// One pose-graph solve.
  struct SolveTiming {
    double ms = 0;   ///< optimize4DoFLoopPoseGraph
    int keyframes = 0;  ///< keyframes in the store at the solve
  };
  /// An accepted loop.
  struct Loop {
    int index = 0, old_index = 0;  ///< global_index of the keyframe and of its partner
    double stamp = 0, old_stamp = 0;
    int matches = 0;  ///< matches left after the PnP
    /// The relation stored with updateLoopConnection: the keyframe's position in its partner's
    /// frame and their difference of yaw (degrees).
    Eigen::Vector3d relative_t = Eigen::Vector3d::Zero();
    double relative_yaw = 0;
  };

  /// Loads the vocabulary for images of image_width × image_height pixels, builds the camera
  /// model from the calibration file (LoopClosure::initCameraModel), creates the store and
  /// starts both threads. The pattern file is read at every keyframe; an unreadable one drops
  /// the keyframe with an error message. Throws what the camera model throws for a bad
  /// calibration file.
  LoopClosureHost(const std::string& vocabulary_file, const std::string& pattern_file,
                  const std::string& calibration_file, int image_width, int image_height);
  /// Stops both threads (stop(false)) if not stopped yet.
  ~LoopClosureHost();
  LoopClosureHost(const LoopClosureHost&) = delete;
  LoopClosureHost& operator=(const LoopClosureHost&) = delete;

  void setImageSource(ImageSource source) { image_source_ = std::move(source); }
  /// Advertises pub_pose_graph ("pose_graph", visualization_msgs::MarkerArray) on n and
  /// publishes from then on; registerPub must have run.
  void advertise(ros::NodeHandle& n);
  /// Installs the image hook on the window estimator (which must outlive the hook's use).
  /// Keyframes are taken until the estimator's next reset.
  void attach(WindowEstimator& window);
  /// The window thread's work of the image at time t (what the hook runs).
  void onImage(WindowEstimator& window, double t);

  /// Ends both threads. With drain, every queued keyframe is processed first and the pose graph
  /// solves once more if a loop is waiting; without, queued keyframes are deleted unprocessed
  /// and a waiting solve is dropped. The store stays readable. Later calls do nothing.
  void stop(bool drain);

  // Results (safe to read while the threads run).
  int keyframesQueued();
  int keyframesProcessed();
  int loopsFound();
  int loopsVerified();
  /// Whether the window estimator was reset since attach (no keyframes are taken since).
  bool worldChanged() const { return world_changed_; }
  std::vector<KeyframeTiming> keyframeTimings();
  std::vector<SolveTiming> solveTimings();
  std::vector<Loop> loops();
  /// Stamp, odometry pose and corrected pose of every stored keyframe, oldest first. Call it
  /// after stop(): the loop thread's thinning deletes keyframes.
  struct StoredPose {
    double stamp = 0;
    Eigen::Vector3d vio_T = Eigen::Vector3d::Zero(), T = Eigen::Vector3d::Zero();
    Eigen::Matrix3d vio_R = Eigen::Matrix3d::Identity(), R = Eigen::Matrix3d::Identity();
  };
  std::vector<StoredPose> storedPoses();

  KeyFrameDatabase& store() { return store_; }

 private:
  void loopThread();
  void poseGraphThread();
  void processKeyframe(std::unique_ptr<KeyFrame> kf);

  const std::string pattern_file_;
  LoopClosure front_;  // loop thread only, after construction
  KeyFrameDatabase store_;
  camera_model::CameraPtr camera_;  // const use from both threads
  ImageSource image_source_;
  bool publish_ = false;
  // Window thread only: the estimator's reset count when attached, and whether a reset has
  // been seen since (the map then belongs to an earlier world frame).
  int resets_at_attach_ = 0;
  bool world_changed_ = false;

  // Window thread → loop thread.
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::unique_ptr<KeyFrame>> queue_;
  bool stop_loop_ = false, drain_ = false;
  int queued_ = 0, processed_ = 0, found_ = 0, verified_ = 0;
  std::vector<KeyframeTiming> keyframe_timings_;
  std::vector<Loop> loops_;

  // Loop thread → pose-graph thread.
  std::mutex graph_mutex_;
  std::condition_variable graph_cv_;
  int pending_index_ = -1;
  bool stop_graph_ = false;
  std::vector<SolveTiming> solve_timings_;

  // Loop and pose-graph threads → window thread.
  std::mutex handback_mutex_;
  bool drift_ready_ = false, relo_ready_ = false, graph_changed_ = false;
  Eigen::Vector3d drift_t_ = Eigen::Vector3d::Zero();
  Eigen::Matrix3d drift_r_ = Eigen::Matrix3d::Identity();
  double relo_stamp_ = 0, relo_index_ = 0, relo_yaw_ = 0;
  Eigen::Vector3d relo_t_ = Eigen::Vector3d::Zero();
  Eigen::Quaterniond relo_q_ = Eigen::Quaterniond::Identity();

  std::mutex stop_mutex_;
  bool stopped_ = false;
  std::thread loop_thread_, graph_thread_;
};
