// Loop-closure record of one window frame, the frame in slot WINDOW_SIZE − 2. The host builds
// it with the frame's odometry pose and image, gives it the extrinsic (setExtrinsic), lets it
// collect that slot's window points (buildKeyFrameFeatures) and their BRIEF descriptors
// (extractBrief), and hands it to the keyframe store. Loop verification against an old
// keyframe (findConnectionWithOldFrame and its three stages) lives here too.
//
// Frames: (vio_T_w_i, vio_R_w_i) is the odometry pose and (T_w_i, R_w_i) the loop-corrected
// pose of the body in the world, x_w = R · x_b + T; (qic, tic) takes camera coordinates into
// the body, x_b = qic · x_c + tic.
//
// Threads: mMutexPose guards the two poses, mLoopInfo guards loop_info. The loop flags
// (has_loop, loop_index, update_loop_info, is_looped) are atomics, because the host's loop
// thread writes them while the pose-graph thread and the store's thinning read them;
// updateLoopConnection stores loop_info before it raises update_loop_info, so a reader that
// sees the flag set reads a complete loop_info. Every other field is filled on one thread
// before the keyframe is shared and only read afterwards.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <boost/dynamic_bitset.hpp>
#include <opencv2/core/core.hpp>
#include <opencv2/features2d/features2d.hpp>
#include <ros/assert.h>

#include "camera_model/camera.h"
#include "loop-closure/BoWVision/BRIEF.h"

class Estimator;

/// Describes an image's keypoints: FAST corners of the image plus given points.
template <class TDescriptor>
class FeatureExtractor {
 public:
  virtual ~FeatureExtractor() = default;
  /// keys: the corners followed by one keypoint per window point (same order); descriptors:
  /// one per key.
  virtual void operator()(const cv::Mat& im, std::vector<cv::Point2f> window_pts,
                          std::vector<cv::KeyPoint>& keys,
                          std::vector<TDescriptor>& descriptors) const = 0;
};

/// BRIEF with the tests of a pattern file: an OpenCV FileStorage file whose keys "x1", "x2",
/// "y1", "y2" hold integer sequences (test i compares the pixel at (x1[i], y1[i]) from the
/// keypoint with the one at (x2[i], y2[i])); the descriptor length is their common length.
class BriefExtractor : public FeatureExtractor<BoWVision::BRIEF::bitset> {
 public:
  /// Reads the pattern file. Throws the string "Could not open file " + path when it cannot be
  /// opened, and "Invalid pattern file " + path when it cannot be parsed or its four sequences
  /// are missing, empty or of different lengths.
  explicit BriefExtractor(const std::string& pattern_file);

  /// FAST corners (threshold 20, non-maximum suppression), then the window points as keypoints
  /// (size 0, angle −1), all described on the smoothed grey image.
  void operator()(const cv::Mat& im, std::vector<cv::Point2f> window_pts,
                  std::vector<cv::KeyPoint>& keys,
                  std::vector<BoWVision::BRIEF::bitset>& descriptors) const override;

  BoWVision::BRIEF m_brief;
};

/// Keeps the elements of v whose status byte is non-zero, in their order. v and status have
/// the same length.
template <typename T>
void reduceVector(std::vector<T>& v, std::vector<uchar> status) {
  ROS_ASSERT(v.size() == status.size());
  size_t j = 0;
  for (size_t i = 0; i < v.size(); i++)
    if (status[i]) v[j++] = v[i];
  v.resize(j);
}

/// True when pt, rounded to the nearest pixel, lies at least 1 pixel inside a COL × ROW image:
/// 1 ≤ x < COL − 1 and 1 ≤ y < ROW − 1.
bool inBorder(const cv::Point2f& pt, int COL, int ROW);

