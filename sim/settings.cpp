/*
 * Loads the simulator's settings from one file and rejects it with a SettingsError at the first
 * bad value. Settings::load reads each key through a small checking helper, and the helpers report
 * through fail, which never returns. The camera is built last, from the same path, once the plain
 * values have passed, and its image size is then compared with the one read here.
 */
#include "sim/settings.h"

#include <cmath>
#include <fstream>

#include <opencv2/core.hpp>
#include <opencv2/core/eigen.hpp>

namespace sim {

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& key, const std::string& problem) {
  throw SettingsError("settings file \"" + path + "\": " + (key.empty() ? "" : "key \"" + key + "\" ") + problem);
}

double number(const cv::FileStorage& fs, const std::string& path, const std::string& key) {
  const cv::FileNode n = fs[key];
  if (n.isNone()) fail(path, key, "is missing");
  // Integers are accepted too, so a value written as 9 instead of 9.0 still loads.
  if (!n.isInt() && !n.isReal()) fail(path, key, "is not a number");
  const double value = static_cast<double>(n);
  if (!std::isfinite(value)) fail(path, key, "is not finite");
  return value;
}

int positiveInt(const cv::FileStorage& fs, const std::string& path, const std::string& key) {
  const cv::FileNode n = fs[key];
  if (n.isNone()) fail(path, key, "is missing");
  if (!n.isInt()) fail(path, key, "is not an integer");
  const int value = static_cast<int>(n);
  if (value <= 0) fail(path, key, "is " + std::to_string(value) + ", not positive");
  return value;
}

cv::Mat matrix(const cv::FileStorage& fs, const std::string& path, const std::string& key, int rows, int cols) {
  const cv::FileNode n = fs[key];
  if (n.isNone()) fail(path, key, "is missing");
  cv::Mat m;
  try {
    n >> m;
  } catch (const cv::Exception& e) {
    fail(path, key, "is not a matrix: " + e.msg);
  }
  if (m.rows != rows || m.cols != cols || m.channels() != 1)
    fail(path, key,
         "is " + std::to_string(m.rows) + " x " + std::to_string(m.cols) + ", need " + std::to_string(rows) + " x " +
             std::to_string(cols));
  cv::Mat d;
  // Converted to double whatever element type the file declares, so the finiteness check and the
  // copy into Eigen's double matrices see one type.
  m.convertTo(d, CV_64F);
  if (!cv::checkRange(d)) fail(path, key, "holds a value that is not finite");
  return d;
}

}  // namespace

Settings Settings::load(const std::string& path) {
  // OpenCV prints its own message for a missing file; check first.
  if (!std::ifstream(path).is_open()) fail(path, "", "cannot be opened");
  cv::FileStorage fs;
  try {
    // The SettingsError thrown here is not a cv::Exception, so it passes the handler below
    // unchanged.
    if (!fs.open(path, cv::FileStorage::READ)) fail(path, "", "cannot be opened");
  } catch (const cv::Exception& e) {
    fail(path, "", "cannot be read: " + e.msg);
  }

  Settings s;
  s.path = path;
  s.image_width = positiveInt(fs, path, "image_width");
  s.image_height = positiveInt(fs, path, "image_height");

  Eigen::Matrix3d R;
  cv::cv2eigen(matrix(fs, path, "extrinsicRotation", 3, 3), R);
  Eigen::Vector3d p;
  cv::cv2eigen(matrix(fs, path, "extrinsicTranslation", 3, 1), p);
  Eigen::Quaterniond q(R);
  if (q.squaredNorm() > 0) q.normalize();
  s.R_b_c = q.toRotationMatrix();
  s.p_b_c = p;
  if ((s.R_b_c - R).norm() > 1e-3)
    fail(path, "extrinsicRotation", "is not a rotation (off by more than 1e-3 from its nearest quaternion)");

  // The two arrays are paired by index, so their order must match. Zero is accepted as a noise
  // value.
  const char* noise_keys[] = {"acc_n", "gyr_n", "acc_w", "gyr_w"};
  double* noise_values[] = {&s.acc_n, &s.gyr_n, &s.acc_w, &s.gyr_w};
  for (int i = 0; i < 4; ++i) {
    *noise_values[i] = number(fs, path, noise_keys[i]);
    if (*noise_values[i] < 0) fail(path, noise_keys[i], "is negative");
  }
  s.g_norm = number(fs, path, "g_norm");
  if (!(s.g_norm > 0)) fail(path, "g_norm", "is not positive");
  fs.release();

  s.camera = camera_model::CameraFactory::instance()->generateCameraFromYamlFile(path);
  if (s.camera->imageWidth() != s.image_width || s.camera->imageHeight() != s.image_height)
    fail(path, "image_width", "differs from the camera's image size");
  return s;
}

}  // namespace sim
