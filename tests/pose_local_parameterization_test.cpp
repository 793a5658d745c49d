/*
 * Moves a pose of seven numbers by an increment of six and checks both the result and the reported
 * Jacobian. Fixed examples come first, then random poses compared with the same step built from
 * Eigen quaternions, then the increment is recovered from the moved pose. Poses store the
 * position, then the quaternion as x, y, z, w, while Eigen's four-argument constructor takes w
 * first, so each conversion has to reorder.
 */
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "factor/pose_local_parameterization.h"
#include "parameters.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

typedef Eigen::Matrix<double, 7, 1> Pose;
typedef Eigen::Matrix<double, 6, 1> Tangent;

struct PlusCase {
  const char* name;
  Pose x;
  Tangent delta;
  Pose expected;
};

TEST(PoseLocalParameterization, PlusWorkedExamples) {
  // The rotation part acts as the quaternion (1, δ/2) before normalising, so δ = π gives x/w = π/2
  // and a half angle of atan(π/2) ≈ 1.004. The pose therefore turns by about 2.008 rad, not π.
  const double a = std::atan(M_PI / 2);
  const PlusCase cases[] = {
      {"position and small turn about x", (Pose() << 1, 2, 3, 0, 0, 0, 1).finished(),
       (Tangent() << 0.5, 0, 0, 0.2, 0, 0).finished(),
       (Pose() << 1.5, 2, 3, 0.1 / std::sqrt(1.01), 0, 0, 1 / std::sqrt(1.01)).finished()},
      {"turn of pi is first order", (Pose() << 0, 0, 0, 0, 0, 0, 1).finished(),
       (Tangent() << 0, 0, 0, M_PI, 0, 0).finished(),
       (Pose() << 0, 0, 0, std::sin(a), 0, 0, std::cos(a)).finished()},
      {"zero delta normalises", (Pose() << 0, 0, 0, 0, 0, 0, 2).finished(), Tangent::Zero(),
       (Pose() << 0, 0, 0, 0, 0, 0, 1).finished()},
      {"all-zero quaternion stays zero", (Pose() << 1, 1, 1, 0, 0, 0, 0).finished(),
       (Tangent() << 0, 0, 0, 0.3, 0.1, 0).finished(), (Pose() << 1, 1, 1, 0, 0, 0, 0).finished()},
  };
  PoseLocalParameterization plus;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pose out;
    EXPECT_TRUE(plus.Plus(c.x.data(), c.delta.data(), out.data()));
    EXPECT_LE((out - c.expected).norm(), 1e-15) << out.transpose();
  }
}

TEST(PoseLocalParameterization, RotationIncrementActsOnTheRight) {
  std::mt19937 rng(31);
  std::uniform_real_distribution<double> u(-1, 1);
  PoseLocalParameterization plus;
  for (int trial = 0; trial < 20; ++trial) {
    // UnitRandom draws from Eigen's own source, so the seed of rng does not fix the orientation.
    const Eigen::Quaterniond q = Eigen::Quaterniond::UnitRandom();
    Pose x;
    x << u(rng), u(rng), u(rng), q.x(), q.y(), q.z(), q.w();
    Tangent delta;
    delta << u(rng), u(rng), u(rng), 0.3 * u(rng), 0.3 * u(rng), 0.3 * u(rng);
    Pose out;
    plus.Plus(x.data(), delta.data(), out.data());
    const Eigen::Quaterniond dq(1, delta[3] / 2, delta[4] / 2, delta[5] / 2);
    const Eigen::Quaterniond expected = (q * dq).normalized();
    const Eigen::Quaterniond got(out[6], out[3], out[4], out[5]);
    EXPECT_LE((got.coeffs() - expected.coeffs()).norm(), 1e-15);
    EXPECT_LE((out.head<3>() - x.head<3>() - delta.head<3>()).norm(), 1e-15);
  }
}

TEST(PoseLocalParameterization, PlusThenDifferenceGivesTheIncrementToFirstOrder) {
  std::mt19937 rng(32);
  std::uniform_real_distribution<double> u(-1, 1);
  PoseLocalParameterization plus;
  for (int trial = 0; trial < 20; ++trial) {
    const Eigen::Quaterniond q = Eigen::Quaterniond::UnitRandom();
    Pose x;
    x << u(rng), u(rng), u(rng), q.x(), q.y(), q.z(), q.w();
    Tangent dir;
    dir << u(rng), u(rng), u(rng), u(rng), u(rng), u(rng);
    // For dir of length 1 the bound falls from 1e-3 to 1e-7, with the square of scale. An error
    // linear in the increment, such as a missing factor of 2, cannot follow it down.
    for (double scale : {1e-2, 1e-3, 1e-4}) {
      const Tangent delta = scale * dir;
      Pose out;
      plus.Plus(x.data(), delta.data(), out.data());
      // Tangent difference back: (p' − p, 2 · vec(q⁻¹ ⊗ q')).
      const Eigen::Quaterniond q_out(out[6], out[3], out[4], out[5]);
      Tangent back;
      back << out.head<3>() - x.head<3>(), 2 * (q.conjugate() * q_out).vec();
      EXPECT_LE((back - delta).norm(), 10 * scale * scale * dir.squaredNorm() + 1e-15) << scale;
    }
  }
}

TEST(PoseLocalParameterization, JacobianSelectsTheTangentColumns) {
  PoseLocalParameterization plus;
  EXPECT_EQ(plus.GlobalSize(), SIZE_POSE);
  EXPECT_EQ(plus.LocalSize(), 6);
  // Multiplying a 2 × 7 Jacobian by this matrix keeps its first six columns and drops the one for
  // w, so a factor can write tangent derivatives there directly.
  Eigen::Matrix<double, 7, 6, Eigen::RowMajor> expected = Eigen::Matrix<double, 7, 6, Eigen::RowMajor>::Zero();
  expected.topRows<6>().setIdentity();
  std::mt19937 rng(33);
  std::uniform_real_distribution<double> u(-5, 5);
  for (int trial = 0; trial < 5; ++trial) {
    Pose x;
    for (int i = 0; i < 7; ++i) x[i] = u(rng);
    Eigen::Matrix<double, 7, 6, Eigen::RowMajor> J;
    // NaN equals nothing, so an entry left unwritten fails the exact comparison below.
    J.setConstant(NAN);
    EXPECT_TRUE(plus.ComputeJacobian(x.data(), J.data()));
    EXPECT_EQ(J, expected);
  }
}

}  // namespace
