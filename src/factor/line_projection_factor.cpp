#include "factor/line_projection_factor.h"

#include <cmath>

#include "utility/line_geometry.h"

Eigen::Matrix2d lineProjectionFactor::sqrt_info = Eigen::Matrix2d::Zero();
Eigen::Matrix2d lineProjectionFactor_incamera::sqrt_info = Eigen::Matrix2d::Identity();
Eigen::Matrix2d lineProjectionFactor_instartframe::sqrt_info = Eigen::Matrix2d::Identity();

// Notation. A Plücker line L = (n, v); for a transform (R, t) taking frame b into frame a,
//   L_a = T(R, t) · L_b,   T(R, t) = [[R, [t]× · R], [0, R]],
//   L_b = T⁻¹(R, t) · L_a, T⁻¹(R, t) = [[Rᵀ, −Rᵀ · [t]×], [0, Rᵀ]].
//
// Residual, from the line (nc, vc) in the observing camera: the image line is
// nc0 · x + nc1 · y + nc2 = 0, and with l = sqrt(nc0² + nc1²)
//   e_k = (x_k · nc0 + y_k · nc1 + nc2) / l,  r = S · (e1, e2),  S the class's weight.
//   ∂r/∂nc = S · [[x1/l − nc0·ê1/l³, y1/l − nc1·ê1/l³, 1/l], [same for endpoint 2]],
// ê_k the unnormalised numerator; r does not depend on vc, so ∂r/∂Lc = [∂r/∂nc, 0].
//
// Orthonormal Jacobian: with U = [u1 u2 u3] and w1 = cos φ, w2 = sin φ, L = (w1 · u1, w2 · u2);
// the increment turns U into U · (I + [d]×), so du1 = d2 · u2 − d1 · u3, du2 = d0 · u3 − d2 · u1,
// and ∂L/∂(d0, d1, d2, dφ) has columns
//   n part: 0, −w1 · u3, w1 · u2, −w2 · u1;   v part: w2 · u3, 0, −w2 · u1, w1 · u2.
// Built from the block's own angles, this holds for every φ, including φ ≤ 0.
//
// Pose increments act on the right: R → R · (I + [δθ]×), t → t + δt. For L_b = T⁻¹(R, t) · L_w:
//   ∂L_b/∂δt = [[Rᵀ · [v_w]×], [0]],   ∂L_b/∂δθ = [[[Rᵀ · (n_w + [v_w]× · t)]×], [[Rᵀ · v_w]×]].
// For L_w = T(R, t) · L_b:
//   ∂L_w/∂δt = [[−[R · v_b]×], [0]],   ∂L_w/∂δθ = [[−R · [n_b]× − [t]× · R · [v_b]×], [−R · [v_b]×]].
// The camera-i-to-camera-j transform (Rcjci, tcjci) of the in-camera factor depends on the
// extrinsic on both sides; its Jacobian is written at that factor.

