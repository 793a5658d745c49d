// Point and line tracks of the 11-frame sliding window (slots 0 oldest .. WINDOW_SIZE newest).
// The host adds every frame's observations (addFeatureCheckParallax, which also answers whether
// the frame is a keyframe), gives new tracks a depth or a 3-D line (triangulate,
// triangulateLine), exchanges inverse depths and orthonormal lines with its solver in the order
// of the solvable tracks, drops failed and outlier tracks, and re-indexes the tracks when a frame
// leaves the window. One caller at a time; nothing here locks.
//
// Conventions. A track's k-th observation belongs to slot start_frame + k. The camera of slot k
// has the camera-to-world pose R_k = Rs[k] · ric[0], t_k = Ps[k] + Rs[k] · tic[0]. A point
// track's estimated_depth is the z depth in the camera of start_frame (the point there is the
// first observation's `point` times the depth); a line track's line_plucker (n, v) lives in the
// camera of start_frame. Observations are on the normalised image plane (z = 1).
//
// Solvable tracks, taken in list order, index every exchanged vector and matrix:
//   points: used_num ≥ 2, start_frame < WINDOW_SIZE − 2;
//   lines:  used_num ≥ LINE_MIN_OBS, start_frame < WINDOW_SIZE − 2, is_triangulation set.
// Every operation that applies these rules first rewrites used_num as the observation count.
#pragma once

#include <list>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "parameters.h"
#include "utility/line_geometry.h"

/// One observation of a point.
class FeaturePerFrame {
 public:
  /// From the normalised point (x, y, z), normally z = 1.
  explicit FeaturePerFrame(const Eigen::Vector3d& _point);
  /// From (x, y, z, u, v): normalised point and pixel.
  explicit FeaturePerFrame(const Eigen::Matrix<double, 5, 1>& _point);

  Eigen::Vector3d point;
  Eigen::Vector2d uv;
  double z;
  bool is_used;
  double parallax;
  Eigen::MatrixXd A;
  Eigen::VectorXd b;
  double dep_gradient;
};

/// One point track.
class FeaturePerId {
 public:
  FeaturePerId(int _feature_id, int _start_frame);

  /// Last slot of the track: start_frame + observations − 1.
  int endFrame() const;

  const int feature_id;
  int start_frame;
  std::vector<FeaturePerFrame> feature_per_frame;
  int used_num;
  bool is_outlier;
  bool is_margin;
  /// z depth in the camera of start_frame; −1 until triangulated.
  double estimated_depth;
  /// 0 not solved yet, 1 solved, 2 failed.
  int solve_flag;
  Eigen::Vector3d gt_p;
};

/// One observation of a line: segment endpoints (x1, y1, x2, y2) on the normalised plane.
class lineFeaturePerFrame {
 public:
  explicit lineFeaturePerFrame(const Eigen::Vector4d& line);
  /// First four values: this camera; last four: the same segment in the second camera.
  explicit lineFeaturePerFrame(const Vector8d& line);

  Eigen::Vector4d lineobs;
  Eigen::Vector4d lineobs_R;
  double z;
  bool is_used;
  double parallax;
  Eigen::MatrixXd A;
  Eigen::VectorXd b;
  double dep_gradient;
};

/// One line track.
class lineFeaturePerId {
 public:
  lineFeaturePerId(int _feature_id, int _start_frame);

  /// Last slot of the track: start_frame + observations − 1.
  int endFrame() const;

  const int feature_id;
  int start_frame;
  std::vector<lineFeaturePerFrame> linefeature_per_frame;
  int used_num;
  bool is_outlier;
  bool is_margin;
  bool is_triangulation;
  /// Plücker line (n, v) in the camera of start_frame; meaningful once is_triangulation is set.
  Vector6d line_plucker;
  Eigen::Vector4d obs_init;
  Eigen::Vector4d obs_j;
  Vector6d line_plk_init;
  /// World endpoints written by the monocular triangulation.
  Eigen::Vector3d ptw1;
  Eigen::Vector3d ptw2;
  Eigen::Vector3d tj_;
  Eigen::Matrix3d Rj_;
  Eigen::Vector3d ti_;
  Eigen::Matrix3d Ri_;
  /// Times the window slide carried the line to a new first frame.
  int removed_cnt;
  /// Observations ever appended, including those removed later.
  int all_obs_cnt;
  int solve_flag;
};

class FeatureManager {
 public:
  /// Binds the manager to the host's WINDOW_SIZE + 1 body rotations (kept by address).
  explicit FeatureManager(const Eigen::Matrix3d _Rs[]);

  /// Copies NUM_OF_CAM camera-to-body rotations.
  void setRic(const Eigen::Matrix3d _ric[]);
  /// Erases every point track; line tracks stay.
  void clearState();

  /// Number of solvable point tracks.
  int getFeatureCount();
  /// Number of solvable line tracks.
  int getLineFeatureCount();

