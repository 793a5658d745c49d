// The host's loop closure end to end on a revisiting sequence: the simulated room's lap
// (config/mirtal_config.yaml's camera, images rendered for the keyframes as they are needed,
// the build's vocabulary and BRIEF pattern file) played through the window estimator with its
// loop and pose-graph threads running beside it. Few points and two pixels of noise make the
// odometry drift by about a metre within the first lap; the second lap's revisits then close
// loops. Checked against the simulator's ground truth: loops are detected and verified, no
// accepted loop joins two places more than 1 m apart, and the keyframe path corrected by the
// pose graph is at least 30 % closer to the truth (RMSE after the 4-DoF alignment) than the
// keyframes' odometry poses at the same stamps. Both threads work while the window estimator
// still runs. With publishing on, the loop-edge markers reach "pose_graph", each accepted
// loop's relocalization result "relo_relative_pose", and the corrected keyframe path the
// library's loop path. The ThreadSanitizer build runs the same tests.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nav_msgs/Odometry.h>
#include <ros/console.h>
#include <ros/ros.h>
#include <visualization_msgs/MarkerArray.h>

#include "host/loop_closure_host.h"
#include "host/window_estimator.h"
#include "parameters.h"
#include "sim/simulator.h"
#include "support/host_settings.h"
#include "support/ros_master.h"
#include "support/topic_inbox.h"
#include "tools/playback.h"
#include "utility/visualization.h"

MIRTAL_USE_ROS_MASTER();

namespace {

const std::string SETTINGS = std::string(MIRTAL_SOURCE_DIR) + "/config/mirtal_config.yaml";

class HostLoopClosure : public ::testing::Test {
 protected:
  void SetUp() override {
    mirtal_test::readSettingsQuietly(SETTINGS, ros::console::levels::Error);
    // Iteration caps rather than the clock end the window's solves and the pose graph's (whose
    // budget is 3 × SOLVER_TIME, so 0 would stop it at once), so that the machine's load and
    // the sanitizers' slowdown do not change the figures.
    SOLVER_TIME = 10.0;
    dir_ = mirtal_test::useResultFolder("mirtal_host_loop");
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ros::console::set_logger_level(ROSCONSOLE_DEFAULT_NAME, ros::console::levels::Info);
    ros::console::notifyLoggerLevelsChanged();
  }

