// The output topics and tf, received by subscribers on the fixture's master and checked field
// by field. The window is a known state: body positions and yaws per slot, the camera looking
// along the body's x axis, and tracks built from world points and segments through the
// inverse of the window's poses, so every expected position is the world position itself
// (then loop-corrected).
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <geometry_msgs/PoseStamped.h>
#include <gtest/gtest.h>
#include <nav_msgs/Odometry.h>
#include <nav_msgs/Path.h>
#include <ros/master.h>
#include <ros/ros.h>
#include <sensor_msgs/PointCloud.h>
#include <tf2_msgs/TFMessage.h>
#include <visualization_msgs/Marker.h>
#include <visualization_msgs/MarkerArray.h>

#include "estimator.h"
#include "support/marker_checks.h"
#include "support/ros_master.h"
#include "support/topic_inbox.h"
#include "utility/visualization.h"

// Fills an Estimator with a known window, calls one or more of the publishing functions and
// compares the messages that come back over ROS with values worked out from the world geometry.
// The fixture holds one inbox per topic and waits in SetUp until all are connected; a test then
// publishes and reads its topic up to a sentinel, so that silence can be checked as well as
// content. The stored paths and the history of line segments are globals that keep growing across
// tests, so tests note their size first and check only what was added.
MIRTAL_USE_ROS_MASTER();

