// Frustum, edge and loop-edge markers, and their publication as one array on a real topic.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ros/ros.h>
#include <visualization_msgs/MarkerArray.h>

#include "support/marker_checks.h"
#include "support/ros_master.h"
#include "support/topic_inbox.h"
#include "utility/CameraPoseVisualization.h"

MIRTAL_USE_ROS_MASTER();

namespace {

using mirtal_test::expectColour;
using mirtal_test::Inbox;
using mirtal_test::takeUntilSentinel;
using mirtal_test::waitForConnection;

// Turns any message type with x, y and z members into an Eigen vector, so positions and strip
// points can be compared and subtracted directly.
template <class P>
Eigen::Vector3d vec(const P& p) {
  return Eigen::Vector3d(p.x, p.y, p.z);
}

// The 20 strip points of a frustum in template units: the image rectangle, the corner mark,
// then each corner out to the optical centre.
const double kStrip[20][3] = {
    {-1, -0.5, 1},   {-1, 0.5, 1},   {-1, 0.5, 1},  {1, 0.5, 1},  {1, 0.5, 1},   {1, -0.5, 1},  {1, -0.5, 1},
    {-1, -0.5, 1},   {-0.7, -0.5, 1}, {-0.7, -0.2, 1}, {-0.7, -0.2, 1}, {-1, -0.2, 1}, {-1, -0.5, 1}, {0, 0, 0},
    {-1, 0.5, 1},    {0, 0, 0},      {1, -0.5, 1},  {0, 0, 0},    {1, 0.5, 1},   {0, 0, 0},
};

// Fields that adding a marker must leave alone. The header is still empty at this stage because it
// is filled in only by publish_by, so call this before publishing.
void expectUntouchedDefaults(const visualization_msgs::Marker& m) {
  EXPECT_EQ(m.header.seq, 0u);
  EXPECT_EQ(m.header.stamp, ros::Time());
  EXPECT_EQ(m.header.frame_id, "");
  EXPECT_EQ(m.ns, "CameraPoseVisualization");
  EXPECT_EQ(m.action, visualization_msgs::Marker::ADD);
  EXPECT_EQ(m.lifetime, ros::Duration());
  EXPECT_FALSE(m.frame_locked);
  EXPECT_EQ(m.text, "");
  EXPECT_EQ(m.mesh_resource, "");
}

// The four constructor arguments are the colour that every one of the twenty points carries as
// long as no colour setter has been called.
TEST(CameraPoseVisualization, FreshInstanceDrawsTwentyPointFrustumAtDefaultScale) {
  CameraPoseVisualization v(0, 0, 1, 1);
  EXPECT_EQ(v.m_marker_ns, "CameraPoseVisualization");
  EXPECT_TRUE(v.m_markers.empty());
  EXPECT_DOUBLE_EQ(v.m_scale, 0.2);
  EXPECT_DOUBLE_EQ(v.m_line_width, 0.01);
  v.add_pose(Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity());

  ASSERT_EQ(v.m_markers.size(), 1u);
  const visualization_msgs::Marker& m = v.m_markers[0];
  expectUntouchedDefaults(m);
  EXPECT_EQ(m.id, 1);
  // In visualization_msgs, type 4 is LINE_STRIP: consecutive points are joined, which is why
  // corners in kStrip are repeated.
  EXPECT_EQ(m.type, 4);
  EXPECT_EQ(vec(m.pose.position), Eigen::Vector3d::Zero());
  EXPECT_EQ(m.pose.orientation.x, 0.0);
  EXPECT_EQ(m.pose.orientation.y, 0.0);
  EXPECT_EQ(m.pose.orientation.z, 0.0);
  EXPECT_EQ(m.pose.orientation.w, 1.0);
  // Line markers take their width from scale.x alone; y and z stay zero.
  EXPECT_DOUBLE_EQ(m.scale.x, 0.01);
  EXPECT_EQ(m.scale.y, 0.0);
  EXPECT_EQ(m.scale.z, 0.0);
  // The colour is given per point, so the marker-wide colour stays zero. The colors array has to
  // be as long as points for this to work.
  expectColour(m.color, 0, 0, 0, 0);
  ASSERT_EQ(m.points.size(), 20u);
  ASSERT_EQ(m.colors.size(), 20u);
  // The first template corner (−1, −0.5, 1) times the default scale 0.2.
  EXPECT_NEAR((vec(m.points.front()) - Eigen::Vector3d(-0.2, -0.1, 0.2)).norm(), 0.0, 1e-15);
  EXPECT_EQ(vec(m.points.back()), Eigen::Vector3d::Zero());
  for (int i = 0; i < 20; ++i) {
    EXPECT_NEAR((vec(m.points[i]) - 0.2 * Eigen::Vector3d(kStrip[i][0], kStrip[i][1], kStrip[i][2])).norm(), 0.0,
                1e-15)
        << i;
    expectColour(m.colors[i], 0, 0, 1, 1);
  }
}

TEST(CameraPoseVisualization, FrustumFollowsPoseScaleAndTwoColours) {
  CameraPoseVisualization v(0, 0, 1, 1);
  // All settings come before add_pose, since that call builds the finished marker: the checks read
  // m_markers straight after it, with no publish in between.
  v.setScale(1.0);
  v.setLineWidth(0.05);
  v.setImageBoundaryColor(1, 0, 0, 1);
  v.setOpticalCenterConnectorColor(0, 1, 0, 0.5);
  // A quarter turn about z takes (x, y, z) to (−y, x, z).
  const Eigen::Quaterniond q(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
  const Eigen::Vector3d p(1, 2, 3);
  v.add_pose(p, q);

  const visualization_msgs::Marker& m = v.m_markers.at(0);
  EXPECT_DOUBLE_EQ(m.scale.x, 0.05);
  ASSERT_EQ(m.points.size(), 20u);
  // The template corner (−1, −0.5, 1) turns into (0.5, −1, 1), and adding p gives (1.5, 1, 4). The
  // translation is applied after the rotation and is not scaled.
  EXPECT_NEAR((vec(m.points[0]) - (p + Eigen::Vector3d(0.5, -1, 1))).norm(), 0.0, 1e-12);
  for (int i = 0; i < 20; ++i) {
    const Eigen::Vector3d t(kStrip[i][0], kStrip[i][1], kStrip[i][2]);
    EXPECT_NEAR((vec(m.points[i]) - (p + Eigen::Vector3d(-t.y(), t.x(), t.z()))).norm(), 0.0, 1e-12) << i;
    // Points 0 to 7 are the rectangle and 8 to 11 the corner mark, both in the boundary colour.
    // Points 12 to 19 are the four corner-to-centre pairs in the connector colour.
    if (i < 12)
      expectColour(m.colors[i], 1, 0, 0, 1);
    else
      expectColour(m.colors[i], 0, 1, 0, 0.5);
  }
}

// Viewers identify a marker by namespace and id, so ids must be distinct within one array.
// Restarting at 1 after reset lets the next drawing replace the earlier markers instead of piling
// up beside them.
TEST(CameraPoseVisualization, IdsCountMarkersAndRestartAfterReset) {
  CameraPoseVisualization v(0, 0, 1, 1);
  v.add_pose(Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity());
  v.add_pose(Eigen::Vector3d::Ones(), Eigen::Quaterniond::Identity());
  ASSERT_EQ(v.m_markers.size(), 2u);
  EXPECT_EQ(v.m_markers[0].id, 1);
  EXPECT_EQ(v.m_markers[1].id, 2);
  v.reset();
  EXPECT_TRUE(v.m_markers.empty());
  v.add_pose(Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity());
  ASSERT_EQ(v.m_markers.size(), 1u);
  EXPECT_EQ(v.m_markers[0].id, 1);
}

TEST(CameraPoseVisualization, EdgesAndLoopEdgesAreTwoPointLineLists) {
  CameraPoseVisualization v(0, 0, 1, 1);
  // A pose goes in first, so the edges get ids 2 and 3. This shows that all marker kinds share one
  // numbering.
  v.add_pose(Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity());
  const Eigen::Vector3d a(1, 2, 3), b(-4, 5, 0.5), c(7, 8, 9);
  v.add_edge(a, b);
  v.add_loopedge(b, c);
  ASSERT_EQ(v.m_markers.size(), 3u);

  struct Case {
    const char* name;
    int id;
    double width;
    float r, g, b;
    Eigen::Vector3d p0, p1;
  };
  const Case cases[] = {{"edge", 2, 0.005, 0, 1, 0, a, b}, {"loop edge", 3, 0.02, 1, 0, 1, b, c}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Ids start at 1 and follow insertion order, so a marker's index is its id minus one.
    const visualization_msgs::Marker& m = v.m_markers[k.id - 1];
    expectUntouchedDefaults(m);
    EXPECT_EQ(m.id, k.id);
    // Type 5 is LINE_LIST, where each pair of points is a separate segment.
    EXPECT_EQ(m.type, 5);
    EXPECT_EQ(vec(m.pose.position), Eigen::Vector3d::Zero());
    EXPECT_EQ(m.pose.orientation.w, 0.0);  // pose all zero
    EXPECT_EQ(m.pose.orientation.x, 0.0);
    // Edges have widths of their own, 0.005 and 0.02, and do not use the 0.01 line width of the
    // frustum.
    EXPECT_DOUBLE_EQ(m.scale.x, k.width);
    EXPECT_EQ(m.scale.y, 0.0);
    EXPECT_EQ(m.scale.z, 0.0);
    expectColour(m.color, k.r, k.g, k.b, 1);
    ASSERT_EQ(m.points.size(), 2u);
    EXPECT_EQ(vec(m.points[0]), k.p0);
    EXPECT_EQ(vec(m.points[1]), k.p1);
    // The reverse of the frustum: with no per-point colours, the marker-wide colour checked above
    // applies to the whole segment.
    EXPECT_TRUE(m.colors.empty());
  }
}

TEST(CameraPoseVisualization, Eigen2PointCopiesTheThreeCoordinates) {
  geometry_msgs::Point p;
  // 1e-300 is far below the range of float, so a detour through single precision would turn it
  // into 0 and fail the check.
  Eigen2Point(Eigen::Vector3d(1.5, -2.25, 1e-300), p);
  EXPECT_EQ(p.x, 1.5);
  EXPECT_EQ(p.y, -2.25);
  EXPECT_EQ(p.z, 1e-300);
}

// Members are initialized in declaration order: the publisher and the inbox are both made from n_,
// so n_ has to stay first.
class PublishBy : public ::testing::Test {
 protected:
  // A ROS message sent before the subscriber has connected is not delivered to it, so each test
  // waits here. A failed assertion in SetUp keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(waitForConnection(pub_, inbox_)); }

  ros::NodeHandle n_{"/mirtal_markers"};
  // The relative name resolves under the node handle's namespace to
  // /mirtal_markers/camera_markers, the absolute name the inbox uses. Both must change together.
  ros::Publisher pub_ = n_.advertise<visualization_msgs::MarkerArray>("camera_markers", 1000);
  Inbox<visualization_msgs::MarkerArray> inbox_{n_, "/mirtal_markers/camera_markers"};
};

TEST_F(PublishBy, EmptyInstancePublishesOneEmptyArray) {
  CameraPoseVisualization v(0, 0, 1, 1);
  std_msgs::Header h;
  h.frame_id = "world";
  v.publish_by(pub_, h);
  const auto got = takeUntilSentinel(inbox_, pub_);
  // Having no markers does not suppress the message: subscribers still get one array, with nothing
  // in it.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].markers.empty());
}

TEST_F(PublishBy, StampsEveryMarkerKeepsThemAndSendsThemInOrder) {
  CameraPoseVisualization v(0, 0, 1, 1);
  v.add_pose(Eigen::Vector3d(1, 0, 0), Eigen::Quaterniond::Identity());
  v.add_edge(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 0, 0));
  v.add_loopedge(Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(2, 0, 0));
  std_msgs::Header h;
  h.seq = 9;
  h.stamp = ros::Time(12, 5);
  h.frame_id = "world";
  v.publish_by(pub_, h);

  // publish_by writes the header into the stored markers themselves, not just into the message it
  // sends.
  for (const visualization_msgs::Marker& m : v.m_markers) {
    EXPECT_EQ(m.header.seq, 9u);
    EXPECT_EQ(m.header.stamp, ros::Time(12, 5));
    EXPECT_EQ(m.header.frame_id, "world");
  }
  const auto got = takeUntilSentinel(inbox_, pub_);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].markers.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const visualization_msgs::Marker& m = got[0].markers[i];
    EXPECT_EQ(m.id, i + 1);
    EXPECT_EQ(m.type, v.m_markers[i].type);
    EXPECT_EQ(m.header.stamp, ros::Time(12, 5));
    EXPECT_EQ(m.header.frame_id, "world");
    ASSERT_EQ(m.points.size(), v.m_markers[i].points.size());
    // The stored markers serve as the reference, so the points have to come through the topic
    // unchanged and in the same order.
    for (size_t k = 0; k < m.points.size(); ++k) EXPECT_EQ(vec(m.points[k]), vec(v.m_markers[i].points[k]));
  }

  // Published markers stay until reset: a second call sends all three again.
  h.stamp = ros::Time(13, 0);
  v.publish_by(pub_, h);
  const auto again = takeUntilSentinel(inbox_, pub_);
  ASSERT_EQ(again.size(), 1u);
  ASSERT_EQ(again[0].markers.size(), 3u);
  // Publishing again overwrites the stamp set by the first call, including that of the last
  // marker.
  EXPECT_EQ(again[0].markers[2].header.stamp, ros::Time(13, 0));
}

}  // namespace
