// Point and line triangulation against a synthetic window with known structure, and the
// exchange of inverse depths and orthonormal lines with the host.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ros/ros.h>

#include "feature_manager.h"
#include "support/log_capture.h"
#include "support/ros_master.h"
#include "support/window_scene.h"

MIRTAL_USE_ROS_MASTER();

namespace {

using Eigen::Matrix3d;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Eigen::VectorXd;
using mirtal_test::LineObservations;
using mirtal_test::LogCapture;
using mirtal_test::PointObservations;
using mirtal_test::Segment;
using mirtal_test::WindowPoses;
using mirtal_test::WindowScene;

const double kTol = 1e-9;
const ros::console::Level kError = ros::console::levels::Error;

// (n, v) and the segment a–b describe the same 3-D line: parallel directions and the same point
// closest to the origin (computed from a and b, not from Plücker values).
::testing::AssertionResult sameLine(const Vector6d& plk, const Vector3d& a, const Vector3d& b,
                                    double tol = kTol) {
  const Vector3d v = plk.tail<3>(), n = plk.head<3>();
  if (!(v.norm() > 0)) return ::testing::AssertionFailure() << "no direction: " << plk.transpose();
  const Vector3d d = (b - a).normalized();
  const double dir_err = v.normalized().cross(d).norm();
  const Vector3d closest_truth = a - a.dot(d) * d;
  const Vector3d closest = v.cross(n) / v.squaredNorm();
  const double pt_err = (closest - closest_truth).norm() / std::max(1.0, closest_truth.norm());
  if (dir_err < tol && pt_err < tol) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "direction error " << dir_err << ", closest-point error " << pt_err
                                       << "\n  got " << closest.transpose() << "\n  want " << closest_truth.transpose();
}

// Viewing-plane normal of the segment seen from camera centre c, all in one frame.
Vector3d planeNormal(const Vector3d& a, const Vector3d& b, const Vector3d& c) {
  return (a - c).cross(b - c).normalized();
}

class SceneWindow : public ::testing::Test {
 protected:
  SceneWindow() : poses(scene), fm(poses.Rs) { fm.setRic(poses.ric); }

  // Feeds the window's 11 frames; point i and segment i are first seen in slot first(i).
  template <typename First>
  void feed(First first) {
    for (int f = 0; f <= WINDOW_SIZE; ++f) {
      PointObservations image;
      LineObservations lines;
      const PointObservations all_p = scene.pointObservations(f);
      const LineObservations all_l = scene.lineObservations(f);
      for (const auto& o : all_p)
        if (f >= first(o.first)) image.insert(o);
      for (const auto& o : all_l)
        if (f >= first(o.first)) lines.insert(o);
      fm.addFeatureCheckParallax(f, image, lines);
    }
  }
  void feedAll() {
    feed([](int) { return 0; });
  }

  Vector3d inCameraOfSlot(const Vector3d& p_w, int slot) const {
    return scene.toCamera(p_w, poses.frame_of_slot[slot]);
  }

