/*
 * Evaluates the body's motion and its exact derivatives at a given time. Six Channel objects hold
 * the formulas, and the vector methods collect their values, first or second derivatives, so
 * position, velocity and acceleration cannot disagree with each other. Nothing is stored between
 * calls, so times may be asked for in any order.
 */
#include "sim/trajectory.h"

#include <cmath>
#include <utility>

namespace sim {

namespace {

const double PI = 3.141592653589793;
// About 0.5236 rad/s for a lap of 12 s. The channels use whole multiples of it, which is what
// makes the laps repeat.
const double W0 = 2.0 * PI / Trajectory::LAP_PERIOD;
const double HALF_PI = 0.5 * PI;

}  // namespace

Channel::Channel(double offset, double rate, std::vector<Term> terms)
    : offset_(offset), rate_(rate), terms_(std::move(terms)) {}

double Channel::value(double t) const {
  double s = offset_ + rate_ * t;
  for (const Term& k : terms_) s += k.amplitude * std::sin(k.frequency * t + k.phase);
  return s;
}

// The offset vanishes and each sine contributes A · ω · cos; a change to value() must be carried
// over here and to second().
double Channel::first(double t) const {
  double s = rate_;
  for (const Term& k : terms_) s += k.amplitude * k.frequency * std::cos(k.frequency * t + k.phase);
  return s;
}

// The linear part vanishes as well, and differentiating the cosine turns the sign.
double Channel::second(double t) const {
  double s = 0.0;
  for (const Term& k : terms_)
    s -= k.amplitude * k.frequency * k.frequency * std::sin(k.frequency * t + k.phase);
  return s;
}

// The channels of the header's formulas; cos u is written sin(u + π/2).
Trajectory::Trajectory()
    : x_(0.0, 0.0, {{2.2, W0, HALF_PI}, {0.25, 3 * W0, 0.4 + HALF_PI}}),
      y_(0.0, 0.0, {{1.6, W0, 0.0}, {0.2, 4 * W0, 0.0}}),
      z_(1.4, 0.0, {{0.3, 3 * W0, 0.0}, {0.15, 5 * W0, HALF_PI}}),
      yaw_(0.0, W0, {{0.35, 2 * W0, 0.3}}),
      pitch_(0.05, 0.0, {{0.15, 3 * W0, 1.0}}),
      roll_(0.0, 0.0, {{0.2, 4 * W0, 0.5}}) {}

Eigen::Vector3d Trajectory::position(double t) const { return {x_.value(t), y_.value(t), z_.value(t)}; }

Eigen::Vector3d Trajectory::velocity(double t) const { return {x_.first(t), y_.first(t), z_.first(t)}; }

Eigen::Vector3d Trajectory::acceleration(double t) const {
  return {x_.second(t), y_.second(t), z_.second(t)};
}

// Yaw is not wrapped: it grows by 2π per lap, which leaves rotation() the same and avoids jumps.
Eigen::Vector3d Trajectory::eulerAngles(double t) const {
  return {yaw_.value(t), pitch_.value(t), roll_.value(t)};
}

Eigen::Vector3d Trajectory::eulerRates(double t) const {
  return {yaw_.first(t), pitch_.first(t), roll_.first(t)};
}

// Applied to a body vector, roll acts first, then pitch, then yaw. angularVelocity() is derived
// for this order, so the two must change together.
Eigen::Matrix3d Trajectory::rotation(double t) const {
  const Eigen::Vector3d e = eulerAngles(t);
  return (Eigen::AngleAxisd(e(0), Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(e(1), Eigen::Vector3d::UnitY()) *
          Eigen::AngleAxisd(e(2), Eigen::Vector3d::UnitX()))
      .toRotationMatrix();
}

Eigen::Vector3d Trajectory::angularVelocity(double t) const {
  const Eigen::Vector3d e = eulerAngles(t);
  const Eigen::Vector3d d = eulerRates(t);
  const double sp = std::sin(e(1)), cp = std::cos(e(1));
  const double sr = std::sin(e(2)), cr = std::cos(e(2));
  // At zero pitch and roll this is simply (roll rate, pitch rate, yaw rate), the reverse of the
  // order in eulerRates().
  return {d(2) - d(0) * sp, d(1) * cr + d(0) * cp * sr, d(0) * cp * cr - d(1) * sr};
}

TrajectoryState Trajectory::state(double t) const {
  TrajectoryState s;
  s.t = t;
  s.p_w_b = position(t);
  s.v_w_b = velocity(t);
  s.a_w_b = acceleration(t);
  s.R_w_b = rotation(t);
  s.omega_b = angularVelocity(t);
  return s;
}

}  // namespace sim