namespace {

using mirtal_test::expectColour;
using mirtal_test::expectScale;
using mirtal_test::Inbox;
using mirtal_test::takeUntilSentinel;
using mirtal_test::waitForConnection;

const char* const kNamespace = "/mirtal_output";
const double kDeg = M_PI / 180.0;

Eigen::Matrix3d Rz(double degrees) {
  return Eigen::AngleAxisd(degrees * kDeg, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

// Builds the full name under the namespace given to registerPub, so inboxes and publishers meet on
// the same topic.
std::string topic(const std::string& name) { return std::string(kNamespace) + "/" + name; }

// Camera z = body x, camera x = −body y, camera y = −body z.
Eigen::Matrix3d cameraToBody() {
  Eigen::Matrix3d ric;
  // The comma initialiser fills row by row. A camera point (0, 0, 5) on the optical axis becomes
  // (5, 0, 0) in the body, which is why the test points lie at large world x.
  ric << 0, 0, 1, -1, 0, 0, 0, -1, 0;
  return ric;
}

// The frame is a parameter so that tests can tell functions that replace it with "world" from
// those that pass it on.
std_msgs::Header header(uint32_t sec, uint32_t nsec, const std::string& frame) {
  std_msgs::Header h;
  h.seq = 7;
  h.stamp = ros::Time(sec, nsec);
  h.frame_id = frame;
  return h;
}

// Slot k: body at (0.3 k, 0.1 k, 0) with yaw 3 k degrees; stamp 100 + k s, 5 k ns.
void fillWindow(Estimator& e) {
  // The bound is inclusive: the window has WINDOW_SIZE + 1 slots. With ten as WINDOW_SIZE the
  // newest body stands at (3, 1, 0) with yaw 30, the pose many expectations below start from.
  for (int k = 0; k <= WINDOW_SIZE; ++k) {
    e.Ps[k] = Eigen::Vector3d(0.3 * k, 0.1 * k, 0.0);
    e.Vs[k] = Eigen::Vector3d(1.0, 0.0, 0.0);
    e.Rs[k] = Rz(3.0 * k);
    // Each slot gets its own stamp and frame name, so a message built from the wrong slot's header
    // is noticed.
    e.Headers[k] = header(100 + k, 5 * k, "slot" + std::to_string(k));
  }
  e.ric[0] = cameraToBody();
  e.tic[0] = Eigen::Vector3d(0.1, -0.05, 0.02);
  // The feature manager is handed the rotation separately, so this comes after ric[0] has been
  // filled.
  e.f_manager.setRic(e.ric);
}

// World point into the camera of slot k: the inverse of x_w = Rs · (ric · x_c + tic) + Ps.
Eigen::Vector3d toCamera(const Estimator& e, int k, const Eigen::Vector3d& x_w) {
  // Transposes serve as inverses because both matrices are rotations. For slot 0, the world point
  // (8.1, −0.05, 0.02) minus the lever arm is (8, 0, 0) in the body and (0, 0, 8) in the camera, a
  // depth of 8.
  return e.ric[0].transpose() * (e.Rs[k].transpose() * (x_w - e.Ps[k]) - e.tic[0]);
}

// A point track of the world point X observed in `observations` slots from `start`; its depth
// is X's depth in the start camera. Pixels encode (id, slot) so a wrong index shows.
void addPointTrack(Estimator& e, int id, int start, int observations, const Eigen::Vector3d& X, int solve_flag) {
  // The track is put together by hand, without the feature manager's own matching or
  // triangulation. The window must already be filled, since its poses give the observations.
  FeaturePerId track(id, start);
  for (int k = start; k < start + observations; ++k) {
    const Eigen::Vector3d c = toCamera(e, k, X);
    // Dividing by z is only meaningful in front of the camera. A fatal assertion in a helper ends
    // just the helper, so the calling test goes on and reports its own failures too.
    ASSERT_GT(c.z(), 1.0) << "point " << id << " behind slot " << k;
    Eigen::Matrix<double, 5, 1> obs;
    // The order is normalised x, y and 1, then the two pixel values. Id 20 seen in slot 8 carries
    // the pixel (120, 208).
    obs << c.x() / c.z(), c.y() / c.z(), 1.0, 100.0 + id, 200.0 + k;
    track.feature_per_frame.emplace_back(obs);
  }
  track.used_num = observations;
  // The depth belongs to the first observing camera, so a function that places the point has to
  // use the pose of the start slot and no other.
  track.estimated_depth = toCamera(e, start, X).z();
  track.solve_flag = solve_flag;
  e.f_manager.feature.push_back(track);
}

// A line track of the world segment A–B: observations are its endpoints' images, the Plücker
// line (a × d, d), d = b − a, in the start camera.
void addLineTrack(Estimator& e, int id, int start, int observations, const Eigen::Vector3d& A,
                  const Eigen::Vector3d& B, bool triangulated) {
  lineFeaturePerId track(id, start);
  for (int k = start; k < start + observations; ++k) {
    const Eigen::Vector3d a = toCamera(e, k, A), b = toCamera(e, k, B);
    ASSERT_GT(a.z(), 1.0);
    ASSERT_GT(b.z(), 1.0);
    // The two endpoints are packed as x1, y1, x2, y2 on the normalised image plane; the track
    // holds no end depths, so those must come from the line.
    track.linefeature_per_frame.emplace_back(Eigen::Vector4d(a.x() / a.z(), a.y() / a.z(), b.x() / b.z(), b.y() / b.z()));
  }
  const Eigen::Vector3d a = toCamera(e, start, A), b = toCamera(e, start, B);
  // The moment comes first and the direction last. Since a × (b − a) equals a × b, the moment is
  // the normal of the plane through the camera centre and both endpoints.
  track.line_plucker << a.cross(b - a), b - a;
  track.is_triangulation = triangulated;
  track.used_num = observations;
  e.f_manager.linefeature.push_back(track);
}

// The loop correction of most tests: a quarter turn about z and a shift along x.
const Eigen::Matrix3d kLoopR = Rz(90.0);
const Eigen::Vector3d kLoopT(10.0, 0.0, 0.0);
// For example (8, −1, 0.5) turns to (1, 8, 0.5) and then shifts to (11, 8, 0.5); z is left alone.
Eigen::Vector3d corrected(const Eigen::Vector3d& x) { return kLoopR * x + kLoopT; }

// Works for any message type with x, y and z, including the single-precision points of a
// PointCloud, which are widened to double.
template <class P>
Eigen::Vector3d vec(const P& p) {
  return Eigen::Vector3d(p.x, p.y, p.z);
}

void expectPose(const geometry_msgs::Pose& pose, const Eigen::Vector3d& p, const Eigen::Matrix3d& R) {
  EXPECT_NEAR((vec(pose.position) - p).norm(), 0.0, 1e-9) << vec(pose.position).transpose();
  // Eigen's constructor takes w first, while the message lists it last.
  const Eigen::Quaterniond q(pose.orientation.w, pose.orientation.x, pose.orientation.y, pose.orientation.z);
  // The norm is checked before the conversion because toRotationMatrix assumes a unit quaternion.
  // Comparing matrices then accepts q and −q alike, as both are the same rotation.
  EXPECT_NEAR(q.norm(), 1.0, 1e-9);
  EXPECT_NEAR((q.toRotationMatrix() - R).norm(), 0.0, 1e-9);
}

void expectHeader(const std_msgs::Header& h, const ros::Time& stamp, const std::string& frame) {
  EXPECT_EQ(h.stamp, stamp);
  EXPECT_EQ(h.frame_id, frame);
}

// A marker of the world frame at stamp: namespace, type, id 0, ADD, identity orientation, the
// scale v on every axis and the colour (r, g, b, a).
void expectWorldMarker(const visualization_msgs::Marker& m, const ros::Time& stamp, const std::string& ns, int type,
                       double v, float r, float g, float b, float a) {
  expectHeader(m.header, stamp, "world");
  EXPECT_EQ(m.ns, ns);
  EXPECT_EQ(m.type, type);
  EXPECT_EQ(m.id, 0);
  EXPECT_EQ(m.action, 0);
  EXPECT_EQ(m.pose.orientation.w, 1.0);
  expectScale(m.scale, v);
  expectColour(m.color, r, g, b, a);
}

// Every topic and tf, subscribed and connected before each test.
class Output : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool registered = [] {
      ros::NodeHandle n(kNamespace);
      registerPub(n);
      // registerPub does not advertise this topic; it is the host's to provide, so the fixture
      // plays the host here.
      pub_pose_graph = n.advertise<visualization_msgs::MarkerArray>("pose_graph", 1000);
      return true;
    }();
    (void)registered;
  }

  void SetUp() override {
    // The same topic advertised here shares the broadcaster's publication, so its sentinels
    // follow the transforms in order, and it exists before the broadcaster does.
    tf_pub_ = n_.advertise<tf2_msgs::TFMessage>("/tf", 100);
    // ROS connects subscribers in the background, and a message published before the connection
    // stands would not reach the inbox. Each publisher is therefore waited for before any test
    // publishes.
    ASSERT_TRUE(waitForConnection(pub_latest_odometry, imu_propagate));
    ASSERT_TRUE(waitForConnection(pub_path, path_in));
    ASSERT_TRUE(waitForConnection(pub_relo_path, relocalization_path));
    ASSERT_TRUE(waitForConnection(pub_odometry, odometry));
    ASSERT_TRUE(waitForConnection(pub_point_cloud, point_cloud));
    ASSERT_TRUE(waitForConnection(pub_margin_cloud, history_cloud));
    ASSERT_TRUE(waitForConnection(pub_lines, lines_cloud));
    ASSERT_TRUE(waitForConnection(pub_marg_lines, history_lines_cloud));
    ASSERT_TRUE(waitForConnection(pub_key_poses, key_poses));
    ASSERT_TRUE(waitForConnection(pub_camera_pose, camera_pose));
    ASSERT_TRUE(waitForConnection(pub_camera_pose_visual, camera_pose_visual));
    ASSERT_TRUE(waitForConnection(pub_keyframe_pose, keyframe_pose));
    ASSERT_TRUE(waitForConnection(pub_keyframe_point, keyframe_point));
    ASSERT_TRUE(waitForConnection(pub_extrinsic, extrinsic));
    ASSERT_TRUE(waitForConnection(pub_relo_relative_pose, relo_relative_pose));
    ASSERT_TRUE(waitForConnection(pub_pose_graph, pose_graph));
    ASSERT_TRUE(waitForConnection(tf_pub_, tf));
    fillWindow(*e_);
    // pubOdometry also appends a line to the pose file, so the path is pointed at the scratch
    // folder.
    HUXO_RESULT_PATH = mirtal_test::RosMasterEnvironment::scratchDir() + "/visualization_test_poses.txt";
  }

  // Members are initialised in the order they are declared, and the inboxes below take this
  // handle, so it has to stay above them. A new fixture per test also means new, empty inboxes.
  ros::NodeHandle n_;
  std::unique_ptr<Estimator> e_ = std::make_unique<Estimator>();
  ros::Publisher tf_pub_;

  Inbox<nav_msgs::Odometry> imu_propagate{n_, topic("imu_propagate")};
  Inbox<nav_msgs::Path> path_in{n_, topic("path")};
  Inbox<nav_msgs::Path> relocalization_path{n_, topic("relocalization_path")};
  Inbox<nav_msgs::Odometry> odometry{n_, topic("odometry")};
  Inbox<sensor_msgs::PointCloud> point_cloud{n_, topic("point_cloud")};
  Inbox<sensor_msgs::PointCloud> history_cloud{n_, topic("history_cloud")};
  Inbox<visualization_msgs::Marker> lines_cloud{n_, topic("lines_cloud")};
  Inbox<visualization_msgs::Marker> history_lines_cloud{n_, topic("history_lines_cloud")};
  Inbox<visualization_msgs::Marker> key_poses{n_, topic("key_poses")};
  Inbox<geometry_msgs::PoseStamped> camera_pose{n_, topic("camera_pose")};
  Inbox<visualization_msgs::MarkerArray> camera_pose_visual{n_, topic("camera_pose_visual")};
  Inbox<nav_msgs::Odometry> keyframe_pose{n_, topic("keyframe_pose")};
  Inbox<sensor_msgs::PointCloud> keyframe_point{n_, topic("keyframe_point")};
  Inbox<nav_msgs::Odometry> extrinsic{n_, topic("extrinsic")};
  Inbox<nav_msgs::Odometry> relo_relative_pose{n_, topic("relo_relative_pose")};
  Inbox<visualization_msgs::MarkerArray> pose_graph{n_, topic("pose_graph")};
  Inbox<tf2_msgs::TFMessage> tf{n_, "/tf"};
};

TEST_F(Output, RegisterPubAdvertisesFifteenTopicsInOrderWithTheirTypes) {
  struct Expected {
    const ros::Publisher* pub;
    const char* name;
    const char* type;
  };
  const Expected expected[] = {
      {&pub_latest_odometry, "imu_propagate", "nav_msgs/Odometry"},
      {&pub_path, "path", "nav_msgs/Path"},
      {&pub_relo_path, "relocalization_path", "nav_msgs/Path"},
      {&pub_odometry, "odometry", "nav_msgs/Odometry"},
      {&pub_point_cloud, "point_cloud", "sensor_msgs/PointCloud"},
      {&pub_margin_cloud, "history_cloud", "sensor_msgs/PointCloud"},
      {&pub_lines, "lines_cloud", "visualization_msgs/Marker"},
      {&pub_marg_lines, "history_lines_cloud", "visualization_msgs/Marker"},
      {&pub_key_poses, "key_poses", "visualization_msgs/Marker"},
      {&pub_camera_pose, "camera_pose", "geometry_msgs/PoseStamped"},
      {&pub_camera_pose_visual, "camera_pose_visual", "visualization_msgs/MarkerArray"},
      {&pub_keyframe_pose, "keyframe_pose", "nav_msgs/Odometry"},
      {&pub_keyframe_point, "keyframe_point", "sensor_msgs/PointCloud"},
      {&pub_extrinsic, "extrinsic", "nav_msgs/Odometry"},
      {&pub_relo_relative_pose, "relo_relative_pose", "nav_msgs/Odometry"},
  };
  ros::master::V_TopicInfo on_master;
  ASSERT_TRUE(ros::master::getTopics(on_master));
  std::vector<std::string> ours;
  std::vector<std::string> advertised;
  // Unlike the list from the master, this one is compared by index, so it checks the order of
  // advertising; the master's list supplies the message types.
  ros::this_node::getAdvertisedTopics(advertised);
  // The prefix drops topics outside the namespace, such as /tf, and pose_graph is left out because
  // the fixture advertised it.
  for (const std::string& t : advertised)
    if (t.rfind(std::string(kNamespace) + "/", 0) == 0 && t != topic("pose_graph")) ours.push_back(t);

  ASSERT_EQ(ours.size(), 15u);
  for (size_t i = 0; i < 15; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(ours[i], topic(expected[i].name));
    EXPECT_EQ(expected[i].pub->getTopic(), topic(expected[i].name));
    bool found = false;
    for (const ros::master::TopicInfo& info : on_master) {
      if (info.name != topic(expected[i].name)) continue;
      found = true;
      EXPECT_EQ(info.datatype, expected[i].type);
    }
    EXPECT_TRUE(found) << "not on the master";
  }
  // registerPub also sets up the two drawing helpers. The camera pose test relies on the first
  // pair: scale 1 fixes its corner positions and 0.05 its line width.
  EXPECT_DOUBLE_EQ(cameraposevisual.m_scale, 1.0);
  EXPECT_DOUBLE_EQ(cameraposevisual.m_line_width, 0.05);
  EXPECT_DOUBLE_EQ(keyframebasevisual.m_scale, 0.1);
  EXPECT_DOUBLE_EQ(keyframebasevisual.m_line_width, 0.01);
  expectColour(keyframebasevisual.m_image_boundary_color, 0, 0, 1, 1);
  expectColour(keyframebasevisual.m_optical_center_connector_color, 0, 0, 1, 1);
}

TEST_F(Output, LatestOdometryCarriesPoseAndVelocityInWorld) {
  // The uneven axis makes all four quaternion components different, so swapped components would be
  // noticed.
  const Eigen::Quaterniond Q(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()));
  pubLatestOdometry(Eigen::Vector3d(1, -2, 3), Q, Eigen::Vector3d(0.5, 0.25, -1), header(12, 5, "imu"));
  const auto got = takeUntilSentinel(imu_propagate, pub_latest_odometry);
  ASSERT_EQ(got.size(), 1u);
  const nav_msgs::Odometry& m = got[0];
  // The stamp is kept, but the "imu" frame given by the caller is replaced.
  expectHeader(m.header, ros::Time(12, 5), "world");
  EXPECT_EQ(m.child_frame_id, "");
  EXPECT_EQ(m.pose.pose.position.x, 1);
  EXPECT_EQ(m.pose.pose.position.y, -2);
  EXPECT_EQ(m.pose.pose.position.z, 3);
  // Exact equality is fair here because the doubles pass through the message without any
  // arithmetic.
  EXPECT_EQ(m.pose.pose.orientation.x, Q.x());
  EXPECT_EQ(m.pose.pose.orientation.y, Q.y());
  EXPECT_EQ(m.pose.pose.orientation.z, Q.z());
  EXPECT_EQ(m.pose.pose.orientation.w, Q.w());
  EXPECT_EQ(vec(m.twist.twist.linear), Eigen::Vector3d(0.5, 0.25, -1));
  EXPECT_EQ(vec(m.twist.twist.angular), Eigen::Vector3d::Zero());
}

