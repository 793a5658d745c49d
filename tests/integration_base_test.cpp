#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "factor/integration_base.h"
#include "parameters.h"
#include "support/imu_trajectory.h"
#include "utility/utility.h"

namespace {

using mirtal_test::ImuState;
using mirtal_test::ImuTrajectory;
using mirtal_test::preintegrate;

const Eigen::Vector3d kBa(0.08, -0.05, 0.12);
const Eigen::Vector3d kBg(0.01, -0.02, 0.015);

// Right-perturbation rotation error between two rotations: 2 · vec(a⁻¹ ⊗ b).
Eigen::Vector3d rotationError(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
  return 2 * (a.normalized().conjugate() * b.normalized()).vec();
}

struct Truth {
  Eigen::Vector3d dp, dv;
  Eigen::Quaterniond dq;
};

// True relative motion from the trajectory's closed form (see integration_base.h).
Truth relativeMotion(const ImuTrajectory& traj, double t0, double t1) {
  const ImuState i = traj.state(t0), j = traj.state(t1);
  const double T = t1 - t0;
  const Eigen::Matrix3d Ri_t = i.q.toRotationMatrix().transpose();
  return {Ri_t * (j.p - i.p - i.v * T + 0.5 * traj.gravity * T * T), Ri_t * (j.v - i.v + traj.gravity * T),
          i.q.conjugate() * j.q};
}

class IntegrationBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ACC_N = 0.08;
    GYR_N = 0.004;
    ACC_W = 0.00004;
    GYR_W = 2.0e-6;
  }
};

TEST(ImuTrajectory, SamplesFollowTheDerivativesOfTheTrajectory) {
  const ImuTrajectory traj(Eigen::Vector3d(0, 0, 9.8), kBa, kBg);
  const double h = 1e-5;
  for (double t : {0.0, 0.7, 2.3, 5.1}) {
    SCOPED_TRACE(t);
    EXPECT_LE(((traj.position(t + h) - traj.position(t - h)) / (2 * h) - traj.velocity(t)).norm(), 1e-8);
    EXPECT_LE(((traj.velocity(t + h) - traj.velocity(t - h)) / (2 * h) - traj.acceleration(t)).norm(), 1e-8);
    const Eigen::Matrix3d R = traj.rotation(t);
    const Eigen::Matrix3d W = R.transpose() * (traj.rotation(t + h) - traj.rotation(t - h)) / (2 * h);
    EXPECT_LE((W - Utility::skewSymmetric(traj.angularVelocity(t))).norm(), 1e-8);
    EXPECT_LE((traj.gyroscope(t) - traj.angularVelocity(t) - kBg).norm(), 1e-15);
    EXPECT_LE((R * (traj.accelerometer(t) - kBa) - traj.acceleration(t) - Eigen::Vector3d(0, 0, 9.8)).norm(), 1e-12);
  }
  const auto s = traj.sample(1.0, 1.5, 200);
  ASSERT_EQ(s.size(), 101u);
  EXPECT_DOUBLE_EQ(s.back().t, 1.5);
}

TEST_F(IntegrationBaseTest, MatchesTrueMotionAndConvergesWithTheRate) {
  const ImuTrajectory traj(Eigen::Vector3d(0, 0, 9.8), kBa, kBg);
  const double t0 = 1.0, t1 = 1.5;
  const Truth truth = relativeMotion(traj, t0, t1);
  double err[2][3];
  const double rates[2] = {200, 400};
  for (int r = 0; r < 2; ++r) {
    auto pre = preintegrate(traj, t0, t1, rates[r], kBa, kBg);
    EXPECT_NEAR(pre->sum_dt, t1 - t0, 1e-12);
    err[r][0] = (pre->delta_p - truth.dp).norm();
    err[r][1] = rotationError(truth.dq, pre->delta_q).norm();
    err[r][2] = (pre->delta_v - truth.dv).norm();
  }
  // The mid-point rule is second order: at 200 Hz over 0.5 s the errors are far below the
  // motion (metres, radians, m/s), and doubling the rate cuts them by about four.
  for (int m = 0; m < 3; ++m) {
    SCOPED_TRACE(m);
    EXPECT_LT(err[0][m], 1e-4);
    EXPECT_LT(err[1][m], err[0][m] / 3.0) << err[0][m] << " " << err[1][m];
  }
}

