/*
 * Builds a random room once, then plays camera frames and IMU readings from it along one analytic
 * trajectory. The constructor fixes the points and segments; frame() projects them into the camera
 * at the frame's time, and imuUntil() moves a running sample index forward while the biases walk.
 * Both change state that later calls depend on: ids carry over from one frame to the next, and
 * each sample's biases are recorded for truth() to look up. truth() therefore knows the biases
 * only as far as imuUntil() has advanced.
 */
#include "support/room_sequence.h"

#include <cmath>

#include "parameters.h"

namespace mirtal_test {
namespace {

// Image of 752 × 480 pixels centred on the optical axis; a feature within 5 pixels of the
// border is not reported.
const double kHalfWidth = (376.0 - 5.0) / FOCAL_LENGTH;
const double kHalfHeight = (240.0 - 5.0) / FOCAL_LENGTH;
const double kMinDepth = 0.3;

// A random point on the room's walls, floor or ceiling (uniform over the area) and the
// surface's two in-plane axes.
struct SurfacePoint {
  Eigen::Vector3d p, u, v;
};

// Draws one number over the summed areas and lets it choose the surface. With s = 6 and h = 2.5 a
// wall has area 60 and a cap 144, so the range is 528; a pick of 200 lies between 180 and 240 and
// lands on the wall y = −s.
SurfacePoint randomSurfacePoint(std::mt19937& rng, double s, double h) {
  const double wall = 2 * s * 2 * h, cap = 2 * s * 2 * s;
  std::uniform_real_distribution<double> area(0, 4 * wall + 2 * cap), a(-s, s), z(-h, h);
  const double pick = area(rng);
  const Eigen::Vector3d X = Eigen::Vector3d::UnitX(), Y = Eigen::Vector3d::UnitY(), Z = Eigen::Vector3d::UnitZ();
  if (pick < wall) return {Eigen::Vector3d(s, a(rng), z(rng)), Y, Z};
  if (pick < 2 * wall) return {Eigen::Vector3d(-s, a(rng), z(rng)), Y, Z};
  if (pick < 3 * wall) return {Eigen::Vector3d(a(rng), s, z(rng)), X, Z};
  if (pick < 4 * wall) return {Eigen::Vector3d(a(rng), -s, z(rng)), X, Z};
  if (pick < 4 * wall + cap) return {Eigen::Vector3d(a(rng), a(rng), h), X, Y};
  return {Eigen::Vector3d(a(rng), a(rng), -h), X, Y};
}

}  // namespace

RoomSequence::RoomSequence(const RoomOptions& opts)
    : options(opts),
      trajectory(Eigen::Vector3d(0, 0, 9.8)),
      imu_rng_(opts.imu_seed),
      pixel_rng_(opts.pixel_seed),
      ba_(opts.ba),
      bg_(opts.bg) {
  ric << 0, 0, 1,
        -1, 0, 0,
         0, -1, 0;
  tic = Eigen::Vector3d(0.065, -0.012, 0.018);

  // Points and segments share this one stream, so changing num_points or clutter also changes the
  // segments drawn afterwards.
  std::mt19937 rng(options.structure_seed);
  // Clutter keeps 0.8 m away from the path's box (|x| ≤ 2, |y| ≤ 1.5, |z| ≤ 0.5).
  std::uniform_real_distribution<double> cx(-options.half_size, options.half_size),
      cz(-options.half_height, options.half_height), u01(0, 1);
  for (int i = 0; i < options.num_points; i++) {
    if (u01(rng) >= options.clutter) {
      points.push_back(randomSurfacePoint(rng, options.half_size, options.half_height).p);
      continue;
    }
    // Redraws until at least one coordinate leaves the excluded box. With half_size below 2.3 and
    // half_height below 1.3 no draw could leave it, and the loop would not end.
    Eigen::Vector3d p;
    do p = Eigen::Vector3d(cx(rng), cx(rng), cz(rng));
    while (std::abs(p.x()) < 2.8 && std::abs(p.y()) < 2.3 && std::abs(p.z()) < 1.3);
    points.push_back(p);
  }
  std::uniform_real_distribution<double> length(0.6, 1.6), angle(0, M_PI);
  while (static_cast<int>(segments.size()) < options.num_segments) {
    const SurfacePoint c = randomSurfacePoint(rng, options.half_size, options.half_height);
    const double phi = angle(rng);
    // Half of the segment's vector, 0.3 to 0.8 m long and in the surface's plane; half a turn of
    // phi covers every direction of an undirected segment.
    const Eigen::Vector3d d = 0.5 * length(rng) * (std::cos(phi) * c.u + std::sin(phi) * c.v);
    const Eigen::Vector3d a = c.p - d, b = c.p + d;
    const double lim = options.half_size + 1e-9, hlim = options.half_height + 1e-9;
    auto inside = [&](const Eigen::Vector3d& x) {
      return std::abs(x.x()) <= lim && std::abs(x.y()) <= lim && std::abs(x.z()) <= hlim;
    };
    // A segment that overhangs its surface's edge is drawn again rather than clipped, which keeps
    // the lengths in range.
    if (inside(a) && inside(b)) segments.push_back({a, b});
  }
  point_id_.assign(points.size(), -1);
  segment_id_.assign(segments.size(), -1);
  // Gives truth() an entry to find even before the first IMU reading.
  bias_at_[0] = {ba_, bg_};
}

Eigen::Vector3d RoomSequence::toCamera(const Eigen::Vector3d& p_w, double t) const {
  const Eigen::Matrix3d R_w_c = trajectory.rotation(t) * ric;
  const Eigen::Vector3d p_w_c = trajectory.position(t) + trajectory.rotation(t) * tic;
  return R_w_c.transpose() * (p_w - p_w_c);
}

bool RoomSequence::inView(const Eigen::Vector3d& p_c) const {
  // The depth test comes first, so points behind the camera never reach the divisions.
  return p_c.z() > kMinDepth && std::abs(p_c.x() / p_c.z()) < kHalfWidth && std::abs(p_c.y() / p_c.z()) < kHalfHeight;
}

std::vector<ImuReading> RoomSequence::imuUntil(double t) {
  std::vector<ImuReading> out;
  const double dt = 1.0 / options.imu_rate;
  std::normal_distribution<double> n(0.0, 1.0);
  auto noise3 = [&](double sigma) { return Eigen::Vector3d(sigma * n(imu_rng_), sigma * n(imu_rng_), sigma * n(imu_rng_)); };
  // Time comes from the index, not a running sum, so rounding does not build up. At 200 Hz,
  // imuUntil(0.05) first returns samples 0 to 10, and imuUntil(0.1) then returns 11 to 20.
  while (imu_index_ / options.imu_rate <= t + 1e-9) {
    const double ts = imu_index_ / options.imu_rate;
    if (imu_index_ > 0 && options.imu_noise) {
      ba_ += noise3(options.acc_w * dt);
      bg_ += noise3(options.gyr_w * dt);
    }
    // Recorded after the walk step, so the entry holds exactly the biases used in this sample's
    // reading.
    bias_at_[imu_index_] = {ba_, bg_};
    ImuReading r{ts, trajectory.accelerometer(ts) + ba_, trajectory.gyroscope(ts) + bg_};
    if (options.imu_noise) {
      r.acc += noise3(options.acc_n);
      r.gyr += noise3(options.gyr_n);
    }
    out.push_back(r);
    imu_index_++;
  }
  return out;
}

RoomFrame RoomSequence::frame(int k) {
  RoomFrame f;
  f.t = frameTime(k);
  // Going from frame 3 to 5, or asking for 3 twice, gives every observed feature a new id.
  const bool consecutive = k == last_frame_ + 1;
  last_frame_ = k;
  std::normal_distribution<double> n(0.0, options.pixel_noise / FOCAL_LENGTH);
  for (size_t i = 0; i < points.size(); i++) {
    const Eigen::Vector3d p_c = toCamera(points[i], f.t);
    if (!inView(p_c)) {
      point_id_[i] = -1;
      continue;
    }
    if (point_id_[i] < 0 || !consecutive) point_id_[i] = next_point_id_++;
    const Eigen::Vector3d obs(p_c.x() / p_c.z() + n(pixel_rng_), p_c.y() / p_c.z() + n(pixel_rng_), 1.0);
    f.points[point_id_[i]].push_back({0, obs});
  }
  for (size_t i = 0; i < segments.size(); i++) {
    const Eigen::Vector3d a_c = toCamera(segments[i].first, f.t);
    const Eigen::Vector3d b_c = toCamera(segments[i].second, f.t);
    if (!inView(a_c) || !inView(b_c)) {
      segment_id_[i] = -1;
      continue;
    }
    // The noise is drawn before the length test, which works on the noisy endpoints.
    const Eigen::Vector4d obs(a_c.x() / a_c.z() + n(pixel_rng_), a_c.y() / a_c.z() + n(pixel_rng_),
                              b_c.x() / b_c.z() + n(pixel_rng_), b_c.y() / b_c.z() + n(pixel_rng_));
    // Segments shorter than 20 pixels in the image are not detected.
    if ((obs.head<2>() - obs.tail<2>()).norm() * FOCAL_LENGTH < 20.0) {
      segment_id_[i] = -1;
      continue;
    }
    if (segment_id_[i] < 0 || !consecutive) segment_id_[i] = next_line_id_++;
    f.lines[segment_id_[i]].push_back({0, obs});
  }
  return f;
}

void RoomSequence::blackout(RoomFrame* f) {
  f->points.clear();
  f->lines.clear();
  // last_frame_ stays as it is, so the next frame still counts as consecutive; these resets are
  // what force new ids.
  std::fill(point_id_.begin(), point_id_.end(), -1);
  std::fill(segment_id_.begin(), segment_id_.end(), -1);
}

TrueState RoomSequence::truth(double t) const {
  TrueState s;
  s.p = trajectory.position(t);
  s.v = trajectory.velocity(t);
  s.R = trajectory.rotation(t);
  // Finds the last sample at or before t: at 200 Hz, t = 0.052 gives index 10. Past the last
  // recorded sample, the newest biases are returned.
  auto it = bias_at_.upper_bound(std::lround(std::floor(t * options.imu_rate + 1e-9)));
  if (it != bias_at_.begin()) --it;
  s.ba = it->second.first;
  s.bg = it->second.second;
  return s;
}

}  // namespace mirtal_test
