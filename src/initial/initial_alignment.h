// Visual-inertial alignment of the initialization: corrects the gyroscope bias from the
// disagreement of the visual and the pre-integrated rotations, then solves the velocities, the
// gravity vector and the metric scale by linear least squares and refines the gravity
// direction with its magnitude held at |G|.
//
// Frames: c0 is the camera frame of the structure from motion's reference frame. For a frame,
// R takes its body axes into c0 and T is its camera position in c0 at the visual scale; with
// p_c = TIC[0] the camera position in the body, its body position in metres is s · T − R · p_c.
// For consecutive frames (i, j) of the map, Δt = sum_dt of j's pre-integration, velocities v in
// each frame's own body axes and g the gravity in c0 (the accelerometer measures motion plus g):
//   delta_p = s · R_iᵀ (T_j − T_i) − R_iᵀ R_j p_c + p_c + ½ R_iᵀ g Δt² − v_i Δt
//   delta_v = R_iᵀ R_j v_j − v_i + R_iᵀ g Δt
// The unknowns are stacked as (v_0, …, v_{N−1}, g, 100 · s).
#pragma once

#include <map>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "factor/integration_base.h"

/// One frame seen before the initialization, as the host keeps it in its map ordered by time.
class ImageFrame {
 public:
  ImageFrame() {}
  /// Point observations (feature id → (camera id, normalised point)) and time stamp.
  ImageFrame(const std::map<int, std::vector<std::pair<int, Eigen::Vector3d>>>& _points, double _t)
      : points{_points}, t{_t} {}
  /// Point observations with pixels (normalised point, then u, v); the normalised point is kept.
  ImageFrame(const std::map<int, std::vector<std::pair<int, Eigen::Matrix<double, 5, 1>>>>& _points, double _t)
      : t{_t} {
    for (const auto& id_obs : _points)
      for (const auto& cam_obs : id_obs.second)
        points[id_obs.first].emplace_back(cam_obs.first, cam_obs.second.head<3>());
  }

  std::map<int, std::vector<std::pair<int, Eigen::Vector3d>>> points;
  /// Time stamp in seconds.
  double t = 0;
  /// Body axes into c0.
  Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
  /// Camera position in c0, at the scale of the visual reconstruction.
  Eigen::Vector3d T = Eigen::Vector3d::Zero();
  /// Pre-integration from the previous frame of the map to this one; not owned.
  IntegrationBase* pre_integration = nullptr;
  bool is_key_frame = false;
};

/// Corrects the gyroscope biases (solveGyroscopeBias) and returns LinearAlignment's result.
/// Bgs: the host's WINDOW_SIZE + 1 gyroscope biases, corrected in place.
bool VisualIMUAlignment(std::map<double, ImageFrame>& all_image_frame, Eigen::Vector3d* Bgs, Eigen::Vector3d& g,
                        Eigen::VectorXd& x);

/// Adds the least-squares gyroscope-bias correction to all WINDOW_SIZE + 1 entries of Bgs and
/// re-integrates the pre-integration of every frame but the first at (0, Bgs[0]).
void solveGyroscopeBias(std::map<double, ImageFrame>& all_image_frame, Eigen::Vector3d* Bgs);

/// Velocities, gravity and scale. On success x holds the N velocities, the two tangent weights
/// of the last gravity refinement and the scale s (metres per visual unit), and g the refined
/// gravity of length |G|. On failure (|g| more than 1 from |G|, a negative scale, or a value
/// that is not finite) x holds the linear solution (last entry 100 · s) and g its gravity.
bool LinearAlignment(std::map<double, ImageFrame>& all_image_frame, Eigen::Vector3d& g, Eigen::VectorXd& x);

/// Refines the direction of g (its length is ignored) with the magnitude fixed at |G|; x gets
/// the N velocities, the tangent weights and 100 · s of the last iteration.
void RefineGravity(std::map<double, ImageFrame>& all_image_frame, Eigen::Vector3d& g, Eigen::VectorXd& x);

/// 3 × 2 orthonormal basis (b, c) of the plane perpendicular to g0, with c = g0/|g0| × b.
Eigen::MatrixXd TangentBasis(const Eigen::Vector3d& g0);
