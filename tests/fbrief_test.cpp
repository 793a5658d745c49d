// Descriptor functions: Hamming distance by 64-bit blocks against a bit-by-bit count, the
// bitwise majority, the text form and the float matrix.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loop-closure/BoW/FBrief.h"
#include "support/bow_images.h"

namespace {

using BoW::FBrief;
using Descriptor = FBrief::TDescriptor;

// Text runs from the highest bit down, so the last character is bit 0: "0011" sets bits 0 and 1.
// The length comes from the string, since d starts out empty.
Descriptor bits(const std::string& s) {
  Descriptor d;
  FBrief::fromString(d, s);
  return d;
}

// The slow reference count. It indexes both by a's length, so callers must pass equal lengths or
// pad the shorter one first.
size_t differingBits(const Descriptor& a, const Descriptor& b) {
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += a.test(i) != b.test(i);
  return n;
}

TEST(FBrief, DistanceCountsDifferingBitsForEveryLength) {
  std::mt19937 rng(5);
  // The lengths sit on and beside the 64-bit block edges: 65 and 257 leave one bit in a last
  // block, and 200 is three full blocks plus 8 bits.
  for (size_t length : {1u, 63u, 64u, 65u, 200u, 256u, 257u, 512u}) {
    SCOPED_TRACE(length);
    for (int trial = 0; trial < 20; ++trial) {
      const Descriptor a = mirtal_test::randomDescriptor(rng, length);
      const Descriptor b = mirtal_test::randomDescriptor(rng, length);
      EXPECT_EQ(FBrief::distance(a, b), static_cast<double>(differingBits(a, b)));
    }
  }
}

TEST(FBrief, UnequalLengthsCountTheLongerOnesExtraBitsAsDifferences) {
  // A precondition violation, but defined: the shorter descriptor reads as padded with zeros.
  std::mt19937 rng(8);
  for (auto lengths : {std::make_pair(100u, 300u), std::make_pair(256u, 64u), std::make_pair(0u, 70u)}) {
    const Descriptor a = mirtal_test::randomDescriptor(rng, lengths.first);
    const Descriptor b = mirtal_test::randomDescriptor(rng, lengths.second);
    // Only the reference count gets padded copies; distance itself is called on the unequal
    // originals, in both argument orders.
    Descriptor pa = a, pb = b;
    const size_t n = std::max(a.size(), b.size());
    pa.resize(n);
    pb.resize(n);
    EXPECT_EQ(FBrief::distance(a, b), static_cast<double>(differingBits(pa, pb)));
    EXPECT_EQ(FBrief::distance(b, a), static_cast<double>(differingBits(pa, pb)));
  }
}

TEST(FBrief, EqualDescriptorsAreAtZeroAndComplementsAtTheLength) {
  std::mt19937 rng(6);
  for (size_t length : {8u, 256u, 300u}) {
    const Descriptor a = mirtal_test::randomDescriptor(rng, length);
    EXPECT_EQ(FBrief::distance(a, a), 0.0);
    // At length 300 the fifth block holds 44 bits. Counting the inverted unused ones as well would
    // give 320.
    EXPECT_EQ(FBrief::distance(a, ~a), static_cast<double>(length));
  }
}

TEST(FBrief, MeanOfTwoIsTheirIntersectionAndOfThreeTheMajority) {
  Descriptor mean(6);
  // Start from all ones, so that a bit the call fails to clear shows up in the result.
  mean.set();
  const Descriptor a = bits("110011"), b = bits("101010"), c = bits("011001");
  FBrief::meanValue({&a, &b}, mean);
  EXPECT_EQ(FBrief::toString(mean), "100010");  // 2 > 1: set in both
  FBrief::meanValue({&a, &b, &c}, mean);
  EXPECT_EQ(FBrief::toString(mean), "111011");  // set in at least two
  const Descriptor d = bits("000001");
  FBrief::meanValue({&a, &b, &c, &d}, mean);
  EXPECT_EQ(FBrief::toString(mean), "000001");  // needs more than 2 of 4; ties give 0
}

TEST(FBrief, MeanOfNothingClearsAndKeepsTheLength) {
  // Ten set bits make an early return on empty input visible.
  Descriptor mean = bits("1111111111");
  FBrief::meanValue({}, mean);
  EXPECT_EQ(mean.size(), 10u);
  EXPECT_TRUE(mean.none());
}

TEST(FBrief, StringIsHighestBitFirstAndRoundTrips) {
  Descriptor d(5);
  d.set(0);
  d.set(3);
  EXPECT_EQ(FBrief::toString(d), "01001");
  std::mt19937 rng(7);
  for (size_t length : {0u, 1u, 64u, 65u, 256u}) {
    const Descriptor a = mirtal_test::randomDescriptor(rng, length);
    // The wrong starting length forces fromString to resize, down to 0 and 1 as well as up to 256.
    Descriptor back(3);
    FBrief::fromString(back, FBrief::toString(a));
    EXPECT_EQ(back, a);
    EXPECT_EQ(back.size(), length);
  }
}

TEST(FBrief, FloatMatrixHoldsOneBitPerColumn) {
  const std::vector<Descriptor> ds = {bits("0011"), bits("1010")};
  cv::Mat m;
  FBrief::toMat32F(ds, m);
  ASSERT_EQ(m.type(), CV_32F);
  ASSERT_EQ(m.rows, 2);
  ASSERT_EQ(m.cols, 4);
  // Column c is bit c: "0011" has bits 0 and 1.
  const float expected[2][4] = {{1, 1, 0, 0}, {0, 1, 0, 1}};
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 4; ++c) EXPECT_EQ(m.at<float>(r, c), expected[r][c]) << r << "," << c;
  }
  // m still holds the 2 x 4 result here, so an empty list has to empty the matrix too.
  FBrief::toMat32F({}, m);
  EXPECT_TRUE(m.empty());
}

}  // namespace