namespace {

typedef Eigen::Matrix<double, 6, 1> Line6;
typedef Eigen::Matrix<double, 6, 6> Mat66;
typedef Eigen::Matrix<double, 6, 4> Mat64;
typedef Eigen::Matrix<double, 2, 6> Mat26;
typedef Eigen::Matrix<double, 2, 3> Mat23;
typedef Eigen::Matrix<double, 2, 7, Eigen::RowMajor> PoseJacobian;
typedef Eigen::Matrix<double, 2, 4, Eigen::RowMajor> LineJacobian;

inline Eigen::Matrix3d skew(const Eigen::Vector3d& v) {
  Eigen::Matrix3d S;
  S << 0, -v(2), v(1), v(2), 0, -v(0), -v(1), v(0), 0;
  return S;
}

inline Eigen::Vector3d vec3(const double* p) { return Eigen::Vector3d(p[0], p[1], p[2]); }

inline Eigen::Matrix3d rotation(const double* pose) {
  return Eigen::Quaterniond(pose[6], pose[3], pose[4], pose[5]).toRotationMatrix();
}

// T(R, t) · L.
inline Line6 plkToPose(const Line6& L, const Eigen::Matrix3d& R, const Eigen::Vector3d& t) {
  Line6 out;
  const Eigen::Vector3d Rv = R * L.tail<3>();
  out.head<3>() = R * L.head<3>() + t.cross(Rv);
  out.tail<3>() = Rv;
  return out;
}

// T⁻¹(R, t) · L.
inline Line6 plkFromPose(const Line6& L, const Eigen::Matrix3d& R, const Eigen::Vector3d& t) {
  Line6 out;
  out.head<3>() = R.transpose() * (L.head<3>() - t.cross(L.tail<3>()));
  out.tail<3>() = R.transpose() * L.tail<3>();
  return out;
}

inline Mat66 transformT(const Eigen::Matrix3d& R, const Eigen::Vector3d& t) {
  Mat66 T;
  T << R, skew(t) * R, Eigen::Matrix3d::Zero(), R;
  return T;
}

inline Mat66 transformInvT(const Eigen::Matrix3d& R, const Eigen::Vector3d& t) {
  Mat66 T;
  T << R.transpose(), -R.transpose() * skew(t), Eigen::Matrix3d::Zero(), R.transpose();
  return T;
}

// Plücker line of an orthonormal block and its 6 × 4 Jacobian (see the notation above).
// U = Rz(θz) · Ry(θy) · Rx(θx) as orth_rotation builds it, with one sincos per angle: the
// trigonometry is most of the cost of the in-start-frame factor.
inline void orthToPlk(const double* orth, Line6* L, Mat64* J) {
  double s1, c1, s2, c2, s3, c3, w2, w1;
  sincos(orth[0], &s1, &c1);
  sincos(orth[1], &s2, &c2);
  sincos(orth[2], &s3, &c3);
  sincos(orth[3], &w2, &w1);  // w1 = cos φ, w2 = sin φ
  const Eigen::Vector3d u1(c2 * c3, c2 * s3, -s2);
  const Eigen::Vector3d u2(s1 * s2 * c3 - c1 * s3, s1 * s2 * s3 + c1 * c3, s1 * c2);
  L->head<3>() = w1 * u1;
  L->tail<3>() = w2 * u2;
  if (J) {
    const Eigen::Vector3d u3(c1 * s2 * c3 + s1 * s3, c1 * s2 * s3 - s1 * c3, c1 * c2);
    J->col(0) << Eigen::Vector3d::Zero(), w2 * u3;
    J->col(1) << -w1 * u3, Eigen::Vector3d::Zero();
    J->col(2) << w1 * u2, -w2 * u1;
    J->col(3) << -w2 * u1, w1 * u2;
  }
}

// Residual from the camera-frame moment nc; with jaco_e_n, also ∂r/∂nc (2 × 3).
inline void endpointDistances(const Eigen::Vector4d& obs, const Eigen::Vector3d& nc, const Eigen::Matrix2d& weight,
                              double* residuals, Mat23* jaco_e_n) {
  const double l_norm = nc(0) * nc(0) + nc(1) * nc(1);
  const double l_sqrtnorm = std::sqrt(l_norm);
  const double l_trinorm = l_norm * l_sqrtnorm;
  const double e1 = obs(0) * nc(0) + obs(1) * nc(1) + nc(2);
  const double e2 = obs(2) * nc(0) + obs(3) * nc(1) + nc(2);
  Eigen::Map<Eigen::Vector2d> residual(residuals);
  residual = weight * Eigen::Vector2d(e1 / l_sqrtnorm, e2 / l_sqrtnorm);
  if (jaco_e_n) {
    Mat23 j;
    j << obs(0) / l_sqrtnorm - nc(0) * e1 / l_trinorm, obs(1) / l_sqrtnorm - nc(1) * e1 / l_trinorm, 1.0 / l_sqrtnorm,
        obs(2) / l_sqrtnorm - nc(0) * e2 / l_trinorm, obs(3) / l_sqrtnorm - nc(1) * e2 / l_trinorm, 1.0 / l_sqrtnorm;
    *jaco_e_n = weight * j;
  }
}

// ∂r/∂L_w through L_c = T⁻¹(R, t) · L_w: jaco_e_n times the moment rows of T⁻¹(R, t).
inline Mat26 throughInvT(const Mat23& jaco_e_n, const Eigen::Matrix3d& R, const Eigen::Vector3d& t) {
  Mat26 out;
  const Mat23 a = jaco_e_n * R.transpose();
  out.leftCols<3>() = a;
  out.rightCols<3>() = -a * skew(t);
  return out;
}

// ∂L_b/∂(δt, δθ) of L_b = T⁻¹(R, t) · L_w.
inline Mat66 fromPoseJacobian(const Line6& Lw, const Eigen::Matrix3d& R, const Eigen::Vector3d& t) {
  const Eigen::Vector3d nw = Lw.head<3>();
  const Eigen::Vector3d vw = Lw.tail<3>();
  Mat66 J;
  J << R.transpose() * skew(vw), skew(R.transpose() * (nw + vw.cross(t))), Eigen::Matrix3d::Zero(),
      skew(R.transpose() * vw);
  return J;
}

inline void writePose(const Mat26& j, double* out) {
  Eigen::Map<PoseJacobian> J(out);
  J.leftCols<6>() = j;
  J.rightCols<1>().setZero();
}

}  // namespace

