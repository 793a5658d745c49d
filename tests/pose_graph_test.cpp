// 4-DoF pose graph: the angle and rotation helpers, the edge residuals, the yaw
// parameterization, and optimize4DoFLoopPoseGraph on a synthetic loop whose odometry drifts in
// yaw and position (against the true trajectory), plus its edge cases.
#include <cmath>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loop-closure/keyframe_database.h"
#include "parameters.h"
#include "support/log_capture.h"
#include "support/pose_keyframe.h"
#include "utility/utility.h"

namespace {

using Eigen::AngleAxisd;
using Eigen::Matrix3d;
using Eigen::Quaterniond;
using Eigen::Vector3d;

const double kDeg = M_PI / 180.0;

// Rz(yaw) · Ry(pitch) · Rx(roll), degrees, built from axis rotations.
Matrix3d yprRotation(double yaw, double pitch, double roll) {
  return (AngleAxisd(yaw * kDeg, Vector3d::UnitZ()) * AngleAxisd(pitch * kDeg, Vector3d::UnitY()) *
          AngleAxisd(roll * kDeg, Vector3d::UnitX()))
      .toRotationMatrix();
}

double wrap180(double a) {
  while (a > 180) a -= 360;
  while (a < -180) a += 360;
  return a;
}

TEST(PoseGraphHelpers, NormalizeAngleWrapsOnce) {
  struct Case {
    double in, out;
  } cases[] = {{180, 180}, {-180, -180}, {181, -179}, {-181, 179}, {540.5, 180.5}, {0, 0}, {-725, -365}};
  for (const Case& c : cases) EXPECT_EQ(NormalizeAngle(c.in), c.out) << "NormalizeAngle(" << c.in << ")";
}

TEST(PoseGraphHelpers, RotationHelpersMatchAxisRotations) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> angle(-179, 179), tilt(-80, 80), u(-3, 3);
  for (int trial = 0; trial < 50; trial++) {
    const double y = angle(rng), p = tilt(rng), r = angle(rng);
    double R[9];
    YawPitchRollToRotationMatrix(y, p, r, R);
    const Matrix3d expected = yprRotation(y, p, r);
    double R_t[9];
    RotationMatrixTranspose(R, R_t);
    const double t[3] = {u(rng), u(rng), u(rng)};
    double r_t[3];
    RotationMatrixRotatePoint(R, t, r_t);
    for (int a = 0; a < 3; a++) {
      for (int b = 0; b < 3; b++) {
        EXPECT_NEAR(R[3 * a + b], expected(a, b), 1e-14);
        EXPECT_NEAR(R_t[3 * a + b], expected(b, a), 1e-14);
      }
      EXPECT_NEAR(r_t[a], (expected * Vector3d(t[0], t[1], t[2]))(a), 1e-13);
    }
  }
}

TEST(PoseGraphHelpers, FixedPitchAndRollGiveTheGeneralRotationWithItsDerivatives) {
  // The edges build their rotation with pitch and roll as plain numbers: values and yaw
  // derivatives must be those of the general helper with pitch and roll as constant jets.
  typedef ceres::Jet<double, 8> Jet;
  std::mt19937 rng(12);
  std::uniform_real_distribution<double> angle(-179, 179), tilt(-80, 80), dv(-2, 2);
  for (int trial = 0; trial < 100; trial++) {
    Jet yaw(angle(rng));
    for (int k = 0; k < 8; k++) yaw.v[k] = dv(rng);
    const double pitch = tilt(rng), roll = angle(rng);
    Jet general[9], fixed[9];
    YawPitchRollToRotationMatrix(yaw, Jet(pitch), Jet(roll), general);
    YawWithFixedPitchRollToRotationMatrix(yaw, pitch, roll, fixed);
    for (int e = 0; e < 9; e++) {
      SCOPED_TRACE("trial " + std::to_string(trial) + ", element " + std::to_string(e));
      EXPECT_EQ(fixed[e].a, general[e].a);
      for (int k = 0; k < 8; k++) EXPECT_EQ(fixed[e].v[k] + 0.0, general[e].v[k] + 0.0);  // +0.0: −0 as 0
    }
    double R_general[9], R_fixed[9];
    YawPitchRollToRotationMatrix(yaw.a, pitch, roll, R_general);
    YawWithFixedPitchRollToRotationMatrix(yaw.a, pitch, roll, R_fixed);
    for (int e = 0; e < 9; e++) EXPECT_EQ(R_fixed[e], R_general[e]);
  }
}

