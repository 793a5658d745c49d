// The host's window estimator on a synthetic room sequence with IMU and pixel noise, started
// from the true state of its first full window: it tracks the truth over many slides of both
// kinds with a prior that stays consistent, refines a wrong extrinsic, recovers from a dropout
// of all features and from gross IMU faults through a clean reset, keeps sliding while it is
// not initialized, and rejects input out of time order.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "factor/integration_base.h"
#include "factor/marginalization_factor.h"
#include "host/window_estimator.h"
#include "parameters.h"
#include "sim/evaluation.h"
#include "support/log_capture.h"
#include "support/room_sequence.h"

namespace {

using mirtal_test::RoomSequence;

class WindowEstimatorTest : public ::testing::Test {
 protected:

  void SetUp() override {
    const mirtal_test::RoomOptions o;
    ACC_N = o.acc_n;
    GYR_N = o.gyr_n;
    ACC_W = o.acc_w;
    GYR_W = o.gyr_w;
    G = Eigen::Vector3d(0, 0, 9.8);
    MIN_PARALLAX = 10.0 / FOCAL_LENGTH;
    INIT_DEPTH = 5.0;
    // No time limit: the result must not depend on the machine's speed.
    SOLVER_TIME = 0;
    NUM_ITERATIONS = 8;
    ESTIMATE_EXTRINSIC = 0;
    RIC.assign(1, sequence.ric);
    TIC.assign(1, sequence.tic);
    host.setParameter();
    host.setInitializer([this](WindowEstimator& h) { return startFromTruth(h); });
  }

  // Stands in for the initialization: every slot gets its true state, and the
  // pre-integrations are linearised at the true biases of their first frame.
  bool startFromTruth(WindowEstimator& h) {
    initializations++;
    for (int i = 0; i <= WINDOW_SIZE; i++) {
      const mirtal_test::TrueState s = played->truth(h.estimator.Headers[i].stamp.toSec());
      h.estimator.Ps[i] = s.p;
      h.estimator.Vs[i] = s.v;
      h.estimator.Rs[i] = s.R;
      h.Bas[i] = s.ba;
      h.Bgs[i] = s.bg;
    }
    for (int i = 1; i <= WINDOW_SIZE; i++) h.pre_integrations[i]->repropagate(h.Bas[i - 1], h.Bgs[i - 1]);
    return true;
  }

  // Feeds frame k and the IMU readings before it, each with `imu_fault` added.
  void play(int k, bool dropout = false, const mirtal_test::ImuReading& imu_fault = {0, {0, 0, 0}, {0, 0, 0}}) {
    mirtal_test::RoomFrame f = played->frame(k);
    if (dropout) played->blackout(&f);
    for (const mirtal_test::ImuReading& r : played->imuUntil(f.t))
      host.inputImu(r.t, r.acc + imu_fault.acc, r.gyr + imu_fault.gyr);
    host.inputImage(f.t, f.points, f.lines);
  }

  double newestPositionError() const {
    const double t = host.estimator.Headers[WINDOW_SIZE].stamp.toSec();
    return (host.estimator.Ps[WINDOW_SIZE] - played->truth(t).p).norm();
  }

  bool windowFinite() const {
    for (int i = 0; i <= WINDOW_SIZE; i++)
      if (!host.estimator.Ps[i].allFinite() || !host.estimator.Vs[i].allFinite() ||
          !host.estimator.Rs[i].allFinite() || !host.Bas[i].allFinite() || !host.Bgs[i].allFinite())
        return false;
    return true;
  }

