#include "utility/line_geometry.h"

#include <cmath>

namespace {

// |(u1.x, u1.y)|² below this counts as u1 = ±z, where θz is set to 0. θx is read relative to
// the θz actually used, so forcing θz = 0 costs at most |(u1.x, u1.y)| ≈ 1e-15 in U.
const double kSingularXY2 = 1e-30;

}  // namespace

Eigen::Vector4d pi_from_ppp(Eigen::Vector3d x1, Eigen::Vector3d x2, Eigen::Vector3d x3) {
  Eigen::Vector4d pi;
  pi << (x1 - x3).cross(x2 - x3), -x3.dot(x1.cross(x2));
  return pi;
}

Vector6d pipi_plk(Eigen::Vector4d pi1, Eigen::Vector4d pi2) {
  Vector6d plk;
  const Eigen::Vector3d n1 = pi1.head<3>();
  const Eigen::Vector3d n2 = pi2.head<3>();
  plk << pi2(3) * n1 - pi1(3) * n2, n2.cross(n1);
  return plk;
}

Eigen::Vector3d plucker_origin(Eigen::Vector3d n, Eigen::Vector3d v) {
  return v.cross(n) / v.dot(v);
}

Eigen::Matrix3d skew_symmetric(Eigen::Vector3d v) {
  Eigen::Matrix3d S;
  S << 0, -v(2), v(1),
      v(2), 0, -v(0),
      -v(1), v(0), 0;
  return S;
}

Eigen::Vector3d point_to_pose(Eigen::Matrix3d Rcw, Eigen::Vector3d tcw, Eigen::Vector3d pt_w) {
  return Rcw * pt_w + tcw;
}

Eigen::Vector3d poit_from_pose(Eigen::Matrix3d Rcw, Eigen::Vector3d tcw, Eigen::Vector3d pt_c) {
  const Eigen::Matrix3d Rwc = Rcw.transpose();
  const Eigen::Vector3d twc = -Rwc * tcw;
  return point_to_pose(Rwc, twc, pt_c);
}

Vector6d line_to_pose(Vector6d line_w, Eigen::Matrix3d Rcw, Eigen::Vector3d tcw) {
  Vector6d line_c;
  line_c << point_to_pose(Rcw, tcw, line_w.head<3>()), Rcw * line_w.tail<3>();
  return line_c;
}

Vector6d line_from_pose(Vector6d line_c, Eigen::Matrix3d Rcw, Eigen::Vector3d tcw) {
  const Eigen::Matrix3d Rwc = Rcw.transpose();
  const Eigen::Vector3d twc = -Rwc * tcw;
  return line_to_pose(line_c, Rwc, twc);
}

Vector6d plk_to_pose(Vector6d plk_w, Eigen::Matrix3d Rcw, Eigen::Vector3d tcw) {
  const Eigen::Vector3d nw = plk_w.head<3>();
  const Eigen::Vector3d vw = plk_w.tail<3>();
  Vector6d plk_c;
  plk_c << Rcw * nw + skew_symmetric(tcw) * Rcw * vw, Rcw * vw;
  return plk_c;
}

Vector6d plk_from_pose(Vector6d plk_c, Eigen::Matrix3d Rcw, Eigen::Vector3d tcw) {
  const Eigen::Matrix3d Rwc = Rcw.transpose();
  const Eigen::Vector3d twc = -Rwc * tcw;
  return plk_to_pose(plk_c, Rwc, twc);
}

Eigen::Matrix3d orth_rotation(double theta_x, double theta_y, double theta_z) {
  const double s1 = std::sin(theta_x), c1 = std::cos(theta_x);
  const double s2 = std::sin(theta_y), c2 = std::cos(theta_y);
  const double s3 = std::sin(theta_z), c3 = std::cos(theta_z);
  Eigen::Matrix3d U;
  U << c2 * c3, s1 * s2 * c3 - c1 * s3, c1 * s2 * c3 + s1 * s3,
      c2 * s3, s1 * s2 * s3 + c1 * c3, c1 * s2 * s3 - s1 * c3,
      -s2, s1 * c2, c1 * c2;
  return U;
}

