// IMU factor; the residual and every Jacobian are derived in the header.
#include "host/imu_factor.h"

#include "factor/integration_base.h"
#include "parameters.h"
#include "utility/utility.h"

namespace {

typedef Eigen::Matrix<double, 4, 4> Matrix4d;

// x ⊗ y = quatLeft(x) · y = quatRight(y) · x, quaternions as (w, x, y, z) columns.
Matrix4d quatLeft(const Eigen::Quaterniond& q) {
  // Index 0 is the scalar w and 1 to 3 the vector part, so the lower-right 3 × 3 block taken below
  // maps a vector part to a vector part.
  Matrix4d m;
  m(0, 0) = q.w();
  m.block<1, 3>(0, 1) = -q.vec().transpose();
  m.block<3, 1>(1, 0) = q.vec();
  m.block<3, 3>(1, 1) = q.w() * Eigen::Matrix3d::Identity() + Utility::skewSymmetric(q.vec());
  return m;
}

// Differs from quatLeft only in the sign of the cross-product term, because swapping the factors
// of a quaternion product flips that term alone.
Matrix4d quatRight(const Eigen::Quaterniond& q) {
  Matrix4d m;
  m(0, 0) = q.w();
  m.block<1, 3>(0, 1) = -q.vec().transpose();
  m.block<3, 1>(1, 0) = q.vec();
  m.block<3, 3>(1, 1) = q.w() * Eigen::Matrix3d::Identity() - Utility::skewSymmetric(q.vec());
  return m;
}

}  // namespace

// The covariance must be final and invertible here: samples integrated afterwards change the
// residual but not this weight.
ImuFactor::ImuFactor(IntegrationBase* _pre_integration) : pre_integration(_pre_integration) {
  const Eigen::Matrix<double, 15, 15> information = pre_integration->covariance.inverse();
  // In one dimension, a variance of 0.04 gives information 25 and weight 5, so an error of one
  // standard deviation, 0.2, becomes a residual of 1.
  sqrt_info = Eigen::LLT<Eigen::Matrix<double, 15, 15>>(information).matrixL().transpose();
}