TEST(PoseGraphHelpers, EdgeResidualsAreRelativePositionAndYawErrors) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> angle(-170, 170), tilt(-30, 30), u(-5, 5);
  for (int trial = 0; trial < 20; trial++) {
    const double yaw_i = angle(rng), yaw_j = angle(rng), pitch_i = tilt(rng), roll_i = tilt(rng);
    const Vector3d t_i(u(rng), u(rng), u(rng)), t_j(u(rng), u(rng), u(rng));
    const Vector3d rel(u(rng), u(rng), u(rng));
    const double rel_yaw = angle(rng);

    const Vector3d expected_t =
        yprRotation(yaw_i, pitch_i, roll_i).transpose() * (t_j - t_i) - rel;
    const double expected_yaw = wrap180(yaw_j - yaw_i - rel_yaw) / 10.0;

    const double* blocks[4] = {&yaw_i, t_i.data(), &yaw_j, t_j.data()};
    std::unique_ptr<ceres::CostFunction> plain(
        FourDOFError::Create(rel.x(), rel.y(), rel.z(), rel_yaw, pitch_i, roll_i));
    std::unique_ptr<ceres::CostFunction> weighted(
        FourDOFWeightError::Create(rel.x(), rel.y(), rel.z(), rel_yaw, pitch_i, roll_i));
    ASSERT_EQ(plain->num_residuals(), 4);
    ASSERT_EQ(plain->parameter_block_sizes(), (std::vector<int32_t>{1, 3, 1, 3}));
    ASSERT_EQ(weighted->parameter_block_sizes(), (std::vector<int32_t>{1, 3, 1, 3}));
    double r[4], rw[4];
    ASSERT_TRUE(plain->Evaluate(blocks, r, nullptr));
    ASSERT_TRUE(weighted->Evaluate(blocks, rw, nullptr));
    for (int a = 0; a < 3; a++) {
      EXPECT_NEAR(r[a], expected_t(a), 1e-12);
      EXPECT_NEAR(rw[a], 5.0 * expected_t(a), 1e-11);
    }
    // One wrapping step only: the yaw term is checked where a single step suffices.
    if (std::abs(yaw_j - yaw_i - rel_yaw) <= 540) {
      EXPECT_NEAR(r[3], expected_yaw, 1e-12);
      EXPECT_NEAR(rw[3], 5.0 * expected_yaw, 1e-11);
    }
  }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST(PoseGraphHelpers, AngleParameterizationWrapsTheSum) {
  std::unique_ptr<ceres::LocalParameterization> p(AngleLocalParameterization::Create());
  EXPECT_EQ(p->GlobalSize(), 1);
  EXPECT_EQ(p->LocalSize(), 1);
  struct Case {
    double x, delta, out;
  } cases[] = {{170, 20, -170}, {-170, -20, 170}, {10, 5, 15}, {180, 0, 180}};
  for (const Case& c : cases) {
    double out = 0;
    ASSERT_TRUE(p->Plus(&c.x, &c.delta, &out));
    EXPECT_DOUBLE_EQ(out, c.out) << c.x << " + " << c.delta;
    double J = 0;
    ASSERT_TRUE(p->ComputeJacobian(&c.x, &J));
    EXPECT_EQ(J, 1.0);
  }
}
#pragma GCC diagnostic pop

