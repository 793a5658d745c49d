// Gyroscope-bias, gravity, velocity and scale alignment on the camera rig riding the IMU
// trajectory: frames 0.1 s apart, each with the pre-integration of the 200 Hz samples since the
// previous frame, and visual poses in the camera frame c0 of a reference frame at an arbitrary
// scale, as the structure from motion gives them.
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "initial/initial_alignment.h"
#include "parameters.h"
#include "support/camera_rig.h"
#include "support/log_capture.h"

namespace {

using mirtal_test::angleDeg;
using mirtal_test::CameraRig;
using mirtal_test::ImuTrajectory;
using mirtal_test::LogCapture;

// Builds noise-controlled initialization frames from a known trajectory and checks that the
// alignment functions get the known answer back. makeFrames turns the trajectory into visual poses
// and pre-integrations. The tests pass these to VisualIMUAlignment, solveGyroscopeBias or
// LinearAlignment and compare the result with the truth in Frames or with an independent solve.
// solveReference supplies that solve as a dense system, and constrainedOptimum searches over it
// for the best gravity of fixed length. The globals G and TIC are shared by the fixture, the
// helpers and the tests, so they must be set before a helper runs.
const double kImuRate = 200.0;
const double kFrameDt = 0.1;
const double kStart = 1.0;
const Eigen::Vector3d kGravity(0, 0, 9.81);
const Eigen::Vector3d kGyrBias(0.01, 0.01, 0.01);

// The host's view of the initialization frames, with the truth to compare against.
struct Frames {
  // l is the frame whose camera axes and position define c0, and n is the number of frames. The
  // rig assigned in makeFrames also fixes the trajectory from which the truth functions below are
  // computed.
  CameraRig rig;
  int n = 0, l = 0;
  double scale = 1;  // metres per visual unit
  // Owns the pre-integrations, n − 1 of them. The map below holds plain pointers to them, so a
  // copy of the map must not outlive this struct.
  std::vector<std::unique_ptr<IntegrationBase>> pre;
  std::map<double, ImageFrame> all_image_frame;

