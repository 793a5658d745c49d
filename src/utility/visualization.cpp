#include "utility/visualization.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include <geometry_msgs/Point32.h>
#include <geometry_msgs/PoseStamped.h>
#include <nav_msgs/Odometry.h>
#include <sensor_msgs/ChannelFloat32.h>
#include <sensor_msgs/PointCloud.h>
#include <tf/transform_broadcaster.h>
#include <visualization_msgs/MarkerArray.h>

#include <opencv2/core.hpp>
#include <opencv2/core/eigen.hpp>

#include "utility/line_geometry.h"
#include "utility/utility.h"

ros::Publisher pub_latest_odometry;
ros::Publisher pub_path, pub_relo_path;
ros::Publisher pub_odometry;
ros::Publisher pub_point_cloud, pub_margin_cloud;
ros::Publisher pub_lines, pub_marg_lines;
ros::Publisher pub_key_poses;
ros::Publisher pub_camera_pose;
ros::Publisher pub_camera_pose_visual;
ros::Publisher pub_keyframe_pose;
ros::Publisher pub_keyframe_point;
ros::Publisher pub_extrinsic;
ros::Publisher pub_relo_relative_pose;
ros::Publisher pub_pose_graph;

nav_msgs::Path path, relo_path;
nav_msgs::Path loop_path;

CameraPoseVisualization cameraposevisual(0, 0, 1, 1);
CameraPoseVisualization keyframebasevisual(0.0, 0.0, 1.0, 1.0);
visualization_msgs::Marker marg_lines_cloud;

double sum_of_path = 0;
Eigen::Vector3d last_path(0.0, 0.0, 0.0);

