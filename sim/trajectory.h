// Ground-truth body trajectory of the simulator: laps around the middle of a room, every
// channel a closed-form sum of sinusoids of the lap frequency ω0 = 2π / LAP_PERIOD, so that
// position, orientation and their derivatives are exact and every lap repeats the last one
// (the same places are revisited at t, t + LAP_PERIOD, ...).
//
// Frames: world z up; body-to-world rotation R_w_b(t) = Rz(yaw) · Ry(pitch) · Rx(roll); with
// the settings' extrinsic the camera looks along body x, so yaw ≈ θ = ω0 t keeps it looking
// outward at the walls while the body circles, which gives sideways parallax from the start.
//   x(t) = 2.2 cos θ + 0.25 cos(3θ + 0.4)            yaw(t)   = θ + 0.35 sin(2θ + 0.3)
//   y(t) = 1.6 sin θ + 0.2 sin 4θ                     pitch(t) = 0.05 + 0.15 sin(3θ + 1)
//   z(t) = 1.4 + 0.3 sin 3θ + 0.15 cos 5θ             roll(t)  = 0.2 sin(4θ + 0.5)
// The body stays within |x| ≤ 2.45, |y| ≤ 1.8, 0.95 ≤ z ≤ 1.85 m, moves at up to 1.7 m/s with
// accelerations up to 2 m/s² on every axis, and turns about every axis, at up to 1 rad/s.
// There is no rest phase: the motion is in full swing from t = 0, so the first second of frames
// already has parallax and the IMU excitation an initialization needs.
// Body angular rate (body frame) from the Euler rates, ψ yaw, θp pitch, φ roll:
//   ω_b = (φ̇ − ψ̇ sin θp,  θ̇p cos φ + ψ̇ cos θp sin φ,  ψ̇ cos θp cos φ − θ̇p sin φ),
// which is the vector of [ω_b]× = R_w_bᵀ · Ṙ_w_b.
#pragma once

#include <vector>

#include <Eigen/Dense>

namespace sim {

/// One scalar channel c0 + c1 · t + Σ A_k sin(ω_k t + φ_k) with its first two derivatives.
class Channel {
 public:
  struct Term {
    double amplitude;
    double frequency;  ///< rad/s
    double phase;      ///< rad
  };
  Channel(double offset, double rate, std::vector<Term> terms);

  double value(double t) const;
  double first(double t) const;
  double second(double t) const;

 private:
  double offset_, rate_;
  std::vector<Term> terms_;
};

/// The true body state at one instant.
struct TrajectoryState {
  double t = 0.0;
  Eigen::Vector3d p_w_b = Eigen::Vector3d::Zero();   ///< world position (m)
  Eigen::Vector3d v_w_b = Eigen::Vector3d::Zero();   ///< world velocity (m/s)
  Eigen::Vector3d a_w_b = Eigen::Vector3d::Zero();   ///< world acceleration (m/s²), no gravity
  Eigen::Matrix3d R_w_b = Eigen::Matrix3d::Identity();  ///< body-to-world rotation
  Eigen::Vector3d omega_b = Eigen::Vector3d::Zero();    ///< angular rate in the body frame (rad/s)
};

class Trajectory {
 public:
  /// Seconds per lap.
  static constexpr double LAP_PERIOD = 12.0;

  Trajectory();

  Eigen::Vector3d position(double t) const;
  Eigen::Vector3d velocity(double t) const;
  Eigen::Vector3d acceleration(double t) const;
  /// (yaw, pitch, roll) in radians and their time derivatives.
  Eigen::Vector3d eulerAngles(double t) const;
  Eigen::Vector3d eulerRates(double t) const;
  /// Body-to-world rotation.
  Eigen::Matrix3d rotation(double t) const;
  /// Angular rate in the body frame.
  Eigen::Vector3d angularVelocity(double t) const;
  TrajectoryState state(double t) const;

 private:
  Channel x_, y_, z_, yaw_, pitch_, roll_;
};

}  // namespace sim
