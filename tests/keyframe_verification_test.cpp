// Loop verification of a keyframe against an old one (searchInAera, searchByDes,
// FundmantalMatrixRANSAC, PnPRANSAC, findConnectionWithOldFrame) on synthetic views of known
// world points: the current keyframe's window points come from an Estimator through
// buildKeyFrameFeatures, the old keyframe's keypoints are the same points projected into the
// old camera, and descriptors are random bit strings shared by both views (a few bits flipped),
// so the true pose of the old keyframe and every true match are known. Then the same on rendered
// views of the simulator's textured plane, with real BRIEF descriptors.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera_model/pinhole_camera.h"
#include "estimator.h"
#include "loop-closure/keyframe.h"
#include "parameters.h"
#include "support/log_capture.h"
#include "support/plane_views.h"

namespace {

using Eigen::AngleAxisd;
using Eigen::Matrix3d;
using Eigen::Vector2d;
using Eigen::Vector3d;
using Descriptor = boost::dynamic_bitset<>;

const char* const kPattern = "/nonexistent/pattern.yaml";
const double kNan = std::numeric_limits<double>::quiet_NaN();

Matrix3d ypr(double yaw, double pitch, double roll) {
  return (AngleAxisd(yaw, Vector3d::UnitZ()) * AngleAxisd(pitch, Vector3d::UnitY()) *
          AngleAxisd(roll, Vector3d::UnitX()))
      .toRotationMatrix();
}

Descriptor randomBits(std::mt19937& rng, size_t n = 256) {
  Descriptor b(n);
  std::bernoulli_distribution coin(0.5);
  for (size_t i = 0; i < n; i++) b[i] = coin(rng);
  return b;
}

Descriptor flipSome(Descriptor d, std::mt19937& rng, int flips) {
  std::uniform_int_distribution<size_t> bit(0, d.size() - 1);
  for (int i = 0; i < flips; i++) d.flip(bit(rng));
  return d;
}

struct SceneOptions {
  int num_points = 80;
  int distractors = 150;
  bool in_both_views = false;  // draw only points that the old camera sees as well
  unsigned seed = 21;
};

// Two views of one set of world points. Body poses: current (p_cur, R_cur) = the odometry pose
// of the current keyframe; old (p_old, R_old) in the same world. Camera looks along body x.
struct TwoViews {
  explicit TwoViews(const SceneOptions& o = SceneOptions()) : options(o), rng(o.seed) {
    camera_model::PinholeCamera::Parameters c;
    c.image_width = 640;
    c.image_height = 480;
    c.k1 = -0.08;
    c.k2 = 0.01;
    c.p1 = 2e-4;
    c.p2 = -1e-4;
    c.fx = 410.0;
    c.fy = 412.5;
    c.cx = 318.0;
    c.cy = 243.0;
    pinhole.reset(new camera_model::PinholeCamera(c));
    camera = pinhole;

    qic = ypr(-M_PI / 2, 0, -M_PI / 2) * ypr(0.01, 0.02, -0.01);
    tic = Vector3d(0.04, 0.01, -0.02);
    p_cur = Vector3d(2.0, 1.0, 0.3);
    R_cur = ypr(0.3, 0.02, -0.01);
    p_old = p_cur + R_cur * Vector3d(-0.4, 0.3, 0.05);
    R_old = R_cur * ypr(0.14, -0.03, 0.02);

    // World points ahead of the current camera, 3 to 10 m deep, within the image.
    std::uniform_real_distribution<double> depth(3.0, 10.0), u(0, 640), v(0, 480);
    while (static_cast<int>(world.size()) < options.num_points) {
      Vector3d ray;
      pinhole->liftPixelToRay(Vector2d(u(rng), v(rng)), ray);
      const Vector3d p_c = ray / ray.z() * depth(rng);
      const Vector3d p_w = R_cur * (qic * p_c + tic) + p_cur;
      Vector2d px;
      if (options.in_both_views && !pixelIn(p_w, p_old, R_old, px)) continue;
      world.push_back(p_w);
      descriptor.push_back(randomBits(rng));
    }
  }