namespace {

const char* const kWorld = "world";
// Slot of the published camera pose and of the keyframe handed to loop closure.
const int kCameraSlot = WINDOW_SIZE - 1;
const int kKeyframeSlot = WINDOW_SIZE - 2;
// Tracks starting after this slot take no part in optimization and are not drawn.
const int kLastSolvableStart = WINDOW_SIZE - 3;
// Segments longer than this in the camera frame stay out of the history.
const double kMaxHistorySegment = 10.0;

// The marker's header (stamp of header, world frame), namespace, type, ADD, identity
// orientation and a scale of size on every axis; its id, colour and points are left as they are.
void setWorldMarker(visualization_msgs::Marker& marker, const std_msgs::Header& header, const char* ns, int32_t type,
                    double size) {
  marker.header = header;
  marker.header.frame_id = kWorld;
  marker.ns = ns;
  marker.type = type;
  marker.action = visualization_msgs::Marker::ADD;
  marker.pose.orientation.w = 1.0;
  marker.scale.x = size;
  marker.scale.y = size;
  marker.scale.z = size;
}

void setPose(const Eigen::Vector3d& p, const Eigen::Quaterniond& q, geometry_msgs::Pose& pose) {
  pose.position.x = p.x();
  pose.position.y = p.y();
  pose.position.z = p.z();
  pose.orientation.x = q.x();
  pose.orientation.y = q.y();
  pose.orientation.z = q.z();
  pose.orientation.w = q.w();
}

// A stamp as decimal seconds with nine decimals, from its whole nanoseconds. A double of an
// epoch stamp (about 1.7e9 s) resolves only a quarter of a microsecond, so printing one would
// give wrong last digits, and a stamp just below a whole second would print as the next one.
std::string stampSeconds(const ros::Time& stamp) {
  const uint64_t ns = stamp.toNSec();
  char text[32];
  std::snprintf(text, sizeof(text), "%llu.%09llu", static_cast<unsigned long long>(ns / 1000000000ull),
                static_cast<unsigned long long>(ns % 1000000000ull));
  return text;
}

geometry_msgs::Point32 toPoint32(const Eigen::Vector3d& v) {
  geometry_msgs::Point32 p;
  p.x = static_cast<float>(v.x());
  p.y = static_cast<float>(v.y());
  p.z = static_cast<float>(v.z());
  return p;
}

geometry_msgs::Point toPoint(const Eigen::Vector3d& v) {
  geometry_msgs::Point p;
  Eigen2Point(v, p);
  return p;
}

// World position of a point track's estimate: its first observation times the depth, from the
// camera of start_frame into the world.
Eigen::Vector3d windowPoint(const Estimator& estimator, const FeaturePerId& it_per_id) {
  const int s = it_per_id.start_frame;
  const Eigen::Vector3d pts_i = it_per_id.feature_per_frame[0].point * it_per_id.estimated_depth;
  return estimator.Rs[s] * (estimator.ric[0] * pts_i + estimator.tic[0]) + estimator.Ps[s];
}

// Endpoints, in the camera of start_frame, of the segment that a line track's first
// observation cuts from its Plücker line (n_c, v_c). With Lc = [[n_c]×, v_c; −v_cᵀ, 0], the
// line meets a plane π in Lc · π (homogeneous). The planes are the ones through the camera
// centre perpendicular to the observed segment at each observed endpoint, so an exact
// observation gives back the points whose images they are.
// False when the observed endpoints coincide (no segment normal) or an endpoint is not finite.
bool cameraEndpoints(const lineFeaturePerId& it_per_id, Eigen::Vector3d* pts_1, Eigen::Vector3d* pts_2) {
  if (it_per_id.linefeature_per_frame.empty()) return false;
  const Eigen::Vector3d nc = it_per_id.line_plucker.head<3>();
  const Eigen::Vector3d vc = it_per_id.line_plucker.tail<3>();
  Eigen::Matrix4d Lc;
  Lc << skew_symmetric(nc), vc, -vc.transpose(), 0;

  const Eigen::Vector4d obs = it_per_id.linefeature_per_frame[0].lineobs;
  const Eigen::Vector3d p11(obs(0), obs(1), 1.0);
  const Eigen::Vector3d p21(obs(2), obs(3), 1.0);
  Eigen::Vector2d ln(obs(1) - obs(3), obs(2) - obs(0));
  const double ln_norm = ln.norm();
  if (!(ln_norm > 0.0)) return false;  // coincident (or non-finite) endpoints
  ln /= ln_norm;
  const Eigen::Vector3d p12(p11(0) + ln(0), p11(1) + ln(1), 1.0);
  const Eigen::Vector3d p22(p21(0) + ln(0), p21(1) + ln(1), 1.0);
  const Eigen::Vector3d cam(0.0, 0.0, 0.0);
  const Eigen::Vector4d pi1 = pi_from_ppp(cam, p11, p12);
  const Eigen::Vector4d pi2 = pi_from_ppp(cam, p21, p22);

  Eigen::Vector4d e1 = Lc * pi1;
  Eigen::Vector4d e2 = Lc * pi2;
  e1 = e1 / e1(3);
  e2 = e2 / e2(3);
  *pts_1 = e1.head<3>();
  *pts_2 = e2.head<3>();
  return pts_1->allFinite() && pts_2->allFinite();
}

}  // namespace

void registerPub(ros::NodeHandle& n) {
  pub_latest_odometry = n.advertise<nav_msgs::Odometry>("imu_propagate", 1000);
  pub_path = n.advertise<nav_msgs::Path>("path", 1000);
  pub_relo_path = n.advertise<nav_msgs::Path>("relocalization_path", 1000);
  pub_odometry = n.advertise<nav_msgs::Odometry>("odometry", 1000);
  pub_point_cloud = n.advertise<sensor_msgs::PointCloud>("point_cloud", 1000);
  pub_margin_cloud = n.advertise<sensor_msgs::PointCloud>("history_cloud", 1000);
  pub_lines = n.advertise<visualization_msgs::Marker>("lines_cloud", 1000);
  pub_marg_lines = n.advertise<visualization_msgs::Marker>("history_lines_cloud", 1000);
  pub_key_poses = n.advertise<visualization_msgs::Marker>("key_poses", 1000);
  pub_camera_pose = n.advertise<geometry_msgs::PoseStamped>("camera_pose", 1000);
  pub_camera_pose_visual = n.advertise<visualization_msgs::MarkerArray>("camera_pose_visual", 1000);
  pub_keyframe_pose = n.advertise<nav_msgs::Odometry>("keyframe_pose", 1000);
  pub_keyframe_point = n.advertise<sensor_msgs::PointCloud>("keyframe_point", 1000);
  pub_extrinsic = n.advertise<nav_msgs::Odometry>("extrinsic", 1000);
  pub_relo_relative_pose = n.advertise<nav_msgs::Odometry>("relo_relative_pose", 1000);

  cameraposevisual.setScale(1.0);
  cameraposevisual.setLineWidth(0.05);
  keyframebasevisual.setScale(0.1);
  keyframebasevisual.setLineWidth(0.01);
}

