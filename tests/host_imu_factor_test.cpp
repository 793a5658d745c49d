// The host's IMU factor: analytic Jacobians against central differences through the pose Plus,
// and a residual that vanishes at the true states of an analytic trajectory.
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "factor/integration_base.h"
#include "factor/pose_local_parameterization.h"
#include "host/imu_factor.h"
#include "parameters.h"
#include "support/imu_trajectory.h"
#include "support/tangent_jacobian.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

class ImuFactorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ACC_N = 0.09;
    GYR_N = 6.0e-3;
    ACC_W = 3.5e-4;
    GYR_W = 2.5e-5;
    G = Eigen::Vector3d(0, 0, 9.8);
  }
};

// Pre-integration of the ideal samples of `trajectory` over [t0, t0 + length] at `rate`,
// linearised at the biases given.
IntegrationBase* preIntegrate(const mirtal_test::ImuTrajectory& trajectory, double t0, double length, double rate,
                              const Eigen::Vector3d& ba, const Eigen::Vector3d& bg) {
  const std::vector<mirtal_test::ImuState> s = trajectory.sample(t0, t0 + length, rate);
  IntegrationBase* pre = new IntegrationBase(s[0].acc, s[0].gyr, ba, bg);
  for (size_t k = 1; k < s.size(); k++) pre->push_back(s[k].t - s[k - 1].t, s[k].acc, s[k].gyr);
  return pre;
}

void setPose(double* x, const Eigen::Vector3d& p, const Eigen::Quaterniond& q) {
  x[0] = p.x(), x[1] = p.y(), x[2] = p.z();
  x[3] = q.x(), x[4] = q.y(), x[5] = q.z(), x[6] = q.w();
}

void setSpeedBias(double* x, const Eigen::Vector3d& v, const Eigen::Vector3d& ba, const Eigen::Vector3d& bg) {
  for (int k = 0; k < 3; k++) x[k] = v[k], x[3 + k] = ba[k], x[6 + k] = bg[k];
}

Eigen::Vector3d randomVector(std::mt19937& rng, double scale) {
  std::normal_distribution<double> n(0.0, scale);
  return Eigen::Vector3d(n(rng), n(rng), n(rng));
}

Eigen::Quaterniond randomRotation(std::mt19937& rng, double angle_scale) {
  const Eigen::Vector3d w = randomVector(rng, angle_scale);
  return Eigen::Quaterniond(Eigen::AngleAxisd(w.norm(), w.normalized()));
}

struct JacobianCase {
  const char* name;
  unsigned seed;
  double length;       // pre-integrated time, s
  double angle;        // spread of the random attitudes, rad
  double bias_offset;  // biases of state i away from the linearisation point
};

// Largest relative mismatch over the four blocks.
double worstMismatch(const std::vector<mirtal_test::TangentJacobian>& J) {
  double worst = 0;
  for (const mirtal_test::TangentJacobian& j : J) {
    EXPECT_TRUE(j.analytic.allFinite()) << "an entry was left unwritten\n" << j.analytic;
    worst = std::max(worst, (j.numeric - j.analytic).norm() / std::max(1.0, j.numeric.norm()));
  }
  return worst;
}

TEST_F(ImuFactorTest, JacobiansMatchDifferencesThroughPlus) {
  const JacobianCase cases[] = {
      {"short interval near the linearisation point", 1, 0.05, 0.3, 0.0},
      {"window-length interval, biases moved", 2, 0.5, 1.0, 0.05},
      {"long interval, large attitudes and bias offsets", 3, 1.0, 2.5, 0.3},
      {"attitudes near a half turn", 4, 0.2, 3.0, 0.02},
  };
  PoseLocalParameterization pose_plus;
  for (const JacobianCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(c.seed);
    const mirtal_test::ImuTrajectory trajectory(G, randomVector(rng, 0.1), randomVector(rng, 0.01));
    IntegrationBase* pre = preIntegrate(trajectory, 1.0 + c.seed, c.length, 200, trajectory.ba, trajectory.bg);
    ImuFactor factor(pre);

    // States away from the truth, so that every residual part is non-zero.
    double pose_i[7], sb_i[9], pose_j[7], sb_j[9];
    setPose(pose_i, randomVector(rng, 2.0), randomRotation(rng, c.angle));
    setPose(pose_j, randomVector(rng, 2.0), randomRotation(rng, c.angle));
    setSpeedBias(sb_i, randomVector(rng, 1.0), trajectory.ba + randomVector(rng, c.bias_offset),
                 trajectory.bg + randomVector(rng, c.bias_offset));
    setSpeedBias(sb_j, randomVector(rng, 1.0), trajectory.ba + randomVector(rng, c.bias_offset),
                 trajectory.bg + randomVector(rng, c.bias_offset));
    const std::vector<double*> p = {pose_i, sb_i, pose_j, sb_j};
    const std::vector<const ceres::LocalParameterization*> plus = {&pose_plus, nullptr, &pose_plus, nullptr};

    const std::vector<mirtal_test::TangentJacobian> J = mirtal_test::tangentJacobians(factor, p, plus, 1e-6);
    EXPECT_LE(worstMismatch(J), 1e-6);
    for (size_t k = 0; k < J.size(); k++)
      EXPECT_LE((J[k].numeric - J[k].analytic).norm(), 1e-6 * std::max(1.0, J[k].numeric.norm()))
          << "block " << k << "\n" << J[k].analytic << "\n\n" << J[k].numeric;

    // The check is sharp: one flipped sign in the rotation rows of pose i is caught.
    std::vector<mirtal_test::TangentJacobian> flipped = J;
    flipped[0].analytic.block<3, 3>(O_R, O_R) *= -1;
    EXPECT_GT(worstMismatch(flipped), 1e-3);

    const std::vector<mirtal_test::RowMatrix> raw = mirtal_test::rawJacobians(factor, p);
    mirtal_test::expectNullJacobianSkipsOnlyThatBlock(factor, p, raw);
    delete pre;
  }
}

