// Keyframe store of the whole run and its 4-DoF (x, y, z, yaw) loop pose graph. The host adds
// every keyframe (add), thins the store by travelled distance (downsample), records accepted
// loops (addLoop), corrects the drift after a loop (optimize4DoFLoopPoseGraph) and fetches the
// corrected path and the loop-edge markers for display.
//
// Ownership: the store owns the keyframes it holds and its marker set. downsample deletes the
// keyframes it drops, the destructor deletes those still held and the marker set; erase unlinks
// a keyframe and hands it back to the caller, who owns it from then on.
//
// Locks, always taken in this order (never an earlier one while a later one is held):
//   mPath → mPosegraphVisualization → mOptimiazationPosegraph → mMutexkeyFrameList →
//   a keyframe's own mMutexPose or mLoopInfo.
// The only exception is downsample, which holds the list lock and merely tries the
// optimization lock, so thinning never runs during an optimization. Every walk over the list
// (erase, downsample, updateVisualization, both walks of the pose graph) holds the list lock;
// the pose graph releases it for ceres::Solve. The list lock also guards earliest_loop_index,
// total_length and last_P; t_drift, yaw_drift and r_drift are written under the optimization
// lock; the marker set is changed and published only under mPosegraphVisualization
// (publishPosegraph), so the host publishes it while the loop and pose-graph threads rebuild it.
//
// Angles of the pose graph are degrees ordered (yaw, pitch, roll), R = Rz(yaw) · Ry(pitch) ·
// Rx(roll).
#pragma once

#include <cmath>
#include <list>
#include <map>
#include <mutex>
#include <vector>

#include <Eigen/Dense>
#include <ceres/ceres.h>
#include <nav_msgs/Path.h>
#include <std_msgs/Header.h>

#include "loop-closure/keyframe.h"
#include "utility/CameraPoseVisualization.h"

class KeyFrameDatabase {
 public:
  KeyFrameDatabase();
  /// Deletes every keyframe still held and the marker set.
  ~KeyFrameDatabase();
  KeyFrameDatabase(const KeyFrameDatabase&) = delete;
  KeyFrameDatabase& operator=(const KeyFrameDatabase&) = delete;

  /// Appends pKF (the store takes ownership) and extends total_length to its corrected
  /// position.
  void add(KeyFrame* pKF);
  /// Unlinks pKF without deleting it; pKF must be stored.
  void erase(KeyFrame* pKF);
  int size();
  /// Thins the store by distance along the corrected path; erase_index receives the
  /// global_index of every keyframe deleted. Does nothing while an optimization runs.
  void downsample(std::vector<int>& erase_index);
  /// Corrects the keyframes from the earliest loop partner up to the keyframe of global_index
  /// cur_index (which carries a verified loop) and moves every later keyframe by the drift
  /// found, which is returned as loop_correct_t, loop_correct_r.
  void optimize4DoFLoopPoseGraph(int cur_index, Eigen::Vector3d& loop_correct_t,
                                 Eigen::Matrix3d& loop_correct_r);
  /// First keyframe whose global_index is index; null when there is none.
  KeyFrame* getKeyframe(int index);
  /// The newest keyframe; the store must not be empty.
  KeyFrame* getLastKeyframe();
  /// The keyframe last_index places before the newest; the store must hold more than
  /// last_index keyframes.
  KeyFrame* getLastKeyframe(int last_index);
  /// Appends the global_index of every stored keyframe, oldest first.
  void getKeyframeIndexList(std::vector<int>& keyframe_index_list);
  /// Rebuilds refine_path, total_length and the loop-edge markers from the corrected poses.
  void updateVisualization();
  /// Records a loop of the newest keyframe with the keyframe of global_index loop_index and
  /// adds its loop edge to the markers.
  void addLoop(int loop_index);
  /// A copy of the corrected path.
  nav_msgs::Path getPath();
  /// The marker set. Only the fetch is locked: reading or publishing it through this pointer
  /// races with addLoop and updateVisualization on other threads; use publishPosegraph then.
  CameraPoseVisualization* getPosegraphVisualization();
  /// Publishes the loop-edge markers with header on pub (a visualization_msgs::MarkerArray
  /// topic) under the marker lock.
  void publishPosegraph(ros::Publisher& pub, const std_msgs::Header& header);

