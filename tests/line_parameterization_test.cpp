/*
 * Pins down how LineOrthParameterization updates a line held as three rotation angles and φ. Plus
 * reads x and delta and writes out, and most checks judge the result by the rotation that
 * orth_rotation builds from its angles, because different angles can describe one rotation. Fixed
 * examples come first, then random inputs against an independent matrix product, the ends of the
 * θy range, the recovery of small increments, and the Jacobian.
 */
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "factor/line_parameterization.h"
#include "parameters.h"
#include "utility/line_geometry.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

struct PlusCase {
  const char* name;
  Eigen::Vector4d x, delta, expected;
  // Bound on the largest absolute difference of one component; 5e-4 goes with the example whose
  // expected angles are rounded to three decimals.
  double tol;
};

TEST(LineOrthParameterization, PlusWorkedExamples) {
  // Wrapping: θx = 4 lies beyond π and comes back as 4 − 2π ≈ −2.283. Folding: φ = 1.5 + 0.2 = 1.7
  // passes π/2 and comes back as π − 1.7 ≈ 1.442, which has the same sine.
  const PlusCase cases[] = {
      {"zero delta keeps values in range", {0.3, -0.5, 1.1, 0.7}, Eigen::Vector4d::Zero(), {0.3, -0.5, 1.1, 0.7}, 1e-14},
      {"zero delta wraps theta x", {4, 0, 0, 0.5}, Eigen::Vector4d::Zero(), {4 - 2 * M_PI, 0, 0, 0.5}, 1e-14},
      {"increment turns in the opposite order", Eigen::Vector4d::Zero(), {0.1, 0.2, 0.3, 0}, {0.156, 0.160, 0.323, 0},
       5e-4},
      {"phi folds back at pi/2", {0, 0, 0, 1.5}, {0, 0, 0, 0.2}, {0, 0, 0, M_PI - 1.7}, 1e-14},
      {"phi may turn negative", {0, 0, 0, 0.1}, {0, 0, 0, -0.3}, {0, 0, 0, -0.2}, 1e-14},
      // sin φ · cos dφ + cos φ · sin dφ rounds to 1 + 2⁻⁵² here; asin of it would be NaN.
      {"phi reaching pi/2 stays finite", {0, 0, 0, 0.017}, {0, 0, 0, M_PI / 2 - 0.017}, {0, 0, 0, M_PI / 2}, 1e-7},
  };
  LineOrthParameterization plus;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Eigen::Vector4d out;
    EXPECT_TRUE(plus.Plus(c.x.data(), c.delta.data(), out.data()));
    ASSERT_TRUE(out.allFinite()) << out.transpose();  // maxCoeff below would pass over a NaN
    EXPECT_LE((out - c.expected).cwiseAbs().maxCoeff(), c.tol) << out.transpose();
  }
}

// Independent reference: the rotation and φ the result must describe.
TEST(LineOrthParameterization, PlusComposesTheRotationOnTheRight) {
  std::mt19937 rng(41);
  std::uniform_real_distribution<double> u(-1, 1);
  LineOrthParameterization plus;
  for (int trial = 0; trial < 50; ++trial) {
    SCOPED_TRACE(trial);
    Eigen::Vector4d x(M_PI * u(rng), 0.5 * M_PI * u(rng), M_PI * u(rng), 0.5 * M_PI * u(rng));
    if (trial == 0) x << 0.4, M_PI / 2, -0.3, 0.6;   // u1 = −z
    if (trial == 1) x << 0.4, -M_PI / 2, 0.9, 0.6;   // u1 = +z
    // φ moves by at most 0.3, so a start near π/2 can cross it: 1.5 + 0.3 = 1.8 has to return as
    // about 1.342.
    const Eigen::Vector4d delta(0.5 * u(rng), 0.5 * u(rng), 0.5 * u(rng), 0.3 * u(rng));
    Eigen::Vector4d out;
    plus.Plus(x.data(), delta.data(), out.data());
    const Eigen::Matrix3d expected = orth_rotation(x[0], x[1], x[2]) *
                                     Eigen::AngleAxisd(delta[0], Eigen::Vector3d::UnitX()).toRotationMatrix() *
                                     Eigen::AngleAxisd(delta[1], Eigen::Vector3d::UnitY()).toRotationMatrix() *
                                     Eigen::AngleAxisd(delta[2], Eigen::Vector3d::UnitZ()).toRotationMatrix();
    EXPECT_LE((orth_rotation(out[0], out[1], out[2]) - expected).norm(), 1e-12);
    // Sines are compared because folding a to π − a changes the angle but not its sine; the range
    // checks on out[3] then exclude the unfolded value.
    EXPECT_NEAR(std::sin(out[3]), std::sin(x[3] + delta[3]), 1e-14);
    EXPECT_GE(out[3], -M_PI / 2);
    EXPECT_LE(out[3], M_PI / 2);
    EXPECT_LE(std::abs(out[0]), M_PI);
    EXPECT_LE(std::abs(out[1]), M_PI / 2);
    EXPECT_LE(std::abs(out[2]), M_PI);
  }
}

