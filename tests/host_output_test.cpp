// The host's output after every image, on a private master: with publishing on, each image in
// NON_LINEAR state gives one odometry message of the newest pose, one pose result line of the
// same pose, the 11 window positions on "key_poses" and the newest transform on tf; with
// publishing off, the pose result lines alone (and no message on any topic).
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nav_msgs/Odometry.h>
#include <ros/ros.h>
#include <tf2_msgs/TFMessage.h>
#include <visualization_msgs/Marker.h>

#include "host/window_estimator.h"
#include "parameters.h"
#include "sim/ground_truth.h"
#include "sim/simulator.h"
#include "support/host_settings.h"
#include "support/ros_master.h"
#include "support/topic_inbox.h"
#include "tools/playback.h"
#include "utility/visualization.h"

MIRTAL_USE_ROS_MASTER();

namespace {

using mirtal_test::Inbox;

const std::string SETTINGS = std::string(MIRTAL_SOURCE_DIR) + "/config/mirtal_config.yaml";

class HostOutput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool registered = [] {
      ros::NodeHandle n("/mirtal_host_output");
      registerPub(n);
      return true;
    }();
    (void)registered;
  }

  void SetUp() override {
    mirtal_test::readSettingsQuietly(SETTINGS);
    const std::string dir = mirtal_test::RosMasterEnvironment::scratchDir();
    HUXO_RESULT_PATH = dir + "/host_output_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
    std::ofstream(HUXO_RESULT_PATH).close();
    EX_CALIB_RESULT_PATH = dir + "/host_output_ex_calib.yaml";
    tf_pub_ = n_.advertise<tf2_msgs::TFMessage>("/tf", 100);
    ASSERT_TRUE(mirtal_test::waitForConnection(pub_odometry, odometry));
    ASSERT_TRUE(mirtal_test::waitForConnection(pub_key_poses, key_poses));
    ASSERT_TRUE(mirtal_test::waitForConnection(tf_pub_, tf));
  }

  ros::NodeHandle n_;
  ros::Publisher tf_pub_;
  Inbox<nav_msgs::Odometry> odometry{n_, "/mirtal_host_output/odometry"};
  Inbox<visualization_msgs::Marker> key_poses{n_, "/mirtal_host_output/key_poses"};
  Inbox<tf2_msgs::TFMessage> tf{n_, "/tf"};
};

sim::Options shortRoom() {
  sim::Options o;
  o.duration = 1.5;
  return o;
}

TEST_F(HostOutput, EveryNonLinearImagePublishesItsNewestPoseAndWritesItsLine) {
  const sim::Simulator simulator(SETTINGS, shortRoom());
  WindowEstimator host;
  host.setParameter();
  host.setPublish(true);
  std::vector<Eigen::Vector3d> window_positions;
  const playback::Run run = playback::play(simulator, host, [&](const sim::Frame&) {
    if (host.estimator.solver_flag == Estimator::NON_LINEAR) window_positions = host.estimator.key_poses;
  });
  ASSERT_FALSE(run.init_times.empty());
  ASSERT_GE(run.estimate.size(), 5u);

  const std::vector<nav_msgs::Odometry> odo = mirtal_test::takeUntilSentinel(odometry, pub_odometry);
  ASSERT_EQ(odo.size(), run.estimate.size());
  for (size_t k = 0; k < odo.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(odo[k].header.stamp.toSec(), run.estimate[k].t, 1e-6);
    EXPECT_EQ(odo[k].header.frame_id, "world");
    EXPECT_NEAR(odo[k].pose.pose.position.x, run.estimate[k].p.x(), 1e-9);
    EXPECT_NEAR(odo[k].pose.pose.position.y, run.estimate[k].p.y(), 1e-9);
    EXPECT_NEAR(odo[k].pose.pose.position.z, run.estimate[k].p.z(), 1e-9);
  }
  const std::vector<sim::StampedPose> lines = sim::readPoseFile(HUXO_RESULT_PATH);
  ASSERT_EQ(lines.size(), run.estimate.size());
  for (size_t k = 0; k < lines.size(); ++k) {
    EXPECT_NEAR(lines[k].t, run.estimate[k].t, 1e-6);
    EXPECT_LT((lines[k].p - run.estimate[k].p).norm(), 1e-4);
  }

  // Window positions: published on every image once the window holds them (INITIAL images
  // after the window filled included), the last one the window of the last image.
  const std::vector<visualization_msgs::Marker> kp = mirtal_test::takeUntilSentinel(key_poses, pub_key_poses);
  ASSERT_GE(kp.size(), run.estimate.size());
  ASSERT_EQ(kp.back().points.size(), static_cast<size_t>(WINDOW_SIZE + 1));
  ASSERT_EQ(window_positions.size(), static_cast<size_t>(WINDOW_SIZE + 1));
  for (int i = 0; i <= WINDOW_SIZE; ++i) EXPECT_NEAR(kp.back().points[i].x, window_positions[i].x(), 1e-9) << i;

  // The newest pose on tf as "world" → "body", then "body" → "camera", once per image.
  const std::vector<tf2_msgs::TFMessage> transforms = mirtal_test::takeUntilSentinel(tf, tf_pub_);
  int body = 0;
  for (const tf2_msgs::TFMessage& m : transforms)
    for (const auto& t : m.transforms) body += t.header.frame_id == "world" && t.child_frame_id == "body";
  EXPECT_EQ(body, static_cast<int>(run.estimate.size()));
}

TEST_F(HostOutput, WithoutPublishingOnlyThePoseLinesAreWritten) {
  const sim::Simulator simulator(SETTINGS, shortRoom());
  WindowEstimator host;
  host.setParameter();
  const playback::Run run = playback::play(simulator, host);
  ASSERT_GE(run.estimate.size(), 5u);
  EXPECT_TRUE(mirtal_test::takeUntilSentinel(odometry, pub_odometry).empty());
  EXPECT_TRUE(mirtal_test::takeUntilSentinel(key_poses, pub_key_poses).empty());
  const std::vector<sim::StampedPose> lines = sim::readPoseFile(HUXO_RESULT_PATH);
  ASSERT_EQ(lines.size(), run.estimate.size());
  EXPECT_NEAR(lines.back().t, run.estimate.back().t, 1e-6);
  EXPECT_LT((lines.back().p - run.estimate.back().p).norm(), 1e-4);
}

}  // namespace