  std::list<KeyFrame*> keyFrameList;
  std::mutex mMutexkeyFrameList;
  std::mutex mOptimiazationPosegraph;
  std::mutex mPath;
  std::mutex mPosegraphVisualization;
  /// Smallest global_index of a loop partner recorded so far; −1 while there is none.
  int earliest_loop_index;
  Eigen::Vector3d t_drift;
  double yaw_drift;
  Eigen::Matrix3d r_drift;
  /// Length of the path through the corrected positions, from the origin.
  double total_length;
  Eigen::Vector3d last_P;
  nav_msgs::Path refine_path;
  CameraPoseVisualization* posegraph_visualization;

 private:
  // Lookups for callers that already hold mMutexkeyFrameList.
  KeyFrame* getKeyframeLocked(int index) const;
};

/// a − 360 above 180°, a + 360 below −180°, else a (one step).
template <typename T>
T NormalizeAngle(const T& angle_degrees) {
  if (angle_degrees > T(180.0))
    return angle_degrees - T(360.0);
  else if (angle_degrees < T(-180.0))
    return angle_degrees + T(360.0);
  else
    return angle_degrees;
}

// Ceres's LocalParameterization is deprecated in 2.1 but is the interface the store uses.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
/// Yaw update x ⊞ δ = NormalizeAngle(x + δ), degrees.
class AngleLocalParameterization {
 public:
  template <typename T>
  bool operator()(const T* theta_degrees, const T* delta_theta_degrees,
                  T* theta_degrees_plus_delta) const {
    *theta_degrees_plus_delta = NormalizeAngle(*theta_degrees + *delta_theta_degrees);
    return true;
  }

  /// A new automatic-differentiation parameterization over it, global and local size 1.
  static ceres::LocalParameterization* Create();
};
#pragma GCC diagnostic pop

/// R (9 values, row-major) = Rz(yaw) · Ry(pitch) · Rx(roll), angles in degrees.
template <typename T>
void YawPitchRollToRotationMatrix(const T yaw, const T pitch, const T roll, T R[9]) {
  using std::cos;
  using std::sin;
  const T y = yaw * T(M_PI) / T(180.0);
  const T p = pitch * T(M_PI) / T(180.0);
  const T r = roll * T(M_PI) / T(180.0);

  R[0] = cos(y) * cos(p);
  R[1] = -sin(y) * cos(r) + cos(y) * sin(p) * sin(r);
  R[2] = sin(y) * sin(r) + cos(y) * sin(p) * cos(r);
  R[3] = sin(y) * cos(p);
  R[4] = cos(y) * cos(r) + sin(y) * sin(p) * sin(r);
  R[5] = -cos(y) * sin(r) + sin(y) * sin(p) * cos(r);
  R[6] = -sin(p);
  R[7] = cos(p) * sin(r);
  R[8] = cos(p) * cos(r);
}

namespace detail {
inline double scalarPart(double x) { return x; }
template <int N>
double scalarPart(const ceres::Jet<double, N>& x) {
  return x.a;
}
}  // namespace detail

