// Simulated observations: exact observations re-project to their world features through the
// true pose, clipped line endpoints lie on the projected segment inside the image, ids live
// while a feature stays in view, budgets, dropout, points only, seeds and pixel-noise statistics;
// the settings file's errors.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/core/eigen.hpp>

#include "sim/simulator.h"

namespace {

// Several tests repeat this file's values or text as literals (752 x 480, acc_n 0.09, the
// "image_width: 752" line), so editing the settings file means updating them too.
const std::string SETTINGS = std::string(MIRTAL_SOURCE_DIR) + "/config/mirtal_config.yaml";

// Both noise sources are off so that the tight bounds below (1e-9 on the normalised plane) can
// hold. Fields not set here, such as the budgets and the seed, keep the defaults of sim::Options.
sim::Options exactOptions(sim::SceneKind scene, double duration) {
  sim::Options o;
  o.scene = scene;
  o.duration = duration;
  o.pixel_noise = 0.0;
  o.imu_noise = false;
  return o;
}

// The static is built on the first call and shared by the tests that call this, so the 8 s run is
// simulated once per process. It is const, so no test can disturb another's data.
const sim::Simulator& exactRoom() {
  static const sim::Simulator s(SETTINGS, exactOptions(sim::SceneKind::ROOM, 8.0));
  return s;
}

// The extrinsic as the file states it, read without the simulator's loader.
struct Extrinsic {
  // Maps camera coordinates to body coordinates, with p_b_c the camera centre in the body frame;
  // toCamera applies the inverse.
  Eigen::Matrix3d R_b_c;
  Eigen::Vector3d p_b_c;
};

// Reading the matrices apart from sim::Settings keeps the checks independent: a rotation
// transposed by the loader would show as a reprojection error instead of cancelling out.
Extrinsic fileExtrinsic() {
  cv::FileStorage fs(SETTINGS, cv::FileStorage::READ);
  cv::Mat R, t;
  fs["extrinsicRotation"] >> R;
  fs["extrinsicTranslation"] >> t;
  Extrinsic e;
  cv::cv2eigen(R, e.R_b_c);
  cv::cv2eigen(t, e.p_b_c);
  return e;
}

// Undoes the two poses in turn, world to body and then body to camera: p_b = R_w_bᵀ (p_w − p_w_b),
// p_c = R_b_cᵀ (p_b − p_b_c). It starts from the frame's body pose, not from its stored camera
// pose, so the extrinsic is exercised as well.
Eigen::Vector3d toCamera(const sim::Frame& f, const Extrinsic& e, const Eigen::Vector3d& p_w) {
  return e.R_b_c.transpose() * (f.R_w_b.transpose() * (p_w - f.p_w_b) - e.p_b_c);
}

TEST(SimObservations, ExactPointsReprojectToTheirLandmarksThroughTheTruePose) {
  const sim::Simulator& s = exactRoom();
  const Extrinsic e = fileExtrinsic();
  const camera_model::Camera& camera = *s.settings().camera;
  // The checks sit inside loops over maps that could be empty; the count proves at the end that
  // they ran.
  size_t checked = 0;
  for (const sim::Frame& f : s.frames()) {
    // Ties each frame's pose to the trajectory at its own timestamp first. Otherwise the
    // reprojection below could agree with a pose that is itself wrong.
    EXPECT_LE((f.R_w_b - s.trajectory().rotation(f.t)).norm(), 1e-12);
    EXPECT_LE((f.p_w_b - s.trajectory().position(f.t)).norm(), 1e-12);
    for (const auto& [id, obs] : f.points) {
      ASSERT_EQ(obs.size(), 1u);
      EXPECT_EQ(obs[0].first, 0);
      const sim::PointObservation& o = obs[0].second;
      // Goes from feature id to landmark index to world point. Both lookups use at(), so an id
      // without a landmark throws and fails the test.
      const Eigen::Vector3d p_c = toCamera(f, e, s.scene().points.at(f.point_landmarks.at(id)).p_w);
      // An assertion that stops the test, because the next check divides by this depth.
      ASSERT_GT(p_c.z(), 0.1);
      // An observation holds the normalised x, y in entries 0 and 1, the constant 1 in entry 2 and
      // the pixel u, v in entries 3 and 4.
      EXPECT_LE((o.head<2>() - p_c.head<2>() / p_c.z()).norm(), 1e-9) << "id " << id;
      EXPECT_EQ(o(2), 1.0);
      Eigen::Vector2d uv;
      camera.projectPointToPixel(p_c, uv);
      EXPECT_LE((o.tail<2>() - uv).norm(), 1e-6);
      EXPECT_GE(uv.x(), 0.0);
      EXPECT_GE(uv.y(), 0.0);
      // Pixel coordinates run from 0 to width − 1, so 751 is the largest u for a 752-pixel image.
      EXPECT_LE(uv.x(), camera.imageWidth() - 1.0);
      EXPECT_LE(uv.y(), camera.imageHeight() - 1.0);
      ++checked;
    }
  }
  EXPECT_GT(checked, 100u * s.frames().size());
}

TEST(SimObservations, ExactLineEndpointsLieOnTheProjectedSegmentInsideTheImage) {
  const sim::Simulator& s = exactRoom();
  const Extrinsic e = fileExtrinsic();
  const camera_model::Camera& camera = *s.settings().camera;
  size_t checked = 0, clipped = 0;
  for (const sim::Frame& f : s.frames()) {
    for (const auto& [id, obs] : f.lines) {
      // Two endpoints on the normalised plane, packed as x, y of the first and then x, y of the
      // second; the loop below reads entries 2k and 2k + 1.
      const Eigen::Vector4d& l = obs[0].second;
      const sim::Segment& g = s.scene().segments.at(f.line_segments.at(id));
      const Eigen::Vector3d A = toCamera(f, e, g.a), B = toCamera(f, e, g.b);
      // The segment's plane through the camera centre holds both endpoint rays, and each
      // endpoint is a convex combination of A and B in front of the camera.
      const Eigen::Vector3d n = A.cross(B).normalized();
      // Set if either endpoint was cut, so a segment clipped at both ends counts once.
      bool cut = false;
      for (int k = 0; k < 2; ++k) {
        const Eigen::Vector3d m(l(2 * k), l(2 * k + 1), 1.0);
        // With both vectors at unit length this is the sine of the angle between the ray and the
        // plane, so the bound does not depend on how far off-axis the endpoint lies.
        EXPECT_LE(std::abs(n.dot(m.normalized())), 1e-9) << "id " << id;
        // m ∝ A + λ (B − A): solve for λ in least squares and check it is in [0, 1].
        const Eigen::Vector3d D = B - A;
        // Unknowns are the depth s and λ in s m − λ D = A: three equations, two unknowns,
        // consistent because m lies in the plane of A and B. With A = (0, 0, 2), B = (2, 0, 2) and
        // m = (0.5, 0, 1), the third row gives s = 2 and the first 1 = 2λ, so λ = 0.5.
        Eigen::Matrix<double, 3, 2> M;
        M << m, -D;
        const Eigen::Vector2d sol = M.colPivHouseholderQr().solve(A);
        const double lambda = sol(1);
        EXPECT_GE(lambda, -1e-9);
        EXPECT_LE(lambda, 1 + 1e-9);
        // m has z = 1, so this is the depth of the point on the segment; a negative value would be
        // a point behind the camera whose mirrored projection still fits the line.
        EXPECT_GT(sol(0), 0.0);
        // An endpoint strictly between A and B was produced by clipping. The 1e-6 margin keeps
        // rounding at a true end from counting as a cut.
        cut = cut || (lambda > 1e-6 && lambda < 1 - 1e-6);
        Eigen::Vector2d uv;
        camera.projectPointToPixel(m, uv);
        EXPECT_GE(uv.x(), 0.0);
        EXPECT_GE(uv.y(), 0.0);
        EXPECT_LE(uv.x(), camera.imageWidth() - 1.0);
        EXPECT_LE(uv.y(), camera.imageHeight() - 1.0);
      }
      clipped += cut;
      ++checked;
    }
  }
  EXPECT_GT(checked, 25u * s.frames().size());
  // Many room lines run out of the image: an endpoint is then clipped, not the segment's end.
  EXPECT_GT(clipped, checked / 4);
  // At least one segment must also appear whole, so the unclipped path is covered too.
  EXPECT_LT(clipped, checked);
}

// Replays the frames in order and keeps its own record of tracks. If landmark 12 has id 5 in frame
// 3, is out of view in frame 4 and is observed again in frame 5, then id 5 enters ended at frame
// 4, and frame 5 must give the landmark a different id.
TEST(SimObservations, IdsLiveWhileInViewAndAreNewAfterLeavingIt) {
  const sim::Simulator& s = exactRoom();
  struct Kind {
    const char* name;
    bool points;
  };
  for (const Kind kind : {Kind{"points", true}, Kind{"lines", false}}) {
    SCOPED_TRACE(kind.name);
    std::map<int, int> feature_of;   // id → landmark or segment
    std::map<int, int> last_frame;   // id → last frame it was seen in
    std::set<int> ended;             // ids whose track ended
    std::map<int, int> previous;     // feature → id in the previous frame
    size_t continued = 0, returned = 0;
    std::map<int, int> last_id_of;   // feature → its latest id
    for (const sim::Frame& f : s.frames()) {
      const std::map<int, int>& ids = kind.points ? f.point_landmarks : f.line_segments;
      std::set<int> visible;
      // Visibility is computed afresh from the frame's camera pose, so a track that stops can be
      // told apart from a feature that left the view.
      const sim::CameraView view = s.view(f.R_w_c, f.p_w_c);
      if (kind.points)
        for (const sim::PointView& v : view.visiblePoints(s.scene())) visible.insert(v.landmark);
      else
        for (const sim::LineView& v : view.visibleLines(s.scene())) visible.insert(v.segment);
      std::map<int, int> current;
      for (const auto& [id, feature] : ids) {
        EXPECT_TRUE(visible.count(feature)) << "id " << id << " observed out of view";
        EXPECT_FALSE(ended.count(id)) << "id " << id << " came back";
        // The lookups in the records come before the updates at the end of this loop body;
        // updating first would compare each id with itself.
        const auto it = feature_of.find(id);
        if (it != feature_of.end()) {
          EXPECT_EQ(it->second, feature) << "id " << id << " changed feature";
          EXPECT_EQ(last_frame[id], f.index - 1) << "id " << id << " skipped a frame";
        }
        const auto before = last_id_of.find(feature);
        // Seen at some time but not in the previous frame means there was a gap, and the old id
        // must not be reused.
        if (before != last_id_of.end() && !previous.count(feature)) {
          EXPECT_NE(before->second, id) << "feature " << feature << " kept its id across a gap";
          ++returned;
        }
        feature_of[id] = feature;
        last_frame[id] = f.index;
        last_id_of[feature] = id;
        current[feature] = id;
      }
      // A tracked feature still in view keeps its id.
      for (const auto& [feature, id] : previous) {
        if (visible.count(feature)) {
          EXPECT_TRUE(current.count(feature) && current[feature] == id) << "feature " << feature << " lost its track";
          ++continued;
        } else {
          // Only ids whose feature left the view are retired here; an id lost while its feature is
          // still visible already fails the check above.
          ended.insert(id);
        }
      }
      // Replaced only after both loops, since each needs the ids of the frame before.
      previous = current;
    }
    EXPECT_GT(continued, 10u * s.frames().size());
    // Without a feature that comes back, the new-id check above would never have run.
    EXPECT_GT(returned, 0u);
  }
}

// The limits of 150 points and 40 lines are the defaults, since exactOptions leaves the budgets
// alone. A frame counts as full from 145 points or 30 lines, and nine tenths of the frames must
// reach each mark.
TEST(SimObservations, BudgetsAreKeptAndFilledWhenEnoughIsInView) {
  const sim::Simulator& s = exactRoom();
  size_t full_points = 0, full_lines = 0;
  for (const sim::Frame& f : s.frames()) {
    EXPECT_LE(f.points.size(), 150u);
    EXPECT_LE(f.lines.size(), 40u);
    full_points += f.points.size() >= 145;
    full_lines += f.lines.size() >= 30;
  }
  EXPECT_GE(full_points, s.frames().size() * 9 / 10);
  EXPECT_GE(full_lines, s.frames().size() * 9 / 10);
  // New points keep the tracker's spread from the points already held.
  const sim::Frame& f = s.frames()[20];
  const sim::Frame& prev = s.frames()[19];
  for (const auto& [id, obs] : f.points) {
    // Ids carried over from frame 19 are not measured from here, because tracked points may drift
    // together as the camera moves; the spacing is required where a new point is added.
    if (prev.points.count(id)) continue;
    for (const auto& [other, other_obs] : f.points) {
      // Skips the point itself and, between two new points, the one with the larger id, so each
      // new pair is measured once. Held points are always compared.
      if (other == id || (!prev.points.count(other) && other > id)) continue;
      EXPECT_GE((obs[0].second.tail<2>() - other_obs[0].second.tail<2>()).norm(), 25.0 - 1e-9);
    }
  }
}

// The second simulator differs from the first in points_only alone, so equal id-to-landmark maps
// show that leaving out the lines does not alter which points are chosen or how they are numbered.
TEST(SimObservations, SmallerBudgetsAndPointsOnly) {
  sim::Options o = exactOptions(sim::SceneKind::CORRIDOR, 3.0);
  o.max_points = 30;
  o.max_lines = 12;
  const sim::Simulator s(SETTINGS, o);
  size_t lines = 0;
  for (const sim::Frame& f : s.frames()) {
    EXPECT_LE(f.points.size(), 30u);
    EXPECT_LE(f.lines.size(), 12u);
    lines += f.lines.size();
  }
  EXPECT_GT(lines, 10u * s.frames().size());
  o.points_only = true;
  const sim::Simulator p(SETTINGS, o);
  ASSERT_EQ(p.frames().size(), s.frames().size());
  for (size_t k = 0; k < p.frames().size(); ++k) {
    EXPECT_TRUE(p.frames()[k].lines.empty());
    EXPECT_TRUE(p.frames()[k].line_segments.empty());
    EXPECT_EQ(p.frames()[k].point_landmarks, s.frames()[k].point_landmarks);
  }
}

// The interval is half-open: a frame at 1.5 s is empty, while one at 2.5 s has features again.
TEST(SimObservations, DropoutLeavesNoFeaturesAndEveryTrackStartsAfresh) {
  sim::Options o = exactOptions(sim::SceneKind::ROOM, 4.0);
  o.dropout = sim::Interval{1.5, 2.5};
  const sim::Simulator s(SETTINGS, o);
  // Starts below any id from 0 upwards, so the comparison also works if nothing was seen before
  // the gap.
  int max_point_id = -1, max_line_id = -1;
  bool after = false;
  for (const sim::Frame& f : s.frames()) {
    if (f.t >= 1.5 && f.t < 2.5) {
      EXPECT_TRUE(f.points.empty()) << f.t;
      EXPECT_TRUE(f.lines.empty()) << f.t;
      continue;
    }
    // Runs once, on the first frame after the gap, and before the maxima below take in that
    // frame's ids. The maps are ordered by id, so if the smallest id exceeds the old maximum, none
    // was reused.
    if (f.t >= 2.5 && !after) {
      after = true;
      ASSERT_FALSE(f.points.empty());
      EXPECT_GT(f.points.begin()->first, max_point_id);
      EXPECT_GT(f.lines.begin()->first, max_line_id);
    }
    if (!f.points.empty()) max_point_id = std::max(max_point_id, f.points.rbegin()->first);
    if (!f.lines.empty()) max_line_id = std::max(max_line_id, f.lines.rbegin()->first);
  }
  EXPECT_TRUE(after);
  // The IMU does not drop out.
  EXPECT_EQ(s.imuBetween(1.5, 2.5).size(), 200u);
}

// Compares with exact equality, as a repeated seed must give identical bits. The frame counts are
// checked first, which keeps the index into b in range.
bool sameFrames(const sim::Simulator& a, const sim::Simulator& b) {
  if (a.frames().size() != b.frames().size()) return false;
  for (size_t k = 0; k < a.frames().size(); ++k) {
    const sim::Frame& x = a.frames()[k];
    const sim::Frame& y = b.frames()[k];
    if (x.points != y.points || x.lines != y.lines || x.point_landmarks != y.point_landmarks) return false;
  }
  return true;
}

// Noise is left at its defaults here, unlike in exactOptions, because the seed has to show in the
// readings as well as in the observations.
TEST(SimObservations, SameSeedRepeatsTheSequenceAndAnotherSeedChangesIt) {
  sim::Options o;
  o.duration = 2.0;
  o.seed = 3;
  const sim::Simulator a(SETTINGS, o), b(SETTINGS, o);
  EXPECT_TRUE(sameFrames(a, b));
  ASSERT_EQ(a.imu().size(), b.imu().size());
  for (size_t k = 0; k < a.imu().size(); ++k) EXPECT_EQ(a.imu()[k].acc, b.imu()[k].acc);
  o.seed = 4;
  const sim::Simulator c(SETTINGS, o);
  EXPECT_FALSE(sameFrames(a, c));
  EXPECT_NE(a.imu()[10].acc, c.imu()[10].acc);
  // The scene is the scene's, not the run's.
  EXPECT_EQ(a.scene().points.size(), c.scene().points.size());
}

TEST(SimObservations, PixelNoiseHasTheRequestedDeviationAndLiftsToTheNormalisedPoint) {
  sim::Options o;
  o.duration = 4.0;
  o.pixel_noise = 1.5;
  o.seed = 9;
  const sim::Simulator s(SETTINGS, o);
  const Extrinsic e = fileExtrinsic();
  const camera_model::Camera& camera = *s.settings().camera;
  // Running sums of the error and its square, with u and v pooled, so each observation adds two to
  // n. The deviation follows as sqrt(E[d²] − mean²).
  double sum = 0, sum2 = 0;
  size_t n = 0;
  for (const sim::Frame& f : s.frames()) {
    for (const auto& [id, obs] : f.points) {
      const sim::PointObservation& ob = obs[0].second;
      Eigen::Vector2d uv;
      camera.projectPointToPixel(toCamera(f, e, s.scene().points.at(f.point_landmarks.at(id)).p_w), uv);
      for (int i = 0; i < 2; ++i) {
        const double d = ob(3 + i) - uv(i);
        sum += d;
        sum2 += d * d;
        ++n;
      }
      // Projecting the normalised half of the observation must land on its noisy pixel half: the
      // noise is applied once and both halves describe the same point.
      Eigen::Vector2d back;
      camera.projectPointToPixel(Eigen::Vector3d(ob(0), ob(1), 1.0), back);
      EXPECT_LE((back - ob.tail<2>()).norm(), 1e-6);
    }
    for (const auto& [id, obs] : f.lines) {
      // Noisy endpoints stay within a few sigma of the segment's line (on the normalised plane).
      const sim::Segment& g = s.scene().segments.at(f.line_segments.at(id));
      // Normal of the plane through the camera centre and the segment; on the plane z = 1 its
      // components are the coefficients of the image line a x + b y + c = 0.
      const Eigen::Vector3d nrm = toCamera(f, e, g.a).cross(toCamera(f, e, g.b)).normalized();
      for (int k = 0; k < 2; ++k) {
        const Eigen::Vector3d m(obs[0].second(2 * k), obs[0].second(2 * k + 1), 1.0);
        // |n · m| / hypot(a, b) is the endpoint's distance from that line; scaled by 460, it must
        // stay within 8 · 1.5 = 12.
        EXPECT_LE(std::abs(nrm.dot(m)) / std::hypot(nrm.x(), nrm.y()) * 460.0, 8 * o.pixel_noise);
      }
    }
  }
  // Enough values for the bounds below: at n = 20000 the relative standard error of the deviation
  // is about 1 / sqrt(2n) = 0.5 %, well under the 3 % allowed, and the mean may be off by at most
  // 4 · 1.5 / sqrt(20000) ≈ 0.042 pixels.
  ASSERT_GT(n, 20000u);
  const double mean = sum / n, sd = std::sqrt(sum2 / n - mean * mean);
  EXPECT_NEAR(sd / o.pixel_noise, 1.0, 0.03);
  EXPECT_LE(std::abs(mean), 4 * o.pixel_noise / std::sqrt(static_cast<double>(n)));
}

// Open at the start and closed at the end, so consecutive frame intervals neither share a sample
// nor drop one. At 5 ms steps a 50 ms interval holds 10 samples, and an interval of zero length
// holds none.
TEST(SimObservations, ImuBetweenFramesHoldsTheSamplesAfterTheFirstUpToTheSecond) {
  const sim::Simulator& s = exactRoom();
  const std::vector<sim::ImuSample> between = s.imuBetween(s.frames()[3].t, s.frames()[4].t);
  ASSERT_EQ(between.size(), 10u);
  EXPECT_GT(between.front().t, s.frames()[3].t);
  EXPECT_EQ(between.back().t, s.frames()[4].t);
  EXPECT_TRUE(s.imuBetween(5.0, 5.0).empty());
}

// Owns a fresh directory for the life of a test; the destructor removes it even when an ASSERT
// returns early.
class TempDir {
 public:
  TempDir() {
    // A writable array and not a pointer to a literal, because mkdtemp overwrites the six X's in
    // place.
    char pattern[] = "/tmp/sim_observation_test.XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened yields an empty string, which then fails the search for the text to
// replace in BadFilesNameTheKeyThatFailed.
std::string settingsText() {
  std::ifstream in(SETTINGS);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SimSettings, LoadsTheFilesValuesAndCamera) {
  const sim::Settings s = sim::Settings::load(SETTINGS);
  EXPECT_EQ(s.image_width, 752);
  EXPECT_EQ(s.image_height, 480);
  const Extrinsic e = fileExtrinsic();
  EXPECT_LE((s.R_b_c - e.R_b_c).norm(), 1e-12);
  EXPECT_EQ(s.p_b_c, e.p_b_c);
  EXPECT_EQ(s.acc_n, 0.09);
  EXPECT_EQ(s.gyr_n, 6.0e-3);
  EXPECT_EQ(s.acc_w, 3.5e-4);
  EXPECT_EQ(s.gyr_w, 2.5e-5);
  EXPECT_EQ(s.g_norm, 9.806);
  ASSERT_TRUE(s.camera);
  EXPECT_EQ(s.camera->imageWidth(), 752);
}

// Each case makes one replacement in the good file, so the error can come only from that key, and
// the message must name both the key and the path.
TEST(SimSettings, BadFilesNameTheKeyThatFailed) {
  const TempDir dir;
  const std::string good = settingsText();
  struct Case {
    const char* name;
    std::string from, to;
    const char* key;
  };
  const Case cases[] = {
      {"no image width", "image_width: 752", "", "image_width"},
      {"zero height", "image_height: 480", "image_height: 0", "image_height"},
      {"no acc_n", "acc_n: 0.09", "", "acc_n"},
      {"negative gyr_w", "gyr_w: 2.5e-05", "gyr_w: -1.0", "gyr_w"},
      {"zero gravity", "g_norm: 9.806", "g_norm: 0.0", "g_norm"},
      {"no rotation", "extrinsicRotation:", "someOtherMatrix:", "extrinsicRotation"},
      {"translation 2 x 1", "   rows: 3\n   cols: 1\n   dt: d\n   data: [ 0.065, -0.012, 0.018 ]",
       "   rows: 2\n   cols: 1\n   dt: d\n   data: [ 0.065, -0.012 ]", "extrinsicTranslation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = good;
    const size_t at = text.find(c.from);
    // Guards against a reworded settings file: without a match nothing would be broken and the
    // case would no longer test its key.
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
    const std::string path = dir.path() + "/settings.yaml";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before load opens it.
    std::ofstream(path) << text;
    try {
      sim::Settings::load(path);
      ADD_FAILURE() << "no error";
    } catch (const sim::SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(sim::Settings::load(dir.path() + "/missing.yaml"), sim::SettingsError);
  EXPECT_THROW(sim::Simulator(dir.path() + "/missing.yaml", sim::Options()), sim::SettingsError);
}

TEST(SimSettings, BadOptionsAreRejected) {
  const sim::Settings s = sim::Settings::load(SETTINGS);
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*edit)(sim::Options&);
  };
  const Case cases[] = {
      {"negative duration", [](sim::Options& o) { o.duration = -1; }},
      {"zero imu rate", [](sim::Options& o) { o.imu_rate = 0; }},
      {"zero frame rate", [](sim::Options& o) { o.frame_rate = 0; }},
      {"negative noise", [](sim::Options& o) { o.pixel_noise = -0.1; }},
      {"negative budget", [](sim::Options& o) { o.max_points = -1; }},
      {"reversed dropout", [](sim::Options& o) { o.dropout = sim::Interval{2.0, 1.0}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh options for each case keep one bad value from hiding the next. The short duration is
    // set before the edit, so a case can still override it.
    sim::Options o;
    o.duration = 1.0;
    c.edit(o);
    EXPECT_THROW(sim::Simulator(s, o), std::invalid_argument);
  }
}

}  // namespace
