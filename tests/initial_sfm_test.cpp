// Global structure from motion on a camera rig riding the IMU trajectory: 11 frames 0.1 s
// apart through random points, each point observed in every frame that sees it.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "initial/initial_sfm.h"
#include "parameters.h"
#include "support/camera_rig.h"

namespace {

using mirtal_test::CameraRig;
using mirtal_test::rotationAngleDeg;

const double kPixel = 1.0 / FOCAL_LENGTH;
const int kFrames = WINDOW_SIZE + 1;
const double kFrameDt = 0.1;
const double kStart = 2.0;

// The window, its points and the truth in the camera frame of a reference frame l, scaled so
// that the newest frame is at unit distance from frame l.
struct Window {
  CameraRig rig;
  std::vector<Eigen::Vector3d> points;  // world
  std::vector<SFMFeature> features;
  int l = 0;
  double scale = 1.0;  // true metres per reconstruction unit

  double time(int frame) const { return kStart + kFrameDt * frame; }
  // Truth: camera i into frame l, camera i's centre in frame l, a world point in frame l.
  Eigen::Matrix3d q_true(int i) const { return rig.relativeRotation(time(l), time(i)); }
  Eigen::Vector3d T_true(int i) const { return rig.relativeTranslation(time(l), time(i)) / scale; }
  Eigen::Vector3d point_true(int id) const {
    return rig.toCamera(points[id], time(l)) / scale;
  }
  double travelled() const {
    double d = 0;
    for (int i = 1; i < kFrames; ++i) d += (T_true(i) - T_true(i - 1)).norm();
    return d;
  }
};

Window makeWindow(int l, int num_points, double sigma, unsigned seed) {
  Window w;
  w.l = l;
  w.scale = w.rig.relativeTranslation(w.time(l), w.time(kFrames - 1)).norm();
  std::mt19937 rng(seed);
  w.points = w.rig.pointsSeenBy({w.time(kFrames / 2)}, num_points, 3.0, 10.0, 0.8, rng);
  for (size_t id = 0; id < w.points.size(); ++id) {
    SFMFeature f;
    f.id = static_cast<int>(id);
    for (int i = 0; i < kFrames; ++i) {
      if (!w.rig.visible(w.points[id], w.time(i), 0.5, 1.0)) continue;
      const Eigen::Vector3d obs = w.rig.observe(w.points[id], w.time(i), sigma, rng);
      f.observation.emplace_back(i, obs.head<2>());
    }
    w.features.push_back(f);
  }
  return w;
}

struct Result {
  bool ok;
  std::vector<Eigen::Quaterniond> q;
  std::vector<Eigen::Vector3d> T;
  std::map<int, Eigen::Vector3d> points;
  std::string out;
};

// Unwritten outputs hold values no reconstruction produces.
const Eigen::Quaterniond kUnwrittenQ(0.5, 0.5, 0.5, 0.5);
const Eigen::Vector3d kUnwrittenT(9.0, 9.0, 9.0);

Result reconstruct(Window& w, std::map<int, Eigen::Vector3d> points = {}) {
  Result r;
  r.q.assign(kFrames, kUnwrittenQ);
  r.T.assign(kFrames, kUnwrittenT);
  r.points = std::move(points);
  const Eigen::Matrix3d relative_R = w.q_true(kFrames - 1);
  const Eigen::Vector3d relative_T = w.T_true(kFrames - 1);
  GlobalSFM sfm;
  testing::internal::CaptureStdout();
  r.ok = sfm.construct(kFrames, r.q.data(), r.T.data(), w.l, relative_R, relative_T, w.features, r.points);
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

const char kUnstable[] = "unstable features tracking, please slowly move you device!\n";

// Poses within 0.2 degree and 1 % of the travelled distance.
void expectPosesRecovered(const Window& w, const Result& r) {
  const double d = w.travelled();
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(rotationAngleDeg(r.q[i].toRotationMatrix(), w.q_true(i)), 0.2);
    EXPECT_LT((r.T[i] - w.T_true(i)).norm(), 0.01 * d);
  }
}

// Every track seen at least twice is in the map, within `bound` of its distance from frame l.
void expectPointsRecovered(const Window& w, const Result& r, double bound) {
  int seen_twice = 0;
  for (const SFMFeature& f : w.features) {
    if (f.observation.size() < 2) continue;
    ++seen_twice;
    ASSERT_EQ(r.points.count(f.id), 1u) << "point " << f.id;
    EXPECT_LT((r.points.at(f.id) - w.point_true(f.id)).norm(), bound * w.point_true(f.id).norm()) << "point " << f.id;
  }
  EXPECT_EQ(static_cast<int>(r.points.size()), seen_twice);
}

// A reconstruction of exact observations: a success without messages, every pose and every
// point recovered.
void expectWindowRecovered(const Window& w, const Result& r) {
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.out, "");
  expectPosesRecovered(w, r);
  expectPointsRecovered(w, r, 1e-3);
}

