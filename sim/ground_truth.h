// Ground-truth trajectory files in the text format of the estimator's pose result file, so
// that trajectory-evaluation tools read both alike: one line per pose, eight fields each
// followed by one blank, then a line end; the time in seconds fixed-point with 9 decimals, then
// position x y z and quaternion x y z w fixed-point with 5 decimals; no header line.
#pragma once

#include <string>
#include <vector>

#include <Eigen/Dense>

namespace sim {

struct StampedPose {
  double t = 0.0;
  Eigen::Vector3d p = Eigen::Vector3d::Zero();
  Eigen::Quaterniond q = Eigen::Quaterniond::Identity();
};

/// One line of the file, line end included.
std::string poseLine(double t, const Eigen::Vector3d& p, const Eigen::Quaterniond& q);

/// Writes (replaces) the file at `path`. Throws std::runtime_error naming the path when it
/// cannot be opened or written.
void writePoseFile(const std::string& path, const std::vector<StampedPose>& poses);

/// Reads a file of this format (the estimator's pose result file too): eight numbers per
/// line, blank lines skipped. Throws std::runtime_error naming the path and the line when the
/// file cannot be opened or a line does not hold eight finite numbers.
std::vector<StampedPose> readPoseFile(const std::string& path);

}  // namespace sim
