/*
 * Evaluates a closed-form motion and the IMU readings it implies. Position and the Euler angles
 * are sines and cosines of time, with a steady drift added to yaw, and their derivatives are
 * written out by hand from the same constants. state gathers pose, velocity and sensor values at
 * one instant, sample repeats that on a regular grid, and preintegrate feeds the grid to an
 * IntegrationBase. A change to the form of a motion must be carried into its derivatives, or the
 * readings stop matching the poses.
 */
#include "support/imu_trajectory.h"

#include <cmath>

namespace mirtal_test {

namespace {

// Position: p = (A sin(a t), B cos(b t), C sin(c t)); Euler angles:
// yaw = Y1 sin(y t) + Y0 t, pitch = P sin(r t), roll = Q cos(s t).
const double A = 2.0, a = 0.8, B = 1.5, b = 0.6, C = 0.5, c = 1.1;
// Pitch stays within ±0.2 rad, far from the ±90° where yaw and roll become indistinguishable. The
// yaw rate 0.3 + 0.3 cos(0.5 t) runs between 0 and 0.6 rad/s, so yaw does not turn back.
const double Y1 = 0.6, y = 0.5, Y0 = 0.3, P = 0.2, pr = 0.7, Q = 0.25, s = 0.9;

struct Angles {
  double yaw, pitch, roll, d_yaw, d_pitch, d_roll;
};

Angles angles(double t) {
  // The values fill Angles by position: three angles, then their time derivatives in the same
  // order.
  return {Y1 * std::sin(y * t) + Y0 * t,  P * std::sin(pr * t),       Q * std::cos(s * t),
          Y1 * y * std::cos(y * t) + Y0, P * pr * std::cos(pr * t), -Q * s * std::sin(s * t)};
}

}  // namespace

ImuTrajectory::ImuTrajectory(const Eigen::Vector3d& gravity_, const Eigen::Vector3d& ba_,
                             const Eigen::Vector3d& bg_)
    : gravity(gravity_), ba(ba_), bg(bg_) {}

Eigen::Vector3d ImuTrajectory::position(double t) const {
  // The motion starts neither at the origin nor at rest: at t = 0 the position is (0, 1.5, 0) and
  // the velocity (1.6, 0, 0.55).
  return Eigen::Vector3d(A * std::sin(a * t), B * std::cos(b * t), C * std::sin(c * t));
}

Eigen::Vector3d ImuTrajectory::velocity(double t) const {
  return Eigen::Vector3d(A * a * std::cos(a * t), -B * b * std::sin(b * t), C * c * std::cos(c * t));
}

Eigen::Vector3d ImuTrajectory::acceleration(double t) const {
  return Eigen::Vector3d(-A * a * a * std::sin(a * t), -B * b * b * std::cos(b * t), -C * c * c * std::sin(c * t));
}

Eigen::Matrix3d ImuTrajectory::rotation(double t) const {
  const Angles e = angles(t);
  return (Eigen::AngleAxisd(e.yaw, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(e.pitch, Eigen::Vector3d::UnitY()) *
          Eigen::AngleAxisd(e.roll, Eigen::Vector3d::UnitX()))
      .toRotationMatrix();
}

// For R = Rz(ψ) · Ry(θ) · Rx(φ): ω_b = (φ̇ − ψ̇ sin θ, θ̇ cos φ + ψ̇ cos θ sin φ, ψ̇ cos θ cos φ − θ̇ sin φ).
Eigen::Vector3d ImuTrajectory::angularVelocity(double t) const {
  // At t = 0 the roll is 0.25 and the yaw and pitch rates are 0.6 and 0.14, which gives about (0,
  // 0.284, 0.547) rad/s. The formula holds only for the rotation order used in rotation().
  const Angles e = angles(t);
  const double sp = std::sin(e.pitch), cp = std::cos(e.pitch);
  const double sr = std::sin(e.roll), cr = std::cos(e.roll);
  return Eigen::Vector3d(e.d_roll - e.d_yaw * sp, e.d_pitch * cr + e.d_yaw * cp * sr,
                         e.d_yaw * cp * cr - e.d_pitch * sr);
}

Eigen::Vector3d ImuTrajectory::accelerometer(double t) const {
  // Gravity is added in the world frame before rotating, the bias afterwards in the body frame. A
  // level body without acceleration or bias reads +9.8 on z with the default gravity.
  return rotation(t).transpose() * (acceleration(t) + gravity) + ba;
}

Eigen::Vector3d ImuTrajectory::gyroscope(double t) const { return angularVelocity(t) + bg; }

ImuState ImuTrajectory::state(double t) const {
  ImuState st;
  st.t = t;
  st.p = position(t);
  st.v = velocity(t);
  st.q = Eigen::Quaterniond(rotation(t));
  st.acc = accelerometer(t);
  st.gyr = gyroscope(t);
  return st;
}

std::vector<ImuState> ImuTrajectory::sample(double t0, double t1, double rate) const {
  std::vector<ImuState> out;
  // The small term saves the last sample from rounding: (0.3 − 0.1) · 10 evaluates to just under 2
  // and would floor to 1, whereas here n is 2 and three states result.
  const long n = std::lround(std::floor((t1 - t0) * rate + 1e-9));
  out.reserve(n + 1);
  // Each time is computed from its index, so rounding errors do not add up over long spans.
  for (long k = 0; k <= n; ++k) out.push_back(state(t0 + k / rate));
  return out;
}

std::unique_ptr<IntegrationBase> preintegrate(const ImuTrajectory& traj, double t0, double t1, double rate,
                                              const Eigen::Vector3d& ba, const Eigen::Vector3d& bg) {
  const std::vector<ImuState> s = traj.sample(t0, t1, rate);
  // The first sample only sets the starting readings; each later one is pushed with the step since
  // its predecessor. The biases given here are separate from those in traj and default to zero
  // even when the samples carry some.
  auto pre = std::make_unique<IntegrationBase>(s[0].acc, s[0].gyr, ba, bg);
  for (size_t k = 1; k < s.size(); ++k) pre->push_back(s[k].t - s[k - 1].t, s[k].acc, s[k].gyr);
  return pre;
}

}  // namespace mirtal_test