bool ImuFactor::Evaluate(double const* const* parameters, double* residuals, double** jacobians) const {
  const Eigen::Vector3d Pi(parameters[0][0], parameters[0][1], parameters[0][2]);
  // The block stores x, y, z, w at 3 to 6 while Eigen's constructor takes w first, hence index 6
  // in front.
  const Eigen::Quaterniond Qi(parameters[0][6], parameters[0][3], parameters[0][4], parameters[0][5]);
  const Eigen::Vector3d Vi(parameters[1][0], parameters[1][1], parameters[1][2]);
  const Eigen::Vector3d Bai(parameters[1][3], parameters[1][4], parameters[1][5]);
  const Eigen::Vector3d Bgi(parameters[1][6], parameters[1][7], parameters[1][8]);
  const Eigen::Vector3d Pj(parameters[2][0], parameters[2][1], parameters[2][2]);
  const Eigen::Quaterniond Qj(parameters[2][6], parameters[2][3], parameters[2][4], parameters[2][5]);
  const Eigen::Vector3d Vj(parameters[3][0], parameters[3][1], parameters[3][2]);
  const Eigen::Vector3d Baj(parameters[3][3], parameters[3][4], parameters[3][5]);
  const Eigen::Vector3d Bgj(parameters[3][6], parameters[3][7], parameters[3][8]);

  Eigen::Map<Eigen::Matrix<double, 15, 1>> residual(residuals);
  residual = sqrt_info * pre_integration->evaluate(Pi, Qi, Vi, Bai, Bgi, Pj, Qj, Vj, Baj, Bgj);
  // Tested before any Jacobian is written; the residual array already holds the non-finite values
  // at this point.
  if (!residual.allFinite()) return false;
  // Ceres passes a null array when it needs only the cost.
  if (!jacobians) return true;

  const IntegrationBase& pre = *pre_integration;
  const double sum_dt = pre.sum_dt;
  const Eigen::Matrix3d dp_dba = pre.jacobian.block<3, 3>(O_P, O_BA);
  const Eigen::Matrix3d dp_dbg = pre.jacobian.block<3, 3>(O_P, O_BG);
  const Eigen::Matrix3d dq_dbg = pre.jacobian.block<3, 3>(O_R, O_BG);
  const Eigen::Matrix3d dv_dba = pre.jacobian.block<3, 3>(O_V, O_BA);
  const Eigen::Matrix3d dv_dbg = pre.jacobian.block<3, 3>(O_V, O_BG);

  const Eigen::Matrix3d Ri_t = Qi.inverse().toRotationMatrix();
  const Eigen::Quaterniond e = Qi.inverse() * Qj;
  const Eigen::Vector3d u = dq_dbg * (Bgi - pre.linearized_bg);
  // The product is not of unit length for u ≠ 0; inverse() divides by the squared norm, which puts
  // the factor s(u) into corrected_inv.
  const Eigen::Quaterniond corrected = pre.delta_q * Utility::deltaQ(u);
  const Eigen::Quaterniond corrected_inv = corrected.inverse();
  const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();

  // Ceres leaves an entry null when it does not want that block's Jacobian, for example for a
  // constant block.
  if (jacobians[0]) {
    Eigen::Map<Eigen::Matrix<double, 15, 7, Eigen::RowMajor>> d_r_d_pose_i(jacobians[0]);
    // Only the non-zero blocks are assigned below, so everything else, including the seventh
    // column, relies on this.
    d_r_d_pose_i.setZero();
    d_r_d_pose_i.block<3, 3>(O_P, O_P) = -Ri_t;
    d_r_d_pose_i.block<3, 3>(O_P, O_R) =
        Utility::skewSymmetric(Ri_t * (0.5 * G * sum_dt * sum_dt + Pj - Pi - Vi * sum_dt));
    // Perturbing Qi puts (1, −δθ/2) between c⁻¹ and e, which gives the minus sign; the 2 of the
    // residual cancels the half.
    d_r_d_pose_i.block<3, 3>(O_R, O_R) = -(quatLeft(corrected_inv) * quatRight(e)).bottomRightCorner<3, 3>();
    d_r_d_pose_i.block<3, 3>(O_V, O_R) = Utility::skewSymmetric(Ri_t * (G * sum_dt + Vj - Vi));
    // Eigen evaluates this product into a temporary first, so the map may stand on both sides;
    // noalias() would break it.
    d_r_d_pose_i = sqrt_info * d_r_d_pose_i;
  }
  if (jacobians[1]) {
    Eigen::Map<Eigen::Matrix<double, 15, 9, Eigen::RowMajor>> d_r_d_sb_i(jacobians[1]);
    d_r_d_sb_i.setZero();
    d_r_d_sb_i.block<3, 3>(O_P, 0) = -Ri_t * sum_dt;
    d_r_d_sb_i.block<3, 3>(O_P, 3) = -dp_dba;
    d_r_d_sb_i.block<3, 3>(O_P, 6) = -dp_dbg;

    // r_q through c⁻¹ = s(u) · (1, −u/2) ⊗ δq⁻¹ (header).
    const Eigen::Quaterniond d = pre.delta_q.inverse() * e;
    const Matrix4d Rd = quatRight(d);
    // For |u| = 0.2 this is 1 / 1.01, about 0.990.
    const double s = 1.0 / (1.0 + 0.25 * u.squaredNorm());
    const Eigen::Vector4d h = Rd * Eigen::Vector4d(1.0, -0.5 * u.x(), -0.5 * u.y(), -0.5 * u.z());
    // Product rule on s · h: the first term differentiates h, the second uses ds/du = −½ s² uᵀ.
    const Eigen::Matrix<double, 4, 3> dq_du = -0.5 * s * Rd.rightCols<3>() - 0.5 * s * s * h * u.transpose();
    d_r_d_sb_i.block<3, 3>(O_R, 6) = 2.0 * dq_du.bottomRows<3>() * dq_dbg;

    d_r_d_sb_i.block<3, 3>(O_V, 0) = -Ri_t;
    d_r_d_sb_i.block<3, 3>(O_V, 3) = -dv_dba;
    d_r_d_sb_i.block<3, 3>(O_V, 6) = -dv_dbg;
    d_r_d_sb_i.block<3, 3>(O_BA, 3) = -I;
    d_r_d_sb_i.block<3, 3>(O_BG, 6) = -I;
    d_r_d_sb_i = sqrt_info * d_r_d_sb_i;
  }
  if (jacobians[2]) {
    Eigen::Map<Eigen::Matrix<double, 15, 7, Eigen::RowMajor>> d_r_d_pose_j(jacobians[2]);
    d_r_d_pose_j.setZero();
    d_r_d_pose_j.block<3, 3>(O_P, O_P) = Ri_t;
    // The perturbation of Qj stands at the right end of the product, so one left matrix is enough
    // and no sign changes.
    d_r_d_pose_j.block<3, 3>(O_R, O_R) = quatLeft(corrected_inv * e).bottomRightCorner<3, 3>();
    d_r_d_pose_j = sqrt_info * d_r_d_pose_j;
  }
  if (jacobians[3]) {
    Eigen::Map<Eigen::Matrix<double, 15, 9, Eigen::RowMajor>> d_r_d_sb_j(jacobians[3]);
    d_r_d_sb_j.setZero();
    // The position rows stay zero because r_p uses the velocity of frame i only.
    d_r_d_sb_j.block<3, 3>(O_V, 0) = Ri_t;
    d_r_d_sb_j.block<3, 3>(O_BA, 3) = I;
    d_r_d_sb_j.block<3, 3>(O_BG, 6) = I;
    d_r_d_sb_j = sqrt_info * d_r_d_sb_j;
  }
  return true;
}
