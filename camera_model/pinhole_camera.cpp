#include "camera_model/pinhole_camera.h"

#include <cmath>

namespace camera_model {
namespace {

// Distortion D(m) of the header for m = (x, y), and optionally its Jacobian
//   ∂x_d/∂x = ρ + 2x² · c + 2 · p1 · y + 6 · p2 · x
//   ∂x_d/∂y = 2xy · c + 2 · p1 · x + 2 · p2 · y
//   ∂y_d/∂x = 2xy · c + 2 · p1 · x + 2 · p2 · y
//   ∂y_d/∂y = ρ + 2y² · c + 6 · p1 · y + 2 · p2 · x
// with c = k1 + 2 · k2 · r² (from ∂ρ/∂x = 2x · c, ∂ρ/∂y = 2y · c).
Eigen::Vector2d distort(const PinholeCamera::Parameters& c, const Eigen::Vector2d& m,
                        Eigen::Matrix2d* jacobian) {
  const double x = m.x(), y = m.y();
  const double r2 = x * x + y * y;
  const double rho = 1.0 + c.k1 * r2 + c.k2 * r2 * r2;
  Eigen::Vector2d m_d(rho * x + 2.0 * c.p1 * x * y + c.p2 * (r2 + 2.0 * x * x),
                      rho * y + c.p1 * (r2 + 2.0 * y * y) + 2.0 * c.p2 * x * y);
  if (jacobian) {
    const double dc = c.k1 + 2.0 * c.k2 * r2;
    const double off = 2.0 * x * y * dc + 2.0 * c.p1 * x + 2.0 * c.p2 * y;
    *jacobian << rho + 2.0 * x * x * dc + 2.0 * c.p1 * y + 6.0 * c.p2 * x, off,
        off, rho + 2.0 * y * y * dc + 6.0 * c.p1 * y + 2.0 * c.p2 * x;
  }
  return m_d;
}

// Newton's method for D(m) = m_d, started at m = m_d (exact without distortion):
//   m ← m − α · J(m)⁻¹ · (D(m) − m_d),
// α halved until |D(m) − m_d| decreases, so strong distortion cannot make it diverge.
// It stops when the residual reaches the rounding level of D, when no step decreases it
// any more (the residual floor, or a pixel outside the invertible region), or when J is
// singular. Near the solution it converges quadratically: at most 6 steps over a 752 x 480
// image even with strong distortion (k1 = −0.42 or +0.45), so 30 leaves a wide margin.
const int kMaxIterations = 30;
const int kMaxHalvings = 40;
const double kResidualTolerance = 1e-15;

Eigen::Vector2d undistort(const PinholeCamera::Parameters& c, const Eigen::Vector2d& m_d) {
  Eigen::Vector2d m = m_d;
  Eigen::Matrix2d J;
  Eigen::Vector2d e = distort(c, m, &J) - m_d;
  double e_norm = e.norm();
  const double tolerance = kResidualTolerance * (1.0 + m_d.norm());
  for (int iteration = 0; iteration < kMaxIterations && e_norm > tolerance; ++iteration) {
    const double det = J.determinant();
    if (!std::isfinite(det) || det == 0.0) break;
    const Eigen::Vector2d step = J.inverse() * e;
    double alpha = 1.0;
    bool decreased = false;
    for (int halving = 0; halving < kMaxHalvings; ++halving, alpha *= 0.5) {
      const Eigen::Vector2d m_try = m - alpha * step;
      Eigen::Matrix2d J_try;
      const Eigen::Vector2d e_try = distort(c, m_try, &J_try) - m_d;
      const double e_try_norm = e_try.norm();
      if (e_try_norm < e_norm) {
        m = m_try;
        J = J_try;
        e = e_try;
        e_norm = e_try_norm;
        decreased = true;
        break;
      }
    }
    if (!decreased) break;
  }
  return m;
}

}  // namespace

PinholeCamera::PinholeCamera(const Parameters& parameters) : parameters_(parameters) {}

void PinholeCamera::liftPixelToRay(const Eigen::Vector2d& p, Eigen::Vector3d& P) const {
  const Parameters& c = parameters_;
  const Eigen::Vector2d m_d((p.x() - c.cx) / c.fx, (p.y() - c.cy) / c.fy);
  const Eigen::Vector2d m = undistort(c, m_d);
  P << m.x(), m.y(), 1.0;
}

void PinholeCamera::projectPointToPixel(const Eigen::Vector3d& P, Eigen::Vector2d& p) const {
  const Parameters& c = parameters_;
  const Eigen::Vector2d m_d = distort(c, Eigen::Vector2d(P.x() / P.z(), P.y() / P.z()), nullptr);
  p << c.fx * m_d.x() + c.cx, c.fy * m_d.y() + c.cy;
}

}  // namespace camera_model