// A drifting loop. The true body pose of keyframe k lies on a slowly widening circle (radius
// 10 m growing 0.5 m per lap) with small height, pitch and roll waves and the yaw of the
// tangent; keyframe kLoopEnd revisits the place of keyframe kLoopStart one lap later. The
// odometry is the truth moved by a drift D_k = (Rz(ψ_k), d_k) that grows with k in yaw and in
// position: p'_k = Rz(ψ_k) · p_k + d_k, R'_k = Rz(ψ_k) · R_k, so roll and pitch are exact, as
// a visual-inertial odometry keeps them.
struct DriftingLoop {
  static constexpr int kLoopStart = 5;
  static constexpr int kLoopEnd = 55;
  static constexpr int kCount = 60;

  explicit DriftingLoop(double yaw_drift_per_step = 0.12, Vector3d d_per_step = Vector3d(0.02, -0.015, 0.004))
      : yaw_step(yaw_drift_per_step), d_step(d_per_step) {}

  double theta(int k) const { return 2 * M_PI * (k - kLoopStart) / (kLoopEnd - kLoopStart); }
  Vector3d truePosition(int k) const {
    const double th = theta(k), radius = 10 + 0.5 * th / (2 * M_PI);
    return Vector3d(radius * std::cos(th), radius * std::sin(th), 0.3 * std::sin(3 * th));
  }
  Vector3d trueYpr(int k) const {
    const double th = theta(k);
    return Vector3d(wrap180(th / kDeg + 90), 3 * std::sin(2 * th), 2 * std::cos(5 * th));
  }
  Matrix3d trueRotation(int k) const {
    const Vector3d ypr = trueYpr(k);
    return yprRotation(ypr.x(), ypr.y(), ypr.z());
  }
  Matrix3d driftRotation(int k) const { return yprRotation(yaw_step * k, 0, 0); }
  Vector3d driftTranslation(int k) const { return d_step * k; }
  Vector3d odoPosition(int k) const { return driftRotation(k) * truePosition(k) + driftTranslation(k); }
  Matrix3d odoRotation(int k) const { return driftRotation(k) * trueRotation(k); }
  // The truth in the world where the loop start's odometry pose is exact (the anchor).
  Vector3d expectedPosition(int k) const {
    return driftRotation(kLoopStart) * truePosition(k) + driftTranslation(kLoopStart);
  }

  // The verified loop of keyframe j with partner i, from the truth: j's position in i's body
  // frame and the yaw difference.
  void recordLoop(KeyFrameDatabase& db, int j, int i) const {
    KeyFrame* kf = db.getKeyframe(j);
    kf->detectLoop(i);
    const Vector3d rel_t = trueRotation(i).transpose() * (truePosition(j) - truePosition(i));
    const double rel_yaw = wrap180(trueYpr(j).x() - trueYpr(i).x());
    kf->updateLoopConnection(rel_t, Quaterniond(trueRotation(i).transpose() * trueRotation(j)), rel_yaw);
    db.getKeyframe(i)->is_looped = true;
    db.addLoop(i);
  }

  void fill(KeyFrameDatabase& db) const {
    for (int k = 0; k < kCount; k++) db.add(mirtal_test::makePoseKeyFrame(k, odoPosition(k), odoRotation(k), k * 0.5));
  }

  // The odometry keyframes and the loop from kLoopEnd back to kLoopStart.
  void fillWithTheLoop(KeyFrameDatabase& db) const {
    fill(db);
    recordLoop(db, kLoopEnd, kLoopStart);
  }

  double yaw_step;
  Vector3d d_step;
};

struct Pose {
  Vector3d t;
  Matrix3d R;
};

Pose correctedPose(KeyFrameDatabase& db, int k) {
  Pose p;
  db.getKeyframe(k)->getPose(p.t, p.R);
  return p;
}

class PoseGraph : public ::testing::Test {
 protected:
  void SetUp() override { SOLVER_TIME = 10.0; }  // the iteration limit governs, not the clock
};

