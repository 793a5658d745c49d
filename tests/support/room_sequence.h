// A synthetic sequence for the host tests and benchmarks: the analytic trajectory of
// ImuTrajectory (an ellipse of 4 × 3 m with height and attitude waves and a slow turn) inside a
// room of world points and segments on its walls, floor and ceiling and of points floating in
// the room away from the path; IMU samples with white
// noise and slowly walking biases; per-frame observations on the normalised plane of a
// 752 × 480 pinhole camera of focal length FOCAL_LENGTH, with pixel noise.
//
// Frames: the body pose follows ImuTrajectory; the camera looks along the body's x axis
// (x_b = ric · x_c + tic, camera z = body x, camera x = −body y, camera y = −body z).
// Ids: a landmark gets a new id every time it comes into view, so that an id lives exactly
// while its feature stays in view, as a front end reports it. Lines are observed only while
// both endpoints are in view. Noise model of the IMU (per sample of length dt):
//   acc = ideal + ba + n_a, n_a ~ N(0, acc_n²);  ba ← ba + N(0, (acc_w · dt)²), the same for
// the gyroscope, which is the discrete model of IntegrationBase's noise matrix.
// Every random stream has its own seed: the structure, the IMU noise, the pixel noise.
#pragma once

#include <map>
#include <random>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "support/imu_trajectory.h"
#include "utility/line_geometry.h"

namespace mirtal_test {

struct RoomOptions {
  double imu_rate = 200;
  double camera_rate = 20;
  /// Room: |x|, |y| ≤ half_size, floor and ceiling at ±half_height.
  double half_size = 6.0;
  double half_height = 2.5;
  int num_points = 1500;
  /// Share of the points floating inside the room (furniture, clutter) rather than on its
  /// surfaces; they give the depth spread that separates rotation from translation.
  double clutter = 0.5;
  int num_segments = 450;
  double pixel_noise = 1.0;  // standard deviation, pixels at FOCAL_LENGTH
  bool imu_noise = true;
  double acc_n = 0.09, gyr_n = 6.0e-3, acc_w = 3.5e-4, gyr_w = 2.5e-5;
  Eigen::Vector3d ba = Eigen::Vector3d(0.05, -0.03, 0.08);
  Eigen::Vector3d bg = Eigen::Vector3d(0.004, -0.003, 0.002);
  unsigned structure_seed = 3;
  unsigned imu_seed = 5;
  unsigned pixel_seed = 9;
};

struct ImuReading {
  double t;
  Eigen::Vector3d acc, gyr;
};

struct RoomFrame {
  double t;
  std::map<int, std::vector<std::pair<int, Eigen::Vector3d>>> points;
  std::map<int, std::vector<std::pair<int, Eigen::Vector4d>>> lines;
};

/// True body state and biases at one instant.
struct TrueState {
  Eigen::Vector3d p, v;
  Eigen::Matrix3d R;
  Eigen::Vector3d ba, bg;
};

class RoomSequence {
 public:
  explicit RoomSequence(const RoomOptions& options = RoomOptions());

  /// IMU readings after the last one returned, up to and including time t (the first call
  /// starts at time 0). Biases walk as the readings are made.
  std::vector<ImuReading> imuUntil(double t);
  /// Observations of camera frame k (time k / camera_rate); frames must be asked in order.
  RoomFrame frame(int k);
  /// Drops every observation of frame k (ids restart when the features come back).
  void blackout(RoomFrame* frame);

  TrueState truth(double t) const;
  double frameTime(int k) const { return k / options.camera_rate; }

  const RoomOptions options;
  ImuTrajectory trajectory;
  Eigen::Matrix3d ric;
  Eigen::Vector3d tic;
  std::vector<Eigen::Vector3d> points;
  std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> segments;

 private:
  bool inView(const Eigen::Vector3d& p_c) const;
  Eigen::Vector3d toCamera(const Eigen::Vector3d& p_w, double t) const;

  std::mt19937 imu_rng_, pixel_rng_;
  long imu_index_ = 0;
  Eigen::Vector3d ba_, bg_;
  std::map<long, std::pair<Eigen::Vector3d, Eigen::Vector3d>> bias_at_;  // sample index → biases
  std::vector<int> point_id_, segment_id_;  // current id, −1 when out of view
  int next_point_id_ = 0, next_line_id_ = 0;
  int last_frame_ = -1;
};

}  // namespace mirtal_test
