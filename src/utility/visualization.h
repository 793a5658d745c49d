// Output of the estimator's state after each processed image: ROS topics (odometry, paths,
// point and line clouds, camera pose and frustum, window positions, the loop-closure keyframe,
// the relocalization result, the extrinsic), the tf transforms "world" → "body" → "camera",
// the pose result file and the run statistics.
//
// The host calls registerPub once (after readParameters, before any publishing call) and
// advertises pub_pose_graph itself; then, on its processing thread and one call at a time, the
// functions below. Each reads the Estimator, checks the state it needs and returns at once,
// publishing nothing, when that state is absent; none writes the Estimator.
//
// Frames: every published pose, path and marker is in "world". Loop correction: the functions
// that take (loop_correct_t, loop_correct_r) map a world position x to
// loop_correct_r · x + loop_correct_t and a rotation R to loop_correct_r · R.
// Window point of a point track starting at slot s: p_c = point · estimated_depth of its first
// observation, w = Rs[s] · (ric[0] · p_c + tic[0]) + Ps[s].
#pragma once

#include <string>

#include <Eigen/Dense>
#include <nav_msgs/Path.h>
#include <ros/ros.h>
#include <std_msgs/Header.h>
#include <visualization_msgs/Marker.h>

#include "estimator.h"
#include "utility/CameraPoseVisualization.h"

// Publishers advertised by registerPub, in its order (topic in the comment).
extern ros::Publisher pub_latest_odometry;     // "imu_propagate", nav_msgs::Odometry
extern ros::Publisher pub_path;                // "path", nav_msgs::Path
extern ros::Publisher pub_relo_path;           // "relocalization_path", nav_msgs::Path
extern ros::Publisher pub_odometry;            // "odometry", nav_msgs::Odometry
extern ros::Publisher pub_point_cloud;         // "point_cloud", sensor_msgs::PointCloud
extern ros::Publisher pub_margin_cloud;        // "history_cloud", sensor_msgs::PointCloud
extern ros::Publisher pub_lines;               // "lines_cloud", visualization_msgs::Marker
extern ros::Publisher pub_marg_lines;          // "history_lines_cloud", visualization_msgs::Marker
extern ros::Publisher pub_key_poses;           // "key_poses", visualization_msgs::Marker
extern ros::Publisher pub_camera_pose;         // "camera_pose", geometry_msgs::PoseStamped
extern ros::Publisher pub_camera_pose_visual;  // "camera_pose_visual", visualization_msgs::MarkerArray
extern ros::Publisher pub_keyframe_pose;       // "keyframe_pose", nav_msgs::Odometry
extern ros::Publisher pub_keyframe_point;      // "keyframe_point", sensor_msgs::PointCloud
extern ros::Publisher pub_extrinsic;           // "extrinsic", nav_msgs::Odometry
extern ros::Publisher pub_relo_relative_pose;  // "relo_relative_pose", nav_msgs::Odometry
/// Advertised by the host as a visualization_msgs::MarkerArray topic; used by pubPoseGraph.
extern ros::Publisher pub_pose_graph;

/// Newest poses, one per pubOdometry call in NON_LINEAR state, for the whole run.
extern nav_msgs::Path path;
/// Drift-corrected newest poses, one per pubOdometry call in NON_LINEAR state.
extern nav_msgs::Path relo_path;
/// The last path handed in by updateLoopPath; never published here.
extern nav_msgs::Path loop_path;

/// Current camera frustum (colour (0, 0, 1, 1); scale 1.0, line width 0.05 after registerPub).
extern CameraPoseVisualization cameraposevisual;
/// Keyframe frusta for the host (colour (0, 0, 1, 1); scale 0.1, line width 0.01).
extern CameraPoseVisualization keyframebasevisual;
/// Segments of line tracks that begin in the oldest slot, accumulated for the whole run.
extern visualization_msgs::Marker marg_lines_cloud;

/// Travelled path summed by printStatistics, and the newest position at its previous call
/// (origin at start).
extern double sum_of_path;
extern Eigen::Vector3d last_path;

/// Advertises the 15 output topics (queue 1000, not latched) relative to `n`, then sets the
/// scales and line widths of cameraposevisual and keyframebasevisual.
void registerPub(ros::NodeHandle& n);

