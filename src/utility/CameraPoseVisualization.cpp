/*
 * Collects frustums and edges as markers in m_markers and publishes the whole list on request.
 * Vertices are transformed to world coordinates when a marker is added, so later changes to scale,
 * width or colours affect new frustums and not stored ones. Publishing does not empty the list;
 * the markers are sent again each time until reset is called.
 */
#include "utility/CameraPoseVisualization.h"

#include <visualization_msgs/MarkerArray.h>

const Eigen::Vector3d CameraPoseVisualization::imlt = Eigen::Vector3d(-1.0, -0.5, 1.0);
const Eigen::Vector3d CameraPoseVisualization::imrt = Eigen::Vector3d(1.0, -0.5, 1.0);
const Eigen::Vector3d CameraPoseVisualization::imlb = Eigen::Vector3d(-1.0, 0.5, 1.0);
const Eigen::Vector3d CameraPoseVisualization::imrb = Eigen::Vector3d(1.0, 0.5, 1.0);
const Eigen::Vector3d CameraPoseVisualization::lt0 = Eigen::Vector3d(-0.7, -0.5, 1.0);
const Eigen::Vector3d CameraPoseVisualization::lt1 = Eigen::Vector3d(-0.7, -0.2, 1.0);
const Eigen::Vector3d CameraPoseVisualization::lt2 = Eigen::Vector3d(-1.0, -0.2, 1.0);
const Eigen::Vector3d CameraPoseVisualization::oc = Eigen::Vector3d(0.0, 0.0, 0.0);

namespace {

std_msgs::ColorRGBA rgba(float r, float g, float b, float a) {
  std_msgs::ColorRGBA c;
  c.r = r;
  c.g = g;
  c.b = b;
  c.a = a;
  return c;
}

}  // namespace

void Eigen2Point(const Eigen::Vector3d& v, geometry_msgs::Point& p) {
  p.x = v.x();
  p.y = v.y();
  p.z = v.z();
}

// Boundary and connector start in the same colour; the two setters let them differ.
CameraPoseVisualization::CameraPoseVisualization(float r, float g, float b, float a)
    : m_marker_ns("CameraPoseVisualization"),
      m_image_boundary_color(rgba(r, g, b, a)),
      m_optical_center_connector_color(rgba(r, g, b, a)),
      m_scale(0.2),
      m_line_width(0.01) {}

void CameraPoseVisualization::setImageBoundaryColor(float r, float g, float b, float a) {
  m_image_boundary_color = rgba(r, g, b, a);
}

void CameraPoseVisualization::setOpticalCenterConnectorColor(float r, float g, float b, float a) {
  m_optical_center_connector_color = rgba(r, g, b, a);
}

void CameraPoseVisualization::setScale(double s) { m_scale = s; }

void CameraPoseVisualization::setLineWidth(double width) { m_line_width = width; }

