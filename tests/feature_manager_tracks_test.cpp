// Track records, observation input, keyframe decision, correspondences, counts, debug dump,
// and the host's window record.
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ros/ros.h>

#include "estimator.h"
#include "feature_manager.h"
#include "support/log_capture.h"
#include "support/ros_master.h"
#include "support/window_scene.h"

MIRTAL_USE_ROS_MASTER();

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using Eigen::Vector4d;
using mirtal_test::LineObservations;
using mirtal_test::LogCapture;
using mirtal_test::PointObservations;

const ros::console::Level kDebug = ros::console::levels::Debug;

// The manager keeps reading the rotations it was constructed on, so this must outlive it: declare
// the window before the FeatureManager. Eigen leaves fixed-size matrices uninitialised, hence the
// explicit identity.
struct IdentityWindow {
  Matrix3d Rs[WINDOW_SIZE + 1];
  IdentityWindow() {
    for (Matrix3d& R : Rs) R.setIdentity();
  }
};

Vector3d pt(double x, double y, double z = 1.0) { return Vector3d(x, y, z); }

// Appends an observation with camera number 0. A second call with the same id adds another pair to
// that entry and does not replace the first.
void addPoint(PointObservations* image, int id, const Vector3d& p) { (*image)[id].emplace_back(0, p); }

// Standard output without rosconsole's own lines (it prints debug messages there too).
std::string withoutConsoleLines(std::string out) {
  // Each pass cuts one coloured console line, from its escape sequence to the reset code and
  // newline. That terminator is 5 characters long, hence e + 5 - b. Without a terminator the rest
  // of the text goes.
  for (size_t b; (b = out.find("\x1B[")) != std::string::npos;) {
    const size_t e = out.find("\x1B[0m\n", b + 1);
    out.erase(b, e == std::string::npos ? std::string::npos : e + 5 - b);
  }
  return out;
}

// Builds an expected log text with the printf rules, so that its rounding matches a message
// printed with the same format. Results beyond 127 characters are cut off.
std::string format(const char* fmt, double a) {
  char buf[128];
  snprintf(buf, sizeof(buf), fmt, a);
  return buf;
}

// ---------------------------------------------------------------------------------------------
// Keyframe decision.
//
// Frame F is added after frames 0 .. F − 1. `spanning` tracks are seen in slots F − 2, F − 1 and
// F, moving by (3/16, 4/16) (exactly 5/16 on the normalised plane) between F − 2 and F − 1;
// `others` tracks start in slot F − 1 and are continued in F; `ended` tracks stand still in
// slots F − 2 and F − 1 and are not seen in F; every earlier frame also sees one track of its
// own. The continued count is spanning + others.
struct KeyframeCase {
  const char* name;
  int frame_count;
  int spanning;
  int others;
  // Threshold in normalised-plane units, not pixels; it is copied into MIN_PARALLAX before the
  // run.
  double min_parallax;
  bool keyframe;
  // The default lets table rows without ended tracks leave this value out.
  int ended = 0;
};

// The length of the step (3/16, 4/16). Sixteenths are exact in binary, so 20 tracks sum to exactly
// 6.25 and average exactly 0.3125, which lets the table test equality with the threshold.
const double kStep = 5.0 / 16.0;

// Feeds frames 0 to frame_count and returns the answer for the last one only. The id ranges start
// at 0, 1000, 2000 and 50000 and must not overlap, or two groups would merge into one track.
bool runKeyframeCase(const KeyframeCase& c, FeatureManager* fm) {
  bool answer = false;
  for (int f = 0; f <= c.frame_count; ++f) {
    PointObservations image;
    // A new id in each frame, so this track is never continued and adds nothing to the count.
    addPoint(&image, 50000 + f, pt(0.01 * f, 0.0));
    for (int id = 0; id < c.spanning; ++id) {
      // For frame_count below 2 this slot is negative and never reached, so such rows must have
      // spanning at 0 for the expected count to hold.
      if (f == c.frame_count - 2) addPoint(&image, id, pt(0.5, 0.25));
      if (f == c.frame_count - 1) addPoint(&image, id, pt(0.5 + 3.0 / 16, 0.25 + 4.0 / 16));
      // The jump in the newest frame must not affect the answer: parallax is taken between the two
      // slots before it.
      if (f == c.frame_count) addPoint(&image, id, pt(0.9, 0.9));
    }
    for (int id = 1000; id < 1000 + c.others; ++id) {
      if (f == c.frame_count - 1) addPoint(&image, id, pt(-0.5, 0.0));
      if (f == c.frame_count) addPoint(&image, id, pt(0.7, 0.7));
    }
    for (int id = 2000; id < 2000 + c.ended; ++id) {
      if (f == c.frame_count - 2 || f == c.frame_count - 1) addPoint(&image, id, pt(-0.25, 0.5));
    }
    answer = fm->addFeatureCheckParallax(f, image);
  }
  return answer;
}