void pubLatestOdometry(const Eigen::Vector3d& P, const Eigen::Quaterniond& Q, const Eigen::Vector3d& V,
                       const std_msgs::Header& header) {
  nav_msgs::Odometry odometry;
  odometry.header = header;
  odometry.header.frame_id = kWorld;
  setPose(P, Q, odometry.pose.pose);
  odometry.twist.twist.linear.x = V.x();
  odometry.twist.twist.linear.y = V.y();
  odometry.twist.twist.linear.z = V.z();
  pub_latest_odometry.publish(odometry);
}

void pubOdometry(const Estimator& estimator, const std_msgs::Header& header, Eigen::Vector3d loop_correct_t,
                 Eigen::Matrix3d loop_correct_r) {
  (void)loop_correct_t;
  (void)loop_correct_r;
  if (estimator.solver_flag != Estimator::NON_LINEAR) return;

  nav_msgs::Odometry odometry;
  odometry.header = header;
  odometry.header.frame_id = kWorld;
  odometry.child_frame_id = kWorld;
  const Eigen::Quaterniond q_newest(estimator.Rs[WINDOW_SIZE]);
  setPose(estimator.Ps[WINDOW_SIZE], q_newest, odometry.pose.pose);
  pub_odometry.publish(odometry);

  geometry_msgs::PoseStamped pose_stamped;
  pose_stamped.header = header;
  pose_stamped.header.frame_id = kWorld;
  pose_stamped.pose = odometry.pose.pose;
  path.header = header;
  path.header.frame_id = kWorld;
  path.poses.push_back(pose_stamped);
  pub_path.publish(path);

  const Eigen::Vector3d correct_t =
      estimator.drift_correct_r * estimator.Ps[WINDOW_SIZE] + estimator.drift_correct_t;
  const Eigen::Quaterniond correct_q(estimator.drift_correct_r * estimator.Rs[WINDOW_SIZE]);
  setPose(correct_t, correct_q, pose_stamped.pose);
  relo_path.header = header;
  relo_path.header.frame_id = kWorld;
  relo_path.poses.push_back(pose_stamped);
  pub_relo_path.publish(relo_path);

  appendPoseResult(estimator, header);
}

void appendPoseResult(const Estimator& estimator, const std_msgs::Header& header) {
  if (estimator.solver_flag != Estimator::NON_LINEAR) return;
  const Eigen::Vector3d correct_t =
      estimator.drift_correct_r * estimator.Ps[WINDOW_SIZE] + estimator.drift_correct_t;
  const Eigen::Quaterniond correct_q(estimator.drift_correct_r * estimator.Rs[WINDOW_SIZE]);
  // Pose result file: time (9 decimals), then position and quaternion x, y, z, w (5 decimals),
  // each field followed by a blank. Opened per line so every line is on disk on return; a
  // file that cannot be opened loses the line.
  std::ofstream foutC(HUXO_RESULT_PATH, std::ios::app);
  if (!foutC.is_open()) return;
  foutC.setf(std::ios::fixed, std::ios::floatfield);
  foutC << stampSeconds(header.stamp) << " ";
  foutC.precision(5);
  foutC << correct_t.x() << " " << correct_t.y() << " " << correct_t.z() << " " << correct_q.x() << " "
        << correct_q.y() << " " << correct_q.z() << " " << correct_q.w() << " " << std::endl;
  foutC.close();
}