  double time(int k) const { return kStart + kFrameDt * k; }
  Eigen::Matrix3d R_c0_w() const { return rig.R_w_c(time(l)).transpose(); }
  // Gravity turned into the axes of c0, the frame in which the solver returns g.
  Eigen::Vector3d g_true() const { return R_c0_w() * rig.trajectory.gravity; }
  // Velocity of frame k in its own body axes.
  Eigen::Vector3d v_true(int k) const {
    return rig.trajectory.rotation(time(k)).transpose() * rig.trajectory.velocity(time(k));
  }
};

// Standard deviations of zero give exact poses. The seed makes a noisy set repeatable, so a test
// that fails for one seed can be run again on the same data.
struct Noise {
  double position = 0;  // standard deviation of each visual position coordinate, visual units
  double rotation = 0;  // standard deviation of each visual rotation-vector coordinate, rad
  unsigned seed = 1;
};

// n frames; pre-integrations linearised at (0, linearized_bg); the newest frame at unit
// visual distance from frame l.
std::unique_ptr<Frames> makeFrames(int n, int l, const Eigen::Vector3d& true_bg, const Eigen::Vector3d& linearized_bg,
                                   const Noise& noise = Noise()) {
  auto f = std::make_unique<Frames>();
  f->rig = CameraRig(ImuTrajectory(kGravity, Eigen::Vector3d::Zero(), true_bg));
  f->n = n;
  f->l = l;
  // World to c0: the transpose of the camera's orientation at frame l.
  const Eigen::Matrix3d R_c0_w = f->R_c0_w();
  const Eigen::Vector3d p_w_c0 = f->rig.p_w_c(f->time(l));
  // Dividing by this distance puts the newest camera at length 1 from c0 before noise, and makes
  // the distance itself the scale the solver must find. If l is the newest frame the distance is
  // zero and T is not a number, as in the one-frame test, which has no frame pair to use it.
  f->scale = (f->rig.p_w_c(f->time(n - 1)) - p_w_c0).norm();
  std::mt19937 rng(noise.seed);
  std::normal_distribution<double> unit(0.0, 1.0);
  for (int k = 0; k < n; ++k) {
    ImageFrame frame;
    frame.t = f->time(k);
    // Both vectors are drawn even when the noise is zero, six numbers per frame in a fixed order.
    // Swapping the two draws would change the data of every noisy test.
    const Eigen::Vector3d dtheta(unit(rng), unit(rng), unit(rng));
    const Eigen::Vector3d dp(unit(rng), unit(rng), unit(rng));
    // R takes body axes to c0, while T below is the position of the camera, not of the body. The
    // pair equations therefore need the lever arm TIC[0]. The noise multiplies on the right, so it
    // is a small rotation about the body's own axes.
    frame.R = R_c0_w * f->rig.trajectory.rotation(frame.t) *
              Eigen::AngleAxisd(noise.rotation * dtheta.norm(), dtheta.normalized()).toRotationMatrix();
    frame.T = R_c0_w * (f->rig.p_w_c(frame.t) - p_w_c0) / f->scale + noise.position * dp;
    // Frame 0 has no predecessor, so pre[k − 1] belongs to frame k and covers the 0.1 s before it,
    // which is 20 sample intervals at 200 Hz.
    if (k > 0) {
      f->pre.push_back(mirtal_test::preintegrate(f->rig.trajectory, f->time(k - 1), frame.t, kImuRate,
                                                 Eigen::Vector3d::Zero(), linearized_bg));
      frame.pre_integration = f->pre.back().get();
    }
    // Keyed by time, so walking the map visits the frames in order; solveReference relies on this
    // to pair neighbours.
    f->all_image_frame[frame.t] = frame;
  }
  return f;
}

// Saves and restores the globals, because some tests replace G with other magnitudes and would
// otherwise affect the tests that run after them.
class AlignmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_G_ = G;
    saved_TIC_ = TIC;
    G = kGravity;
    // Must equal the extrinsic translation of the rig in makeFrames, or the lever-arm terms would
    // not fit the generated poses.
    TIC = {CameraRig().tic};
  }
  void TearDown() override {
    G = saved_G_;
    TIC = saved_TIC_;
  }
  Eigen::Vector3d saved_G_;
  std::vector<Eigen::Vector3d> saved_TIC_;
};

// Runs with c0 at the first frame and at an inner one, so that the result cannot depend on the
// reference being frame 0. The pre-integrations start at zero bias while the trajectory has
// kGyrBias, so the other quantities are checked after a real bias correction.
TEST_F(AlignmentTest, ExactPosesRecoverBiasGravityScaleAndVelocities) {
  for (int l : {0, 5}) {
    SCOPED_TRACE(l);
    auto f = makeFrames(16, l, kGyrBias, Eigen::Vector3d::Zero());
    Eigen::Vector3d Bgs[WINDOW_SIZE + 1];
    for (Eigen::Vector3d& b : Bgs) b.setZero();
    Eigen::Vector3d g;
    Eigen::VectorXd x;
    ASSERT_TRUE(VisualIMUAlignment(f->all_image_frame, Bgs, g, x));

    for (const Eigen::Vector3d& b : Bgs) EXPECT_LT((b - kGyrBias).norm(), 1e-3);
    EXPECT_LT(angleDeg(g, f->g_true()), 0.5);
    EXPECT_NEAR(g.norm(), G.norm(), 1e-12);
    // For 16 frames x has 51 elements: velocities in 0 to 47 and the scale at index 50, in metres
    // per visual unit without a factor.
    ASSERT_EQ(x.size(), 3 * f->n + 3);
    EXPECT_NEAR(x(3 * f->n + 2), f->scale, 0.01 * f->scale);
    for (int k = 0; k < f->n; ++k)
      EXPECT_LT((x.segment<3>(3 * k) - f->v_true(k)).norm(), 0.02 * f->v_true(k).norm()) << "frame " << k;
    // Every pre-integration but the first frame's was integrated again at (0, Bgs[0]).
    for (const auto& p : f->pre) {
      EXPECT_EQ(p->linearized_bg, Bgs[0]);
      EXPECT_EQ(p->linearized_ba, Eigen::Vector3d::Zero());
    }
  }
}

