// Ray-casting renderer of a scene through a camera model. The rays of every pixel (and of its
// antialiasing sub-samples) are lifted through the camera once, at construction, so the lens
// distortion costs nothing per frame: a frame transforms each surface into the camera frame
// and intersects every cached ray (x, y, 1) with the surfaces, keeping the nearest hit in
// front, whose texture is sampled bilinearly between texel centres.
//
// Antialiasing: four sub-samples per pixel on a rotated grid (offsets (±⅛, ±⅜) and (±⅜, ∓⅛)
// pixels), averaged. Without it, one ray per pixel centre. Pixel centres are at whole
// coordinates, as for the camera model and OpenCV. A ray that hits nothing shows `background`.
#pragma once

#include <vector>

#include <Eigen/Dense>
#include <opencv2/core.hpp>

#include "camera_model/camera.h"
#include "sim/scene.h"

namespace sim {

struct RenderOptions {
  bool antialias = true;
  int threads = 4;                 ///< rows are split among this many threads (1: the caller's)
  unsigned char background = 0;
};

class Renderer {
 public:
  /// Caches the rays of the camera's whole image (camera.imageWidth() × imageHeight()). The
  /// camera must outlive the renderer (shade lifts through it).
  explicit Renderer(const camera_model::Camera& camera, const RenderOptions& options = RenderOptions());

  int width() const { return width_; }
  int height() const { return height_; }
  const RenderOptions& options() const { return options_; }

  /// The 8-bit grayscale image of the scene seen by the camera at the camera-to-world pose
  /// (R_w_c, p_w_c).
  cv::Mat render(const Scene& scene, const Eigen::Matrix3d& R_w_c, const Eigen::Vector3d& p_w_c) const;
  /// Intensity (not rounded) seen along the single ray through the raw pixel `uv`, lifted by
  /// the camera model; background when the ray hits nothing.
  double shade(const Scene& scene, const Eigen::Matrix3d& R_w_c, const Eigen::Vector3d& p_w_c,
               const Eigen::Vector2d& uv) const;

 private:
  const camera_model::Camera& camera_;
  RenderOptions options_;
  int width_, height_, samples_;
  std::vector<float> rays_;  ///< (x, y) of ray (x, y, 1) per sample, row-major, samples_ per pixel
};

}  // namespace sim
