/*
 * Checks residuals and Jacobians of three line factors: one takes the line in world coordinates,
 * one in the frame of a camera with its own pose, and one directly in the observing camera's
 * frame. Helpers draw poses and observations and place a line ahead of a camera, and the tests
 * pass these as parameter blocks to a factor. Jacobians are compared with differences taken
 * through the parameterizations' Plus, and the factors with each other where their frames
 * coincide. The world factor's weight is a static shared by every instance, so the fixture saves
 * it before each test and puts it back afterwards.
 */
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "factor/line_parameterization.h"
#include "factor/line_projection_factor.h"
#include "factor/pose_local_parameterization.h"
#include "support/tangent_jacobian.h"
#include "utility/line_geometry.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// Translation in entries 0 to 2, then the quaternion as x, y, z, w in 3 to 6.
typedef Eigen::Matrix<double, 7, 1> Pose;

Pose randomPose(std::mt19937& rng, double max_angle = M_PI) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Eigen::Vector3d axis(u(rng), u(rng), u(rng));
  axis.normalize();
  // Maps a draw from [−1, 1) to an angle from 0 up to max_angle: a draw of 0 gives half of
  // max_angle.
  const double angle = max_angle * (0.5 * (u(rng) + 1.0));
  const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, axis));
  Pose p;
  p << 2 * u(rng), 2 * u(rng), 2 * u(rng), q.x(), q.y(), q.z(), q.w();
  return p;
}

Pose makePose(const Eigen::Vector3d& t, const Eigen::Quaterniond& q) {
  Pose p;
  p << t, q.x(), q.y(), q.z(), q.w();
  return p;
}

// Two image endpoints as x1, y1, x2, y2, in coordinates already divided by depth.
Eigen::Vector4d randomObservation(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  return Eigen::Vector4d(u(rng), u(rng), u(rng), u(rng));
}

// A line in world coordinates that passes in front of camera j of the given poses, in
// orthonormal form in the frame the factor expects: a point a few metres ahead of the camera
// with a random direction.
Eigen::Vector4d lineAhead(std::mt19937& rng, const Eigen::Matrix3d& R_w_c, const Eigen::Vector3d& t_w_c,
                          const Eigen::Matrix3d& R_f_w, const Eigen::Vector3d& t_f_w) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // The depth lies between 2 and 4, so the chosen point is never close to the camera plane.
  const Eigen::Vector3d p_c(0.5 * u(rng), 0.5 * u(rng), 3.0 + u(rng));
  // The small z part makes most directions run across the view rather than along the optical axis.
  const Eigen::Vector3d d_c(u(rng), u(rng), 0.3 * u(rng));
  Vector6d line_w;
  // A line is handed over as a point followed by a direction. The direction is only rotated, since
  // a translation does not change it.
  line_w << R_w_c * p_c + t_w_c, R_w_c * d_c;
  Vector6d line_f = line_to_pose(line_w, R_f_w, t_f_w);
  return line_to_orth(line_f);
}

// Eigen's constructor takes w first although the pose stores it last, so the indices start with 6.
Eigen::Matrix3d rot(const Pose& p) { return Eigen::Quaterniond(p[6], p[3], p[4], p[5]).toRotationMatrix(); }

// h, tol: the gimbal set u1 = ±z reads angles back with rounding of order 1e-16 / |(u1.x, u1.y)|,
// so a line there is differenced with a larger step and compared with a looser bound.
void expectTangentJacobiansMatch(const ceres::CostFunction& f, const std::vector<double*>& params,
                                 const std::vector<const ceres::LocalParameterization*>& plus, double h = 1e-6,
                                 double tol = 1e-6) {
  const auto J = mirtal_test::tangentJacobians(f, params, plus, h);
  for (size_t k = 0; k < J.size(); ++k) {
    // A fatal failure here leaves only this helper; the calling test goes on with its next trial.
    ASSERT_TRUE(J[k].analytic.allFinite()) << "block " << k << "\n" << J[k].analytic;
    // The bound is absolute up to a norm of 1 and relative above it: with tol 1e-6, a block of
    // norm 50 may differ by 5e-5.
    EXPECT_LE((J[k].numeric - J[k].analytic).norm(), tol * std::max(1.0, J[k].numeric.norm()))
        << "block " << k << "\nanalytic\n" << J[k].analytic << "\nnumeric\n" << J[k].numeric;
  }
}

class LineFactorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the overwrite below, otherwise TearDown would restore the test weight and
    // later tests would inherit it.
    saved_ = lineProjectionFactor::sqrt_info;
    // A non-symmetric weight, so a transposed or missing weight shows.
    lineProjectionFactor::sqrt_info << 2.0, 0.3, -0.4, 1.5;
  }
  // GoogleTest also runs this after a fatal assertion in the test body, so tests may change the
  // world weight without restoring it themselves.
  void TearDown() override { lineProjectionFactor::sqrt_info = saved_; }
  Eigen::Matrix2d saved_;
  PoseLocalParameterization pose_plus_;
  LineOrthParameterization line_plus_;
};

// φ > 0, φ < 0 (the same direction flipped, as Plus can return) and φ = 0 (no direction part).
const double kPhiOverride[] = {NAN, -1.0, 0.0};

TEST_F(LineFactorTest, WorldLineJacobiansMatchDifferencesThroughPlus) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE(trial);
    Pose pose = randomPose(rng), ex = randomPose(rng);
    if (trial == 0) pose.tail<4>() << 0, 0, 0, 1;                                                   // identity
    if (trial == 1) pose.tail<4>() << 1e-9, 0, 0, 1;                                                // tiny turn
    // The quaternion holds half the angle, so w = cos(π/2 − 5e-7) ≈ 5e-7: almost zero but still
    // positive.
    if (trial == 2) pose.tail<4>() << std::sin(0.5 * (M_PI - 1e-6)), 0, 0, std::cos(0.5 * (M_PI - 1e-6));  // near π
    // Computed after the overrides above, so that the line is placed ahead of the camera the
    // factor will really see.
    const Eigen::Matrix3d R_w_c = rot(pose) * rot(ex);
    const Eigen::Vector3d t_w_c = rot(pose) * ex.head<3>() + pose.head<3>();
    Eigen::Vector4d orth = lineAhead(rng, R_w_c, t_w_c, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero());
    // NaN means that the φ from lineAhead is kept. Trial 3 keeps it, trial 5 sets 0; trial 4 picks
    // −1 but has its whole line replaced below.
    const double phi = kPhiOverride[trial % 3];
    if (!std::isnan(phi)) orth[3] = phi;
    if (trial == 4) orth << 0.3, M_PI / 2, 0.2, 0.7;  // u1 = −z: θx and θz not separable
    lineProjectionFactor f(randomObservation(rng));
    std::vector<double*> p = {pose.data(), ex.data(), orth.data()};
    // After a turn of h away from the gimbal set, (u1.x, u1.y) has length about h, so the angles
    // carry rounding near 1e-16 / h, and dividing by the step gives 1e-16 / h². That is about 1e-4
    // for h = 1e-6, far over the usual bound, but about 1e-8 for h = 1e-4.
    if (trial == 4)
      expectTangentJacobiansMatch(f, p, {&pose_plus_, &pose_plus_, &line_plus_}, 1e-4, 1e-5);
    else
      expectTangentJacobiansMatch(f, p, {&pose_plus_, &pose_plus_, &line_plus_});
  }
}

