// Simulator images: a plane rendered by the ray caster against a homography warp of its texture
// (pinhole, no distortion), and the rendered pixel of every point feature against the texture
// around its surface point, through the distorted camera of the settings file.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/core/eigen.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "camera_model/pinhole_camera.h"
#include "sim/renderer.h"
#include "sim/scene.h"
#include "sim/simulator.h"

namespace {

const std::string SETTINGS = std::string(MIRTAL_SOURCE_DIR) + "/config/mirtal_config.yaml";

// Bilinear texture value between texel centres, written out here rather than taken from sim.
double texelValue(const sim::Surface& s, double a, double b) {
  const double x = std::clamp(a / s.texel - 0.5, 0.0, s.texture.cols - 1.0);
  const double y = std::clamp(b / s.texel - 0.5, 0.0, s.texture.rows - 1.0);
  const int x0 = std::min(static_cast<int>(x), s.texture.cols - 2), y0 = std::min(static_cast<int>(y), s.texture.rows - 2);
  const double fx = x - x0, fy = y - y0;
  auto t = [&](int r, int c) { return static_cast<double>(s.texture.at<unsigned char>(r, c)); };
  return (1 - fy) * ((1 - fx) * t(y0, x0) + fx * t(y0, x0 + 1)) + fy * ((1 - fx) * t(y0 + 1, x0) + fx * t(y0 + 1, x0 + 1));
}

// Where the world ray c + t · d meets the plane of s; t ≤ 0 when it does not.
Eigen::Vector3d hitPlane(const sim::Surface& s, const Eigen::Vector3d& c, const Eigen::Vector3d& d, double* t) {
  *t = (s.origin - c).dot(s.normal) / d.dot(s.normal);
  return c + *t * d;
}

camera_model::PinholeCamera::Parameters undistorted() {
  camera_model::PinholeCamera::Parameters p;
  p.camera_name = "ideal";
  p.image_width = 320;
  p.image_height = 240;
  p.fx = 400.0;
  p.fy = 410.0;
  p.cx = 161.3;
  p.cy = 118.7;
  return p;
}

TEST(SimRender, PlaneMatchesAHomographyWarpOfItsTexture) {
  const sim::Scene scene = sim::makeScene(sim::SceneKind::PLANE);
  ASSERT_EQ(scene.surfaces.size(), 1u);
  const sim::Surface& s = scene.surfaces[0];
  const camera_model::PinholeCamera camera(undistorted());
  // Camera 1.2 m in front of the plane x = 3, looking at it obliquely: texels of 5 mm appear
  // 1.4 to 2 pixels wide, so neither image samples the texture more coarsely than a texel.
  Eigen::Matrix3d look;
  look.col(0) = -Eigen::Vector3d::UnitY();
  look.col(1) = -Eigen::Vector3d::UnitZ();
  look.col(2) = Eigen::Vector3d::UnitX();
  const Eigen::Matrix3d R_w_c =
      (Eigen::AngleAxisd(0.25, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(-0.15, Eigen::Vector3d::UnitY())).toRotationMatrix() * look;
  const Eigen::Vector3d p_w_c(1.8, 0.3, 1.6);

  // Texel (i, j) has its centre at o + u (i + ½) τ + v (j + ½) τ; its pixel is K · R_c_w · (that − p).
  Eigen::Matrix3d K;
  K << 400.0, 0, 161.3, 0, 410.0, 118.7, 0, 0, 1;
  Eigen::Matrix3d M;
  M.col(0) = s.axis_u * s.texel;
  M.col(1) = s.axis_v * s.texel;
  M.col(2) = s.origin + 0.5 * s.texel * (s.axis_u + s.axis_v) - p_w_c;
  const Eigen::Matrix3d H = K * R_w_c.transpose() * M;
  cv::Mat Hcv;
  cv::eigen2cv(H, Hcv);
  cv::Mat warped;
  cv::warpPerspective(s.texture, warped, Hcv, cv::Size(320, 240), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
  // The plane fills the image.
  for (const Eigen::Vector2d& corner : {Eigen::Vector2d(0, 0), Eigen::Vector2d(319, 0), Eigen::Vector2d(0, 239), Eigen::Vector2d(319, 239)}) {
    const Eigen::Vector3d t = H.inverse() * corner.homogeneous();
    EXPECT_GT(t.x() / t.z(), 1.0);
    EXPECT_LT(t.x() / t.z(), s.texture.cols - 2.0);
    EXPECT_GT(t.y() / t.z(), 1.0);
    EXPECT_LT(t.y() / t.z(), s.texture.rows - 2.0);
  }

  struct Case {
    const char* name;
    bool antialias;
    double mean, p99;
  };
  // One ray per pixel samples the texture where the warp does: the difference is rounding and
  // the warp's 1/32-texel interpolation steps. Four sub-samples blur edges a little.
  for (const Case& c : {Case{"one ray", false, 0.3, 3.0}, Case{"antialiased", true, 2.0, 20.0}}) {
    SCOPED_TRACE(c.name);
    sim::RenderOptions options;
    options.antialias = c.antialias;
    const cv::Mat image = sim::Renderer(camera, options).render(scene, R_w_c, p_w_c);
    ASSERT_EQ(image.type(), CV_8UC1);
    cv::Mat diff;
    cv::absdiff(image, warped, diff);
    std::vector<unsigned char> d(diff.begin<unsigned char>(), diff.end<unsigned char>());
    std::sort(d.begin(), d.end());
    const double mean = cv::mean(diff)[0];
    EXPECT_LE(mean, c.mean);
    EXPECT_LE(d[d.size() * 99 / 100], c.p99);
    // The texture itself has contrast: a mirrored or shifted warp would be far off.
    cv::Mat flipped, flipped_diff;
    cv::flip(warped, flipped, 1);
    cv::absdiff(image, flipped, flipped_diff);
    EXPECT_GT(cv::mean(flipped_diff)[0], 30.0);
  }
}

TEST(SimRender, PointFeaturesShowTheTextureOfTheirSurfacePoints) {
  sim::Options o;
  o.duration = 6.0;
  o.pixel_noise = 0.0;
  const sim::Simulator sim(SETTINGS, o);
  const camera_model::Camera& camera = *sim.settings().camera;
  sim::RenderOptions one_ray;
  one_ray.antialias = false;
  const sim::Renderer renderer(camera, one_ray);
  size_t checked = 0, with_corner = 0, total = 0;
  for (int k : {0, 37, 81, 119}) {
    const sim::Frame& f = sim.frames().at(k);
    const cv::Mat image = renderer.render(sim.scene(), f.R_w_c, f.p_w_c);
    const cv::Mat smooth = sim.render(f);
    std::vector<cv::KeyPoint> corners;
    cv::FAST(smooth, corners, 20, true);
    for (const auto& [id, obs] : f.points) {
      const Eigen::Vector2d uv = obs[0].second.tail<2>();
      const sim::Landmark& l = sim.scene().points.at(f.point_landmarks.at(id));
      const sim::Surface& s = sim.scene().surfaces.at(l.surface);
      // The ray through the feature's pixel meets its surface at the landmark.
      Eigen::Vector3d ray;
      camera.liftPixelToRay(uv, ray);
      double t = 0;
      const Eigen::Vector3d X = hitPlane(s, f.p_w_c, f.R_w_c * ray, &t);
      ASSERT_GT(t, 0);
      EXPECT_LE((X - l.p_w).norm(), 1e-6);
      // The renderer's ray through that pixel sees the landmark's texel.
      EXPECT_NEAR(renderer.shade(sim.scene(), f.R_w_c, f.p_w_c, uv), texelValue(s, l.ab.x(), l.ab.y()), 1e-3);
      // The image pixel nearest to the feature shows the texture where its own ray meets the
      // surface, a fraction of a pixel from the landmark.
      const int u = static_cast<int>(std::lround(uv.x())), v = static_cast<int>(std::lround(uv.y()));
      camera.liftPixelToRay(Eigen::Vector2d(u, v), ray);
      const Eigen::Vector3d Y = hitPlane(s, f.p_w_c, f.R_w_c * ray, &t);
      const Eigen::Vector2d ab((Y - s.origin).dot(s.axis_u), (Y - s.origin).dot(s.axis_v));
      ++total;
      EXPECT_LE((Y - l.p_w).norm(), 0.05);
      if (ab.x() < 0 || ab.y() < 0 || ab.x() > s.width || ab.y() > s.height) continue;
      EXPECT_LE(std::abs(image.at<unsigned char>(v, u) - texelValue(s, ab.x(), ab.y())), 0.5 + 1e-6)
          << "frame " << k << " id " << id;
      ++checked;
      // Points sit on texture corners that a corner detector finds in the antialiased image.
      for (const cv::KeyPoint& c : corners) {
        if (std::hypot(c.pt.x - uv.x(), c.pt.y - uv.y()) <= 2.0) {
          ++with_corner;
          break;
        }
      }
    }
  }
  EXPECT_GE(checked, total * 95 / 100);
  EXPECT_GE(with_corner, total * 6 / 10) << with_corner << " of " << total;
}

}  // namespace
