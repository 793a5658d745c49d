// The whole estimator on simulated sequences: the simulator's IMU and observations (settings of
// config/mirtal_config.yaml) played through the host with its real initialization, and the
// estimate measured against the simulator's ground truth after the 4-DoF alignment (yaw and
// translation) that a visual-inertial estimate allows. Covered: initialization within the
// first two seconds of motion and tracking to the end in the point-rich room, with the
// extrinsic refined or its rotation calibrated first; lines lowering the error where points
// are few; a dropout of every feature resetting the estimator, which then initializes again.
// Sequences are kept to seconds so that the sanitizer build stays quick.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ros/console.h>

#include "host/window_estimator.h"
#include "parameters.h"
#include "sim/evaluation.h"
#include "sim/simulator.h"
#include "support/host_settings.h"
#include "tools/playback.h"

namespace {

const std::string SETTINGS = std::string(MIRTAL_SOURCE_DIR) + "/config/mirtal_config.yaml";

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    mirtal_test::readSettingsQuietly(SETTINGS);
    // No wall-clock budget: every solve runs to its iteration cap or convergence, so the figures
    // do not depend on the machine's load or on a sanitizer's slowdown.
    SOLVER_TIME = 0;
    dir_ = mirtal_test::useResultFolder("mirtal_end_to_end");
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ros::console::set_logger_level(ROSCONSOLE_DEFAULT_NAME, ros::console::levels::Info);
    ros::console::notifyLoggerLevelsChanged();
  }

  // Plays the sequence through a fresh host set up from the globals.
  playback::Run play(const sim::Simulator& simulator) {
    WindowEstimator host;
    host.setParameter();
    playback::Run run = playback::play(simulator, host);
    init_failure_ = host.init_failure;
    extrinsic_ric_ = host.estimator.ric[0];
    return run;
  }

  static sim::Options options(sim::SceneKind scene, double duration) {
    sim::Options o;
    o.scene = scene;
    o.duration = duration;
    return o;
  }

  std::filesystem::path dir_;
  std::string init_failure_;
  Eigen::Matrix3d extrinsic_ric_;
};

// Every image from the first initialization on was processed in NON_LINEAR state.
bool nonLinearToTheEnd(const playback::Run& run, const sim::Simulator& simulator) {
  if (run.init_times.empty()) return false;
  int expected = 0;
  for (const sim::Frame& f : simulator.frames()) expected += f.t >= run.init_times.front() - 1e-9;
  return static_cast<int>(run.estimate.size()) == expected && run.final_state == Estimator::NON_LINEAR;
}

struct TrackingCase {
  const char* name;
  int estimate_extrinsic;
};

class RoomTracking : public EndToEnd, public ::testing::WithParamInterface<TrackingCase> {};

