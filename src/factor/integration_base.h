// IMU pre-integration between two camera frames: position, velocity and rotation change in the
// body frame of the interval's first sample, linearised at fixed accelerometer and gyroscope
// biases, with the 15 × 15 Jacobian and covariance of the error state (StateOrder: δp, δθ, δv,
// δba, δbg). The host constructs one record per frame interval and feeds it every sample with
// push_back; the initialization re-integrates with new biases through repropagate.
//
// Accelerometer model: acc = Rᵀ · (a_w + G) + ba, gyroscope gyr = ω_b + bg, with G the
// gravity of the settings (positive up, (0, 0, 9.8)). Hence, over an interval from i to j of
// length Δt,
//   delta_p ≈ R_iᵀ · (P_j − P_i − V_i · Δt + ½ · G · Δt²),  delta_v ≈ R_iᵀ · (V_j − V_i + G · Δt),
//   delta_q ≈ R_iᵀ · R_j.
// A rotation error δθ is a right perturbation, q ⊗ (1, δθ/2).
#pragma once

#include <vector>

#include <Eigen/Dense>

/// Pre-integrated IMU motion between two frames, with its Jacobian and covariance.
class IntegrationBase {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  IntegrationBase() = delete;
  /// _acc_0, _gyr_0: first accelerometer (m/s²) and gyroscope (rad/s) sample of the interval;
  /// _linearized_ba, _linearized_bg: the biases to integrate at. noise is filled from ACC_N,
  /// GYR_N, ACC_W, GYR_W as they are at construction.
  IntegrationBase(const Eigen::Vector3d& _acc_0, const Eigen::Vector3d& _gyr_0,
                  const Eigen::Vector3d& _linearized_ba, const Eigen::Vector3d& _linearized_bg);

  /// Stores a sample (step length in seconds, accelerometer, gyroscope) and integrates it.
  void push_back(double _dt, const Eigen::Vector3d& _acc, const Eigen::Vector3d& _gyr) {
    dt_buf.push_back(_dt);
    acc_buf.push_back(_acc);
    gyr_buf.push_back(_gyr);
    propagate(_dt, _acc, _gyr);
  }

  /// Integrates every stored sample again from the first one, at new biases.
  void repropagate(const Eigen::Vector3d& _linearized_ba, const Eigen::Vector3d& _linearized_bg) {
    sum_dt = 0.0;
    acc_0 = linearized_acc;
    gyr_0 = linearized_gyr;
    delta_p.setZero();
    delta_q.setIdentity();
    delta_v.setZero();
    linearized_ba = _linearized_ba;
    linearized_bg = _linearized_bg;
    jacobian.setIdentity();
    covariance.setZero();
    for (int i = 0; i < static_cast<int>(dt_buf.size()); i++) propagate(dt_buf[i], acc_buf[i], gyr_buf[i]);
  }

  /// One mid-point step of length _dt from the sample (_acc_0, _gyr_0) to (_acc_1, _gyr_1),
  /// starting at (delta_p, delta_q, delta_v) with the biases given; writes the results (which
  /// must be objects distinct from the inputs) and, if update_jacobian, advances jacobian and
  /// covariance of this record. result_delta_q is not normalised.
  void midPointIntegration(double _dt, const Eigen::Vector3d& _acc_0, const Eigen::Vector3d& _gyr_0,
                           const Eigen::Vector3d& _acc_1, const Eigen::Vector3d& _gyr_1,
                           const Eigen::Vector3d& delta_p, const Eigen::Quaterniond& delta_q,
                           const Eigen::Vector3d& delta_v, const Eigen::Vector3d& linearized_ba,
                           const Eigen::Vector3d& linearized_bg, Eigen::Vector3d& result_delta_p,
                           Eigen::Quaterniond& result_delta_q, Eigen::Vector3d& result_delta_v,
                           Eigen::Vector3d& result_linearized_ba, Eigen::Vector3d& result_linearized_bg,
                           bool update_jacobian);

  /// Integrates one new sample; the Jacobian and covariance are always advanced.
  void propagate(double _dt, const Eigen::Vector3d& _acc_1, const Eigen::Vector3d& _gyr_1) {
    dt = _dt;
    acc_1 = _acc_1;
    gyr_1 = _gyr_1;
    Eigen::Vector3d result_delta_p;
    Eigen::Quaterniond result_delta_q;
    Eigen::Vector3d result_delta_v;
    Eigen::Vector3d result_linearized_ba;
    Eigen::Vector3d result_linearized_bg;
    midPointIntegration(_dt, acc_0, gyr_0, _acc_1, _gyr_1, delta_p, delta_q, delta_v, linearized_ba, linearized_bg,
                        result_delta_p, result_delta_q, result_delta_v, result_linearized_ba, result_linearized_bg,
                        true);
    delta_p = result_delta_p;
    delta_q = result_delta_q;
    delta_v = result_delta_v;
    linearized_ba = result_linearized_ba;
    linearized_bg = result_linearized_bg;
    if (delta_q.squaredNorm() > 0) delta_q.normalize();
    sum_dt += dt;
    acc_0 = acc_1;
    gyr_0 = gyr_1;
  }

  /// IMU residual between window states i and j (world positions, body-to-world rotations,
  /// world velocities, biases), in StateOrder: position, rotation (2 · vec of the quaternion
  /// error), velocity, accelerometer-bias and gyroscope-bias changes. The pre-integration is
  /// corrected to first order, through jacobian, from its linearisation biases to Bai, Bgi.
  Eigen::Matrix<double, 15, 1> evaluate(const Eigen::Vector3d& Pi, const Eigen::Quaterniond& Qi,
                                        const Eigen::Vector3d& Vi, const Eigen::Vector3d& Bai,
                                        const Eigen::Vector3d& Bgi, const Eigen::Vector3d& Pj,
                                        const Eigen::Quaterniond& Qj, const Eigen::Vector3d& Vj,
                                        const Eigen::Vector3d& Baj, const Eigen::Vector3d& Bgj);

  double dt;
  Eigen::Vector3d acc_0, gyr_0;
  Eigen::Vector3d acc_1, gyr_1;

  const Eigen::Vector3d linearized_acc, linearized_gyr;
  Eigen::Vector3d linearized_ba, linearized_bg;

  Eigen::Matrix<double, 15, 15> jacobian, covariance;
  Eigen::Matrix<double, 15, 15> step_jacobian;
  Eigen::Matrix<double, 15, 18> step_V;
  Eigen::Matrix<double, 18, 18> noise;

  double sum_dt;
  Eigen::Vector3d delta_p;
  Eigen::Quaterniond delta_q;
  Eigen::Vector3d delta_v;

  std::vector<double> dt_buf;
  std::vector<Eigen::Vector3d> acc_buf;
  std::vector<Eigen::Vector3d> gyr_buf;
};
