/*
 * Samples a trajectory at a fixed rate and turns exact readings into sensor readings. simulateImu
 * carries two biases from step to step: each sample records and uses the current bias, and only
 * then does the walk advance it. Each noise stream gives one triple per sample, so sample order is
 * part of the result.
 */
#include "sim/imu.h"

#include <cmath>
#include <stdexcept>

#include "sim/random.h"

namespace sim {

namespace {

// A reading's white-noise deviation per unit of the settings' value (see the header).
const double WHITE_SCALE = std::sqrt(0.5);

// Separate named draws fix the order x, y, z; as constructor arguments their order would be
// unspecified.
Eigen::Vector3d gaussian3(Gaussian& n) {
  const double x = n(), y = n(), z = n();
  return {x, y, z};
}

}  // namespace

Eigen::Vector3d idealAccelerometer(const Trajectory& trajectory, double t, double g_norm) {
  // At rest and level this reads (0, 0, g_norm).
  return trajectory.rotation(t).transpose() * (trajectory.acceleration(t) + Eigen::Vector3d(0, 0, g_norm));
}

Eigen::Vector3d idealGyroscope(const Trajectory& trajectory, double t) { return trajectory.angularVelocity(t); }

std::vector<ImuSample> simulateImu(const Trajectory& trajectory, const ImuOptions& options) {
  if (!(options.rate > 0) || !std::isfinite(options.rate))
    throw std::invalid_argument("IMU rate " + std::to_string(options.rate) + " is not positive");
  if (!(options.duration >= 0) || !std::isfinite(options.duration))
    throw std::invalid_argument("IMU duration " + std::to_string(options.duration) + " is negative");
  const double dt = 1.0 / options.rate;
  // The 1e-9 absorbs rounding: 0.29 s at 100 Hz multiplies to just under 29 and would otherwise
  // floor to 28.
  const long n = static_cast<long>(std::floor(options.duration * options.rate + 1e-9));

  Gaussian acc_noise(options.seed, RandomSource::ACC_NOISE);
  Gaussian gyr_noise(options.seed, RandomSource::GYR_NOISE);
  Gaussian acc_walk(options.seed, RandomSource::ACC_WALK);
  Gaussian gyr_walk(options.seed, RandomSource::GYR_WALK);
  const ImuNoise& v = options.values;

  std::vector<ImuSample> samples;
  samples.reserve(n + 1);
  Eigen::Vector3d ba = options.ba0, bg = options.bg0;
  for (long k = 0; k <= n; ++k) {
    ImuSample s;
    s.t = k / options.rate;  // same rounding as the frame times k / frame_rate
    s.ba = ba;
    s.bg = bg;
    s.acc = idealAccelerometer(trajectory, s.t, options.g_norm) + ba;
    s.gyr = idealGyroscope(trajectory, s.t) + bg;
    if (options.noise) {
      s.acc += WHITE_SCALE * v.acc_n * gaussian3(acc_noise);
      s.gyr += WHITE_SCALE * v.gyr_n * gaussian3(gyr_noise);
      // With acc_w = 0.02 at 200 Hz, the increment's deviation is 0.02 · 0.005 = 0.0001 per axis.
      ba += v.acc_w * dt * gaussian3(acc_walk);
      bg += v.gyr_w * dt * gaussian3(gyr_walk);
    }
    samples.push_back(s);
  }
  return samples;
}

}  // namespace sim
