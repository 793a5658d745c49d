// Keyframes that carry a pose and nothing to describe, for the tests of the keyframe store and
// the pose graph: a blank 4 × 4 image and a BRIEF pattern path that names no file, so nothing
// is ever extracted from them.
#pragma once

#include <Eigen/Dense>
#include <opencv2/core.hpp>

#include "loop-closure/keyframe.h"

namespace mirtal_test {

/// A BRIEF pattern path that names no file (the keyframe keeps the pointer: static storage).
inline constexpr const char* NO_PATTERN_FILE = "/nonexistent/pattern.yaml";

/// A new keyframe whose odometry and corrected poses are both (p, R), with its header time and
/// global_index. The caller owns it until it hands it to a store.
inline KeyFrame* makePoseKeyFrame(int global_index, const Eigen::Vector3d& p,
                                  const Eigen::Matrix3d& R = Eigen::Matrix3d::Identity(), double header = 0.0) {
  cv::Mat image(4, 4, CV_8UC1, cv::Scalar(0));
  KeyFrame* kf = new KeyFrame(header, p, R, p, R, image, NO_PATTERN_FILE);
  kf->global_index = global_index;
  return kf;
}

}  // namespace mirtal_test
