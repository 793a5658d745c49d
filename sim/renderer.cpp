#include "sim/renderer.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "sim/texture.h"

namespace sim {

namespace {

const double SUBSAMPLE[4][2] = {{-0.125, -0.375}, {0.375, -0.125}, {0.125, 0.375}, {-0.375, 0.125}};

// One surface in the camera frame: the ray t · (x, y, 1) meets its plane at
// t = k_n / (d · n), with surface coordinates a = t · (d · u) − k_u, b = t · (d · v) − k_v,
// where k_n = o · n, k_u = o · u, k_v = o · v for the camera-frame origin o and axes u, v, n.
struct CameraSurface {
  Eigen::Vector3d n, u, v;
  double k_n, k_u, k_v;
  double width, height, inv_texel;
  const cv::Mat* texture;
};

std::vector<CameraSurface> toCamera(const Scene& scene, const Eigen::Matrix3d& R_w_c, const Eigen::Vector3d& p_w_c) {
  const Eigen::Matrix3d R_c_w = R_w_c.transpose();
  std::vector<CameraSurface> out;
  for (const Surface& s : scene.surfaces) {
    CameraSurface c;
    const Eigen::Vector3d o = R_c_w * (s.origin - p_w_c);
    c.n = R_c_w * s.normal;
    c.u = R_c_w * s.axis_u;
    c.v = R_c_w * s.axis_v;
    c.k_n = o.dot(c.n);
    // The camera must be on the side the normal points to: (0 − o) · n > 0.
    if (!(c.k_n < 0)) continue;
    c.k_u = o.dot(c.u);
    c.k_v = o.dot(c.v);
    c.width = s.width;
    c.height = s.height;
    c.inv_texel = 1.0 / s.texel;
    c.texture = &s.texture;
    out.push_back(c);
  }
  return out;
}

// Intensity along the ray (x, y, 1); `last` is the index of the previous hit, tried first so
// that later surfaces only need to beat its distance.
double trace(const std::vector<CameraSurface>& surfaces, double x, double y, double background, int& last) {
  double best_t = INFINITY, best_a = 0, best_b = 0;
  int best = -1;
  const int n = static_cast<int>(surfaces.size());
  for (int k = -1; k < n; ++k) {
    const int i = k < 0 ? last : k;
    if (i < 0 || (k >= 0 && i == last)) continue;
    const CameraSurface& s = surfaces[i];
    const double dn = x * s.n.x() + y * s.n.y() + s.n.z();
    if (!(dn < 0)) continue;
    const double t = s.k_n / dn;
    if (!(t < best_t)) continue;
    const double a = t * (x * s.u.x() + y * s.u.y() + s.u.z()) - s.k_u;
    if (a < 0 || a > s.width) continue;
    const double b = t * (x * s.v.x() + y * s.v.y() + s.v.z()) - s.k_v;
    if (b < 0 || b > s.height) continue;
    best_t = t;
    best_a = a;
    best_b = b;
    best = i;
  }
  if (best < 0) return background;
  last = best;
  const CameraSurface& s = surfaces[best];
  return sampleBilinear(*s.texture, best_a * s.inv_texel - 0.5, best_b * s.inv_texel - 0.5);
}

}  // namespace

Renderer::Renderer(const camera_model::Camera& camera, const RenderOptions& options)
    : camera_(camera),
      options_(options),
      width_(camera.imageWidth()),
      height_(camera.imageHeight()),
      samples_(options.antialias ? 4 : 1) {
  rays_.resize(static_cast<size_t>(width_) * height_ * samples_ * 2);
  size_t k = 0;
  for (int r = 0; r < height_; ++r)
    for (int c = 0; c < width_; ++c)
      for (int s = 0; s < samples_; ++s) {
        const Eigen::Vector2d uv = options.antialias ? Eigen::Vector2d(c + SUBSAMPLE[s][0], r + SUBSAMPLE[s][1])
                                                     : Eigen::Vector2d(c, r);
        Eigen::Vector3d ray;
        camera.liftPixelToRay(uv, ray);
        rays_[k++] = static_cast<float>(ray.x() / ray.z());
        rays_[k++] = static_cast<float>(ray.y() / ray.z());
      }
}

cv::Mat Renderer::render(const Scene& scene, const Eigen::Matrix3d& R_w_c, const Eigen::Vector3d& p_w_c) const {
  const std::vector<CameraSurface> surfaces = toCamera(scene, R_w_c, p_w_c);
  cv::Mat image(height_, width_, CV_8UC1);
  const double background = options_.background;
  auto rows = [&](int r0, int r1) {
    int last = -1;
    for (int r = r0; r < r1; ++r) {
      unsigned char* out = image.ptr<unsigned char>(r);
      const float* ray = rays_.data() + static_cast<size_t>(r) * width_ * samples_ * 2;
      for (int c = 0; c < width_; ++c) {
        double sum = 0.0;
        for (int s = 0; s < samples_; ++s, ray += 2) sum += trace(surfaces, ray[0], ray[1], background, last);
        out[c] = cv::saturate_cast<unsigned char>(sum / samples_);
      }
    }
  };
  const int threads = std::clamp(options_.threads, 1, height_);
  if (threads == 1) {
    rows(0, height_);
    return image;
  }
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) workers.emplace_back(rows, height_ * i / threads, height_ * (i + 1) / threads);
  for (std::thread& w : workers) w.join();
  return image;
}

double Renderer::shade(const Scene& scene, const Eigen::Matrix3d& R_w_c, const Eigen::Vector3d& p_w_c,
                       const Eigen::Vector2d& uv) const {
  Eigen::Vector3d ray;
  camera_.liftPixelToRay(uv, ray);
  int last = -1;
  return trace(toCamera(scene, R_w_c, p_w_c), ray.x() / ray.z(), ray.y() / ray.z(), options_.background, last);
}

}  // namespace sim