TEST_F(PoseGraph, SyntheticLoopMovesCorrectedPositionsTowardsTheTruth) {
  const DriftingLoop loop;
  KeyFrameDatabase db;
  loop.fillWithTheLoop(db);

  Vector3d loop_correct_t;
  Matrix3d loop_correct_r;
  db.optimize4DoFLoopPoseGraph(DriftingLoop::kLoopEnd, loop_correct_t, loop_correct_r);

  double odo_error = 0, corrected_error = 0, odo_end = 0, corrected_end = 0;
  int n = 0;
  for (int k = DriftingLoop::kLoopStart; k <= DriftingLoop::kLoopEnd; k++, n++) {
    const Vector3d truth = loop.expectedPosition(k);
    const double e_odo = (loop.odoPosition(k) - truth).norm();
    const double e_cor = (correctedPose(db, k).t - truth).norm();
    odo_error += e_odo;
    corrected_error += e_cor;
    if (k == DriftingLoop::kLoopEnd) {
      odo_end = e_odo;
      corrected_end = e_cor;
    }
  }
  odo_error /= n;
  corrected_error /= n;
  std::cout << "[ measured ] mean position error over the loop: odometry " << odo_error
            << " m, corrected " << corrected_error << " m (" << 100 * (1 - corrected_error / odo_error)
            << " % less); at the loop keyframe " << odo_end << " m -> " << corrected_end << " m\n";
  RecordProperty("odometry_mean_error_m", std::to_string(odo_error));
  RecordProperty("corrected_mean_error_m", std::to_string(corrected_error));
  EXPECT_GT(odo_error, 0.5) << "the odometry must drift for the test to mean anything";
  EXPECT_LT(corrected_error, 0.25 * odo_error);
  EXPECT_LT(corrected_end, 0.1 * odo_end);

  // Roll and pitch stay at their odometry values everywhere; yaw alone is corrected.
  for (int k = 0; k < DriftingLoop::kCount; k++) {
    SCOPED_TRACE(k);
    const Vector3d odo = Utility::R2ypr(loop.odoRotation(k));
    const Vector3d cor = Utility::R2ypr(correctedPose(db, k).R);
    EXPECT_NEAR(cor.y(), odo.y(), 1e-9);
    EXPECT_NEAR(cor.z(), odo.z(), 1e-9);
  }

  // Keyframes before the earliest partner never move; the partner is the fixed anchor (its
  // rotation is rebuilt from yaw, pitch and roll, so up to rounding).
  for (int k = 0; k < DriftingLoop::kLoopStart; k++) {
    SCOPED_TRACE(k);
    const Pose p = correctedPose(db, k);
    EXPECT_EQ(p.t, loop.odoPosition(k));
    EXPECT_EQ(p.R, loop.odoRotation(k));
  }
  const Pose anchor = correctedPose(db, DriftingLoop::kLoopStart);
  EXPECT_EQ(anchor.t, loop.odoPosition(DriftingLoop::kLoopStart));
  EXPECT_LT((anchor.R - loop.odoRotation(DriftingLoop::kLoopStart)).norm(), 1e-12);

  // The loop keyframe and every later one follow the returned drift exactly.
  EXPECT_EQ(loop_correct_t, db.t_drift);
  EXPECT_EQ(loop_correct_r, db.r_drift);
  EXPECT_LT((loop_correct_r - yprRotation(db.yaw_drift, 0, 0)).norm(), 1e-12);
  EXPECT_GT(std::abs(db.yaw_drift), 1.0) << "degrees of yaw drift found";
  for (int k = DriftingLoop::kLoopEnd; k < DriftingLoop::kCount; k++) {
    SCOPED_TRACE(k);
    const Pose p = correctedPose(db, k);
    EXPECT_LT((p.t - (loop_correct_r * loop.odoPosition(k) + loop_correct_t)).norm(), 1e-9);
    EXPECT_LT((p.R - loop_correct_r * loop.odoRotation(k)).norm(), 1e-12);
  }
  // The returned drift removes most of the error at and after the loop.
  for (int k = DriftingLoop::kLoopEnd + 1; k < DriftingLoop::kCount; k++)
    EXPECT_LT((correctedPose(db, k).t - loop.expectedPosition(k)).norm(),
              0.2 * (loop.odoPosition(k) - loop.expectedPosition(k)).norm());
}

