/*
 * Exercises the projection factor on synthetic two-view scenes: residual values, analytic
 * Jacobians against finite differences, weighting, the timing counter under threads, and the text
 * that check prints. Most tests build a scene, construct a factor from its two observations and
 * pass pointers into the scene as parameter blocks, in the order pose i, pose j, extrinsic,
 * inverse depth. The weight sqrt_info and the timer sum_t are static and so shared by all factors,
 * which is why the fixture saves and restores the weight around each test.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "factor/pose_local_parameterization.h"
#include "factor/projection_factor.h"
#include "support/tangent_jacobian.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

typedef Eigen::Matrix<double, 7, 1> Pose;

// Stores the quaternion as given, without normalising it; w goes last, as the parameter blocks
// expect.
Pose makePose(const Eigen::Vector3d& t, const Eigen::Quaterniond& q) {
  Pose p;
  p << t, q.x(), q.y(), q.z(), q.w();
  return p;
}

// The angle is uniform between 0 and max_angle: a draw of −1 maps to 0, a draw of 0 to half of
// max_angle and a draw of 1 to max_angle.
Pose randomPose(std::mt19937& rng, double max_angle = M_PI) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Eigen::Vector3d axis(u(rng), u(rng), u(rng));
  return makePose(Eigen::Vector3d(u(rng), u(rng), u(rng)),
                  Eigen::Quaterniond(Eigen::AngleAxisd(max_angle * 0.5 * (u(rng) + 1), axis.normalized())));
}

// toRotationMatrix does not normalise, so the result is a rotation only if p holds a unit
// quaternion.
Eigen::Matrix3d rot(const Pose& p) { return Eigen::Quaterniond(p[6], p[3], p[4], p[5]).toRotationMatrix(); }

// Sets sqrt_info for one test and restores it.
class ProjectionFactorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = ProjectionFactor::sqrt_info;
    ProjectionFactor::sqrt_info << 1.7, 0.4, -0.3, 2.1;  // not symmetric: S · r, not Sᵀ · r
  }
  // Runs after a failed assertion too, so a test may overwrite the static weight without cleaning
  // up.
  void TearDown() override { ProjectionFactor::sqrt_info = saved_; }
  Eigen::Matrix2d saved_;
  PoseLocalParameterization pose_plus_;
};

// Poses take body coordinates to the world, and ex takes camera coordinates to the body. The tests
// hand out pointers to these members as parameter blocks, so a scene must outlive every evaluation
// that uses it.
struct Scene {
  Pose pose_i, pose_j, ex;
  double inv_dep;
  Eigen::Vector3d pts_i, pts_j;
};

// A point ahead of camera i at depth 1 / inv_dep, seen from camera j with some pixel error.
Scene randomScene(std::mt19937& rng, double inv_dep) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Scene s;
  s.pose_i = randomPose(rng);
  s.ex = randomPose(rng);
  // Drawn first as a motion relative to pose i, then made absolute below: the position offset is
  // scaled by 0.2 and added in the world frame, and the turn of at most 0.4 rad is multiplied on
  // the right. This keeps the two views close together.
  s.pose_j = randomPose(rng, 0.4);
  s.pose_j.head<3>() = s.pose_i.head<3>() + 0.2 * s.pose_j.head<3>();
  Eigen::Quaterniond qj = Eigen::Quaterniond(s.pose_i[6], s.pose_i[3], s.pose_i[4], s.pose_i[5]) *
                          Eigen::Quaterniond(s.pose_j[6], s.pose_j[3], s.pose_j[4], s.pose_j[5]);
  s.pose_j.tail<4>() << qj.x(), qj.y(), qj.z(), qj.w();
  s.inv_dep = inv_dep;
  s.pts_i = Eigen::Vector3d(0.4 * u(rng), 0.4 * u(rng), 1.0);
  // pts_i has z = 1, so dividing by inv_dep puts the point at its depth: 0.5 gives z = 2 in camera
  // i. From there it goes through the body to the world, and the next step undoes the same chain
  // for pose j.
  const Eigen::Vector3d p_w = rot(s.pose_i) * (rot(s.ex) * (s.pts_i / inv_dep) + s.ex.head<3>()) + s.pose_i.head<3>();
  const Eigen::Vector3d p_cj = rot(s.ex).transpose() * (rot(s.pose_j).transpose() * (p_w - s.pose_j.head<3>()) - s.ex.head<3>());
  s.pts_j = p_cj / p_cj.z() + Eigen::Vector3d(0.01 * u(rng), 0.01 * u(rng), 0);
  return s;
}

TEST_F(ProjectionFactorTest, JacobiansMatchDifferencesThroughPlus) {
  std::mt19937 rng(21);
  for (int trial = 0; trial < 80; ++trial) {
    SCOPED_TRACE(trial);
    // Trial 0 puts the point at depth 1000, where the residual hardly reacts to inverse depth
    // changes of the usual size.
    const double inv_dep = trial == 0 ? 1e-3 : std::uniform_real_distribution<double>(0.1, 1.0)(rng);
    Scene s = randomScene(rng, inv_dep);
    // Trials 1 to 3 place a rotation at a special spot: exact identity, a turn of about 4.5e-9
    // rad, and a turn 1e-6 short of π. They replace it after pts_j was computed, so the residual
    // may be large, but the derivatives must still agree.
    if (trial == 1) s.pose_i.tail<4>() << 0, 0, 0, 1;
    if (trial == 2) s.ex.tail<4>() << 2e-9, -1e-9, 0, 1;
    if (trial == 3) s.pose_i.tail<4>() << std::sin(0.5 * (M_PI - 1e-6)), 0, 0, std::cos(0.5 * (M_PI - 1e-6));
    ProjectionFactor f(s.pts_i, s.pts_j);
    std::vector<double*> p = {s.pose_i.data(), s.pose_j.data(), s.ex.data(), &s.inv_dep};
    // For λ = 1e-3 the step of 1e-6 is a relative step of 1e-3 in the depth: use a relative one.
    const double h = trial == 0 ? 1e-9 : 1e-6;
    const auto J = mirtal_test::tangentJacobians(f, p, {&pose_plus_, &pose_plus_, &pose_plus_, nullptr}, h);
    for (size_t k = 0; k < 4; ++k) {
      ASSERT_TRUE(J[k].analytic.allFinite()) << k;
      // Relative for large blocks and absolute for small ones: a norm of 50 allows 5e-5, a norm of
      // 0.2 allows 1e-6. Trial 0 gets ten times more, since its smaller step amplifies rounding in
      // the quotient.
      const double tol = (trial == 0 ? 1e-5 : 1e-6) * std::max(1.0, J[k].numeric.norm());
      EXPECT_LE((J[k].numeric - J[k].analytic).norm(), tol)
          << "block " << k << "\n" << J[k].analytic << "\n\n" << J[k].numeric;
    }
    // Seventh column of every pose Jacobian is zero.
    const auto raw = mirtal_test::rawJacobians(f, p);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(raw[k].col(6).norm(), 0.0);
  }
}

// Tests the comparison itself: with one column negated, the tolerance used above must be exceeded.
TEST_F(ProjectionFactorTest, FlippedSignFailsTheComparison) {
  std::mt19937 rng(22);
  Scene s = randomScene(rng, 0.5);
  ProjectionFactor f(s.pts_i, s.pts_j);
  std::vector<double*> p = {s.pose_i.data(), s.pose_j.data(), s.ex.data(), &s.inv_dep};
  const auto J = mirtal_test::tangentJacobians(f, p, {&pose_plus_, &pose_plus_, &pose_plus_, nullptr});
  for (size_t k = 0; k < 4; ++k) {
    for (int c = 0; c < J[k].analytic.cols(); ++c) {
      // A flip changes the difference by twice the column norm, at least 2e-3 here. Columns near
      // zero are skipped because negating them changes almost nothing.
      if (J[k].numeric.col(c).norm() < 1e-3) continue;
      Eigen::MatrixXd wrong = J[k].analytic;
      wrong.col(c) *= -1;
      EXPECT_GT((J[k].numeric - wrong).norm(), 1e-6 * std::max(1.0, J[k].numeric.norm()));
    }
  }
}

TEST_F(ProjectionFactorTest, ResidualIsZeroAtTheTrueProjection) {
  std::mt19937 rng(23);
  for (int trial = 0; trial < 10; ++trial) {
    Scene s = randomScene(rng, 0.3);
    const Eigen::Vector3d p_w = rot(s.pose_i) * (rot(s.ex) * (s.pts_i / s.inv_dep) + s.ex.head<3>()) + s.pose_i.head<3>();
    const Eigen::Vector3d p_cj =
        rot(s.ex).transpose() * (rot(s.pose_j).transpose() * (p_w - s.pose_j.head<3>()) - s.ex.head<3>());
    // The exact projection is used in place of s.pts_j, which carries the added pixel error.
    ProjectionFactor f(s.pts_i, p_cj / p_cj.z());
    std::vector<double*> p = {s.pose_i.data(), s.pose_j.data(), s.ex.data(), &s.inv_dep};
    EXPECT_LE(mirtal_test::evaluateResidual(f, p).norm(), 1e-12);
  }
}

struct TangentCase {
  const char* name;
  Eigen::Vector3d pts_j;
  Eigen::Matrix<double, 2, 3> base;  // expected rows; NaN: checked as an orthonormal basis only
};

TEST_F(ProjectionFactorTest, TangentBaseWorkedExamples) {
  Eigen::Matrix<double, 2, 3> z_base, zero_base, nan_base;
  z_base << 1, 0, 0, 0, 1, 0;
  zero_base.setZero();
  nan_base.setConstant(NAN);
  const TangentCase cases[] = {
      {"along +z, not unit", Eigen::Vector3d(0, 0, 2), z_base},
      {"along -z", Eigen::Vector3d(0, 0, -1), zero_base},
      {"generic", Eigen::Vector3d(0.15, -0.1, 1), nan_base},
      {"far off axis", Eigen::Vector3d(3, 4, 1), nan_base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectionFactor f(Eigen::Vector3d(0, 0, 1), c.pts_j);
    // NaN in the first entry marks a case with no reference rows, which goes on to the basis
    // checks below.
    if (!std::isnan(c.base(0, 0))) {
      EXPECT_LE((f.tangent_base - c.base).norm(), 1e-15) << f.tangent_base;
      if (c.base.norm() == 0) {
        // A zero base zeroes the residual and every Jacobian, whatever the state.
        std::mt19937 rng(27);
        Scene s = randomScene(rng, 0.4);
        ProjectionFactor g(s.pts_i, c.pts_j);
        std::vector<double*> p = {s.pose_i.data(), s.pose_j.data(), s.ex.data(), &s.inv_dep};
        Eigen::VectorXd r;
        const auto J = mirtal_test::rawJacobians(g, p, &r);
        EXPECT_EQ(r.norm(), 0.0);
        for (const auto& j : J) EXPECT_EQ(j.norm(), 0.0);
      }
      continue;
    }
    const Eigen::Vector3d a = c.pts_j.normalized();
    EXPECT_LE((f.tangent_base * f.tangent_base.transpose() - Eigen::Matrix2d::Identity()).norm(), 1e-14);
    EXPECT_LE((f.tangent_base * a).norm(), 1e-14);
    EXPECT_NEAR(f.tangent_base.row(0).cross(f.tangent_base.row(1)).dot(a.transpose()), 1.0, 1e-14);  // b2 = a × b1
  }
}

TEST_F(ProjectionFactorTest, IdentityPosesWorkedExample) {
  ProjectionFactor::sqrt_info.setIdentity();
  Pose id = makePose(Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity());
  // Each block gets its own storage, so the three poses are separate parameters despite equal
  // values.
  Pose id2 = id, id3 = id;
  double inv_dep = 0.25;
  ProjectionFactor f(Eigen::Vector3d(0.1, -0.2, 1), Eigen::Vector3d(0.15, -0.1, 1));
  Eigen::Matrix<double, 2, 3> base;
  base << -0.819, 0.546, 0.177, -0.555, -0.832, 0;
  EXPECT_LE((f.tangent_base - base).cwiseAbs().maxCoeff(), 5e-4) << f.tangent_base;
  std::vector<double*> p = {id.data(), id2.data(), id3.data(), &inv_dep};
  Eigen::VectorXd r;
  const auto J = mirtal_test::rawJacobians(f, p, &r);
  // With identity poses the point in camera j is (0.1, −0.2, 1) / 0.25 = (0.4, −0.8, 4), whose
  // direction is about (0.098, −0.195, 0.976). Subtracting the unit observation (0.148, −0.098,
  // 0.984) and projecting on the two base rows gives (−0.013, 0.108).
  EXPECT_NEAR(r[0], -0.013, 5e-4);
  EXPECT_NEAR(r[1], 0.108, 5e-4);
  EXPECT_LE(J[3].norm(), 1e-12);  // the depth moves the point along the ray of camera j itself
}

TEST_F(ProjectionFactorTest, WeightAndNullJacobians) {
  std::mt19937 rng(24);
  Scene s = randomScene(rng, 0.5);
  ProjectionFactor f(s.pts_i, s.pts_j);
  std::vector<double*> p = {s.pose_i.data(), s.pose_j.data(), s.ex.data(), &s.inv_dep};
  // Must be a copy, because the static weight is overwritten next. The same factor then gives
  // plain values, which shows that the weight is read at evaluation and not at construction.
  const Eigen::Matrix2d S = ProjectionFactor::sqrt_info;
  Eigen::VectorXd r_weighted;
  const auto J_weighted = mirtal_test::rawJacobians(f, p, &r_weighted);

  ProjectionFactor::sqrt_info.setIdentity();
  Eigen::VectorXd r_plain;
  const auto J_plain = mirtal_test::rawJacobians(f, p, &r_plain);
  EXPECT_LE((r_weighted - S * r_plain).norm(), 1e-14);
  for (int k = 0; k < 4; ++k) EXPECT_LE((J_weighted[k] - S * J_plain[k]).norm(), 1e-12);

  ProjectionFactor::sqrt_info.setZero();
  Eigen::VectorXd r_zero;
  const auto J_zero = mirtal_test::rawJacobians(f, p, &r_zero);
  EXPECT_EQ(r_zero.norm(), 0.0);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(J_zero[k].norm(), 0.0);

  // A null entry skips only that block; null jacobians writes only the residual.
  ProjectionFactor::sqrt_info.setIdentity();
  mirtal_test::expectNullJacobianSkipsOnlyThatBlock(f, p, J_plain);
}

TEST_F(ProjectionFactorTest, SumTimeGrowsUnderConcurrentEvaluation) {
  std::mt19937 rng(25);
  Scene s = randomScene(rng, 0.5);
  ProjectionFactor f(s.pts_i, s.pts_j);
  std::vector<double*> p = {s.pose_i.data(), s.pose_j.data(), s.ex.data(), &s.inv_dep};
  const double before = ProjectionFactor::sum_t;
  double r[2];
  f.Evaluate(p.data(), r, nullptr);  // residual only still counts
  // Not strict, since one short evaluation may measure as zero time.
  EXPECT_GE(ProjectionFactor::sum_t, before);

  // Four threads adding at once: every addition lands, so the sum is at least that of the
  // slowest thread's own evaluations, and the increments are never lost wholesale. The exact
  // time is not checked; the sanitizer build checks the accesses.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!go) {
      }
      // Each thread writes to its own buffers, and 14 doubles hold a 2 × 7 pose block, so the
      // parameters are only read and sum_t is what the threads update together.
      double rr[2], jj[4][14];
      double* jp[4] = {jj[0], jj[1], jj[2], jj[3]};
      for (int i = 0; i < 2000; ++i) f.Evaluate(p.data(), rr, jp);
    });
  }
  // Read while the threads still spin on go, so none of their time is in it yet.
  const double start = ProjectionFactor::sum_t;
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(ProjectionFactor::sum_t, start);
}

// Lines of `text`, each read as whitespace-separated numbers (an empty line gives no numbers).
std::vector<std::vector<double>> numberRows(const std::string& text) {
  std::vector<std::vector<double>> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::vector<double> row;
    for (double v; in >> v;) row.push_back(v);
    rows.push_back(row);
  }
  return rows;
}

// Printed values (six significant digits) against a reference matrix.
void expectPrinted(const std::vector<std::vector<double>>& rows, size_t first, const Eigen::MatrixXd& ref,
                   const char* what) {
  SCOPED_TRACE(what);
  ASSERT_LE(first + ref.rows(), rows.size());
  // Scaled by the largest entry, because rounding to six digits shifts a value by up to 5e-6 of
  // its size: a maximum of 2 allows 2e-5.
  const double tol = 1e-5 * std::max(ref.cwiseAbs().maxCoeff(), 1e-12);
  for (int i = 0; i < ref.rows(); ++i) {
    ASSERT_EQ(rows[first + i].size(), static_cast<size_t>(ref.cols())) << "row " << i;
    for (int j = 0; j < ref.cols(); ++j) EXPECT_NEAR(rows[first + i][j], ref(i, j), tol) << i << "," << j;
  }
}

TEST_F(ProjectionFactorTest, CheckPrintsTheFactorAndAPlanarNumericJacobian) {
  std::mt19937 rng(26);
  Scene s = randomScene(rng, 0.5);
  ProjectionFactor f(s.pts_i, s.pts_j);
  double* p[4] = {s.pose_i.data(), s.pose_j.data(), s.ex.data(), &s.inv_dep};
  const std::vector<double*> pv(p, p + 4);
  Eigen::VectorXd r;
  const auto J = mirtal_test::rawJacobians(f, pv, &r);

  testing::internal::CaptureStdout();
  f.check(p);
  const std::string out = testing::internal::GetCapturedStdout();
  const auto rows = numberRows(out);
  // "check begins", "my", residual, then three 2-row Jacobians and the 2 × 1 column, each
  // block followed by an empty line; then "num", the planar residual and the 2 × 19 matrix.
  ASSERT_EQ(rows.size(), 2u + 2 + 3 * 3 + 3 + 1 + 1 + 2) << out;
  EXPECT_EQ(out.rfind("check begins\nmy\n", 0), 0u) << out;
  for (size_t blank : {3u, 6u, 9u, 12u, 15u}) EXPECT_TRUE(rows[blank].empty()) << blank;
  EXPECT_NE(out.find("\n\nnum\n"), std::string::npos) << out;
  // The starting rows follow from the layout: residual at 2, two-row blocks at 4, 7, 10 and 13
  // with a blank after each, "num" at 16, the planar residual at 17 and its matrix at 18 and 19.
  expectPrinted(rows, 2, r.transpose(), "residual");
  expectPrinted(rows, 4, J[0], "pose i");
  expectPrinted(rows, 7, J[1], "pose j");
  expectPrinted(rows, 10, J[2], "extrinsic");
  expectPrinted(rows, 13, J[3], "inverse depth");

  // Independent planar reprojection error S · ((x/z, y/z) − pts_j.xy) of the camera-j point,
  // with one-sided differences (step 1e-6) in Pi, θi, Pj, θj, tic, θic, λ, θ turning on the right.
  const Eigen::Matrix2d S = ProjectionFactor::sqrt_info;
  auto planar = [&](const Eigen::Matrix<double, 19, 1>& d) {
    auto turn = [](const Eigen::Vector3d& w) {
      return w.norm() == 0 ? Eigen::Matrix3d::Identity() : Eigen::AngleAxisd(w.norm(), w.normalized()).toRotationMatrix();
    };
    const Eigen::Matrix3d Ri = rot(s.pose_i) * turn(d.segment<3>(3));
    const Eigen::Matrix3d Rj = rot(s.pose_j) * turn(d.segment<3>(9));
    const Eigen::Matrix3d Rc = rot(s.ex) * turn(d.segment<3>(15));
    const Eigen::Vector3d Pi = s.pose_i.head<3>() + d.segment<3>(0), Pj = s.pose_j.head<3>() + d.segment<3>(6);
    const Eigen::Vector3d tc = s.ex.head<3>() + d.segment<3>(12);
    const Eigen::Vector3d p_w = Ri * (Rc * (s.pts_i / (s.inv_dep + d[18])) + tc) + Pi;
    // The extrinsic enters twice, on the way out of camera i and into camera j, so both uses must
    // take the same perturbed Rc and tc.
    const Eigen::Vector3d p_cj = Rc.transpose() * (Rj.transpose() * (p_w - Pj) - tc);
    // Building a Vector2d evaluates the product now; a returned Eigen expression would refer to
    // locals that no longer exist.
    return Eigen::Vector2d(S * (p_cj.head<2>() / p_cj.z() - s.pts_j.head<2>()));
  };
  const Eigen::Vector2d planar_r = planar(Eigen::Matrix<double, 19, 1>::Zero());
  expectPrinted(rows, 17, planar_r.transpose(), "planar residual");
  EXPECT_GT((planar_r - r).norm(), 1e-3 * r.norm());  // not the tangent-plane residual
  Eigen::Matrix<double, 2, 19> num;
  for (int k = 0; k < 19; ++k) {
    Eigen::Matrix<double, 19, 1> d = Eigen::Matrix<double, 19, 1>::Zero();
    d[k] = 1e-6;
    // One-sided differences with the same step as the printed ones share their truncation error,
    // which an analytic Jacobian would not.
    num.col(k) = (planar(d) - planar_r) / 1e-6;
  }
  expectPrinted(rows, 18, num, "numeric Jacobian");
}

}  // namespace
