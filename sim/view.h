// What a camera at a given pose sees of a scene: the points and the clipped segments that are
// in front of it, inside the image, within range and within the view angle of their surface.
// Poses are camera-to-world, x_w = R_w_c · x_c + p_w_c; pixels are those of the camera model
// (distortion included), with pixel centres at whole coordinates.
//
// A pixel is inside the image when border ≤ u ≤ width − 1 − border and likewise for v, and when
// lifting it gives back the point's own normalised coordinates (so a lens model that folds far
// off-axis points back into the image cannot show them). A segment is clipped to the part whose
// points are at least min_depth in front and project inside the image: 64 samples along it find
// the longest inside run, whose ends are refined by bisection.
#pragma once

#include <vector>

#include <Eigen/Dense>

#include "camera_model/camera.h"
#include "sim/scene.h"

namespace sim {

struct ViewLimits {
  double min_depth = 0.1;        ///< m along the optical axis
  double min_range = 0.3;        ///< m from the camera centre
  double max_range = 12.0;       ///< m from the camera centre
  double max_view_angle = 75.0;  ///< degrees between the surface normal and the view ray
  double border = 2.0;           ///< pixels kept free along the image edges
  double min_line_length = 40.0; ///< pixels between the clipped endpoints
};

struct PointView {
  int landmark = -1;                              ///< index into Scene::points
  Eigen::Vector3d p_c = Eigen::Vector3d::Zero();  ///< camera-frame position
  Eigen::Vector2d uv = Eigen::Vector2d::Zero();   ///< pixel
};

struct LineView {
  int segment = -1;                               ///< index into Scene::segments
  Eigen::Vector3d a_c = Eigen::Vector3d::Zero();  ///< clipped endpoints, camera frame
  Eigen::Vector3d b_c = Eigen::Vector3d::Zero();
  Eigen::Vector2d uv_a = Eigen::Vector2d::Zero(); ///< their pixels
  Eigen::Vector2d uv_b = Eigen::Vector2d::Zero();
  double length = 0.0;                            ///< pixels between uv_a and uv_b
};

class CameraView {
 public:
  CameraView(const camera_model::Camera& camera, const Eigen::Matrix3d& R_w_c, const Eigen::Vector3d& p_w_c,
             const ViewLimits& limits = ViewLimits());

  Eigen::Vector3d toCamera(const Eigen::Vector3d& p_w) const { return R_c_w_ * (p_w - p_w_c_); }
  /// True and the pixel when the camera-frame point is at least min_depth in front and
  /// projects inside the image (range and view angle not checked).
  bool project(const Eigen::Vector3d& p_c, Eigen::Vector2d* uv) const;
  bool inImage(const Eigen::Vector2d& uv) const;

  std::vector<PointView> visiblePoints(const Scene& scene) const;
  std::vector<LineView> visibleLines(const Scene& scene) const;
  /// The clipped view of one segment; false when no part of it is visible.
  bool clipSegment(const Segment& segment, LineView* view) const;

 private:
  bool facing(const Eigen::Vector3d& p_w, const Eigen::Vector3d& normal) const;

  const camera_model::Camera& camera_;
  Eigen::Matrix3d R_w_c_, R_c_w_;
  Eigen::Vector3d p_w_c_;
  ViewLimits limits_;
  double cos_max_angle_;
  int width_, height_;
};

}  // namespace sim
