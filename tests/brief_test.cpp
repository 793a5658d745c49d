// BRIEF extractor: bits against hand-computed comparisons on a small image, border handling,
// the image treatment, the drawn test points and the replacement of the tests.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "loop-closure/BoWUtils/Random.h"
#include "loop-closure/BoWVision/BRIEF.h"
#include "support/bow_images.h"
#include "support/log_capture.h"

namespace {

using BoWVision::BRIEF;
using Descriptor = BoW::FBrief::TDescriptor;
namespace levels = ros::console::levels;

// 5 columns × 4 rows; value = 10 · row + column, except two equal pixels.
cv::Mat smallImage() {
  // Rows come first in the constructor and in at(), while keypoints and test offsets are given as
  // x, y. The largest value is 34, well within a byte.
  cv::Mat im(4, 5, CV_8UC1);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 5; ++c) im.at<uchar>(r, c) = static_cast<uchar>(10 * r + c);
  }
  im.at<uchar>(2, 4) = 21;  // equal to (2, 1)
  return im;
}

// Two offsets from the keypoint, not image positions. The bit is 1 when the pixel at the first
// offset is darker than the one at the second.
struct Pair {
  int x1, y1, x2, y2;
};

// The single test drawn by the constructor is replaced, and the bit length becomes the number of
// pairs given. Bit i belongs to tests[i].
BRIEF withTests(const std::vector<Pair>& tests) {
  std::vector<int> x1, y1, x2, y2;
  for (const Pair& t : tests) {
    x1.push_back(t.x1);
    y1.push_back(t.y1);
    x2.push_back(t.x2);
    y2.push_back(t.y2);
  }
  BRIEF brief(1, 48, BRIEF::RANDOM_CLOSE);
  EXPECT_TRUE(brief.importPairs(x1, y1, x2, y2));
  return brief;
}

// The last argument turns the image treatment off, so bits depend on the raw pixel values and can
// be worked out by hand.
Descriptor describeAt(const BRIEF& brief, const cv::Mat& im, float x, float y) {
  std::vector<Descriptor> d;
  brief.compute(im, {cv::KeyPoint(x, y, 1.f)}, d, false);
  EXPECT_EQ(d.size(), 1u);
  return d[0];
}

TEST(BRIEF, BitsAreStrictComparisonsOfThePixelsAtTheOffsets) {
  // Keypoint (2, 1): the value at (x, y) is 10y + x except (4, 2) = 21.
  const std::vector<Pair> tests = {
      {0, 0, 1, 0},    // 12 < 13          → 1
      {1, 0, 0, 0},    // 13 < 12          → 0
      {0, 0, 0, 1},    // 12 < 22          → 1
      {-2, 1, 2, 1},   // (0,2)=20 < (4,2)=21 → 1
      {-1, 1, 2, 1},   // (1,2)=21 < 21    → 0 (equal)
      {2, 1, -1, 1},   // 21 < 21          → 0
      {2, 2, -2, -1},  // (4,3)=34 < (0,0)=0 → 0
      {-2, -1, 2, 2},  // 0 < 34           → 1
      {3, 0, 0, 0},    // x = 5 is outside → 0
      {0, 0, 0, 3},    // y = 4 is outside → 0
      {0, -2, 1, 0},   // y = −1 outside   → 0
  };
  const char* expected = "10110001000";  // bit i is character i here
  const Descriptor d = describeAt(withTests(tests), smallImage(), 2.f, 1.f);
  ASSERT_EQ(d.size(), tests.size());
  for (size_t i = 0; i < tests.size(); ++i) EXPECT_EQ(d.test(i), expected[i] == '1') << "test " << i;
}

TEST(BRIEF, AtTheOriginOnlyTestsWithNonNegativeOffsetsSurvive) {
  const std::vector<Pair> tests = {
      {0, 0, 1, 1},   {1, 0, 0, 1},  {-1, 0, 1, 1}, {0, 0, -1, 1},
      {0, -1, 1, 1},  {0, 0, 1, -1}, {2, 2, 3, 3},
  };
  // toString prints the highest bit first: "1000011" means that bits 0, 1 and 6 are set, which are
  // the first two tests and the last one.
  const Descriptor d = describeAt(withTests(tests), smallImage(), 0.f, 0.f);
  // (0,0)=0 < (1,1)=11; (1,0)=1 < (0,1)=10; (2,2)=22 < (3,3)=33: the rest reach outside.
  EXPECT_EQ(BoW::FBrief::toString(d), "1000011");
}