TEST_F(AlignmentTest, EveryBiasGetsTheSameCorrectionAndOnlyTheFirstIsIntegrated) {
  auto f = makeFrames(12, 0, kGyrBias, Eigen::Vector3d::Zero());
  Eigen::Vector3d Bgs[WINDOW_SIZE + 1], before[WINDOW_SIZE + 1];
  // Slot 0 starts at zero, the bias the pre-integrations were linearised at, so its correction
  // should be the whole true bias. The other slots start at different values, which shows that the
  // correction is added to each and does not overwrite them.
  for (int k = 0; k <= WINDOW_SIZE; ++k) Bgs[k] = before[k] = Eigen::Vector3d(0.001 * k, -0.002 * k, 0.0);
  LogCapture capture;
  solveGyroscopeBias(f->all_image_frame, Bgs);
  // before[0] is zero, so this difference is exactly Bgs[0] and prints the same digits as the
  // logged correction.
  const Eigen::Vector3d delta = Bgs[0] - before[0];
  EXPECT_LT((delta - kGyrBias).norm(), 1e-3);
  for (int k = 0; k <= WINDOW_SIZE; ++k) EXPECT_LT((Bgs[k] - before[k] - delta).norm(), 1e-15) << k;
  for (const auto& p : f->pre) EXPECT_EQ(p->linearized_bg, Bgs[0]);
  std::ostringstream text;
  text << "gyroscope bias initial calibration " << delta.transpose();
  EXPECT_EQ(capture.texts(ros::console::levels::Warn), std::vector<std::string>{text.str()});
}

TEST_F(AlignmentTest, OneFrameChangesNothingAndFails) {
  auto f = makeFrames(1, 0, kGyrBias, Eigen::Vector3d::Zero());
  Eigen::Vector3d Bgs[WINDOW_SIZE + 1];
  for (int k = 0; k <= WINDOW_SIZE; ++k) Bgs[k] = Eigen::Vector3d(0.1, 0.2, 0.3 * k);
  // Starts away from zero so that the last check proves g was written. With one frame there are no
  // equations, and the solution is zero in the unrefined layout of 3·1 + 4 = 7 elements.
  Eigen::Vector3d g(1, 1, 1);
  Eigen::VectorXd x;
  EXPECT_FALSE(VisualIMUAlignment(f->all_image_frame, Bgs, g, x));
  for (int k = 0; k <= WINDOW_SIZE; ++k) EXPECT_EQ(Bgs[k], Eigen::Vector3d(0.1, 0.2, 0.3 * k));
  EXPECT_EQ(x, Eigen::VectorXd::Zero(7));
  EXPECT_EQ(g, Eigen::Vector3d::Zero());
}

// Dense least-squares reference of the pair equations (see initial_alignment.h) in the
// unknowns (v_0 … v_{N−1}, g, s), g either free or given (then moved to the right side).
struct Reference {
  Eigen::VectorXd z;  // (velocities, g, s) or (velocities, s)
  // Sum of the squared residuals at z, all equations weighted equally. constrainedOptimum compares
  // these values between trial gravities.
  double cost;
};

