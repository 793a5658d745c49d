// A simulated visual-inertial sequence: the lap trajectory through one of the scenes, the IMU
// samples, and per frame the point and line observations a front end would hand to the
// estimator, with their ground truth; images of any frame on demand.
//
// Observations (camera id 0, the shape the feature manager takes):
//   points: feature id → (x, y, 1, u, v): the pixel (u, v) of the landmark with Gaussian noise
//           of `pixel_noise` pixels per axis, and (x, y) that noisy pixel lifted to the
//           normalised plane through the camera model;
//   lines:  feature id → (x1, y1, x2, y2): the endpoints of the segment clipped to the image,
//           each moved by pixel noise in the image and lifted the same way.
// Tracking: a feature keeps its id for as long as it stays visible in consecutive frames; once
// out of view (or during the dropout) its track ends and it gets a new id when it is seen again.
// Each frame keeps every continuing track and fills up to the budgets with new features: points
// in random order, at least min_point_distance pixels from every point already kept (the
// spread of a corner tracker's mask), lines longest first. Point and line ids are counted
// separately from 0.
//
// Random sources (one generator each, from `seed`): accelerometer and gyroscope noise and bias
// walks (see imu.h), point pixel noise, line pixel noise and the tracker's choices; the scene
// has its own seed. The same options give identical sequences.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/core.hpp>

#include "sim/ground_truth.h"
#include "sim/imu.h"
#include "sim/renderer.h"
#include "sim/scene.h"
#include "sim/settings.h"
#include "sim/trajectory.h"
#include "sim/view.h"

namespace sim {

using PointObservation = Eigen::Matrix<double, 5, 1>;
using PointObservations = std::map<int, std::vector<std::pair<int, PointObservation>>>;
using LineObservations = std::map<int, std::vector<std::pair<int, Eigen::Vector4d>>>;

/// The time span [start, end) in seconds.
struct Interval {
  double start = 0.0;
  double end = 0.0;
  bool contains(double t) const { return t >= start && t < end; }
};

struct Options {
  SceneKind scene = SceneKind::ROOM;
  std::optional<std::uint64_t> scene_seed;  ///< default: defaultSceneSeed(scene)
  double duration = 30.0;                   ///< seconds; frames and samples from t = 0 to it
  std::uint64_t seed = 1;                   ///< noise and tracker choices
  double pixel_noise = 0.5;                 ///< pixels, standard deviation per axis
  int max_points = 150;                     ///< point budget per frame
  int max_lines = 40;                       ///< line budget per frame
  bool points_only = false;                 ///< no line observations at all
  std::optional<Interval> dropout;          ///< frames in this span carry no features
  bool imu_noise = true;                    ///< false: exact IMU readings, constant biases
  double imu_rate = 200.0;                  ///< Hz
  double frame_rate = 20.0;                 ///< Hz
  Eigen::Vector3d acc_bias = Eigen::Vector3d(0.03, -0.02, 0.04);    ///< m/s² at t = 0
  Eigen::Vector3d gyr_bias = Eigen::Vector3d(0.004, -0.003, 0.005); ///< rad/s at t = 0
  double min_point_distance = 25.0;         ///< pixels between newly added and kept points
  ViewLimits limits;
};

/// One camera frame: its true state and its observations.
struct Frame {
  int index = 0;
  double t = 0.0;
  Eigen::Matrix3d R_w_b = Eigen::Matrix3d::Identity();  ///< true body-to-world rotation
  Eigen::Vector3d p_w_b = Eigen::Vector3d::Zero();      ///< true body position
  Eigen::Vector3d v_w_b = Eigen::Vector3d::Zero();      ///< true body velocity
  Eigen::Matrix3d R_w_c = Eigen::Matrix3d::Identity();  ///< true camera-to-world rotation
  Eigen::Vector3d p_w_c = Eigen::Vector3d::Zero();      ///< true camera position
  Eigen::Vector3d ba = Eigen::Vector3d::Zero();         ///< true biases at t
  Eigen::Vector3d bg = Eigen::Vector3d::Zero();
  PointObservations points;
  LineObservations lines;
  std::map<int, int> point_landmarks;  ///< point id → index into Scene::points
  std::map<int, int> line_segments;    ///< line id → index into Scene::segments
};

class Simulator {
 public:
  /// Reads the settings file (see Settings::load) and simulates the whole sequence. Throws
  /// SettingsError or camera_model::CalibrationError for a bad file and std::invalid_argument
  /// for bad options (negative duration, noise or budgets, rates not positive, a dropout that
  /// ends before it starts).
  Simulator(const std::string& settings_path, const Options& options);
  Simulator(const Settings& settings, const Options& options);

  const Options& options() const { return options_; }
  const Settings& settings() const { return settings_; }
  const Scene& scene() const { return scene_; }
  const Trajectory& trajectory() const { return trajectory_; }
  const std::vector<ImuSample>& imu() const { return imu_; }
  const std::vector<Frame>& frames() const { return frames_; }
  /// Gravity vector of the accelerometer model, (0, 0, g_norm).
  Eigen::Vector3d gravity() const { return Eigen::Vector3d(0, 0, settings_.g_norm); }

  /// The IMU samples with t0 < t ≤ t1, in time order.
  std::vector<ImuSample> imuBetween(double t0, double t1) const;
  /// True camera-to-world pose at time t.
  std::pair<Eigen::Matrix3d, Eigen::Vector3d> cameraPose(double t) const;
  /// What the camera of the settings sees at a camera-to-world pose (no tracking, no noise).
  CameraView view(const Eigen::Matrix3d& R_w_c, const Eigen::Vector3d& p_w_c) const;

  /// The image of a frame (or of any camera pose) through the settings' camera. The renderer,
  /// with its ray cache, is built on first use; rendering may run on several threads at once.
  cv::Mat render(const Frame& frame) const;
  cv::Mat render(const Eigen::Matrix3d& R_w_c, const Eigen::Vector3d& p_w_c) const;
  const Renderer& renderer() const;

  /// True body poses at the frame times.
  std::vector<StampedPose> groundTruth() const;
  /// groundTruth() written with writePoseFile.
  void writeGroundTruth(const std::string& path) const;

 private:
  void simulateFrames();

  Settings settings_;
  Options options_;
  Scene scene_;
  Trajectory trajectory_;
  std::vector<ImuSample> imu_;
  std::vector<Frame> frames_;
  mutable std::once_flag renderer_once_;
  mutable std::unique_ptr<Renderer> renderer_;
};

}  // namespace sim