TEST(BRIEF, SumsAreTruncatedTowardZero) {
  // At x = 0.5 an offset of −1 gives −0.5, truncated to column 0: inside.
  const Descriptor d = describeAt(withTests({{-1, 0, 1, 0}}), smallImage(), 0.5f, 0.f);
  EXPECT_TRUE(d.test(0));  // column 0 (value 0) < column trunc(1.5) = 1 (value 1)
}

TEST(BRIEF, KeypointsFarOutsideOrNotANumberGiveZeroBits) {
  // At an inside position such as (2, 1) both tests give 1 (12 < 13 and 12 < 22), so zero bits
  // below come from the border rule and not from the pixels.
  const BRIEF brief = withTests({{0, 0, 1, 0}, {0, 0, 0, 1}});
  // None of these values fits an int, and converting them would be undefined, so the range has to
  // be decided while the sums are still floating point.
  for (float x : {-1e20f, 1e20f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(x);
    const Descriptor d = describeAt(brief, smallImage(), x, 1.f);
    EXPECT_EQ(d.size(), 2u);
    EXPECT_TRUE(d.none());
  }
}

// The rule, test by test: the pixel at (trunc(x1 + x), trunc(y1 + y)) against the one at
// (trunc(x2 + x), trunc(y2 + y)), sums in single precision, 0 where a sum leaves (−1, n).
Descriptor referenceBits(const BRIEF& brief, const cv::Mat& im, float x, float y) {
  std::vector<int> x1, y1, x2, y2;
  brief.exportPairs(x1, y1, x2, y2);
  Descriptor d(x1.size());
  // The lower bound is -1 and not 0 because truncation moves -0.5 to column 0, whereas -1 itself
  // is outside. A not-a-number sum fails both comparisons and so counts as outside.
  const auto inside = [](float s, int n) { return s > -1.f && s < static_cast<float>(n); };
  for (size_t i = 0; i < x1.size(); ++i) {
    const float ax = static_cast<float>(x1[i]) + x, ay = static_cast<float>(y1[i]) + y;
    const float bx = static_cast<float>(x2[i]) + x, by = static_cast<float>(y2[i]) + y;
    // Skipping leaves the bit at its initial 0. All four sums are checked before any is converted
    // to an index.
    if (!inside(ax, im.cols) || !inside(ay, im.rows) || !inside(bx, im.cols) || !inside(by, im.rows)) continue;
    // The row index comes first in at(), hence y before x.
    d[i] = im.at<uchar>(static_cast<int>(ay), static_cast<int>(ax)) < im.at<uchar>(static_cast<int>(by), static_cast<int>(bx));
  }
  return d;
}

TEST(BRIEF, EveryKeypointGetsTheBitsOfTheRuleWholeOrFractionalInsideOrAtTheBorder) {
  // Whole-pixel keypoints whose patch lies inside take a path of their own; fractional ones,
  // ones near or beyond the border and not-a-number ones another: all must give the rule's bits.
  const cv::Mat im = mirtal_test::texturedImage(160, 120, 11);
  const BRIEF brief = mirtal_test::seededBrief(6);
  std::vector<cv::KeyPoint> keys;
  // The grid runs 30 pixels past the 160 × 120 image on each side, and each grid point is used
  // once whole and twice with fractions.
  for (int y = -30; y <= 150; y += 7) {
    for (int x = -30; x <= 190; x += 9) {
      keys.emplace_back(static_cast<float>(x), static_cast<float>(y), 1.f);
      keys.emplace_back(x + 0.37f, y + 0.81f, 1.f);
      keys.emplace_back(x - 0.5f, y + 0.999f, 1.f);
    }
  }
  // Offsets reach 24 pixels, so a patch fits for x from 24 to 159 - 24 = 135 and y from 24 to 119
  // - 24 = 95. The first two points are corners of that range, the next four lie one pixel beyond
  // one of its sides.
  for (const cv::Point2f& p : {cv::Point2f(24, 24), cv::Point2f(135, 95), cv::Point2f(23, 60), cv::Point2f(136, 60),
                               cv::Point2f(80, 23), cv::Point2f(80, 96), cv::Point2f(159, 119), cv::Point2f(-0.0f, 0)})
    keys.emplace_back(p, 1.f);
  keys.emplace_back(std::numeric_limits<float>::quiet_NaN(), 50.f, 1.f);
  std::vector<Descriptor> d;
  brief.compute(im, keys, d, false);
  ASSERT_EQ(d.size(), keys.size());
  int interior_whole = 0;
  for (size_t k = 0; k < keys.size(); ++k) {
    SCOPED_TRACE("keypoint (" + std::to_string(keys[k].pt.x) + ", " + std::to_string(keys[k].pt.y) + ")");
    ASSERT_EQ(d[k], referenceBits(brief, im, keys[k].pt.x, keys[k].pt.y));
    const cv::Point2f p = keys[k].pt;
    interior_whole += p.x == std::floor(p.x) && p.y == std::floor(p.y) && p.x >= 24 && p.x <= 135 && p.y >= 24 && p.y <= 95;
  }
  // Makes sure that whole keypoints with the patch inside are really covered. The grid gives 13
  // columns times 10 rows of them, and the two corner points bring the count to 132.
  EXPECT_GT(interior_whole, 50);

  // A bit length that is not a whole number of blocks.
  std::vector<int> x1, y1, x2, y2;
  brief.exportPairs(x1, y1, x2, y2);
  // 77 is a multiple of neither 32 nor 64, so the last block of the descriptor is only partly
  // used.
  for (std::vector<int>* v : {&x1, &y1, &x2, &y2}) v->resize(77);
  BRIEF short_brief(1, 48, BRIEF::RANDOM_CLOSE);
  ASSERT_TRUE(short_brief.importPairs(x1, y1, x2, y2));
  short_brief.compute(im, keys, d, false);
  for (size_t k = 0; k < keys.size(); ++k) {
    ASSERT_EQ(d[k].size(), 77u);
    ASSERT_EQ(d[k], referenceBits(short_brief, im, keys[k].pt.x, keys[k].pt.y)) << k;
  }
}

TEST(BRIEF, TreatedImageIsTheGreyImageSmoothedNineByNineSigmaTwo) {
  const cv::Mat grey = mirtal_test::texturedImage(120, 90, 3);
  cv::Mat rgb;
  cv::cvtColor(grey, rgb, cv::COLOR_GRAY2RGB);
  rgb.at<cv::Vec3b>(40, 40) = cv::Vec3b(250, 10, 90);  // a coloured pixel, so the weights matter
  cv::Mat expected_grey, smoothed;
  // The channel order matters at the coloured pixel: read as RGB it becomes about 91, read as BGR
  // about 61.
  cv::cvtColor(rgb, expected_grey, cv::COLOR_RGB2GRAY);
  cv::GaussianBlur(expected_grey, smoothed, cv::Size(9, 9), 2, 2, cv::BORDER_REFLECT_101);

  // One extractor serves both sides, so the test points are the same and only the image
  // preparation can cause a difference.
  const BRIEF brief = mirtal_test::seededBrief(4);
  std::vector<cv::KeyPoint> keys;
  for (int i = 0; i < 30; ++i) keys.emplace_back(static_cast<float>(3 * i + 7), static_cast<float>(2 * i + 10), 1.f);
  std::vector<Descriptor> treated, reference;
  brief.compute(rgb, keys, treated, true);
  brief.compute(smoothed, keys, reference, false);
  EXPECT_EQ(treated, reference);
  // A one-channel image needs no colour conversion, so smoothing alone must give the same bits.
  brief.compute(grey, keys, treated, true);
  cv::GaussianBlur(grey, smoothed, cv::Size(9, 9), 2, 2, cv::BORDER_REFLECT_101);
  brief.compute(smoothed, keys, reference, false);
  EXPECT_EQ(treated, reference);
}

TEST(BRIEF, ComputeOnANonGreyImageStops) {
  // This style starts the test program anew for the child process instead of only forking, which
  // matters when other threads are running.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  const BRIEF brief = withTests({{0, 0, 1, 0}});
  std::vector<Descriptor> d;
  const cv::Mat im(10, 10, CV_32F, cv::Scalar(0));
  // The pattern is a regular expression, so the parentheses of the expected message are escaped,
  // with the backslashes doubled for the string literal.
  EXPECT_DEATH(brief.compute(im, {cv::KeyPoint(5, 5, 1)}, d, false), "im.type\\(\\) == CV_8UC1");
}

TEST(BRIEF, CloseTestPointsAreDrawnAsTheGeneratorRuleSaysWithinTheHalfPatch) {
  BoWUtils::Random::SeedRandOnce(1);  // later SeedRandOnce calls change nothing
  for (unsigned seed : {1u, 42u}) {
    SCOPED_TRACE(seed);
    const mirtal_test::TestPairs expected = mirtal_test::referenceClosePairs(seed);
    // Has to stand directly before the construction: the constructor draws the points, and any
    // draw in between would shift the whole sequence.
    BoWUtils::Random::SeedRand(static_cast<int>(seed));
    const BRIEF brief(256, 48, BRIEF::RANDOM_CLOSE);
    std::vector<int> x1, y1, x2, y2;
    brief.exportPairs(x1, y1, x2, y2);
    EXPECT_EQ(x1, expected.x1);
    EXPECT_EQ(y1, expected.y1);
    EXPECT_EQ(x2, expected.x2);
    EXPECT_EQ(y2, expected.y2);
    for (const std::vector<int>* v : {&x1, &y1, &x2, &y2}) {
      ASSERT_EQ(v->size(), 256u);
      // The bound is half the patch size, 48 / 2 = 24.
      for (int c : *v) {
        EXPECT_GE(c, -24);
        EXPECT_LE(c, 24);
      }
    }
    EXPECT_EQ(brief.getDescriptorLengthInBits(), 256);
  }
}

TEST(BRIEF, RandomTestPointsSpreadWiderThanCloseOnes) {
  BoWUtils::Random::SeedRandOnce(1);
  // A fixed seed makes both spreads the same in each run, so the limits below cannot fail by
  // chance.
  BoWUtils::Random::SeedRand(3);
  const BRIEF random(2000, 48, BRIEF::RANDOM);
  const BRIEF close(2000, 48, BRIEF::RANDOM_CLOSE);
  const auto spread = [](const BRIEF& b) {
    std::vector<int> x1, y1, x2, y2;
    b.exportPairs(x1, y1, x2, y2);
    double s = 0;
    // Only the x coordinates enter: the result is the root mean square of the distance between the
    // two points along x.
    for (size_t i = 0; i < x1.size(); ++i) s += (x2[i] - x1[i]) * (x2[i] - x1[i]);
    return std::sqrt(s / x1.size());
  };
  // Second point: N(0, 9.6²) independent of the first (difference σ ≈ 13.6, less after the
  // bound) against N(first, 3.84²) (σ ≈ 3.8 after truncation).
  EXPECT_GT(spread(random), 10.0);
  EXPECT_LT(spread(close), 5.0);
  // The lower limit catches second points that collapse onto the first ones, which the upper limit
  // would let through.
  EXPECT_GT(spread(close), 2.5);
}

TEST(BRIEF, ImportedPairsReplaceTheTestsAndTheBitLength) {
  BRIEF brief(256, 48, BRIEF::RANDOM_CLOSE);
  // In row 0 of the small image the value equals the column, so the tests read 0 < 1, 1 < 2 and 2
  // < 3 and all three bits are 1. The length drops from 256 to 3.
  ASSERT_TRUE(brief.importPairs({0, 1, 2}, {0, 0, 0}, {1, 2, 3}, {0, 0, 0}));
  EXPECT_EQ(brief.getDescriptorLengthInBits(), 3);
  const Descriptor d = describeAt(brief, smallImage(), 0.f, 0.f);
  EXPECT_EQ(BoW::FBrief::toString(d), "111");
}

TEST(BRIEF, PairsOfUnequalLengthsAreRefusedAndTheTestsKept) {
  BRIEF brief(1, 48, BRIEF::RANDOM_CLOSE);
  ASSERT_TRUE(brief.importPairs({0}, {0}, {1}, {0}));
  // The capture must exist before the refused call, as it is there to collect the message that
  // call logs.
  mirtal_test::LogCapture log(levels::Error);
  // Only the third list is short, so a check that compares just the first two lengths would miss
  // it.
  EXPECT_FALSE(brief.importPairs({0, 1}, {0, 1}, {1}, {0, 1}));
  EXPECT_EQ(log.texts(levels::Error),
            std::vector<std::string>{"BRIEF tests: x1, y1, x2, y2 have 2, 2, 1, 2 values, need equal counts; tests not replaced"});
  // The length and the bit together show that nothing was taken over from the refused lists: the
  // one earlier test still compares 0 < 1.
  EXPECT_EQ(brief.getDescriptorLengthInBits(), 1);
  EXPECT_EQ(BoW::FBrief::toString(describeAt(brief, smallImage(), 0.f, 0.f)), "1");
}

}  // namespace
