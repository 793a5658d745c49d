// Random helpers: the C generator formulas, seeding once, the normal draw's statistics and
// drawing without repetition.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "loop-closure/BoWUtils/Random.h"

namespace {

using BoWUtils::Random;

TEST(Random, FormulasFollowTheCGenerator) {
  // Uses up the one-time seed first, so that a later SeedRandOnce cannot disturb the sequence set
  // by SeedRand.
  Random::SeedRandOnce(1);
  for (unsigned seed : {3u, 99u}) {
    std::srand(seed);
    std::vector<int> r(4);
    // Records the raw draws, which the calls below replay from the same seed. Their order matters:
    // each helper consumes one draw.
    for (int& x : r) x = std::rand();
    Random::SeedRand(static_cast<int>(seed));
    // The range holds 9 − 5 + 1 = 5 values. The divisor is one above the largest draw of glibc's
    // rand, so the quotient stays below 1 and 9 is the top result; a draw of 2^30 gives 5 + 2 = 7.
    EXPECT_EQ(Random::RandomInt(5, 9), 5 + static_cast<int>(5 * (r[0] / 2147483648.0)));
    EXPECT_EQ(Random::RandomValue<float>(), static_cast<float>(r[1]) / 2147483648.0f);
    EXPECT_EQ(Random::RandomValue<double>(2.0, 4.0), 2.0 + (r[2] / 2147483647.0) * 2.0);
  }
}

TEST(Random, RandomIntCoversTheClosedRangeOnly) {
  Random::SeedRandOnce(1);
  Random::SeedRand(4);
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) {
    const int v = Random::RandomInt(-2, 3);
    ASSERT_GE(v, -2);
    ASSERT_LE(v, 3);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(Random::RandomInt(7, 7), 7);
}

TEST(Random, SeedRandOnceSeedsOnlyTheFirstTime) {
  Random::SeedRandOnce(1);  // whichever call came first in this process set the flag
  Random::SeedRand(10);
  const int a = std::rand();
  Random::SeedRand(10);
  Random::SeedRandOnce(10);  // no effect: already seeded
  Random::SeedRandOnce();
  // Equal to the first draw after seed 10 only if the calls in between left the generator's state
  // alone.
  EXPECT_EQ(std::rand(), a);
}

TEST(Random, GaussianDrawsHaveTheirMeanAndSigma) {
  Random::SeedRandOnce(1);
  Random::SeedRand(5);
  const int n = 20000;
  double sum = 0, sum2 = 0;
  for (int i = 0; i < n; ++i) {
    const double x = Random::RandomGaussianValue<float>(3.0f, 2.0f);
    sum += x;
    sum2 += x * x;
  }
  const double mean = sum / n;
  const double sigma = std::sqrt(sum2 / n - mean * mean);
  // Four standard errors of the mean, 4 · 2 / √20000 ≈ 0.057.
  EXPECT_NEAR(mean, 3.0, 4 * 2.0 / std::sqrt(n));
  EXPECT_NEAR(sigma, 2.0, 0.05);
}

TEST(Random, GaussianUsesTheFirstDrawOfAnAcceptedPair) {
  Random::SeedRandOnce(1);
  for (unsigned seed : {1u, 2u, 3u}) {
    std::srand(seed);
    float u, v, w;
    do {
      u = 2.0f * (static_cast<float>(std::rand()) / 2147483648.0f) - 1.0f;
      v = 2.0f * (static_cast<float>(std::rand()) / 2147483648.0f) - 1.0f;
      w = u * u + v * v;
    } while (w >= 1.0f || w == 0.0f);
    const float expected = 1.0f + (u * std::sqrt(-2.0f * std::log(w) / w)) * 0.5f;
    Random::SeedRand(static_cast<int>(seed));
    EXPECT_FLOAT_EQ(Random::RandomGaussianValue<float>(1.0f, 0.5f), expected);
  }
}

TEST(Random, UnrepeatedRandomizerDrawsEachValueOnceThenStartsOver) {
  Random::SeedRandOnce(1);
  Random::UnrepeatedRandomizer r(9, 4);  // order of the bounds does not matter
  EXPECT_EQ(r.left(), 6u);
  std::vector<int> drawn;
  for (int i = 0; i < 6; ++i) drawn.push_back(r.get());
  EXPECT_TRUE(r.empty());
  std::sort(drawn.begin(), drawn.end());
  EXPECT_EQ(drawn, std::vector<int>({4, 5, 6, 7, 8, 9}));
  // The empty pool is refilled with all six values before this draw, so five remain.
  const int again = r.get();  // refilled
  EXPECT_GE(again, 4);
  EXPECT_LE(again, 9);
  EXPECT_EQ(r.left(), 5u);

  Random::UnrepeatedRandomizer copy(r);
  EXPECT_EQ(copy.left(), 5u);
  r.reset();
  EXPECT_EQ(r.left(), 6u);
  copy = r;
  EXPECT_EQ(copy.left(), 6u);
}

}  // namespace
