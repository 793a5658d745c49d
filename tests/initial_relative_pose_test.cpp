// Relative pose from the essential matrix on a camera moving through random points: accuracy
// with noisy and exact correspondences, the count thresholds, and the input conventions.
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "initial/solve_5pts.h"
#include "parameters.h"
#include "support/camera_rig.h"

namespace {

using mirtal_test::angleDeg;
using mirtal_test::CameraRig;
using mirtal_test::Correspondences;
using mirtal_test::rotationAngleDeg;

const double kPixel = 1.0 / FOCAL_LENGTH;
// Values no solve produces, to see whether an output was written.
const Eigen::Matrix3d kUnwrittenR = 2.0 * Eigen::Matrix3d::Identity();
const Eigen::Vector3d kUnwrittenT(7.0, -7.0, 7.0);

struct Pose {
  bool ok;
  Eigen::Matrix3d R = kUnwrittenR;
  Eigen::Vector3d T = kUnwrittenT;
};

Pose solve(const Correspondences& corres) {
  Pose p;
  MotionEstimator estimator;
  p.ok = estimator.solveRelativeRT(corres, p.R, p.T);
  return p;
}

// Exact correspondences of points at depths 2 … 10 in the first camera of the pair (a, b);
// `behind` of them lie behind both cameras (they still satisfy the epipolar constraint).
Correspondences exactPair(const CameraRig& rig, double a, double b, int in_front, int behind, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Eigen::Vector3d> points = rig.pointsSeenBy({a, b}, in_front, 2.0, 10.0, 0.9, rng);
  std::uniform_real_distribution<double> image(-0.9, 0.9), depth(2.0, 10.0);
  while (behind > 0) {
    const double z = -depth(rng);
    const Eigen::Vector3d p_w = rig.R_w_c(a) * Eigen::Vector3d(image(rng) * z, image(rng) * z, z) + rig.p_w_c(a);
    if (rig.toCamera(p_w, b).z() < -0.5) {
      points.push_back(p_w);
      --behind;
    }
  }
  return rig.correspondences(points, a, b, 0.0, rng);
}

TEST(MotionEstimator, NoisyCorrespondencesGiveThePoseWithinBoundsInEveryTrial) {
  const CameraRig rig;
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE(trial);
    std::mt19937 rng(300 + trial);
    const double a = 0.9 * trial, b = a + 0.6;
    const std::vector<Eigen::Vector3d> points = rig.pointsSeenBy({a, b}, 300, 2.0, 10.0, 0.9, rng);
    ASSERT_EQ(points.size(), 300u);
    const Pose p = solve(rig.correspondences(points, a, b, 0.5 * kPixel, rng));
    ASSERT_TRUE(p.ok);
    EXPECT_LT(rotationAngleDeg(p.R, rig.relativeRotation(a, b)), 0.6);
    EXPECT_LT(angleDeg(p.T, rig.relativeTranslation(a, b)), 2.5);
    EXPECT_NEAR(p.T.norm(), 1.0, 1e-9);
    EXPECT_NEAR(p.R.determinant(), 1.0, 1e-9);
    EXPECT_LT((p.R.transpose() * p.R - Eigen::Matrix3d::Identity()).norm(), 1e-9);
  }
}

// The estimate is one seven-point sample on single-precision coordinates with no refinement;
// on these trials it stays within 1e-3 degree, while a rare ill-conditioned sample of exact
// data ends some hundredths of a degree off.
TEST(MotionEstimator, ExactCorrespondencesGiveTheTruth) {
  const CameraRig rig;
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE(trial);
    std::mt19937 rng(300 + trial);
    const double a = 0.9 * trial, b = a + 0.6;
    const std::vector<Eigen::Vector3d> points = rig.pointsSeenBy({a, b}, 300, 2.0, 10.0, 0.9, rng);
    const Pose p = solve(rig.correspondences(points, a, b, 0.0, rng));
    ASSERT_TRUE(p.ok);
    EXPECT_LT(rotationAngleDeg(p.R, rig.relativeRotation(a, b)), 1e-3);
    EXPECT_LT(angleDeg(p.T, rig.relativeTranslation(a, b)), 1e-3);
  }
}