lineProjectionFactor::lineProjectionFactor(const Eigen::Vector4d& _obs_i) : obs_i(_obs_i) {}

// L_w = orth block, L_b = T⁻¹(Rwb, twb) · L_w, L_c = T⁻¹(Rbc, tbc) · L_b = T⁻¹(Rwc, twc) · L_w,
// Rwc = Rwb · Rbc, twc = Rwb · tbc + twb.
//   pose:      ∂r/∂Lc · T⁻¹(Rbc, tbc) · ∂L_b/∂(δtwb, δθwb)
//   extrinsic: ∂r/∂Lc · ∂L_c/∂(δtbc, δθbc)
//   line:      ∂r/∂Lc · T⁻¹(Rwc, twc) · ∂L_w/∂orth
bool lineProjectionFactor::Evaluate(double const* const* parameters, double* residuals, double** jacobians) const {
  const Eigen::Vector3d twb = vec3(parameters[0]);
  const Eigen::Matrix3d Rwb = rotation(parameters[0]);
  const Eigen::Vector3d tbc = vec3(parameters[1]);
  const Eigen::Matrix3d Rbc = rotation(parameters[1]);

  Line6 line_w;
  Mat64 jaco_Lw_orth;
  const bool want_line = jacobians && jacobians[2];
  orthToPlk(parameters[2], &line_w, want_line ? &jaco_Lw_orth : nullptr);
  const Line6 line_b = plkFromPose(line_w, Rwb, twb);
  const Line6 line_c = plkFromPose(line_b, Rbc, tbc);

  if (!jacobians) {
    endpointDistances(obs_i, line_c.head<3>(), sqrt_info, residuals, nullptr);
    return true;
  }
  Mat23 jaco_e_n;
  endpointDistances(obs_i, line_c.head<3>(), sqrt_info, residuals, &jaco_e_n);
  const Mat26 jaco_e_Lb = throughInvT(jaco_e_n, Rbc, tbc);

  if (jacobians[0]) writePose(jaco_e_Lb * fromPoseJacobian(line_w, Rwb, twb), jacobians[0]);
  if (jacobians[1]) {
    Mat26 j;
    j.noalias() = jaco_e_n * fromPoseJacobian(line_b, Rbc, tbc).topRows<3>();
    writePose(j, jacobians[1]);
  }
  if (want_line) {
    // ∂r/∂L_w = ∂r/∂L_b · T⁻¹(Rwb, twb).
    Eigen::Map<LineJacobian> J(jacobians[2]);
    const Mat26 jaco_e_Lw = jaco_e_Lb * transformInvT(Rwb, twb);
    J = jaco_e_Lw * jaco_Lw_orth;
  }
  return true;
}

lineProjectionFactor_incamera::lineProjectionFactor_incamera(const Eigen::Vector4d& _obs_i) : obs_i(_obs_i) {}