TEST_F(LineFactorTest, InCameraJacobiansMatchDifferencesThroughPlus) {
  std::mt19937 rng(12);
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE(trial);
    Pose pose_i = randomPose(rng), pose_j = randomPose(rng, 0.6), ex = randomPose(rng);
    // Body j starts within 0.6 of body i along each axis. Its rotation is at most 0.6 rad from the
    // identity, not from pose i.
    pose_j.head<3>() = pose_i.head<3>() + 0.3 * pose_j.head<3>();
    const Eigen::Matrix3d R_w_ci = rot(pose_i) * rot(ex);
    const Eigen::Vector3d t_w_ci = rot(pose_i) * ex.head<3>() + pose_i.head<3>();
    // The line is placed ahead of camera i and expressed in camera i.
    Eigen::Vector4d orth = lineAhead(rng, R_w_ci, t_w_ci, R_w_ci.transpose(), -R_w_ci.transpose() * t_w_ci);
    const double phi = kPhiOverride[trial % 3];
    if (!std::isnan(phi)) orth[3] = phi;
    lineProjectionFactor_incamera f(randomObservation(rng));
    // The parameterizations passed below follow the same order as these blocks: two poses,
    // extrinsic, line.
    std::vector<double*> p = {pose_i.data(), pose_j.data(), ex.data(), orth.data()};
    expectTangentJacobiansMatch(f, p, {&pose_plus_, &pose_plus_, &pose_plus_, &line_plus_});
  }
}

TEST_F(LineFactorTest, InStartFrameJacobianMatchesDifferencesThroughPlus) {
  std::mt19937 rng(13);
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE(trial);
    Eigen::Vector4d orth =
        lineAhead(rng, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(),
                  Eigen::Vector3d::Zero());
    const double phi = kPhiOverride[trial % 3];
    if (!std::isnan(phi)) orth[3] = phi;
    // The line's distance from the centre is cos φ / sin φ, here about 1e-3, so the normal part
    // that forms the image line is tiny while its direction stays defined.
    if (trial == 4) orth << 0.0, 0.0, 0.0, M_PI / 2 - 1e-3;  // nearly through the camera centre
    // φ = π/2 exactly: Plus folds both φ ± h back below it. (For |φ| > π/2 Plus folds even a
    // zero increment onto the other sign of cos φ, so there is no difference through it to
    // compare with; the next test covers those values.)
    if (trial == 8) orth[3] = M_PI / 2;
    lineProjectionFactor_instartframe f(randomObservation(rng));
    std::vector<double*> p = {orth.data()};
    expectTangentJacobiansMatch(f, p, {&line_plus_});
  }
}

// Control for the comparisons above: with any one sizeable column negated, the same kind of
// difference must exceed the 1e-6 bound, which shows that the bound can tell a wrong sign from a
// right one.
TEST_F(LineFactorTest, FlippedSignFailsTheComparison) {
  std::mt19937 rng(14);
  Pose pose = randomPose(rng), ex = randomPose(rng);
  Eigen::Vector4d orth = lineAhead(rng, rot(pose) * rot(ex), rot(pose) * ex.head<3>() + pose.head<3>(),
                                   Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero());
  lineProjectionFactor f(randomObservation(rng));
  std::vector<double*> p = {pose.data(), ex.data(), orth.data()};
  auto J = mirtal_test::tangentJacobians(f, p, {&pose_plus_, &pose_plus_, &line_plus_});
  for (size_t k = 0; k < J.size(); ++k) {
    for (int c = 0; c < J[k].analytic.cols(); ++c) {
      Eigen::MatrixXd wrong = J[k].analytic;
      wrong.col(c) *= -1;
      if (J[k].numeric.col(c).norm() < 1e-3) continue;  // a zero column has no sign
      EXPECT_GT((J[k].numeric - wrong).norm(), 1e-6 * std::max(1.0, J[k].numeric.norm())) << k << " " << c;
    }
  }
}

TEST_F(LineFactorTest, WorkedExamples) {
  // Line (0, 0, 0, π/4): through (0, 0, −1) along y, seen as the image line x = 0.
  Eigen::Vector4d orth(0, 0, 0, M_PI / 4);
  // This factor does not apply the fixture's weight, so the residuals are the plain signed
  // distances of the endpoints from x = 0, namely their x coordinates 0.1 and 0.3.
  lineProjectionFactor_instartframe f(Eigen::Vector4d(0.1, -0.2, 0.3, 0.15));
  std::vector<double*> p = {orth.data()};
  Eigen::VectorXd r;
  auto J = mirtal_test::rawJacobians(f, p, &r);
  EXPECT_NEAR(r[0], 0.1, 1e-12);
  EXPECT_NEAR(r[1], 0.3, 1e-12);
  Eigen::Matrix<double, 2, 4> expected;
  // A small turn (a, b, c) takes the image line (1, 0, 0) to (1, c, −b), so an endpoint (x, y) has
  // residual x + c·y − b to first order. Each row is therefore 0, −1, y, 0, with y = −0.2 and then
  // 0.15. φ only scales the line and cancels in the distance.
  expected << 0, -1, -0.2, 0, 0, -1, 0.15, 0;
  EXPECT_LE((J[0] - expected).norm(), 1e-12) << J[0];
}