void pubKeyPoses(const Estimator& estimator, const std_msgs::Header& header, Eigen::Vector3d loop_correct_t,
                 Eigen::Matrix3d loop_correct_r) {
  if (estimator.key_poses.empty()) return;
  visualization_msgs::Marker key_poses;
  setWorldMarker(key_poses, header, "key_poses", visualization_msgs::Marker::SPHERE_LIST, 0.05);
  key_poses.id = 0;
  key_poses.color.r = 1.0;
  key_poses.color.a = 1.0;

  // The window holds WINDOW_SIZE + 1 positions; a host that has fewer gets those it has.
  const size_t count = std::min(estimator.key_poses.size(), static_cast<size_t>(WINDOW_SIZE + 1));
  for (size_t i = 0; i < count; i++) {
    key_poses.points.push_back(toPoint(loop_correct_r * estimator.key_poses[i] + loop_correct_t));
  }
  pub_key_poses.publish(key_poses);
}

void pubCameraPose(const Estimator& estimator, const std_msgs::Header& header, Eigen::Vector3d loop_correct_t,
                   Eigen::Matrix3d loop_correct_r) {
  if (estimator.solver_flag != Estimator::NON_LINEAR) return;
  const int i = kCameraSlot;
  const Eigen::Vector3d P = loop_correct_r * estimator.Ps[i] + loop_correct_t +
                            loop_correct_r * estimator.Rs[i] * estimator.tic[0];
  const Eigen::Quaterniond R(loop_correct_r * estimator.Rs[i] * estimator.ric[0]);

  geometry_msgs::PoseStamped camera_pose;
  camera_pose.header = header;
  // The slot's stamp in nanoseconds names the frame, so a consumer can match the image.
  const uint64_t stamp_ns = estimator.Headers[i].stamp.toNSec();
  camera_pose.header.frame_id = std::to_string(stamp_ns);
  setPose(P, R, camera_pose.pose);
  pub_camera_pose.publish(camera_pose);

  cameraposevisual.reset();
  cameraposevisual.add_pose(P, R);
  std_msgs::Header world_header = header;
  world_header.frame_id = kWorld;
  cameraposevisual.publish_by(pub_camera_pose_visual, world_header);
}

void pubPointCloud(const Estimator& estimator, const std_msgs::Header& header, Eigen::Vector3d loop_correct_t,
                   Eigen::Matrix3d loop_correct_r) {
  sensor_msgs::PointCloud point_cloud, margin_cloud;
  point_cloud.header = header;
  margin_cloud.header = header;

  for (const FeaturePerId& it_per_id : estimator.f_manager.feature) {
    const size_t observations = it_per_id.feature_per_frame.size();
    if (observations < 2 || it_per_id.start_frame > kLastSolvableStart || it_per_id.solve_flag != 1) continue;
    point_cloud.points.push_back(toPoint32(loop_correct_r * windowPoint(estimator, it_per_id) + loop_correct_t));
  }
  pub_point_cloud.publish(point_cloud);

  // Tracks that begin in the oldest slot with two observations: the points leaving the window.
  for (const FeaturePerId& it_per_id : estimator.f_manager.feature) {
    const size_t observations = it_per_id.feature_per_frame.size();
    if (it_per_id.start_frame != 0 || observations != 2 || it_per_id.solve_flag != 1) continue;
    margin_cloud.points.push_back(toPoint32(loop_correct_r * windowPoint(estimator, it_per_id) + loop_correct_t));
  }
  pub_margin_cloud.publish(margin_cloud);
}