TEST(FeatureManagerKeyframe, DecisionByTrackCountAndParallax) {
  // Below 20 continued tracks the answer is a keyframe whatever the parallax; from 20 on, the mean
  // must reach the threshold, equality included. With 20 spanning and 15 other tracks the mean
  // stays 6.25 / 20 = 5/16, not 6.25 / 35. With 20 still tracks that ended, it is 6.25 / 40 =
  // 5/32.
  const KeyframeCase cases[] = {
      {"first frame", 0, 0, 0, 10.0 / 460, true},
      {"second frame with many tracks and no parallax", 1, 0, 30, 10.0, true},
      {"19 continued tracks without parallax", 2, 19, 0, 10.0 / 460, true},
      {"20 continued tracks without parallax test passing", 2, 20, 0, 10.0, false},
      {"20 continued tracks, parallax equal to the threshold", 2, 20, 0, kStep, true},
      {"20 continued tracks, threshold just above the parallax", 2, 20, 0, std::nextafter(kStep, 1.0), false},
      {"20 continued tracks, threshold below the parallax", 2, 20, 0, kStep - 1e-3, true},
      {"25 continued tracks none spanning the two previous slots", 2, 0, 25, 10.0, true},
      {"late frame, non-spanning tracks do not dilute the mean", 6, 20, 15, kStep, true},
      {"late frame, spanning tracks below the threshold", 6, 20, 15, kStep + 1e-3, false},
      // Still tracks ending in slot F − 1 span both slots: the mean halves to 5/32.
      {"tracks ending in the previous slot enter the mean", 2, 20, 0, kStep, false, 20},
      {"tracks ending in the previous slot, threshold at the halved mean", 4, 20, 0, kStep / 2, true, 20},
  };
  for (const KeyframeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The threshold is shared by the whole test program, so tests that change it put 10 / 460 back
    // at the end.
    MIN_PARALLAX = c.min_parallax;
    IdentityWindow w;
    FeatureManager fm(w.Rs);
    EXPECT_EQ(runKeyframeCase(c, &fm), c.keyframe);
    // Ended tracks are left out of the sum: they take part in the mean parallax but are not
    // continued in the last frame.
    EXPECT_EQ(fm.last_track_num, c.spanning + c.others);
  }
  MIN_PARALLAX = 10.0 / 460;
}

TEST(FeatureManagerKeyframe, TwentyStillTracksAreNoKeyframe) {
  // 20 continued tracks that do not move: the mean is 0, below any positive threshold.
  MIN_PARALLAX = 1e-12;
  IdentityWindow w;
  FeatureManager fm(w.Rs);
  for (int f = 0; f <= 2; ++f) {
    PointObservations image;
    for (int id = 0; id < 20; ++id) addPoint(&image, id, pt(0.1 * id, 0.2));
    const bool kf = fm.addFeatureCheckParallax(f, image);
    // Frames 0 and 1 are keyframes regardless of motion, so only the third frame tests the
    // parallax.
    if (f == 2) {
      EXPECT_FALSE(kf);
    }
  }
  MIN_PARALLAX = 10.0 / 460;
}

TEST(FeatureManagerKeyframe, ParallaxMessagesGiveSumCountAndPixels) {
  LogCapture capture;
  MIN_PARALLAX = kStep;
  IdentityWindow w;
  FeatureManager fm(w.Rs);
  // The three other tracks raise the continued count to 23 but must not appear in parallax_num,
  // which stays 20.
  const KeyframeCase c = {"", 2, 20, 3, kStep, true};
  EXPECT_TRUE(runKeyframeCase(c, &fm));
  // 20 spanning tracks of exactly 5/16 each.
  EXPECT_TRUE(capture.contains(kDebug, "parallax_sum: 6.250000, parallax_num: 20"));
  // The mean is logged in pixels, that is, multiplied by FOCAL_LENGTH, although the decision uses
  // the normalised plane.
  EXPECT_TRUE(capture.contains(kDebug, format("current parallax: %lf", kStep * FOCAL_LENGTH)));
  MIN_PARALLAX = 10.0 / 460;
}