// Each neighbouring pair gives six rows, three for position and three for velocity. With 14 frames
// that is 78 rows against 46 unknowns when g is free, or 43 when it is given. Needs at least two
// frames and a pre-integration on each frame but the first.
Reference solveReference(const std::map<double, ImageFrame>& frames, const Eigen::Vector3d* given_g) {
  const int n = static_cast<int>(frames.size());
  const int cols = 3 * n + (given_g ? 1 : 4);
  Eigen::MatrixXd M = Eigen::MatrixXd::Zero(6 * (n - 1), cols);
  Eigen::VectorXd rhs(6 * (n - 1));
  const Eigen::Vector3d p_c = TIC[0];
  auto it = frames.begin();
  for (int k = 0; k + 1 < n; ++k, ++it) {
    const ImageFrame& fi = it->second;
    const ImageFrame& fj = std::next(it)->second;
    const double dt = fj.pre_integration->sum_dt;
    const Eigen::Matrix3d Rit = fi.R.transpose();
    // The scale is the last column in both layouts, while gravity, when free, takes the three
    // columns before it.
    const int r = 6 * k, s_col = cols - 1;
    M.block<3, 3>(r, 3 * k) = -dt * Eigen::Matrix3d::Identity();
    M.block<3, 1>(r, s_col) = Rit * (fj.T - fi.T);
    // The visual poses locate the camera but delta_p describes the body, so the offset p_c is
    // taken out at frame i and put back at frame j, rotated into the axes of i.
    rhs.segment<3>(r) = fj.pre_integration->delta_p - p_c + Rit * fj.R * p_c;
    M.block<3, 3>(r + 3, 3 * k) = -Eigen::Matrix3d::Identity();
    // Each velocity is in the axes of its own body frame, so v of frame j is rotated into frame i
    // before the two are compared.
    M.block<3, 3>(r + 3, 3 * k + 3) = Rit * fj.R;
    rhs.segment<3>(r + 3) = fj.pre_integration->delta_v;
    // A given g is a known term: it leaves the unknowns and its contribution is subtracted from
    // the right side. These factors must stay equal to those of the free case below, or the two
    // costs would describe different problems.
    if (given_g) {
      rhs.segment<3>(r) -= 0.5 * Rit * *given_g * dt * dt;
      rhs.segment<3>(r + 3) -= Rit * *given_g * dt;
    } else {
      M.block<3, 3>(r, 3 * n) = 0.5 * Rit * dt * dt;
      M.block<3, 3>(r + 3, 3 * n) = Rit * dt;
    }
  }
  Reference ref;
  // QR on M itself gives the least-squares solution without forming the normal equations, which
  // would square the condition number.
  ref.z = M.colPivHouseholderQr().solve(rhs);
  ref.cost = (M * ref.z - rhs).squaredNorm();
  return ref;
}

// The gravity of magnitude |G| that minimises the pair equations, by compass search over the
// rotation of g_start.
Eigen::Vector3d constrainedOptimum(const std::map<double, ImageFrame>& frames, const Eigen::Vector3d& g_start) {
  Eigen::Vector3d g = g_start.normalized() * G.norm();
  double cost = solveReference(frames, &g).cost;
  // Tries up to six rotations, plus and minus about each axis, and takes the first that lowers the
  // cost. The step, in radians, is kept after a success and halved when none helps. From 0.02 it
  // takes 25 halvings to fall below 1e-9 and end the loop.
  for (double step = 0.02; step > 1e-9;) {
    bool better = false;
    for (int axis = 0; axis < 3 && !better; ++axis)
      for (double sign : {1.0, -1.0}) {
        const Eigen::Vector3d trial = Eigen::AngleAxisd(sign * step, Eigen::Vector3d::Unit(axis)) * g;
        const double c = solveReference(frames, &trial).cost;
        if (c < cost) {
          g = trial;
          cost = c;
          better = true;
          break;
        }
      }
    if (!better) step /= 2;
  }
  return g;
}

TEST_F(AlignmentTest, LinearSolveMatchesTheDenseReference) {
  auto f = makeFrames(14, 3, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), {0.004, 0.002, 3});
  G = Eigen::Vector3d(0, 0, 30.0);  // out of range: the linear solution is returned as it is
  Eigen::Vector3d g;
  Eigen::VectorXd x;
  ASSERT_FALSE(LinearAlignment(f->all_image_frame, g, x));
  const Reference ref = solveReference(f->all_image_frame, nullptr);
  ASSERT_EQ(x.size(), 3 * f->n + 4);
  EXPECT_LT((g - ref.z.segment<3>(3 * f->n)).norm(), 1e-6 * g.norm());
  EXPECT_LT((x.head(3 * f->n) - ref.z.head(3 * f->n)).norm(), 1e-6 * ref.z.head(3 * f->n).norm());
  // The unrefined x stores the scale times 100, while the reference has it plain. For 14 frames it
  // is element 45, after 42 velocity and 3 gravity elements.
  EXPECT_NEAR(x(3 * f->n + 3), 100 * ref.z(3 * f->n + 3), 1e-6 * 100 * ref.z(3 * f->n + 3));
}

