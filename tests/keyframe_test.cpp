// Keyframe record: construction, pose and loop accessors, loop flags, the window helpers
// (HammingDis, inAera, inBorder, reduceVector), the window points collected from an Estimator
// whose tracks are known, and BRIEF extraction with its pattern file (bits checked against
// comparisons made here on the smoothed image; the file's error paths).
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "camera_model/pinhole_camera.h"
#include "estimator.h"
#include "loop-closure/keyframe.h"
#include "support/plane_views.h"

namespace {

using Eigen::AngleAxisd;
using Eigen::Matrix3d;
using Eigen::Quaterniond;
using Eigen::Vector2d;
using Eigen::Vector3d;

// Builds small keyframes with known contents and compares each result with a value worked out
// independently in the test. KeyFrameFixture serves the tests of stored state and small helpers,
// while WindowWithPoints projects known world points into an Estimator's slots so that
// buildKeyFrameFeatures has to recover them. The extraction tests write a pattern file to a
// scratch directory, run extractBrief on a rendered view and recompute the bits with briefBit.
// Tests that never extract descriptors pass kPattern, a path that does not exist: the constructor
// accepts it, and the failing-extraction test uses it to provoke the error.
const char* const kPattern = "/nonexistent/pattern.yaml";

// The rightmost factor acts first, so a vector is turned by roll about x, then pitch about y, then
// yaw about z. Angles are in radians. Equal arguments give equal matrices, which lets the tests
// compare stored rotations with exact equality.
Matrix3d rotation(double yaw, double pitch, double roll) {
  return (AngleAxisd(yaw, Vector3d::UnitZ()) * AngleAxisd(pitch, Vector3d::UnitY()) *
          AngleAxisd(roll, Vector3d::UnitX()))
      .toRotationMatrix();
}

// The two poses handed to the constructor differ in every translation component and in rotation,
// so a swap of the two cannot go unnoticed.
struct KeyFrameFixture {
  // Must stay declared before kf: members are initialised in declaration order, and kf's
  // initialiser uses this image.
  cv::Mat image = cv::Mat(480, 640, CV_8UC1, cv::Scalar(7));
  KeyFrame kf{12.5,
              Vector3d(1, 2, 3),
              rotation(0.1, 0.2, 0.3),
              Vector3d(4, 5, 6),
              rotation(-0.3, 0.1, 0.0),
              image,
              kPattern};
};

TEST(KeyFrame, ConstructorStoresPosesSharesImageAndClearsFlags) {
  KeyFrameFixture f;
  KeyFrame& kf = f.kf;
  EXPECT_EQ(kf.header, 12.5);
  Vector3d T;
  Matrix3d R;
  kf.getOriginPose(T, R);
  EXPECT_EQ(T, Vector3d(1, 2, 3));
  EXPECT_EQ(R, rotation(0.1, 0.2, 0.3));
  kf.getPose(T, R);
  EXPECT_EQ(T, Vector3d(4, 5, 6));
  EXPECT_EQ(R, rotation(-0.3, 0.1, 0.0));
  // Copying a cv::Mat copies its header and leaves the pixels shared, so equal data pointers prove
  // that no clone was made. Whoever writes into the image afterwards changes what the keyframe
  // sees.
  EXPECT_EQ(kf.image.data, f.image.data) << "the image is shared, not copied";
  EXPECT_EQ(kf.COL, 640);
  EXPECT_EQ(kf.ROW, 480);
  // For two char pointers EXPECT_EQ compares addresses, not text. As only the pointer is held, the
  // caller's string has to outlive the keyframe.
  EXPECT_EQ(kf.BRIEF_PATTERN_FILE, kPattern) << "the path pointer is kept";
  EXPECT_FALSE(kf.use_retrive);
  EXPECT_FALSE(kf.has_loop);
  EXPECT_FALSE(kf.update_loop_info);
  EXPECT_FALSE(kf.is_looped);
  EXPECT_TRUE(kf.point_clouds.empty() && kf.measurements.empty() && kf.pts_normalize.empty() &&
              kf.features_id.empty() && kf.descriptors.empty() && kf.keypoints.empty() &&
              kf.window_keypoints.empty() && kf.window_descriptors.empty() &&
              kf.point_clouds_matched.empty() && kf.measurements_matched.empty() &&
              kf.features_id_matched.empty());
}

TEST(KeyFrame, PoseAccessorsKeepCorrectedAndOdometryPosesApart) {
  KeyFrameFixture f;
  // All three setters run before anything is read back, so a setter that also overwrote another
  // one's pose would show up in the checks that follow.
  f.kf.updatePose(Vector3d(-1, 0, 1), rotation(1.0, 0, 0));
  f.kf.updateOriginPose(Vector3d(9, 8, 7), rotation(0, 0, 1.0));
  f.kf.setExtrinsic(Vector3d(0.1, 0.2, 0.3), rotation(0, 1.0, 0));
  Vector3d T;
  Matrix3d R;
  f.kf.getPose(T, R);
  EXPECT_EQ(T, Vector3d(-1, 0, 1));
  EXPECT_EQ(R, rotation(1.0, 0, 0));
  f.kf.getOriginPose(T, R);
  EXPECT_EQ(T, Vector3d(9, 8, 7));
  EXPECT_EQ(R, rotation(0, 0, 1.0));
  EXPECT_EQ(f.kf.tic, Vector3d(0.1, 0.2, 0.3));
  EXPECT_EQ(f.kf.qic, rotation(0, 1.0, 0));
}

TEST(KeyFrame, LoopConnectionStoresRelativePoseAndRaisesFlags) {
  KeyFrameFixture f;
  KeyFrame& kf = f.kf;
  // A candidate sets has_loop and the index only; the relative pose is not readable until
  // updateLoopConnection has run.
  kf.detectLoop(3);
  EXPECT_TRUE(kf.has_loop);
  EXPECT_EQ(kf.loop_index, 3);
  EXPECT_FALSE(kf.update_loop_info) << "a candidate is not a verified loop";

  const Quaterniond q(rotation(0.4, 0, 0));
  // The yaw is stored as given and not derived from q: 0.4 rad is about 22.918 degrees, so a
  // recomputed value would fail the exact comparison with 22.9.
  kf.updateLoopConnection(Vector3d(0.5, -1.5, 2.5), q, 22.9);
  EXPECT_TRUE(kf.has_loop);
  EXPECT_TRUE(kf.update_loop_info);
  EXPECT_EQ(kf.getLoopRelativeT(), Vector3d(0.5, -1.5, 2.5));
  EXPECT_EQ(kf.getLoopRelativeYaw(), 22.9);

  // Removal lowers the two flags and erases nothing, so code that reads loop_index must check
  // has_loop first, or it picks up the old index.
  kf.removeLoop();
  EXPECT_FALSE(kf.has_loop);
  EXPECT_FALSE(kf.update_loop_info);
  EXPECT_EQ(kf.loop_index, 3) << "loop_index stays";
  // Without this the getters would stop the process, because they assert update_loop_info.
  kf.update_loop_info = true;  // only to read the stored relation back
  EXPECT_EQ(kf.getLoopRelativeT(), Vector3d(0.5, -1.5, 2.5)) << "loop_info stays";
  EXPECT_EQ(kf.getLoopRelativeYaw(), 22.9);
}

TEST(KeyFrameDeathTest, LoopRelationRequiresVerifiedLoop) {
  KeyFrameFixture f;
  // detectLoop alone leaves update_loop_info false, which is the state in which both getters must
  // abort. EXPECT_DEATH runs its statement in a child process, so the second check still works on
  // an intact keyframe.
  f.kf.detectLoop(1);
  EXPECT_DEATH(f.kf.getLoopRelativeT(), "ASSERTION FAILED(.|\n)*cond = update_loop_info == 1");
  EXPECT_DEATH(f.kf.getLoopRelativeYaw(), "ASSERTION FAILED(.|\n)*cond = update_loop_info == 1");
}

// Draws one fair bit per position from the caller's generator, so a fixed seed repeats the same
// sequence, and successive calls give different strings because the generator moves on.
boost::dynamic_bitset<> randomBits(std::mt19937& rng, size_t n) {
  boost::dynamic_bitset<> b(n);
  std::bernoulli_distribution coin(0.5);
  for (size_t i = 0; i < n; i++) b[i] = coin(rng);
  return b;
}

TEST(KeyFrame, HammingDistanceCountsDifferingBits) {
  KeyFrameFixture f;
  std::mt19937 rng(3);
  const boost::dynamic_bitset<> a = randomBits(rng, 256);
  EXPECT_EQ(f.kf.HammingDis(a, a), 0);
  // The complement differs at every position, which gives the largest possible distance, the full
  // length of 256.
  EXPECT_EQ(f.kf.HammingDis(a, ~a), 256);
  for (int trial = 0; trial < 20; trial++) {
    const boost::dynamic_bitset<> b = randomBits(rng, 256);
    int differing = 0;
    // The comparison yields a bool that adds 0 or 1, giving a plain bit-by-bit count to hold
    // against HammingDis.
    for (size_t i = 0; i < 256; i++) differing += a[i] != b[i];
    EXPECT_EQ(f.kf.HammingDis(a, b), differing);
  }
  // A length of 37 ends inside a storage block. The unused bits of that block must not be counted,
  // so the distance to the complement is 37 and not the block size.
  const boost::dynamic_bitset<> short_a = randomBits(rng, 37);
  EXPECT_EQ(f.kf.HammingDis(short_a, ~short_a), 37);
}

TEST(KeyFrameDeathTest, HammingDistanceRequiresEqualLengths) {
  KeyFrameFixture f;
  // Lengths must match before any bits are compared. The parentheses in the pattern are escaped
  // because they would otherwise form regex groups, and (.|\n)* lets the match run over line
  // breaks in the message.
  EXPECT_DEATH(f.kf.HammingDis(boost::dynamic_bitset<>(256), boost::dynamic_bitset<>(128)),
               "ASSERTION FAILED(.|\n)*a.size\\(\\) == b.size\\(\\)");
}

TEST(KeyFrame, InAeraIsAnOpenSquareAroundACentreInsideTheImage) {
  KeyFrameFixture f;  // 640 × 480
  struct Case {
    const char* name;
    cv::Point2f pt, center;
    // Half the side of the square, not its area or full width: with centre x = 100 and area 200, x
    // = 299.9 is inside and x = 300 is outside. The centre itself may lie anywhere from 0 to 640
    // and 0 to 480, both ends included, so 640 passes and 640.5 fails even for a point half a
    // pixel away.
    float area;
    bool inside;
  } cases[] = {
      {"centre itself", {100, 100}, {100, 100}, 200, true},
      {"just inside along x", {299.9f, 100}, {100, 100}, 200, true},
      {"exactly area_size along x", {300, 100}, {100, 100}, 200, false},
      {"exactly area_size along y", {100, 300}, {100, 100}, 200, false},
      {"exactly area_size to the left", {-100, 100}, {100, 100}, 200, false},
      {"centre on the right edge", {630, 100}, {640, 100}, 200, true},
      {"centre on the bottom edge", {630, 470}, {640, 480}, 200, true},
      {"centre left of the image", {0, 100}, {-0.5f, 100}, 200, false},
      {"centre above the image", {100, 0}, {100, -0.5f}, 200, false},
      {"centre right of the image", {640, 100}, {640.5f, 100}, 200, false},
      {"centre below the image", {100, 480}, {100, 480.5f}, 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.kf.inAera(c.pt, c.center, c.area), c.inside);
  }
}

// A point passes when its rounded coordinates lie in 1 .. COL - 2 and 1 .. ROW - 2. For COL = 640,
// 638.4 rounds to 638 and passes, while 638.6 rounds to 639 and fails. No case sits exactly on .5,
// so the rounding of halves is not fixed here.
TEST(KeyFrame, InBorderRoundsAndKeepsOnePixelBorder) {
  struct Case {
    const char* name;
    cv::Point2f pt;
    bool inside;
  } cases[] = {
      {"x rounds to 0", {0.4f, 5}, false},
      {"x rounds to 1", {0.6f, 5}, true},
      {"x rounds to COL - 1", {638.6f, 5}, false},
      {"x rounds to COL - 2", {638.4f, 5}, true},
      {"y rounds to 0", {5, 0.4f}, false},
      {"y rounds to ROW - 1", {5, 478.6f}, false},
      {"y rounds to ROW - 2", {5, 478.4f}, true},
      {"negative", {-3, 5}, false},
      {"interior", {320, 240}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The size is passed as columns, then rows. Swapping them would reject the interior point,
    // whose row 240 is valid either way but whose cases near x = 638 are not.
    EXPECT_EQ(inBorder(c.pt, 640, 480), c.inside);
  }
}

TEST(KeyFrame, ReduceVectorKeepsFlaggedElementsInOrder) {
  std::vector<int> ints{1, 2, 3, 4, 5};
  // Any non-zero status keeps its element, not just 1: the flags 0, 1, 0, 7, 1 keep the second,
  // fourth and fifth values. The vector is compacted in place and shrunk to the number kept.
  reduceVector(ints, {0, 1, 0, 7, 1});
  EXPECT_EQ(ints, (std::vector<int>{2, 4, 5}));

  std::vector<cv::Point2f> points{{1, 1}, {2, 2}, {3, 3}};
  reduceVector(points, {1, 1, 1});
  EXPECT_EQ(points, (std::vector<cv::Point2f>{{1, 1}, {2, 2}, {3, 3}})) << "all kept";
  reduceVector(points, {0, 0, 0});
  EXPECT_TRUE(points.empty()) << "all dropped";

  std::vector<Vector3d> vectors{Vector3d(1, 0, 0), Vector3d(0, 1, 0), Vector3d(0, 0, 1)};
  reduceVector(vectors, {0, 0, 1});
  ASSERT_EQ(vectors.size(), 1u);
  EXPECT_EQ(vectors[0], Vector3d(0, 0, 1));

  // Two empty lists have equal lengths, so the size assertion holds and nothing happens.
  std::vector<int> none;
  reduceVector(none, {});
  EXPECT_TRUE(none.empty());
}

TEST(KeyFrameDeathTest, ReduceVectorRequiresOneStatusPerElement) {
  std::vector<int> ints{1, 2, 3};
  // A status list that is too short must abort, since filtering would otherwise read past its end.
  EXPECT_DEATH(reduceVector(ints, {1, 1}), "ASSERTION FAILED(.|\n)*v.size\\(\\) == status.size\\(\\)");
}

// A window with known world points: each track's observations are exact projections of its
// point into the cameras of its slots, its depth the z depth in the camera of start_frame.
struct WindowWithPoints {
  // Distortion is non-zero so that a projection that skipped it would miss the expected pixels.
  // The function uses no member, which is why the constructor can call it from its initialiser
  // list.
  camera_model::PinholeCamera::Parameters intrinsics() {
    camera_model::PinholeCamera::Parameters p;
    p.image_width = 640;
    p.image_height = 480;
    p.k1 = -0.12;
    p.k2 = 0.03;
    p.p1 = 4e-4;
    p.p2 = -2e-4;
    p.fx = 430.5;
    p.fy = 428.0;
    p.cx = 322.0;
    p.cy = 237.5;
    return p;
  }

  WindowWithPoints() : camera(new camera_model::PinholeCamera(intrinsics())) {
    // The first factor maps the camera's z axis to body x, its x axis to body -y and its y axis to
    // body -z. The second adds a small tilt, so that no axis lines up exactly and a missing or
    // transposed qic shows.
    qic = rotation(-M_PI / 2, 0, -M_PI / 2) * rotation(0.02, -0.01, 0.03);
    tic = Vector3d(0.05, -0.02, 0.1);
    estimator.ric[0] = qic;
    estimator.tic[0] = tic;
    // The window has WINDOW_SIZE + 1 slots, hence the <=. Position and rotation change from slot
    // to slot, so using the pose of the wrong slot gives a visibly wrong point.
    for (int k = 0; k <= WINDOW_SIZE; k++) {
      estimator.Ps[k] = Vector3d(0.2 * k, 0.05 * std::sin(k), 0.02 * k);
      estimator.Rs[k] = rotation(0.03 * k, 0.01 * std::cos(k), -0.02 * k);
    }
  }

  // Composes the body pose with the extrinsic to get the camera pose in the world, then applies
  // its inverse. The rotation is orthonormal, so the transpose serves as the inverse.
  Vector3d toCamera(const Vector3d& p_w, int slot) const {
    const Matrix3d R_w_c = estimator.Rs[slot] * qic;
    const Vector3d p_w_c = estimator.Ps[slot] + estimator.Rs[slot] * tic;
    return R_w_c.transpose() * (p_w - p_w_c);
  }

  // Track of world point p_w seen in slots start .. start + observations − 1.
  void addTrack(int id, int start, int observations, const Vector3d& p_w) {
    FeaturePerId track(id, start);
    for (int k = start; k < start + observations; k++) {
      const Vector3d c = toCamera(p_w, k);
      // Observations are scaled to z = 1, so the point must have a non-zero depth in every slot of
      // the track; the depth is kept apart in estimated_depth.
      track.feature_per_frame.emplace_back(Vector3d(c.x() / c.z(), c.y() / c.z(), 1.0));
    }
    track.estimated_depth = toCamera(p_w, start).z();
    // No track in these tests is anywhere near 99 observations long, so a value left alone cannot
    // pass for a correct count.
    track.used_num = 99;  // must be rewritten
    estimator.f_manager.feature.push_back(track);
    world[id] = p_w;
  }

  // Raw pixel of a normalised point through the model's own equations.
  Vector2d pixelOf(const Vector3d& m) const {
    const camera_model::PinholeCamera::Parameters c = camera->parameters();
    const double x = m.x() / m.z(), y = m.y() / m.z();
    const double r2 = x * x + y * y;
    // Worked example for (0.1, 0, 1): r2 = 0.01, rho = 0.998803, xd = 0.0998803 - 0.000006 =
    // 0.0998743, so u = 430.5 * 0.0998743 + 322 = 364.996. Without distortion it would be 365.05,
    // far outside the 1e-3 tolerance used on pixels.
    const double rho = 1 + c.k1 * r2 + c.k2 * r2 * r2;
    const double xd = rho * x + 2 * c.p1 * x * y + c.p2 * (r2 + 2 * x * x);
    const double yd = rho * y + c.p1 * (r2 + 2 * y * y) + 2 * c.p2 * x * y;
    return Vector2d(c.fx * xd + c.cx, c.fy * yd + c.cy);
  }

  Estimator estimator;
  boost::shared_ptr<camera_model::PinholeCamera> camera;
  Matrix3d qic;
  Vector3d tic;
  // True position by track id, against which the recovered point clouds are compared.
  std::map<int, Vector3d> world;
};

TEST(KeyFrame, BuildKeyFrameFeaturesTakesTheTracksOfSlotEight) {
  WindowWithPoints w;
  // Points ahead of the cameras (body x is the viewing direction).
  struct Track {
    int id, start, observations;
    // True when slot 8 lies within start .. start + observations - 1. Track 14 covers 2 .. 10 and
    // is taken; track 16 ends at 0 + 8 - 1 = 7 and is not.
    bool taken;
  } tracks[] = {
      {10, 8, 1, true},    // starts at slot 8, one observation
      {11, 3, 5, false},   // slots 3 .. 7
      {12, 9, 2, false},   // starts after slot 8
      {13, 10, 1, false},  // newest slot only
      {14, 2, 9, true},    // slots 2 .. 10, slot 8 is observation 6
      {15, 8, 3, true},    // slots 8 .. 10
      {16, 0, 8, false},   // slots 0 .. 7
      {17, 0, 9, true},    // slots 0 .. 8
  };
  std::vector<int> taken_ids;
  for (const Track& t : tracks) {
    // Remainders by 4, 5 and 3, which share no factor, give every track its own point. Id 10 lands
    // at (8, -0.6, 0). All x values are at least 6, well ahead of the cameras, which advance only
    // 2 m by slot 10.
    const Vector3d p_w(6.0 + t.id % 4, 0.3 * (t.id % 5) - 0.6, 0.2 * (t.id % 3) - 0.2);
    w.addTrack(t.id, t.start, t.observations, p_w);
    if (t.taken) taken_ids.push_back(t.id);
  }

  cv::Mat image(480, 640, CV_8UC1, cv::Scalar(0));
  KeyFrame kf(1.0, w.estimator.Ps[8], w.estimator.Rs[8], w.estimator.Ps[8], w.estimator.Rs[8],
              image, kPattern);
  // Has to precede buildKeyFrameFeatures, which computes world positions from the keyframe's own
  // extrinsic and not from the estimator's.
  kf.setExtrinsic(w.tic, w.qic);
  const camera_model::CameraPtr camera = w.camera;
  kf.buildKeyFrameFeatures(w.estimator, camera);

  for (const FeaturePerId& t : w.estimator.f_manager.feature)
    EXPECT_EQ(t.used_num, static_cast<int>(t.feature_per_frame.size()))
        << "used_num of track " << t.feature_id << " is rewritten, taken or not";

  ASSERT_EQ(kf.features_id, taken_ids) << "list order";
  // The sizes are asserted, not just expected, because the loop below indexes all these lists by
  // k.
  ASSERT_EQ(kf.measurements.size(), taken_ids.size());
  ASSERT_EQ(kf.pts_normalize.size(), taken_ids.size());
  ASSERT_EQ(kf.point_clouds.size(), taken_ids.size());
  for (size_t k = 0; k < taken_ids.size(); k++) {
    SCOPED_TRACE("track " + std::to_string(taken_ids[k]));
    const Vector3d p_w = w.world[taken_ids[k]];
    const Vector3d c8 = w.toCamera(p_w, 8);
    const Vector3d m8(c8.x() / c8.z(), c8.y() / c8.z(), 1.0);
    EXPECT_NEAR(kf.pts_normalize[k].x, m8.x(), 1e-6);
    EXPECT_NEAR(kf.pts_normalize[k].y, m8.y(), 1e-6);
    const Vector2d pixel = w.pixelOf(m8);
    // The pixel is held in floats, whose spacing near 600 is about 6e-5, so its tolerance is wider
    // than that of the normalised coordinates.
    EXPECT_NEAR(kf.measurements[k].x, pixel.x(), 1e-3);
    EXPECT_NEAR(kf.measurements[k].y, pixel.y(), 1e-3);
    // The world position comes back from the first observation, its depth and the pose of
    // start_frame, whichever slot that is.
    EXPECT_LT((kf.point_clouds[k] - p_w).norm(), 1e-9);
  }
}

TEST(KeyFrame, BuildKeyFrameFeaturesUsesTheKeyframeExtrinsic) {
  WindowWithPoints w;
  const Vector3d p_w(7, 0.5, -0.3);
  w.addTrack(1, 4, 6, p_w);  // slots 4 .. 9: world position from slot 4
  cv::Mat image(480, 640, CV_8UC1, cv::Scalar(0));
  KeyFrame kf(1.0, w.estimator.Ps[8], w.estimator.Rs[8], w.estimator.Ps[8], w.estimator.Rs[8],
              image, kPattern);
  // Another extrinsic than the one the observations were made with moves the point.
  const Vector3d shift(0.3, 0, 0);
  // The world point is Rs[4] * (qic * p_c + tic) + Ps[4], so adding shift to tic moves the result
  // by Rs[4] * shift, 0.3 m in length. Had the estimator's extrinsic been used, the point would
  // come back at p_w.
  kf.setExtrinsic(w.tic + shift, w.qic);
  kf.buildKeyFrameFeatures(w.estimator, w.camera);
  ASSERT_EQ(kf.point_clouds.size(), 1u);
  EXPECT_LT((kf.point_clouds[0] - (p_w + w.estimator.Rs[4] * shift)).norm(), 1e-9);
}

TEST(KeyFrame, BuildKeyFrameFeaturesWithoutTracksCollectsNothing) {
  WindowWithPoints w;
  cv::Mat image(480, 640, CV_8UC1, cv::Scalar(0));
  KeyFrame kf(1.0, Vector3d::Zero(), Matrix3d::Identity(), Vector3d::Zero(),
              Matrix3d::Identity(), image, kPattern);
  kf.buildKeyFrameFeatures(w.estimator, w.camera);
  EXPECT_TRUE(kf.measurements.empty() && kf.point_clouds.empty() && kf.features_id.empty());
}

// Catches std::string only. Any other exception, such as one from OpenCV's parser, passes through
// and fails the test, so the extractor has to turn parse errors into its own message.
std::string thrownBy(const std::string& pattern_file) {
  try {
    BriefExtractor extractor(pattern_file);
  } catch (const std::string& what) {
    return what;
  }
  return "(nothing thrown)";
}

TEST(BriefExtractor, PatternFileErrorsAreThrownAsStrings) {
  mirtal_test::ScratchDir dir;
  struct Case {
    const char* name;
    const char* text;  // null: no file
    const char* error;
  } cases[] = {
      {"missing file", nullptr, "Could not open file "},
      {"not a FileStorage text", "x1: [1, 2\n  garbage: {", "Invalid pattern file "},
      {"keys missing", "%YAML:1.0\nother: [1, 2]\n", "Invalid pattern file "},
      {"empty sequences", "%YAML:1.0\nx1: []\nx2: []\ny1: []\ny2: []\n", "Invalid pattern file "},
      {"y2 shorter", "%YAML:1.0\nx1: [1, 2, 3]\nx2: [1, 2, 3]\ny1: [1, 2, 3]\ny2: [1, 2]\n", "Invalid pattern file "},
      {"x2 missing", "%YAML:1.0\nx1: [1, 2]\ny1: [1, 2]\ny2: [1, 2]\n", "Invalid pattern file "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the chosen branch is evaluated, so n advances just when a file is written, and
    // absent.yml is never created.
    const std::string path = c.text ? dir.write("pattern" + std::to_string(n++) + ".yml", c.text) : dir.file("absent.yml");
    EXPECT_EQ(thrownBy(path), std::string(c.error) + path);
  }
  const std::string good = dir.write("good.yml", "%YAML:1.0\nx1: [1, -2]\nx2: [0, 3]\ny1: [4, 0]\ny2: [-1, 1]\n");
  EXPECT_EQ(thrownBy(good), "(nothing thrown)");
  // Two entries in each list make two comparisons, hence two bits: the descriptor length follows
  // the file and is not fixed at 256.
  EXPECT_EQ(BriefExtractor(good).m_brief.getDescriptorLengthInBits(), 2) << "the file's length";
}

// Bit i of a descriptor at (x, y) on the smoothed image, as the descriptor is defined: the
// grey value at (x1, y1) + (x, y) is smaller than the one at (x2, y2) + (x, y); 0 outside.
bool briefBit(const cv::Mat& smooth, const cv::Point2f& at, int x1, int y1, int x2, int y2) {
  // The sum is truncated towards zero, not rounded: 100.25 - 3 = 97.25 gives 97. A sum of -0.5
  // becomes 0 and still counts as inside the image.
  const int ax = static_cast<int>(x1 + at.x), ay = static_cast<int>(y1 + at.y);
  const int bx = static_cast<int>(x2 + at.x), by = static_cast<int>(y2 + at.y);
  if (ax < 0 || bx < 0 || ay < 0 || by < 0 || ax >= smooth.cols || bx >= smooth.cols || ay >= smooth.rows ||
      by >= smooth.rows)
    return false;
  // The comparison is strict, so equal grey values give 0. at() takes the row first, hence (ay,
  // ax).
  return smooth.at<uchar>(ay, ax) < smooth.at<uchar>(by, bx);
}

// Reads the pattern with OpenCV directly instead of asking the extractor, so the expected bits do
// not depend on the code under test. Entry i of the four lists together describes comparison i.
struct PatternTests {
  explicit PatternTests(const std::string& path) {
    cv::FileStorage fs(path, cv::FileStorage::READ);
    fs["x1"] >> x1;
    fs["x2"] >> x2;
    fs["y1"] >> y1;
    fs["y2"] >> y2;
  }
  std::vector<int> x1, x2, y1, y2;
};

TEST(KeyFrame, ExtractBriefDescribesCornersThenWindowPoints) {
  mirtal_test::ScratchDir dir;
  const std::string pattern = dir.file("pattern.yml");
  mirtal_test::writePatternFile(pattern);
  const PatternTests tests(pattern);
  ASSERT_EQ(tests.x1.size(), 256u);

  const mirtal_test::PlaneViews views;
  cv::Mat image = views.render(mirtal_test::lookAtPlane(0.05, -0.02, 0.01), Vector3d(2.0, 0.2, 1.4));
  KeyFrame kf(3.0, Vector3d::Zero(), Matrix3d::Identity(), Vector3d::Zero(), Matrix3d::Identity(), image,
              pattern.c_str());
  // One sub-pixel position, one interior point, one near the lower left corner and one outside the
  // image. The last two exercise comparisons whose ends fall off the image.
  kf.measurements = {{100.25f, 50.5f}, {320, 240}, {3, 470}, {-5, 10}};
  kf.extractBrief(image);

  std::vector<cv::KeyPoint> corners;
  // Threshold 20 with non-maximum suppression must match the detector settings in extractBrief, as
  // the corners are compared one by one in order.
  cv::FAST(image, corners, 20, true);
  ASSERT_GT(corners.size(), 100u) << "a textured view";
  ASSERT_EQ(kf.keypoints.size(), corners.size() + 4);
  ASSERT_EQ(kf.descriptors.size(), kf.keypoints.size());
  for (size_t i = 0; i < corners.size(); i++) EXPECT_EQ(kf.keypoints[i].pt, corners[i].pt);
  ASSERT_EQ(kf.window_keypoints.size(), 4u);
  ASSERT_EQ(kf.window_descriptors.size(), 4u);

  cv::Mat smooth;
  // Kernel and sigma must equal the smoothing applied before the descriptor is computed; otherwise
  // grey values shift and some bits disagree.
  cv::GaussianBlur(image, smooth, cv::Size(9, 9), 2, 2);
  for (size_t k = 0; k < 4; k++) {
    SCOPED_TRACE(k);
    // Window points are appended after the corners, so window point k sits at corners.size() + k
    // in the joint lists and at k in the window lists.
    const cv::KeyPoint& key = kf.keypoints[corners.size() + k];
    EXPECT_EQ(key.pt, kf.measurements[k]);
    // Together with the next four checks this expects a default-constructed KeyPoint in which only
    // the position was filled in.
    EXPECT_EQ(key.size, 0.f);
    EXPECT_EQ(key.angle, -1.f);
    EXPECT_EQ(key.response, 0.f);
    EXPECT_EQ(key.octave, 0);
    EXPECT_EQ(key.class_id, -1);
    EXPECT_EQ(kf.window_keypoints[k].pt, key.pt);
    EXPECT_EQ(kf.window_descriptors[k], kf.descriptors[corners.size() + k]);
    const boost::dynamic_bitset<>& d = kf.window_descriptors[k];
    ASSERT_EQ(d.size(), 256u);
    int wrong = 0;
    for (size_t i = 0; i < 256; i++)
      wrong += d[i] != briefBit(smooth, key.pt, tests.x1[i], tests.y1[i], tests.x2[i], tests.y2[i]);
    EXPECT_EQ(wrong, 0);
  }
  // Guards against an empty proof: on a flat image every strict comparison gives 0, and the bit
  // check above would pass with all-zero descriptors.
  EXPECT_GT(kf.window_descriptors[1].count(), 60u) << "an interior point on texture has both kinds of bits";
}

// Corners are still detected and described when measurements is empty; only the two window lists
// depend on it.
TEST(KeyFrame, ExtractBriefWithoutWindowPointsKeepsTheWindowListsEmpty) {
  mirtal_test::ScratchDir dir;
  const std::string pattern = dir.file("pattern.yml");
  mirtal_test::writePatternFile(pattern);
  const mirtal_test::PlaneViews views;
  cv::Mat image = views.render(mirtal_test::lookAtPlane(), Vector3d(2.0, 0.0, 1.5));
  KeyFrame kf(3.0, Vector3d::Zero(), Matrix3d::Identity(), Vector3d::Zero(), Matrix3d::Identity(), image,
              pattern.c_str());
  kf.extractBrief(image);
  EXPECT_FALSE(kf.keypoints.empty());
  EXPECT_EQ(kf.descriptors.size(), kf.keypoints.size());
  EXPECT_TRUE(kf.window_keypoints.empty());
  EXPECT_TRUE(kf.window_descriptors.empty());
}

TEST(KeyFrame, ExtractBriefReadsThePatternFileAtEveryCall) {
  mirtal_test::ScratchDir dir;
  const std::string pattern = dir.file("pattern.yml");
  const mirtal_test::PlaneViews views;
  cv::Mat image = views.render(mirtal_test::lookAtPlane(), Vector3d(2.0, 0.0, 1.5));
  // Each call makes a new keyframe with the same path, so different results for the same image can
  // come only from the file's contents at that moment.
  auto describe = [&] {
    KeyFrame kf(3.0, Vector3d::Zero(), Matrix3d::Identity(), Vector3d::Zero(), Matrix3d::Identity(), image,
                pattern.c_str());
    kf.measurements = {{320, 240}};
    kf.extractBrief(image);
    return kf.window_descriptors.at(0);
  };
  // One test: the pixel 3 to the left against the one 3 to the right, then the reverse.
  dir.write("pattern.yml", "%YAML:1.0\nx1: [-3]\nx2: [3]\ny1: [0]\ny2: [0]\n");
  // Must be computed before the file is overwritten below, since both descriptions use the same
  // path.
  const boost::dynamic_bitset<> a = describe();
  dir.write("pattern.yml", "%YAML:1.0\nx1: [3]\nx2: [-3]\ny1: [0]\ny2: [0]\n");
  const boost::dynamic_bitset<> b = describe();
  cv::Mat smooth;
  cv::GaussianBlur(image, smooth, cv::Size(9, 9), 2, 2);
  // The compared pixels are 320 - 3 = 317 and 320 + 3 = 323 in row 240. If they were equal, both
  // orders would give 0 and the final check could not tell the patterns apart.
  ASSERT_NE(smooth.at<uchar>(240, 317), smooth.at<uchar>(240, 323)) << "pick another point";
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(a[0], b[0]);
}

TEST(KeyFrame, PatternErrorLeavesTheKeyframeAsItWas) {
  cv::Mat image(480, 640, CV_8UC1, cv::Scalar(9));
  KeyFrame kf(3.0, Vector3d::Zero(), Matrix3d::Identity(), Vector3d::Zero(), Matrix3d::Identity(), image, kPattern);
  kf.measurements = {{10, 10}};
  // The lists are filled beforehand so that a partial update would be noticed: the pattern has to
  // be opened before anything is added or cleared.
  kf.keypoints = {cv::KeyPoint(cv::Point2f(1, 2), 0)};
  kf.descriptors = {boost::dynamic_bitset<>(256)};
  try {
    kf.extractBrief(image);
    // Reached only when extractBrief returns normally, which would otherwise let the test pass
    // without an error having been thrown.
    ADD_FAILURE() << "no error";
  } catch (const std::string& what) {
    EXPECT_EQ(what, std::string("Could not open file ") + kPattern);
  }
  ASSERT_EQ(kf.keypoints.size(), 1u);
  EXPECT_EQ(kf.keypoints[0].pt, cv::Point2f(1, 2));
  EXPECT_EQ(kf.descriptors.size(), 1u);
  EXPECT_TRUE(kf.window_keypoints.empty() && kf.window_descriptors.empty());
}

}  // namespace