TEST_F(Output, OdometryIgnoresLoopCorrectionAndPathsGrowOnePosePerCall) {
  e_->solver_flag = Estimator::NON_LINEAR;
  e_->drift_correct_r = Rz(90.0);
  e_->drift_correct_t = Eigen::Vector3d(10, 0, 0);
  // Both paths are globals that earlier tests may have extended, so growth is measured from the
  // size found here.
  const size_t path_before = path.poses.size();
  const size_t relo_before = relo_path.poses.size();

  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE(call);
    e_->Ps[WINDOW_SIZE] = Eigen::Vector3d(3, 1, call);
    // The pose arguments are deliberately far from the estimator's drift correction; using either
    // of them would move the corrected path away from the expected (9, 3, call).
    pubOdometry(*e_, header(12 + call, 5, "cam"), Eigen::Vector3d(-50, 7, 1), Rz(45.0));

    // Newest pose as it is: position (3, 1, call), yaw 30 degrees.
    const auto odo = takeUntilSentinel(odometry, pub_odometry);
    ASSERT_EQ(odo.size(), 1u);
    expectHeader(odo[0].header, ros::Time(12 + call, 5), "world");
    EXPECT_EQ(odo[0].child_frame_id, "world");
    expectPose(odo[0].pose.pose, Eigen::Vector3d(3, 1, call), Rz(30.0));
    EXPECT_EQ(vec(odo[0].twist.twist.linear), Eigen::Vector3d::Zero());

    const auto p = takeUntilSentinel(path_in, pub_path);
    ASSERT_EQ(p.size(), 1u);
    expectHeader(p[0].header, ros::Time(12 + call, 5), "world");
    // The message carries the whole path so far, not just the new pose, so its length rises by one
    // per call.
    ASSERT_EQ(p[0].poses.size(), path_before + call);
    expectHeader(p[0].poses.back().header, ros::Time(12 + call, 5), "world");
    expectPose(p[0].poses.back().pose, Eigen::Vector3d(3, 1, call), Rz(30.0));

    // Drift-corrected: a quarter turn takes (3, 1) to (−1, 3), then +10 along x; yaw 120.
    const auto r = takeUntilSentinel(relocalization_path, pub_relo_path);
    ASSERT_EQ(r.size(), 1u);
    expectHeader(r[0].header, ros::Time(12 + call, 5), "world");
    ASSERT_EQ(r[0].poses.size(), relo_before + call);
    expectHeader(r[0].poses.back().header, ros::Time(12 + call, 5), "world");
    expectPose(r[0].poses.back().pose, Eigen::Vector3d(9, 3, call), Rz(120.0));
  }
  // The first of the two poses stays in the path.
  expectPose(path.poses[path_before].pose, Eigen::Vector3d(3, 1, 1), Rz(30.0));
  expectPose(relo_path.poses[relo_before].pose, Eigen::Vector3d(9, 3, 1), Rz(120.0));
}