TEST_F(IntegrationBaseTest, JacobianMatchesDifferencesInTheBiases) {
  const ImuTrajectory traj(Eigen::Vector3d(0, 0, 9.8), kBa, kBg);
  auto pre = preintegrate(traj, 1.0, 1.5, 200, kBa, kBg);
  const Eigen::Matrix<double, 15, 15> J = pre->jacobian;
  const Eigen::Vector3d p0 = pre->delta_p, v0 = pre->delta_v;
  const Eigen::Quaterniond q0 = pre->delta_q;
  const double h = 1e-5;
  // Columns O_BA .. O_BG + 2 of rows δp, δθ, δv.
  Eigen::Matrix<double, 9, 6> numeric;
  for (int c = 0; c < 6; ++c) {
    Eigen::Matrix<double, 9, 1> d[2];
    for (int s = 0; s < 2; ++s) {
      Eigen::Matrix<double, 6, 1> db = Eigen::Matrix<double, 6, 1>::Zero();
      db[c] = s == 0 ? h : -h;
      pre->repropagate(kBa + db.head<3>(), kBg + db.tail<3>());
      d[s] << pre->delta_p - p0, rotationError(q0, pre->delta_q), pre->delta_v - v0;
    }
    numeric.col(c) = (d[0] - d[1]) / (2 * h);
  }
  Eigen::Matrix<double, 9, 6> analytic;
  analytic << J.block<3, 6>(O_P, O_BA), J.block<3, 6>(O_R, O_BA), J.block<3, 6>(O_V, O_BA);
  // The step matrices are first-order in dt, so the product agrees to a fraction of a percent
  // (about 0.15 % for the gyroscope-bias blocks here); a wrong sign or block is off by 100 %.
  for (int row = 0; row < 9; row += 3) {
    for (int col = 0; col < 6; col += 3) {
      const Eigen::Matrix3d n = numeric.block<3, 3>(row, col), a = analytic.block<3, 3>(row, col);
      EXPECT_LE((n - a).norm(), 5e-3 * n.norm() + 1e-9) << row << "," << col << "\n" << a << "\n\n" << n;
    }
  }
  const Eigen::Matrix3d dq_dba = analytic.block<3, 3>(3, 0);
  EXPECT_EQ(dq_dba.norm(), 0.0);  // rotation ignores ba
}

// Relative difference of two 3 × 3 blocks, against the larger of the two (0 if both are 0).
double blockError(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  const double scale = std::max(a.norm(), b.norm());
  return scale == 0 ? 0.0 : (a - b).norm() / scale;
}

