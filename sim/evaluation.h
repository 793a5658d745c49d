// Trajectory errors of an estimate against the simulator's ground truth, as a visual-inertial
// estimate allows them to be measured: its world frame is fixed only up to a yaw about the
// vertical and a translation (gravity fixes roll and pitch, the IMU fixes the scale), so the
// estimate is first aligned by the 4-DoF transform x ↦ Rz(ψ) · x + t that brings its
// positions closest to the truth's in the least-squares sense, then compared.
//
// Closed form of the alignment: with centroids p̄ (estimate) and q̄ (truth) and centred
// positions p'_k, q'_k, the yaw maximising Σ q'_kᵀ · Rz(ψ) · p'_k is
//   ψ = atan2(Σ (p'x q'y − p'y q'x), Σ (p'x q'x + p'y q'y)),   t = q̄ − Rz(ψ) · p̄
// (z is untouched by the turn). The scale error comes from the same centred sets:
//   s = Σ q'_kᵀ · Rz(ψ) · p'_k / Σ |p'_k|²   (truth ≈ s · estimate; 1 for a metric estimate).
// Gravity error: the angle between the vertical seen in the estimated body frame, R_estᵀ · z,
// and in the true one, R_trueᵀ · z; a yaw alignment does not change it.
#pragma once

#include <string>
#include <vector>

#include <Eigen/Dense>

#include "sim/ground_truth.h"

namespace sim {

/// x ↦ Rz(yaw) · x + t.
struct YawTranslation {
  double yaw = 0.0;  ///< radians
  Eigen::Vector3d t = Eigen::Vector3d::Zero();
  Eigen::Matrix3d rotation() const;
  Eigen::Vector3d apply(const Eigen::Vector3d& x) const { return rotation() * x + t; }
};

/// The least-squares yaw and translation taking `estimate` onto `truth` (same length, paired by
/// index). Throws std::invalid_argument for lengths that differ or are zero.
YawTranslation alignYawTranslation(const std::vector<Eigen::Vector3d>& estimate,
                                   const std::vector<Eigen::Vector3d>& truth);

struct TrajectoryError {
  int matched = 0;              ///< estimated poses with a ground-truth pose at their time
  YawTranslation alignment;     ///< estimate → truth
  double rmse = 0.0;            ///< m, aligned positions against the truth
  double max_error = 0.0;       ///< m, largest aligned position error
  double distance = 0.0;        ///< m, travelled by the truth from the first to the last matched pose
  double scale = 1.0;           ///< truth ≈ scale · estimate about the centroids
  double gravity_mean_deg = 0.0;  ///< mean angle between estimated and true verticals
  double gravity_max_deg = 0.0;
  /// rmse as a share of the distance travelled (NaN without distance).
  double relative() const;
};

/// Pairs each estimated pose with the ground-truth pose of the same time (within
/// `time_tolerance` seconds; unmatched estimates are skipped), aligns and measures. Throws
/// std::invalid_argument when fewer than 2 poses match.
TrajectoryError trajectoryError(const std::vector<StampedPose>& estimate, const std::vector<StampedPose>& truth,
                                double time_tolerance = 1e-4);

}  // namespace sim
