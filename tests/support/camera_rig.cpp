/*
 * Derives camera poses from the body trajectory and a fixed extrinsic, then simulates what that
 * camera sees. Every projection goes through toCamera, which inverts the pose given by R_w_c and
 * p_w_c, so changing ric or tic moves all results together. A typical use draws points with
 * pointsSeenBy and passes them to correspondences for two of the same times. Randomness comes from
 * the caller's generator.
 */
#include "support/camera_rig.h"

#include <algorithm>
#include <cmath>

namespace mirtal_test {

namespace {

// Camera z along body x, camera x along −body y, camera y along −body z, then turned by a
// few degrees; the camera sits a few centimetres from the IMU.
Eigen::Matrix3d defaultRic() {
  Eigen::Matrix3d look;
  look << 0, 0, 1,
      -1, 0, 0,
      0, -1, 0;
  // Multiplied on the right of look, the tilt turns about the camera's own axes, by roughly 5.2°,
  // −3.4° and 2.3° about z, y and x.
  const Eigen::Matrix3d tilt = (Eigen::AngleAxisd(0.09, Eigen::Vector3d::UnitZ()) *
                                Eigen::AngleAxisd(-0.06, Eigen::Vector3d::UnitY()) *
                                Eigen::AngleAxisd(0.04, Eigen::Vector3d::UnitX()))
                                   .toRotationMatrix();
  return look * tilt;
}

}  // namespace

CameraRig::CameraRig(const ImuTrajectory& trajectory_)
    : trajectory(trajectory_), ric(defaultRic()), tic(0.06, -0.03, 0.02) {}

Eigen::Matrix3d CameraRig::R_w_c(double t) const { return trajectory.rotation(t) * ric; }

// tic is expressed in body axes, so it must be rotated into the world before it is added.
Eigen::Vector3d CameraRig::p_w_c(double t) const { return trajectory.position(t) + trajectory.rotation(t) * tic; }

Eigen::Matrix3d CameraRig::relativeRotation(double a, double b) const { return R_w_c(a).transpose() * R_w_c(b); }

Eigen::Vector3d CameraRig::relativeTranslation(double a, double b) const {
  return R_w_c(a).transpose() * (p_w_c(b) - p_w_c(a));
}

Eigen::Vector3d CameraRig::toCamera(const Eigen::Vector3d& p_w, double t) const {
  return R_w_c(t).transpose() * (p_w - p_w_c(t));
}

bool CameraRig::visible(const Eigen::Vector3d& p_w, double t, double min_depth, double half_fov) const {
  const Eigen::Vector3d p_c = toCamera(p_w, t);
  // The depth test comes first so that, with a positive min_depth, no division by zero occurs and
  // points behind the camera are rejected. half_fov is a tangent, not an angle: 1.0 means 45° to
  // each side.
  return p_c.z() >= min_depth && std::fabs(p_c.x() / p_c.z()) <= half_fov && std::fabs(p_c.y() / p_c.z()) <= half_fov;
}

Eigen::Vector3d CameraRig::observe(const Eigen::Vector3d& p_w, double t, double sigma, std::mt19937& rng) const {
  const Eigen::Vector3d p_c = toCamera(p_w, t);
  Eigen::Vector3d obs(p_c.x() / p_c.z(), p_c.y() / p_c.z(), 1.0);
  // With sigma 0 nothing is drawn, so exact observations leave the generator's state untouched.
  if (sigma > 0) {
    std::normal_distribution<double> noise(0.0, sigma);
    obs.x() += noise(rng);
    obs.y() += noise(rng);
  }
  return obs;
}

std::vector<Eigen::Vector3d> CameraRig::pointsSeenBy(const std::vector<double>& times, int n, double min_depth,
                                                     double max_depth, double half_fov, std::mt19937& rng) const {
  std::uniform_real_distribution<double> image(-half_fov, half_fov);
  std::uniform_real_distribution<double> depth(min_depth, max_depth);
  std::vector<Eigen::Vector3d> points;
  // Give up after many rejections, so an impossible request ends (with fewer points).
  for (int attempt = 0; static_cast<int>(points.size()) < n && attempt < 1000 * n; ++attempt) {
    const double z = depth(rng);
    // Scaling by depth spreads the points evenly over the image instead of over space: an image
    // coordinate of 0.5 at depth 4 becomes 2. The list of times must not be empty, since times[0]
    // defines this frame.
    const Eigen::Vector3d p_c(image(rng) * z, image(rng) * z, z);
    const Eigen::Vector3d p_w = R_w_c(times[0]) * p_c + p_w_c(times[0]);
    // The check uses a fixed depth of 0.5 and includes times[0], so points drawn nearer than that
    // are rejected even when min_depth is smaller.
    if (std::all_of(times.begin(), times.end(), [&](double t) { return visible(p_w, t, 0.5, half_fov); }))
      points.push_back(p_w);
  }
  return points;
}

Correspondences CameraRig::correspondences(const std::vector<Eigen::Vector3d>& points, double a, double b,
                                           double sigma, std::mt19937& rng) const {
  Correspondences corres;
  for (const Eigen::Vector3d& p : points) {
    // Observing a in its own statement makes its noise come before b's; as two arguments of one
    // call, their order would be unspecified.
    const Eigen::Vector3d obs_a = observe(p, a, sigma, rng);
    corres.emplace_back(obs_a, observe(p, b, sigma, rng));
  }
  return corres;
}

double rotationAngleDeg(const Eigen::Matrix3d& A, const Eigen::Matrix3d& B) {
  return Eigen::AngleAxisd(A.transpose() * B).angle() * 180.0 / M_PI;
}

double angleDeg(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  // The arctangent of cross and dot products stays accurate near 0° and 180°, where an arccosine
  // loses digits, and needs no normalised input.
  return std::atan2(a.cross(b).norm(), a.dot(b)) * 180.0 / M_PI;
}

}  // namespace mirtal_test
