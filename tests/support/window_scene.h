// Synthetic window for the feature-manager tests and benchmarks (and any test that needs a
// window of frames with known structure).
//
// Trajectory: global frame f is at time t = f · frame_dt; the body moves forward along world x
// at 1 m/s with sideways and vertical waves and small yaw, pitch and roll oscillations
// (all analytic). The camera looks along the body's x axis: x_b = ric · x_c + tic with camera z
// = body x, camera x = −body y, camera y = −body z. A second camera (stereo lines) sits at
// (baseline, 0, 0) in the first camera's frame with the same orientation.
//
// Structure: world points and world segments placed so that every frame of the first window
// (frames 0 .. WINDOW_SIZE) sees them, placed 3 to 9 m ahead of the middle frame; observations are exact projections
// onto the normalised plane (x, y, 1), optionally with Gaussian noise from their own RNG.
// Every random choice comes from an RNG seeded by the options, so a scene is reproducible.
#pragma once

#include <map>
#include <random>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "parameters.h"
#include "utility/line_geometry.h"

namespace mirtal_test {

using PointObservations = std::map<int, std::vector<std::pair<int, Eigen::Vector3d>>>;
using LineObservations = std::map<int, std::vector<std::pair<int, Eigen::Vector4d>>>;
using StereoLineObservations = std::map<int, std::vector<std::pair<int, Vector8d>>>;

/// A world segment by its endpoints.
struct Segment {
  Eigen::Vector3d a;
  Eigen::Vector3d b;
};

struct SceneOptions {
  double frame_dt = 0.1;
  int num_points = 60;
  int num_segments = 20;
  double baseline = 0.12;
  /// Standard deviation of the observation noise on the normalised plane (0: exact).
  double observation_noise = 0.0;
  unsigned structure_seed = 7;
  unsigned noise_seed = 11;
};

class WindowScene {
 public:
  explicit WindowScene(const SceneOptions& options = SceneOptions());

  /// Body-to-world pose of global frame f.
  Eigen::Matrix3d R_w_b(int frame) const;
  Eigen::Vector3d p_w_b(int frame) const;
  /// Camera-to-world pose of global frame f.
  Eigen::Matrix3d R_w_c(int frame) const;
  Eigen::Vector3d p_w_c(int frame) const;

  /// World point into the camera of frame f.
  Eigen::Vector3d toCamera(const Eigen::Vector3d& p_w, int frame) const;
  /// (x, y, 1) of the world point in frame f, without noise.
  Eigen::Vector3d project(const Eigen::Vector3d& p_w, int frame) const;
  /// (x1, y1, x2, y2) of the segment in frame f, without noise.
  Eigen::Vector4d projectSegment(const Segment& s, int frame) const;
  /// The segment in both cameras of frame f, without noise.
  Vector8d projectSegmentStereo(const Segment& s, int frame) const;
  /// World line of a segment as Plücker (a × d, d), d = b − a.
  static Vector6d plucker(const Segment& s);

  /// A random world point seen in frame f at depth in [min_depth, max_depth] and image
  /// coordinates within ±half_fov.
  Eigen::Vector3d randomPointInView(std::mt19937& rng, int frame, double min_depth,
                                    double max_depth, double half_fov) const;
  /// True when the world point is at least 1 m ahead and within ±1.2 in image coordinates.
  bool visible(const Eigen::Vector3d& p_w, int frame) const;

  /// Observation maps of frame f over the scene's points and segments (id = index), with the
  /// configured noise (noise RNG; exact when observation_noise is 0).
  PointObservations pointObservations(int frame);
  LineObservations lineObservations(int frame);
  StereoLineObservations stereoLineObservations(int frame);

  const SceneOptions options;
  Eigen::Matrix3d ric;
  Eigen::Vector3d tic;
  std::vector<Eigen::Vector3d> points;
  std::vector<Segment> segments;
  std::mt19937 structure_rng;
  std::mt19937 noise_rng;

  /// One draw of the observation noise (0 when observation_noise is 0).
  double noise();
};

/// A long sequence of frames with feature births and deaths, as a front end reports them: every
/// frame sees points_per_frame point tracks and lines_per_frame line tracks; each lives for a
/// random number of consecutive frames in [min_life, max_life] (shortened while it would leave
/// the view) and is replaced by a new id, ids increasing. Frames are produced in order.
class FeatureStream {
 public:
  FeatureStream(WindowScene* scene, int points_per_frame, int lines_per_frame, int min_life,
                int max_life, unsigned seed);

  /// Observations of the next frame (0, 1, 2, ...); returns its frame number.
  int next(PointObservations* points, LineObservations* lines);

  const Eigen::Vector3d& pointWorld(int id) const { return point_w_.at(id); }
  const Segment& segmentWorld(int id) const { return segment_w_.at(id); }

 private:
  struct Alive {
    int id;
    int last_frame;
  };
  int lifeInView(int frame, const Eigen::Vector3d& a, const Eigen::Vector3d* b);

  WindowScene* scene_;
  int points_per_frame_, lines_per_frame_, min_life_, max_life_;
  std::mt19937 rng_;
  int frame_ = 0;
  int next_point_id_ = 0;
  int next_line_id_ = 0;
  std::vector<Alive> points_alive_, lines_alive_;
  std::map<int, Eigen::Vector3d> point_w_;
  std::map<int, Segment> segment_w_;
};

/// The host's slot bookkeeping: which global frame each window slot holds and the pose arrays
/// a FeatureManager and its callers read (true poses of the scene). Keep it at a fixed address
/// while a manager points at Rs.
struct WindowPoses {
  int frame_of_slot[WINDOW_SIZE + 1] = {};
  Eigen::Vector3d Ps[WINDOW_SIZE + 1];
  Eigen::Matrix3d Rs[WINDOW_SIZE + 1];
  Eigen::Vector3d tic[NUM_OF_CAM];
  Eigen::Matrix3d ric[NUM_OF_CAM];

  explicit WindowPoses(const WindowScene& scene);
  /// Puts global frame f into slot k.
  void set(int slot, int frame, const WindowScene& scene);
  /// Camera-to-world pose of slot k: Rs[k] · ric[0], Ps[k] + Rs[k] · tic[0].
  Eigen::Matrix3d R_w_c(int slot) const;
  Eigen::Vector3d p_w_c(int slot) const;
  /// The oldest slot leaves: slot k + 1 moves to slot k (the last slot keeps its copy).
  void slideOld();
  /// The second-newest slot leaves: the newest moves into slot WINDOW_SIZE − 1.
  void slideSecondNew();
};

}  // namespace mirtal_test
