/*
 * Turns poses into text lines and back. writePoseFile joins the lines made by poseLine and
 * readPoseFile parses them, so the field order in both must change together. Values return
 * rounded, so a quaternion read back may be slightly off unit length.
 */
#include "sim/ground_truth.h"

#include <cmath>
#include <fstream>
#include <ios>
#include <sstream>
#include <stdexcept>

namespace sim {

std::string poseLine(double t, const Eigen::Vector3d& p, const Eigen::Quaterniond& q) {
  std::ostringstream out;
  out.setf(std::ios::fixed, std::ios::floatfield);
  out.precision(9);
  out << t << ' ';
  out.precision(5);
  out << p.x() << ' ' << p.y() << ' ' << p.z() << ' ' << q.x() << ' ' << q.y() << ' ' << q.z() << ' ' << q.w() << ' '
      << '\n';
  return out.str();
}

void writePoseFile(const std::string& path, const std::vector<StampedPose>& poses) {
  std::ofstream file(path, std::ios::out | std::ios::trunc);
  if (!file.is_open()) throw std::runtime_error("ground truth file \"" + path + "\" cannot be opened for writing");
  for (const StampedPose& s : poses) file << poseLine(s.t, s.p, s.q);
  // Buffered output may fail only when flushed, so the stream is checked after this.
  file.flush();
  if (!file) throw std::runtime_error("ground truth file \"" + path + "\" could not be written");
}

std::vector<StampedPose> readPoseFile(const std::string& path) {
  std::ifstream file(path);
  if (!file.is_open()) throw std::runtime_error("pose file \"" + path + "\" cannot be opened");
  std::vector<StampedPose> poses;
  std::string line;
  // Blank lines count too, so the number matches the line's place in the file.
  for (int number = 1; std::getline(file, line); ++number) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::istringstream in(line);
    double v[8];
    int n = 0;
    while (n < 8 && in >> v[n]) ++n;
    std::string rest;
    bool finite = true;
    for (int i = 0; i < n; ++i) finite = finite && std::isfinite(v[i]);
    // Reading rest succeeds only on a ninth field; the trailing blank or a carriage return is
    // skipped as whitespace.
    if (n != 8 || (in >> rest) || !finite)
      throw std::runtime_error("pose file \"" + path + "\" line " + std::to_string(number) +
                               ": need eight finite numbers (t x y z qx qy qz qw)");
    StampedPose s;
    s.t = v[0];
    s.p = Eigen::Vector3d(v[1], v[2], v[3]);
    // Eigen's constructor takes w first, while the file stores it last.
    s.q = Eigen::Quaterniond(v[7], v[4], v[5], v[6]);
    poses.push_back(s);
  }
  return poses;
}

}  // namespace sim
