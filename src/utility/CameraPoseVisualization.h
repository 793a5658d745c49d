// Marker builder that draws camera poses as small frusta, odometry edges and loop edges, and
// publishes everything collected since the last reset as one visualization_msgs::MarkerArray.
// The output keeps two instances (current camera, keyframes); the keyframe store keeps one for
// its loop edges. One thread at a time per instance; nothing here locks.
//
// Frustum template in the camera frame (x right, y down, z forward): the image rectangle at
// z = 1 with corners (±1, ±0.5, 1), a mark in its left top corner, and the optical centre at
// the origin. A camera at p with orientation q (camera to world) maps a template point v to
// q · (m_scale · v) + p.
//
// Every marker made here: namespace m_marker_ns, action ADD, empty header until publish_by,
// id = markers held before it + 1 (ids run 1, 2, ... and restart at 1 after reset).
#pragma once

#include <string>
#include <vector>

#include <Eigen/Dense>
#include <geometry_msgs/Point.h>
#include <ros/publisher.h>
#include <std_msgs/ColorRGBA.h>
#include <std_msgs/Header.h>
#include <visualization_msgs/Marker.h>

class CameraPoseVisualization {
 public:
  std::string m_marker_ns;

  /// Both colours (r, g, b, a); scale 0.2, line width 0.01, no markers.
  CameraPoseVisualization(float r, float g, float b, float a);

  void setImageBoundaryColor(float r, float g, float b, float a);
  void setOpticalCenterConnectorColor(float r, float g, float b, float a);
  /// Size factor of the frustum template (world units per template unit).
  void setScale(double s);
  /// Line width of the frustum marker (world units).
  void setLineWidth(double width);

  /// One LINE_STRIP frustum of 20 points for a camera at p (world) with orientation q
  /// (camera to world).
  void add_pose(const Eigen::Vector3d& p, const Eigen::Quaterniond& q);
  /// Drops every collected marker.
  void reset();

  /// Gives every stored marker `header` (kept) and publishes them all as one array, also when
  /// there are none. `pub` must be advertised as a visualization_msgs::MarkerArray topic.
  void publish_by(ros::Publisher& pub, const std_msgs::Header& header);
  /// Green LINE_LIST odometry edge p0 → p1 (world), width 0.005.
  void add_edge(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1);
  /// Magenta LINE_LIST loop edge p0 → p1 (world), width 0.02.
  void add_loopedge(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1);

  std::vector<visualization_msgs::Marker> m_markers;
  std_msgs::ColorRGBA m_image_boundary_color;
  std_msgs::ColorRGBA m_optical_center_connector_color;
  double m_scale;
  double m_line_width;

  // Frustum template points in the camera frame.
  static const Eigen::Vector3d imlt;  // image corner, left top
  static const Eigen::Vector3d imlb;  // image corner, left bottom
  static const Eigen::Vector3d imrt;  // image corner, right top
  static const Eigen::Vector3d imrb;  // image corner, right bottom
  static const Eigen::Vector3d oc;    // optical centre
  static const Eigen::Vector3d lt0;   // corner mark, on the top edge
  static const Eigen::Vector3d lt1;   // corner mark, inner point
  static const Eigen::Vector3d lt2;   // corner mark, on the left edge
};

/// p = (v.x, v.y, v.z).
void Eigen2Point(const Eigen::Vector3d& v, geometry_msgs::Point& p);