  Vector3d toCamera(const Vector3d& p_w, const Vector3d& p_b, const Matrix3d& R_b) const {
    return qic.transpose() * (R_b.transpose() * (p_w - p_b) - tic);
  }
  bool pixelIn(const Vector3d& p_w, const Vector3d& p_b, const Matrix3d& R_b, Vector2d& px) const {
    const Vector3d c = toCamera(p_w, p_b, R_b);
    if (c.z() < 0.5) return false;
    pinhole->projectPointToPixel(c, px);
    return px.x() >= 0 && px.x() < 640 && px.y() >= 0 && px.y() < 480;
  }

  // Current keyframe from an Estimator whose slot-8 tracks are the points (ids 0 .. n − 1),
  // with the points' descriptors as its window descriptors.
  std::unique_ptr<KeyFrame> currentKeyFrame(int count = -1) {
    if (count < 0) count = static_cast<int>(world.size());
    estimator.reset(new Estimator);
    estimator->Ps[8] = p_cur;
    estimator->Rs[8] = R_cur;
    for (int id = 0; id < count; id++) {
      const Vector3d c = toCamera(world[id], p_cur, R_cur);
      FeaturePerId track(id, 8);
      track.feature_per_frame.emplace_back(Vector3d(c.x() / c.z(), c.y() / c.z(), 1.0));
      track.estimated_depth = c.z();
      estimator->f_manager.feature.push_back(track);
    }
    std::unique_ptr<KeyFrame> kf(new KeyFrame(10.0, p_cur, R_cur, p_cur, R_cur, image, kPattern));
    kf->setExtrinsic(tic, qic);
    kf->buildKeyFrameFeatures(*estimator, camera);
    for (int id : kf->features_id) {
      kf->window_descriptors.push_back(descriptor[id]);
      kf->window_keypoints.push_back(cv::KeyPoint(kf->measurements[kf->window_descriptors.size() - 1], 0));
    }
    return kf;
  }

  // Old keyframe: a keypoint at the old pixel of each visible point among ids (all when
  // empty), its descriptor a copy with up to 8 bits flipped, then random distractors.
  std::unique_ptr<KeyFrame> oldKeyFrame(std::vector<int> ids = {}) {
    if (ids.empty())
      for (int id = 0; id < static_cast<int>(world.size()); id++) ids.push_back(id);
    std::unique_ptr<KeyFrame> kf(new KeyFrame(1.0, p_old, R_old, p_old, R_old, image, kPattern));
    kf->setExtrinsic(tic, qic);
    std::uniform_int_distribution<int> flips(0, 8);
    for (int id : ids) {
      Vector2d px;
      if (!pixelIn(world[id], p_old, R_old, px)) continue;
      kf->keypoints.push_back(cv::KeyPoint(cv::Point2f(px.x(), px.y()), 0));
      kf->descriptors.push_back(flipSome(descriptor[id], rng, flips(rng)));
      old_pixel[id] = cv::Point2f(px.x(), px.y());
    }
    std::uniform_real_distribution<float> u(0, 640), v(0, 480);
    for (int k = 0; k < options.distractors; k++) {
      kf->keypoints.push_back(cv::KeyPoint(cv::Point2f(u(rng), v(rng)), 0));
      kf->descriptors.push_back(randomBits(rng));
    }
    return kf;
  }

