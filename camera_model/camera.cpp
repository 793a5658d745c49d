#include "camera_model/camera.h"

#include <cmath>
#include <fstream>

#include <opencv2/core.hpp>

#include "camera_model/pinhole_camera.h"

namespace camera_model {
namespace {

// Reads the calibration keys of one file; every failure throws CalibrationError with the
// file's path and the key's full name ("distortion_parameters/k1" for a key in a map).
class CalibrationReader {
 public:
  explicit CalibrationReader(const std::string& path) : path_(path) {}

  [[noreturn]] void fail(const std::string& key, const std::string& problem) const {
    if (key.empty()) throw CalibrationError(path_, key, "calibration file \"" + path_ + "\": " + problem);
    throw CalibrationError(path_, key,
                           "calibration file \"" + path_ + "\": key \"" + key + "\" " + problem);
  }

  // The node of `key` in `parent`; `parent_name` is empty at the top level.
  cv::FileNode node(const cv::FileNode& parent, const std::string& parent_name, const std::string& key) const {
    const std::string name = fullName(parent_name, key);
    cv::FileNode n = parent[key];
    if (n.isNone()) fail(name, "is missing");
    return n;
  }

  cv::FileNode map(const cv::FileNode& parent, const std::string& key) const {
    cv::FileNode n = node(parent, "", key);
    if (!n.isMap()) fail(key, "is not a map");
    return n;
  }

  std::string string(const cv::FileNode& parent, const std::string& key) const {
    cv::FileNode n = node(parent, "", key);
    if (!n.isString()) fail(key, "is not a string");
    return n.string();
  }

  int positiveInt(const cv::FileNode& parent, const std::string& key) const {
    cv::FileNode n = node(parent, "", key);
    if (!n.isInt()) fail(key, "is not an integer");
    const int value = static_cast<int>(n);
    if (value <= 0) fail(key, "is " + std::to_string(value) + ", not positive");
    return value;
  }

  double number(const cv::FileNode& parent, const std::string& parent_name, const std::string& key) const {
    const std::string name = fullName(parent_name, key);
    cv::FileNode n = node(parent, parent_name, key);
    if (!n.isInt() && !n.isReal()) fail(name, "is not a number");
    const double value = static_cast<double>(n);
    if (!std::isfinite(value)) fail(name, "is not finite");
    return value;
  }

  double positiveNumber(const cv::FileNode& parent, const std::string& parent_name, const std::string& key) const {
    const double value = number(parent, parent_name, key);
    if (!(value > 0.0)) fail(fullName(parent_name, key), "is " + std::to_string(value) + ", not positive");
    return value;
  }

 private:
  static std::string fullName(const std::string& parent_name, const std::string& key) {
    return parent_name.empty() ? key : parent_name + "/" + key;
  }

  std::string path_;
};

}  // namespace

boost::shared_ptr<CameraFactory> CameraFactory::instance() {
  // Function-local static: built once, thread-safe, alive for the whole process.
  static const boost::shared_ptr<CameraFactory> factory(new CameraFactory);
  return factory;
}

CameraPtr CameraFactory::generateCameraFromYamlFile(const std::string& filename) {
  const CalibrationReader reader(filename);
  // Checked before OpenCV, which would also print its own message for a missing file.
  if (!std::ifstream(filename).is_open()) reader.fail("", "cannot be opened");
  cv::FileStorage fs;
  try {
    // OpenCV throws for an empty path and for malformed YAML, and returns false for a file it
    // cannot open; all three are the same failure here.
    if (!fs.open(filename, cv::FileStorage::READ)) reader.fail("", "cannot be opened");
  } catch (const cv::Exception& e) {
    reader.fail("", "cannot be read: " + e.msg);
  }
  const cv::FileNode root = fs.root();

  const std::string model_type = reader.string(root, "model_type");
  if (model_type != "PINHOLE") reader.fail("model_type", "is \"" + model_type + "\"; only PINHOLE is supported");

  PinholeCamera::Parameters parameters;
  parameters.camera_name = reader.string(root, "camera_name");
  parameters.image_width = reader.positiveInt(root, "image_width");
  parameters.image_height = reader.positiveInt(root, "image_height");

  const cv::FileNode distortion = reader.map(root, "distortion_parameters");
  parameters.k1 = reader.number(distortion, "distortion_parameters", "k1");
  parameters.k2 = reader.number(distortion, "distortion_parameters", "k2");
  parameters.p1 = reader.number(distortion, "distortion_parameters", "p1");
  parameters.p2 = reader.number(distortion, "distortion_parameters", "p2");

  const cv::FileNode projection = reader.map(root, "projection_parameters");
  parameters.fx = reader.positiveNumber(projection, "projection_parameters", "fx");
  parameters.fy = reader.positiveNumber(projection, "projection_parameters", "fy");
  parameters.cx = reader.number(projection, "projection_parameters", "cx");
  parameters.cy = reader.number(projection, "projection_parameters", "cy");

  return CameraPtr(new PinholeCamera(parameters));
}

}  // namespace camera_model
