// Rendered views of the simulator's textured plane for the loop-closure tests, and the data
// files they need, made here: a BRIEF pattern file drawn by the project's BRIEF generator, a
// small vocabulary trained on BRIEF descriptors of rendered views and written as a binary
// vocabulary file, and the camera's YAML calibration file. Header-only (the tests that use it
// link the simulator).
//
// The plane is the wall x = 3 of sim::SceneKind::PLANE, facing −x, textured with 5 mm texels
// and carrying landmarks at its texture corners. Cameras look along +x from x = 2 (1 m away):
// camera z = world x, camera x = world −y, camera y = world −z, turned by small yaw, pitch and
// roll. The camera is a pinhole with mild radial-tangential distortion, 640 × 480.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "camera_model/pinhole_camera.h"
#include "loop-closure/BoW/FBrief.h"
#include "loop-closure/BoW/TemplatedVocabulary.h"
#include "loop-closure/BoWUtils/Random.h"
#include "loop-closure/BoWVision/BRIEF.h"
#include "sim/renderer.h"
#include "sim/scene.h"

namespace mirtal_test {

/// A private directory removed with everything in it at the end of its scope.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/mirtal_loop_test.XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name)) << text;
    return file(name);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline camera_model::PinholeCamera::Parameters planeCameraParameters() {
  camera_model::PinholeCamera::Parameters p;
  p.camera_name = "plane_camera";
  p.image_width = 640;
  p.image_height = 480;
  p.k1 = -0.05;
  p.k2 = 0.01;
  p.p1 = 1e-4;
  p.p2 = -2e-4;
  p.fx = 455.0;
  p.fy = 452.0;
  p.cx = 322.0;
  p.cy = 241.0;
  return p;
}

/// The calibration file of planeCameraParameters, in the camera factory's format.
inline std::string calibrationYaml(const camera_model::PinholeCamera::Parameters& p) {
  std::ostringstream s;
  s.precision(17);
  s << "%YAML:1.0\nmodel_type: PINHOLE\ncamera_name: " << p.camera_name << "\nimage_width: " << p.image_width
    << "\nimage_height: " << p.image_height << "\ndistortion_parameters:\n   k1: " << p.k1 << "\n   k2: " << p.k2
    << "\n   p1: " << p.p1 << "\n   p2: " << p.p2 << "\nprojection_parameters:\n   fx: " << p.fx
    << "\n   fy: " << p.fy << "\n   cx: " << p.cx << "\n   cy: " << p.cy << "\n";
  return s.str();
}

/// Camera-to-world rotation of a camera looking along +x, turned by (yaw, pitch, roll) radians
/// about world z, the camera's x and its z.
inline Eigen::Matrix3d lookAtPlane(double yaw = 0, double pitch = 0, double roll = 0) {
  Eigen::Matrix3d look;
  look.col(0) = -Eigen::Vector3d::UnitY();
  look.col(1) = -Eigen::Vector3d::UnitZ();
  look.col(2) = Eigen::Vector3d::UnitX();
  return Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix() * look *
         Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitX()).toRotationMatrix() *
         Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

class PlaneViews {
 public:
  PlaneViews()
      : scene(sim::makeScene(sim::SceneKind::PLANE)),
        camera(new camera_model::PinholeCamera(planeCameraParameters())),
        renderer(*camera) {}

  cv::Mat render(const Eigen::Matrix3d& R_w_c, const Eigen::Vector3d& p_w_c) const {
    return renderer.render(scene, R_w_c, p_w_c);
  }

  /// Landmarks of the plane seen by the camera at (R_w_c, p_w_c): in front, inside the image
  /// by a margin, with their pixels.
  struct Seen {
    int index;
    Eigen::Vector3d p_w;
    Eigen::Vector2d pixel;
  };
  std::vector<Seen> seen(const Eigen::Matrix3d& R_w_c, const Eigen::Vector3d& p_w_c, double margin = 30) const {
    std::vector<Seen> out;
    for (size_t i = 0; i < scene.points.size(); i++) {
      const Eigen::Vector3d c = R_w_c.transpose() * (scene.points[i].p_w - p_w_c);
      if (c.z() < 0.2) continue;
      Eigen::Vector2d px;
      camera->projectPointToPixel(c, px);
      if (px.x() < margin || px.y() < margin || px.x() > 640 - margin || px.y() > 480 - margin) continue;
      out.push_back({static_cast<int>(i), scene.points[i].p_w, px});
    }
    return out;
  }

  sim::Scene scene;
  boost::shared_ptr<camera_model::PinholeCamera> camera;
  sim::Renderer renderer;
};

/// Reseeds the process-wide generator of the bag-of-words code, so that what a test draws does
/// not depend on the clock or on what ran before it. The first seeding of the process is taken
/// here too, so no later call seeds from the clock.
inline void seedProjectRandom(int seed) {
  BoWUtils::Random::SeedRandOnce(seed);
  BoWUtils::Random::SeedRand(seed);
}

/// Writes a BRIEF pattern file of 256 tests drawn by the project's generator (patch 48,
/// second point close to the first) from seed to path.
inline void writePatternFile(const std::string& path, int seed = 7) {
  seedProjectRandom(seed);
  const BoWVision::BRIEF brief(256, 48, BoWVision::BRIEF::RANDOM_CLOSE);
  std::vector<int> x1, y1, x2, y2;
  brief.exportPairs(x1, y1, x2, y2);
  cv::FileStorage fs(path, cv::FileStorage::WRITE);
  fs << "x1" << x1 << "x2" << x2 << "y1" << y1 << "y2" << y2;
}

typedef BoW::TemplatedVocabulary<BoW::FBrief::TDescriptor, BoW::FBrief> TestVocabulary;

/// Trains a k-branch, L-level vocabulary on the BRIEF descriptors (tests of pattern_path) of the
/// FAST corners of the images, at most per_image of them evenly spread over each image's list,
/// and writes it as a binary vocabulary file to path. The k-means seeding draws from seed.
inline void writeVocabularyFile(const std::string& path, const std::string& pattern_path,
                                const std::vector<cv::Mat>& images, int k, int L, size_t per_image,
                                int seed = 11) {
  cv::FileStorage fs(pattern_path, cv::FileStorage::READ);
  std::vector<int> x1, y1, x2, y2;
  fs["x1"] >> x1;
  fs["x2"] >> x2;
  fs["y1"] >> y1;
  fs["y2"] >> y2;
  BoWVision::BRIEF brief(256, 48, BoWVision::BRIEF::RANDOM_CLOSE);
  brief.importPairs(x1, y1, x2, y2);
  std::vector<std::vector<BoW::FBrief::TDescriptor>> features;
  for (const cv::Mat& im : images) {
    std::vector<cv::KeyPoint> keys;
    cv::FAST(im, keys, 20, true);
    std::vector<BoW::FBrief::TDescriptor> all;
    brief.compute(im, keys, all, true);
    features.emplace_back();
    for (size_t i = 0; i < std::min(per_image, all.size()); i++)
      features.back().push_back(all[i * all.size() / std::min(per_image, all.size())]);
  }
  TestVocabulary voc(k, L, BoW::TF_IDF, BoW::L1_NORM);
  seedProjectRandom(seed);
  voc.create(features);
  if (!voc.saveBin(path)) throw std::runtime_error("could not write the vocabulary " + path);
}

}  // namespace mirtal_test
