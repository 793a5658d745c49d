// The shared ROS fixture: a private master on loopback that carries real topics.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <ros/ros.h>
#include <std_msgs/String.h>

#include "support/ros_master.h"

MIRTAL_USE_ROS_MASTER();

TEST(RosMasterFixture, MasterIsPrivateAndOnLoopback) {
  const std::string uri = mirtal_test::RosMasterEnvironment::uri();
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(uri.rfind("http://127.0.0.1:", 0), 0u) << uri;
  EXPECT_EQ(std::string(std::getenv("ROS_MASTER_URI")), uri);
  EXPECT_EQ(ros::master::getURI(), uri);
  EXPECT_TRUE(ros::master::check());
}

TEST(RosMasterFixture, PublishedMessageReachesSubscriber) {
  ros::NodeHandle n;
  std::string received;
  ros::Subscriber sub = n.subscribe<std_msgs::String>(
      "fixture_check", 10, [&](const std_msgs::String::ConstPtr& m) { received = m->data; });
  ros::Publisher pub = n.advertise<std_msgs::String>("fixture_check", 10);
  std_msgs::String msg;
  msg.data = "hello";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A message published before the subscriber connects is not delivered, so publishing is repeated
  // until one arrives or 20 seconds pass. The callback runs inside spinOnce on this thread, so
  // received needs no lock.
  while (received.empty() && std::chrono::steady_clock::now() < deadline) {
    if (pub.getNumSubscribers() > 0) pub.publish(msg);
    ros::spinOnce();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(received, "hello");
}