void pubLinesCloud(const Estimator& estimator, const std_msgs::Header& header, Eigen::Vector3d loop_correct_t,
                   Eigen::Matrix3d loop_correct_r) {
  auto toWorld = [&](const lineFeaturePerId& it_per_id, const Eigen::Vector3d& pts_c) {
    const int s = it_per_id.start_frame;
    const Eigen::Vector3d w =
        estimator.Rs[s] * (estimator.ric[0] * pts_c + estimator.tic[0]) + estimator.Ps[s];
    return Eigen::Vector3d(loop_correct_r * w + loop_correct_t);
  };

  visualization_msgs::Marker lines;
  setWorldMarker(lines, header, "lines", visualization_msgs::Marker::LINE_LIST, 0.03);
  lines.id = 0;
  lines.color.b = 1.0;
  lines.color.a = 1.0;

  for (const lineFeaturePerId& it_per_id : estimator.f_manager.linefeature) {
    if (it_per_id.start_frame > kLastSolvableStart || !it_per_id.is_triangulation) continue;
    Eigen::Vector3d pts_1, pts_2;
    if (!cameraEndpoints(it_per_id, &pts_1, &pts_2)) continue;
    const Eigen::Vector3d w_pts_1 = toWorld(it_per_id, pts_1);
    const Eigen::Vector3d w_pts_2 = toWorld(it_per_id, pts_2);
    if (!w_pts_1.allFinite() || !w_pts_2.allFinite()) continue;
    lines.points.push_back(toPoint(w_pts_1));
    lines.points.push_back(toPoint(w_pts_2));
  }
  pub_lines.publish(lines);

  setWorldMarker(marg_lines_cloud, header, "lines", visualization_msgs::Marker::LINE_LIST, 0.05);
  marg_lines_cloud.color.r = 1.0;
  marg_lines_cloud.color.a = 1.0;

  // Tracks that begin in the oldest slot with at most two observations: the lines leaving the
  // window. Their points are kept for the whole run.
  for (const lineFeaturePerId& it_per_id : estimator.f_manager.linefeature) {
    if (it_per_id.start_frame != 0 || it_per_id.linefeature_per_frame.size() > 2 || !it_per_id.is_triangulation)
      continue;
    Eigen::Vector3d pts_1, pts_2;
    if (!cameraEndpoints(it_per_id, &pts_1, &pts_2)) continue;
    if ((pts_1 - pts_2).norm() > kMaxHistorySegment) continue;
    const Eigen::Vector3d w_pts_1 = toWorld(it_per_id, pts_1);
    const Eigen::Vector3d w_pts_2 = toWorld(it_per_id, pts_2);
    if (!w_pts_1.allFinite() || !w_pts_2.allFinite()) continue;
    marg_lines_cloud.points.push_back(toPoint(w_pts_1));
    marg_lines_cloud.points.push_back(toPoint(w_pts_2));
  }
  pub_marg_lines.publish(marg_lines_cloud);
}

void pubTF(const Estimator& estimator, const std_msgs::Header& header, Eigen::Vector3d loop_correct_t,
           Eigen::Matrix3d loop_correct_r) {
  if (estimator.solver_flag != Estimator::NON_LINEAR) return;
  static tf::TransformBroadcaster br;
  tf::Transform transform;
  tf::Quaternion q;

  // body frame
  const Eigen::Vector3d correct_t = loop_correct_r * estimator.Ps[WINDOW_SIZE] + loop_correct_t;
  const Eigen::Quaterniond correct_q(loop_correct_r * estimator.Rs[WINDOW_SIZE]);
  transform.setOrigin(tf::Vector3(correct_t(0), correct_t(1), correct_t(2)));
  q.setW(correct_q.w());
  q.setX(correct_q.x());
  q.setY(correct_q.y());
  q.setZ(correct_q.z());
  transform.setRotation(q);
  br.sendTransform(tf::StampedTransform(transform, header.stamp, "world", "body"));

  // camera frame
  const Eigen::Quaterniond q_ric(estimator.ric[0]);
  transform.setOrigin(tf::Vector3(estimator.tic[0].x(), estimator.tic[0].y(), estimator.tic[0].z()));
  q.setW(q_ric.w());
  q.setX(q_ric.x());
  q.setY(q_ric.y());
  q.setZ(q_ric.z());
  transform.setRotation(q);
  br.sendTransform(tf::StampedTransform(transform, header.stamp, "body", "camera"));

  nav_msgs::Odometry odometry;
  odometry.header = header;
  odometry.header.frame_id = kWorld;
  setPose(estimator.tic[0], q_ric, odometry.pose.pose);
  pub_extrinsic.publish(odometry);
}

