#include <ros/ros.h>

#include "parameters.h"
#include "support/log_capture.h"
#include "support/ros_master.h"

MIRTAL_USE_ROS_MASTER();

TEST(Smoke, MasterAnswers) {
  mirtal_test::LogCapture capture;
  ros::NodeHandle n("~");
  EXPECT_TRUE(ros::master::check());
  ROS_DEBUG("hello %d", 3);
  EXPECT_TRUE(capture.contains(ros::console::levels::Debug, "hello 3"));
}