namespace detail {
/// Cosines and sines of a constant pitch and roll (degrees) as YawWithFixedPitchRollToRotationMatrix
/// takes them for the scalar type T; made once per edge instead of at every evaluation.
struct FixedPitchRoll {
  double cp, sp, cr, sr;
};

template <typename T>
FixedPitchRoll fixedPitchRoll(const double pitch, const double roll) {
  using std::cos;
  using std::sin;
  const double p = scalarPart(T(pitch) * T(M_PI) / T(180.0));
  const double r = scalarPart(T(roll) * T(M_PI) / T(180.0));
  return FixedPitchRoll{cos(p), sin(p), cos(r), sin(r)};
}

/// The two forms an edge evaluates with: plain doubles (cost only) and jets (with Jacobians).
struct EdgeTrig {
  FixedPitchRoll scalar, jet;
  EdgeTrig(double pitch, double roll)
      : scalar(fixedPitchRoll<double>(pitch, roll)), jet(fixedPitchRoll<ceres::Jet<double, 8>>(pitch, roll)) {}
  const FixedPitchRoll& of(double) const { return scalar; }
  template <int N>
  const FixedPitchRoll& of(const ceres::Jet<double, N>&) const {
    return jet;
  }
};

/// The rotation of YawWithFixedPitchRollToRotationMatrix from the constants' cosines and sines.
template <typename T>
void yawWithFixedTrigToRotationMatrix(const T yaw, const FixedPitchRoll& f, T R[9]) {
  using std::cos;
  using std::sin;
  const T y = yaw * T(M_PI) / T(180.0);
  const T cy = cos(y), sy = sin(y);
  const double cp = f.cp, sp = f.sp, cr = f.cr, sr = f.sr;

  R[0] = cy * cp;
  R[1] = -sy * cr + cy * sp * sr;
  R[2] = sy * sr + cy * sp * cr;
  R[3] = sy * cp;
  R[4] = cy * cr + sy * sp * sr;
  R[5] = -cy * sr + sy * sp * cr;
  R[6] = T(-sp);
  R[7] = T(cp * sr);
  R[8] = T(cp * cr);
}

}  // namespace detail

/// YawPitchRollToRotationMatrix with constant pitch and roll (degrees): the edges' form. The products are the
/// general one's in the same order; the constants' sines and cosines are taken once as doubles,
/// which for an automatic-differentiation yaw gives the same values and derivatives at a
/// fraction of the cost (a derivative-free factor contributes only zeros there).
template <typename T>
void YawWithFixedPitchRollToRotationMatrix(const T yaw, const double pitch, const double roll, T R[9]) {
  detail::yawWithFixedTrigToRotationMatrix(yaw, detail::fixedPitchRoll<T>(pitch, roll), R);
}

/// inv_R = Rᵀ (row-major 3 × 3).
template <typename T>
void RotationMatrixTranspose(const T R[9], T inv_R[9]) {
  inv_R[0] = R[0];
  inv_R[1] = R[3];
  inv_R[2] = R[6];
  inv_R[3] = R[1];
  inv_R[4] = R[4];
  inv_R[5] = R[7];
  inv_R[6] = R[2];
  inv_R[7] = R[5];
  inv_R[8] = R[8];
}

/// r_t = R · t (R row-major 3 × 3).
template <typename T>
void RotationMatrixRotatePoint(const T R[9], const T t[3], T r_t[3]) {
  r_t[0] = R[0] * t[0] + R[1] * t[1] + R[2] * t[2];
  r_t[1] = R[3] * t[0] + R[4] * t[1] + R[5] * t[2];
  r_t[2] = R[6] * t[0] + R[7] * t[1] + R[8] * t[2];
}

namespace detail {
/// t_i_ij = w_R_iᵀ · (t_j − t_i): the position t_j in the frame of the pose (t_i, w_R_i), with
/// w_R_i = YawWithFixedPitchRollToRotationMatrix(yaw_i, pitch_i, roll_i), whose constant part
/// comes in `trig`.
template <typename T>
void positionInFrameOf(const T yaw_i, const EdgeTrig& trig, const T* ti, const T* tj, T t_i_ij[3]) {
  T t_w_ij[3];
  t_w_ij[0] = tj[0] - ti[0];
  t_w_ij[1] = tj[1] - ti[1];
  t_w_ij[2] = tj[2] - ti[2];

  T w_R_i[9];
  yawWithFixedTrigToRotationMatrix(yaw_i, trig.of(yaw_i), w_R_i);
  T i_R_w[9];
  RotationMatrixTranspose(w_R_i, i_R_w);
  RotationMatrixRotatePoint(i_R_w, t_w_ij, t_i_ij);
}
}  // namespace detail