  std::filesystem::path dir_;
};

sim::Options revisitingRoom(double duration) {
  sim::Options o;
  o.scene = sim::SceneKind::ROOM;
  o.duration = duration;
  o.pixel_noise = 2.0;
  o.max_points = 60;
  return o;
}

// Two laps; under ThreadSanitizer (about ten times slower) the first 16 s: one lap of 12 s
// after the initialization at about 2 s, and the first revisits.
#ifdef __SANITIZE_THREAD__
const double kRevisitingDuration = 16.0;
#else
const double kRevisitingDuration = 24.0;
#endif

TEST_F(HostLoopClosure, RevisitsCloseTrueLoopsAndThePoseGraphLowersTheKeyframeError) {
  const sim::Simulator simulator(SETTINGS, revisitingRoom(kRevisitingDuration));
  ros::NodeHandle n("/mirtal_host_loop");
  registerPub(n);
  WindowEstimator window;
  window.setParameter();
  window.setPublish(true);
  LoopClosureHost loop(MIRTAL_BRIEF_VOCABULARY_FILE, MIRTAL_BRIEF_PATTERN_FILE, SETTINGS, IMAGE_COL, IMAGE_ROW);
  loop.setImageSource(playback::frameImages(simulator));
  loop.attach(window);
  loop.advertise(n);
  mirtal_test::Inbox<visualization_msgs::MarkerArray> pose_graph(n, "pose_graph");
  mirtal_test::Inbox<nav_msgs::Odometry> relocalization(n, "relo_relative_pose");
  ASSERT_TRUE(mirtal_test::waitForConnection(pub_pose_graph, pose_graph));
  ASSERT_TRUE(mirtal_test::waitForConnection(pub_relo_relative_pose, relocalization));

  // What the two threads had done while the window estimator was still at work.
  int processed_while_running = 0;
  size_t solves_while_running = 0;
  int drift_corrections_seen = 0;
  const playback::Run run = playback::play(simulator, window, [&](const sim::Frame&) {
    processed_while_running = loop.keyframesProcessed();
    solves_while_running = loop.solveTimings().size();
    drift_corrections_seen += !window.estimator.drift_correct_t.isZero();
    ros::spinOnce();
  });
  loop.stop(true);
  const std::vector<visualization_msgs::MarkerArray> graphs = mirtal_test::takeUntilSentinel(pose_graph, pub_pose_graph);
  const std::vector<nav_msgs::Odometry> relos = mirtal_test::takeUntilSentinel(relocalization, pub_relo_relative_pose);

  ASSERT_EQ(run.init_times.size(), 1u) << "the window estimator must track the whole sequence";
  ASSERT_EQ(run.resets, 0);
  EXPECT_GT(processed_while_running, 0);
  EXPECT_GT(solves_while_running, 0u);
  EXPECT_GT(drift_corrections_seen, 0) << "the pose graph's drift never reached the window";
  EXPECT_EQ(loop.keyframesProcessed(), loop.keyframesQueued()) << "stop(true) drains the queue";

  EXPECT_GE(loop.loopsFound(), 1);
  EXPECT_GE(loop.loopsVerified(), 1);
  EXPECT_LE(loop.loopsVerified(), loop.loopsFound());
  EXPECT_EQ(loop.solveTimings().size() > 0, loop.loopsVerified() > 0);

  const playback::LoopResult r = playback::evaluateLoopClosure(loop, simulator, run.init_times.back());
  ASSERT_EQ(r.loop_distances.size(), static_cast<size_t>(loop.loopsVerified()));
  EXPECT_LT(r.max_loop_distance, 1.0) << "a false loop was accepted";
  // Each relation is local (the odometry's drift between the two visits does not enter it):
  // centimetres off the true one, where a PnP pose that does not explain its matches is metres.
  EXPECT_LT(r.max_relation_error, 0.25);
  EXPECT_LT(r.max_relation_yaw_error, 5.0);
  EXPECT_GT(r.odometry_error.matched, 100);
  EXPECT_EQ(r.corrected_error.matched, r.odometry_error.matched);
  EXPECT_LE(r.corrected_error.rmse, 0.7 * r.odometry_error.rmse)
      << "odometry " << r.odometry_error.rmse << " m, loop-corrected " << r.corrected_error.rmse << " m";

  // Partners and loop keyframes stay in the store; every accepted loop is recorded on both.
  for (const LoopClosureHost::Loop& l : loop.loops()) {
    KeyFrame* cur = loop.store().getKeyframe(l.index);
    KeyFrame* old = loop.store().getKeyframe(l.old_index);
    ASSERT_NE(cur, nullptr);
    ASSERT_NE(old, nullptr);
    EXPECT_TRUE(cur->update_loop_info);
    EXPECT_EQ(cur->loop_index, l.old_index);
    EXPECT_TRUE(old->is_looped);
    EXPECT_GT(l.matches, MIN_LOOP_NUM);
  }

  // Published at the image after the loop or the solve: loop-edge markers, and per
  // relocalization the stamp of the loop keyframe and its partner's index.
  ASSERT_FALSE(graphs.empty());
  EXPECT_FALSE(graphs.back().markers.empty());
  ASSERT_FALSE(relos.empty());
  EXPECT_LE(relos.size(), static_cast<size_t>(loop.loopsVerified()));
  const std::vector<LoopClosureHost::Loop> loops = loop.loops();
  for (const nav_msgs::Odometry& m : relos) {
    const bool known = std::any_of(loops.begin(), loops.end(), [&](const LoopClosureHost::Loop& l) {
      return std::abs(m.header.stamp.toSec() - l.stamp) < 1e-6 && m.twist.twist.linear.y == l.old_index;
    });
    EXPECT_TRUE(known) << "relocalization at " << m.header.stamp.toSec() << " matches no accepted loop";
    EXPECT_EQ(m.header.frame_id, "world");
  }
  EXPECT_FALSE(loop_path.poses.empty());
  EXPECT_LE(loop_path.poses.size(), static_cast<size_t>(loop.store().size()));
}

// Stopping without draining while keyframes are still queued: the threads end, the queued
// keyframes are dropped (deleted, which the sanitizer builds check), nothing waits.
TEST_F(HostLoopClosure, StopWithoutDrainingDropsTheQueueAndEnds) {
  const sim::Simulator simulator(SETTINGS, revisitingRoom(4.0));
  WindowEstimator window;
  window.setParameter();
  auto loop = std::make_unique<LoopClosureHost>(MIRTAL_BRIEF_VOCABULARY_FILE, MIRTAL_BRIEF_PATTERN_FILE, SETTINGS,
                                                IMAGE_COL, IMAGE_ROW);
  loop->setImageSource(playback::frameImages(simulator));
  loop->attach(window);
  playback::play(simulator, window);
  const int queued = loop->keyframesQueued();
  EXPECT_GT(queued, 0);
  loop->stop(false);
  EXPECT_LE(loop->keyframesProcessed(), queued);
  loop->stop(true);  // a second stop does nothing
  window.setImageHook({});
  loop.reset();
}

// Keyframes whose image is missing are left out, and do not take a detector entry id.
TEST_F(HostLoopClosure, KeyframesWithoutAnImageAreLeftOut) {
  const sim::Simulator simulator(SETTINGS, revisitingRoom(4.0));
  WindowEstimator window;
  window.setParameter();
  LoopClosureHost loop(MIRTAL_BRIEF_VOCABULARY_FILE, MIRTAL_BRIEF_PATTERN_FILE, SETTINGS, IMAGE_COL, IMAGE_ROW);
  const auto images = playback::frameImages(simulator);
  int asked = 0;
  loop.setImageSource([&](double stamp) {
    return ++asked % 2 ? cv::Mat() : images(stamp);
  });
  loop.attach(window);
  playback::play(simulator, window);
  loop.stop(true);
  ASSERT_GT(asked, 2);
  EXPECT_EQ(loop.keyframesQueued(), asked / 2);
  std::vector<int> indices;
  loop.store().getKeyframeIndexList(indices);
  ASSERT_EQ(static_cast<int>(indices.size()), asked / 2);
  for (size_t i = 0; i < indices.size(); i++) EXPECT_EQ(indices[i], static_cast<int>(i)) << "entry ids in order";
}

}  // namespace