  WindowScene scene;
  WindowPoses poses;
  FeatureManager fm;
};

// ---------------------------------------------------------------------------------------------
// Points.

TEST_F(SceneWindow, PointsComeBackAtTheirTrueDepthsAndOnlySolvableOnesAreTriangulated) {
  INIT_DEPTH = 5.0;
  // Point i starts in slot i % 11: tracks from slot 8 on are not solvable.
  feed([](int id) { return id % 11; });
  fm.triangulate(poses.Ps, poses.tic, poses.ric);
  int checked = 0;
  for (const FeaturePerId& t : fm.feature) {
    SCOPED_TRACE(t.feature_id);
    if (t.start_frame >= WINDOW_SIZE - 2) {
      EXPECT_EQ(t.estimated_depth, -1.0);
      continue;
    }
    const double truth = inCameraOfSlot(scene.points[t.feature_id], t.start_frame).z();
    EXPECT_NEAR(t.estimated_depth, truth, kTol * truth);
    EXPECT_EQ(t.solve_flag, 0);
    ++checked;
  }
  EXPECT_GT(checked, 30);
}

TEST(FeatureManagerTriangulate, DepthFourSeenFromTwoCamerasAMetreApart) {
  INIT_DEPTH = 5.0;
  Matrix3d Rs[WINDOW_SIZE + 1];
  Vector3d Ps[WINDOW_SIZE + 1];
  for (int k = 0; k <= WINDOW_SIZE; ++k) {
    Rs[k].setIdentity();
    Ps[k] = Vector3d(k, 0, 0);
  }
  const Matrix3d ric[1] = {Matrix3d::Identity()};
  const Vector3d tic[1] = {Vector3d::Zero()};
  FeatureManager fm(Rs);
  const Vector3d p_w(0.4, -0.2, 4.0);
  struct Case {
    const char* name;
    double initial_depth;
    double want;
  } cases[] = {
      {"new track", -1.0, 4.0},
      {"zero depth", 0.0, 4.0},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), 4.0},
      {"already positive: kept", 7.5, 7.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fm.feature.clear();
    FeaturePerId t(0, 0);
    for (int k = 0; k < 2; ++k) t.feature_per_frame.emplace_back(Vector3d((p_w - Ps[k]) / (p_w - Ps[k]).z()));
    t.estimated_depth = c.initial_depth;
    fm.feature.push_back(t);
    fm.triangulate(Ps, tic, ric);
    EXPECT_NEAR(fm.feature.front().estimated_depth, c.want, 1e-12);
  }
}

