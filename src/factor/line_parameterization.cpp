#include "factor/line_parameterization.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Dense>

#include "utility/line_geometry.h"

bool LineOrthParameterization::Plus(const double* x, const double* delta, double* x_plus_delta) const {
  // U' = Rz(θz) · Ry(θy) · Rx(θx) · Rx(d0) · Ry(d1) · Rz(d2): the increment's elementary turns
  // come in the opposite order to those of U. Reading U' back shares the treatment of
  // u1 = ±z (where θx and θz are not separable) with plk_to_orth.
  const Eigen::Matrix3d U = orth_rotation(x[0], x[1], x[2]);
  const Eigen::Matrix3d dU = Eigen::Matrix3d(Eigen::AngleAxisd(delta[0], Eigen::Vector3d::UnitX())) *
                             Eigen::AngleAxisd(delta[1], Eigen::Vector3d::UnitY()) *
                             Eigen::AngleAxisd(delta[2], Eigen::Vector3d::UnitZ());
  const Eigen::Vector3d angles = orth_angles_from_rotation(U * dU);

  // W(φ) · W(dφ) = W(φ + dφ) of the 2-D rotations W(a) = [[cos a, −sin a], [sin a, cos a]];
  // φ' = asin of its (1, 0) entry folds φ + dφ back at ±π/2. A rounded sine may overshoot 1.
  const double s = std::sin(x[3]) * std::cos(delta[3]) + std::cos(x[3]) * std::sin(delta[3]);
  const double phi = std::asin(std::clamp(s, -1.0, 1.0));

  x_plus_delta[0] = angles(0);
  x_plus_delta[1] = angles(1);
  x_plus_delta[2] = angles(2);
  x_plus_delta[3] = phi;
  return true;
}

bool LineOrthParameterization::ComputeJacobian(const double* /*x*/, double* jacobian) const {
  Eigen::Map<Eigen::Matrix<double, 4, 4, Eigen::RowMajor>> j(jacobian);
  j.setIdentity();
  return true;
}
