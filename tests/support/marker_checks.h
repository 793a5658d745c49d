// Field checks of the published display markers, shared by the tests of the estimator's
// publishers and of the camera-pose display.
#pragma once

#include <geometry_msgs/Vector3.h>
#include <gtest/gtest.h>
#include <std_msgs/ColorRGBA.h>

namespace mirtal_test {

/// The colour is exactly (r, g, b, a).
inline void expectColour(const std_msgs::ColorRGBA& c, float r, float g, float b, float a) {
  EXPECT_EQ(c.r, r);
  EXPECT_EQ(c.g, g);
  EXPECT_EQ(c.b, b);
  EXPECT_EQ(c.a, a);
}

/// The scale is v on every axis.
inline void expectScale(const geometry_msgs::Vector3& s, double v) {
  EXPECT_DOUBLE_EQ(s.x, v);
  EXPECT_DOUBLE_EQ(s.y, v);
  EXPECT_DOUBLE_EQ(s.z, v);
}

}  // namespace mirtal_test