  SceneOptions options;
  std::mt19937 rng;
  boost::shared_ptr<camera_model::PinholeCamera> pinhole;
  camera_model::CameraPtr camera;
  cv::Mat image = cv::Mat(480, 640, CV_8UC1, cv::Scalar(0));
  Matrix3d qic, R_cur, R_old;
  Vector3d tic, p_cur, p_old;
  std::vector<Vector3d> world;
  std::vector<Descriptor> descriptor;
  std::map<int, cv::Point2f> old_pixel;  // true old pixel of every point given to the old keyframe
  std::unique_ptr<Estimator> estimator;
};

double angleBetween(const Matrix3d& a, const Matrix3d& b) {
  return Eigen::AngleAxisd(a.transpose() * b).angle();
}

class Verification : public ::testing::Test {
 protected:
  void SetUp() override { MIN_LOOP_NUM = 25; }
};

TEST_F(Verification, TrueLoopRecoversTheOldBodyPoseFromTrueMatchesOnly) {
  TwoViews views;
  std::unique_ptr<KeyFrame> cur = views.currentKeyFrame();
  std::unique_ptr<KeyFrame> old = views.oldKeyFrame();
  const size_t visible = views.old_pixel.size();
  ASSERT_GT(visible, 50u);

  std::vector<cv::Point2f> measurements_old, measurements_old_norm;
  Vector3d PnP_T_old(kNan, kNan, kNan);
  Matrix3d PnP_R_old = Matrix3d::Constant(kNan);
  mirtal_test::LogCapture log;
  EXPECT_TRUE(cur->findConnectionWithOldFrame(old.get(), measurements_old, measurements_old_norm,
                                              PnP_T_old, PnP_R_old, views.camera));

  EXPECT_LT((PnP_T_old - views.p_old).norm(), 1e-3) << PnP_T_old.transpose() << " vs " << views.p_old.transpose();
  EXPECT_LT(angleBetween(PnP_R_old, views.R_old), 1e-4);

  // Survivors are parallel and true: each pairs a window point with its own old pixel.
  const size_t n = measurements_old.size();
  ASSERT_EQ(measurements_old_norm.size(), n);
  ASSERT_EQ(cur->measurements_matched.size(), n);
  ASSERT_EQ(cur->features_id_matched.size(), n);
  ASSERT_EQ(cur->point_clouds_matched.size(), n);
  EXPECT_GE(n, visible * 9 / 10) << "true matches lost";
  for (size_t k = 0; k < n; k++) {
    const int id = cur->features_id_matched[k];
    SCOPED_TRACE("point " + std::to_string(id));
    ASSERT_EQ(views.old_pixel.count(id), 1u) << "a point the old keyframe cannot see";
    EXPECT_EQ(measurements_old[k], views.old_pixel[id]);
    const Vector3d c_old = views.toCamera(views.world[id], views.p_old, views.R_old);
    EXPECT_NEAR(measurements_old_norm[k].x, c_old.x() / c_old.z(), 1e-5);
    EXPECT_NEAR(measurements_old_norm[k].y, c_old.y() / c_old.z(), 1e-5);
    EXPECT_LT((cur->point_clouds_matched[k] - views.world[id]).norm(), 1e-9);
  }
  const std::vector<std::string> debug = log.texts(ros::console::levels::Debug);
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[0].rfind("t_pnp_ransac ", 0), 0u) << debug[0];
  EXPECT_EQ(debug[0].substr(debug[0].size() - 3), " ms");
  EXPECT_EQ(debug[1].rfind("loop final use num " + std::to_string(n) + " ", 0), 0u) << debug[1];
  EXPECT_EQ(debug[1].substr(debug[1].size() - 15), "---------------");
}

TEST_F(Verification, WrongPairingsAreRemovedByTheGeometricStages) {
  // The old keyframe shows the current points at pixels of other points: descriptors match,
  // geometry does not. Stage 1 keeps them, the fundamental check and the PnP remove them.
  TwoViews views;
  std::unique_ptr<KeyFrame> cur = views.currentKeyFrame();
  std::unique_ptr<KeyFrame> old = views.oldKeyFrame();
  std::mt19937 shuffle_rng(4);
  std::vector<cv::KeyPoint> shuffled(old->keypoints.begin(), old->keypoints.begin() + views.old_pixel.size());
  std::shuffle(shuffled.begin(), shuffled.end(), shuffle_rng);
  std::copy(shuffled.begin(), shuffled.end(), old->keypoints.begin());

  std::vector<cv::Point2f> measurements_old, measurements_old_norm;
  cur->searchByDes(measurements_old, measurements_old_norm, old->descriptors, old->keypoints, views.camera);
  const size_t after_descriptors = measurements_old.size();
  Vector3d T;
  Matrix3d R;
  cur->findConnectionWithOldFrame(old.get(), measurements_old, measurements_old_norm, T, R, views.camera);
  EXPECT_LT(measurements_old.size(), after_descriptors / 3) << "of " << after_descriptors << " descriptor matches";
  EXPECT_LE(static_cast<int>(measurements_old.size()), MIN_LOOP_NUM) << "too many survive to accept the loop";
}