// L_ci = orth block, L_bi = T(Rbc, tbc) · L_ci, L_w = T(Rwbi, twbi) · L_bi,
// L_bj = T⁻¹(Rwbj, twbj) · L_w, L_cj = T⁻¹(Rbc, tbc) · L_bj = T(Rcjci, tcjci) · L_ci with
//   Rbjbi = Rwbjᵀ · Rwbi,  Rcjci = Rbcᵀ · Rbjbi · Rbc,
//   tcjci = Rbcᵀ · (Rwbjᵀ · (Rwbi · tbc + twbi − twbj) − tbc).
//   pose i: ∂r/∂Lcj · T⁻¹(Rwcj, twcj) · ∂L_w/∂(δtwbi, δθwbi), Rwcj = Rwbj · Rbc, twcj = Rwbj · tbc + twbj
//   pose j: ∂r/∂Lcj · T⁻¹(Rbc, tbc) · ∂L_bj/∂(δtwbj, δθwbj)
//   extrinsic: with ncj = Rcjci · nci + [tcjci]× · Rcjci · dci, vcj = Rcjci · dci, and the extrinsic
//     entering both sides (Rbc → Rbc · (I + [δθ]×), tbc → tbc + δt):
//     ∂ncj/∂δt = −Rbcᵀ · Rbjbi · [Rbc · dci]× + Rbcᵀ · [Rbjbi · Rbc · dci]×,
//     ∂ncj/∂δθ = [Rcjci · nci]× − Rcjci · [nci]× + [K · dci]× − K · [dci]×,  K = [tcjci]× · Rcjci,
//     ∂vcj/∂δt = 0,  ∂vcj/∂δθ = [Rcjci · dci]× − Rcjci · [dci]×
//   line: ∂r/∂Lcj · T(Rcjci, tcjci) · ∂L_ci/∂orth
bool lineProjectionFactor_incamera::Evaluate(double const* const* parameters, double* residuals,
                                             double** jacobians) const {
  // The weight is fixed to the identity; the static is never read or written here.
  const Eigen::Matrix2d weight = Eigen::Matrix2d::Identity();
  const Eigen::Vector3d twbi = vec3(parameters[0]);
  const Eigen::Matrix3d Rwbi = rotation(parameters[0]);
  const Eigen::Vector3d twbj = vec3(parameters[1]);
  const Eigen::Matrix3d Rwbj = rotation(parameters[1]);
  const Eigen::Vector3d tbc = vec3(parameters[2]);
  const Eigen::Matrix3d Rbc = rotation(parameters[2]);

  Line6 line_ci;
  Mat64 jaco_Lc_orth;
  const bool want_line = jacobians && jacobians[3];
  orthToPlk(parameters[3], &line_ci, want_line ? &jaco_Lc_orth : nullptr);
  const Line6 line_bi = plkToPose(line_ci, Rbc, tbc);
  const Line6 line_w = plkToPose(line_bi, Rwbi, twbi);
  const Line6 line_bj = plkFromPose(line_w, Rwbj, twbj);
  const Line6 line_cj = plkFromPose(line_bj, Rbc, tbc);

  if (!jacobians) {
    endpointDistances(obs_i, line_cj.head<3>(), weight, residuals, nullptr);
    return true;
  }
  Mat23 jaco_e_n;
  endpointDistances(obs_i, line_cj.head<3>(), weight, residuals, &jaco_e_n);
  const Mat26 jaco_e_Lbj = throughInvT(jaco_e_n, Rbc, tbc);

  if (jacobians[0]) {
    const Eigen::Vector3d nbi = line_bi.head<3>();
    const Eigen::Vector3d dbi = line_bi.tail<3>();
    const Eigen::Matrix3d Rwbi_dbi_x = Rwbi * skew(dbi);
    Mat66 jaco_Lw_pose;
    jaco_Lw_pose << -skew(Rwbi * dbi), -Rwbi * skew(nbi) - skew(twbi) * Rwbi_dbi_x, Eigen::Matrix3d::Zero(),
        -Rwbi_dbi_x;
    const Mat26 jaco_e_Lw = jaco_e_Lbj * transformInvT(Rwbj, twbj);
    writePose(jaco_e_Lw * jaco_Lw_pose, jacobians[0]);
  }
  if (jacobians[1]) writePose(jaco_e_Lbj * fromPoseJacobian(line_w, Rwbj, twbj), jacobians[1]);

  if (jacobians[2] || want_line) {
    const Eigen::Matrix3d Rbjbi = Rwbj.transpose() * Rwbi;
    const Eigen::Matrix3d Rcjci = Rbc.transpose() * Rbjbi * Rbc;
    const Eigen::Vector3d tcjci = Rbc.transpose() * (Rwbj.transpose() * (Rwbi * tbc + twbi - twbj) - tbc);
    const Eigen::Vector3d nci = line_ci.head<3>();
    const Eigen::Vector3d dci = line_ci.tail<3>();
    if (jacobians[2]) {
      const Eigen::Matrix3d K = skew(tcjci) * Rcjci;
      const Eigen::Vector3d Rbc_dci = Rbc * dci;
      Mat66 jaco_Lc_ex;
      jaco_Lc_ex << -Rbc.transpose() * Rbjbi * skew(Rbc_dci) + Rbc.transpose() * skew(Rbjbi * Rbc_dci),
          skew(Rcjci * nci) - Rcjci * skew(nci) + skew(K * dci) - K * skew(dci), Eigen::Matrix3d::Zero(),
          skew(Rcjci * dci) - Rcjci * skew(dci);
      Mat26 j;
      j.noalias() = jaco_e_n * jaco_Lc_ex.topRows<3>();
      writePose(j, jacobians[2]);
    }
    if (want_line) {
      Eigen::Map<LineJacobian> J(jacobians[3]);
      Mat26 jaco_e_Lci;
      jaco_e_Lci.noalias() = jaco_e_n * transformT(Rcjci, tcjci).topRows<3>();
      J = jaco_e_Lci * jaco_Lc_orth;
    }
  }
  return true;
}