namespace {

// A dropout of every feature resets the window estimator, which initializes again in a new
// world frame: from the reset on no keyframe is taken into the map of the old one, and the
// drift correction of the old map no longer applies.
TEST_F(HostLoopClosure, AResetEndsTheMapOfTheEarlierWorldFrame) {
  sim::Options o;
  o.scene = sim::SceneKind::ROOM;
  o.duration = 6.5;
  o.dropout = sim::Interval{2.5, 3.0};
  const sim::Simulator simulator(SETTINGS, o);
  WindowEstimator window;
  window.setParameter();
  LoopClosureHost loop(MIRTAL_BRIEF_VOCABULARY_FILE, MIRTAL_BRIEF_PATTERN_FILE, SETTINGS, IMAGE_COL, IMAGE_ROW);
  const auto images = playback::frameImages(simulator);
  double last_asked = -1;
  loop.setImageSource([&](double stamp) {
    last_asked = std::max(last_asked, stamp);
    return images(stamp);
  });
  loop.attach(window);
  // A drift correction handed in before the reset, as the pose graph would.
  bool corrected = false;
  const playback::Run run = playback::play(simulator, window, [&](const sim::Frame& f) {
    if (!corrected && f.t > 2.0) {
      window.estimator.drift_correct_r = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitZ()).toRotationMatrix();
      window.estimator.drift_correct_t = Eigen::Vector3d(0.5, -0.2, 0.1);
      corrected = true;
    }
  });
  loop.stop(true);

  ASSERT_EQ(run.resets, 1);
  ASSERT_EQ(run.init_times.size(), 2u);
  // The second initialization leaves a second of tracking in which keyframes would be taken.
  ASSERT_LT(run.init_times.back(), o.duration - 1.0);
  EXPECT_EQ(run.final_state, Estimator::NON_LINEAR);
  EXPECT_TRUE(loop.worldChanged());
  EXPECT_GT(loop.keyframesQueued(), 0);
  EXPECT_GT(last_asked, 0.0);
  EXPECT_LT(last_asked, o.dropout->end) << "a keyframe of the new world frame was taken";
  EXPECT_TRUE(window.estimator.drift_correct_r.isIdentity(0.0));
  EXPECT_TRUE(window.estimator.drift_correct_t.isZero(0.0));
}

}  // namespace