TEST_F(LineFactorTest, FactorsAgreeWhereTheirFramesCoincide) {
  std::mt19937 rng(15);
  // The other two factors do not use their weights, so the world factor can only match them with
  // the identity.
  lineProjectionFactor::sqrt_info.setIdentity();
  for (int trial = 0; trial < 10; ++trial) {
    Eigen::Vector4d orth =
        lineAhead(rng, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(),
                  Eigen::Vector3d::Zero());
    const Eigen::Vector4d obs = randomObservation(rng);
    Pose identity = makePose(Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity());
    Pose same = randomPose(rng), ex = randomPose(rng);
    Eigen::Vector4d orth_copy = orth;
    std::vector<double*> p_start = {orth.data()};
    std::vector<double*> p_world = {identity.data(), identity.data(), orth_copy.data()};
    // Passing one pose as both i and j makes the relative motion cancel, whatever the pose and
    // extrinsic are. The transforms out and back still round, hence the looser 1e-9 below.
    std::vector<double*> p_cam = {same.data(), same.data(), ex.data(), orth_copy.data()};
    const Eigen::VectorXd r_start = mirtal_test::evaluateResidual(lineProjectionFactor_instartframe(obs), p_start);
    EXPECT_LE((mirtal_test::evaluateResidual(lineProjectionFactor(obs), p_world) - r_start).norm(), 1e-12);
    EXPECT_LE((mirtal_test::evaluateResidual(lineProjectionFactor_incamera(obs), p_cam) - r_start).norm(), 1e-9);
  }
}

// The in-start-frame factor against the world-frame one with an identity pose, extrinsic and
// weight, which goes through the full Plücker line and its 6 × 4 Jacobian: residual and line
// Jacobian agree for φ inside and outside [−π/2, π/2].
TEST_F(LineFactorTest, InStartFrameAgreesWithTheGeneralFormForEveryPhi) {
  std::mt19937 rng(19);
  lineProjectionFactor::sqrt_info.setIdentity();
  Pose identity = makePose(Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity());
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE(trial);
    Eigen::Vector4d orth =
        lineAhead(rng, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(),
                  Eigen::Vector3d::Zero());
    // Each value serves two of the twelve trials. The last three lie outside [−π/2, π/2], where
    // cos φ is negative and the image line changes sign; no Plus is involved that could fold them
    // back.
    const double phis[] = {orth[3], -0.8, 0.0, 1.9, -2.4, 3.0};
    orth[3] = phis[trial % 6];
    const Eigen::Vector4d obs = randomObservation(rng);
    Eigen::Vector4d orth_w = orth;
    std::vector<double*> p_start = {orth.data()};
    std::vector<double*> p_world = {identity.data(), identity.data(), orth_w.data()};
    Eigen::VectorXd r_start, r_world;
    const auto J_start = mirtal_test::rawJacobians(lineProjectionFactor_instartframe(obs), p_start, &r_start);
    const auto J_world = mirtal_test::rawJacobians(lineProjectionFactor(obs), p_world, &r_world);
    EXPECT_LE((r_start - r_world).norm(), 1e-12 * std::max(1.0, r_world.norm()));
    // Block 2 is the line; blocks 0 and 1 of the world factor are the pose and the extrinsic.
    EXPECT_LE((J_start[0] - J_world[2]).norm(), 1e-12 * std::max(1.0, J_world[2].norm()))
        << J_start[0] << "\n\n" << J_world[2];
  }
}

