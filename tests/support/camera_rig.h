// A camera riding on the analytic IMU trajectory, for the initialization tests: the camera
// looks along the body's x axis, turned a few degrees about every axis and offset from the IMU
// (a non-trivial extrinsic), and observes random world points on its normalised image plane.
// Frames: x_b = ric · x_c + tic, x_w = R_w_b(t) · x_b + p_w_b(t), the body pose being the
// trajectory's. Relative poses (R, T) of a camera B in a camera A map B-coordinates into A,
// X_A = R · X_B + T.
#pragma once

#include <random>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "support/imu_trajectory.h"

namespace mirtal_test {

/// Pairs of normalised points (x, y, 1) of the same world point in two frames.
using Correspondences = std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>>;

class CameraRig {
 public:
  explicit CameraRig(const ImuTrajectory& trajectory = ImuTrajectory());

  /// Camera-to-world pose at time t.
  Eigen::Matrix3d R_w_c(double t) const;
  Eigen::Vector3d p_w_c(double t) const;
  /// Pose of the camera at time b in the camera at time a.
  Eigen::Matrix3d relativeRotation(double a, double b) const;
  Eigen::Vector3d relativeTranslation(double a, double b) const;

  /// A world point into the camera at time t.
  Eigen::Vector3d toCamera(const Eigen::Vector3d& p_w, double t) const;
  /// True when the point is at least min_depth ahead and within ±half_fov on the normalised plane.
  bool visible(const Eigen::Vector3d& p_w, double t, double min_depth = 0.5, double half_fov = 1.0) const;
  /// (x, y, 1) of the point at time t, each coordinate with Gaussian noise of standard deviation
  /// sigma (normalised units; 0: exact).
  Eigen::Vector3d observe(const Eigen::Vector3d& p_w, double t, double sigma, std::mt19937& rng) const;

  /// n random world points in front of the camera at times[0] (depth in [min_depth, max_depth],
  /// within ±half_fov), each also visible at every other time of the list.
  std::vector<Eigen::Vector3d> pointsSeenBy(const std::vector<double>& times, int n, double min_depth,
                                            double max_depth, double half_fov, std::mt19937& rng) const;
  /// Correspondence list (frame at a first) of the points, with observation noise sigma.
  Correspondences correspondences(const std::vector<Eigen::Vector3d>& points, double a, double b, double sigma,
                                  std::mt19937& rng) const;

  ImuTrajectory trajectory;
  Eigen::Matrix3d ric;
  Eigen::Vector3d tic;
};

/// Angle in degrees of the rotation Aᵀ · B.
double rotationAngleDeg(const Eigen::Matrix3d& A, const Eigen::Matrix3d& B);
/// Angle in degrees between two non-zero vectors.
double angleDeg(const Eigen::Vector3d& a, const Eigen::Vector3d& b);

}  // namespace mirtal_test