TEST(GlobalSFM, ExactObservationsRecoverTheWindow) {
  for (int l : {0, 4, kFrames - 2}) {
    SCOPED_TRACE(l);
    Window w = makeWindow(l, 150, 0.0, 31);
    const Result r = reconstruct(w);
    expectWindowRecovered(w, r);
    EXPECT_EQ(r.q[l].coeffs(), Eigen::Quaterniond::Identity().coeffs());
    EXPECT_EQ(r.T[l], Eigen::Vector3d::Zero());
    EXPECT_NEAR(r.T[kFrames - 1].norm(), 1.0, 1e-12);
  }
}

TEST(GlobalSFM, NoisyObservationsRecoverTheWindow) {
  for (int l : {0, 4}) {
    SCOPED_TRACE(l);
    Window w = makeWindow(l, 150, 0.5 * kPixel, 37);
    const Result r = reconstruct(w);
    ASSERT_TRUE(r.ok);
    // Points are not compared: a track first triangulated from two neighbouring frames has
    // little parallax, and with noise its linear triangulation can land far off, which the
    // bundle adjustment does not undo.
    expectPosesRecovered(w, r);
  }
}

// Only `keep` of the tracks that frames 0, 1 and the newest all see keep their observation in
// frame 1; the others lose it.
void thinFrameOne(Window& w, int keep) {
  int kept = 0;
  for (SFMFeature& f : w.features) {
    auto in = [&f](int frame) {
      for (const auto& o : f.observation)
        if (o.first == frame) return true;
      return false;
    };
    if (in(0) && in(1) && in(kFrames - 1) && kept < keep) {
      ++kept;
      continue;
    }
    for (size_t k = 0; k < f.observation.size(); ++k)
      if (f.observation[k].first == 1) f.observation.erase(f.observation.begin() + k);
  }
  ASSERT_EQ(kept, keep);
}

void expectOnlyEndsWritten(const Window& w, const Result& r) {
  EXPECT_EQ(r.q[w.l].coeffs(), Eigen::Quaterniond::Identity().coeffs());
  EXPECT_EQ(r.T[w.l], Eigen::Vector3d::Zero());
  EXPECT_LT(rotationAngleDeg(r.q[kFrames - 1].toRotationMatrix(), w.q_true(kFrames - 1)), 1e-6);
  EXPECT_EQ(r.T[kFrames - 1], w.T_true(kFrames - 1));
  for (int i = 0; i < kFrames; ++i) {
    if (i == w.l || i == kFrames - 1) continue;
    EXPECT_EQ(r.q[i].coeffs(), kUnwrittenQ.coeffs()) << "frame " << i;
    EXPECT_EQ(r.T[i], kUnwrittenT) << "frame " << i;
  }
}

// The window with the corrupted track bad added: construct fails, writes only frame l and the
// newest frame, and leaves the caller's points as they were.
void expectCorruptedTrackRejected(Window& w, const SFMFeature& bad) {
  w.features.push_back(bad);
  const std::map<int, Eigen::Vector3d> before = {{7, Eigen::Vector3d(1, 2, 3)}};
  const Result r = reconstruct(w, before);
  EXPECT_FALSE(r.ok);
  expectOnlyEndsWritten(w, r);
  EXPECT_EQ(r.points, before);
}

