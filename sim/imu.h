// Simulated IMU: samples of the ground-truth trajectory at a fixed rate, with white noise and
// bias random walks.
//
//   acc_k = R_w_b(t_k)ᵀ · (a_w(t_k) + g) + ba_k + na_k,   g = (0, 0, g_norm) (up, as G)
//   gyr_k = ω_b(t_k) + bg_k + ng_k
//   ba_{k+1} = ba_k + acc_w · dt · ξa_k,   bg_{k+1} = bg_k + gyr_w · dt · ξg_k
//   na_k ~ N(0, ½ acc_n² I), ng_k ~ N(0, ½ gyr_n² I), ξ ~ N(0, I), t_k = k / rate, dt = 1 / rate.
//
// Mapping to the pre-integration's noise model. Each mid-point step propagates
// Σ' = F Σ Fᵀ + V Q Vᵀ with Q = diag(acc_n², gyr_n², acc_n², gyr_n², acc_w², gyr_w²) · I3, where V
// applies an independent white term to the step's start reading and another to its end reading
// (weight ½ each in the averaged rate and acceleration), and the walk terms to the biases
// through I · dt:
//   - white noise: a step adds (¼ + ¼) · n² · dt² to the velocity and rotation variance, so N steps
//     add ½ N n² dt². A real reading, though, is the end of one step and the start of the next,
//     so its noise enters twice with weight ½: N steps with per-reading variance σ² add
//     (N − ½) σ² dt². Equal for σ² = ½ n²: each reading's noise has standard deviation n / √2.
//   - bias walk: a step adds w² dt² to the bias variance, so each step's bias increment has
//     standard deviation w · dt (a walk of density w · √dt).
// With this mapping the covariance the pre-integration propagates is the covariance of its
// errors on the simulated samples (checked over many seeds in the tests).
//
// Each of the four noise sources has its own generator seeded from the run seed, so the same
// seed gives identical streams; with noise off the samples are exact and the biases constant.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "sim/trajectory.h"

namespace sim {

struct ImuSample {
  double t = 0.0;                                  ///< seconds
  Eigen::Vector3d acc = Eigen::Vector3d::Zero();   ///< accelerometer reading (m/s²)
  Eigen::Vector3d gyr = Eigen::Vector3d::Zero();   ///< gyroscope reading (rad/s)
  Eigen::Vector3d ba = Eigen::Vector3d::Zero();    ///< true accelerometer bias at t
  Eigen::Vector3d bg = Eigen::Vector3d::Zero();    ///< true gyroscope bias at t
};

/// The settings' values: a reading's white noise has standard deviation n / √2, a step's bias
/// increment w · dt (see above).
struct ImuNoise {
  double acc_n = 0.0, gyr_n = 0.0;
  double acc_w = 0.0, gyr_w = 0.0;
};

struct ImuOptions {
  double rate = 200.0;      ///< samples per second
  double duration = 0.0;    ///< samples at t = 0, dt, ... up to duration (included when whole)
  double g_norm = 9.81;
  bool noise = true;        ///< false: exact readings, constant biases
  ImuNoise values;
  Eigen::Vector3d ba0 = Eigen::Vector3d::Zero();  ///< biases at t = 0
  Eigen::Vector3d bg0 = Eigen::Vector3d::Zero();
  std::uint64_t seed = 0;
};

/// The ideal (noise-free, bias-free) readings at time t.
Eigen::Vector3d idealAccelerometer(const Trajectory& trajectory, double t, double g_norm);
Eigen::Vector3d idealGyroscope(const Trajectory& trajectory, double t);

/// All samples of the sequence, in time order. Throws std::invalid_argument for a rate that is
/// not positive or a duration that is negative or not finite.
std::vector<ImuSample> simulateImu(const Trajectory& trajectory, const ImuOptions& options);

}  // namespace sim