TEST(MotionEstimator, CountThresholds) {
  struct Case {
    const char* name;
    int in_front, behind;
    bool ok, written;
  };
  const Case cases[] = {
      {"14 consistent pairs are too few", 14, 0, false, false},
      {"15 consistent pairs are enough", 15, 0, true, true},
      {"12 of 20 in front of both cameras", 12, 8, false, true},
      {"13 of 20 in front of both cameras", 13, 7, true, true},
  };
  const CameraRig rig;
  const double a = 2.0, b = 2.5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pose p = solve(exactPair(rig, a, b, c.in_front, c.behind, 5));
    EXPECT_EQ(p.ok, c.ok);
    if (c.written) {
      // The pose that the points in front of both cameras support.
      EXPECT_LT(rotationAngleDeg(p.R, rig.relativeRotation(a, b)), 1e-3);
      EXPECT_LT(angleDeg(p.T, rig.relativeTranslation(a, b)), 1e-3);
    } else {
      EXPECT_EQ(p.R, kUnwrittenR);
      EXPECT_EQ(p.T, kUnwrittenT);
    }
  }
}

TEST(MotionEstimator, MotionAlongXWithoutRotationGivesIdentityAndUnitX) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> image(-0.8, 0.8), depth(2.0, 8.0);
  const Eigen::Vector3d centre_2(0.37, 0.0, 0.0);  // second camera in the first
  Correspondences corres;
  for (int k = 0; k < 60; ++k) {
    const double z = depth(rng);
    const Eigen::Vector3d X1(image(rng) * z, image(rng) * z, z);
    const Eigen::Vector3d X2 = X1 - centre_2;
    corres.emplace_back(X1 / X1.z(), X2 / X2.z());
  }
  const Pose p = solve(corres);
  ASSERT_TRUE(p.ok);
  EXPECT_LT(rotationAngleDeg(p.R, Eigen::Matrix3d::Identity()), 1e-3);
  EXPECT_LT((p.T - Eigen::Vector3d::UnitX()).norm(), 1e-5);
}

TEST(MotionEstimator, ThirdComponentsAreIgnored) {
  const CameraRig rig;
  std::mt19937 rng(21);
  const std::vector<Eigen::Vector3d> points = rig.pointsSeenBy({1.0, 1.6}, 80, 2.0, 10.0, 0.9, rng);
  const Correspondences corres = rig.correspondences(points, 1.0, 1.6, 0.5 * kPixel, rng);
  Correspondences scaled = corres, zeroed = corres;
  for (size_t k = 0; k < corres.size(); ++k) {
    scaled[k].first.z() *= 3.5;
    scaled[k].second.z() *= -2.0;
    zeroed[k].first.z() = 0.0;
    zeroed[k].second.z() = 0.0;
  }
  const Pose p = solve(corres);
  ASSERT_TRUE(p.ok);
  for (const Correspondences* other : {&scaled, &zeroed}) {
    const Pose q = solve(*other);
    EXPECT_TRUE(q.ok);
    EXPECT_EQ(q.R, p.R);
    EXPECT_EQ(q.T, p.T);
  }
}

TEST(MotionEstimator, SwappedFramesGiveTheInversePose) {
  const CameraRig rig;
  const double a = 4.0, b = 4.6;
  const Correspondences corres = exactPair(rig, a, b, 120, 0, 17);
  Correspondences swapped;
  for (const auto& c : corres) swapped.emplace_back(c.second, c.first);
  const Pose p = solve(corres), q = solve(swapped);
  ASSERT_TRUE(p.ok);
  ASSERT_TRUE(q.ok);
  EXPECT_LT(rotationAngleDeg(q.R, p.R.transpose()), 1e-3);
  EXPECT_LT(angleDeg(q.T, -p.R.transpose() * p.T), 1e-3);
}

}  // namespace