TEST_F(PoseGraph, CorrectedTrajectoryStaysTiedToItsAnchor) {
  // Entry 1 is tied to entry 0 by an odometry edge: its corrected step from the anchor keeps
  // the odometry's length instead of jumping by the correction.
  const DriftingLoop loop;
  KeyFrameDatabase db;
  loop.fillWithTheLoop(db);
  Vector3d t;
  Matrix3d r;
  db.optimize4DoFLoopPoseGraph(DriftingLoop::kLoopEnd, t, r);

  double worst = 0;
  int worst_k = -1;
  for (int k = DriftingLoop::kLoopStart + 1; k <= DriftingLoop::kLoopEnd; k++) {
    const double step = (correctedPose(db, k).t - correctedPose(db, k - 1).t).norm();
    const double odo_step = (loop.odoPosition(k) - loop.odoPosition(k - 1)).norm();
    if (std::abs(step - odo_step) > worst) {
      worst = std::abs(step - odo_step);
      worst_k = k;
    }
  }
  const double first_step = (correctedPose(db, DriftingLoop::kLoopStart + 1).t -
                             correctedPose(db, DriftingLoop::kLoopStart).t).norm();
  const double odo_first_step = (loop.odoPosition(DriftingLoop::kLoopStart + 1) -
                                 loop.odoPosition(DriftingLoop::kLoopStart)).norm();
  EXPECT_NEAR(first_step, odo_first_step, 0.05) << "step from the anchor";
  EXPECT_LT(worst, 0.05) << "largest change of a step length, at keyframe " << worst_k;
}

TEST_F(PoseGraph, ConsistentLoopLeavesTheOdometryAsItIs) {
  // Without drift every odometry and loop residual is zero at the start.
  const DriftingLoop loop(0.0, Vector3d::Zero());
  KeyFrameDatabase db;
  loop.fillWithTheLoop(db);
  Vector3d t;
  Matrix3d r;
  db.optimize4DoFLoopPoseGraph(DriftingLoop::kLoopEnd, t, r);
  EXPECT_LT(t.norm(), 1e-9);
  EXPECT_LT((r - Matrix3d::Identity()).norm(), 1e-9);
  EXPECT_LT(std::abs(db.yaw_drift), 1e-9);
  for (int k = 0; k < DriftingLoop::kCount; k++) {
    SCOPED_TRACE(k);
    const Pose p = correctedPose(db, k);
    EXPECT_LT((p.t - loop.odoPosition(k)).norm(), 1e-9);
    EXPECT_LT((p.R - loop.odoRotation(k)).norm(), 1e-9);
  }
}

TEST_F(PoseGraph, FirstOptimizationTakesTheEarliestPartnerFromTheLoopKeyframe) {
  const DriftingLoop loop;
  KeyFrameDatabase db;
  loop.fill(db);
  KeyFrame* kf = db.getKeyframe(DriftingLoop::kLoopEnd);
  kf->detectLoop(DriftingLoop::kLoopStart);
  kf->updateLoopConnection(Vector3d::Zero(), Quaterniond::Identity(), 0.0);
  ASSERT_EQ(db.earliest_loop_index, -1);  // no addLoop
  Vector3d t;
  Matrix3d r;
  db.optimize4DoFLoopPoseGraph(DriftingLoop::kLoopEnd, t, r);
  EXPECT_EQ(db.earliest_loop_index, DriftingLoop::kLoopStart);
  EXPECT_EQ(db.getKeyframe(DriftingLoop::kLoopEnd)->resample_index,
            DriftingLoop::kLoopEnd - DriftingLoop::kLoopStart);
  EXPECT_EQ(db.getKeyframe(DriftingLoop::kLoopStart)->resample_index, 0);
  EXPECT_EQ(db.getKeyframe(DriftingLoop::kLoopStart - 1)->resample_index, -1) << "outside the graph";
}