  // Cost ½|r|² of the current prior at the window's present state, as the next solve sees it:
  // each kept block is read from the slot it names after the slide.
  double priorCost() const {
    const MarginalizationInfo* info = host.last_marginalization_info;
    double pose[WINDOW_SIZE + 1][SIZE_POSE], speed_bias[WINDOW_SIZE + 1][SIZE_SPEEDBIAS], ex[SIZE_POSE];
    auto fill_pose = [](double* x, const Eigen::Vector3d& p, const Eigen::Matrix3d& R) {
      const Eigen::Quaterniond q(R);
      x[0] = p.x(), x[1] = p.y(), x[2] = p.z(), x[3] = q.x(), x[4] = q.y(), x[5] = q.z(), x[6] = q.w();
    };
    for (int i = 0; i <= WINDOW_SIZE; i++) {
      fill_pose(pose[i], host.estimator.Ps[i], host.estimator.Rs[i]);
      for (int k = 0; k < 3; k++)
        speed_bias[i][k] = host.estimator.Vs[i][k], speed_bias[i][3 + k] = host.Bas[i][k], speed_bias[i][6 + k] = host.Bgs[i][k];
    }
    fill_pose(ex, host.estimator.tic[0], host.estimator.ric[0]);
    std::vector<double*> blocks;
    for (double* b : host.last_marginalization_parameter_blocks) {
      double* mapped = nullptr;
      for (int i = 0; i <= WINDOW_SIZE; i++) {
        if (b == host.para_Pose[i]) mapped = pose[i];
        if (b == host.para_SpeedBias[i]) mapped = speed_bias[i];
      }
      if (b == host.para_Ex_Pose[0]) mapped = ex;
      EXPECT_NE(mapped, nullptr) << "the prior names a block that is not a window block";
      if (!mapped) return INFINITY;
      blocks.push_back(mapped);
    }
    MarginalizationFactor factor(const_cast<MarginalizationInfo*>(info));
    Eigen::VectorXd r(info->n);
    factor.Evaluate(blocks.data(), r.data(), nullptr);
    return 0.5 * r.squaredNorm();
  }

