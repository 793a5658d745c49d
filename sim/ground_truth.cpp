#include "sim/ground_truth.h"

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
  file.flush();
  if (!file) throw std::runtime_error("ground truth file \"" + path + "\" could not be written");
}

}  // namespace sim