// S · r, not Sᵀ · r, for the world-frame factor's host-set weight, in residual and Jacobians.
TEST_F(LineFactorTest, WorldWeightMultipliesOnTheLeft) {
  std::mt19937 rng(20);
  Pose pose = randomPose(rng), ex = randomPose(rng);
  Eigen::Vector4d orth = lineAhead(rng, rot(pose) * rot(ex), rot(pose) * ex.head<3>() + pose.head<3>(),
                                   Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero());
  lineProjectionFactor f(randomObservation(rng));
  std::vector<double*> p = {pose.data(), ex.data(), orth.data()};
  // A copy, because the static itself is set to the identity before the second evaluation.
  const Eigen::Matrix2d S = lineProjectionFactor::sqrt_info;
  // With a symmetric S the two orders could not be told apart. For r = (1, 0) the fixture's weight
  // gives S · r = (2, −0.4) but Sᵀ · r = (2, 0.3).
  ASSERT_NE(S, S.transpose());
  Eigen::VectorXd r_weighted, r_plain;
  const auto J_weighted = mirtal_test::rawJacobians(f, p, &r_weighted);
  lineProjectionFactor::sqrt_info.setIdentity();
  const auto J_plain = mirtal_test::rawJacobians(f, p, &r_plain);
  EXPECT_LE((r_weighted - S * r_plain).norm(), 1e-12 * r_plain.norm());
  for (size_t k = 0; k < J_plain.size(); ++k)
    EXPECT_LE((J_weighted[k] - S * J_plain[k]).norm(), 1e-12 * J_plain[k].norm()) << k;
}

TEST_F(LineFactorTest, EndpointsOnTheLineGiveZeroAndSwappingSwaps) {
  // Line in the camera through (0.2, −0.1, 2) along (1, 0.5, 0.1): its image passes through the
  // projections of any two of its points.
  const Eigen::Vector3d a(0.2, -0.1, 2.0), d(1.0, 0.5, 0.1);
  // b = (0.9, 0.25, 2.07) and c = (−0.2, −0.3, 1.96) lie on either side of a, both in front of the
  // camera.
  const Eigen::Vector3d b = a + 0.7 * d, c = a - 0.4 * d;
  Vector6d line;
  line << a, d;
  Eigen::Vector4d orth = line_to_orth(line);
  std::vector<double*> p = {orth.data()};
  // Dividing by depth gives about (0.435, 0.121) and (−0.102, −0.153).
  const Eigen::Vector4d on(b.x() / b.z(), b.y() / b.z(), c.x() / c.z(), c.y() / c.z());
  EXPECT_LE(mirtal_test::evaluateResidual(lineProjectionFactor_instartframe(on), p).norm(), 1e-12);

  const Eigen::Vector4d obs(0.1, 0.4, -0.3, 0.2), swapped(-0.3, 0.2, 0.1, 0.4);
  const Eigen::VectorXd r = mirtal_test::evaluateResidual(lineProjectionFactor_instartframe(obs), p);
  const Eigen::VectorXd r_sw = mirtal_test::evaluateResidual(lineProjectionFactor_instartframe(swapped), p);
  // Each residual entry belongs to one endpoint alone, so exchanging the endpoints exchanges the
  // entries and changes no sign.
  EXPECT_NEAR(r[0], r_sw[1], 1e-14);
  EXPECT_NEAR(r[1], r_sw[0], 1e-14);
}