  // About 100 points and 20 lines in view: enough structure, seconds per run.
  static mirtal_test::RoomOptions testRoom() {
    mirtal_test::RoomOptions o;
    o.num_points = 900;
    o.num_segments = 300;
    return o;
  }
  RoomSequence sequence{testRoom()};
  // The sequence being played: `sequence` unless a test plays one of its own.
  RoomSequence* played = &sequence;
  WindowEstimator host;
  int initializations = 0;
};

// Tracking is measured as a visual-inertial estimate allows: after the yaw and translation
// that best align the newest poses with the truth (the window's own world frame drifts in both,
// unobservably), here a random walk of some decimetres over the run whatever the seed.
TEST_F(WindowEstimatorTest, TracksTheTruthOverManySlidesWithAConsistentPrior) {
  const int frames = 180;  // 9 s
  double worst_prior_per_dof = 0;
  std::vector<sim::StampedPose> estimate, truth;
  for (int k = 0; k < frames; k++) {
    play(k);
    const double t = sequence.frameTime(k);
    const mirtal_test::TrueState s = sequence.truth(t);
    truth.push_back({t, s.p, Eigen::Quaterniond(s.R)});
    if (k < WINDOW_SIZE) {
      ASSERT_EQ(host.estimator.solver_flag, Estimator::INITIAL);
      continue;
    }
    ASSERT_EQ(host.estimator.solver_flag, Estimator::NON_LINEAR) << "frame " << k;
    ASSERT_TRUE(windowFinite()) << "frame " << k;
    // The newest state was slid into slot WINDOW_SIZE − 1 and copied into the newest slot.
    ASSERT_NEAR(host.estimator.Headers[WINDOW_SIZE].stamp.toSec(), t, 1e-6);
    estimate.push_back({t, host.estimator.Ps[WINDOW_SIZE], Eigen::Quaterniond(host.estimator.Rs[WINDOW_SIZE])});
    ASSERT_NE(host.last_marginalization_info, nullptr);
    worst_prior_per_dof = std::max(worst_prior_per_dof, priorCost() / host.last_marginalization_info->n);
  }
  EXPECT_EQ(initializations, 1);
  EXPECT_EQ(host.reset_count, 0);
  EXPECT_GT(host.margin_old_count, 50);
  EXPECT_GT(host.margin_second_new_count, 30);
  // A consistent prior costs about ½ per degree of freedom at the next window's solution; a
  // prior that disagreed with the data (wrong linearisation point, wrong block addresses after a
  // slide) would cost orders of magnitude more.
  EXPECT_LT(worst_prior_per_dof, 5.0);

  const sim::TrajectoryError e = sim::trajectoryError(estimate, truth);
  EXPECT_LT(e.relative(), 0.01) << "RMSE " << e.rmse << " m over " << e.distance << " m";
  const double t_end = sequence.frameTime(frames - 1);
  const mirtal_test::TrueState end = sequence.truth(t_end);
  const Eigen::Matrix3d Rz = e.alignment.rotation();
  EXPECT_LT((Rz * host.estimator.Vs[WINDOW_SIZE] - end.v).norm(), 0.05);
  const double turn = Eigen::AngleAxisd(end.R.transpose() * Rz * host.estimator.Rs[WINDOW_SIZE]).angle();
  EXPECT_LT(turn * 180 / M_PI, 1.0);
  EXPECT_LT((host.Bgs[WINDOW_SIZE] - end.bg).norm(), 2e-3);
  EXPECT_LT((host.Bas[WINDOW_SIZE] - end.ba).norm(), 0.05);
  RecordProperty("relative_error", std::to_string(e.relative()));
}

// ESTIMATE_EXTRINSIC 1: the extrinsic block is free and starts from a guess 1.5 degrees and
// 3 cm off; the turns of the path make both observable over the run and both come back. (The
// first windows barely see the translation: it can move by decimetres there and the window's
// position keeps that offset, so the position is not checked here.)
TEST_F(WindowEstimatorTest, RefinesAnExtrinsicGuess) {
  mirtal_test::RoomOptions options = testRoom();
  options.camera_rate = 10;
  RoomSequence ten_hz(options);
  played = &ten_hz;
  ESTIMATE_EXTRINSIC = 1;
  const Eigen::Matrix3d ric_guess =
      sequence.ric * Eigen::AngleAxisd(1.5 * M_PI / 180, Eigen::Vector3d(1, 2, -1).normalized()).toRotationMatrix();
  RIC.assign(1, ric_guess);
  TIC.assign(1, sequence.tic + Eigen::Vector3d(0.02, -0.02, 0.01));
  host.setParameter();
  auto rotation_error = [&]() {
    return Eigen::AngleAxisd(sequence.ric.transpose() * host.estimator.ric[0]).angle() * 180 / M_PI;
  };
  const double start_error = rotation_error();
  for (int k = 0; k < 150; k++) {
    play(k);
    if (k >= WINDOW_SIZE) {
      ASSERT_TRUE(windowFinite()) << "frame " << k;
    }
  }
  EXPECT_EQ(host.reset_count, 0);
  EXPECT_NEAR(start_error, 1.5, 1e-6);
  EXPECT_LT(rotation_error(), 0.3);
  EXPECT_LT((host.estimator.tic[0] - sequence.tic).norm(), 0.05);
}

TEST_F(WindowEstimatorTest, FeatureDropoutResetsToAnEmptyInitialWindowAndRecovers) {
  int k = 0;
  for (; k < 40; k++) play(k);
  ASSERT_EQ(host.estimator.solver_flag, Estimator::NON_LINEAR);
  ASSERT_NE(host.last_marginalization_info, nullptr);

  mirtal_test::LogCapture log(ros::console::levels::Warn);
  play(k++, /*dropout=*/true);
  EXPECT_EQ(host.estimator.solver_flag, Estimator::INITIAL);
  EXPECT_EQ(host.last_failure, WindowEstimator::Failure::FEW_FEATURES);
  EXPECT_EQ(host.reset_count, 1);
  EXPECT_EQ(host.frame_count, 0);
  EXPECT_TRUE(host.estimator.f_manager.feature.empty());
  EXPECT_TRUE(host.estimator.f_manager.linefeature.empty());
  EXPECT_EQ(host.last_marginalization_info, nullptr);
  EXPECT_TRUE(host.last_marginalization_parameter_blocks.empty());
  EXPECT_TRUE(host.all_image_frame.empty());
  EXPECT_TRUE(host.estimator.key_poses.empty());
  for (int i = 0; i <= WINDOW_SIZE; i++) EXPECT_EQ(host.pre_integrations[i], nullptr) << i;
  bool logged = false;
  for (const mirtal_test::LogLine& l : log.lines())
    logged = logged || (l.level == ros::console::levels::Warn &&
                        l.text.find("failure detected (too few tracked features)") != std::string::npos);
  EXPECT_TRUE(logged);

  // The features come back: the window fills again, initializes and tracks.
  for (int end = k + 60; k < end; k++) play(k);
  EXPECT_EQ(host.estimator.solver_flag, Estimator::NON_LINEAR);
  EXPECT_EQ(initializations, 2);
  EXPECT_EQ(host.reset_count, 1);
  EXPECT_TRUE(windowFinite());
  EXPECT_LT(newestPositionError(), 0.2);
}

// A gross IMU fault over one frame interval (a sensor glitch) throws the newest frame far from
// where the images put it: the jump is detected and the window restarts.
TEST_F(WindowEstimatorTest, AGrossImuFaultResetsTheWindow) {
  struct Case {
    const char* name;
    mirtal_test::ImuReading fault;
    std::vector<WindowEstimator::Failure> expected;
  };
  const Case cases[] = {
      {"accelerometer", {0, {8000, 0, 0}, {0, 0, 0}},
       {WindowEstimator::Failure::POSITION_JUMP, WindowEstimator::Failure::ACC_BIAS}},
      {"gyroscope", {0, {0, 0, 0}, {0, 0, 40}},
       {WindowEstimator::Failure::ROTATION_JUMP, WindowEstimator::Failure::GYR_BIAS}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoomSequence own(testRoom());
    played = &own;
    host.clearState();
    const int resets = host.reset_count;
    int k = 0;
    for (; k < 30; k++) play(k);
    ASSERT_EQ(host.estimator.solver_flag, Estimator::NON_LINEAR);
    play(k++, false, c.fault);
    EXPECT_EQ(host.reset_count, resets + 1);
    EXPECT_EQ(host.estimator.solver_flag, Estimator::INITIAL);
    EXPECT_NE(std::find(c.expected.begin(), c.expected.end(), host.last_failure), c.expected.end())
        << static_cast<int>(host.last_failure);
    EXPECT_EQ(host.last_marginalization_info, nullptr);
    EXPECT_EQ(host.frame_count, 0);
  }
}

// Without an initialization the full window keeps sliding in INITIAL: the frame records and
// the tracks follow the window, nothing is solved and no prior is built.
TEST_F(WindowEstimatorTest, WithoutInitializationTheWindowSlidesInInitial) {
  host.setInitializer(nullptr);
  for (int k = 0; k < 40; k++) play(k);
  EXPECT_EQ(host.estimator.solver_flag, Estimator::INITIAL);
  EXPECT_EQ(host.frame_count, WINDOW_SIZE);
  EXPECT_EQ(host.solve_count, 0);
  EXPECT_EQ(host.last_marginalization_info, nullptr);
  EXPECT_NEAR(host.estimator.Headers[WINDOW_SIZE].stamp.toSec(), sequence.frameTime(39), 1e-6);
  // Records older than the window's oldest frame are gone; each kept one (but the first) has
  // the pre-integration from the record before it.
  ASSERT_FALSE(host.all_image_frame.empty());
  EXPECT_GE(host.all_image_frame.begin()->first, host.estimator.Headers[0].stamp.toSec() - 1e-6);
  EXPECT_LE(host.all_image_frame.size(), 40u);
  double previous = -1;
  for (const auto& r : host.all_image_frame) {
    if (previous >= 0) {
      ASSERT_NE(r.second.pre_integration, nullptr);
      EXPECT_NEAR(r.second.pre_integration->sum_dt, r.first - previous, 1e-9);
    }
    previous = r.first;
  }
  for (const FeaturePerId& it : host.estimator.f_manager.feature) EXPECT_LE(it.endFrame(), WINDOW_SIZE);
  for (int i = 1; i <= WINDOW_SIZE; i++)
    EXPECT_NEAR(host.pre_integrations[i]->sum_dt,
                host.estimator.Headers[i].stamp.toSec() - host.estimator.Headers[i - 1].stamp.toSec(), 1e-9)
        << i;
}

TEST_F(WindowEstimatorTest, InputOutOfTimeOrderIsDroppedWithAWarning) {
  mirtal_test::LogCapture log(ros::console::levels::Warn);
  const Eigen::Vector3d acc(0, 0, 9.8), gyr(0, 0, 0);
  EXPECT_TRUE(host.inputImu(1.0, acc, gyr));
  EXPECT_FALSE(host.inputImu(1.0, acc, gyr));
  EXPECT_FALSE(host.inputImu(0.5, acc, gyr));
  EXPECT_FALSE(host.inputImu(1.1, Eigen::Vector3d(NAN, 0, 0), gyr));
  EXPECT_TRUE(host.inputImage(1.0, WindowEstimator::PointMap{}, {}));
  EXPECT_FALSE(host.inputImage(0.9, WindowEstimator::PointMap{}, {}));
  EXPECT_FALSE(host.inputImage(-1.0, WindowEstimator::PointMap{}, {}));
  int warnings = 0;
  for (const mirtal_test::LogLine& l : log.lines()) warnings += l.level == ros::console::levels::Warn;
  EXPECT_EQ(warnings, 5);
  // The image at 1.0 had its IMU sample: it was processed into slot 0.
  EXPECT_EQ(host.frame_count, 1);
  EXPECT_NEAR(host.estimator.Headers[0].stamp.toSec(), 1.0, 1e-9);
}

}  // namespace