TEST_F(Output, KeyPosesAreCorrectedSphereListOfAtMostElevenEntries) {
  struct Case {
    const char* name;
    size_t entries;
    size_t drawn;
  };
  // 4: the host holds fewer than a window; only the entries that exist are drawn.
  const Case cases[] = {{"a full window", 11, 11}, {"four entries", 4, 4}, {"one entry", 1, 1}, {"thirteen", 13, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e_->key_poses.clear();
    for (size_t i = 0; i < c.entries; ++i) e_->key_poses.emplace_back(i, 2.0 * i, -1.0);
    pubKeyPoses(*e_, header(12, 5, "cam"), kLoopT, kLoopR);
    // One message is expected even when the list is longer than a window. Of thirteen entries the
    // first eleven are drawn, and the last two are dropped.
    const auto got = takeUntilSentinel(key_poses, pub_key_poses);
    ASSERT_EQ(got.size(), 1u);
    const visualization_msgs::Marker& m = got[0];
    expectWorldMarker(m, ros::Time(12, 5), "key_poses", visualization_msgs::Marker::SPHERE_LIST, 0.05, 1, 0, 0, 1);
    EXPECT_EQ(m.type, 7);
    EXPECT_EQ(m.pose.orientation.x, 0.0);
    EXPECT_TRUE(m.colors.empty());
    ASSERT_EQ(m.points.size(), c.drawn);
    for (size_t i = 0; i < c.drawn; ++i) {
      // (i, 2i, −1) turned a quarter: (−2i, i, −1), then +10 along x.
      EXPECT_NEAR((vec(m.points[i]) - Eigen::Vector3d(10.0 - 2.0 * i, i, -1.0)).norm(), 0.0, 1e-12) << i;
    }
  }
}

TEST_F(Output, KeyPosesPublishNothingWhenEmpty) {
  e_->key_poses.clear();
  pubKeyPoses(*e_, header(12, 5, "cam"), kLoopT, kLoopR);
  // No message may arrive at all; a marker with an empty point list would still count as one and
  // fail here.
  EXPECT_TRUE(takeUntilSentinel(key_poses, pub_key_poses).empty());
}

TEST_F(Output, CameraPoseOfSlotNineIsNamedByItsStampInNanosecondsWithOneFrustum) {
  e_->solver_flag = Estimator::NON_LINEAR;
  // The slot's stamp is set apart from the header's 30 s and 40 ns, so the test shows which one
  // goes where: 12 s and 5 ns become the frame name 12000000005.
  e_->Headers[9].stamp = ros::Time(12, 5);
  pubCameraPose(*e_, header(30, 40, "cam"), kLoopT, kLoopR);

  // The camera of slot 9: body (2.7, 0.9, 0) at yaw 27 plus the lever arm, then corrected.
  const Eigen::Vector3d P = corrected(Eigen::Vector3d(2.7, 0.9, 0) + Rz(27.0) * e_->tic[0]);
  // The loop's 90 degrees and the slot's yaw of 27 add up to 117 because both turn about z; the
  // camera mounting is applied last.
  const Eigen::Matrix3d R = Rz(117.0) * cameraToBody();

  const auto got = takeUntilSentinel(camera_pose, pub_camera_pose);
  ASSERT_EQ(got.size(), 1u);
  expectHeader(got[0].header, ros::Time(30, 40), "12000000005");
  expectPose(got[0].pose, P, R);

  const auto arrays = takeUntilSentinel(camera_pose_visual, pub_camera_pose_visual);
  ASSERT_EQ(arrays.size(), 1u);
  ASSERT_EQ(arrays[0].markers.size(), 1u);
  const visualization_msgs::Marker& m = arrays[0].markers[0];
  expectHeader(m.header, ros::Time(30, 40), "world");
  EXPECT_EQ(m.ns, "CameraPoseVisualization");
  EXPECT_EQ(m.id, 1);
  EXPECT_EQ(m.type, visualization_msgs::Marker::LINE_STRIP);
  EXPECT_DOUBLE_EQ(m.scale.x, 0.05);
  // The frustum is a single line strip with one colour per point, and its last point is the
  // optical centre.
  ASSERT_EQ(m.points.size(), 20u);
  ASSERT_EQ(m.colors.size(), 20u);
  // Scale 1: the image's left-top corner (−1, −0.5, 1) of the camera, and the optical centre.
  EXPECT_NEAR((vec(m.points[0]) - (R * Eigen::Vector3d(-1, -0.5, 1) + P)).norm(), 0.0, 1e-9);
  EXPECT_NEAR((vec(m.points[19]) - P).norm(), 0.0, 1e-9);
  for (const std_msgs::ColorRGBA& c : m.colors) expectColour(c, 0, 0, 1, 1);

  // A second pose replaces the frustum: still one marker, id 1.
  e_->Ps[9] += Eigen::Vector3d(1, 0, 0);
  pubCameraPose(*e_, header(31, 0, "cam"), kLoopT, kLoopR);
  ASSERT_EQ(takeUntilSentinel(camera_pose, pub_camera_pose).size(), 1u);
  const auto again = takeUntilSentinel(camera_pose_visual, pub_camera_pose_visual);
  ASSERT_EQ(again.size(), 1u);
  ASSERT_EQ(again[0].markers.size(), 1u);
  EXPECT_EQ(again[0].markers[0].id, 1);
  EXPECT_NEAR((vec(again[0].markers[0].points[19]) - (P + kLoopR * Eigen::Vector3d(1, 0, 0))).norm(), 0.0, 1e-9);
}

TEST_F(Output, PointCloudsTakeSolvedWindowTracksAndTheTracksLeavingTheWindow) {
  struct Track {
    int start, observations, solve_flag;
    bool in_window, in_history;
  };
  // The window cloud takes solved tracks with at least two observations that start before slot 8.
  // The history cloud takes those that also start in slot 0 and have no more than two
  // observations.
  const Track tracks[] = {
      {0, 2, 1, true, true},    // begins in the oldest slot with two observations
      {0, 3, 1, true, false},   // three or more: window only
      {7, 2, 1, true, false},   // last start that is drawn
      {8, 2, 1, false, false},  // starts too late
      {2, 1, 1, false, false},  // one observation
      {0, 1, 1, false, false},  // one observation in the oldest slot: in neither
      {1, 2, 0, false, false},  // not solved yet
      {0, 2, 2, false, false},  // failed
      {3, 8, 1, true, false},
  };
  std::vector<Eigen::Vector3d> window, history;
  int id = 0;
  for (const Track& t : tracks) {
    const Eigen::Vector3d X(7.0 + 0.5 * id, -1.0 + 0.3 * id, 0.5 - 0.2 * id);
    // Each id gives another world point, so a skipped or swapped track shifts the comparison by
    // more than the tolerance. The expected lists follow the order in which tracks were added.
    addPointTrack(*e_, id++, t.start, t.observations, X, t.solve_flag);
    if (t.in_window) window.push_back(corrected(X));
    if (t.in_history) history.push_back(corrected(X));
  }
  pubPointCloud(*e_, header(12, 5, "cam"), kLoopT, kLoopR);

  const auto w = takeUntilSentinel(point_cloud, pub_point_cloud);
  const auto h = takeUntilSentinel(history_cloud, pub_margin_cloud);
  ASSERT_EQ(w.size(), 1u);
  ASSERT_EQ(h.size(), 1u);
  // The header stays as given, frame included.
  expectHeader(w[0].header, ros::Time(12, 5), "cam");
  expectHeader(h[0].header, ros::Time(12, 5), "cam");
  EXPECT_TRUE(w[0].channels.empty());
  ASSERT_EQ(w[0].points.size(), window.size());
  ASSERT_EQ(h[0].points.size(), history.size());
  // PointCloud stores single-precision coordinates, hence 1e-5 here against 1e-9 for the markers,
  // which hold doubles.
  for (size_t i = 0; i < window.size(); ++i)
    EXPECT_NEAR((vec(w[0].points[i]) - window[i]).norm(), 0.0, 1e-5) << i;
  for (size_t i = 0; i < history.size(); ++i)
    EXPECT_NEAR((vec(h[0].points[i]) - history[i]).norm(), 0.0, 1e-5) << i;
}

TEST_F(Output, LineCloudsDrawTriangulatedSegmentsAndAccumulateTheLeavingOnes) {
  struct Track {
    int start, observations;
    bool triangulated;
    double half_length;
    bool in_window, in_history;
  };
  // A line needs triangulation and a start before slot 8, but unlike a point it is drawn with a
  // single observation. Five of these segments reach the window marker and two the history.
  const Track tracks[] = {
      {0, 2, true, 1.0, true, true},
      {0, 1, true, 1.5, true, true},    // at most two observations
      {0, 3, true, 1.0, true, false},   // three: window only
      {7, 3, true, 1.0, true, false},
      {8, 2, true, 1.0, false, false},  // starts too late
      {2, 5, false, 1.0, false, false}, // not triangulated
      {0, 2, true, 6.0, true, false},   // 12-unit segment: never in the history
  };
  std::vector<Eigen::Vector3d> window, history;
  int id = 0;
  for (const Track& t : tracks) {
    // Segments across the view, 8 m ahead of slot 0, parallel to world y.
    const Eigen::Vector3d A(8.0 + 0.2 * id, -t.half_length, 0.5 - 0.1 * id);
    const Eigen::Vector3d B(8.0 + 0.2 * id, t.half_length, 0.3 - 0.1 * id);
    addLineTrack(*e_, id++, t.start, t.observations, A, B, t.triangulated);
    if (t.in_window) {
      window.push_back(corrected(A));
      window.push_back(corrected(B));
    }
    if (t.in_history) {
      history.push_back(corrected(A));
      history.push_back(corrected(B));
    }
  }
  // The history marker is a global that is never cleared here, so segments from other tests may
  // already be in it.
  const size_t history_before = marg_lines_cloud.points.size();

  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE(call);
    pubLinesCloud(*e_, header(12 + call, 5, "cam"), kLoopT, kLoopR);
    const auto l = takeUntilSentinel(lines_cloud, pub_lines);
    const auto h = takeUntilSentinel(history_lines_cloud, pub_marg_lines);
    ASSERT_EQ(l.size(), 1u);
    ASSERT_EQ(h.size(), 1u);

    const visualization_msgs::Marker& m = l[0];
    expectWorldMarker(m, ros::Time(12 + call, 5), "lines", visualization_msgs::Marker::LINE_LIST, 0.03, 0, 0, 1, 1);
    ASSERT_EQ(m.points.size(), window.size());  // fresh on every call
    for (size_t i = 0; i < window.size(); ++i)
      EXPECT_NEAR((vec(m.points[i]) - window[i]).norm(), 0.0, 1e-9) << i;

    const visualization_msgs::Marker& g = h[0];
    expectWorldMarker(g, ros::Time(12 + call, 5), "lines", visualization_msgs::Marker::LINE_LIST, 0.05, 1, 0, 0, 1);
    // The same tracks are added again on each call: two segments make four points, so the count
    // grows by 4 and then by 8.
    ASSERT_EQ(g.points.size(), history_before + call * history.size());
    // The offset skips what earlier calls added, so the second round looks at the second copy of
    // the segments.
    for (size_t i = 0; i < history.size(); ++i)
      EXPECT_NEAR((vec(g.points[history_before + (call - 1) * history.size() + i]) - history[i]).norm(), 0.0, 1e-9)
          << i;
  }
}