TEST_F(PoseGraph, ErasedEarliestPartnerLeavesTheOldestGraphKeyframeFixed) {
  // An earlier loop (keyframe 20 with partner 2) was recorded, then the partner was erased.
  // The graph starts at keyframe 3, which is held instead, and the orphaned loop edge is skipped.
  const DriftingLoop loop;
  KeyFrameDatabase db;
  loop.fill(db);
  loop.recordLoop(db, 20, 2);
  loop.recordLoop(db, DriftingLoop::kLoopEnd, DriftingLoop::kLoopStart);
  KeyFrame* partner = db.getKeyframe(2);
  db.erase(partner);
  delete partner;
  ASSERT_EQ(db.earliest_loop_index, 2);

  mirtal_test::LogCapture log;
  Vector3d t;
  Matrix3d r;
  db.optimize4DoFLoopPoseGraph(DriftingLoop::kLoopEnd, t, r);
  const Pose anchor = correctedPose(db, 3);
  EXPECT_EQ(anchor.t, loop.odoPosition(3));
  EXPECT_LT((anchor.R - loop.odoRotation(3)).norm(), 1e-12);
  EXPECT_TRUE(log.contains(ros::console::levels::Warn,
                           "pose graph: loop partner 2 of keyframe 20 is not stored; loop edge skipped"));
  // The remaining loop still corrects the trajectory.
  EXPECT_LT((correctedPose(db, DriftingLoop::kLoopEnd).t - loop.expectedPosition(DriftingLoop::kLoopEnd)).norm(),
            0.2 * (loop.odoPosition(DriftingLoop::kLoopEnd) - loop.expectedPosition(DriftingLoop::kLoopEnd)).norm());
}

TEST_F(PoseGraph, EveryCallStartsFromTheOdometry) {
  const DriftingLoop loop;
  KeyFrameDatabase db;
  loop.fillWithTheLoop(db);
  Vector3d t1, t2;
  Matrix3d r1, r2;
  db.optimize4DoFLoopPoseGraph(DriftingLoop::kLoopEnd, t1, r1);
  const Pose first = correctedPose(db, 30);
  db.optimize4DoFLoopPoseGraph(DriftingLoop::kLoopEnd, t2, r2);
  EXPECT_LT((t1 - t2).norm(), 1e-12);
  EXPECT_LT((r1 - r2).norm(), 1e-12);
  EXPECT_LT((correctedPose(db, 30).t - first.t).norm(), 1e-12) << "corrections do not accumulate";
}

TEST_F(PoseGraph, DebugTextsFrameTheOptimization) {
  const DriftingLoop loop;
  KeyFrameDatabase db;
  loop.fillWithTheLoop(db);
  mirtal_test::LogCapture log;
  Vector3d t;
  Matrix3d r;
  db.optimize4DoFLoopPoseGraph(DriftingLoop::kLoopEnd, t, r);
  const std::vector<std::string> texts = log.texts(ros::console::levels::Debug);
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts.front(), "optimizae pose graph begin!");
  EXPECT_EQ(texts.back(), "optimizae pose graph end!");
}

TEST(PoseGraphDeathTest, OptimizationRequiresAVerifiedLoop) {
  const DriftingLoop loop;
  KeyFrameDatabase db;
  loop.fill(db);
  db.getKeyframe(30)->detectLoop(5);  // candidate only
  Vector3d t;
  Matrix3d r;
  EXPECT_DEATH(db.optimize4DoFLoopPoseGraph(30, t, r),
               "ASSERTION FAILED(.|\n)*cond = cur_kf-> update_loop_info == 1");
}

}  // namespace