// With ideal samples and the true biases the residual is the mid-point integration error only;
// it shrinks by about four when the rate doubles (second order).
TEST_F(ImuFactorTest, ResidualVanishesAtTheTruth) {
  const mirtal_test::ImuTrajectory trajectory(G, Eigen::Vector3d(0.05, -0.03, 0.08),
                                              Eigen::Vector3d(0.004, -0.003, 0.002));
  const double t0 = 2.0, length = 0.1;
  double raw_error[2];
  for (int r = 0; r < 2; r++) {
    const double rate = r == 0 ? 200 : 400;
    IntegrationBase* pre = preIntegrate(trajectory, t0, length, rate, trajectory.ba, trajectory.bg);
    ImuFactor factor(pre);
    double pose_i[7], sb_i[9], pose_j[7], sb_j[9];
    const mirtal_test::ImuState si = trajectory.state(t0), sj = trajectory.state(t0 + length);
    setPose(pose_i, si.p, si.q);
    setPose(pose_j, sj.p, sj.q);
    setSpeedBias(sb_i, si.v, trajectory.ba, trajectory.bg);
    setSpeedBias(sb_j, sj.v, trajectory.ba, trajectory.bg);
    const double* p[] = {pose_i, sb_i, pose_j, sb_j};
    Eigen::Matrix<double, 15, 1> r_w;
    ASSERT_TRUE(factor.Evaluate(p, r_w.data(), nullptr));
    const Eigen::Matrix<double, 15, 1> raw = pre->evaluate(si.p, si.q, si.v, trajectory.ba, trajectory.bg, sj.p, sj.q,
                                                           sj.v, trajectory.ba, trajectory.bg);
    // The weight is the Cholesky factor of the information: |r_w|² = rawᵀ Σ⁻¹ raw.
    EXPECT_NEAR(r_w.squaredNorm(), raw.dot(pre->covariance.inverse() * raw), 1e-6 * (1 + r_w.squaredNorm()));
    EXPECT_LE(raw.segment<3>(O_P).norm(), 1e-5);
    EXPECT_LE(raw.segment<3>(O_R).norm(), 1e-5);
    EXPECT_LE(raw.segment<3>(O_V).norm(), 1e-4);
    EXPECT_EQ(raw.tail<6>().norm(), 0.0);
    // Against the noise the factor expects, the integration error is negligible.
    EXPECT_LE(r_w.norm(), 1.0);
    raw_error[r] = raw.head<9>().norm();
    delete pre;
  }
  EXPECT_LE(raw_error[1], 0.4 * raw_error[0]);
}

TEST_F(ImuFactorTest, NonFiniteStateIsReportedAsAFailedEvaluation) {
  const mirtal_test::ImuTrajectory trajectory(G);
  IntegrationBase* pre = preIntegrate(trajectory, 0.0, 0.1, 200, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
  ImuFactor factor(pre);
  double pose_i[7], sb_i[9], pose_j[7], sb_j[9];
  setPose(pose_i, Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity());
  setPose(pose_j, Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity());
  setSpeedBias(sb_i, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
  setSpeedBias(sb_j, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
  sb_j[0] = std::numeric_limits<double>::quiet_NaN();
  const double* p[] = {pose_i, sb_i, pose_j, sb_j};
  Eigen::Matrix<double, 15, 1> r;
  EXPECT_FALSE(factor.Evaluate(p, r.data(), nullptr));
  delete pre;
}

}  // namespace