// The refinement minimises the same equations on the sphere |g| = |G|, so it ends at the
// constrained optimum, closer to the truth than the linear solve.
TEST_F(AlignmentTest, RefinedGravityIsTheConstrainedOptimumAndBeatsTheLinearSolve) {
  for (unsigned seed : {5u, 6u, 7u, 8u}) {
    SCOPED_TRACE(seed);
    auto f = makeFrames(14, 3, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), {0.004, 0.002, seed});
    // Solved without the length constraint; it serves both as the start of the search and as the
    // result the refinement has to beat.
    const Eigen::Vector3d g_linear = solveReference(f->all_image_frame, nullptr).z.segment<3>(3 * f->n);
    const Eigen::Vector3d g_optimum = constrainedOptimum(f->all_image_frame, g_linear);
    Eigen::Vector3d g;
    Eigen::VectorXd x;
    ASSERT_TRUE(LinearAlignment(f->all_image_frame, g, x));
    EXPECT_LT(angleDeg(g, g_optimum), 1e-3);
    EXPECT_LT(angleDeg(g, f->g_true()), angleDeg(g_linear, f->g_true()));
    EXPECT_NEAR(g.norm(), G.norm(), 1e-12);
    // With g given, the reference has no gravity elements, so its scale is at 3n, while the
    // refined x keeps two elements between the velocities and the scale and has it at 3n + 2.
    // Neither carries the factor 100.
    const Reference at_optimum = solveReference(f->all_image_frame, &g);
    EXPECT_NEAR(x(3 * f->n + 2), at_optimum.z(3 * f->n), 1e-4 * at_optimum.z(3 * f->n));
  }
}

// The estimate passes the range test within 1 of |G|: then it is refined (x one element
// shorter, g of length |G|), whatever the sign of the refined scale decides.
TEST_F(AlignmentTest, GravityMagnitudeRange) {
  auto f = makeFrames(14, 3, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), {0.004, 0.002, 9});
  const Reference ref = solveReference(f->all_image_frame, nullptr);
  const double linear_norm = ref.z.segment<3>(3 * f->n).norm();
  struct Case {
    const char* name;
    double configured;  // |G|
    bool passes;
  };
  // The configured magnitudes are built around the computed estimate, so each case lies 0.001 from
  // the limit whatever the noise did to it. An estimate of 9.8, for example, is tested against
  // 10.799 and 10.801.
  const Case cases[] = {
      {"estimate 0.999 below |G|", linear_norm + 0.999, true},
      {"estimate 0.999 above |G|", linear_norm - 0.999, true},
      {"estimate 1.001 below |G|", linear_norm + 1.001, false},
      {"estimate 1.001 above |G|", linear_norm - 1.001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    G = Eigen::Vector3d(0, 0, c.configured);
    Eigen::Vector3d g;
    Eigen::VectorXd x;
    const bool ok = LinearAlignment(f->all_image_frame, g, x);
    if (c.passes) {
      EXPECT_EQ(x.size(), 3 * f->n + 3);
      EXPECT_NEAR(g.norm(), c.configured, 1e-12);
      EXPECT_EQ(ok, x(3 * f->n + 2) >= 0);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(x.size(), 3 * f->n + 4);
      // A rejected estimate keeps its own length; it is not rescaled to |G|.
      EXPECT_NEAR(g.norm(), linear_norm, 1e-6 * linear_norm);
    }
  }
}

