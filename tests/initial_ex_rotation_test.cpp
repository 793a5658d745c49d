// Camera-to-IMU rotation calibration on a camera rig riding the IMU trajectory: frame pairs one
// second apart, correspondences of random points, the IMU rotation pre-integrated at 200 Hz.
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "initial/initial_ex_rotation.h"
#include "parameters.h"
#include "support/camera_rig.h"
#include "support/log_capture.h"
#include "utility/utility.h"

namespace {

using mirtal_test::CameraRig;
using mirtal_test::Correspondences;
using mirtal_test::rotationAngleDeg;

// Checks the recovery of the camera-to-IMU rotation from pairs of views plus the IMU rotation
// between them. Two builders make FramePair inputs with a known answer, one from the rig's
// trajectory and one from a chosen rotation axis, and the tests feed them to InitialEXRotation one
// pair at a time. A calibrator accumulates every pair it is given, so each scenario that counts
// pairs starts with a fresh one. Later tests exercise the steps underneath: relative rotation,
// essential matrix decomposition and the triangulation ratio.
const double kPixel = 1.0 / FOCAL_LENGTH;
const double kImuRate = 200.0;

// One calibration input with its truth. In each correspondence, first is the ray in the older
// frame and second the ray in the newer one; delta_q_imu must cover the same interval in the same
// direction, or the hand-eye equation fails.
struct FramePair {
  Correspondences corres;
  Eigen::Quaterniond delta_q_imu;
  Eigen::Matrix3d Rc;  // true rotation of the newer camera in the older one
};

// Pair k: frames at 0.83 k s and one second later, n points seen by both.
FramePair trajectoryPair(const CameraRig& rig, int k, int n, double sigma, std::mt19937& rng) {
  // Pair 4, for example, spans 3.32 s to 4.32 s. The same a and b go into the correspondences, the
  // pre-integration and the truth, so all three describe one motion.
  const double a = 0.83 * k, b = a + 1.0;
  FramePair p;
  p.corres = rig.correspondences(rig.pointsSeenBy({a, b}, n, 2.0, 10.0, 0.9, rng), a, b, sigma, rng);
  p.delta_q_imu = mirtal_test::preintegrate(rig.trajectory, a, b, kImuRate)->delta_q;
  p.Rc = rig.relativeRotation(a, b);
  return p;
}

// A pair whose body rotation is `angle` about `axis` (body frame), the camera moving by a
// random translation through random points.
FramePair rotationAboutAxis(const Eigen::Matrix3d& ric, const Eigen::Vector3d& axis, double angle, int n,
                            std::mt19937& rng) {
  FramePair p;
  const Eigen::Matrix3d R_imu = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
  p.delta_q_imu = Eigen::Quaterniond(R_imu);
  // Hand-eye relation R_imu * ric = ric * Rc solved for Rc, so the pair is consistent with the
  // rig's extrinsic by construction.
  p.Rc = ric.transpose() * R_imu * ric;
  std::uniform_real_distribution<double> image(-0.7, 0.7), depth(2.0, 8.0), shift(-0.4, 0.4);
  const Eigen::Vector3d t(shift(rng), shift(rng), shift(rng));  // newer camera's centre in the older
  while (static_cast<int>(p.corres.size()) < n) {
    const double z = depth(rng);
    const Eigen::Vector3d X_a(image(rng) * z, image(rng) * z, z);
    const Eigen::Vector3d X_b = p.Rc.transpose() * (X_a - t);
    // Points behind or too near the newer camera are dropped and redrawn, so the loop still ends
    // with exactly n pairs and the division by z stays well conditioned.
    if (X_b.z() < 1.0) continue;
    p.corres.emplace_back(X_a / X_a.z(), X_b / X_b.z());
  }
  return p;
}

TEST(InitialEXRotation, ExactPairsGiveTheCameraRotationOfEveryPair) {
  const CameraRig rig;
  std::mt19937 rng(3);
  InitialEXRotation calib;
  for (int k = 0; k < 40; ++k) {
    SCOPED_TRACE(k);
    const FramePair p = trajectoryPair(rig, k, 100, 0.0, rng);
    const Eigen::Matrix3d Rc = calib.solveRelativeR(p.corres);
    EXPECT_LT(rotationAngleDeg(Rc, p.Rc), 1e-2);
    // The determinant tells a proper rotation from a reflection, which is orthogonal too but has
    // determinant -1.
    EXPECT_NEAR(Rc.determinant(), 1.0, 1e-9);
  }
}

TEST(InitialEXRotation, ExactPairsGiveTheExtrinsicRotation) {
  const CameraRig rig;
  std::mt19937 rng(5);
  InitialEXRotation calib;
  // Three times the identity is no rotation, so the exact comparison below detects any write to
  // the output before success.
  const Eigen::Matrix3d unwritten = 3.0 * Eigen::Matrix3d::Identity();
  Eigen::Matrix3d result = unwritten;
  int first_success = 0;
  // Counting from 1 keeps k equal to frame_count and to the pair's index in Rimu and Rc.
  for (int k = 1; k <= 20; ++k) {
    SCOPED_TRACE(k);
    const FramePair p = trajectoryPair(rig, k, 100, 0.0, rng);
    const bool ok = calib.CalibrationExRotation(p.corres, p.delta_q_imu, result);
    EXPECT_EQ(calib.frame_count, k);
    if (k < WINDOW_SIZE) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(result, unwritten);
    }
    if (ok && first_success == 0) first_success = k;
  }
  // Pins the first success to exactly WINDOW_SIZE pairs: the loop rejects an earlier one, this
  // line a later one.
  EXPECT_EQ(first_success, WINDOW_SIZE);
  EXPECT_LT(rotationAngleDeg(result, rig.ric), 0.01);
  // Every pair obeys the hand-eye equation with the result.
  for (int k = 1; k <= 20; ++k)
    EXPECT_LT(rotationAngleDeg(calib.Rimu[k] * result, result * calib.Rc[k]), 0.01) << "pair " << k;
}

