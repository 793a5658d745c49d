// A real ROS master for the tests of one binary. `MIRTAL_USE_ROS_MASTER();` at namespace scope
// in a test file starts `rosmaster --core` on a free port of 127.0.0.1 (log folder in a temporary
// directory) before the first test, points this process at it, calls ros::init, and stops the
// master after the last test, whatever the tests' outcome. The master also dies with the test
// process if that crashes.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace mirtal_test {

class RosMasterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  /// http://127.0.0.1:<port> of the running master.
  static const std::string& uri();
  /// Temporary directory of this run (master logs and ROS_HOME); removed at the end.
  static const std::string& scratchDir();
};

}  // namespace mirtal_test

#define MIRTAL_USE_ROS_MASTER()                                             \
  static ::testing::Environment* const mirtal_ros_master_environment_ = \
      ::testing::AddGlobalTestEnvironment(new ::mirtal_test::RosMasterEnvironment)