TEST_F(IntegrationBaseTest, OneStepMatricesMatchDifferencesOfTheStep) {
  // F: derivative of one step's result in the start state and biases; V: in the four sample
  // noises (the bias walks enter as b' = b + n · dt). Errors are compared as (δp, δθ right, δv,
  // δba, δbg), 3 × 3 block by block, each against its own size, so the small dt³ blocks count
  // as much as the identities. F and V are first order in the turn of the step, |ω| · dt ≈
  // 0.014 here: blocks that are linear in the sample (positions, velocities, accelerometer
  // terms) agree to the rounding of the differences (1e-5), the rotation column to
  // (|ω| · dt)², and the gyroscope-bias column and the gyroscope-noise terms to about |ω| · dt.
  // A wrong sign or block is off by 100 %, a missing turn K or R0 for R1 by about |ω| · dt.
  const Eigen::Vector3d acc0(0.6, -0.4, 9.9), acc1(0.9, -0.1, 9.6);
  const Eigen::Vector3d gyr0(1.1, -1.8, 1.4), gyr1(1.3, -2.1, 1.2);
  const Eigen::Vector3d p(0.3, -0.2, 0.1), v(1.0, 0.5, -0.4), ba(0.05, 0.02, -0.03), bg(0.004, -0.002, 0.003);
  const Eigen::Quaterniond q(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()));
  const double dt = 0.005;

  IntegrationBase pre(acc0, gyr0, ba, bg);
  Eigen::Vector3d rp, rv, rba, rbg;
  Eigen::Quaterniond rq;
  pre.midPointIntegration(dt, acc0, gyr0, acc1, gyr1, p, q, v, ba, bg, rp, rq, rv, rba, rbg, true);
  const Eigen::Matrix<double, 15, 15> F = pre.jacobian;  // from the identity

  auto step = [&](const Eigen::Matrix<double, 15, 1>& x, const Eigen::Matrix<double, 12, 1>& n) {
    IntegrationBase scratch(acc0, gyr0, ba, bg);
    Eigen::Vector3d op, ov, oba, obg;
    Eigen::Quaterniond oq;
    const Eigen::Quaterniond qx = q * Utility::deltaQ(x.segment<3>(O_R));
    const Eigen::Vector3d bax = ba + x.segment<3>(O_BA), bgx = bg + x.segment<3>(O_BG);
    scratch.midPointIntegration(dt, acc0 + n.segment<3>(0), gyr0 + n.segment<3>(3), acc1 + n.segment<3>(6),
                                gyr1 + n.segment<3>(9), p + x.segment<3>(O_P), qx.normalized(),
                                v + x.segment<3>(O_V), bax, bgx, op, oq, ov, oba, obg, false);
    Eigen::Matrix<double, 15, 1> e;
    e << op - rp, rotationError(rq, oq), ov - rv, oba - ba, obg - bg;
    return e;
  };
  const double h = 1e-6;
  Eigen::Matrix<double, 15, 15> F_num;
  for (int c = 0; c < 15; ++c) {
    Eigen::Matrix<double, 15, 1> x = Eigen::Matrix<double, 15, 1>::Zero();
    x[c] = h;
    const auto hi = step(x, Eigen::Matrix<double, 12, 1>::Zero());
    x[c] = -h;
    const auto lo = step(x, Eigen::Matrix<double, 12, 1>::Zero());
    F_num.col(c) = (hi - lo) / (2 * h);
  }
  // Per column block of F: δp, δθ, δv, δba, δbg.
  const double f_tol[5] = {1e-5, 5e-4, 1e-5, 1e-5, 2e-2};
  for (int r = 0; r < 5; ++r) {
    for (int c = 0; c < 5; ++c) {
      const Eigen::Matrix3d a = F.block<3, 3>(3 * r, 3 * c), n = F_num.block<3, 3>(3 * r, 3 * c);
      EXPECT_LE(blockError(a, n), f_tol[c]) << "F block " << r << "," << c << "\n" << a << "\n\n" << n;
    }
  }

  Eigen::Matrix<double, 15, 18> V_num = Eigen::Matrix<double, 15, 18>::Zero();
  for (int c = 0; c < 12; ++c) {
    Eigen::Matrix<double, 12, 1> n = Eigen::Matrix<double, 12, 1>::Zero();
    n[c] = h;
    const auto hi = step(Eigen::Matrix<double, 15, 1>::Zero(), n);
    n[c] = -h;
    const auto lo = step(Eigen::Matrix<double, 15, 1>::Zero(), n);
    V_num.col(c) = (hi - lo) / (2 * h);
  }
  V_num.block<3, 3>(O_BA, 12) = Eigen::Matrix3d::Identity() * dt;
  V_num.block<3, 3>(O_BG, 15) = Eigen::Matrix3d::Identity() * dt;
  // One noise term at a time: noise = I on its block gives covariance = V_c · V_cᵀ, whose
  // off-diagonal blocks carry the relative signs of V_c's blocks.
  const double v_tol[6] = {5e-5, 1e-2, 5e-5, 1e-2, 5e-5, 5e-5};  // acc, gyr, acc, gyr, walks
  for (int c = 0; c < 6; ++c) {
    IntegrationBase one(acc0, gyr0, ba, bg);
    one.noise.setZero();
    one.noise.block<3, 3>(3 * c, 3 * c).setIdentity();
    one.midPointIntegration(dt, acc0, gyr0, acc1, gyr1, p, q, v, ba, bg, rp, rq, rv, rba, rbg, true);
    const Eigen::Matrix<double, 15, 15> C_num =
        V_num.middleCols<3>(3 * c) * V_num.middleCols<3>(3 * c).transpose();
    for (int r1 = 0; r1 < 5; ++r1) {
      for (int r2 = 0; r2 < 5; ++r2) {
        const Eigen::Matrix3d a = one.covariance.block<3, 3>(3 * r1, 3 * r2), n = C_num.block<3, 3>(3 * r1, 3 * r2);
        EXPECT_LE(blockError(a, n), v_tol[c]) << "noise " << c << ", block " << r1 << "," << r2 << "\n"
                                              << a << "\n\n" << n;
      }
    }
  }
}