TEST(GlobalSFM, FrameSeeingTooFewPointsForPnP) {
  struct Case {
    const char* name;
    int points;
    bool ok;
  };
  const Case cases[] = {
      {"15 points: solved silently", 15, true},
      {"14 points: warned and solved", 14, true},
      {"12 points: warned and solved", 12, true},
      {"10 points: warned and solved", 10, true},
      {"9 points: warned and rejected", 9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window w = makeWindow(0, 150, 0.0, 41);
    thinFrameOne(w, c.points);
    const std::map<int, Eigen::Vector3d> before = {{1000, Eigen::Vector3d(1, 2, 3)}};
    const Result r = reconstruct(w, before);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.out, c.points < 15 ? kUnstable : "");
    if (c.ok) {
      expectPosesRecovered(w, r);
    } else {
      expectOnlyEndsWritten(w, r);
      EXPECT_EQ(r.points, before);
    }
  }
}

// A corrupted observation (not a number) of a track seen only by frame l and the newest frame
// makes its triangulated point, and so the bundle adjustment's starting cost, not a number:
// the solve fails at its starting point.
TEST(GlobalSFM, BundleAdjustmentFailingAtItsStartIsAFailure) {
  Window w = makeWindow(4, 150, 0.0, 43);
  SFMFeature bad;
  bad.id = 5000;
  bad.observation = {{4, Eigen::Vector2d(0.1, std::nan(""))}, {kFrames - 1, Eigen::Vector2d(-0.3, 0.05)}};
  expectCorruptedTrackRejected(w, bad);
}

