// 3-D line forms and conversions: planes (n, d) with n · x + d = 0, Plücker lines (n, v) with
// direction v and moment n = p × v, point-direction lines (p, d), and the orthonormal form
// (θx, θy, θz, φ) with U = Rz(θz) · Ry(θy) · Rx(θx) = [n/|n|, v/|v|, (n × v)/|n × v|] and
// (cos φ, sin φ) = (|n|, |v|) / sqrt(|n|² + |v|²).
// Poses (Rcw, tcw) map frame w into frame c: x_c = Rcw · x_w + tcw. Functions ending in
// to_pose apply that map, those ending in from_pose its inverse.
#pragma once

#include <Eigen/Dense>

typedef Eigen::Matrix<double, 6, 1> Vector6d;
typedef Eigen::Matrix<double, 8, 1> Vector8d;
typedef Eigen::Matrix<double, 6, 6> Matrix6d;

/// Plane through three points: n = (x1 − x3) × (x2 − x3), d = −x3 · (x1 × x2).
Eigen::Vector4d pi_from_ppp(Eigen::Vector3d x1, Eigen::Vector3d x2, Eigen::Vector3d x3);
/// Plücker line where two planes meet; parallel planes give v = 0.
Vector6d pipi_plk(Eigen::Vector4d pi1, Eigen::Vector4d pi2);
/// Point of the Plücker line (n, v) closest to the origin.
Eigen::Vector3d plucker_origin(Eigen::Vector3d n, Eigen::Vector3d v);
/// Matrix of the cross product v × ·.
Eigen::Matrix3d skew_symmetric(Eigen::Vector3d v);

Eigen::Vector3d point_to_pose(Eigen::Matrix3d Rcw, Eigen::Vector3d tcw, Eigen::Vector3d pt_w);
Eigen::Vector3d poit_from_pose(Eigen::Matrix3d Rcw, Eigen::Vector3d tcw, Eigen::Vector3d pt_c);
/// Point-direction line into frame c: the point is moved, the direction only rotated.
Vector6d line_to_pose(Vector6d line_w, Eigen::Matrix3d Rcw, Eigen::Vector3d tcw);
Vector6d line_from_pose(Vector6d line_c, Eigen::Matrix3d Rcw, Eigen::Vector3d tcw);
/// Plücker line into frame c: n_c = Rcw · n_w + [tcw]× · Rcw · v_w, v_c = Rcw · v_w.
Vector6d plk_to_pose(Vector6d plk_w, Eigen::Matrix3d Rcw, Eigen::Vector3d tcw);
Vector6d plk_from_pose(Vector6d plk_c, Eigen::Matrix3d Rcw, Eigen::Vector3d tcw);

/// Orthonormal form of a Plücker line with v ≠ 0 (φ in [0, π/2]). A line through the origin
/// (n = 0) takes any unit u1 orthogonal to v; it has φ = π/2.
Eigen::Vector4d plk_to_orth(Vector6d plk);
/// Orthonormal form of the point-direction line (p, d): plk_to_orth of (p × d, d).
Eigen::Vector4d line_to_orth(Vector6d line);
/// Unit-norm Plücker line (cos φ · U.col(0), sin φ · U.col(1)).
Vector6d orth_to_plk(Eigen::Vector4d orth);
/// Closest point −(cos φ / sin φ) · U.col(2) and unit direction U.col(1).
Vector6d orth_to_line(Eigen::Vector4d orth);

/// Angles (θx, θy, θz) with Rz(θz) · Ry(θy) · Rx(θx) = U for a rotation U: the values of
/// θx = atan2(u2.z, u3.z), θy = asin(−u1.z), θz = atan2(u1.y, u1.x), read in a form that keeps
/// full precision near u1 = ±z. Where u1 = ±z those atan2 calls would see (0, 0); there θz = 0
/// and θx = atan2(−u1.z · u2.x, u2.y).
Eigen::Vector3d orth_angles_from_rotation(const Eigen::Matrix3d& U);
/// Rz(θz) · Ry(θy) · Rx(θx).
Eigen::Matrix3d orth_rotation(double theta_x, double theta_y, double theta_z);
