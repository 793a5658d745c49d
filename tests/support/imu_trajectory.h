// Analytic body trajectory for tests and benchmarks: position, velocity and orientation are
// smooth closed-form functions of time, and the ideal IMU samples follow from their
// derivatives. Frames: body-to-world rotation R(t) = Rz(yaw) · Ry(pitch) · Rx(roll), world
// position p(t). Sensors (gravity g positive up, as G):
//   accelerometer  acc(t) = R(t)ᵀ · (p̈(t) + g) + ba,    gyroscope  gyr(t) = ω_b(t) + bg,
// with ω_b the body-frame angular rate, [ω_b]× = R(t)ᵀ · Ṙ(t).
#pragma once

#include <memory>
#include <vector>

#include <Eigen/Dense>

#include "factor/integration_base.h"

namespace mirtal_test {

/// The true state and the ideal sensor values at one instant.
struct ImuState {
  double t;
  Eigen::Vector3d p, v;   ///< world position and velocity
  Eigen::Quaterniond q;   ///< body-to-world rotation
  Eigen::Vector3d acc, gyr;  ///< accelerometer and gyroscope samples, biases included
};

class ImuTrajectory {
 public:
  /// gravity: the vector g of the accelerometer model; ba, bg: constant sensor biases.
  explicit ImuTrajectory(const Eigen::Vector3d& gravity = Eigen::Vector3d(0, 0, 9.8),
                         const Eigen::Vector3d& ba = Eigen::Vector3d::Zero(),
                         const Eigen::Vector3d& bg = Eigen::Vector3d::Zero());

  Eigen::Vector3d position(double t) const;
  Eigen::Vector3d velocity(double t) const;
  Eigen::Vector3d acceleration(double t) const;
  /// Body-to-world rotation.
  Eigen::Matrix3d rotation(double t) const;
  /// Angular rate in the body frame.
  Eigen::Vector3d angularVelocity(double t) const;
  Eigen::Vector3d accelerometer(double t) const;
  Eigen::Vector3d gyroscope(double t) const;
  ImuState state(double t) const;

  /// States at t0, t0 + 1/rate, ... up to t1 (included when (t1 − t0) · rate is whole).
  std::vector<ImuState> sample(double t0, double t1, double rate) const;

  Eigen::Vector3d gravity, ba, bg;
};

/// Pre-integration of the trajectory's samples of [t0, t1] at `rate` (t1 − t0 a whole number
/// of sample periods), linearised at the biases (ba, bg).
std::unique_ptr<IntegrationBase> preintegrate(const ImuTrajectory& traj, double t0, double t1, double rate,
                                              const Eigen::Vector3d& ba = Eigen::Vector3d::Zero(),
                                              const Eigen::Vector3d& bg = Eigen::Vector3d::Zero());

}  // namespace mirtal_test