// One corrupted coordinate of a track seen by three frames, in a frame placed by PnP or in the
// newest frame: a frame pose or point that is not finite cannot be adjusted, so construct
// fails (and the process goes on) with only frame l and the newest frame written.
TEST(GlobalSFM, NonFiniteObservationIsAFailure) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    int frames[3];
    int bad;  // index into frames of the corrupted observation
    double value;
  };
  const Case cases[] = {
      {"not a number in a frame after l", {4, 5, kFrames - 1}, 1, std::nan("")},
      {"infinite in a frame before l", {3, 4, kFrames - 1}, 0, inf},
      {"not a number in the newest frame", {4, 6, kFrames - 1}, 2, std::nan("")},
      {"not a number in frame l", {4, 7, kFrames - 1}, 0, std::nan("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window w = makeWindow(4, 150, 0.0, 43);
    // A point that every frame sees.
    size_t seen_by_all = 0;
    while (w.features[seen_by_all].observation.size() < static_cast<size_t>(kFrames)) ++seen_by_all;
    const Eigen::Vector3d X = w.points[seen_by_all];
    SFMFeature bad;
    bad.id = 5000;
    for (int k = 0; k < 3; ++k) {
      Eigen::Vector2d obs = w.rig.toCamera(X, w.time(c.frames[k])).hnormalized();
      if (k == c.bad) obs.y() = c.value;
      bad.observation.emplace_back(c.frames[k], obs);
    }
    expectCorruptedTrackRejected(w, bad);
  }
}

// Two frames: nothing is placed by PnP, so a relative pose that is not finite reaches the
// adjustment directly; it is a failure too.
TEST(GlobalSFM, NonFiniteRelativePoseIsAFailure) {
  Window w = makeWindow(0, 150, 0.0, 73);
  for (SFMFeature& f : w.features) {
    auto& obs = f.observation;
    obs.erase(std::remove_if(obs.begin(), obs.end(), [](const auto& o) { return o.first != 0 && o.first != 1; }),
              obs.end());
  }
  const Eigen::Matrix3d R = w.rig.relativeRotation(w.time(0), w.time(1));
  const Eigen::Vector3d T = w.rig.relativeTranslation(w.time(0), w.time(1)).normalized();
  Eigen::Matrix3d bad_R = R;
  bad_R(1, 2) = std::nan("");
  struct Case {
    const char* name;
    Eigen::Matrix3d R;
    Eigen::Vector3d T;
    bool ok;
  };
  const Case cases[] = {
      {"finite", R, T, true},
      {"rotation not a number", bad_R, T, false},
      {"translation not a number", R, Eigen::Vector3d(std::nan(""), 0, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SFMFeature> features = w.features;
    Eigen::Quaterniond q[2];
    Eigen::Vector3d t[2];
    std::map<int, Eigen::Vector3d> points;
    GlobalSFM sfm;
    EXPECT_EQ(sfm.construct(2, q, t, 0, c.R, c.T, features, points), c.ok);
    EXPECT_EQ(points.empty(), !c.ok);
    if (c.ok) {
      EXPECT_LT(rotationAngleDeg(q[1].toRotationMatrix(), R), 1e-6);
      EXPECT_LT((t[1] - T).norm(), 1e-12);
    }
  }
}

TEST(GlobalSFM, TracksOutsideThePassesAndEarlierMapEntries) {
  Window w = makeWindow(4, 150, 0.0, 47);
  // Seen once: never triangulated. Seen in frames 1 and 2 only, which no pass pairs:
  // triangulated from its first and last observation.
  const Eigen::Vector3d once_w = w.points[0], pair_w = w.points[1];
  ASSERT_TRUE(w.rig.visible(pair_w, w.time(1)) && w.rig.visible(pair_w, w.time(2)));
  SFMFeature once, pair;
  once.id = 2000;
  once.observation = {{3, w.rig.toCamera(once_w, w.time(3)).hnormalized()}};
  pair.id = 2001;
  pair.observation = {{1, w.rig.toCamera(pair_w, w.time(1)).hnormalized()},
                      {2, w.rig.toCamera(pair_w, w.time(2)).hnormalized()}};
  w.features.push_back(once);
  w.features.push_back(pair);
  const Eigen::Vector3d old_entry(4, 5, 6);
  const Result r = reconstruct(w, {{2000, old_entry}, {3000, old_entry}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.points.at(2000), old_entry);
  EXPECT_EQ(r.points.at(3000), old_entry);
  const Eigen::Vector3d pair_true = w.rig.toCamera(pair_w, w.time(w.l)) / w.scale;
  EXPECT_LT((r.points.at(2001) - pair_true).norm(), 1e-3 * pair_true.norm());
  EXPECT_FALSE(w.features[w.features.size() - 2].state);
  EXPECT_TRUE(w.features.back().state);
}

// Half the sum of the squared normalised reprojection errors of every observation of the
// reconstructed tracks, from the outputs (camera i: X_i = q[i]⁻¹ · (X_l − T[i])).
double reprojectionCost(const Window& w, const Result& r) {
  double cost = 0;
  for (const SFMFeature& f : w.features) {
    if (!r.points.count(f.id)) continue;
    for (const auto& o : f.observation) {
      const Eigen::Vector3d X = r.q[o.first].inverse() * (r.points.at(f.id) - r.T[o.first]);
      cost += 0.5 * (X.hnormalized() - o.second).squaredNorm();
    }
  }
  return cost;
}

// With 2.5-pixel noise on 40 points the adjustment converges (in a few iterations, far from
// its time limit) at a cost well above 5e-3: convergence alone makes it accepted.
TEST(GlobalSFM, ConvergedAdjustmentIsAcceptedWhateverItsCost) {
  for (int l : {0, 4}) {
    SCOPED_TRACE(l);
    Window w = makeWindow(l, 40, 2.5 * kPixel, 55);
    const Result r = reconstruct(w);
    ASSERT_TRUE(r.ok);
    EXPECT_GT(reprojectionCost(w, r), 1.5 * 5e-3);
    for (int i = 0; i < kFrames; ++i)
      EXPECT_LT(rotationAngleDeg(r.q[i].toRotationMatrix(), w.q_true(i)), 1.0) << "frame " << i;
  }
}

// Adds n exact tracks of new points, each observed in exactly the given frames.
void addTracks(Window& w, const std::vector<int>& frames, int n, std::mt19937& rng) {
  std::vector<double> times;
  for (int i : frames) times.push_back(w.time(i));
  const std::vector<Eigen::Vector3d> points = w.rig.pointsSeenBy(times, n, 3.0, 10.0, 0.8, rng);
  ASSERT_EQ(static_cast<int>(points.size()), n);
  for (const Eigen::Vector3d& X : points) {
    SFMFeature f;
    f.id = static_cast<int>(w.points.size());
    w.points.push_back(X);
    for (int i : frames) f.observation.emplace_back(i, w.rig.toCamera(X, w.time(i)).hnormalized());
    w.features.push_back(f);
  }
}

// Frames before l that share no track with the newest frame: frame l − 1 is placed from
// tracks of frames (l − 1, l, l + 1), which only the triangulation against frame l gives in
// time, and every earlier frame k from tracks of frames (k, k + 1, l), triangulated once
// frame k + 1 is placed.
TEST(GlobalSFM, FramesBeforeTheReferenceAreChainedThroughFrameL) {
  const int l = 4;
  Window w = makeWindow(l, 150, 0.0, 59);
  // The window's own tracks no longer reach the frames before l.
  for (SFMFeature& f : w.features) {
    auto& obs = f.observation;
    obs.erase(std::remove_if(obs.begin(), obs.end(), [&](const auto& o) { return o.first < l; }), obs.end());
  }
  std::mt19937 rng(61);
  for (int k = 0; k < l; ++k)
    addTracks(w, k == l - 1 ? std::vector<int>{k, l, l + 1} : std::vector<int>{k, k + 1, l}, 25, rng);
  const Result r = reconstruct(w);
  expectWindowRecovered(w, r);
}

// Frames after l that frame l and the newest frame do not both see: frame k is placed from
// tracks of frames (k − 1, k, newest), triangulated against the newest frame once frame
// k − 1 is placed.
TEST(GlobalSFM, FramesAfterTheReferenceAreChainedThroughTheNewestFrame) {
  Window w = makeWindow(0, 0, 0.0, 67);
  ASSERT_TRUE(w.features.empty());
  std::mt19937 rng(71);
  for (int k = 1; k < kFrames - 1; ++k) addTracks(w, {k - 1, k, kFrames - 1}, 25, rng);
  const Result r = reconstruct(w);
  expectWindowRecovered(w, r);
}

TEST(GlobalSFM, ResidualIsTheNormalisedReprojectionError) {
  // Camera rotation (w, x, y, z) of 0.3 rad about (0, 1, 0), unnormalised by 2.
  const double c = std::cos(0.15), s = std::sin(0.15);
  const double camera_R[4] = {2 * c, 0, 2 * s, 0};
  const double camera_T[3] = {0.1, -0.2, 0.5};
  const double point[3] = {0.4, 0.3, 3.0};
  const Eigen::Vector3d p = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY()) * Eigen::Vector3d(0.4, 0.3, 3.0) +
                            Eigen::Vector3d(0.1, -0.2, 0.5);
  double residuals[2];
  ReprojectionError3D(0.05, -0.02)(camera_R, camera_T, point, residuals);
  EXPECT_NEAR(residuals[0], p.x() / p.z() - 0.05, 1e-15);
  EXPECT_NEAR(residuals[1], p.y() / p.z() + 0.02, 1e-15);

  std::unique_ptr<ceres::CostFunction> cost(ReprojectionError3D::Create(0.05, -0.02));
  EXPECT_EQ(cost->num_residuals(), 2);
  EXPECT_EQ(cost->parameter_block_sizes(), (std::vector<int32_t>{4, 3, 3}));
  const double* blocks[3] = {camera_R, camera_T, point};
  double r2[2];
  ASSERT_TRUE(cost->Evaluate(blocks, r2, nullptr));
  EXPECT_EQ(r2[0], residuals[0]);
  EXPECT_EQ(r2[1], residuals[1]);
}

TEST(GlobalSFM, LinearTriangulationOfTwoViews) {
  Eigen::Matrix<double, 3, 4> P0, P1;
  const Eigen::Matrix3d R = Eigen::AngleAxisd(0.2, Eigen::Vector3d(0.1, 1, -0.2).normalized()).toRotationMatrix();
  const Eigen::Vector3d t(-0.4, 0.05, 0.1);
  P0 << Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero();
  P1 << R, t;
  const Eigen::Vector3d X(0.7, -0.4, 4.0);
  const Eigen::Vector3d X1 = R * X + t;
  Eigen::Vector3d out;
  GlobalSFM sfm;
  sfm.triangulatePoint(P0, P1, X.hnormalized(), X1.hnormalized(), out);
  EXPECT_LT((out - X).norm(), 1e-12);
}

}  // namespace