TEST(InitialEXRotation, NoisyPairsGiveTheExtrinsicRotationAfterTwentyPairs) {
  const CameraRig rig;
  for (unsigned seed : {11u, 12u, 13u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    InitialEXRotation calib;
    Eigen::Matrix3d result = Eigen::Matrix3d::Identity();
    bool ok = false;
    for (int k = 1; k <= 20; ++k) {
      // Each seed uses its own stretch of the trajectory: seed 11 takes pairs 1 to 20, seed 12
      // pairs 26 to 45, seed 13 pairs 51 to 70. The noise is half a pixel in normalised image
      // units.
      const FramePair p = trajectoryPair(rig, k + 25 * (seed - 11), 100, 0.5 * kPixel, rng);
      ok = calib.CalibrationExRotation(p.corres, p.delta_q_imu, result);
    }
    ASSERT_TRUE(ok);
    EXPECT_LT(rotationAngleDeg(result, rig.ric), 0.5);
  }
}

// With a single rotation axis the extrinsic is not determined: ric preceded by any turn about that
// axis commutes through R_imu and satisfies the hand-eye equation equally well. The calibrator
// must keep refusing, even after more than WINDOW_SIZE pairs, and leave the output alone.
TEST(InitialEXRotation, RotationsAboutOneAxisNeverReportSuccess) {
  const CameraRig rig;
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> angle(0.2, 0.8);
  for (const Eigen::Vector3d& axis : {Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(0.3, -0.5, 0.8)}) {
    SCOPED_TRACE(axis.transpose());
    InitialEXRotation calib;
    Eigen::Matrix3d result = Eigen::Matrix3d::Identity();
    for (int k = 1; k <= 30; ++k) {
      // Alternating the sign varies the direction of rotation but not its axis, so the problem
      // stays degenerate.
      const double sign = k % 2 ? 1.0 : -1.0;
      const FramePair p = rotationAboutAxis(rig.ric, axis, sign * angle(rng), 60, rng);
      EXPECT_FALSE(calib.CalibrationExRotation(p.corres, p.delta_q_imu, result)) << "pair " << k;
    }
    EXPECT_EQ(result, Eigen::Matrix3d::Identity());
  }
}

TEST(InitialEXRotation, CorrespondenceCountThreshold) {
  const CameraRig rig;
  std::mt19937 rng(23);
  const FramePair p = trajectoryPair(rig, 4, 9, 0.0, rng);
  InitialEXRotation calib;
  // Nine pairs are the smallest count that is solved; the first eight of the same set must give
  // exactly the identity.
  const Correspondences eight(p.corres.begin(), p.corres.begin() + 8);
  EXPECT_EQ(calib.solveRelativeR(eight), Eigen::Matrix3d::Identity());
  EXPECT_LT(rotationAngleDeg(calib.solveRelativeR(p.corres), p.Rc), 1e-2);

  // An identity from too few correspondences still enters the stack.
  Eigen::Matrix3d result;
  EXPECT_FALSE(calib.CalibrationExRotation(eight, p.delta_q_imu, result));
  // One call leaves two entries because index 0 is occupied before the first pair, which therefore
  // lands at index 1.
  ASSERT_EQ(calib.Rc.size(), 2u);
  EXPECT_EQ(calib.Rc[1], Eigen::Matrix3d::Identity());
  EXPECT_LT(rotationAngleDeg(calib.Rimu[1], p.delta_q_imu.toRotationMatrix()), 1e-12);
  EXPECT_LT(rotationAngleDeg(calib.Rc_g[1], p.delta_q_imu.toRotationMatrix()), 1e-12);  // ric was the identity
}

// Per call: each pair's angle between measured and predicted camera rotation; per solved
// rotation: the four cheirality ratios.
TEST(InitialEXRotation, LogsPairAnglesAndTriangulationRatios) {
  const CameraRig rig;
  std::mt19937 rng(31);
  const FramePair p = trajectoryPair(rig, 2, 50, 0.0, rng);
  InitialEXRotation calib;
  Eigen::Matrix3d result;
  // Capturing starts right before the single call, so the five expected messages are its own: four
  // ratios, then the pair's angle.
  mirtal_test::LogCapture capture;
  calib.CalibrationExRotation(p.corres, p.delta_q_imu, result);
  const std::vector<std::string> debug = capture.texts(ros::console::levels::Debug);
  ASSERT_EQ(debug.size(), 5u);
  int ratio_one = 0;
  for (int k = 0; k < 4; ++k) {
    ASSERT_EQ(debug[k].rfind("MotionEstimator: ", 0), 0u) << debug[k];
    if (debug[k] == "MotionEstimator: 1.000000") ++ratio_one;
  }
  // Two rotations times two translations give four candidate poses; with exact points only the
  // true one puts every point in front of both cameras.
  EXPECT_EQ(ratio_one, 1);
  // ric is still the identity, so the predicted camera rotation is the IMU's.
  ASSERT_EQ(debug[4].rfind("1 ", 0), 0u) << debug[4];
  EXPECT_NEAR(std::stod(debug[4].substr(2)), rotationAngleDeg(p.Rc, p.delta_q_imu.toRotationMatrix()), 1e-3);
}

// Points in front of both cameras, behind both, or mixed: the counted fraction.
TEST(InitialEXRotation, TriangulationTestCountsPointsInFrontOfBothCameras) {
  std::mt19937 rng(29);
  std::uniform_real_distribution<double> image(-0.7, 0.7), depth(2.0, 8.0);
  const Eigen::Matrix3d R = Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, 1, 0.1).normalized()).toRotationMatrix();
  const Eigen::Vector3d t(0.5, -0.1, 0.2);  // X_r = R · X_l + t
  std::vector<cv::Point2f> l, r;
  int in_front = 0;
  for (int k = 0; k < 40; ++k) {
    // Every fourth point lies behind the left camera. Its x and y are scaled by the same negative
    // z, so its projection still falls within the usual image range.
    const double z = (k % 4 == 3 ? -1.0 : 1.0) * depth(rng);
    const Eigen::Vector3d X_l(image(rng) * z, image(rng) * z, z);
    const Eigen::Vector3d X_r = R * X_l + t;
    // A point in front of one camera and behind the other would belong to neither group. Stepping
    // k back redraws it with the same sign, so 40 points remain, 30 in front and 10 behind.
    if (X_l.z() * X_r.z() < 0) {
      --k;
      continue;
    }
    if (X_l.z() > 0) ++in_front;
    l.emplace_back(X_l.x() / X_l.z(), X_l.y() / X_l.z());
    r.emplace_back(X_r.x() / X_r.z(), X_r.y() / X_r.z());
  }
  cv::Mat_<double> R_cv(3, 3), t_cv(3, 1), minus_t(3, 1);
  for (int i = 0; i < 3; ++i) {
    t_cv(i) = t(i);
    minus_t(i) = -t(i);
    for (int j = 0; j < 3; ++j) R_cv(i, j) = R(i, j);
  }
  InitialEXRotation calib;
  EXPECT_DOUBLE_EQ(calib.testTriangulation(l, r, R_cv, t_cv), in_front / 40.0);
  // Negating t turns every triangulated point X into -X, since R * (-X_l) - t = -X_r. Front and
  // behind swap, and the ratio goes from 30/40 = 0.75 to 10/40 = 0.25.
  EXPECT_DOUBLE_EQ(calib.testTriangulation(l, r, R_cv, minus_t), (40 - in_front) / 40.0);
  // Empty input must give 0, not the undefined 0/0.
  EXPECT_EQ(calib.testTriangulation({}, {}, R_cv, t_cv), 0.0);
}