TEST_F(Verification, MatchCountsDecideWhichStagesRun) {
  struct Case {
    const char* name;
    int points;
    int min_loop_num;
    bool fundamental_runs;
    bool pnp_runs;
  } cases[] = {
      {"7 matches: neither the fundamental check nor the PnP", 7, 0, false, false},
      {"8 matches: the fundamental check runs", 8, 100, true, false},
      {"MIN_LOOP_NUM matches after the fundamental check: no PnP", 30, 30, true, false},
      {"one more than MIN_LOOP_NUM: the PnP runs", 30, 29, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SceneOptions o;
    o.num_points = c.points;
    o.distractors = 0;
    o.in_both_views = true;
    TwoViews views(o);
    // Points chosen visible in both views: the old keyframe sees exactly these.
    std::unique_ptr<KeyFrame> cur = views.currentKeyFrame();
    std::unique_ptr<KeyFrame> old = views.oldKeyFrame();
    ASSERT_EQ(views.old_pixel.size(), static_cast<size_t>(c.points)) << "scene: some point left the old view";
    MIN_LOOP_NUM = c.min_loop_num;

    std::vector<cv::Point2f> measurements_old, measurements_old_norm;
    Vector3d T(kNan, kNan, kNan);
    Matrix3d R = Matrix3d::Constant(kNan);
    cur->findConnectionWithOldFrame(old.get(), measurements_old, measurements_old_norm, T, R, views.camera);
    if (!c.fundamental_runs) {
      EXPECT_EQ(measurements_old.size(), static_cast<size_t>(c.points)) << "stage 1 keeps all";
      EXPECT_TRUE(measurements_old_norm.empty());
    } else {
      EXPECT_FALSE(measurements_old_norm.empty());
      EXPECT_EQ(measurements_old_norm.size(), measurements_old.size());
    }
    if (c.points == 30) {
      EXPECT_EQ(measurements_old_norm.size(), 30u) << "exact views: all inliers";
    }
    EXPECT_EQ(!std::isnan(T.x()), c.pnp_runs) << "PnP_T_old written only by the PnP";
    if (c.pnp_runs) {
      EXPECT_LT((T - views.p_old).norm(), 1e-3);
    }
  }
}

TEST_F(Verification, OldKeyframeWithoutKeypointsGivesNoMatch) {
  TwoViews views;
  std::unique_ptr<KeyFrame> cur = views.currentKeyFrame();
  KeyFrame old(1.0, views.p_old, views.R_old, views.p_old, views.R_old, views.image, kPattern);
  std::vector<cv::Point2f> measurements_old{{1, 2}, {3, 4}}, measurements_old_norm{{5, 6}};
  Vector3d T(kNan, kNan, kNan);
  Matrix3d R = Matrix3d::Constant(kNan);
  EXPECT_TRUE(cur->findConnectionWithOldFrame(&old, measurements_old, measurements_old_norm, T, R, views.camera));
  EXPECT_TRUE(measurements_old.empty()) << "the output lists start empty";
  EXPECT_TRUE(measurements_old_norm.empty());
  EXPECT_TRUE(cur->measurements_matched.empty() && cur->features_id_matched.empty() &&
              cur->point_clouds_matched.empty());
  EXPECT_TRUE(std::isnan(T.x()));
}

TEST_F(Verification, DegenerateMatchesGiveNoFundamentalMatrixAndNoMatch) {
  // Twelve matches that all join one pixel to one pixel: no fundamental matrix, no survivor.
  TwoViews views;
  std::unique_ptr<KeyFrame> cur = views.currentKeyFrame(12);
  KeyFrame old(1.0, views.p_old, views.R_old, views.p_old, views.R_old, views.image, kPattern);
  for (int id = 0; id < 12; id++) {
    cur->measurements[id] = cv::Point2f(200, 150);
    old.keypoints.push_back(cv::KeyPoint(cv::Point2f(260, 170), 0));
    old.descriptors.push_back(views.descriptor[id]);
  }
  std::vector<cv::Point2f> measurements_old, measurements_old_norm;
  cur->searchByDes(measurements_old, measurements_old_norm, old.descriptors, old.keypoints, views.camera);
  ASSERT_EQ(measurements_old.size(), 12u);
  cur->FundmantalMatrixRANSAC(measurements_old, measurements_old_norm, views.camera);
  EXPECT_TRUE(measurements_old.empty());
  EXPECT_TRUE(measurements_old_norm.empty());
  EXPECT_TRUE(cur->measurements_matched.empty() && cur->features_id_matched.empty() &&
              cur->point_clouds_matched.empty());
}

TEST_F(Verification, SearchInAeraTakesTheClosestDescriptorInsideTheWindow) {
  TwoViews views;
  std::unique_ptr<KeyFrame> kf_owner = views.currentKeyFrame(1);
  KeyFrame& kf = *kf_owner;
  std::mt19937 rng(8);
  const Descriptor d = randomBits(rng);
  auto withDistance = [&](int distance) {
    Descriptor e = d;
    for (int i = 0; i < distance; i++) e.flip(i);
    return e;
  };
  const cv::Point2f centre(300, 200);
  struct Case {
    const char* name;
    std::vector<cv::Point2f> pts;
    std::vector<int> distances;
    bool found;
    cv::Point2f best;
  } cases[] = {
      {"tie: the lower index wins", {{310, 200}, {320, 200}, {330, 200}}, {40, 20, 20}, true, {320, 200}},
      {"distance 127 matches", {{310, 210}}, {127}, true, {310, 210}},
      {"distance 128 never matches", {{310, 210}}, {128}, false, {}},
      {"200 px along x is outside", {{500, 200}, {320, 200}}, {0, 90}, true, {320, 200}},
      {"200 px along y is outside", {{300, 400}}, {0}, false, {}},
      {"199.9 px is inside", {{499.9f, 200}}, {5}, true, {499.9f, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<cv::KeyPoint> keys;
    std::vector<Descriptor> descs;
    for (size_t i = 0; i < c.pts.size(); i++) {
      keys.push_back(cv::KeyPoint(c.pts[i], 0));
      descs.push_back(withDistance(c.distances[i]));
    }
    cv::Point2f best(-1, -1);
    EXPECT_EQ(kf.searchInAera(centre, 200, d, descs, keys, best), c.found);
    if (c.found)
      EXPECT_EQ(best, c.best);
    else
      EXPECT_EQ(best, cv::Point2f(-1, -1)) << "untouched";
  }
  // A current pixel left of the image matches nothing, however close.
  cv::Point2f best(-1, -1);
  EXPECT_FALSE(kf.searchInAera(cv::Point2f(-1, 100), 200, d, {d}, {cv::KeyPoint(cv::Point2f(0, 100), 0)}, best));
}

TEST_F(Verification, SearchByDesKeepsMatchedWindowPointsInOrder) {
  SceneOptions o;
  o.num_points = 20;
  o.distractors = 0;
  o.in_both_views = true;
  TwoViews views(o);
  // Descriptors start with 140 clear bits; the odd window points get them set, which puts
  // them at least 132 bits from every old descriptor (at most 8 bits flipped): no match.
  for (Descriptor& d : views.descriptor)
    for (size_t i = 0; i < 140; i++) d[i] = false;
  std::unique_ptr<KeyFrame> cur = views.currentKeyFrame();
  // The old keyframe sees only the even points.
  std::vector<int> even;
  for (int id = 0; id < 20; id += 2) even.push_back(id);
  std::unique_ptr<KeyFrame> old = views.oldKeyFrame(even);
  for (size_t k = 0; k < cur->window_descriptors.size(); k++)
    if (cur->features_id[k] % 2)
      for (size_t i = 0; i < 140; i++) cur->window_descriptors[k][i] = true;
  std::vector<cv::Point2f> measurements_old, measurements_old_norm;
  cur->searchByDes(measurements_old, measurements_old_norm, old->descriptors, old->keypoints, views.camera);
  std::vector<int> expected_ids;
  for (int id : even)
    if (views.old_pixel.count(id)) expected_ids.push_back(id);
  EXPECT_EQ(cur->features_id_matched, expected_ids);
  ASSERT_EQ(measurements_old.size(), expected_ids.size());
  for (size_t k = 0; k < expected_ids.size(); k++) {
    EXPECT_EQ(measurements_old[k], views.old_pixel[expected_ids[k]]);
    EXPECT_EQ(cur->measurements_matched[k], cur->measurements[expected_ids[k]]);
  }
  EXPECT_TRUE(measurements_old_norm.empty()) << "not touched by stage 1";
}

TEST_F(Verification, SearchByDesAnswersAsSearchInAeraDoesForEveryWindowPoint) {
  // Many old keypoints with descriptors near a few bases (so equal distances are common),
  // positions anywhere (exactly 200 px from a window point, far outside, not finite), and window
  // points inside, on the edge of and outside the image: the whole stage gives, point by point,
  // what searchInAera gives.
  std::mt19937 rng(31);
  cv::Mat image(480, 640, CV_8UC1, cv::Scalar(0));
  KeyFrame kf(0.0, Vector3d::Zero(), Matrix3d::Identity(), Vector3d::Zero(), Matrix3d::Identity(), image, kPattern);
  std::vector<Descriptor> bases;
  for (int b = 0; b < 4; b++) bases.push_back(randomBits(rng));
  std::uniform_real_distribution<float> ux(-60.f, 700.f), uy(-60.f, 540.f);
  std::uniform_int_distribution<int> base(0, 3), flips(0, 3), coin(0, 9);
  std::vector<cv::Point2f> window = {{320, 240}, {0, 0}, {640, 480}, {-0.5f, 100}, {100, 480.5f}, {201.f, 17.25f},
                                     {639.9f, 3}, {5, 479}};
  for (int i = 0; i < 60; i++) window.emplace_back(ux(rng), uy(rng));
  for (size_t i = 0; i < window.size(); i++) {
    kf.measurements.push_back(window[i]);
    kf.features_id.push_back(static_cast<int>(100 + i));
    kf.point_clouds.push_back(Vector3d(static_cast<double>(i), 0, 0));
    Descriptor q = flipSome(bases[i % 4], rng, static_cast<int>(i % 3));
    if (i % 7 == 3) q = ~q;  // 128 or more from every base: matches nothing
    kf.window_descriptors.push_back(q);
  }
  std::vector<cv::KeyPoint> keys;
  std::vector<Descriptor> descs;
  for (int i = 0; i < 3000; i++) {
    cv::Point2f p(ux(rng), uy(rng));
    Descriptor d = flipSome(bases[base(rng)], rng, flips(rng));
    const int kind = coin(rng);
    const size_t w = static_cast<size_t>(i) % window.size();
    // Keypoints on a window's edge (outside) or just inside it, with that window point's own
    // descriptor: each decides the answer if it counts.
    if (kind == 0) p = cv::Point2f(window[w].x + 200.f, window[w].y);
    if (kind == 1) p = cv::Point2f(window[w].x, window[w].y - 200.f);
    if (kind == 2) p = cv::Point2f(window[w].x - 199.99f, window[w].y + 3.f);
    if (kind <= 2) d = kf.window_descriptors[w];
    if (kind == 3 && !keys.empty()) p = keys[static_cast<size_t>(i) / 2].pt;  // a position seen before
    keys.push_back(cv::KeyPoint(p, 0));
    descs.push_back(d);
  }
  keys.push_back(cv::KeyPoint(cv::Point2f(std::numeric_limits<float>::quiet_NaN(), 100.f), 0));
  keys.push_back(cv::KeyPoint(cv::Point2f(std::numeric_limits<float>::infinity(), 100.f), 0));
  keys.push_back(cv::KeyPoint(cv::Point2f(1e30f, 100.f), 0));
  keys.push_back(cv::KeyPoint(cv::Point2f(-1e30f, 100.f), 0));
  for (int i = 0; i < 4; i++) descs.push_back(bases[0]);

  std::vector<cv::Point2f> expected_old;
  std::vector<int> expected_ids;
  for (size_t i = 0; i < window.size(); i++) {
    cv::Point2f best;
    if (kf.searchInAera(window[i], 200, kf.window_descriptors[i], descs, keys, best)) {
      expected_old.push_back(best);
      expected_ids.push_back(kf.features_id[i]);
    }
  }
  ASSERT_GT(expected_ids.size(), 30u);
  ASSERT_LT(expected_ids.size(), window.size());

  std::vector<cv::Point2f> measurements_old, measurements_old_norm;
  kf.searchByDes(measurements_old, measurements_old_norm, descs, keys, nullptr);
  EXPECT_EQ(kf.features_id_matched, expected_ids);
  ASSERT_EQ(measurements_old.size(), expected_old.size());
  for (size_t k = 0; k < expected_old.size(); k++) {
    // Compared bit for bit: the same keypoint, not just the same place.
    EXPECT_EQ(measurements_old[k], expected_old[k]) << "window point " << expected_ids[k];
  }
}

// Two rendered views of the wall, 15 cm and a few degrees apart. The current keyframe's odometry
// world differs from the truth by a yaw of 4° and a shift (drift): the old body pose is to come
// back in that world. Window points: the plane's landmarks seen by the current camera, as
// tracks of slot 8 with exact observations and depths.
TEST_F(Verification, RenderedTrueLoopRecoversTheOldBodyPose) {
  mirtal_test::ScratchDir dir;
  const std::string pattern = dir.file("pattern.yml");
  mirtal_test::writePatternFile(pattern);
  const mirtal_test::PlaneViews views;
  const camera_model::CameraPtr camera = views.camera;

  const Matrix3d qic = ypr(-M_PI / 2, 0, -M_PI / 2) * ypr(0.01, -0.02, 0.015);
  const Vector3d tic(0.03, -0.01, 0.02);
  auto bodyOf = [&](const Matrix3d& R_w_c, const Vector3d& p_w_c, Matrix3d& R_w_b, Vector3d& p_w_b) {
    R_w_b = R_w_c * qic.transpose();
    p_w_b = p_w_c - R_w_b * tic;
  };
  const Matrix3d R_w_c_old = mirtal_test::lookAtPlane(0.02, -0.03, 0.01);
  const Vector3d p_w_c_old(2.0, 0.1, 1.5);
  const Matrix3d R_w_c_cur = mirtal_test::lookAtPlane(-0.06, 0.02, -0.03);
  const Vector3d p_w_c_cur(1.92, 0.25, 1.45);
  Matrix3d R_old, R_cur;
  Vector3d p_old, p_cur;
  bodyOf(R_w_c_old, p_w_c_old, R_old, p_old);
  bodyOf(R_w_c_cur, p_w_c_cur, R_cur, p_cur);
  // Odometry world = D · true world.
  const Matrix3d R_d = ypr(4.0 * M_PI / 180, 0, 0);
  const Vector3d t_d(0.3, -0.2, 0.05);

  cv::Mat old_image = views.render(R_w_c_old, p_w_c_old);
  KeyFrame old(1.0, R_d * p_old + t_d, R_d * R_old, R_d * p_old + t_d, R_d * R_old, old_image, pattern.c_str());
  old.setExtrinsic(tic, qic);
  old.extractBrief(old_image);

  Estimator estimator;
  estimator.Ps[8] = R_d * p_cur + t_d;
  estimator.Rs[8] = R_d * R_cur;
  double depth_sum = 0;
  int id = 0;
  for (const mirtal_test::PlaneViews::Seen& seen : views.seen(R_w_c_cur, p_w_c_cur)) {
    const Vector3d c = R_w_c_cur.transpose() * (seen.p_w - p_w_c_cur);
    FeaturePerId track(id++, 8);
    track.feature_per_frame.emplace_back(Vector3d(c.x() / c.z(), c.y() / c.z(), 1.0));
    track.estimated_depth = c.z();
    estimator.f_manager.feature.push_back(track);
    depth_sum += c.z();
  }
  ASSERT_GT(id, 40) << "landmarks in view";
  const double mean_depth = depth_sum / id;
  cv::Mat cur_image = views.render(R_w_c_cur, p_w_c_cur);
  KeyFrame cur(2.0, estimator.Ps[8], estimator.Rs[8], estimator.Ps[8], estimator.Rs[8], cur_image, pattern.c_str());
  cur.setExtrinsic(tic, qic);
  cur.buildKeyFrameFeatures(estimator, camera);
  cur.extractBrief(cur_image);

  std::vector<cv::Point2f> measurements_old, measurements_old_norm;
  Vector3d PnP_T_old(kNan, kNan, kNan);
  Matrix3d PnP_R_old = Matrix3d::Constant(kNan);
  ASSERT_TRUE(cur.findConnectionWithOldFrame(&old, measurements_old, measurements_old_norm, PnP_T_old, PnP_R_old, camera));
  std::cout << "[ measured ] rendered loop: " << measurements_old.size() << " of " << id << " window points matched; old pose error "
            << (PnP_T_old - (R_d * p_old + t_d)).norm() << " m at mean depth " << mean_depth << " m, "
            << angleBetween(PnP_R_old, R_d * R_old) * 180 / M_PI << " deg\n";
  EXPECT_GT(static_cast<int>(measurements_old.size()), MIN_LOOP_NUM);
  EXPECT_LT((PnP_T_old - (R_d * p_old + t_d)).norm(), 0.02 * mean_depth);
  EXPECT_LT(angleBetween(PnP_R_old, R_d * R_old) * 180 / M_PI, 1.0);
}

}  // namespace
