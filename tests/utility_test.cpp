// Rotation helpers: yaw-pitch-roll in both directions, gravity alignment, quaternion
// increments and the cross-product matrix. References are built from Eigen's angle-axis
// rotations, independent of the helpers' own formulas.
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "utility/utility.h"

namespace {

const double kPi = 3.141592653589793;

double rad(double degrees) { return degrees / 180.0 * kPi; }

// Rz(yaw) · Ry(pitch) · Rx(roll) from Eigen's elementary rotations; degrees in.
Eigen::Matrix3d referenceYpr(double yaw, double pitch, double roll) {
  return (Eigen::AngleAxisd(rad(yaw), Eigen::Vector3d::UnitZ()) *
          Eigen::AngleAxisd(rad(pitch), Eigen::Vector3d::UnitY()) *
          Eigen::AngleAxisd(rad(roll), Eigen::Vector3d::UnitX()))
      .toRotationMatrix();
}

TEST(Utility, YprToRotationMatchesElementaryRotationsOverAGrid) {
  for (double yaw = -180.0; yaw <= 180.0; yaw += 22.5) {
    for (double pitch = -90.0; pitch <= 90.0; pitch += 15.0) {
      for (double roll = -180.0; roll <= 180.0; roll += 22.5) {
        const Eigen::Matrix3d R = Utility::ypr2R(Eigen::Vector3d(yaw, pitch, roll));
        ASSERT_LE((R - referenceYpr(yaw, pitch, roll)).norm(), 1e-14) << yaw << " " << pitch << " " << roll;
      }
    }
  }
}

TEST(Utility, RotationToYprInvertsYprToRotationOverAGrid) {
  // Pitch strictly inside (−90, 90), yaw and roll strictly inside (−180, 180), edges approached.
  const double yaws[] = {-179.9, -135.0, -90.0, -45.0, -10.0, 0.0, 0.5, 30.0, 90.0, 150.0, 179.9};
  const double pitches[] = {-89.9, -80.0, -45.0, -10.0, 0.0, 5.0, 45.0, 80.0, 89.9};
  double worst = 0.0;
  for (double yaw : yaws) {
    for (double pitch : pitches) {
      for (double roll : yaws) {
        const Eigen::Vector3d ypr(yaw, pitch, roll);
        const Eigen::Vector3d back = Utility::R2ypr(referenceYpr(yaw, pitch, roll));
        worst = std::max(worst, (back - ypr).cwiseAbs().maxCoeff());
        // Near ±90 pitch yaw and roll are fixed only through a small cos(pitch).
        ASSERT_LE((back - ypr).cwiseAbs().maxCoeff(), std::abs(pitch) > 89.0 ? 1e-9 : 1e-11)
            << ypr.transpose() << " -> " << back.transpose();
      }
    }
  }
}

TEST(Utility, YprOfAnyRotationRebuildsIt) {
  std::mt19937 rng(17);
  std::normal_distribution<double> normal;
  for (int i = 0; i < 500; ++i) {
    const Eigen::Quaterniond q(normal(rng), normal(rng), normal(rng), normal(rng));
    const Eigen::Matrix3d R = q.normalized().toRotationMatrix();
    const Eigen::Vector3d ypr = Utility::R2ypr(R);
    EXPECT_LE(std::abs(ypr(1)), 90.0);
    ASSERT_LE((Utility::ypr2R(ypr) - R).norm(), 1e-12) << i;
  }
}

struct YprCase {
  const char* name;
  Eigen::Vector3d ypr;
  Eigen::Matrix3d R;
};

TEST(Utility, YprWorkedExamples) {
  Eigen::Matrix3d yaw90, flip;
  yaw90 << 0, -1, 0, 1, 0, 0, 0, 0, 1;
  flip << -1, 0, 0, 0, -1, 0, 0, 0, 1;
  Eigen::Matrix3d pitch90;  // Ry(90°): x goes to −z, z to x
  pitch90 << 0, 0, 1, 0, 1, 0, -1, 0, 0;
  Eigen::Matrix3d roll90;  // Rx(90°): y goes to z
  roll90 << 1, 0, 0, 0, 0, -1, 0, 1, 0;
  const YprCase cases[] = {
      {"identity", {0, 0, 0}, Eigen::Matrix3d::Identity()},
      {"yaw 90", {90, 0, 0}, yaw90},
      {"pitch 90", {0, 90, 0}, pitch90},
      {"roll 90", {0, 0, 90}, roll90},
      {"yaw 180", {180, 0, 0}, flip},
  };
  for (const YprCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LE((Utility::ypr2R(c.ypr) - c.R).norm(), 1e-15) << Utility::ypr2R(c.ypr);
  }
  EXPECT_LE(Utility::R2ypr(Eigen::Matrix3d::Identity()).norm(), 1e-15);
  EXPECT_LE((Utility::R2ypr(flip) - Eigen::Vector3d(180, 0, 0)).norm(), 1e-12) << Utility::R2ypr(flip).transpose();
  EXPECT_LE((Utility::R2ypr(yaw90) - Eigen::Vector3d(90, 0, 0)).norm(), 1e-12);
  EXPECT_LE((Utility::R2ypr(roll90) - Eigen::Vector3d(0, 0, 90)).norm(), 1e-12);
}

TEST(Utility, GravityAlignmentOverAGridOfGravityVectors) {
  EXPECT_LE((Utility::g2R(Eigen::Vector3d(0, 0, 9.8)) - Eigen::Matrix3d::Identity()).norm(), 1e-15);
  // Directions over the sphere up to 0.5° from −z (antiparallel to +z is excluded), several
  // magnitudes, plus an almost antiparallel one.
  std::vector<std::pair<Eigen::Vector3d, double>> gs;  // g and the tolerance relative to |g|
  for (double polar = 0.0; polar <= 179.5; polar += 7.5) {
    for (double azimuth = -180.0; azimuth < 180.0; azimuth += 20.0) {
      const Eigen::Vector3d u(std::sin(rad(polar)) * std::cos(rad(azimuth)),
                              std::sin(rad(polar)) * std::sin(rad(azimuth)), std::cos(rad(polar)));
      for (double magnitude : {1e-3, 1.0, 9.81, 120.0}) gs.push_back({magnitude * u, 1e-12});
    }
  }
  // Close to −z the shortest arc nears its 180° turn, and 1 + cos(angle) keeps only a relative
  // 1e-16 / (1 + cos(angle)). (Within about 1.4e-6 rad of −z Eigen switches to an axis of
  // arbitrary sign and misses by twice the offset; that range is left out.)
  for (double off : {1e-3, 1e-5}) gs.push_back({9.8 * Eigen::Vector3d(off, -2 * off, -1).normalized(), 1e-10});
  for (const auto& [g, tolerance] : gs) {
    const Eigen::Matrix3d R = Utility::g2R(g);
    ASSERT_LE((R.transpose() * R - Eigen::Matrix3d::Identity()).norm(), 1e-12) << g.transpose();
    ASSERT_NEAR(R.determinant(), 1.0, 1e-12) << g.transpose();
    ASSERT_LE((R * g - Eigen::Vector3d(0, 0, g.norm())).norm(), tolerance * g.norm()) << g.transpose();
    ASSERT_NEAR(Utility::R2ypr(R).x(), 0.0, 1e-9) << g.transpose();
  }
}

TEST(Utility, GravityAlignmentOfZeroVectorIsDefined) {
  const Eigen::Matrix3d R = Utility::g2R(Eigen::Vector3d::Zero());
  EXPECT_TRUE(R.allFinite()) << R;
}

TEST(Utility, DeltaQIsFirstOrderAndUnnormalised) {
  const Eigen::Quaterniond zero = Utility::deltaQ(Eigen::Vector3d::Zero());
  EXPECT_EQ(zero.coeffs(), Eigen::Quaterniond::Identity().coeffs());

  const Eigen::Quaterniond dq = Utility::deltaQ(Eigen::Vector3d(0.2, 0, 0));
  EXPECT_EQ(dq.w(), 1.0);
  EXPECT_DOUBLE_EQ(dq.x(), 0.1);
  EXPECT_EQ(dq.y(), 0.0);
  EXPECT_EQ(dq.z(), 0.0);
  EXPECT_DOUBLE_EQ(dq.norm(), std::sqrt(1.01));

  // Normalised, it is the rotation by θ up to third order: the angle-axis quaternion has
  // (cos(|θ|/2), sin(|θ|/2) θ/|θ|), and both agree to O(|θ|³).
  const Eigen::Vector3d theta(1e-3, -2e-3, 0.5e-3);
  const Eigen::Quaterniond exact(Eigen::AngleAxisd(theta.norm(), theta.normalized()));
  EXPECT_LE((Utility::deltaQ(theta).normalized().coeffs() - exact.coeffs()).norm(), std::pow(theta.norm(), 3));
}

TEST(Utility, PositifyKeepsTheSign) {
  for (const Eigen::Quaterniond& q : {Eigen::Quaterniond(-0.5, 0.5, -0.5, 0.5), Eigen::Quaterniond(0.8, 0, 0.6, 0)}) {
    EXPECT_EQ(Utility::positify(q).coeffs(), q.coeffs());
  }
}

TEST(Utility, SkewSymmetricIsTheCrossProduct) {
  const Eigen::Matrix3d S = Utility::skewSymmetric(Eigen::Vector3d(1, 2, 3));
  Eigen::Matrix3d expected;
  expected << 0, -3, 2, 3, 0, -1, -2, 1, 0;
  EXPECT_EQ(S, expected);

  std::mt19937 rng(5);
  std::uniform_real_distribution<double> uniform(-10, 10);
  for (int i = 0; i < 100; ++i) {
    const Eigen::Vector3d a(uniform(rng), uniform(rng), uniform(rng));
    const Eigen::Vector3d b(uniform(rng), uniform(rng), uniform(rng));
    ASSERT_LE((Utility::skewSymmetric(a) * b - a.cross(b)).norm(), 1e-12);
  }
}

}  // namespace