TEST_F(Output, LineCloudsSkipTracksWithoutSegmentNormalOrFiniteEndpoints) {
  const Eigen::Vector3d A(8.0, -1.0, 0.5), B(8.0, 1.0, 0.3);
  addLineTrack(*e_, 0, 0, 2, A, B, true);  // the one good track, in both markers

  // First observation with coincident endpoints: no normal to the observed segment.
  addLineTrack(*e_, 1, 0, 2, A, B, true);
  // The reference goes straight into the stored observation, so copying the first endpoint over
  // the second changes the track just added and leaves the others as they are.
  auto& coincident = e_->f_manager.linefeature.back().linefeature_per_frame[0].lineobs;
  coincident.tail<2>() = coincident.head<2>();
  // No line at all: every endpoint is 0 / 0.
  addLineTrack(*e_, 2, 0, 2, A, B, true);
  e_->f_manager.linefeature.back().line_plucker.setZero();
  // A non-finite line.
  addLineTrack(*e_, 3, 0, 2, A, B, true);
  // Index 5 is the last component of the direction, so the moment part of this line remains
  // finite.
  e_->f_manager.linefeature.back().line_plucker(5) = std::nan("");
  // A finite line seen from a window pose that is not: its world endpoints are not finite.
  addLineTrack(*e_, 4, 3, 2, A, B, true);
  // The pose is spoiled only after the track is built, since its observations are projected
  // through slot 3. The other tracks start in slot 0 and do not depend on it.
  e_->Ps[3].x() = std::nan("");

  const size_t history_before = marg_lines_cloud.points.size();
  pubLinesCloud(*e_, header(12, 5, "cam"), kLoopT, kLoopR);
  const auto l = takeUntilSentinel(lines_cloud, pub_lines);
  const auto h = takeUntilSentinel(history_lines_cloud, pub_marg_lines);
  ASSERT_EQ(l.size(), 1u);
  ASSERT_EQ(h.size(), 1u);
  // Five tracks went in and one segment, two points, comes out. The marker is still published, so
  // a bad track costs only itself.
  ASSERT_EQ(l[0].points.size(), 2u);
  EXPECT_NEAR((vec(l[0].points[0]) - corrected(A)).norm(), 0.0, 1e-9);
  EXPECT_NEAR((vec(l[0].points[1]) - corrected(B)).norm(), 0.0, 1e-9);
  ASSERT_EQ(h[0].points.size(), history_before + 2);
  EXPECT_NEAR((vec(h[0].points[history_before]) - corrected(A)).norm(), 0.0, 1e-9);
  // This covers the whole accumulated history, because a non-finite point let in once would be
  // sent again with every later message.
  for (const auto& p : h[0].points) EXPECT_TRUE(vec(p).allFinite());
}

