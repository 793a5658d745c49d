// Simulator trajectory: closed-form derivatives against finite differences, laps that repeat,
// a path that stays inside the rooms and turns about every axis.
#include <cmath>

#include <gtest/gtest.h>

#include "sim/scene.h"
#include "sim/trajectory.h"

namespace {

using sim::Trajectory;

// Body rate from rotations: vee(R(t)ᵀ · (R(t + h) − R(t − h)) / 2h).
Eigen::Vector3d rateFromRotations(const Trajectory& tr, double t, double h) {
  const Eigen::Matrix3d W = tr.rotation(t).transpose() * (tr.rotation(t + h) - tr.rotation(t - h)) / (2 * h);
  return Eigen::Vector3d(W(2, 1) - W(1, 2), W(0, 2) - W(2, 0), W(1, 0) - W(0, 1)) / 2;
}

TEST(SimTrajectory, DerivativesMatchCentralDifferences) {
  const Trajectory tr;
  const double h = 1e-4;
  for (double t = 0.0; t < 2 * Trajectory::LAP_PERIOD; t += 0.37) {
    SCOPED_TRACE(t);
    const Eigen::Vector3d v_num = (tr.position(t + h) - tr.position(t - h)) / (2 * h);
    const Eigen::Vector3d a_num = (tr.velocity(t + h) - tr.velocity(t - h)) / (2 * h);
    const Eigen::Vector3d a_num2 = (tr.position(t + h) - 2 * tr.position(t) + tr.position(t - h)) / (h * h);
    const Eigen::Vector3d e_num = (tr.eulerAngles(t + h) - tr.eulerAngles(t - h)) / (2 * h);
    EXPECT_LE((tr.velocity(t) - v_num).norm(), 1e-7);
    EXPECT_LE((tr.acceleration(t) - a_num).norm(), 1e-7);
    EXPECT_LE((tr.acceleration(t) - a_num2).norm(), 1e-4);
    EXPECT_LE((tr.eulerRates(t) - e_num).norm(), 1e-7);
    EXPECT_LE((tr.angularVelocity(t) - rateFromRotations(tr, t, h)).norm(), 1e-7);
    const sim::TrajectoryState s = tr.state(t);
    EXPECT_EQ(s.p_w_b, tr.position(t));
    EXPECT_EQ(s.R_w_b, tr.rotation(t));
    EXPECT_EQ(s.omega_b, tr.angularVelocity(t));
  }
}

TEST(SimTrajectory, RotationIsYawPitchRollAboutWorldAxes) {
  const Trajectory tr;
  const double t = 3.3;
  const Eigen::Vector3d e = tr.eulerAngles(t);
  const double cy = std::cos(e(0)), sy = std::sin(e(0)), cp = std::cos(e(1)), sp = std::sin(e(1));
  const double cr = std::cos(e(2)), sr = std::sin(e(2));
  Eigen::Matrix3d Rz, Ry, Rx;
  Rz << cy, -sy, 0, sy, cy, 0, 0, 0, 1;
  Ry << cp, 0, sp, 0, 1, 0, -sp, 0, cp;
  Rx << 1, 0, 0, 0, cr, -sr, 0, sr, cr;
  EXPECT_LE((tr.rotation(t) - Rz * Ry * Rx).norm(), 1e-12);
}

TEST(SimTrajectory, EveryLapRevisitsTheSamePoses) {
  const Trajectory tr;
  for (double t = 0.0; t < Trajectory::LAP_PERIOD; t += 0.5) {
    for (int lap = 1; lap <= 3; ++lap) {
      const double t2 = t + lap * Trajectory::LAP_PERIOD;
      EXPECT_LE((tr.position(t2) - tr.position(t)).norm(), 1e-9);
      EXPECT_LE((tr.rotation(t2) - tr.rotation(t)).norm(), 1e-9);
      EXPECT_LE((tr.velocity(t2) - tr.velocity(t)).norm(), 1e-9);
    }
  }
  // Within a lap the path does not come back: half a lap later it is far away.
  EXPECT_GT((tr.position(0.5 * Trajectory::LAP_PERIOD) - tr.position(0)).norm(), 3.0);
}

TEST(SimTrajectory, StaysInsideEveryRoomAndExcitesEveryAxis) {
  const Trajectory tr;
  Eigen::Vector3d lo = Eigen::Vector3d::Constant(1e9), hi = -lo, max_rate = Eigen::Vector3d::Zero(),
                  max_acc = Eigen::Vector3d::Zero();
  for (double t = 0.0; t < Trajectory::LAP_PERIOD; t += 0.01) {
    lo = lo.cwiseMin(tr.position(t));
    hi = hi.cwiseMax(tr.position(t));
    max_rate = max_rate.cwiseMax(tr.angularVelocity(t).cwiseAbs());
    max_acc = max_acc.cwiseMax(tr.acceleration(t).cwiseAbs());
  }
  // The box of every room scene holds the path with at least 0.9 m to spare.
  for (sim::SceneKind kind : {sim::SceneKind::ROOM, sim::SceneKind::CORRIDOR, sim::SceneKind::SECOND_ROOM}) {
    SCOPED_TRACE(sim::sceneName(kind));
    const sim::Scene scene = sim::makeScene(kind);
    Eigen::Vector3d box_lo = Eigen::Vector3d::Constant(1e9), box_hi = -box_lo;
    for (const sim::Surface& s : scene.surfaces) {
      for (double a : {0.0, s.width})
        for (double b : {0.0, s.height}) {
          box_lo = box_lo.cwiseMin(s.point(a, b));
          box_hi = box_hi.cwiseMax(s.point(a, b));
        }
    }
    EXPECT_GE((lo - box_lo).minCoeff(), 0.9);
    EXPECT_GE((box_hi - hi).minCoeff(), 1.1);
  }
  // Rotation about every body axis and acceleration along every world axis.
  EXPECT_GT(max_rate.minCoeff(), 0.2);
  EXPECT_GT(max_acc.minCoeff(), 0.5);
}

}  // namespace
