#include "factor/integration_base.h"

#include "parameters.h"
#include "utility/utility.h"

IntegrationBase::IntegrationBase(const Eigen::Vector3d& _acc_0, const Eigen::Vector3d& _gyr_0,
                                 const Eigen::Vector3d& _linearized_ba, const Eigen::Vector3d& _linearized_bg)
    : dt(0.0),
      acc_0(_acc_0),
      gyr_0(_gyr_0),
      acc_1(_acc_0),
      gyr_1(_gyr_0),
      linearized_acc(_acc_0),
      linearized_gyr(_gyr_0),
      linearized_ba(_linearized_ba),
      linearized_bg(_linearized_bg),
      jacobian(Eigen::Matrix<double, 15, 15>::Identity()),
      covariance(Eigen::Matrix<double, 15, 15>::Zero()),
      step_jacobian(Eigen::Matrix<double, 15, 15>::Identity()),
      step_V(Eigen::Matrix<double, 15, 18>::Zero()),
      noise(Eigen::Matrix<double, 18, 18>::Zero()),
      sum_dt(0.0),
      delta_p(Eigen::Vector3d::Zero()),
      delta_q(Eigen::Quaterniond::Identity()),
      delta_v(Eigen::Vector3d::Zero()) {
  // Columns: accelerometer and gyroscope white noise at the step's start, the same at its end,
  // accelerometer-bias walk, gyroscope-bias walk.
  const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
  noise.block<3, 3>(0, 0) = (ACC_N * ACC_N) * I;
  noise.block<3, 3>(3, 3) = (GYR_N * GYR_N) * I;
  noise.block<3, 3>(6, 6) = (ACC_N * ACC_N) * I;
  noise.block<3, 3>(9, 9) = (GYR_N * GYR_N) * I;
  noise.block<3, 3>(12, 12) = (ACC_W * ACC_W) * I;
  noise.block<3, 3>(15, 15) = (GYR_W * GYR_W) * I;
}

// Mid-point step over dt, with R(q) the polynomial rotation matrix of q (not normalised):
//   ω = ½ (gyr_0 + gyr_1) − bg,  q' = q ⊗ (1, ω·dt/2),
//   a = ½ (R(q) · (acc_0 − ba) + R(q') · (acc_1 − ba)),
//   p' = p + v · dt + ½ · a · dt²,  v' = v + a · dt.
// Error-state step x' = F · x + V · n with x = (δp, δθ, δv, δba, δbg) and n the 18 noise terms
// (acc and gyr at the start, at the end, bias walks); K = I − [ω]× · dt is the first-order turn
// of a right rotation error over the step, R0 = R(q), R1 = R(q').
void IntegrationBase::midPointIntegration(double _dt, const Eigen::Vector3d& _acc_0, const Eigen::Vector3d& _gyr_0,
                                          const Eigen::Vector3d& _acc_1, const Eigen::Vector3d& _gyr_1,
                                          const Eigen::Vector3d& delta_p, const Eigen::Quaterniond& delta_q,
                                          const Eigen::Vector3d& delta_v, const Eigen::Vector3d& linearized_ba,
                                          const Eigen::Vector3d& linearized_bg, Eigen::Vector3d& result_delta_p,
                                          Eigen::Quaterniond& result_delta_q, Eigen::Vector3d& result_delta_v,
                                          Eigen::Vector3d& result_linearized_ba,
                                          Eigen::Vector3d& result_linearized_bg, bool update_jacobian) {
  const Eigen::Matrix3d R0 = delta_q.toRotationMatrix();
  const Eigen::Vector3d un_acc_0 = R0 * (_acc_0 - linearized_ba);
  const Eigen::Vector3d un_gyr = 0.5 * (_gyr_0 + _gyr_1) - linearized_bg;
  result_delta_q = delta_q * Eigen::Quaterniond(1, un_gyr(0) * _dt / 2, un_gyr(1) * _dt / 2, un_gyr(2) * _dt / 2);
  const Eigen::Matrix3d R1 = result_delta_q.toRotationMatrix();
  const Eigen::Vector3d un_acc_1 = R1 * (_acc_1 - linearized_ba);
  const Eigen::Vector3d un_acc = 0.5 * (un_acc_0 + un_acc_1);
  result_delta_p = delta_p + delta_v * _dt + 0.5 * un_acc * _dt * _dt;
  result_delta_v = delta_v + un_acc * _dt;
  result_linearized_ba = linearized_ba;
  result_linearized_bg = linearized_bg;

  if (!update_jacobian) return;

  const Eigen::Vector3d w_x = 0.5 * (_gyr_0 + _gyr_1) - linearized_bg;
  const Eigen::Vector3d a_0_x = _acc_0 - linearized_ba;
  const Eigen::Vector3d a_1_x = _acc_1 - linearized_ba;
  const Eigen::Matrix3d R_w_x = Utility::skewSymmetric(w_x);
  const Eigen::Matrix3d R_a_0_x = Utility::skewSymmetric(a_0_x);
  const Eigen::Matrix3d R_a_1_x = Utility::skewSymmetric(a_1_x);
  const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
  const Eigen::Matrix3d K = I - R_w_x * _dt;
  const double dt2 = _dt * _dt;

  Eigen::Matrix<double, 15, 15> F = Eigen::Matrix<double, 15, 15>::Zero();
  F.block<3, 3>(O_P, O_P) = I;
  F.block<3, 3>(O_P, O_R) = -0.25 * R0 * R_a_0_x * dt2 - 0.25 * R1 * R_a_1_x * K * dt2;
  F.block<3, 3>(O_P, O_V) = I * _dt;
  F.block<3, 3>(O_P, O_BA) = -0.25 * (R0 + R1) * dt2;
  F.block<3, 3>(O_P, O_BG) = -0.25 * R1 * R_a_1_x * dt2 * -_dt;
  F.block<3, 3>(O_R, O_R) = K;
  F.block<3, 3>(O_R, O_BG) = -1.0 * I * _dt;
  F.block<3, 3>(O_V, O_R) = -0.5 * R0 * R_a_0_x * _dt - 0.5 * R1 * R_a_1_x * K * _dt;
  F.block<3, 3>(O_V, O_V) = I;
  F.block<3, 3>(O_V, O_BA) = -0.5 * (R0 + R1) * _dt;
  F.block<3, 3>(O_V, O_BG) = -0.5 * R1 * R_a_1_x * _dt * -_dt;
  F.block<3, 3>(O_BA, O_BA) = I;
  F.block<3, 3>(O_BG, O_BG) = I;

  Eigen::Matrix<double, 15, 18> V = Eigen::Matrix<double, 15, 18>::Zero();
  V.block<3, 3>(O_P, 0) = 0.25 * R0 * dt2;
  V.block<3, 3>(O_P, 3) = 0.25 * -R1 * R_a_1_x * dt2 * 0.5 * _dt;
  V.block<3, 3>(O_P, 6) = 0.25 * R1 * dt2;
  V.block<3, 3>(O_P, 9) = V.block<3, 3>(O_P, 3);
  V.block<3, 3>(O_R, 3) = 0.5 * I * _dt;
  V.block<3, 3>(O_R, 9) = 0.5 * I * _dt;
  V.block<3, 3>(O_V, 0) = 0.5 * R0 * _dt;
  V.block<3, 3>(O_V, 3) = 0.5 * -R1 * R_a_1_x * _dt * 0.5 * _dt;
  V.block<3, 3>(O_V, 6) = 0.5 * R1 * _dt;
  V.block<3, 3>(O_V, 9) = V.block<3, 3>(O_V, 3);
  V.block<3, 3>(O_BA, 12) = I * _dt;
  V.block<3, 3>(O_BG, 15) = I * _dt;

  jacobian = F * jacobian;
  covariance = F * covariance * F.transpose() + V * noise * V.transpose();
}

