// Simulated IMU: exact samples integrate back to the trajectory, noise and bias walks have the
// documented standard deviations, the library's pre-integration propagates the covariance of
// its errors on them, streams repeat with the seed.
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "factor/integration_base.h"
#include "parameters.h"
#include "sim/imu.h"
#include "sim/trajectory.h"

namespace {

using sim::ImuOptions;
using sim::ImuSample;
using sim::Trajectory;

struct Body {
  Eigen::Quaterniond q;
  Eigen::Vector3d p, v;
};

// Time derivative of the body state for body-frame rate w and specific force f:
//   q̇ = ½ q ⊗ (0, w),  ṗ = v,  v̇ = R(q) f − g.
struct Rates {
  Eigen::Vector4d dq;  // (x, y, z, w)
  Eigen::Vector3d dp, dv;
};

Rates rates(const Body& b, const Eigen::Vector3d& w, const Eigen::Vector3d& f, const Eigen::Vector3d& g) {
  const Eigen::Quaterniond dq = b.q * Eigen::Quaterniond(0, w.x(), w.y(), w.z());
  return {0.5 * dq.coeffs(), b.v, b.q.normalized() * f - g};
}

Body step(const Body& b, const Rates& r, double h) {
  Body out;
  out.q.coeffs() = b.q.coeffs() + h * r.dq;
  out.p = b.p + h * r.dp;
  out.v = b.v + h * r.dv;
  return out;
}

// Classic RK4 over steps of two sample intervals: samples k, k + 1, k + 2 give the rates at
// the start, the middle and the end of each step, bias removed with the true bias.
Body integrate(const std::vector<ImuSample>& s, const Body& start, double g_norm, size_t steps) {
  const Eigen::Vector3d g(0, 0, g_norm);
  Body b = start;
  for (size_t k = 0; k + 2 < s.size() && k / 2 < steps; k += 2) {
    const double h = s[k + 2].t - s[k].t;
    auto in = [&](size_t i) { return std::make_pair(s[i].gyr - s[i].bg, s[i].acc - s[i].ba); };
    const auto [w0, f0] = in(k);
    const auto [w1, f1] = in(k + 1);
    const auto [w2, f2] = in(k + 2);
    const Rates k1 = rates(b, w0, f0, g);
    const Rates k2 = rates(step(b, k1, h / 2), w1, f1, g);
    const Rates k3 = rates(step(b, k2, h / 2), w1, f1, g);
    const Rates k4 = rates(step(b, k3, h), w2, f2, g);
    b.q.coeffs() += h / 6 * (k1.dq + 2 * k2.dq + 2 * k3.dq + k4.dq);
    b.q.normalize();
    b.p += h / 6 * (k1.dp + 2 * k2.dp + 2 * k3.dp + k4.dp);
    b.v += h / 6 * (k1.dv + 2 * k2.dv + 2 * k3.dv + k4.dv);
  }
  return b;
}

ImuOptions exactOptions(double duration) {
  ImuOptions o;
  o.duration = duration;
  o.g_norm = 9.806;
  o.noise = false;
  o.ba0 = Eigen::Vector3d(0.05, -0.04, 0.03);
  o.bg0 = Eigen::Vector3d(0.01, 0.02, -0.015);
  return o;
}

TEST(SimImu, ExactSamplesIntegrateBackToTheTrajectory) {
  const Trajectory tr;
  const ImuOptions o = exactOptions(Trajectory::LAP_PERIOD);
  const std::vector<ImuSample> s = sim::simulateImu(tr, o);
  ASSERT_EQ(s.size(), 2401u);
  const Body start{Eigen::Quaterniond(tr.rotation(0)), tr.position(0), tr.velocity(0)};
  for (size_t steps : {100u, 600u, 1200u}) {
    SCOPED_TRACE(steps);
    const double t = s[2 * steps].t;
    const Body end = integrate(s, start, o.g_norm, steps);
    EXPECT_LE((end.p - tr.position(t)).norm(), 1e-6);
    EXPECT_LE((end.v - tr.velocity(t)).norm(), 1e-6);
    EXPECT_LE(Eigen::AngleAxisd(end.q.toRotationMatrix().transpose() * tr.rotation(t)).angle(), 1e-7);
  }
  // A wrong gravity sign would be kilometres off; a wrong bias sign, metres.
  ImuOptions flipped = o;
  flipped.ba0 = -o.ba0;
  std::vector<ImuSample> wrong = sim::simulateImu(tr, flipped);
  for (ImuSample& w : wrong) w.ba = o.ba0;
  EXPECT_GT((integrate(wrong, start, o.g_norm, 1200).p - tr.position(s.back().t)).norm(), 1.0);
}

TEST(SimImu, ReadingsFollowTheSensorModelWithoutNoise) {
  const Trajectory tr;
  const ImuOptions o = exactOptions(2.0);
  for (const ImuSample& s : sim::simulateImu(tr, o)) {
    const Eigen::Matrix3d R = tr.rotation(s.t);
    const Eigen::Vector3d f = R.transpose() * (tr.acceleration(s.t) + Eigen::Vector3d(0, 0, o.g_norm));
    EXPECT_LE((s.acc - f - o.ba0).norm(), 1e-12);
    EXPECT_LE((s.gyr - tr.angularVelocity(s.t) - o.bg0).norm(), 1e-12);
    EXPECT_EQ(s.ba, o.ba0);
    EXPECT_EQ(s.bg, o.bg0);
  }
}

// Sample standard deviation of the residual components, and their mean.
struct Stats {
  double mean = 0, std = 0;
};

Stats stats(const std::vector<double>& x) {
  Stats s;
  for (double v : x) s.mean += v;
  s.mean /= x.size();
  for (double v : x) s.std += (v - s.mean) * (v - s.mean);
  s.std = std::sqrt(s.std / (x.size() - 1));
  return s;
}

TEST(SimImu, NoiseAndBiasWalkHaveTheModelsStandardDeviations) {
  const Trajectory tr;
  ImuOptions o = exactOptions(60.0);
  o.noise = true;
  o.values = {0.09, 6.0e-3, 3.5e-4, 2.5e-5};
  o.seed = 17;
  const std::vector<ImuSample> s = sim::simulateImu(tr, o);
  const double dt = 1.0 / o.rate;
  std::vector<double> na, ng, wa, wg;
  for (size_t k = 0; k < s.size(); ++k) {
    const Eigen::Vector3d ea = s[k].acc - sim::idealAccelerometer(tr, s[k].t, o.g_norm) - s[k].ba;
    const Eigen::Vector3d eg = s[k].gyr - sim::idealGyroscope(tr, s[k].t) - s[k].bg;
    for (int i = 0; i < 3; ++i) {
      na.push_back(ea(i));
      ng.push_back(eg(i));
      if (k + 1 < s.size()) {
        wa.push_back((s[k + 1].ba(i) - s[k].ba(i)) / dt);
        wg.push_back((s[k + 1].bg(i) - s[k].bg(i)) / dt);
      }
    }
  }
  struct Case {
    const char* name;
    const std::vector<double>& x;
    double sigma;
  };
  // A reading's white noise: n / √2; a step's bias increment: w · dt.
  for (const Case& c : {Case{"acc white", na, o.values.acc_n / std::sqrt(2.0)},
                        Case{"gyr white", ng, o.values.gyr_n / std::sqrt(2.0)},
                        Case{"acc walk / dt", wa, o.values.acc_w}, Case{"gyr walk / dt", wg, o.values.gyr_w}}) {
    SCOPED_TRACE(c.name);
    const Stats st = stats(c.x);
    EXPECT_NEAR(st.std / c.sigma, 1.0, 0.03);
    EXPECT_LE(std::abs(st.mean), 4 * c.sigma / std::sqrt(static_cast<double>(c.x.size())));
  }
  EXPECT_EQ(s.front().ba, o.ba0);
  EXPECT_NE(s.back().ba, o.ba0);
}

// Pre-integration of a frame interval's samples with the library's IntegrationBase.
std::unique_ptr<IntegrationBase> preintegrate(const std::vector<ImuSample>& s) {
  auto p = std::make_unique<IntegrationBase>(s[0].acc, s[0].gyr, s[0].ba, s[0].bg);
  for (size_t k = 1; k < s.size(); ++k) p->push_back(s[k].t - s[k - 1].t, s[k].acc, s[k].gyr);
  return p;
}

TEST(SimImu, PreintegrationCovarianceDescribesTheSimulatedErrors) {
  ACC_N = 0.09;
  GYR_N = 6.0e-3;
  ACC_W = 3.5e-4;
  GYR_W = 2.5e-5;
  const Trajectory tr;
  ImuOptions o = exactOptions(0.1);  // one frame interval: 20 steps
  o.values = {ACC_N, GYR_N, ACC_W, GYR_W};
  const std::unique_ptr<IntegrationBase> exact = preintegrate(sim::simulateImu(tr, o));
  // Noise-free, the pre-integration is the true relative motion (gravity up, as G).
  const Eigen::Vector3d g(0, 0, o.g_norm);
  const Eigen::Matrix3d Ri = tr.rotation(0), Rj = tr.rotation(0.1);
  EXPECT_LE((exact->delta_p - Ri.transpose() * (tr.position(0.1) - tr.position(0) - 0.1 * tr.velocity(0) + 0.005 * g)).norm(), 1e-5);
  EXPECT_LE((exact->delta_v - Ri.transpose() * (tr.velocity(0.1) - tr.velocity(0) + 0.1 * g)).norm(), 1e-4);
  EXPECT_LE(Eigen::AngleAxisd(exact->delta_q.toRotationMatrix().transpose() * Ri.transpose() * Rj).angle(), 1e-5);

  // Errors of noisy pre-integrations, (δp, δθ, δv) with q = q_exact ⊗ (1, δθ/2), over many
  // seeds, against the covariance the pre-integration propagates.
  o.noise = true;
  const int runs = 2000;
  Eigen::Matrix<double, 9, 9> sum = Eigen::Matrix<double, 9, 9>::Zero();
  for (int r = 0; r < runs; ++r) {
    o.seed = 1000 + r;
    const std::unique_ptr<IntegrationBase> noisy = preintegrate(sim::simulateImu(tr, o));
    Eigen::Matrix<double, 9, 1> e;
    e.segment<3>(0) = noisy->delta_p - exact->delta_p;
    e.segment<3>(3) = 2 * (exact->delta_q.inverse() * noisy->delta_q).vec();
    e.segment<3>(6) = noisy->delta_v - exact->delta_v;
    sum += e * e.transpose();
  }
  const Eigen::Matrix<double, 9, 9> sample = sum / runs;
  const Eigen::Matrix<double, 9, 9> model = exact->covariance.topLeftCorner<9, 9>();
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(sample(i, i) / model(i, i), 1.0, 0.12);
  }
  ACC_N = ACC_W = GYR_N = GYR_W = 0.0;
}