TEST_F(IntegrationBaseTest, RepropagateWithTheSameBiasesReproducesTheForwardResult) {
  const ImuTrajectory traj(Eigen::Vector3d(0, 0, 9.8), kBa, kBg);
  auto pre = preintegrate(traj, 0.5, 0.6, 200, kBa, kBg);
  const IntegrationBase forward = *pre;
  pre->repropagate(kBa, kBg);
  EXPECT_EQ(pre->delta_p, forward.delta_p);
  EXPECT_EQ(pre->delta_q.coeffs(), forward.delta_q.coeffs());
  EXPECT_EQ(pre->delta_v, forward.delta_v);
  EXPECT_EQ(pre->jacobian, forward.jacobian);
  EXPECT_EQ(pre->covariance, forward.covariance);
  EXPECT_EQ(pre->sum_dt, forward.sum_dt);
  EXPECT_EQ(pre->acc_0, forward.acc_0);

  // New biases: the same as a fresh record built with them and fed the same samples.
  const Eigen::Vector3d ba2(0.1, 0.0, 0.1), bg2(0.0, 0.01, 0.0);
  pre->repropagate(ba2, bg2);
  auto fresh = preintegrate(traj, 0.5, 0.6, 200, ba2, bg2);
  EXPECT_EQ(pre->delta_p, fresh->delta_p);
  EXPECT_EQ(pre->delta_q.coeffs(), fresh->delta_q.coeffs());
  EXPECT_EQ(pre->jacobian, fresh->jacobian);
  EXPECT_EQ(pre->covariance, fresh->covariance);
  EXPECT_EQ(pre->linearized_bg, bg2);
}