// Gravity is checked from half a second after the initialization on: the initialization's own
// window spans half a second of noisy IMU samples and leaves about a degree of tilt, which the
// first solves remove (the figure is printed).
TEST_P(RoomTracking, InitializesWithinTwoSecondsAndTracksToTheEnd) {
  const TrackingCase& c = GetParam();
  ESTIMATE_EXTRINSIC = c.estimate_extrinsic;
  if (c.estimate_extrinsic == 2) {
    RIC.assign(1, Eigen::Matrix3d::Identity());
    TIC.assign(1, Eigen::Vector3d::Zero());
  }
  const sim::Simulator simulator(SETTINGS, options(sim::SceneKind::ROOM, 8.0));
  const playback::Run run = play(simulator);

  ASSERT_FALSE(run.init_times.empty()) << init_failure_;
  ASSERT_GE(run.estimate.size(), 20u);
  EXPECT_LE(run.init_times.front(), 2.0);
  EXPECT_EQ(run.init_times.size(), 1u);
  EXPECT_EQ(run.resets, 0);
  EXPECT_TRUE(nonLinearToTheEnd(run, simulator));

  const sim::TrajectoryError all = sim::trajectoryError(run.estimate, simulator.groundTruth());
  const sim::TrajectoryError settled =
      sim::trajectoryError(playback::since(run.estimate, run.init_times.front() + 0.5), simulator.groundTruth());
  std::printf("[ %s ] initialized at %.2f s; ATE %.4f m = %.3f %% of %.2f m; scale error %.3f %%; gravity error "
              "max %.3f deg over the run, %.3f deg from 0.5 s after the initialization\n",
              c.name, run.init_times.front(), all.rmse, 100 * all.relative(), all.distance, 100 * (all.scale - 1),
              all.gravity_max_deg, settled.gravity_max_deg);
  EXPECT_LT(all.relative(), 0.01);
  EXPECT_LT(std::abs(all.scale - 1), 0.02);
  EXPECT_LT(all.gravity_mean_deg, 1.0);
  EXPECT_LT(settled.gravity_max_deg, 1.0);
  if (c.estimate_extrinsic == 2) {
    const double error = Eigen::AngleAxisd(simulator.settings().R_b_c.transpose() * extrinsic_ric_).angle();
    EXPECT_LT(error * 180 / M_PI, 1.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Extrinsic, RoomTracking,
                         ::testing::Values(TrackingCase{"refined extrinsic", 1},
                                           TrackingCase{"calibrated extrinsic rotation", 2}),
                         [](const ::testing::TestParamInfo<TrackingCase>& i) {
                           return i.param.estimate_extrinsic == 1 ? std::string("Refined")
                                                                  : std::string("RotationCalibrated");
                         });

// The corridor's walls carry many segments and few corners. The initialization uses points
// alone, so both runs start alike; the comparison is of what follows, from two seconds after
// the initialization on (its transient, the same for both, would otherwise weigh as much as
// the rest). Both figures of the whole run are printed too.
TEST_F(EndToEnd, LinesLowerTheErrorWherePointsAreFew) {
  sim::Options o = options(sim::SceneKind::CORRIDOR, 15.0);
  o.max_points = 60;
  const sim::Simulator with_lines(SETTINGS, o);
  o.points_only = true;
  const sim::Simulator points_only(SETTINGS, o);

  const playback::Run a = play(with_lines);
  const playback::Run b = play(points_only);
  ASSERT_FALSE(a.init_times.empty());
  ASSERT_FALSE(b.init_times.empty());
  EXPECT_TRUE(nonLinearToTheEnd(a, with_lines));
  EXPECT_TRUE(nonLinearToTheEnd(b, points_only));
  const std::vector<sim::StampedPose> truth = with_lines.groundTruth();
  const sim::TrajectoryError ea = sim::trajectoryError(a.estimate, truth);
  const sim::TrajectoryError eb = sim::trajectoryError(b.estimate, truth);
  const sim::TrajectoryError sa = sim::trajectoryError(playback::since(a.estimate, a.init_times.front() + 2.0), truth);
  const sim::TrajectoryError sb = sim::trajectoryError(playback::since(b.estimate, b.init_times.front() + 2.0), truth);
  std::printf("corridor, %.1f points and %.1f lines in view: ATE with lines %.4f m (%.3f %%), points only %.4f m "
              "(%.3f %%); from 2 s after the initialization on: with lines %.4f m, points only %.4f m\n",
              a.mean_points, a.mean_lines, ea.rmse, 100 * ea.relative(), eb.rmse, 100 * eb.relative(), sa.rmse,
              sb.rmse);
  EXPECT_LT(sa.rmse, sb.rmse);
  EXPECT_LT(ea.relative(), 0.01);
}

TEST_F(EndToEnd, ADropoutOfAllFeaturesResetsAndInitializesAgain) {
  sim::Options o = options(sim::SceneKind::ROOM, 7.0);
  o.dropout = sim::Interval{3.0, 3.5};
  const sim::Simulator simulator(SETTINGS, o);
  const playback::Run run = play(simulator);

  ASSERT_EQ(run.init_times.size(), 2u) << init_failure_;
  EXPECT_LE(run.init_times.front(), 2.0);
  EXPECT_EQ(run.resets, 1);
  EXPECT_GE(run.init_times.back(), 3.5);
  EXPECT_LE(run.init_times.back(), 3.5 + 2.0);
  EXPECT_EQ(run.final_state, Estimator::NON_LINEAR);
  // Each initialization has a world frame of its own: measured apart. The second starts from a
  // new initialization on a short stretch of the lap, whose scale error (some per cent here)
  // the few seconds left barely correct: its bound only says that it tracks.
  std::vector<sim::StampedPose> before, after;
  for (const sim::StampedPose& p : run.estimate) (p.t < 3.0 ? before : after).push_back(p);
  ASSERT_GE(before.size(), 2u);
  ASSERT_GE(after.size(), 2u);
  EXPECT_GE(after.front().t, run.init_times.back() - 1e-9);
  const sim::TrajectoryError e1 = sim::trajectoryError(before, simulator.groundTruth());
  const sim::TrajectoryError e2 = sim::trajectoryError(after, simulator.groundTruth());
  const sim::TrajectoryError e2_settled =
      sim::trajectoryError(playback::since(after, run.init_times.back() + 1.0), simulator.groundTruth());
  std::printf("dropout 3.0-3.5 s: initialized at %.2f s and %.2f s; ATE before %.3f %%, after %.3f %% (%.3f %% from "
              "a second after the second initialization)\n",
              run.init_times.front(), run.init_times.back(), 100 * e1.relative(), 100 * e2.relative(),
              100 * e2_settled.relative());
  EXPECT_LT(e1.relative(), 0.01);
  EXPECT_LT(e2_settled.relative(), 0.05);
}

}  // namespace