TEST(FeatureManagerKeyframe, CompensatedParallaxIsThePlainDistance) {
  // Each case has one spanning track, so the mean is its distance; the threshold sits a hair
  // below 0.5 to absorb rounding of the decimal inputs.
  MIN_PARALLAX = 0.5 - 1e-9;
  // Only the older observation is divided by its z: (0.2, 0, 2) becomes (0.1, 0), again 0.5 away
  // from (0.4, 0.4). The shorter move is sqrt(0.04 + 0.09), about 0.36. In the last row the
  // division would be 0 / 0, and the track is expected to count as unmoved.
  struct Case {
    const char* name;
    Vector3d older, newer;
    bool keyframe;
  } cases[] = {
      {"(0.1, 0, 1) to (0.4, 0.4, 1) is 0.5", pt(0.1, 0.0), pt(0.4, 0.4), true},
      {"older observation divided by its z", pt(0.2, 0.0, 2.0), pt(0.4, 0.4), true},  // raw: 0.447
      {"newer observation not divided by its z", pt(0.1, 0.0), pt(0.4, 0.4, 2.0), true},  // divided: 0.224
      {"shorter than the threshold", pt(0.1, 0.0), pt(0.3, 0.3), false},
      {"older observation (0, 0, 0) gives 0", pt(0.0, 0.0, 0.0), pt(0.4, 0.4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityWindow w;
    FeatureManager fm(w.Rs);
    for (int f = 0; f <= 2; ++f) {
      PointObservations image;
      // 19 still tracks from slot 1 make the count 20 without entering the mean.
      for (int id = 100; id < 119; ++id) {
        // Together with track 0 these reach the 20 continued tracks from which parallax decides.
        // Starting them in slot 0 would put 19 zeros into the mean.
        if (f >= 1) addPoint(&image, id, pt(0.0, 0.0));
      }
      // Slots 0 and 1 carry the measured pair; the position in slot 2 only keeps the track
      // continued.
      addPoint(&image, 0, f == 0 ? c.older : f == 1 ? c.newer : pt(0, 0));
      const bool kf = fm.addFeatureCheckParallax(f, image);
      if (f == 2) {
        EXPECT_EQ(kf, c.keyframe);
      }
    }
  }
  MIN_PARALLAX = 10.0 / 460;
}

TEST(FeatureManagerKeyframe, EmptyImageIsAKeyframe) {
  IdentityWindow w;
  FeatureManager fm(w.Rs);
  // No track is continued, so the count of 0 is below 20 and the count rule alone makes each frame
  // a keyframe.
  for (int f = 0; f < 5; ++f) EXPECT_TRUE(fm.addFeatureCheckParallax(f, PointObservations()));
  EXPECT_TRUE(fm.feature.empty());
}

// ---------------------------------------------------------------------------------------------
// Observation input.

TEST(FeatureManagerInput, TracksOpenInIdOrderAndGrowByOneObservationPerFrame) {
  IdentityWindow w;
  FeatureManager fm(w.Rs);
  PointObservations f0, f1;
  // Id 7 is added before id 3 on purpose: tracks are expected to open in id order, not in the
  // order of insertion here.
  addPoint(&f0, 7, pt(0.1, 0.1));
  addPoint(&f0, 3, pt(0.2, 0.2));
  addPoint(&f1, 9, pt(0.3, 0.3));
  addPoint(&f1, 3, pt(0.25, 0.2));
  addPoint(&f1, 1, pt(0.4, 0.4));
  fm.addFeatureCheckParallax(0, f0);
  EXPECT_EQ(fm.last_track_num, 0);
  fm.addFeatureCheckParallax(1, f1);
  // Only id 3 occurs in both frames; ids 1 and 9 open new tracks and do not count.
  EXPECT_EQ(fm.last_track_num, 1);

  std::vector<int> ids, starts, sizes;
  for (const FeaturePerId& t : fm.feature) {
    ids.push_back(t.feature_id);
    starts.push_back(t.start_frame);
    sizes.push_back(t.feature_per_frame.size());
  }
  // New tracks go to the end of the list, so it is sorted within a frame but not overall: 3 and 7
  // from frame 0, then 1 and 9 from frame 1.
  EXPECT_EQ(ids, (std::vector<int>{3, 7, 1, 9}));
  EXPECT_EQ(starts, (std::vector<int>{0, 0, 1, 1}));
  EXPECT_EQ(sizes, (std::vector<int>{2, 1, 1, 1}));
  EXPECT_EQ(fm.feature.front().endFrame(), 1);
  EXPECT_TRUE(fm.feature.front().feature_per_frame[1].point.isApprox(pt(0.25, 0.2)));
}

TEST(FeatureManagerInput, OnlyTheFirstPairOfAFeatureIsUsedWhateverItsCamera) {
  IdentityWindow w;
  FeatureManager fm(w.Rs);
  PointObservations image;
  // Camera 1 comes first in the vector, so choosing by camera number would return the other point.
  image[4].emplace_back(1, pt(0.3, -0.2));
  image[4].emplace_back(0, pt(0.9, 0.9));
  fm.addFeatureCheckParallax(0, image);
  ASSERT_EQ(fm.feature.size(), 1u);
  ASSERT_EQ(fm.feature.front().feature_per_frame.size(), 1u);
  EXPECT_EQ(fm.feature.front().feature_per_frame[0].point, pt(0.3, -0.2));
}

TEST(FeatureManagerInput, ReappearingIdJoinsItsTrackAndErasedIdOpensANewOne) {
  IdentityWindow w;
  FeatureManager fm(w.Rs);
  PointObservations a, empty;
  addPoint(&a, 5, pt(0.1, 0.1));
  fm.addFeatureCheckParallax(0, a);
  // Id 5 is missing from this frame, which leaves a gap in its track.
  fm.addFeatureCheckParallax(1, empty);
  fm.addFeatureCheckParallax(2, a);
  ASSERT_EQ(fm.feature.size(), 1u);
  EXPECT_EQ(fm.feature.front().start_frame, 0);
  // The end follows from the start and the number of observations, 0 + 2 - 1 = 1. The gap is not
  // recorded, so the observation from frame 2 now stands for slot 1.
  EXPECT_EQ(fm.feature.front().endFrame(), 1);

  std::set<int> out = {5};
  // Erasing the track frees its id, so the next sighting starts from scratch in slot 3 with one
  // observation.
  fm.removeOutlier(out);
  fm.addFeatureCheckParallax(3, a);
  ASSERT_EQ(fm.feature.size(), 1u);
  EXPECT_EQ(fm.feature.front().start_frame, 3);
  EXPECT_EQ(fm.feature.front().feature_per_frame.size(), 1u);
}

TEST(FeatureManagerInput, LineIdsCountTheirObservationsAndNeverTheTrackNumber) {
  IdentityWindow w;
  FeatureManager fm(w.Rs);
  PointObservations image;
  LineObservations lines;
  lines[2].emplace_back(0, Vector4d(0.1, 0.2, 0.3, 0.4));
  lines[8].emplace_back(0, Vector4d(-0.1, 0.2, 0.3, -0.4));
  fm.addFeatureCheckParallax(0, image, lines);
  lines.erase(8);
  lines[2][0].second = Vector4d(0.11, 0.2, 0.31, 0.4);
  fm.addFeatureCheckParallax(1, image, lines);

  EXPECT_EQ(fm.last_track_num, 0);
  ASSERT_EQ(fm.linefeature.size(), 2u);
  const lineFeaturePerId& l2 = fm.linefeature.front();
  EXPECT_EQ(l2.feature_id, 2);
  EXPECT_EQ(l2.all_obs_cnt, 2);
  EXPECT_EQ(l2.linefeature_per_frame.size(), 2u);
  EXPECT_EQ(l2.linefeature_per_frame[1].lineobs, Vector4d(0.11, 0.2, 0.31, 0.4));
  // Four-value input has no second camera, and the right-hand observation is then zero.
  EXPECT_EQ(l2.linefeature_per_frame[1].lineobs_R, Vector4d::Zero());
  EXPECT_EQ(fm.linefeature.back().all_obs_cnt, 1);
}

TEST(FeatureManagerInput, FiveValuePointsCarryPixelsAndEightValueLinesTheSecondCamera) {
  IdentityWindow w;
  FeatureManager fm(w.Rs);
  std::map<int, std::vector<std::pair<int, Eigen::Matrix<double, 5, 1>>>> image5;
  Eigen::Matrix<double, 5, 1> v5;
  // The order is x, y, z on the normalised plane, then the two pixel coordinates that end up in
  // uv.
  v5 << 0.1, -0.2, 1.0, 320.5, 240.25;
  image5[1].emplace_back(0, v5);
  LineObservations lines4;
  fm.addFeatureCheckParallax(0, image5, lines4);
  ASSERT_EQ(fm.feature.size(), 1u);
  EXPECT_EQ(fm.feature.front().feature_per_frame[0].point, pt(0.1, -0.2));
  EXPECT_EQ(fm.feature.front().feature_per_frame[0].uv, Eigen::Vector2d(320.5, 240.25));

  PointObservations image3;
  addPoint(&image3, 2, pt(0.3, 0.3));
  std::map<int, std::vector<std::pair<int, Vector8d>>> lines8;
  Vector8d v8;
  // The first four values are the endpoints in the first camera, the last four those in the
  // second, stored as lineobs and lineobs_R.
  v8 << 0.1, 0.2, 0.3, 0.4, 0.05, 0.2, 0.25, 0.4;
  lines8[6].emplace_back(0, v8);
  fm.addFeatureCheckParallax(1, image3, lines8);
  // The track of id 2 was opened last, so it is at the back. Three-value input carries no pixels
  // and leaves uv at zero.
  EXPECT_EQ(fm.feature.back().feature_per_frame[0].uv, Eigen::Vector2d::Zero());
  ASSERT_EQ(fm.linefeature.size(), 1u);
  EXPECT_EQ(fm.linefeature.front().linefeature_per_frame[0].lineobs, Vector4d(0.1, 0.2, 0.3, 0.4));
  EXPECT_EQ(fm.linefeature.front().linefeature_per_frame[0].lineobs_R, Vector4d(0.05, 0.2, 0.25, 0.4));
}

TEST(FeatureManagerInput, EachOverloadLogsItsInputBeforeTouchingTheTracks) {
  LogCapture capture;
  IdentityWindow w;
  FeatureManager fm(w.Rs);
  // Two solvable tracks (two observations each, from slot 0) before the logged call.
  PointObservations two;
  addPoint(&two, 0, pt(0, 0));
  addPoint(&two, 1, pt(0.1, 0));
  fm.addFeatureCheckParallax(0, two);
  fm.addFeatureCheckParallax(1, two);

  PointObservations image3;
  for (int id = 0; id < 3; ++id) addPoint(&image3, id, pt(0.01 * id, 0.0));
  LineObservations lines4;
  lines4[0].emplace_back(0, Vector4d(0, 0, 0.1, 0.1));
  lines4[1].emplace_back(0, Vector4d(0, 0, 0.1, 0.2));
  std::map<int, std::vector<std::pair<int, Eigen::Matrix<double, 5, 1>>>> image5;
  for (int id = 0; id < 3; ++id) image5[id].emplace_back(0, Eigen::Matrix<double, 5, 1>::Zero());
  std::map<int, std::vector<std::pair<int, Vector8d>>> lines8;
  lines8[0].emplace_back(0, Vector8d::Zero());
  lines8[1].emplace_back(0, Vector8d::Zero());

  // Each call adds one observation to tracks 0 and 1; the count logged is the one before.
  struct Call {
    const char* name;
    std::function<void()> run;
    std::vector<std::string> texts;
  } calls[] = {
      {"points only", [&] { fm.addFeatureCheckParallax(2, image3); },
       {"input feature: 3", "num of feature: 2"}},
      {"points and lines", [&] { fm.addFeatureCheckParallax(3, image3, lines4); },
       {"input point feature: 3", "input line feature: 2", "num of feature: 2"}},
      {"points with pixels", [&] { fm.addFeatureCheckParallax(4, image5, lines4); },
       {"input point feature: 3", "input line feature: 2", "num of feature: 3"}},
      {"stereo lines", [&] { fm.addFeatureCheckParallax(5, image3, lines8); },
       {"input point feature: 3", "input line feature: 2", "num of feature: 3"}},
  };
  // The calls share one manager and must run in this order. Track 2 opens in frame 2 and has one
  // observation when frame 3 logs, so the count is still 2; by frame 4 it has two and the count is
  // 3.
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    capture.clear();
    c.run();
    std::vector<std::string> got = capture.texts(kDebug);
    // Only the leading messages are compared, as later ones may follow. Taking the minimum keeps a
    // list that is too short as it is, so a missing message fails the comparison and is not padded
    // with empty strings.
    got.resize(std::min(got.size(), c.texts.size()));
    EXPECT_EQ(got, c.texts);
  }
}

// ---------------------------------------------------------------------------------------------
// Correspondences and counts.

TEST(FeatureManagerCorrespondence, PairsOfTracksSpanningBothSlots) {
  IdentityWindow w;
  FeatureManager fm(w.Rs);
  // id 0: slots 0..3; id 1: slots 1..3; id 2: slots 0..1.
  for (int f = 0; f <= 3; ++f) {
    PointObservations image;
    // The z value changes with the slot, so a result scaled to z = 1 or taken from the wrong slot
    // would not match.
    addPoint(&image, 0, pt(0.25 * f, 0.0, 1.0 + f));
    if (f >= 1) addPoint(&image, 1, pt(0.0, 0.125 * f));
    if (f <= 1) addPoint(&image, 2, pt(0.5, 0.5));
    fm.addFeatureCheckParallax(f, image);
  }
  auto c03 = fm.getCorresponding(0, 3);
  ASSERT_EQ(c03.size(), 1u);
  EXPECT_EQ(c03[0].first, pt(0.0, 0.0, 1.0));
  EXPECT_EQ(c03[0].second, pt(0.75, 0.0, 4.0));  // the full 3-vector
  auto c13 = fm.getCorresponding(1, 3);
  ASSERT_EQ(c13.size(), 2u);
  // Track 1 starts in slot 1, so slot k is its observation k - 1: slot 1 gives 0.125 and slot 3
  // gives 0.375.
  EXPECT_EQ(c13[1].first, pt(0.0, 0.125));
  EXPECT_EQ(c13[1].second, pt(0.0, 0.375));
  EXPECT_EQ(fm.getCorresponding(0, 1).size(), 2u);
  // No track reaches these slots; the answer is an empty list.
  EXPECT_TRUE(fm.getCorresponding(4, 5).empty());
}

TEST(FeatureManagerCounts, SolvableRulesRewriteUsedNum) {
  IdentityWindow w;
  FeatureManager fm(w.Rs);
  struct Track {
    int start, obs;
    bool triangulated;
  };
  // Points: solvable with ≥ 2 observations and start ≤ 7. Lines: ≥ 5, start ≤ 7, triangulated.
  const Track tracks[] = {{0, 1, true}, {0, 2, true}, {7, 2, true}, {8, 2, true}, {0, 5, false},
                          {3, 5, true}, {0, 4, true}, {7, 4, true}, {8, 5, true}};
  int id = 0;
  for (const Track& t : tracks) {
    FeaturePerId p(id, t.start);
    // The point and the line record share one id, so the increment belongs on this second use.
    lineFeaturePerId l(id++, t.start);
    for (int k = 0; k < t.obs; ++k) {
      p.feature_per_frame.emplace_back(pt(0, 0));
      l.linefeature_per_frame.emplace_back(Vector4d(0, 0, 1, 1));
    }
    // A stale value that none of the tracks can have as its count. It must be overwritten even in
    // tracks that turn out not to be solvable.
    p.used_num = 99;
    l.used_num = 99;
    l.is_triangulation = t.triangulated;
    fm.feature.push_back(p);
    fm.linefeature.push_back(l);
  }
  EXPECT_EQ(fm.getFeatureCount(), 6);      // all but {0,1}, {8,2} and {8,5}
  EXPECT_EQ(fm.getLineFeatureCount(), 1);  // only {3,5,true}
  auto p = fm.feature.begin();
  auto l = fm.linefeature.begin();
  for (const Track& t : tracks) {
    EXPECT_EQ((p++)->used_num, t.obs);
    EXPECT_EQ((l++)->used_num, t.obs);
  }
}

// ---------------------------------------------------------------------------------------------
// Records.

TEST(FeatureManagerRecords, ConstructorsStartEveryFieldAtADefinedValue) {
  const FeaturePerFrame f(pt(0.1, 0.2, 1.0));
  EXPECT_EQ(f.uv, Eigen::Vector2d::Zero());
  EXPECT_EQ(f.z, 0.0);
  EXPECT_FALSE(f.is_used);
  EXPECT_EQ(f.parallax, 0.0);
  EXPECT_EQ(f.dep_gradient, 0.0);
  // A and b are dynamically sized and start without any elements, so they must be given a size
  // before use.
  EXPECT_EQ(f.A.size(), 0);
  EXPECT_EQ(f.b.size(), 0);

  const FeaturePerId p(42, 3);
  EXPECT_EQ(p.feature_id, 42);
  EXPECT_EQ(p.start_frame, 3);
  EXPECT_EQ(p.used_num, 0);
  // A depth that is not positive marks a track that triangulate still has to solve; a positive one
  // would be kept as it is.
  EXPECT_EQ(p.estimated_depth, -1.0);
  EXPECT_EQ(p.solve_flag, 0);
  EXPECT_FALSE(p.is_outlier);
  EXPECT_FALSE(p.is_margin);
  EXPECT_EQ(p.gt_p, Vector3d::Zero());

  const lineFeaturePerFrame lf(Vector4d(1, 2, 3, 4));
  EXPECT_EQ(lf.lineobs_R, Vector4d::Zero());
  EXPECT_EQ(lf.z, 0.0);
  EXPECT_FALSE(lf.is_used);

  const lineFeaturePerId l(5, 2);
  EXPECT_FALSE(l.is_triangulation);
  EXPECT_EQ(l.line_plucker, Vector6d::Zero());
  EXPECT_EQ(l.ptw1, Vector3d::Zero());
  EXPECT_EQ(l.ptw2, Vector3d::Zero());
  EXPECT_EQ(l.removed_cnt, 0);
  // Starts at 1, not 0, because it already includes the observation that opens the track.
  EXPECT_EQ(l.all_obs_cnt, 1);
  EXPECT_EQ(l.solve_flag, 0);
  EXPECT_EQ(l.used_num, 0);

  IdentityWindow w;
  FeatureManager fm(w.Rs);
  EXPECT_EQ(fm.last_track_num, 0);
  EXPECT_TRUE(fm.feature.empty());
  EXPECT_TRUE(fm.linefeature.empty());
}

TEST(FeatureManagerRecords, ClearStateKeepsLineTracks) {
  IdentityWindow w;
  FeatureManager fm(w.Rs);
  PointObservations image;
  addPoint(&image, 0, pt(0, 0));
  LineObservations lines;
  lines[0].emplace_back(0, Vector4d(0, 0, 0.1, 0.1));
  fm.addFeatureCheckParallax(0, image, lines);
  // Only the point tracks are dropped. Line tracks survive the reset, so code that relies on an
  // empty manager has to clear linefeature itself.
  fm.clearState();
  EXPECT_TRUE(fm.feature.empty());
  EXPECT_EQ(fm.linefeature.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Debug dump and break point.

TEST(FeatureManagerDebugShow, DumpsTracksToTheLogAndPointsToStandardOutput) {
  LogCapture capture;
  IdentityWindow w;
  FeatureManager fm(w.Rs);
  FeaturePerId t(12, 1);
  t.feature_per_frame.emplace_back(pt(0.5, -0.25));
  t.feature_per_frame.emplace_back(pt(0.125, 2.0));
  t.feature_per_frame[1].is_used = true;
  t.used_num = 2;  // one observation marked: the last check does not hold
  fm.feature.push_back(t);

  testing::internal::CaptureStdout();
  fm.debugShow();
  const std::string out = withoutConsoleLines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(out, "(0.500000,-0.250000) (0.125000,2.000000) ");

  const std::vector<std::string> texts = capture.texts(kDebug);
  // Stops the test here if messages are missing, since the checks below index into the vector.
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts[0], "debug show");
  EXPECT_EQ(texts[1], "12,2,1 ");
  // One message per observation with its is_used mark; after both are marked, the second dump
  // below gives "1," twice.
  EXPECT_EQ(texts[2], "0,");
  EXPECT_EQ(texts[3], "1,");
  // The mismatch is reported at debug level and the process carries on.
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_NE(texts[4].find("it.used_num == sum"), std::string::npos);
  EXPECT_TRUE(capture.texts(ros::console::levels::Fatal).empty());
  EXPECT_TRUE(capture.texts(ros::console::levels::Error).empty());

  // With both observations marked the count agrees with used_num: no mismatch line.
  fm.feature.front().feature_per_frame[0].is_used = true;
  capture.clear();
  testing::internal::CaptureStdout();
  fm.debugShow();
  // The text is not needed, but the capture must be ended to give standard output back.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(capture.texts(kDebug), (std::vector<std::string>{"debug show", "12,2,1 ", "1,", "1,"}));
}

TEST(FeatureManagerDeathTest, DebugShowAssertsTheTrackInvariants) {
  // This style starts the test program afresh for the child process. A plain fork would copy only
  // the calling thread, which is unreliable once the process has several.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  struct Case {
    const char* name;
    // Each row breaks just one condition and satisfies the other two, so the message shows which
    // check stopped the process.
    int start_frame, used_num, observations;
    // A regular expression, hence the escaped dots and brackets.
    const char* cond;
  } cases[] = {
      {"empty track", 0, 0, 0, "cond = it\\.feature_per_frame\\.size\\(\\) != 0"},
      {"negative start", -1, 1, 1, "cond = it\\.start_frame >= 0"},
      {"negative used_num", 0, -1, 1, "cond = it\\.used_num >= 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityWindow w;
    FeatureManager fm(w.Rs);
    FeaturePerId t(1, c.start_frame);
    for (int k = 0; k < c.observations; ++k) t.feature_per_frame.emplace_back(pt(0, 0));
    t.used_num = c.used_num;
    fm.feature.push_back(t);
    // The line number is matched by a pattern, so edits to the source file that move the assertion
    // do not break the test.
    EXPECT_DEATH(fm.debugShow(), std::string("ASSERTION FAILED\n\tfile = .*feature_manager\\.cpp\n\tline = [0-9]+\n\t") + c.cond);
  }
}

TEST(FeatureManagerDeathTest, RemoveOutlierWithoutIdsIsABreakPoint) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  IdentityWindow w;
  FeatureManager fm(w.Rs);
  // The overload without ids ends the process and erases nothing; the one taking a set of ids does
  // the removal.
  EXPECT_DEATH(fm.removeOutlier(), "BREAKPOINT HIT\n\tfile = .*feature_manager\\.cpp\n\tline=[0-9]+");
}

// ---------------------------------------------------------------------------------------------
// The host's window record.

TEST(EstimatorRecord, StartsEmptyWithTheManagerOnItsOwnRotations) {
  // These checks run at compile time and pin the numeric values of the flags, so reordering an
  // enum stops the build.
  static_assert(Estimator::INITIAL == 0 && Estimator::NON_LINEAR == 1, "solver flags");
  static_assert(Estimator::MARGIN_OLD == 0 && Estimator::MARGIN_SECOND_NEW == 1, "marginalization flags");
  static_assert(sizeof(Estimator::Headers) / sizeof(std_msgs::Header) == WINDOW_SIZE + 1, "slots");

  Estimator e;
  EXPECT_EQ(e.solver_flag, Estimator::INITIAL);
  EXPECT_EQ(e.marginalization_flag, Estimator::MARGIN_OLD);
  for (int k = 0; k <= WINDOW_SIZE; ++k) {
    EXPECT_EQ(e.Ps[k], Vector3d::Zero());
    EXPECT_EQ(e.Vs[k], Vector3d::Zero());
    EXPECT_EQ(e.Rs[k], Matrix3d::Identity());
    EXPECT_EQ(e.Headers[k].stamp.toSec(), 0.0);
  }
  EXPECT_EQ(e.ric[0], Matrix3d::Identity());
  EXPECT_EQ(e.tic[0], Vector3d::Zero());
  EXPECT_TRUE(e.key_poses.empty());
  EXPECT_EQ(e.relo_frame_stamp, 0.0);
  EXPECT_EQ(e.relo_frame_index, 0.0);
  EXPECT_EQ(e.relo_relative_t, Vector3d::Zero());
  // Compares the four coefficients, so the negated quaternion would fail although it describes the
  // same rotation.
  EXPECT_EQ(e.relo_relative_q.coeffs(), Eigen::Quaterniond::Identity().coeffs());
  EXPECT_EQ(e.relo_relative_yaw, 0.0);
  EXPECT_EQ(e.drift_correct_r, Matrix3d::Identity());
  EXPECT_EQ(e.drift_correct_t, Vector3d::Zero());
  EXPECT_TRUE(e.f_manager.feature.empty());

  // The manager reads the record's Rs: triangulating with poses written into the record
  // recovers the scene's depths.
  mirtal_test::WindowScene scene;
  // The poses are written after the manager was constructed, so it can only see them by reading
  // the record's own array.
  for (int k = 0; k <= WINDOW_SIZE; ++k) {
    e.Ps[k] = scene.p_w_b(k);
    e.Rs[k] = scene.R_w_b(k);
  }
  e.ric[0] = scene.ric;
  e.tic[0] = scene.tic;
  e.f_manager.setRic(e.ric);
  // Three frames from slot 0 give tracks with enough observations and an early enough start to be
  // solvable.
  for (int f = 0; f < 3; ++f) e.f_manager.addFeatureCheckParallax(f, scene.pointObservations(f));
  e.f_manager.triangulate(e.Ps, e.tic, e.ric);
  int id = 0;
  for (const FeaturePerId& t : e.f_manager.feature) {
    // The depth belongs to the camera of the track's first slot, here slot 0. Pairing by position
    // works because these tracks open in id order.
    const double truth = scene.toCamera(scene.points[id++], 0).z();
    // The tolerance grows with the depth, so near and far points are held to the same relative
    // accuracy.
    EXPECT_NEAR(t.estimated_depth, truth, 1e-9 * truth);
  }
}

}  // namespace