// E = [t]× · R: one of the two rotations is ±R, the translations are ±t / |t|, E is kept.
TEST(InitialEXRotation, DecompositionContainsTheTruePose) {
  const Eigen::Matrix3d R = Eigen::AngleAxisd(0.4, Eigen::Vector3d(-0.3, 1, 0.2).normalized()).toRotationMatrix();
  const Eigen::Vector3d t = Eigen::Vector3d(0.3, 0.2, -0.9).normalized();
  const Eigen::Matrix3d E = Utility::skewSymmetric(t) * R;
  // An essential matrix is defined only up to scale and sign, so a negative multiple must yield
  // the same pose candidates.
  for (double scale : {1.0, -2.5}) {
    SCOPED_TRACE(scale);
    cv::Mat E_cv(3, 3, CV_64F);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) E_cv.at<double>(i, j) = scale * E(i, j);
    // A deep copy is needed here: plain assignment of a cv::Mat shares the data, and the
    // comparison after the call would then prove nothing.
    const cv::Mat E_copy = E_cv.clone();
    cv::Mat_<double> R1, R2, t1, t2;
    InitialEXRotation calib;
    calib.decomposeE(E_cv, R1, R2, t1, t2);
    EXPECT_EQ(cv::norm(E_cv, E_copy, cv::NORM_INF), 0.0);
    Eigen::Matrix3d R1_e, R2_e;
    Eigen::Vector3d t1_e, t2_e;
    for (int i = 0; i < 3; ++i) {
      t1_e(i) = t1(i);
      t2_e(i) = t2(i);
      for (int j = 0; j < 3; ++j) {
        R1_e(i, j) = R1(i, j);
        R2_e(i, j) = R2(i, j);
      }
    }
    // Either slot may hold the true rotation, and with either sign, so the smallest of the four
    // distances decides.
    const double d1 = std::min((R1_e - R).norm(), (R1_e + R).norm());
    const double d2 = std::min((R2_e - R).norm(), (R2_e + R).norm());
    EXPECT_LT(std::min(d1, d2), 1e-9);
    EXPECT_LT(std::min((t1_e - t).norm(), (t1_e + t).norm()), 1e-9);
    EXPECT_LT((t1_e + t2_e).norm(), 1e-15);
  }
}

}  // namespace