void pubKeyframe(const Estimator& estimator) {
  if (estimator.solver_flag != Estimator::NON_LINEAR || estimator.marginalization_flag != Estimator::MARGIN_OLD)
    return;
  const int i = kKeyframeSlot;

  nav_msgs::Odometry odometry;
  odometry.header = estimator.Headers[i];
  odometry.header.frame_id = kWorld;
  setPose(estimator.Ps[i], Eigen::Quaterniond(estimator.Rs[i]), odometry.pose.pose);
  pub_keyframe_pose.publish(odometry);

  // Points of the tracks that reach the keyframe's slot; channel k belongs to point k.
  sensor_msgs::PointCloud point_cloud;
  point_cloud.header = estimator.Headers[i];
  for (const FeaturePerId& it_per_id : estimator.f_manager.feature) {
    const int frame_size = static_cast<int>(it_per_id.feature_per_frame.size());
    if (it_per_id.start_frame > kLastSolvableStart || it_per_id.start_frame + frame_size <= i ||
        it_per_id.solve_flag != 1)
      continue;
    point_cloud.points.push_back(toPoint32(windowPoint(estimator, it_per_id)));

    const FeaturePerFrame& in_slot = it_per_id.feature_per_frame[i - it_per_id.start_frame];
    sensor_msgs::ChannelFloat32 p_2d;
    p_2d.values.push_back(static_cast<float>(in_slot.point.x()));
    p_2d.values.push_back(static_cast<float>(in_slot.point.y()));
    p_2d.values.push_back(static_cast<float>(in_slot.uv.x()));
    p_2d.values.push_back(static_cast<float>(in_slot.uv.y()));
    p_2d.values.push_back(static_cast<float>(it_per_id.feature_id));
    point_cloud.channels.push_back(p_2d);
  }
  pub_keyframe_point.publish(point_cloud);
}

void pubRelocalization(const Estimator& estimator) {
  nav_msgs::Odometry odometry;
  odometry.header.stamp = ros::Time(estimator.relo_frame_stamp);
  odometry.header.frame_id = kWorld;
  setPose(estimator.relo_relative_t, estimator.relo_relative_q, odometry.pose.pose);
  odometry.twist.twist.linear.x = estimator.relo_relative_yaw;
  odometry.twist.twist.linear.y = estimator.relo_frame_index;
  pub_relo_relative_pose.publish(odometry);
}

void updateLoopPath(nav_msgs::Path _loop_path) { loop_path = std::move(_loop_path); }

void pubPoseGraph(CameraPoseVisualization* posegraph, const std_msgs::Header& header) {
  posegraph->publish_by(pub_pose_graph, header);
}

void printStatistics(const Estimator& estimator, double t) {
  if (estimator.solver_flag != Estimator::NON_LINEAR) return;
  static double sum_of_time = 0;
  static int sum_of_calculation = 0;

  ROS_INFO_STREAM("position: " << estimator.Ps[WINDOW_SIZE].transpose());
  // Newest orientation as yaw, pitch, roll in degrees, like the extrinsic below.
  ROS_DEBUG_STREAM("orientation: " << Utility::R2ypr(estimator.Rs[WINDOW_SIZE]).transpose());
  for (int i = 0; i < NUM_OF_CAM; i++) {
    ROS_DEBUG_STREAM("extirnsic tic: " << estimator.tic[i].transpose());
    ROS_DEBUG_STREAM("extrinsic ric: " << Utility::R2ypr(estimator.ric[i]).transpose());
    if (ESTIMATE_EXTRINSIC) {
      // A path that cannot be written (empty, missing folder) loses the file quietly.
      try {
        cv::FileStorage fs(EX_CALIB_RESULT_PATH, cv::FileStorage::WRITE);
        if (fs.isOpened()) {
          const Eigen::Matrix3d eigen_R = estimator.ric[i];
          const Eigen::Vector3d eigen_T = estimator.tic[i];
          cv::Mat cv_R, cv_T;
          cv::eigen2cv(eigen_R, cv_R);
          cv::eigen2cv(eigen_T, cv_T);
          fs << "extrinsicRotation" << cv_R << "extrinsicTranslation" << cv_T;
          fs.release();
        }
      } catch (const cv::Exception&) {
      }
    }
  }

  sum_of_time += t;
  sum_of_calculation++;
  ROS_DEBUG("vo solver costs: %f ms", t);
  ROS_DEBUG("average of time %f ms", sum_of_time / sum_of_calculation);

  sum_of_path += (estimator.Ps[WINDOW_SIZE] - last_path).norm();
  last_path = estimator.Ps[WINDOW_SIZE];
  ROS_DEBUG("sum of path %f", sum_of_path);
}