TEST_F(AlignmentTest, GravityOrScaleNotANumberIsAFailure) {
  auto f = makeFrames(10, 0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
  // One bad coordinate in the fifth frame enters the equations of both pairs that contain it.
  // Comparisons with a NaN are false, so a check that only rejects a difference above 1 would let
  // the result pass.
  std::next(f->all_image_frame.begin(), 4)->second.T.x() = std::nan("");
  LogCapture capture;
  Eigen::Vector3d g;
  Eigen::VectorXd x;
  EXPECT_FALSE(LinearAlignment(f->all_image_frame, g, x));
  EXPECT_EQ(x.size(), 3 * f->n + 4);  // not refined
  // rfind with position 0 can match only at the start of the text, so this asserts that no message
  // of the refinement was logged.
  for (const std::string& text : capture.texts(ros::console::levels::Debug)) EXPECT_NE(text.rfind(" refine", 0), 0u);
}

TEST_F(AlignmentTest, LogsScaleAndGravityOfBothSolves) {
  auto f = makeFrames(12, 0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
  const Reference ref = solveReference(f->all_image_frame, nullptr);
  LogCapture capture;
  Eigen::Vector3d g;
  Eigen::VectorXd x;
  ASSERT_TRUE(LinearAlignment(f->all_image_frame, g, x));
  const std::vector<std::string> debug = capture.texts(ros::console::levels::Debug);
  ASSERT_EQ(debug.size(), 3u);
  ASSERT_EQ(debug[0].rfind("estimated scale: ", 0), 0u);
  // The number starts after the 17 characters of the prefix. The logged scale is the plain value,
  // without the factor 100 stored in x, and the tolerance leaves room for the digits lost in
  // printing.
  EXPECT_NEAR(std::stod(debug[0].substr(17)), ref.z(3 * f->n + 3), 1e-5);
  EXPECT_EQ(debug[1].rfind(" result g     ", 0), 0u);
  std::ostringstream refine;
  refine << " refine     " << g.norm() << " " << g.transpose();
  EXPECT_EQ(debug[2], refine.str());
}

TEST(ImageFrame, ConstructorsKeepTheNormalisedPoints) {
  Eigen::Matrix<double, 5, 1> with_pixel;
  // Normalised x, y, 1 followed by the pixel position; the constructor has to keep the first three
  // and drop the last two.
  with_pixel << 0.1, -0.2, 1.0, 320.5, 240.25;
  const std::map<int, std::vector<std::pair<int, Eigen::Matrix<double, 5, 1>>>> pixels = {{7, {{0, with_pixel}}}};
  const std::map<int, std::vector<std::pair<int, Eigen::Vector3d>>> normalised = {
      {7, {{0, Eigen::Vector3d(0.1, -0.2, 1.0)}}}};
  const ImageFrame a(pixels, 2.5), b(normalised, 2.5), empty;
  EXPECT_EQ(a.points, normalised);
  EXPECT_EQ(b.points, normalised);
  EXPECT_EQ(a.t, 2.5);
  EXPECT_EQ(a.R, Eigen::Matrix3d::Identity());
  EXPECT_EQ(a.T, Eigen::Vector3d::Zero());
  EXPECT_EQ(a.pre_integration, nullptr);
  EXPECT_FALSE(a.is_key_frame);
  EXPECT_TRUE(empty.points.empty());
  EXPECT_EQ(empty.t, 0.0);
}

// The first column is the z axis with its part along g removed, then normalised; the second is the
// direction of g crossed with the first. For (3, 4, 0) the direction is (0.6, 0.8, 0), so the
// columns are z and (0.8, −0.6, 0). Exactly +z uses the x axis instead, because nothing of z would
// remain. A tilt of 1e-9 already returns to the general rule and flips both columns, so the basis
// is not continuous there.
TEST(TangentBasis, WorkedExamples) {
  struct Case {
    const char* name;
    Eigen::Vector3d g0, b, c;
  };
  const Case cases[] = {
      {"exactly +z", {0, 0, 5}, {1, 0, 0}, {0, 1, 0}},
      {"nearly +z", {1e-9, 0, 5}, {-1, 0, 0}, {0, -1, 0}},
      {"horizontal", {3, 4, 0}, {0, 0, 1}, {0.8, -0.6, 0}},
      {"exactly -z: degenerate", {0, 0, -5}, {0, 0, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Eigen::MatrixXd bc = TangentBasis(c.g0);
    ASSERT_EQ(bc.rows(), 3);
    ASSERT_EQ(bc.cols(), 2);
    EXPECT_LT((bc.col(0) - c.b).norm(), 1e-12);
    EXPECT_LT((bc.col(1) - c.c).norm(), 1e-12);
  }
  // A general direction has to give unit columns, perpendicular to each other and to g, in
  // right-handed order.
  const Eigen::Vector3d g(0.3, -2.0, 9.1);
  const Eigen::MatrixXd bc = TangentBasis(g);
  EXPECT_LT((bc.transpose() * bc - Eigen::Matrix2d::Identity()).norm(), 1e-12);
  EXPECT_LT((g.transpose() * bc).norm(), 1e-12);
  EXPECT_LT((g.normalized().cross(Eigen::Vector3d(bc.col(0))) - bc.col(1)).norm(), 1e-12);
}

}  // namespace