/// "imu_propagate": header as given with frame "world", pose (P, Q), twist linear V.
void pubLatestOdometry(const Eigen::Vector3d& P, const Eigen::Quaterniond& Q, const Eigen::Vector3d& V,
                       const std_msgs::Header& header);

/// NON_LINEAR only. Newest pose on "odometry", appended to "path"; its drift-corrected form
/// (drift_correct_r, drift_correct_t) appended to "relocalization_path" and, as one text line,
/// to the pose result file HUXO_RESULT_PATH. The loop correction is not used.
void pubOdometry(const Estimator& estimator, const std_msgs::Header& header, Eigen::Vector3d loop_correct_t,
                 Eigen::Matrix3d loop_correct_r);

/// NON_LINEAR only. The pubOdometry line of the pose result file alone (drift-corrected newest
/// pose at the header's time), for a host that writes the file without publishing.
void appendPoseResult(const Estimator& estimator, const std_msgs::Header& header);

/// "key_poses": sphere list of the corrected key_poses, at most WINDOW_SIZE + 1 of them;
/// nothing when key_poses is empty.
void pubKeyPoses(const Estimator& estimator, const std_msgs::Header& header, Eigen::Vector3d loop_correct_t,
                 Eigen::Matrix3d loop_correct_r);

/// NON_LINEAR only. Corrected camera pose of slot WINDOW_SIZE − 1 on "camera_pose" (frame id:
/// that slot's stamp in nanoseconds, decimal) and its frustum on "camera_pose_visual".
void pubCameraPose(const Estimator& estimator, const std_msgs::Header& header, Eigen::Vector3d loop_correct_t,
                   Eigen::Matrix3d loop_correct_r);

/// Corrected window points on "point_cloud" (≥ 2 observations, start_frame ≤ 7, solved) and
/// "history_cloud" (exactly 2 observations, start_frame 0, solved); header as given.
void pubPointCloud(const Estimator& estimator, const std_msgs::Header& header, Eigen::Vector3d loop_correct_t,
                   Eigen::Matrix3d loop_correct_r);

/// Corrected segments of the triangulated line tracks on "lines_cloud" (start_frame ≤ 7) and,
/// accumulated in marg_lines_cloud, on "history_lines_cloud" (start_frame 0, ≤ 2 observations,
/// camera-frame length ≤ 10). A track whose first observation has coincident endpoints, or
/// whose endpoints come out non-finite, is drawn in neither.
void pubLinesCloud(const Estimator& estimator, const std_msgs::Header& header, Eigen::Vector3d loop_correct_t,
                   Eigen::Matrix3d loop_correct_r);

/// NON_LINEAR only. tf "world" → "body" (corrected newest pose) and "body" → "camera"
/// (extrinsic), both at the header's stamp; the extrinsic on "extrinsic".
void pubTF(const Estimator& estimator, const std_msgs::Header& header, Eigen::Vector3d loop_correct_t,
           Eigen::Matrix3d loop_correct_r);

/// NON_LINEAR and MARGIN_OLD only. Pose of slot WINDOW_SIZE − 2 on "keyframe_pose"; its points
/// (uncorrected) with one five-value channel each (x, y of point and of uv in that slot,
/// feature_id) on "keyframe_point".
void pubKeyframe(const Estimator& estimator);

/// "relo_relative_pose": the relocalization result; twist linear x = relative yaw, y = index.
void pubRelocalization(const Estimator& estimator);

/// Replaces loop_path; publishes nothing.
void updateLoopPath(nav_msgs::Path _loop_path);

/// Publishes the markers of `posegraph` on pub_pose_graph with `header`.
void pubPoseGraph(CameraPoseVisualization* posegraph, const std_msgs::Header& header);

/// NON_LINEAR only. Logs the newest position (info), orientation and extrinsic (debug); while
/// ESTIMATE_EXTRINSIC is not 0 rewrites EX_CALIB_RESULT_PATH with ric[0] and tic[0]; sums the
/// solver time t (milliseconds) and the travelled path and logs them (debug).
void printStatistics(const Estimator& estimator, double t);