lineProjectionFactor_instartframe::lineProjectionFactor_instartframe(const Eigen::Vector4d& _obs_i)
    : obs_i(_obs_i) {}

// L_c = orth block; line: ∂r/∂Lc · ∂L_c/∂orth. The residual reads only nc = w1 · u1, so with
// the n rows of the orthonormal Jacobian the line Jacobian row k is
//   (0, −w1 · j_k · u3, w1 · j_k · u2, −w2 · j_k · u1),  j_k the row k of ∂r/∂nc.
// Written out in scalars, since the sincos calls are most of the cost of this factor:
// - e_k / l is homogeneous of degree 0 in nc, so j_k · nc = 0 and the φ column vanishes; a
//   positive w1 drops out of every entry. cos φ > 0 for |φ| ≤ π/2, the range Plus returns, so
//   there w1 = 1 serves; outside it cos φ supplies the sign (and passes a NaN on).
// - u1 = (c2 · c3, c2 · s3, −s2) has u1.x² + u1.y² = c2², so l = |w1 · c2|, and with
//   q_k = x_k · c3 + y_k · s3 the numerator is e_k = w1 · (c2 · q_k − s2).
// - U = Rz(θz) · Ry(θy) · Rx(θx) gives u2 = c1 · a + s1 · b and u3 = c1 · b − s1 · a with
//   a = Rz · Ry · e2 = (−s3, c3, 0) and b = Rz · Ry · e3 = (s2 · c3, s2 · s3, c2). Expanding j_k:
//   w1 · j_k · a = w1 · (y_k · c3 − x_k · s3) / l   (nc.x · a.x + nc.y · a.y = 0),
//   w1 · j_k · b = sign(w1 · c2) / c2²              (the same for both endpoints),
//   so row k = (0, s1 · A_k − c1 · B, c1 · A_k + s1 · B, 0), A_k = w1 · j_k · a, B = w1 · j_k · b.
// l = 0 (c2 = 0: the line lies in the plane z = 0) divides by zero, as in the general form.
// The weight is the identity, so no weighting is applied; the static is never read or written.
bool lineProjectionFactor_instartframe::Evaluate(double const* const* parameters, double* residuals,
                                                 double** jacobians) const {
  const double* orth = parameters[0];
  double s2, c2, s3, c3;
  sincos(orth[1], &s2, &c2);
  sincos(orth[2], &s3, &c3);
  const double w1 = std::abs(orth[3]) <= M_PI_2 ? 1.0 : std::cos(orth[3]);
  const double g = w1 * c2;
  const double inv_l = 1.0 / std::abs(g);
  const double q1 = obs_i(0) * c3 + obs_i(1) * s3;
  const double q2 = obs_i(2) * c3 + obs_i(3) * s3;
  residuals[0] = w1 * (c2 * q1 - s2) * inv_l;
  residuals[1] = w1 * (c2 * q2 - s2) * inv_l;
  if (!jacobians || !jacobians[0]) return true;

  double s1, c1;
  sincos(orth[0], &s1, &c1);
  const double a1 = w1 * (obs_i(1) * c3 - obs_i(0) * s3) * inv_l;
  const double a2 = w1 * (obs_i(3) * c3 - obs_i(2) * s3) * inv_l;
  const double b = g * inv_l / (c2 * c2);
  Eigen::Map<LineJacobian> J(jacobians[0]);
  J << 0.0, s1 * a1 - c1 * b, c1 * a1 + s1 * b, 0.0,
      0.0, s1 * a2 - c1 * b, c1 * a2 + s1 * b, 0.0;
  return true;
}