// With the biases of state i moved from the linearisation point by (dba, dbg), the
// pre-integration is corrected to first order through jacobian:
//   δq̃ = delta_q ⊗ (1, J_q,bg · dbg / 2),
//   δṽ = delta_v + J_v,ba · dba + J_v,bg · dbg,  δp̃ = delta_p + J_p,ba · dba + J_p,bg · dbg,
// and the residual compares it with the motion of the states (Δt = sum_dt):
//   r_p = Qi⁻¹ · (½ · G · Δt² + Pj − Pi − Vi · Δt) − δp̃
//   r_q = 2 · vec(δq̃⁻¹ ⊗ Qi⁻¹ ⊗ Qj)
//   r_v = Qi⁻¹ · (G · Δt + Vj − Vi) − δṽ
//   r_ba = Baj − Bai,  r_bg = Bgj − Bgi.
Eigen::Matrix<double, 15, 1> IntegrationBase::evaluate(const Eigen::Vector3d& Pi, const Eigen::Quaterniond& Qi,
                                                       const Eigen::Vector3d& Vi, const Eigen::Vector3d& Bai,
                                                       const Eigen::Vector3d& Bgi, const Eigen::Vector3d& Pj,
                                                       const Eigen::Quaterniond& Qj, const Eigen::Vector3d& Vj,
                                                       const Eigen::Vector3d& Baj, const Eigen::Vector3d& Bgj) {
  Eigen::Matrix<double, 15, 1> residuals;

  const Eigen::Matrix3d dp_dba = jacobian.block<3, 3>(O_P, O_BA);
  const Eigen::Matrix3d dp_dbg = jacobian.block<3, 3>(O_P, O_BG);
  const Eigen::Matrix3d dq_dbg = jacobian.block<3, 3>(O_R, O_BG);
  const Eigen::Matrix3d dv_dba = jacobian.block<3, 3>(O_V, O_BA);
  const Eigen::Matrix3d dv_dbg = jacobian.block<3, 3>(O_V, O_BG);

  const Eigen::Vector3d dba = Bai - linearized_ba;
  const Eigen::Vector3d dbg = Bgi - linearized_bg;

  const Eigen::Quaterniond corrected_delta_q = delta_q * Utility::deltaQ(dq_dbg * dbg);
  const Eigen::Vector3d corrected_delta_v = delta_v + dv_dba * dba + dv_dbg * dbg;
  const Eigen::Vector3d corrected_delta_p = delta_p + dp_dba * dba + dp_dbg * dbg;

  const Eigen::Quaterniond Qi_inv = Qi.inverse();
  residuals.block<3, 1>(O_P, 0) = Qi_inv * (0.5 * G * sum_dt * sum_dt + Pj - Pi - Vi * sum_dt) - corrected_delta_p;
  residuals.block<3, 1>(O_R, 0) = 2 * (corrected_delta_q.inverse() * (Qi_inv * Qj)).vec();
  residuals.block<3, 1>(O_V, 0) = Qi_inv * (G * sum_dt + Vj - Vi) - corrected_delta_v;
  residuals.block<3, 1>(O_BA, 0) = Baj - Bai;
  residuals.block<3, 1>(O_BG, 0) = Bgj - Bgi;
  return residuals;
}