TEST_F(LineFactorTest, StaticWeightsOfTheUnweightedFactorsHaveNoEffect) {
  EXPECT_EQ(lineProjectionFactor_incamera::sqrt_info, Eigen::Matrix2d::Identity());
  EXPECT_EQ(lineProjectionFactor_instartframe::sqrt_info, Eigen::Matrix2d::Identity());
  std::mt19937 rng(16);
  Pose pose_i = randomPose(rng), pose_j = randomPose(rng), ex = randomPose(rng);
  Eigen::Vector4d orth(0.3, -0.2, 0.5, 0.8);
  const Eigen::Vector4d obs = randomObservation(rng);
  std::vector<double*> p_cam = {pose_i.data(), pose_j.data(), ex.data(), orth.data()};
  std::vector<double*> p_start = {orth.data()};
  lineProjectionFactor_incamera f_cam(obs);
  lineProjectionFactor_instartframe f_start(obs);
  const auto J_cam = mirtal_test::rawJacobians(f_cam, p_cam);
  const auto J_start = mirtal_test::rawJacobians(f_start, p_start);
  // Reference values are taken before the statics change. Later comparisons are exact because the
  // same arithmetic on the same inputs should repeat bit for bit.
  const Eigen::VectorXd r_cam = mirtal_test::evaluateResidual(f_cam, p_cam);
  const Eigen::VectorXd r_start = mirtal_test::evaluateResidual(f_start, p_start);

  // The fixture saves only the world factor's weight, so these two are saved and restored here.
  // The checks in between are non-fatal, so a failed one cannot skip the restore.
  const Eigen::Matrix2d saved_cam = lineProjectionFactor_incamera::sqrt_info;
  const Eigen::Matrix2d saved_start = lineProjectionFactor_instartframe::sqrt_info;
  lineProjectionFactor_incamera::sqrt_info << 5, 1, 2, 7;
  lineProjectionFactor_instartframe::sqrt_info << -3, 0, 1, 4;
  EXPECT_EQ(mirtal_test::evaluateResidual(f_cam, p_cam), r_cam);
  EXPECT_EQ(mirtal_test::evaluateResidual(f_start, p_start), r_start);
  const auto J_cam2 = mirtal_test::rawJacobians(f_cam, p_cam);
  for (size_t k = 0; k < J_cam.size(); ++k) EXPECT_EQ(J_cam2[k], J_cam[k]);
  EXPECT_EQ(mirtal_test::rawJacobians(f_start, p_start)[0], J_start[0]);
  // Evaluate never writes the statics back.
  EXPECT_EQ(lineProjectionFactor_incamera::sqrt_info(0, 1), 1);
  EXPECT_EQ(lineProjectionFactor_instartframe::sqrt_info(0, 0), -3);
  lineProjectionFactor_incamera::sqrt_info = saved_cam;
  lineProjectionFactor_instartframe::sqrt_info = saved_start;
}

TEST_F(LineFactorTest, ZeroWorldWeightGivesZeroResidualAndJacobians) {
  lineProjectionFactor::sqrt_info.setZero();
  std::mt19937 rng(17);
  Pose pose = randomPose(rng), ex = randomPose(rng);
  Eigen::Vector4d orth(0.3, -0.2, 0.5, 0.8);
  lineProjectionFactor f(randomObservation(rng));
  std::vector<double*> p = {pose.data(), ex.data(), orth.data()};
  Eigen::VectorXd r;
  const auto J = mirtal_test::rawJacobians(f, p, &r);
  // Exact zero is a fair demand, since zero times a finite number is zero, whereas an infinite or
  // NaN intermediate would turn into NaN and fail.
  EXPECT_EQ(r, Eigen::Vector2d::Zero());
  for (const auto& j : J) EXPECT_EQ(j, mirtal_test::RowMatrix::Zero(j.rows(), j.cols()));
}

TEST_F(LineFactorTest, NullJacobianEntriesSkipOnlyThatBlock) {
  std::mt19937 rng(18);
  Pose pose_i = randomPose(rng), pose_j = randomPose(rng), ex = randomPose(rng);
  Eigen::Vector4d orth(0.3, -0.2, 0.5, 0.8);
  lineProjectionFactor_incamera f(randomObservation(rng));
  std::vector<double*> p = {pose_i.data(), pose_j.data(), ex.data(), orth.data()};
  // Ceres passes a null entry for a block whose derivative it does not need. The complete
  // Jacobians serve as the reference for the blocks still requested.
  mirtal_test::expectNullJacobianSkipsOnlyThatBlock(f, p, mirtal_test::rawJacobians(f, p));
}

}  // namespace