// Edge between keyframes i and j over the blocks (yaw_i, t_i, yaw_j, t_j):
//   w_R_i = YawPitchRollToRotationMatrix(yaw_i, pitch_i, roll_i) (computed by
//           YawWithFixedPitchRollToRotationMatrix: the same values and derivatives),
//   r[0..2] = w_R_iᵀ · (t_j − t_i) − (t_x, t_y, t_z),
//   r[3]    = NormalizeAngle(yaw_j − yaw_i − relative_yaw) / 10,
// so ten degrees of yaw weigh as much as one unit of position. (t_x, t_y, t_z) is j's position
// in i's frame; pitch_i and roll_i are i's odometry values, held constant.
struct FourDOFError {
  FourDOFError(double t_x, double t_y, double t_z, double relative_yaw, double pitch_i,
               double roll_i)
      : t_x(t_x), t_y(t_y), t_z(t_z), relative_yaw(relative_yaw), pitch_i(pitch_i), roll_i(roll_i),
        trig(pitch_i, roll_i) {}

  template <typename T>
  bool operator()(const T* const yaw_i, const T* ti, const T* yaw_j, const T* tj,
                  T* residuals) const {
    T t_i_ij[3];
    detail::positionInFrameOf(yaw_i[0], trig, ti, tj, t_i_ij);

    residuals[0] = t_i_ij[0] - T(t_x);
    residuals[1] = t_i_ij[1] - T(t_y);
    residuals[2] = t_i_ij[2] - T(t_z);
    residuals[3] = NormalizeAngle(yaw_j[0] - yaw_i[0] - T(relative_yaw)) / T(10.0);
    return true;
  }

  /// A new automatic-differentiation cost: 4 residuals, blocks of sizes 1, 3, 1, 3.
  static ceres::CostFunction* Create(const double t_x, const double t_y, const double t_z,
                                     const double relative_yaw, const double pitch_i,
                                     const double roll_i) {
    return new ceres::AutoDiffCostFunction<FourDOFError, 4, 1, 3, 1, 3>(
        new FourDOFError(t_x, t_y, t_z, relative_yaw, pitch_i, roll_i));
  }

  double t_x, t_y, t_z;
  double relative_yaw, pitch_i, roll_i;
  detail::EdgeTrig trig;  // cosines and sines of pitch_i and roll_i
};

/// FourDOFError with every residual multiplied by weight (5.0): the loop edges.
struct FourDOFWeightError {
  FourDOFWeightError(double t_x, double t_y, double t_z, double relative_yaw, double pitch_i,
                     double roll_i)
      : t_x(t_x), t_y(t_y), t_z(t_z), relative_yaw(relative_yaw), pitch_i(pitch_i), roll_i(roll_i),
        trig(pitch_i, roll_i) {
    weight = 5.0;
  }

  template <typename T>
  bool operator()(const T* const yaw_i, const T* ti, const T* yaw_j, const T* tj,
                  T* residuals) const {
    T t_i_ij[3];
    detail::positionInFrameOf(yaw_i[0], trig, ti, tj, t_i_ij);

    residuals[0] = (t_i_ij[0] - T(t_x)) * T(weight);
    residuals[1] = (t_i_ij[1] - T(t_y)) * T(weight);
    residuals[2] = (t_i_ij[2] - T(t_z)) * T(weight);
    residuals[3] = NormalizeAngle((yaw_j[0] - yaw_i[0] - T(relative_yaw))) * T(weight) / T(10.0);
    return true;
  }

  /// A new automatic-differentiation cost: 4 residuals, blocks of sizes 1, 3, 1, 3.
  static ceres::CostFunction* Create(const double t_x, const double t_y, const double t_z,
                                     const double relative_yaw, const double pitch_i,
                                     const double roll_i) {
    return new ceres::AutoDiffCostFunction<FourDOFWeightError, 4, 1, 3, 1, 3>(
        new FourDOFWeightError(t_x, t_y, t_z, relative_yaw, pitch_i, roll_i));
  }

  double t_x, t_y, t_z;
  double relative_yaw, pitch_i, roll_i;
  double weight;
  detail::EdgeTrig trig;  // cosines and sines of pitch_i and roll_i
};