TEST(LineOrthParameterization, SingularSetIsReadBackLikePlkToOrth) {
  // At u1 = ±z only θx ∓ θz is fixed; Plus reads it with θz = 0, as plk_to_orth does.
  LineOrthParameterization plus;
  const Eigen::Vector4d zero = Eigen::Vector4d::Zero();
  for (double theta_y : {M_PI / 2, -M_PI / 2}) {
    const Eigen::Vector4d x(0.7, theta_y, 0.2, 0.9);
    Eigen::Vector4d out;
    plus.Plus(x.data(), zero.data(), out.data());
    EXPECT_EQ(out[2], 0.0);
    // The angles themselves may change here even for a zero increment, so the rotation and the
    // line are compared instead.
    EXPECT_LE((orth_rotation(out[0], out[1], out[2]) - orth_rotation(x[0], x[1], x[2])).norm(), 1e-12);
    EXPECT_LE((orth_to_plk(out) - orth_to_plk(plk_to_orth(orth_to_plk(x)))).norm(), 1e-12);
  }
}

TEST(LineOrthParameterization, PlusThenDifferenceGivesTheIncrementToFirstOrder) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> u(-1, 1);
  LineOrthParameterization plus;
  for (int trial = 0; trial < 20; ++trial) {
    // θy stays clear of ±π/2, where the angles are read back poorly, and |φ| ≤ 0.4π ≈ 1.257 leaves
    // room for an increment of 0.01 without folding, so out[3] − x[3] is the plain difference.
    const Eigen::Vector4d x(M_PI * u(rng), 0.45 * M_PI * u(rng), M_PI * u(rng), 0.4 * M_PI * u(rng));
    const Eigen::Vector4d dir(u(rng), u(rng), u(rng), u(rng));
    for (double scale : {1e-2, 1e-3, 1e-4}) {
      const Eigen::Vector4d delta = scale * dir;
      Eigen::Vector4d out;
      plus.Plus(x.data(), delta.data(), out.data());
      // Tangent difference back: the rotation vector of Uᵀ · U' and φ' − φ.
      const Eigen::AngleAxisd turn(orth_rotation(x[0], x[1], x[2]).transpose() * orth_rotation(out[0], out[1], out[2]));
      Eigen::Vector4d back;
      back << turn.angle() * turn.axis(), out[3] - x[3];
      // Three successive axis turns differ from one turn about the vector delta by second-order
      // terms, hence the squared scale: for |dir| = 1 and scale 1e-3 the error may reach 1e-5, a
      // hundredth of the increment. The 1e-13 covers rounding.
      EXPECT_LE((back - delta).norm(), 10 * scale * scale * dir.squaredNorm() + 1e-13) << scale;
    }
  }
}

TEST(LineOrthParameterization, JacobianIsTheIdentity) {
  LineOrthParameterization plus;
  EXPECT_EQ(plus.GlobalSize(), SIZE_LINE);
  EXPECT_EQ(plus.LocalSize(), 4);
  const Eigen::Vector4d x(0.3, 0.1, -2, 0.4);
  Eigen::Matrix<double, 4, 4, Eigen::RowMajor> J;
  // NaN equals nothing, so an entry that ComputeJacobian left unwritten would fail the comparison.
  J.setConstant(NAN);
  EXPECT_TRUE(plus.ComputeJacobian(x.data(), J.data()));
  EXPECT_EQ(J, (Eigen::Matrix<double, 4, 4, Eigen::RowMajor>::Identity()));
}

}  // namespace