TEST_F(IntegrationBaseTest, RepropagateWithNoSamplesResets) {
  IntegrationBase pre(Eigen::Vector3d(0, 0, 9.8), Eigen::Vector3d(0.1, 0, 0), kBa, kBg);
  pre.dt = 0.3;
  pre.acc_1 = Eigen::Vector3d(1, 2, 3);
  pre.delta_p = Eigen::Vector3d(1, 1, 1);
  pre.jacobian *= 2;
  pre.repropagate(kBg, kBa);
  EXPECT_EQ(pre.delta_p, Eigen::Vector3d::Zero());
  EXPECT_EQ(pre.jacobian, (Eigen::Matrix<double, 15, 15>::Identity()));
  EXPECT_EQ(pre.linearized_ba, kBg);
  EXPECT_EQ(pre.dt, 0.3);
  EXPECT_EQ(pre.acc_1, Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(pre.sum_dt, 0.0);
}

TEST_F(IntegrationBaseTest, StepEdgeCases) {
  IntegrationBase pre(Eigen::Vector3d(0.1, 0.2, 9.7), Eigen::Vector3d(0.3, -0.1, 0.2), kBa, kBg);
  pre.step_jacobian.setConstant(7);
  pre.step_V.setConstant(-3);
  const Eigen::Vector3d a1(0.2, 0.1, 9.9), g1(0.25, -0.05, 0.1);
  const Eigen::Vector3d p(1, 2, 3), v(0.1, 0.2, 0.3);
  const Eigen::Quaterniond q = Eigen::Quaterniond::UnitRandom();
  Eigen::Vector3d rp[2], rv[2], rba, rbg;
  Eigen::Quaterniond rq[2];
  const auto J0 = pre.jacobian;
  const auto C0 = pre.covariance;
  pre.midPointIntegration(0.01, pre.acc_0, pre.gyr_0, a1, g1, p, q, v, kBa, kBg, rp[0], rq[0], rv[0], rba, rbg, false);
  EXPECT_EQ(pre.jacobian, J0);
  EXPECT_EQ(pre.covariance, C0);
  pre.midPointIntegration(0.01, pre.acc_0, pre.gyr_0, a1, g1, p, q, v, kBa, kBg, rp[1], rq[1], rv[1], rba, rbg, true);
  EXPECT_EQ(rp[0], rp[1]);
  EXPECT_EQ(rq[0].coeffs(), rq[1].coeffs());
  EXPECT_EQ(rv[0], rv[1]);
  EXPECT_NE(pre.jacobian, J0);
  EXPECT_EQ(rba, kBa);
  // The product is not normalised: |q'| = sqrt(1 + |ω · dt / 2|²).
  const Eigen::Vector3d w = 0.5 * (pre.gyr_0 + g1) - kBg;
  EXPECT_NEAR(rq[0].norm(), std::sqrt(1 + (w * 0.01 / 2).squaredNorm()), 1e-15);
  EXPECT_EQ(pre.step_jacobian, (Eigen::Matrix<double, 15, 15>::Constant(7)));
  EXPECT_EQ(pre.step_V, (Eigen::Matrix<double, 15, 18>::Constant(-3)));

  // Zero step length: nothing but the samples moves.
  IntegrationBase z(Eigen::Vector3d(0.1, 0.2, 9.7), Eigen::Vector3d(0.3, -0.1, 0.2), kBa, kBg);
  z.propagate(0.01, a1, g1);
  const IntegrationBase before = z;
  z.propagate(0.0, Eigen::Vector3d(5, 5, 5), Eigen::Vector3d(1, 1, 1));
  EXPECT_EQ(z.delta_p, before.delta_p);
  EXPECT_EQ(z.delta_v, before.delta_v);
  EXPECT_LE((z.delta_q.coeffs() - before.delta_q.coeffs()).norm(), 1e-15);  // renormalised only
  EXPECT_EQ(z.jacobian, before.jacobian);
  EXPECT_EQ(z.covariance, before.covariance);
  EXPECT_EQ(z.acc_0, Eigen::Vector3d(5, 5, 5));
  EXPECT_NEAR(z.delta_q.norm(), 1.0, 1e-15);

  // Zero rate after bias removal: no turn.
  Eigen::Quaterniond rq0;
  pre.midPointIntegration(0.01, pre.acc_0, kBg, a1, kBg, p, q, v, kBa, kBg, rp[0], rq0, rv[0], rba, rbg, false);
  EXPECT_EQ(rq0.coeffs(), q.coeffs());
}

TEST_F(IntegrationBaseTest, NoiseComesFromTheSettingsInColumnOrder) {
  IntegrationBase pre(Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), kBa, kBg);
  const double expected[6] = {ACC_N * ACC_N, GYR_N * GYR_N, ACC_N * ACC_N, GYR_N * GYR_N, ACC_W * ACC_W, GYR_W * GYR_W};
  Eigen::Matrix<double, 18, 18> ref = Eigen::Matrix<double, 18, 18>::Zero();
  for (int b = 0; b < 6; ++b) ref.block<3, 3>(3 * b, 3 * b) = expected[b] * Eigen::Matrix3d::Identity();
  EXPECT_EQ(pre.noise, ref);
  EXPECT_EQ(pre.sum_dt, 0.0);
  EXPECT_EQ(pre.jacobian, (Eigen::Matrix<double, 15, 15>::Identity()));
  EXPECT_EQ(pre.covariance, (Eigen::Matrix<double, 15, 15>::Zero()));
  EXPECT_EQ(pre.linearized_ba, kBa);
}