Eigen::Vector3d orth_angles_from_rotation(const Eigen::Matrix3d& U) {
  // U = Rz(θz) · Ry(θy) · Rx(θx) has u1 = U.col(0) = (c2·c3, c2·s3, −s2) with c2 ≥ 0, so
  //   θy = atan2(−u1.z, |(u1.x, u1.y)|),  θz = atan2(u1.y, u1.x).
  // (asin(−u1.z) is the same angle, but near u1 = ±z it turns the rounding of u1.z into an
  // error of sqrt(1e-16) = 1e-8 rad.) Then Ry(θy)ᵀ · Rz(θz)ᵀ · U = Rx(θx), whose column 1 is
  // (0, cos θx, sin θx):
  //   w = Rz(θz)ᵀ · u2 = (c3·u2.x + s3·u2.y, −s3·u2.x + c3·u2.y, u2.z)
  //   θx = atan2(s2·w.x + c2·w.z, w.y).
  // This is atan2(u2.z, u3.z) off the singular set, but as θx is read against the θz in use
  // it stays exact where u1 nears ±z and θx, θz come apart only through c2 → 0.
  // On u1 = ±z (c2 = 0) only θx ∓ θz is fixed; θz = 0 there, and with s2 = −u1.z = ±1 the
  // rule becomes θx = atan2(−u1.z · u2.x, u2.y).
  const Eigen::Vector3d u1 = U.col(0);
  const Eigen::Vector3d u2 = U.col(1);
  const double xy2 = u1.head<2>().squaredNorm();
  const double theta_y = std::atan2(-u1(2), std::sqrt(xy2));
  const double theta_z = xy2 < kSingularXY2 ? 0.0 : std::atan2(u1(1), u1(0));
  const double s2 = std::sin(theta_y), c2 = std::cos(theta_y);
  const double s3 = std::sin(theta_z), c3 = std::cos(theta_z);
  const Eigen::Vector3d w(c3 * u2(0) + s3 * u2(1), -s3 * u2(0) + c3 * u2(1), u2(2));
  const double theta_x = std::atan2(s2 * w(0) + c2 * w(2), w(1));
  return Eigen::Vector3d(theta_x, theta_y, theta_z);
}

Eigen::Vector4d plk_to_orth(Vector6d plk) {
  const Eigen::Vector3d n = plk.head<3>();
  const Eigen::Vector3d v = plk.tail<3>();
  const Eigen::Vector3d u2 = v / v.norm();
  // A line through the origin has no moment direction; any unit u1 orthogonal to v serves,
  // since its weight cos φ is 0.
  const double n_norm = n.norm();
  const Eigen::Vector3d u1 = n_norm > 0 ? Eigen::Vector3d(n / n_norm) : Eigen::Vector3d(u2.unitOrthogonal());
  Eigen::Matrix3d U;
  U << u1, u2, u1.cross(u2);
  const Eigen::Vector3d angles = orth_angles_from_rotation(U);

  // (cos φ, sin φ) ∝ (|n|, |v|), φ in [0, π/2]. asin(|v| / sqrt(|n|² + |v|²)) is the same
  // angle but loses a line close to the origin: at |n| / |v| = 1e-8 the ratio rounds to 1 and
  // the moment vanishes.
  const double phi = std::atan2(v.norm(), n_norm);
  return Eigen::Vector4d(angles(0), angles(1), angles(2), phi);
}

Eigen::Vector4d line_to_orth(Vector6d line) {
  const Eigen::Vector3d p = line.head<3>();
  const Eigen::Vector3d d = line.tail<3>();
  Vector6d plk;
  plk << p.cross(d), d;
  return plk_to_orth(plk);
}

Vector6d orth_to_plk(Eigen::Vector4d orth) {
  const Eigen::Matrix3d U = orth_rotation(orth(0), orth(1), orth(2));
  const double w1 = std::cos(orth(3));
  const double w2 = std::sin(orth(3));
  Vector6d plk;
  plk << w1 * U.col(0), w2 * U.col(1);
  return plk;
}

Vector6d orth_to_line(Eigen::Vector4d orth) {
  const Eigen::Matrix3d U = orth_rotation(orth(0), orth(1), orth(2));
  const double w1 = std::cos(orth(3));
  const double w2 = std::sin(orth(3));
  Vector6d line;
  line << -(w1 / w2) * U.col(2), U.col(1);
  return line;
}
