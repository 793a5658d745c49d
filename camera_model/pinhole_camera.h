// Pinhole camera with radial-tangential lens distortion.
//
// A camera-frame point P = (X, Y, Z) has the undistorted normalised coordinates
// m = (x, y) = (X/Z, Y/Z). The lens moves m to the distorted normalised coordinates
//   r² = x² + y²,  ρ = 1 + k1 · r² + k2 · r⁴
//   x_d = ρ · x + 2 · p1 · x · y + p2 · (r² + 2 · x²)
//   y_d = ρ · y + p1 · (r² + 2 · y²) + 2 · p2 · x · y
// (k1, k2 radial, p1, p2 tangential), and the raw pixel is (fx · x_d + cx, fy · y_d + cy).
// Lifting a pixel inverts these steps; the distortion has no closed-form inverse, so it is
// solved by Newton's method on the 2x2 distortion Jacobian (see pinhole_camera.cpp).
#pragma once

#include <string>

#include <Eigen/Dense>

#include "camera_model/camera.h"

namespace camera_model {

class PinholeCamera : public Camera {
 public:
  /// Calibration of one camera: image size in pixels, distortion coefficients of the
  /// normalised coordinates, focal lengths and principal point in pixels.
  struct Parameters {
    std::string camera_name;
    int image_width = 0;
    int image_height = 0;
    double k1 = 0.0;
    double k2 = 0.0;
    double p1 = 0.0;
    double p2 = 0.0;
    double fx = 0.0;
    double fy = 0.0;
    double cx = 0.0;
    double cy = 0.0;
  };

  /// Precondition: fx and fy are finite and non-zero (the factory checks the file's values).
  explicit PinholeCamera(const Parameters& parameters);

  ModelType modelType() const override { return PINHOLE; }
  const std::string& cameraName() const override { return parameters_.camera_name; }
  int imageWidth() const override { return parameters_.image_width; }
  int imageHeight() const override { return parameters_.image_height; }
  const Parameters& parameters() const { return parameters_; }

  /// Ray (x, y, 1) through raw pixel p: (x, y) are the undistorted normalised coordinates
  /// whose distorted image is p. Pixels outside the region where the distortion is
  /// invertible get the best Newton estimate; z is 1 in every case.
  void liftPixelToRay(const Eigen::Vector2d& p, Eigen::Vector3d& P) const override;
  /// Raw pixel of the camera-frame point P (P.z ≠ 0).
  void projectPointToPixel(const Eigen::Vector3d& P, Eigen::Vector2d& p) const override;

 private:
  Parameters parameters_;
};

}  // namespace camera_model