TEST(SimImu, SameSeedRepeatsTheStreamsAndAnotherSeedChangesThem) {
  const Trajectory tr;
  ImuOptions o = exactOptions(3.0);
  o.noise = true;
  o.values = {0.09, 6.0e-3, 3.5e-4, 2.5e-5};
  o.seed = 5;
  const std::vector<ImuSample> a = sim::simulateImu(tr, o), b = sim::simulateImu(tr, o);
  o.seed = 6;
  const std::vector<ImuSample> c = sim::simulateImu(tr, o);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(a.size(), c.size());
  size_t differ = 0;
  for (size_t k = 0; k < a.size(); ++k) {
    EXPECT_EQ(a[k].acc, b[k].acc);
    EXPECT_EQ(a[k].gyr, b[k].gyr);
    EXPECT_EQ(a[k].ba, b[k].ba);
    EXPECT_EQ(a[k].bg, b[k].bg);
    differ += a[k].acc != c[k].acc && a[k].gyr != c[k].gyr;
  }
  EXPECT_EQ(differ, a.size());
}

TEST(SimImu, SampleTimesAreWholeStepsAndBadRatesAreRejected) {
  const Trajectory tr;
  ImuOptions o = exactOptions(1.0);
  const std::vector<ImuSample> s = sim::simulateImu(tr, o);
  ASSERT_EQ(s.size(), 201u);
  for (size_t k = 0; k < s.size(); ++k) EXPECT_EQ(s[k].t, k / 200.0);
  o.rate = 0;
  EXPECT_THROW(sim::simulateImu(tr, o), std::invalid_argument);
  o.rate = 200;
  o.duration = -1;
  EXPECT_THROW(sim::simulateImu(tr, o), std::invalid_argument);
  o.duration = 0;
  EXPECT_EQ(sim::simulateImu(tr, o).size(), 1u);
}

}  // namespace