TEST_F(IntegrationBaseTest, CovarianceIsSymmetricAndGrowsWithTime) {
  const ImuTrajectory traj(Eigen::Vector3d(0, 0, 9.8), kBa, kBg);
  auto short_pre = preintegrate(traj, 1.0, 1.1, 200, kBa, kBg);
  auto long_pre = preintegrate(traj, 1.0, 1.3, 200, kBa, kBg);
  const auto& C = long_pre->covariance;
  EXPECT_LE((C - C.transpose()).norm(), 1e-12 * C.norm());
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 15, 15>> es(C);
  EXPECT_GT(es.eigenvalues().minCoeff(), 0.0);
  for (int i = 0; i < 15; ++i) EXPECT_GT(C(i, i), short_pre->covariance(i, i));
}

TEST_F(IntegrationBaseTest, EvaluateIsZeroAtTheTrueStates) {
  const Eigen::Vector3d g(0, 0, 9.8);
  G = g;
  const ImuTrajectory traj(g, kBa, kBg);
  const double t0 = 2.0, t1 = 2.1;
  auto pre = preintegrate(traj, t0, t1, 400, kBa, kBg);
  const ImuState i = traj.state(t0), j = traj.state(t1);
  const auto r = pre->evaluate(i.p, i.q, i.v, kBa, kBg, j.p, j.q, j.v, kBa, kBg);
  EXPECT_LE(r.norm(), 1e-6) << r.transpose();

  // Linearised at wrong biases, the first-order correction to the true ones removes most of
  // the error that the wrong biases cause, in each of the position, rotation and velocity rows
  // and for each bias alone (the accelerometer bias does not turn the rotation).
  const struct {
    const char* name;
    Eigen::Vector3d dba, dbg;
  } offsets[] = {{"accelerometer bias", {0.02, -0.01, 0.015}, Eigen::Vector3d::Zero()},
                 {"gyroscope bias", Eigen::Vector3d::Zero(), {-0.003, 0.002, 0.001}}};
  for (const auto& o : offsets) {
    SCOPED_TRACE(o.name);
    const Eigen::Vector3d ba_lin = kBa + o.dba, bg_lin = kBg + o.dbg;
    auto off = preintegrate(traj, t0, t1, 400, ba_lin, bg_lin);
    const auto r_corrected = off->evaluate(i.p, i.q, i.v, kBa, kBg, j.p, j.q, j.v, kBa, kBg);
    const auto r_uncorrected = off->evaluate(i.p, i.q, i.v, ba_lin, bg_lin, j.p, j.q, j.v, ba_lin, bg_lin);
    for (int seg : {O_P, O_R, O_V}) {
      const double before = r_uncorrected.segment<3>(seg).norm(), after = r_corrected.segment<3>(seg).norm();
      if (seg == O_R && o.dbg.isZero()) {
        EXPECT_LE(after, 1e-6) << "rows " << seg;
        continue;
      }
      EXPECT_LT(after, 0.01 * before) << "rows " << seg << "\n"
                                      << r_corrected.transpose() << "\n" << r_uncorrected.transpose();
    }
  }

  // The bias rows are the plain differences of the two states' biases.
  const auto r_b = pre->evaluate(i.p, i.q, i.v, kBa, kBg, j.p, j.q, j.v, kBa + Eigen::Vector3d(1, 2, 3), kBg);
  EXPECT_LE((r_b.segment<3>(O_BA) - Eigen::Vector3d(1, 2, 3)).norm(), 1e-15);
  // A moved end position shows in the position rows, rotated into the body frame of i.
  const Eigen::Vector3d dP(0.1, -0.2, 0.3);
  const auto r_p = pre->evaluate(i.p, i.q, i.v, kBa, kBg, j.p + dP, j.q, j.v, kBa, kBg);
  EXPECT_LE((r_p.segment<3>(O_P) - r.segment<3>(O_P) - i.q.conjugate() * dP).norm(), 1e-12);
}

}  // namespace