class KeyFrame {
 public:
  /// Odometry pose (vio_T_w_i, vio_R_w_i) and corrected pose (cur_T_w_i, cur_R_w_i) of the body
  /// in the world; the image is shared, not copied; the pattern path is kept as a pointer and
  /// must outlive the keyframe. All lists empty, all loop flags false.
  KeyFrame(double _header, Eigen::Vector3d _vio_T_w_i, Eigen::Matrix3d _vio_R_w_i,
           Eigen::Vector3d _cur_T_w_i, Eigen::Matrix3d _cur_R_w_i, cv::Mat& _image,
           const char* _brief_pattern_file);

  KeyFrame(const KeyFrame&) = delete;
  KeyFrame& operator=(const KeyFrame&) = delete;

  /// Camera-to-body translation and rotation; call before buildKeyFrameFeatures.
  void setExtrinsic(Eigen::Vector3d T, Eigen::Matrix3d R);

  /// Collects the window points seen in slot WINDOW_SIZE − 2: pixel (through m_camera),
  /// normalised coordinates, track id and world position; rewrites every point track's
  /// used_num as its observation count. Reads the Estimator without a lock.
  void buildKeyFrameFeatures(Estimator& estimator, const camera_model::CameraPtr& m_camera);

  /// BRIEF keypoints and descriptors of the image with a fresh extractor on the pattern file
  /// (read at every call): FAST corners followed by the window points (measurements), whose
  /// keypoints and descriptors also go to window_keypoints and window_descriptors. Call after
  /// buildKeyFrameFeatures. The pattern file's string errors propagate, leaving everything as
  /// it was.
  void extractBrief(cv::Mat& image);

  /// Stage 1 of loop verification: for every window point, the old keypoint of least Hamming
  /// distance within 200 pixels; unmatched points are dropped from measurements_old and the
  /// three _matched lists. measurements_old_norm and m_camera are not used.
  void searchByDes(std::vector<cv::Point2f>& measurements_old,
                   std::vector<cv::Point2f>& measurements_old_norm,
                   const std::vector<boost::dynamic_bitset<>>& descriptors_old,
                   const std::vector<cv::KeyPoint>& keypoints_old,
                   const camera_model::CameraPtr& m_camera);

  /// Old keypoint of least Hamming distance (below 128) inside the open square of half side
  /// area_size around center_cur; the lowest index wins ties. True when one is found; then its
  /// position is written to best_match.
  bool searchInAera(cv::Point2f center_cur, float area_size,
                    const boost::dynamic_bitset<> window_descriptor,
                    const std::vector<boost::dynamic_bitset<>>& descriptors_old,
                    const std::vector<cv::KeyPoint>& keypoints_old, cv::Point2f& best_match);

  /// Stage 2: fundamental-matrix RANSAC on virtual-pinhole pixels (focal length
  /// FOCAL_LENGTH, principal point at this keyframe's image centre), when at least 8 matches
  /// remain; fills measurements_old_norm with the old pixels' normalised coordinates.
  void FundmantalMatrixRANSAC(std::vector<cv::Point2f>& measurements_old,
                              std::vector<cv::Point2f>& measurements_old_norm,
                              const camera_model::CameraPtr& m_camera);

  /// Stage 3: PnP RANSAC of point_clouds_matched against measurements_old_norm, started from
  /// this keyframe's odometry camera pose; PnP_T_old, PnP_R_old become the old keyframe's body
  /// pose in this keyframe's world (with this keyframe's extrinsic). Outliers are dropped.
  void PnPRANSAC(std::vector<cv::Point2f>& measurements_old,
                 std::vector<cv::Point2f>& measurements_old_norm, Eigen::Vector3d& PnP_T_old,
                 Eigen::Matrix3d& PnP_R_old);

  /// Full verification against old_kf: stage 1, stage 2, and stage 3 when more than
  /// MIN_LOOP_NUM matches remain. The two output lists are cleared first; on return they hold
  /// the surviving matches (old pixels and their normalised coordinates), parallel to the
  /// _matched lists. PnP_T_old, PnP_R_old are written only when stage 3 runs. Always true:
  /// the caller judges the loop by the number of matches.
  bool findConnectionWithOldFrame(const KeyFrame* old_kf,
                                  std::vector<cv::Point2f>& measurements_old,
                                  std::vector<cv::Point2f>& measurements_old_norm,
                                  Eigen::Vector3d& PnP_T_old, Eigen::Matrix3d& PnP_R_old,
                                  const camera_model::CameraPtr& m_camera);

