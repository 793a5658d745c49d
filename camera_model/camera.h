// Camera-model layer used by loop closure: an abstract camera that lifts raw pixels to rays
// and projects camera-frame points to raw pixels, a pinhole model with radial-tangential
// distortion, and a process-wide factory that builds cameras from YAML calibration files.
#pragma once

#include <stdexcept>
#include <string>

#include <Eigen/Dense>
#include <boost/shared_ptr.hpp>

namespace camera_model {

/// A calibration file that cannot be opened, names another model or lacks a key.
/// what() names the file and the key.
class CalibrationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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

  /// Builds the camera described by the calibration file at `filename`. Throws
  /// CalibrationError naming the path and the key when the file cannot be opened, its
  /// "model_type" is not PINHOLE or a calibration key is missing; never returns null.
  CameraPtr generateCameraFromYamlFile(const std::string& filename);
};

}  // namespace camera_model