  /// One row per solvable line track: the orthonormal line carried into the world.
  Eigen::MatrixXd getLineOrthVector(const Eigen::Vector3d Ps[], const Eigen::Vector3d tic[],
                                    const Eigen::Matrix3d ric[]);
  /// Inverse of getLineOrthVector with the body rotations R given here.
  void setLineOrth(Eigen::MatrixXd x, const Eigen::Vector3d P[], const Eigen::Matrix3d R[],
                   const Eigen::Vector3d tic[], const Eigen::Matrix3d ric[]);
  /// One row per solvable line track: the orthonormal line in the camera of start_frame.
  Eigen::MatrixXd getLineOrthVectorInCamera();
  /// Unit-norm Plücker lines from camera-frame orthonormal rows.
  void setLineOrthInCamera(Eigen::MatrixXd x);

  /// Mean distance on the normalised plane of the endpoints of obs to the image of the world
  /// line line_w in the camera whose camera-to-world pose is (Rwc, twc).
  double reprojection_error(Eigen::Vector4d obs, Eigen::Matrix3d Rwc, Eigen::Vector3d twc,
                            Vector6d line_w);
  /// Erases solvable line tracks that fail the endpoint, length or reprojection test.
  void removeLineOutlier(const Eigen::Vector3d Ps[], const Eigen::Vector3d tic[],
                         const Eigen::Matrix3d ric[]);
  /// Erases triangulated line tracks with ≥ 2 observations that fail the endpoint or length
  /// test in the camera of start_frame.
  void removeLineOutlier();

  /// Appends the observations of slot frame_count; true when the frame is a keyframe.
  bool addFeatureCheckParallax(
      int frame_count,
      const std::map<int, std::vector<std::pair<int, Eigen::Vector3d>>>& image);
  bool addFeatureCheckParallax(
      int frame_count, const std::map<int, std::vector<std::pair<int, Eigen::Vector3d>>>& image,
      const std::map<int, std::vector<std::pair<int, Eigen::Vector4d>>>& lines);
  bool addFeatureCheckParallax(
      int frame_count,
      const std::map<int, std::vector<std::pair<int, Eigen::Matrix<double, 5, 1>>>>& image,
      const std::map<int, std::vector<std::pair<int, Eigen::Vector4d>>>& lines);
  bool addFeatureCheckParallax(
      int frame_count, const std::map<int, std::vector<std::pair<int, Eigen::Vector3d>>>& image,
      const std::map<int, std::vector<std::pair<int, Vector8d>>>& lines);

  /// Debug dump of the point tracks; asserts their invariants.
  void debugShow();
  /// Observation pairs of every point track seen in both slots (frame_count_l ≤ frame_count_r).
  std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> getCorresponding(int frame_count_l,
                                                                            int frame_count_r);

  /// Depth = 1 / x(n) of the n-th solvable point track; solve_flag 2 if negative, else 1.
  void setDepth(const Eigen::VectorXd& x);
  /// Erases the point tracks with solve_flag 2.
  void removeFailures();
  /// Depth = 1 / x(n) of the n-th solvable point track; solve_flag untouched.
  void clearDepth(const Eigen::VectorXd& x);
  /// Inverse depths of the solvable point tracks.
  Eigen::VectorXd getDepthVector();
  /// Linear triangulation of the point tracks that have no positive depth yet.
  void triangulate(const Eigen::Vector3d Ps[], const Eigen::Vector3d tic[],
                   const Eigen::Matrix3d ric[]);
  /// Monocular: line from the first observation and the most oblique later one.
  void triangulateLine(const Eigen::Vector3d Ps[], const Eigen::Vector3d tic[],
                       const Eigen::Matrix3d ric[]);
  /// Stereo: line from both cameras of the first observation (second camera at
  /// (baseline, 0, 0), same orientation), then removeLineOutlier().
  void triangulateLine(double baseline);

  /// The oldest slot leaves; depths and lines move into each track's new first camera.
  /// (marg_R, marg_P): camera-to-world pose of the leaving camera; (new_R, new_P): of the
  /// camera that becomes slot 0.
  void removeBackShiftDepth(Eigen::Matrix3d marg_R, Eigen::Vector3d marg_P,
                            Eigen::Matrix3d new_R, Eigen::Vector3d new_P);
  /// The oldest slot leaves; depths and lines are not moved.
  void removeBack();
  /// The slot frame_count − 1 leaves (frame_count = WINDOW_SIZE); the newest takes its place.
  /// Other values of frame_count are outside the design: a track reaching slot frame_count − 1
  /// may then not hold slot WINDOW_SIZE − 1, which stops the process by assertion.
  void removeFront(int frame_count);
  /// Break point: logs at fatal level and stops the process.
  void removeOutlier();
  /// Erases the point tracks whose feature_id is in outlierIndex.
  void removeOutlier(std::set<int>& outlierIndex);

  std::list<FeaturePerId> feature;
  std::list<lineFeaturePerId> linefeature;
  /// Point tracks continued by the latest addFeatureCheckParallax call.
  int last_track_num;

 private:
  /// Distance on the normalised plane between the track's observations in slots
  /// frame_count − 2 and frame_count − 1 (0 when not a number).
  double compensatedParallax2(const FeaturePerId& it_per_id, int frame_count);

  const Eigen::Matrix3d* Rs;
  Eigen::Matrix3d ric[NUM_OF_CAM];
};