void CameraPoseVisualization::add_pose(const Eigen::Vector3d& p, const Eigen::Quaterniond& q) {
  visualization_msgs::Marker marker;
  marker.ns = m_marker_ns;
  // The size is read before the push at the end. Frustums and edges share this count, so an edge
  // added after one pose gets id 2.
  marker.id = static_cast<int>(m_markers.size()) + 1;
  marker.type = visualization_msgs::Marker::LINE_STRIP;
  marker.action = visualization_msgs::Marker::ADD;
  // Identity orientation and zero position: the points below are already in world coordinates, so
  // the marker pose must not move them again.
  marker.pose.orientation.w = 1.0;
  marker.scale.x = m_line_width;
  // The marker's own colour stays (0, 0, 0, 0): every point carries its colour.

  // Drawn as one strip: the rectangle, the corner mark, then out to the optical centre and
  // back for each corner. The extra joins run along lines the frustum already contains.
  struct Vertex {
    const Eigen::Vector3d* v;
    const std_msgs::ColorRGBA* colour;
  };
  // Pointers suffice because the strip lives only during this call, while the members and static
  // template points outlive it.
  const std_msgs::ColorRGBA* boundary = &m_image_boundary_color;
  const std_msgs::ColorRGBA* connector = &m_optical_center_connector_color;
  // Order matters, since a strip joins each point to the next. Passing from imlt to lt0 retraces
  // the top edge and from lt2 to imlt the left edge; returning to oc between corners avoids stray
  // diagonals.
  const Vertex strip[] = {
      {&imlt, boundary}, {&imlb, boundary}, {&imlb, boundary}, {&imrb, boundary},
      {&imrb, boundary}, {&imrt, boundary}, {&imrt, boundary}, {&imlt, boundary},
      {&lt0, boundary},  {&lt1, boundary},  {&lt1, boundary},  {&lt2, boundary},
      {&imlt, connector}, {&oc, connector}, {&imlb, connector}, {&oc, connector},
      {&imrt, connector}, {&oc, connector}, {&imrb, connector}, {&oc, connector},
  };
  // Points and colours must stay equal in number, as colours are matched to points by index.
  marker.points.reserve(sizeof(strip) / sizeof(strip[0]));
  marker.colors.reserve(sizeof(strip) / sizeof(strip[0]));
  for (const Vertex& vertex : strip) {
    geometry_msgs::Point pt;
    // Scale first, then rotate, then translate; q must have unit length. With scale 0.2, identity
    // q and p = (1, 2, 3), imrb = (1, 0.5, 1) becomes (0.2, 0.1, 0.2) + p = (1.2, 2.1, 3.2).
    Eigen2Point(q * (m_scale * *vertex.v) + p, pt);
    marker.points.push_back(pt);
    marker.colors.push_back(*vertex.colour);
  }

  m_markers.push_back(marker);
}

// Clears the local list alone. No DELETE action is sent, so a display keeps earlier markers whose
// ids are not used again.
void CameraPoseVisualization::reset() { m_markers.clear(); }

void CameraPoseVisualization::publish_by(ros::Publisher& pub, const std_msgs::Header& header) {
  visualization_msgs::MarkerArray markerArray_msg;
  markerArray_msg.markers.reserve(m_markers.size());
  // Iterates by reference so that the stored marker takes the header too; the whole array then
  // shares one frame and time stamp.
  for (visualization_msgs::Marker& marker : m_markers) {
    marker.header = header;
    markerArray_msg.markers.push_back(marker);
  }
  pub.publish(markerArray_msg);
}

namespace {

// Two-point LINE_LIST with pose all zero (orientation x, y, z, w = 0) and no per-point colours.
visualization_msgs::Marker edgeMarker(const std::string& ns, int id, double width,
                                      const std_msgs::ColorRGBA& colour, const Eigen::Vector3d& p0,
                                      const Eigen::Vector3d& p1) {
  visualization_msgs::Marker marker;
  marker.ns = ns;
  marker.id = id;
  marker.type = visualization_msgs::Marker::LINE_LIST;
  marker.action = visualization_msgs::Marker::ADD;
  // A line list uses scale.x alone, as the line width.
  marker.scale.x = width;
  marker.color = colour;
  geometry_msgs::Point point0, point1;
  Eigen2Point(p0, point0);
  Eigen2Point(p1, point1);
  marker.points.push_back(point0);
  marker.points.push_back(point1);
  return marker;
}

}  // namespace

// Width and colour are fixed here, so setLineWidth and the colour setters have no effect on edges.
void CameraPoseVisualization::add_edge(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1) {
  m_markers.push_back(edgeMarker(m_marker_ns, static_cast<int>(m_markers.size()) + 1, 0.005,
                                 rgba(0.0f, 1.0f, 0.0f, 1.0f), p0, p1));
}

// Drawn four times as wide as an odometry edge (0.02 against 0.005), so it stands out where both
// overlap.
void CameraPoseVisualization::add_loopedge(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1) {
  m_markers.push_back(edgeMarker(m_marker_ns, static_cast<int>(m_markers.size()) + 1, 0.02,
                                 rgba(1.0f, 0.0f, 1.0f, 1.0f), p0, p1));
}
