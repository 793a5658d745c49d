// Relative pose of two frames from the points both observe, for the initialization: the
// essential matrix by RANSAC on the normalised image plane, then the cheirality-checked pose.
// Convention: the pose (Rotation, Translation) of the second frame in the first maps
// second-camera points into the first camera, X1 = Rotation · X2 + Translation, so
// Translation is the second camera's centre in the first, of unit length (the scale is
// unknown until the IMU alignment).
#pragma once

#include <utility>
#include <vector>

#include <Eigen/Dense>

/// Relative pose from point correspondences; keeps nothing between calls.
class MotionEstimator {
 public:
  /// corres: (first-frame point, second-frame point) pairs, only components 0 and 1 (x, y on
  /// the normalised plane) read. True when at least 13 points lie in front of both cameras;
  /// Rotation and Translation are written whenever the pose recovery ran (also when false) and
  /// left untouched for fewer than 15 pairs or when RANSAC finds no model.
  bool solveRelativeRT(const std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>>& corres,
                       Eigen::Matrix3d& Rotation, Eigen::Vector3d& Translation);
};
