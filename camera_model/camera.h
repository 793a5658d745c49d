// Camera-model layer used by loop closure: an abstract camera that lifts raw pixels to rays
// and projects camera-frame points to raw pixels, a pinhole model with radial-tangential
// distortion, and a process-wide factory that builds cameras from YAML calibration files.
#pragma once

#include <stdexcept>
#include <string>

#include <Eigen/Dense>
#include <boost/shared_ptr.hpp>

namespace camera_model {

/// A calibration file that cannot be opened or parsed, names another model, lacks a key or
/// holds a value of the wrong kind. what() names the file and the key; key() is empty when
/// the file itself could not be read.
class CalibrationError : public std::runtime_error {
 public:
  CalibrationError(const std::string& path, const std::string& key, const std::string& what)
      : std::runtime_error(what), path_(path), key_(key) {}

  const std::string& path() const { return path_; }
  const std::string& key() const { return key_; }

 private:
  std::string path_;
  std::string key_;
};

class Camera {
 public:
  enum ModelType { PINHOLE };

  virtual ~Camera() = default;

  virtual ModelType modelType() const = 0;
  virtual const std::string& cameraName() const = 0;
  virtual int imageWidth() const = 0;
  virtual int imageHeight() const = 0;

  /// Ray through raw-image pixel p in the camera frame, lens distortion removed; z > 0.
  virtual void liftPixelToRay(const Eigen::Vector2d& p, Eigen::Vector3d& P) const = 0;
  /// Raw-image pixel of the camera-frame point P (P.z ≠ 0).
  virtual void projectPointToPixel(const Eigen::Vector3d& P, Eigen::Vector2d& p) const = 0;
};

typedef boost::shared_ptr<Camera> CameraPtr;
typedef boost::shared_ptr<const Camera> CameraConstPtr;

class CameraFactory {
 public:
  /// The process-wide factory; never null.
  static boost::shared_ptr<CameraFactory> instance();

  /// Builds the camera described by the OpenCV FileStorage YAML file at `filename`, with the
  /// keys "model_type" (PINHOLE), "camera_name", "image_width", "image_height", the map
  /// "distortion_parameters" ("k1", "k2", "p1", "p2") and the map "projection_parameters"
  /// ("fx", "fy", "cx", "cy"); other keys are ignored. Failures are reported by exception,
  /// never by a null or half-initialised camera: CalibrationError naming the path and the key
  /// when the file cannot be opened or parsed, "model_type" is not PINHOLE, a key is missing,
  /// or a value is not a finite number (a string for the names, a positive integer for the
  /// image size, a positive number for fx and fy).
  CameraPtr generateCameraFromYamlFile(const std::string& filename);
};

}  // namespace camera_model
