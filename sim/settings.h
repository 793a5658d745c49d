// The simulator's view of the settings file, which is also the camera calibration file: image
// size, camera-to-body extrinsic, IMU noise values, gravity magnitude and the camera built by
// the camera-model factory from the same file. The extrinsic rotation is re-orthonormalised
// through its normalised quaternion, as the estimator's settings loader stores it, so both
// sides use the same rotation.
#pragma once

#include <stdexcept>
#include <string>

#include <Eigen/Dense>

#include "camera_model/camera.h"

namespace sim {

/// A settings file that cannot be read or lacks a key the simulator needs; what() names the
/// file, the key and the problem.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Settings {
  std::string path;
  int image_width = 0;   ///< "image_width", pixels
  int image_height = 0;  ///< "image_height", pixels
  /// Camera-to-body extrinsic, x_b = R_b_c · x_c + p_b_c ("extrinsicRotation",
  /// "extrinsicTranslation").
  Eigen::Matrix3d R_b_c = Eigen::Matrix3d::Identity();
  Eigen::Vector3d p_b_c = Eigen::Vector3d::Zero();
  /// IMU noise values "acc_n", "gyr_n" (white noise) and "acc_w", "gyr_w" (bias walks).
  double acc_n = 0.0, gyr_n = 0.0, acc_w = 0.0, gyr_w = 0.0;
  double g_norm = 0.0;  ///< "g_norm", m/s²
  camera_model::CameraPtr camera;

  /// Reads the file at `path`. Throws SettingsError when the file cannot be read, a key is
  /// missing or holds a wrong value (image size not positive, matrices not 3 × 3 and 3 × 1 or
  /// not finite, noise values negative, g_norm not positive, a camera image size that differs
  /// from the settings'), and camera_model::CalibrationError when the camera keys are bad.
  static Settings load(const std::string& path);
};

}  // namespace sim