TEST_F(Output, TfBroadcastsWorldToBodyToCameraAndTheExtrinsic) {
  e_->solver_flag = Estimator::NON_LINEAR;
  pubTF(*e_, header(12, 5, "cam"), kLoopT, kLoopR);

  const auto got = takeUntilSentinel(tf, tf_pub_);
  // Each transform travels in a message of its own, the world to body one first.
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].transforms.size(), 1u);
  ASSERT_EQ(got[1].transforms.size(), 1u);
  struct Expected {
    const char* parent;
    const char* child;
    Eigen::Vector3d t;
    Eigen::Matrix3d R;
  };
  // Newest body (3, 1, 0) at yaw 30, corrected: (9, 3, 0) at yaw 120.
  const Expected expected[] = {{"world", "body", Eigen::Vector3d(9, 3, 0), Rz(120.0)},
                               {"body", "camera", e_->tic[0], cameraToBody()}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].child);
    const geometry_msgs::TransformStamped& ts = got[i].transforms[0];
    expectHeader(ts.header, ros::Time(12, 5), expected[i].parent);
    EXPECT_EQ(ts.child_frame_id, expected[i].child);
    EXPECT_NEAR((vec(ts.transform.translation) - expected[i].t).norm(), 0.0, 1e-9);
    const Eigen::Quaterniond q(ts.transform.rotation.w, ts.transform.rotation.x, ts.transform.rotation.y,
                               ts.transform.rotation.z);
    EXPECT_NEAR((q.toRotationMatrix() - expected[i].R).norm(), 0.0, 1e-9);
  }

  // The extrinsic is sent a second time as an odometry message, without loop correction, and its
  // frame reads "world" although the values are relative to the body.
  const auto ex = takeUntilSentinel(extrinsic, pub_extrinsic);
  ASSERT_EQ(ex.size(), 1u);
  expectHeader(ex[0].header, ros::Time(12, 5), "world");
  expectPose(ex[0].pose.pose, e_->tic[0], cameraToBody());
}

