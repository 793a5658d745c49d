#include "factor/projection_factor.h"

#include <cmath>
#include <iostream>

#include "utility/tic_toc.h"
#include "utility/utility.h"

Eigen::Matrix2d ProjectionFactor::sqrt_info = Eigen::Matrix2d::Zero();
double ProjectionFactor::sum_t = 0.0;

namespace {

// sum_t is written by every evaluation and the solver may evaluate on several threads: add
// with a compare-and-swap loop on the double itself so its type stays a plain double.
void atomicAdd(double* target, double value) {
  double expected;
  __atomic_load(target, &expected, __ATOMIC_RELAXED);
  double desired = expected + value;
  while (!__atomic_compare_exchange(target, &expected, &desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    desired = expected + value;
  }
}

}  // namespace

ProjectionFactor::ProjectionFactor(const Eigen::Vector3d& _pts_i, const Eigen::Vector3d& _pts_j)
    : pts_i(_pts_i), pts_j(_pts_j) {
  Eigen::Vector3d a = pts_j;
  if (a.squaredNorm() > 0) a.normalize();
  Eigen::Vector3d tmp(0, 0, 1);
  if (a == tmp) tmp << 1, 0, 0;
  // b1 = tmp minus its component along a; for a = −z this is zero and the base stays zero.
  Eigen::Vector3d b1 = tmp - a * (a.transpose() * tmp);
  if (b1.squaredNorm() > 0) b1.normalize();
  const Eigen::Vector3d b2 = a.cross(b1);
  tangent_base.row(0) = b1.transpose();
  tangent_base.row(1) = b2.transpose();
}

// Chain, with Ri, Rj, ric the rotations of Qi, Qj, qic:
//   P_ci = pts_i / λ,  P_bi = ric · P_ci + tic,  P_w = Ri · P_bi + Pi,
//   P_bj = Rjᵀ · (P_w − Pj),  P_cj = ricᵀ · (P_bj − tic).
// r = S · B · (u(P_cj) − u(pts_j)),  u(x) = x / |x|,  S = sqrt_info,  B = tangent_base.
// ∂u/∂P_cj = I / n − x · xᵀ / n³ (x = P_cj, n = |x|), so every block's Jacobian is
// reduce · ∂P_cj/∂(block) with reduce = S · B · ∂u/∂P_cj, and with a right increment
// R → R · (I + [δθ]×):
//   pose i:   ∂P_cj/∂δpi = ricᵀ · Rjᵀ,   ∂P_cj/∂δθi = −ricᵀ · Rjᵀ · Ri · [P_bi]×
//   pose j:   ∂P_cj/∂δpj = −ricᵀ · Rjᵀ,  ∂P_cj/∂δθj = ricᵀ · [P_bj]×
//   extrinsic: ∂P_cj/∂δtic = ricᵀ · (Rjᵀ · Ri − I),
//              ∂P_cj/∂δθic = −T · [P_ci]× + [T · P_ci]× + [ricᵀ · (Rjᵀ · (Ri · tic + Pi − Pj) − tic)]×,
//              T = ricᵀ · Rjᵀ · Ri · ric
//   depth:    ∂P_cj/∂λ = −T · pts_i / λ².
bool ProjectionFactor::Evaluate(double const* const* parameters, double* residuals, double** jacobians) const {
  TicToc tic_toc;
  const Eigen::Vector3d Pi(parameters[0][0], parameters[0][1], parameters[0][2]);
  const Eigen::Quaterniond Qi(parameters[0][6], parameters[0][3], parameters[0][4], parameters[0][5]);
  const Eigen::Vector3d Pj(parameters[1][0], parameters[1][1], parameters[1][2]);
  const Eigen::Quaterniond Qj(parameters[1][6], parameters[1][3], parameters[1][4], parameters[1][5]);
  const Eigen::Vector3d tic(parameters[2][0], parameters[2][1], parameters[2][2]);
  const Eigen::Quaterniond qic(parameters[2][6], parameters[2][3], parameters[2][4], parameters[2][5]);
  const double inv_dep_i = parameters[3][0];

  const Eigen::Vector3d pts_camera_i = pts_i / inv_dep_i;
  const Eigen::Vector3d pts_imu_i = qic * pts_camera_i + tic;
  const Eigen::Vector3d pts_w = Qi * pts_imu_i + Pi;
  const Eigen::Vector3d pts_imu_j = Qj.inverse() * (pts_w - Pj);
  const Eigen::Vector3d pts_camera_j = qic.inverse() * (pts_imu_j - tic);

  Eigen::Map<Eigen::Vector2d> residual(residuals);
  residual = sqrt_info * (tangent_base * (pts_camera_j.normalized() - pts_j.normalized()));

  if (jacobians) {
    const Eigen::Matrix3d Ri = Qi.toRotationMatrix();
    const Eigen::Matrix3d Rj = Qj.toRotationMatrix();
    const Eigen::Matrix3d ric = qic.toRotationMatrix();
    const Eigen::Matrix3d ric_t_Rj_t = ric.transpose() * Rj.transpose();

    const double norm = pts_camera_j.norm();
    const double norm3 = std::pow(norm, 3);
    const Eigen::Matrix3d norm_jaco =
        Eigen::Matrix3d::Identity() / norm - pts_camera_j * pts_camera_j.transpose() / norm3;
    const Eigen::Matrix<double, 2, 3> reduce = sqrt_info * tangent_base * norm_jaco;

    if (jacobians[0]) {
      Eigen::Map<Eigen::Matrix<double, 2, 7, Eigen::RowMajor>> d_r_d_pose_i(jacobians[0]);
      Eigen::Matrix<double, 3, 6> jaco_i;
      jaco_i.leftCols<3>() = ric_t_Rj_t;
      jaco_i.rightCols<3>() = ric_t_Rj_t * Ri * -Utility::skewSymmetric(pts_imu_i);
      d_r_d_pose_i.leftCols<6>() = reduce * jaco_i;
      d_r_d_pose_i.rightCols<1>().setZero();
    }
    if (jacobians[1]) {
      Eigen::Map<Eigen::Matrix<double, 2, 7, Eigen::RowMajor>> d_r_d_pose_j(jacobians[1]);
      Eigen::Matrix<double, 3, 6> jaco_j;
      jaco_j.leftCols<3>() = -ric_t_Rj_t;
      jaco_j.rightCols<3>() = ric.transpose() * Utility::skewSymmetric(pts_imu_j);
      d_r_d_pose_j.leftCols<6>() = reduce * jaco_j;
      d_r_d_pose_j.rightCols<1>().setZero();
    }
    if (jacobians[2]) {
      Eigen::Map<Eigen::Matrix<double, 2, 7, Eigen::RowMajor>> d_r_d_ex(jacobians[2]);
      const Eigen::Matrix3d tmp_r = ric_t_Rj_t * Ri * ric;
      Eigen::Matrix<double, 3, 6> jaco_ex;
      jaco_ex.leftCols<3>() = ric.transpose() * (Rj.transpose() * Ri - Eigen::Matrix3d::Identity());
      jaco_ex.rightCols<3>() =
          -tmp_r * Utility::skewSymmetric(pts_camera_i) + Utility::skewSymmetric(tmp_r * pts_camera_i) +
          Utility::skewSymmetric(ric.transpose() * (Rj.transpose() * (Ri * tic + Pi - Pj) - tic));
      d_r_d_ex.leftCols<6>() = reduce * jaco_ex;
      d_r_d_ex.rightCols<1>().setZero();
    }
    if (jacobians[3]) {
      Eigen::Map<Eigen::Vector2d> d_r_d_inv_dep(jacobians[3]);
      d_r_d_inv_dep = reduce * ric_t_Rj_t * Ri * ric * pts_i * (-1.0 / (inv_dep_i * inv_dep_i));
    }
  }
  atomicAdd(&sum_t, tic_toc.toc());
  return true;
}

void ProjectionFactor::check(double** parameters) {
  double res[2];
  double jaco[4][2 * 7];
  double* jacobians[4] = {jaco[0], jaco[1], jaco[2], jaco[3]};
  Evaluate(parameters, res, jacobians);
  std::cout << "check begins" << std::endl;
  std::cout << "my" << std::endl;
  std::cout << Eigen::Map<Eigen::Matrix<double, 1, 2>>(res) << std::endl << std::endl;
  std::cout << Eigen::Map<Eigen::Matrix<double, 2, 7, Eigen::RowMajor>>(jaco[0]) << std::endl << std::endl;
  std::cout << Eigen::Map<Eigen::Matrix<double, 2, 7, Eigen::RowMajor>>(jaco[1]) << std::endl << std::endl;
  std::cout << Eigen::Map<Eigen::Matrix<double, 2, 7, Eigen::RowMajor>>(jaco[2]) << std::endl << std::endl;
  std::cout << Eigen::Map<Eigen::Vector2d>(jaco[3]) << std::endl << std::endl;

  Eigen::Vector3d Pi(parameters[0][0], parameters[0][1], parameters[0][2]);
  Eigen::Quaterniond Qi(parameters[0][6], parameters[0][3], parameters[0][4], parameters[0][5]);
  Eigen::Vector3d Pj(parameters[1][0], parameters[1][1], parameters[1][2]);
  Eigen::Quaterniond Qj(parameters[1][6], parameters[1][3], parameters[1][4], parameters[1][5]);
  Eigen::Vector3d tic(parameters[2][0], parameters[2][1], parameters[2][2]);
  Eigen::Quaterniond qic(parameters[2][6], parameters[2][3], parameters[2][4], parameters[2][5]);
  double inv_dep_i = parameters[3][0];

  // Planar reprojection error: the projection onto the image plane z = 1 of camera j.
  auto planar = [this](const Eigen::Vector3d& Pi_, const Eigen::Quaterniond& Qi_, const Eigen::Vector3d& Pj_,
                       const Eigen::Quaterniond& Qj_, const Eigen::Vector3d& tic_, const Eigen::Quaterniond& qic_,
                       double inv_dep) {
    const Eigen::Vector3d pts_camera_i = pts_i / inv_dep;
    const Eigen::Vector3d pts_imu_i = qic_ * pts_camera_i + tic_;
    const Eigen::Vector3d pts_w = Qi_ * pts_imu_i + Pi_;
    const Eigen::Vector3d pts_imu_j = Qj_.inverse() * (pts_w - Pj_);
    const Eigen::Vector3d pts_camera_j = qic_.inverse() * (pts_imu_j - tic_);
    const double dep_j = pts_camera_j.z();
    const Eigen::Vector2d r = (pts_camera_j / dep_j).head<2>() - pts_j.head<2>();
    return Eigen::Vector2d(sqrt_info * r);
  };
  const Eigen::Vector2d residual = planar(Pi, Qi, Pj, Qj, tic, qic, inv_dep_i);
  std::cout << "num" << std::endl;
  std::cout << residual.transpose() << std::endl;

  const double eps = 1e-6;
  Eigen::Matrix<double, 2, 19> num_jacobian;
  for (int k = 0; k < 19; k++) {
    Eigen::Vector3d Pi_ = Pi, Pj_ = Pj, tic_ = tic;
    Eigen::Quaterniond Qi_ = Qi, Qj_ = Qj, qic_ = qic;
    double inv_dep_ = inv_dep_i;
    const int a = k / 3, b = k % 3;
    const Eigen::Vector3d delta = Eigen::Vector3d(b == 0, b == 1, b == 2) * eps;
    if (a == 0)
      Pi_ += delta;
    else if (a == 1)
      Qi_ = Qi_ * Utility::deltaQ(delta);
    else if (a == 2)
      Pj_ += delta;
    else if (a == 3)
      Qj_ = Qj_ * Utility::deltaQ(delta);
    else if (a == 4)
      tic_ += delta;
    else if (a == 5)
      qic_ = qic_ * Utility::deltaQ(delta);
    else if (a == 6)
      inv_dep_ += delta.x();
    const Eigen::Vector2d tmp_residual = planar(Pi_, Qi_, Pj_, Qj_, tic_, qic_, inv_dep_);
    num_jacobian.col(k) = (tmp_residual - residual) / eps;
  }
  std::cout << num_jacobian << std::endl;
}