  /// Corrected pose, under mMutexPose.
  void updatePose(const Eigen::Vector3d& _T_w_i, const Eigen::Matrix3d& _R_w_i);
  void getPose(Eigen::Vector3d& _T_w_i, Eigen::Matrix3d& _R_w_i);
  /// Odometry pose, under mMutexPose.
  void updateOriginPose(const Eigen::Vector3d& _T_w_i, const Eigen::Matrix3d& _R_w_i);
  void getOriginPose(Eigen::Vector3d& _T_w_i, Eigen::Matrix3d& _R_w_i);

  /// Records a verified loop: loop_info = (t, q.w, q.x, q.y, q.z, yaw in degrees) under
  /// mLoopInfo, then has_loop and update_loop_info become true.
  void updateLoopConnection(Eigen::Vector3d relative_t, Eigen::Quaterniond relative_q,
                            double relative_yaw);
  /// Translation of the verified loop; requires update_loop_info.
  Eigen::Vector3d getLoopRelativeT();
  /// Relative yaw of the verified loop in degrees; requires update_loop_info.
  double getLoopRelativeYaw();

  /// Records a loop candidate: has_loop = true, loop_index = index.
  void detectLoop(int index);
  /// Clears has_loop and update_loop_info; loop_index and loop_info stay.
  void removeLoop();

  /// Number of differing bits; a and b have equal length.
  int HammingDis(const boost::dynamic_bitset<>& a, const boost::dynamic_bitset<>& b) const;

  /// False when center lies outside [0, COL] × [0, ROW]; otherwise whether pt lies in the open
  /// square of half side area_size around center.
  bool inAera(cv::Point2f pt, cv::Point2f center, float area_size) const;

  double header;
  std::vector<Eigen::Vector3d> point_clouds, point_clouds_matched;
  std::vector<cv::Point2f> measurements, measurements_matched;
  std::vector<cv::Point2f> pts_normalize;
  std::vector<int> features_id;
  std::vector<int> features_id_matched;
  std::vector<boost::dynamic_bitset<>> descriptors;
  std::vector<cv::KeyPoint> keypoints;

  /// Keyframe id given by the host (−1 until then): unique, non-negative, increasing in the
  /// order of KeyFrameDatabase::add, equal to the detector entry id.
  int global_index;
  cv::Mat image;
  Eigen::Matrix3d qic;
  Eigen::Vector3d tic;
  int COL, ROW;
  bool use_retrive;

  std::atomic<bool> has_loop;
  /// global_index of the loop partner; −1 until detectLoop.
  std::atomic<int> loop_index;
  std::atomic<bool> update_loop_info;
  std::atomic<bool> is_looped;

  /// Position in the pose-graph arrays of the last optimization that included this keyframe;
  /// −1 before.
  int resample_index;
  const char* BRIEF_PATTERN_FILE;

 private:
  Eigen::Vector3d T_w_i;
  Eigen::Matrix3d R_w_i;
  Eigen::Vector3d vio_T_w_i;
  Eigen::Matrix3d vio_R_w_i;
  std::mutex mMutexPose;
  std::mutex mLoopInfo;

 public:
  /// Keypoints and descriptors of the window points (the tail of keypoints and descriptors),
  /// parallel to measurements after extractBrief.
  std::vector<cv::KeyPoint> window_keypoints;
  std::vector<boost::dynamic_bitset<>> window_descriptors;

 private:
  /// (t.x, t.y, t.z, q.w, q.x, q.y, q.z, relative yaw in degrees); zero until set.
  Eigen::Matrix<double, 8, 1> loop_info;
};