TEST_F(Output, KeyframeOfSlotEightWithItsPointsAndFiveValueChannels) {
  e_->solver_flag = Estimator::NON_LINEAR;
  // Slot 8 is published as a keyframe only when the oldest frame is the one to leave; a later test
  // covers the other setting.
  e_->marginalization_flag = Estimator::MARGIN_OLD;
  struct Track {
    int start, observations, solve_flag;
    bool taken;
  };
  // A track is taken when it is solved, starts before slot 8 and still reaches it. Its observation
  // for the keyframe sits at index 8 − start.
  const Track tracks[] = {
      {7, 2, 1, true},    // slots 7 and 8: reads its observation at index 1
      {5, 3, 1, false},   // slots 5 to 7: does not reach slot 8
      {0, 11, 1, true},   // the whole window: index 8
      {8, 3, 1, false},   // starts at the keyframe
      {4, 6, 0, false},   // not solved
      {6, 3, 1, true},    // slots 6 to 8: index 2
  };
  struct Taken {
    Eigen::Vector3d X;
    int id, start;
  };
  std::vector<Taken> taken;
  // Ids start at 20 so that they differ from the list positions; a channel filled with the index
  // instead of the id would fail.
  int id = 20;
  for (const Track& t : tracks) {
    const Eigen::Vector3d X(8.0 + 0.4 * id / 10.0, 1.0 - 0.1 * (id - 20), 0.2 * (id - 22));
    addPointTrack(*e_, id, t.start, t.observations, X, t.solve_flag);
    if (t.taken) taken.push_back({X, id, t.start});
    ++id;
  }
  pubKeyframe(*e_);

  const auto pose = takeUntilSentinel(keyframe_pose, pub_keyframe_pose);
  ASSERT_EQ(pose.size(), 1u);
  // Slot 8 has the stamp 108 s and 40 ns from fillWindow. The pose is in "world", while the cloud
  // keeps the slot's own frame name.
  expectHeader(pose[0].header, ros::Time(108, 40), "world");
  expectPose(pose[0].pose.pose, Eigen::Vector3d(2.4, 0.8, 0), Rz(24.0));

  const auto cloud = takeUntilSentinel(keyframe_point, pub_keyframe_point);
  ASSERT_EQ(cloud.size(), 1u);
  const sensor_msgs::PointCloud& c = cloud[0];
  expectHeader(c.header, ros::Time(108, 40), "slot8");
  ASSERT_EQ(c.points.size(), taken.size());
  // There is one channel per point, holding that point's five values, rather than one channel per
  // kind of value.
  ASSERT_EQ(c.channels.size(), taken.size());
  for (size_t i = 0; i < taken.size(); ++i) {
    SCOPED_TRACE(taken[i].id);
    EXPECT_NEAR((vec(c.points[i]) - taken[i].X).norm(), 0.0, 1e-5);  // not loop-corrected
    const sensor_msgs::ChannelFloat32& ch = c.channels[i];
    EXPECT_EQ(ch.name, "");
    ASSERT_EQ(ch.values.size(), 5u);
    const Eigen::Vector3d in_slot8 = toCamera(*e_, 8, taken[i].X);
    // Exact comparison works because the expected value repeats the helper's own computation and
    // is narrowed to float in the same way as the channel.
    EXPECT_EQ(ch.values[0], static_cast<float>(in_slot8.x() / in_slot8.z()));
    EXPECT_EQ(ch.values[1], static_cast<float>(in_slot8.y() / in_slot8.z()));
    EXPECT_EQ(ch.values[2], static_cast<float>(100.0 + taken[i].id));
    EXPECT_EQ(ch.values[3], 208.0f);  // the pixel recorded for slot 8
    EXPECT_EQ(ch.values[4], static_cast<float>(taken[i].id));
  }
}

TEST_F(Output, RelocalizationCarriesResultWithYawAndIndexInTwist) {
  // 12.25 has an exact binary form, so turning the double into a stamp gives precisely 250000000
  // ns.
  e_->relo_frame_stamp = 12.25;
  e_->relo_frame_index = 42;
  e_->relo_relative_t = Eigen::Vector3d(0.5, -1.5, 2.0);
  e_->relo_relative_q = Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()));
  e_->relo_relative_yaw = -17.5;
  pubRelocalization(*e_);
  const auto got = takeUntilSentinel(relo_relative_pose, pub_relo_relative_pose);
  ASSERT_EQ(got.size(), 1u);
  const nav_msgs::Odometry& m = got[0];
  expectHeader(m.header, ros::Time(12, 250000000), "world");
  EXPECT_EQ(vec(m.pose.pose.position), Eigen::Vector3d(0.5, -1.5, 2.0));
  EXPECT_EQ(m.pose.pose.orientation.x, e_->relo_relative_q.x());
  EXPECT_EQ(m.pose.pose.orientation.y, e_->relo_relative_q.y());
  EXPECT_EQ(m.pose.pose.orientation.z, e_->relo_relative_q.z());
  EXPECT_EQ(m.pose.pose.orientation.w, e_->relo_relative_q.w());
  // The twist is used as a carrier here and not as a velocity: x holds the yaw as given and y the
  // frame index.
  EXPECT_EQ(m.twist.twist.linear.x, -17.5);
  EXPECT_EQ(m.twist.twist.linear.y, 42);
  EXPECT_EQ(m.twist.twist.linear.z, 0);
}