TEST(FeatureManagerTriangulate, DepthsTooCloseBehindOrUndefinedGetTheInitialDepth) {
  INIT_DEPTH = 5.0;
  Matrix3d Rs[WINDOW_SIZE + 1];
  Vector3d Ps[WINDOW_SIZE + 1];
  for (int k = 0; k <= WINDOW_SIZE; ++k) {
    Rs[k].setIdentity();
    Ps[k] = Vector3d(0.01 * k, 0, 0.02 * k);
  }
  const Matrix3d ric[1] = {Matrix3d::Identity()};
  const Vector3d tic[1] = {Vector3d::Zero()};
  struct Case {
    const char* name;
    Vector3d p_c;  // the point in camera 0; observations are its projections
    bool sideways;  // instead, every observation is the ray (1, 0, 0) in the image plane
    double want;
  } cases[] = {
      {"depth 0.05", Vector3d(0.01, 0.0, 0.05), false, INIT_DEPTH},
      {"depth 0.11 is kept", Vector3d(0.01, 0.0, 0.11), false, 0.11},
      {"behind the camera", Vector3d(0.5, 0.2, -3.0), false, INIT_DEPTH},
      // The solution then lies in the plane at infinity with z = w = 0: depth 0 / 0.
      {"rays parallel to the image plane: depth not a number", Vector3d::Zero(), true, INIT_DEPTH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureManager fm(Rs);
    FeaturePerId t(0, 0);
    for (int k = 0; k < 3; ++k) {
      const Vector3d q = c.p_c - Ps[k];
      t.feature_per_frame.emplace_back(c.sideways ? Vector3d(1, 0, 0) : Vector3d(q / q.z()));
    }
    fm.feature.push_back(t);
    fm.triangulate(Ps, tic, ric);
    EXPECT_NEAR(fm.feature.front().estimated_depth, c.want, 1e-9);
  }
}

TEST(FeatureManagerTriangulate, OnlyTheDirectionsOfTheObservedRaysCount) {
  // Noisy observations of one point; a second track sees the same rays with the later
  // observations given at other lengths. Each ray enters the system at unit length, so both
  // tracks get the same depth (with noise, unnormalised rows would weight the views differently).
  INIT_DEPTH = 5.0;
  Matrix3d Rs[WINDOW_SIZE + 1];
  Vector3d Ps[WINDOW_SIZE + 1];
  for (int k = 0; k <= WINDOW_SIZE; ++k) {
    Rs[k] = Eigen::AngleAxisd(0.05 * k, Vector3d::UnitY()).toRotationMatrix();
    Ps[k] = Vector3d(0.3 * k, 0.05 * k, 0.1 * k);
  }
  const Matrix3d ric[1] = {Matrix3d::Identity()};
  const Vector3d tic[1] = {Vector3d::Zero()};
  const Vector3d p_w(0.6, -0.4, 6.0);
  const double noise[5][2] = {{0.004, -0.002}, {-0.003, 0.005}, {0.002, 0.001}, {-0.005, -0.004}, {0.003, -0.001}};
  const double lengths[5] = {1.0, 0.2, 3.0, 7.5, 0.6};
  FeatureManager fm(Rs);
  for (int id = 0; id < 2; ++id) {
    FeaturePerId t(id, 0);
    for (int k = 0; k < 5; ++k) {
      const Vector3d q = Rs[k].transpose() * (p_w - Ps[k]);
      const Vector3d obs(q.x() / q.z() + noise[k][0], q.y() / q.z() + noise[k][1], 1.0);
      t.feature_per_frame.emplace_back(Vector3d(id == 0 ? obs : Vector3d(lengths[k] * obs)));
    }
    fm.feature.push_back(t);
  }
  fm.triangulate(Ps, tic, ric);
  const double d0 = fm.feature.front().estimated_depth, d1 = fm.feature.back().estimated_depth;
  EXPECT_NEAR(d0, 6.0, 0.3);  // noise of ~0.004 on the normalised plane
  EXPECT_NEAR(d1, d0, 1e-12 * d0);
}

// ---------------------------------------------------------------------------------------------
// Monocular lines.

TEST_F(SceneWindow, MonocularLinesComeBackAsTheTrueLinesWithTheirEndpoints) {
  // Segment i starts in slot i % 8, so every track has at least 3 observations; those with
  // fewer than LINE_MIN_OBS stay untriangulated.
  feed([](int id) { return id % 8; });
  fm.triangulateLine(poses.Ps, poses.tic, poses.ric);
  int triangulated = 0;
  for (const lineFeaturePerId& t : fm.linefeature) {
    SCOPED_TRACE(t.feature_id);
    const Segment& s = scene.segments[t.feature_id];
    const int used = t.linefeature_per_frame.size();
    if (used < LINE_MIN_OBS) {
      EXPECT_FALSE(t.is_triangulation);
      continue;
    }
    // Independent view of the 0.998 rule: the widest angle between the first viewing plane and
    // a later one, from the true geometry.
    const int f0 = poses.frame_of_slot[t.start_frame];
    const Vector3d n0 = planeNormal(s.a, s.b, scene.p_w_c(f0));
    double min_cos = 1.0;
    for (int k = 1; k < used; ++k)
      min_cos = std::min(min_cos, std::fabs(n0.dot(planeNormal(s.a, s.b, scene.p_w_c(f0 + k)))));
    if (min_cos > 0.998 + 1e-9) {
      EXPECT_FALSE(t.is_triangulation) << min_cos;
      continue;
    }
    if (min_cos > 0.998 - 1e-9) continue;  // too close to the threshold to tell
    ASSERT_TRUE(t.is_triangulation) << min_cos;
    ++triangulated;
    EXPECT_TRUE(sameLine(t.line_plucker, inCameraOfSlot(s.a, t.start_frame), inCameraOfSlot(s.b, t.start_frame)));
    // Noise-free, the endpoints of the first observation are the projections of a and b.
    EXPECT_LT((t.ptw1 - s.a).norm(), kTol * std::max(1.0, s.a.norm()));
    EXPECT_LT((t.ptw2 - s.b).norm(), kTol * std::max(1.0, s.b.norm()));
  }
  EXPECT_GT(triangulated, 5);
}

TEST_F(SceneWindow, TriangulatedLinesAreNotTriangulatedAgain) {
  feedAll();
  fm.triangulateLine(poses.Ps, poses.tic, poses.ric);
  ASSERT_FALSE(fm.linefeature.empty());
  lineFeaturePerId& t = fm.linefeature.front();
  ASSERT_TRUE(t.is_triangulation);
  t.line_plucker << 1, 2, 3, 4, 5, 6;
  fm.triangulateLine(poses.Ps, poses.tic, poses.ric);
  EXPECT_EQ(t.line_plucker, (Vector6d() << 1, 2, 3, 4, 5, 6).finished());
}

// Hand-built line tracks in an identity-rotation window whose camera moves along x by `step`
// per slot; each observation is the exact projection of the segment unless overridden.
struct LineCase {
  const char* name;
  double step;
  Vector3d a, b;                   // world segment (camera 0 = world)
  int reversed_slot;               // this slot's observation lists b before a (−1: none)
  int zero_length_slot;            // this slot's observation has two equal endpoints (−1: none)
  bool triangulated;
};

TEST(FeatureManagerTriangulateLine, DegenerateViewsStayUntriangulated) {
  const LineCase cases[] = {
      {"wide views", 0.5, Vector3d(-1, -0.5, 5), Vector3d(1, 0.7, 6), -1, -1, true},
      {"no motion: identical planes", 0.0, Vector3d(-1, -0.5, 5), Vector3d(1, 0.7, 6), -1, -1, false},
      {"planes within 0.998", 0.002, Vector3d(-1, -0.5, 5), Vector3d(1, 0.7, 6), -1, -1, false},
      {"narrow views, one reversed segment", 0.002, Vector3d(-1, -0.5, 5), Vector3d(1, 0.7, 6), 1, -1, false},
      {"wide views, one reversed segment", 0.5, Vector3d(-1, -0.5, 5), Vector3d(1, 0.7, 6), 2, -1, true},
      {"line along the motion: one plane", 0.5, Vector3d(-1, -0.5, 5), Vector3d(1, -0.5, 5), -1, -1, false},
      {"zero-length first observation", 0.5, Vector3d(-1, -0.5, 5), Vector3d(1, 0.7, 6), -1, 0, false},
      {"zero-length later observation", 0.5, Vector3d(-1, -0.5, 5), Vector3d(1, 0.7, 6), -1, 3, false},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    Matrix3d Rs[WINDOW_SIZE + 1];
    Vector3d Ps[WINDOW_SIZE + 1];
    for (int k = 0; k <= WINDOW_SIZE; ++k) {
      Rs[k].setIdentity();
      Ps[k] = Vector3d(c.step * k, 0, 0);
    }
    const Matrix3d ric[1] = {Matrix3d::Identity()};
    const Vector3d tic[1] = {Vector3d::Zero()};
    FeatureManager fm(Rs);
    lineFeaturePerId t(3, 0);
    for (int k = 0; k < LINE_MIN_OBS; ++k) {
      const Vector3d pa = c.a - Ps[k], pb = c.b - Ps[k];
      Vector4d o(pa.x() / pa.z(), pa.y() / pa.z(), pb.x() / pb.z(), pb.y() / pb.z());
      if (k == c.reversed_slot) o = Vector4d(o(2), o(3), o(0), o(1));
      if (k == c.zero_length_slot) o.tail<2>() = o.head<2>();
      t.linefeature_per_frame.emplace_back(o);
    }
    fm.linefeature.push_back(t);
    fm.triangulateLine(Ps, tic, ric);
    const lineFeaturePerId& r = fm.linefeature.front();
    EXPECT_EQ(r.is_triangulation, c.triangulated);
    if (c.triangulated) {
      EXPECT_TRUE(sameLine(r.line_plucker, c.a, c.b));
    } else {
      EXPECT_EQ(r.line_plucker, Vector6d::Zero());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Stereo lines.

TEST(FeatureManagerTriangulateLine, StereoLinesComeBackAsTheTrueLines) {
  mirtal_test::SceneOptions opts;
  opts.num_segments = 30;
  WindowScene scene(opts);
  WindowPoses poses(scene);
  FeatureManager fm(poses.Rs);
  for (int f = 0; f < 3; ++f) {
    mirtal_test::StereoLineObservations lines = scene.stereoLineObservations(f);
    if (f == 2) lines.erase(0);  // one track ends early ...
    if (f >= 1) lines.erase(1);  // ... and one has a single observation
    fm.addFeatureCheckParallax(f, PointObservations(), lines);
  }
  fm.triangulateLine(opts.baseline);
  int triangulated = 0;
  for (const lineFeaturePerId& t : fm.linefeature) {
    SCOPED_TRACE(t.feature_id);
    if (t.feature_id == 1) {
      EXPECT_FALSE(t.is_triangulation);
      continue;
    }
    ASSERT_TRUE(t.is_triangulation);
    ++triangulated;
    const Segment& s = scene.segments[t.feature_id];
    // Stereo intersection over a 12 cm baseline is less well conditioned than the window's.
    EXPECT_TRUE(sameLine(t.line_plucker, scene.toCamera(s.a, 0), scene.toCamera(s.b, 0), 1e-8));
  }
  // The outlier pass after the triangulation erases none of these true lines.
  EXPECT_EQ(triangulated, opts.num_segments - 1);
  EXPECT_EQ(fm.linefeature.size(), static_cast<size_t>(opts.num_segments));

  // A triangulated track is not touched again.
  fm.linefeature.back().line_plucker *= 3.0;
  const Vector6d before = fm.linefeature.back().line_plucker;
  fm.triangulateLine(opts.baseline);
  EXPECT_EQ(fm.linefeature.back().line_plucker, before);
}

TEST(FeatureManagerTriangulateLine, StereoCasesAndTheOutlierPassThatFollows) {
  Matrix3d Rs[WINDOW_SIZE + 1];
  for (Matrix3d& R : Rs) R.setIdentity();
  const double baseline = 0.5;
  // The segment a–b in the first camera's frame, seen by both cameras.
  auto stereo = [&](const Vector3d& a, const Vector3d& b) {
    Vector8d o;
    o << a.x() / a.z(), a.y() / a.z(), b.x() / b.z(), b.y() / b.z(), (a.x() - baseline) / a.z(), a.y() / a.z(),
        (b.x() - baseline) / b.z(), b.y() / b.z();
    return o;
  };
  struct Case {
    const char* name;
    Vector3d a, b;
    int start;
    bool triangulated, kept;
  } cases[] = {
      {"good segment", Vector3d(-1, 0.5, 5), Vector3d(0.5, -0.3, 6), 0, true, true},
      // No limit on the first slot: a track of slots 9 and 10 is triangulated too.
      {"good segment starting in slot 9", Vector3d(-1, 0.5, 5), Vector3d(0.5, -0.3, 6), 9, true, true},
      // Along the baseline the line lies in both viewing planes: no intersection.
      {"parallel to the baseline", Vector3d(-1, 0.5, 5), Vector3d(1, 0.5, 5), 0, false, true},
      // Triangulated exactly, then erased by the outlier pass: 13.4 long in the first camera.
      {"longer than 10.0", Vector3d(-6, 0.5, 20), Vector3d(6, 1, 26), 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureManager fm(Rs);
    lineFeaturePerId t(0, c.start);
    t.linefeature_per_frame.emplace_back(stereo(c.a, c.b));
    t.linefeature_per_frame.emplace_back(stereo(c.a + Vector3d(0.1, 0, 0), c.b + Vector3d(0.1, 0, 0)));
    fm.linefeature.push_back(t);
    fm.triangulateLine(baseline);
    ASSERT_EQ(fm.linefeature.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    const lineFeaturePerId& r = fm.linefeature.front();
    EXPECT_EQ(r.is_triangulation, c.triangulated);
    if (c.triangulated) {
      EXPECT_TRUE(sameLine(r.line_plucker, c.a, c.b));
    } else {
      EXPECT_EQ(r.line_plucker, Vector6d::Zero());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Exchange.

TEST(FeatureManagerExchange, DepthsInTheOrderOfTheSolvableTracks) {
  Matrix3d Rs[WINDOW_SIZE + 1];
  for (Matrix3d& R : Rs) R.setIdentity();
  FeatureManager fm(Rs);
  struct Track {
    int start, obs;
    double depth;
  };
  // Solvable: ids 0, 2, 4, 5 (≥ 2 observations, start ≤ 7).
  const Track tracks[] = {{0, 3, 2.0}, {0, 1, 9.0}, {2, 2, 4.0}, {8, 3, 9.0}, {7, 4, -1.0}, {1, 5, 0.5}};
  int id = 0;
  for (const Track& t : tracks) {
    FeaturePerId p(id++, t.start);
    for (int k = 0; k < t.obs; ++k) p.feature_per_frame.emplace_back(Vector3d(0, 0, 1));
    p.estimated_depth = t.depth;
    fm.feature.push_back(p);
  }
  const VectorXd x = fm.getDepthVector();
  ASSERT_EQ(x.size(), 4);
  EXPECT_EQ(x, (VectorXd(4) << 0.5, 0.25, -1.0, 2.0).finished());  // the new track gives −1

  VectorXd y(4);
  y << 0.25, -0.5, 0.125, 2.0;
  fm.setDepth(y);
  std::vector<double> depths;
  std::vector<int> flags;
  for (const FeaturePerId& p : fm.feature) {
    depths.push_back(p.estimated_depth);
    flags.push_back(p.solve_flag);
  }
  EXPECT_EQ(depths, (std::vector<double>{4.0, 9.0, -2.0, 9.0, 8.0, 0.5}));
  EXPECT_EQ(flags, (std::vector<int>{1, 0, 2, 0, 1, 1}));

  // clearDepth writes the same depths and keeps the flags.
  fm.clearDepth((VectorXd(4) << 0.5, 0.5, 0.5, 0.5).finished());
  depths.clear();
  flags.clear();
  for (const FeaturePerId& p : fm.feature) {
    depths.push_back(p.estimated_depth);
    flags.push_back(p.solve_flag);
  }
  EXPECT_EQ(depths, (std::vector<double>{2.0, 9.0, 2.0, 9.0, 2.0, 2.0}));
  EXPECT_EQ(flags, (std::vector<int>{1, 0, 2, 0, 1, 1}));

  fm.setDepth(fm.getDepthVector());
  EXPECT_EQ(fm.getDepthVector(), (VectorXd(4) << 0.5, 0.5, 0.5, 0.5).finished());
}

TEST(FeatureManagerExchange, ShortInputUpdatesTheRowsPresentAndLogsAnError) {
  LogCapture capture;
  Matrix3d Rs[WINDOW_SIZE + 1];
  Vector3d Ps[WINDOW_SIZE + 1];
  for (int k = 0; k <= WINDOW_SIZE; ++k) {
    Rs[k].setIdentity();
    Ps[k].setZero();
  }
  const Matrix3d ric[1] = {Matrix3d::Identity()};
  const Vector3d tic[1] = {Vector3d::Zero()};
  FeatureManager fm(Rs);
  for (int id = 0; id < 3; ++id) {
    FeaturePerId p(id, 0);
    p.feature_per_frame.assign(2, FeaturePerFrame(Vector3d(0, 0, 1)));
    p.estimated_depth = 10.0;
    fm.feature.push_back(p);
    lineFeaturePerId l(id, 0);
    l.linefeature_per_frame.assign(LINE_MIN_OBS, lineFeaturePerFrame(Vector4d(0, 0, 1, 1)));
    l.is_triangulation = true;
    l.line_plucker << -1, 0, 0, 0, 1, 0;  // through (0, 0, 1) along y
    fm.linefeature.push_back(l);
  }
  const Vector6d original = fm.linefeature.front().line_plucker;
  // The line through (0, 0, 2) along x, in orthonormal form, for the rows present.
  Vector6d other;
  other << 0, 2, 0, 1, 0, 0;
  const Vector4d orth = plk_to_orth(other);

  struct Case {
    const char* name;
    std::function<void()> run;
    int points_changed, lines_changed;
  } cases[] = {
      {"setDepth with 2 of 3", [&] { fm.setDepth(VectorXd::Constant(2, 0.5)); }, 2, 0},
      {"clearDepth with 1 of 3", [&] { fm.clearDepth(VectorXd::Constant(1, 0.5)); }, 1, 0},
      {"setDepth with none", [&] { fm.setDepth(VectorXd()); }, 0, 0},
      {"setLineOrthInCamera with 2 of 3", [&] { fm.setLineOrthInCamera(orth.transpose().replicate(2, 1)); }, 0, 2},
      {"setLineOrth with 1 of 3", [&] { fm.setLineOrth(orth.transpose(), Ps, Rs, tic, ric); }, 0, 1},
      {"setLineOrthInCamera with 3 columns", [&] { fm.setLineOrthInCamera(MatrixXd::Zero(3, 3)); }, 0, 0},
      {"setLineOrth with 5 columns", [&] { fm.setLineOrth(MatrixXd::Zero(3, 5), Ps, Rs, tic, ric); }, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (FeaturePerId& p : fm.feature) p.estimated_depth = 10.0;
    for (lineFeaturePerId& l : fm.linefeature) l.line_plucker = original;
    capture.clear();
    c.run();
    // The rows present update the first solvable tracks, in list order.
    int points = 0, lines = 0;
    int index = 0;
    for (const FeaturePerId& p : fm.feature) {
      if (p.estimated_depth != 10.0) {
        EXPECT_LT(index, c.points_changed);
        EXPECT_EQ(p.estimated_depth, 2.0);
        ++points;
      }
      ++index;
    }
    index = 0;
    for (const lineFeaturePerId& l : fm.linefeature) {
      if (l.line_plucker != original) {
        EXPECT_LT(index, c.lines_changed);
        EXPECT_TRUE(sameLine(l.line_plucker, Vector3d(0, 0, 2), Vector3d(1, 0, 2)));
        ++lines;
      }
      ++index;
    }
    EXPECT_EQ(points, c.points_changed);
    EXPECT_EQ(lines, c.lines_changed);
    EXPECT_EQ(capture.texts(kError).size(), 1u);
  }
}

TEST_F(SceneWindow, LinesRoundTripInCameraAndWorldInTheOrderOfTheSolvableTracks) {
  // Segment i starts in slot i % 9: tracks from slot 7 on have fewer than LINE_MIN_OBS
  // observations, and slot 8 is not solvable anyway.
  feed([](int id) { return id % 9; });
  fm.triangulateLine(poses.Ps, poses.tic, poses.ric);
  std::vector<const lineFeaturePerId*> solvable;
  for (const lineFeaturePerId& t : fm.linefeature)
    if (t.is_triangulation && t.linefeature_per_frame.size() >= LINE_MIN_OBS && t.start_frame < WINDOW_SIZE - 2)
      solvable.push_back(&t);
  ASSERT_GT(solvable.size(), 5u);
  ASSERT_LT(solvable.size(), fm.linefeature.size());
  EXPECT_EQ(fm.getLineFeatureCount(), static_cast<int>(solvable.size()));

  // World rows: orth_to_line gives the true world line, row by row in list order.
  const MatrixXd world = fm.getLineOrthVector(poses.Ps, poses.tic, poses.ric);
  ASSERT_EQ(world.rows(), static_cast<int>(solvable.size()));
  ASSERT_EQ(world.cols(), 4);
  for (size_t n = 0; n < solvable.size(); ++n) {
    SCOPED_TRACE(n);
    const Segment& s = scene.segments[solvable[n]->feature_id];
    const Vector6d pd = orth_to_line(world.row(n).transpose());
    Vector6d plk;
    plk << pd.head<3>().cross(pd.tail<3>()), pd.tail<3>();
    EXPECT_TRUE(sameLine(plk, s.a, s.b, 1e-8));
  }

  // Camera rows.
  const MatrixXd cam = fm.getLineOrthVectorInCamera();
  ASSERT_EQ(cam.rows(), static_cast<int>(solvable.size()));
  for (size_t n = 0; n < solvable.size(); ++n) {
    const Segment& s = scene.segments[solvable[n]->feature_id];
    const int slot = solvable[n]->start_frame;
    const Vector6d pd = orth_to_line(cam.row(n).transpose());
    Vector6d plk;
    plk << pd.head<3>().cross(pd.tail<3>()), pd.tail<3>();
    EXPECT_TRUE(sameLine(plk, inCameraOfSlot(s.a, slot), inCameraOfSlot(s.b, slot), 1e-8)) << n;
  }

  // Round trips leave every line the same 3-D line, the camera one at unit norm.
  fm.setLineOrthInCamera(cam);
  for (const lineFeaturePerId* t : solvable) {
    const Segment& s = scene.segments[t->feature_id];
    EXPECT_NEAR(t->line_plucker.norm(), 1.0, 1e-12);
    EXPECT_TRUE(sameLine(t->line_plucker, inCameraOfSlot(s.a, t->start_frame), inCameraOfSlot(s.b, t->start_frame), 1e-8));
  }
  fm.setLineOrth(fm.getLineOrthVector(poses.Ps, poses.tic, poses.ric), poses.Ps, poses.Rs, poses.tic, poses.ric);
  for (const lineFeaturePerId* t : solvable) {
    const Segment& s = scene.segments[t->feature_id];
    EXPECT_TRUE(sameLine(t->line_plucker, inCameraOfSlot(s.a, t->start_frame), inCameraOfSlot(s.b, t->start_frame), 1e-8));
  }
}

TEST(FeatureManagerExchange, SetLineOrthUsesTheRotationsItIsGiven) {
  // The manager's own rotations are the identity; setLineOrth must use the argument R.
  Matrix3d Rs[WINDOW_SIZE + 1];
  Vector3d Ps[WINDOW_SIZE + 1];
  for (int k = 0; k <= WINDOW_SIZE; ++k) {
    Rs[k].setIdentity();
    Ps[k] = Vector3d(0.3 * k, 0, 0);
  }
  Matrix3d R[WINDOW_SIZE + 1];
  for (Matrix3d& r : R) r = Eigen::AngleAxisd(0.7, Vector3d(0.2, 1, 0.1).normalized()).toRotationMatrix();
  const Matrix3d ric[1] = {Matrix3d::Identity()};
  const Vector3d tic[1] = {Vector3d(0.1, 0.0, 0.0)};
  FeatureManager fm(Rs);
  lineFeaturePerId l(0, 2);
  l.linefeature_per_frame.assign(LINE_MIN_OBS, lineFeaturePerFrame(Vector4d(0, 0, 1, 1)));
  l.is_triangulation = true;
  fm.linefeature.push_back(l);

  const Vector3d a_w(1, 2, 8), b_w(2, 1, 9);
  Vector6d plk_w;
  plk_w << a_w.cross(b_w - a_w), b_w - a_w;
  MatrixXd x(1, 4);
  x.row(0) = plk_to_orth(plk_w).transpose();
  fm.setLineOrth(x, Ps, R, tic, ric);
  // Camera of slot 2 under (Ps, R, tic): camera-to-world R[2], Ps[2] + R[2] · tic.
  const Vector3d c = Ps[2] + R[2] * tic[0];
  EXPECT_TRUE(sameLine(fm.linefeature.front().line_plucker, R[2].transpose() * (a_w - c), R[2].transpose() * (b_w - c)));
}

// ---------------------------------------------------------------------------------------------
// Line outliers on the moving window.

TEST_F(SceneWindow, TrueLinesPassTheOutlierTestsAndDisplacedOnesFailTheReprojectionTest) {
  // Segment i starts in slot i % 6, so the solvable lines start in several slots and every
  // observation must be judged from the camera of its own slot.
  feed([](int id) { return id % 6; });
  fm.triangulateLine(poses.Ps, poses.tic, poses.ric);
  std::vector<int> true_lines, displaced;
  int late_starts = 0, n = 0;
  for (lineFeaturePerId& t : fm.linefeature) {
    if (!t.is_triangulation) continue;
    late_starts += t.start_frame > 0;
    if (n++ % 2 == 0) {
      true_lines.push_back(t.feature_id);
      continue;
    }
    // Move the line 0.3 off its first viewing plane (along the plane's normal m): the first
    // camera sees it about 0.3 / depth beside the observed segment, far above 0.006.
    const Vector4d& o = t.linefeature_per_frame[0].lineobs;
    const Vector3d m = Vector3d(o(0), o(1), 1).cross(Vector3d(o(2), o(3), 1)).normalized();
    const Vector3d v = t.line_plucker.tail<3>();
    t.line_plucker.head<3>() += 0.3 * m.cross(v);
    displaced.push_back(t.feature_id);
  }
  ASSERT_GT(true_lines.size(), 3u);
  ASSERT_GT(displaced.size(), 3u);
  ASSERT_GT(late_starts, 3);

  FeatureManager endpoints_only = fm;
  endpoints_only.removeLineOutlier();
  EXPECT_EQ(endpoints_only.linefeature.size(), fm.linefeature.size());  // all in front, short

  fm.removeLineOutlier(poses.Ps, poses.tic, poses.ric);
  std::vector<int> kept;
  for (const lineFeaturePerId& t : fm.linefeature)
    if (t.is_triangulation) kept.push_back(t.feature_id);
  EXPECT_EQ(kept, true_lines);
}

}  // namespace
