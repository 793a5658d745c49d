// Vision-only structure from motion of the initialization window. From the relative pose of a
// reference frame l and the newest frame it grows the reconstruction by perspective-n-point
// poses and two-view triangulations, triangulates the remaining tracks, and refines all poses
// and points in one bundle adjustment. Everything is expressed in the camera frame of frame l
// and at the scale of the given relative translation.
//
// Conventions inside construct: c_Rotation[i], c_Translation[i] take frame-l camera
// coordinates into camera i, X_i = c_Rotation[i] · X_l + c_Translation[i]; Pose[i] is the 3 × 4
// matrix [c_Rotation[i] | c_Translation[i]]. Outputs: q[i] rotates camera-i coordinates into
// frame l and T[i] is camera i's centre in frame l (q[l] identity, T[l] zero).
#pragma once

#include <map>
#include <utility>
#include <vector>

#include <ceres/ceres.h>
#include <ceres/rotation.h>
#include <Eigen/Dense>

/// One point track offered to the reconstruction.
struct SFMFeature {
  /// True once the point has a 3-D position.
  bool state = false;
  int id = 0;
  /// (window frame index, normalised image point (x/z, y/z)), in the host's order.
  std::vector<std::pair<int, Eigen::Vector2d>> observation;
  /// The point in frame l's camera frame; valid when state is true.
  double position[3] = {0, 0, 0};
  double depth = 0;
};

/// Bundle-adjustment residual of one observation: the normalised projection of
/// camera_R ⊗ point + camera_T minus the observed point. camera_R is a quaternion (w, x, y, z)
/// taking frame-l coordinates into the camera, camera_T the matching translation.
struct ReprojectionError3D {
  ReprojectionError3D(double observed_u, double observed_v) : observed_u(observed_u), observed_v(observed_v) {}

  template <typename T>
  bool operator()(const T* const camera_R, const T* const camera_T, const T* point, T* residuals) const {
    T p[3];
    ceres::QuaternionRotatePoint(camera_R, point, p);
    p[0] += camera_T[0];
    p[1] += camera_T[1];
    p[2] += camera_T[2];
    const T xp = p[0] / p[2];
    const T yp = p[1] / p[2];
    residuals[0] = xp - T(observed_u);
    residuals[1] = yp - T(observed_v);
    return true;
  }

  /// A new auto-differentiated cost (2 residuals; blocks of 4, 3, 3), owning its functor.
  static ceres::CostFunction* Create(const double observed_x, const double observed_y) {
    return new ceres::AutoDiffCostFunction<ReprojectionError3D, 2, 4, 3, 3>(
        new ReprojectionError3D(observed_x, observed_y));
  }

  double observed_u;
  double observed_v;
};

/// Global structure from motion over frames 0 … frame_num − 1.
class GlobalSFM {
 public:
  GlobalSFM();

  /// Reconstructs every frame and every track seen at least twice, relative to frame l
  /// (0 ≤ l < frame_num − 1). (relative_R, relative_T): pose of the newest frame in frame l;
  /// its translation length fixes the scale. q and T point to frame_num entries (q[l], T[l],
  /// q[frame_num − 1], T[frame_num − 1] are written at once, the others on success). On
  /// success every triangulated track is inserted into sfm_tracked_points by id (the map is
  /// never cleared). False when a frame cannot be placed by PnP or the bundle adjustment fails.
  bool construct(int frame_num, Eigen::Quaterniond* q, Eigen::Vector3d* T, int l,
                 const Eigen::Matrix3d relative_R, const Eigen::Vector3d relative_T,
                 std::vector<SFMFeature>& sfm_f, std::map<int, Eigen::Vector3d>& sfm_tracked_points);

  /// Pose of frame i (frame l into camera i) from the triangulated tracks it sees, refined from
  /// the seed (R_initial, P_initial); written only on success. Prints a warning on standard
  /// output with fewer than 15 points; false with fewer than 10 or when the solve fails.
  bool solveFrameByPnP(Eigen::Matrix3d& R_initial, Eigen::Vector3d& P_initial, int i,
                       std::vector<SFMFeature>& sfm_f);

  /// Linear (DLT) triangulation of one point seen at point0 through Pose0 and point1 through
  /// Pose1; no depth or parallax check.
  void triangulatePoint(const Eigen::Matrix<double, 3, 4>& Pose0, const Eigen::Matrix<double, 3, 4>& Pose1,
                        const Eigen::Vector2d& point0, const Eigen::Vector2d& point1, Eigen::Vector3d& point_3d);

  /// Triangulates every untriangulated track observed in both frames (frame0 ≠ frame1).
  void triangulateTwoFrames(int frame0, const Eigen::Matrix<double, 3, 4>& Pose0, int frame1,
                            const Eigen::Matrix<double, 3, 4>& Pose1, std::vector<SFMFeature>& sfm_f);

  /// Number of records of the current construct call.
  int feature_num;
};