TEST_F(Output, FunctionsThatNeedNoStatePublishInInitialState) {
  ASSERT_EQ(e_->solver_flag, Estimator::INITIAL);
  // Key poses are needed because an empty list would publish nothing in any state. No tracks are
  // added, so the point and line topics must send their messages even without points.
  e_->key_poses.assign(WINDOW_SIZE + 1, Eigen::Vector3d::Zero());
  const std_msgs::Header h = header(12, 5, "cam");
  pubPointCloud(*e_, h, kLoopT, kLoopR);
  pubLinesCloud(*e_, h, kLoopT, kLoopR);
  pubRelocalization(*e_);
  pubLatestOdometry(Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity(), Eigen::Vector3d::Zero(), h);
  pubKeyPoses(*e_, h, kLoopT, kLoopR);
  EXPECT_EQ(takeUntilSentinel(point_cloud, pub_point_cloud).size(), 1u);
  EXPECT_EQ(takeUntilSentinel(history_cloud, pub_margin_cloud).size(), 1u);
  EXPECT_EQ(takeUntilSentinel(lines_cloud, pub_lines).size(), 1u);
  EXPECT_EQ(takeUntilSentinel(history_lines_cloud, pub_marg_lines).size(), 1u);
  EXPECT_EQ(takeUntilSentinel(relo_relative_pose, pub_relo_relative_pose).size(), 1u);
  EXPECT_EQ(takeUntilSentinel(imu_propagate, pub_latest_odometry).size(), 1u);
  EXPECT_EQ(takeUntilSentinel(key_poses, pub_key_poses).size(), 1u);
}

TEST_F(Output, FunctionsThatNeedNonLinearStatePublishNothingInInitialState) {
  ASSERT_EQ(e_->solver_flag, Estimator::INITIAL);
  // This track would qualify for the keyframe cloud, starting in slot 7 and reaching slot 8, so a
  // lack of points cannot explain the silence.
  addPointTrack(*e_, 1, 7, 2, Eigen::Vector3d(8, 0, 0), 1);
  const size_t path_before = path.poses.size();
  const size_t relo_before = relo_path.poses.size();
  const std_msgs::Header h = header(12, 5, "cam");
  pubOdometry(*e_, h, kLoopT, kLoopR);
  pubCameraPose(*e_, h, kLoopT, kLoopR);
  pubTF(*e_, h, kLoopT, kLoopR);
  pubKeyframe(*e_);
  EXPECT_TRUE(takeUntilSentinel(odometry, pub_odometry).empty());
  EXPECT_TRUE(takeUntilSentinel(path_in, pub_path).empty());
  EXPECT_TRUE(takeUntilSentinel(relocalization_path, pub_relo_path).empty());
  EXPECT_TRUE(takeUntilSentinel(camera_pose, pub_camera_pose).empty());
  EXPECT_TRUE(takeUntilSentinel(camera_pose_visual, pub_camera_pose_visual).empty());
  EXPECT_TRUE(takeUntilSentinel(tf, tf_pub_).empty());
  EXPECT_TRUE(takeUntilSentinel(extrinsic, pub_extrinsic).empty());
  EXPECT_TRUE(takeUntilSentinel(keyframe_pose, pub_keyframe_pose).empty());
  EXPECT_TRUE(takeUntilSentinel(keyframe_point, pub_keyframe_point).empty());
  // The stored paths must stay as they were too; otherwise poses from before initialisation would
  // turn up in the first path published later.
  EXPECT_EQ(path.poses.size(), path_before);
  EXPECT_EQ(relo_path.poses.size(), relo_before);
}

TEST_F(Output, KeyframePublishesNothingWhenTheSecondNewestFrameLeaves) {
  e_->solver_flag = Estimator::NON_LINEAR;
  e_->marginalization_flag = Estimator::MARGIN_SECOND_NEW;
  // The keyframe test above takes a track of this shape, so the marginalization flag is what holds
  // the output back.
  addPointTrack(*e_, 1, 7, 2, Eigen::Vector3d(8, 0, 0), 1);
  pubKeyframe(*e_);
  EXPECT_TRUE(takeUntilSentinel(keyframe_pose, pub_keyframe_pose).empty());
  EXPECT_TRUE(takeUntilSentinel(keyframe_point, pub_keyframe_point).empty());
}

TEST_F(Output, PoseGraphPublishesTheGivenMarkersOnTheHostsPublisher) {
  CameraPoseVisualization graph(1, 1, 0, 1);
  graph.add_edge(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 0, 0));
  graph.add_loopedge(Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(1, 2, 0));
  pubPoseGraph(&graph, header(12, 5, "world"));
  const auto got = takeUntilSentinel(pose_graph, pub_pose_graph);
  ASSERT_EQ(got.size(), 1u);
  // The edge and the loop edge become separate markers, numbered 1 and 2 in the order they were
  // added, and differ in line width.
  ASSERT_EQ(got[0].markers.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    expectHeader(got[0].markers[i].header, ros::Time(12, 5), "world");
    EXPECT_EQ(got[0].markers[i].id, i + 1);
  }
  EXPECT_DOUBLE_EQ(got[0].markers[0].scale.x, 0.005);
  EXPECT_DOUBLE_EQ(got[0].markers[1].scale.x, 0.02);
}

TEST_F(Output, UpdateLoopPathReplacesTheStoredPath) {
  nav_msgs::Path p;
  p.header.frame_id = "world";
  p.poses.resize(3);
  p.poses[2].pose.position.x = 4.5;
  updateLoopPath(p);
  ASSERT_EQ(loop_path.poses.size(), 3u);
  EXPECT_EQ(loop_path.poses[2].pose.position.x, 4.5);
  // Going from three poses to one tells replacing from appending, which would leave four.
  p.poses.resize(1);
  updateLoopPath(p);
  EXPECT_EQ(loop_path.poses.size(), 1u);
  EXPECT_EQ(loop_path.header.frame_id, "world");
}

}  // namespace
