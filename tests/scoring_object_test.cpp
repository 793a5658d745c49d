// Scoring objects against scores worked out by hand, their normalisation answers and the
// edge cases: empty vectors, identical vectors, rounding past 1, KL against nothing.
#include <cfloat>
#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "loop-closure/BoW/ScoringObject.h"

namespace {

using BoW::BowVector;

BowVector vec(std::initializer_list<std::pair<const BoW::WordId, double>> e) {
  BowVector v;
  for (const auto& p : e) v[p.first] = p.second;
  return v;
}

// v = {1: .5, 3: .3, 7: .2}, w = {3: .6, 5: .1, 7: .3}; common words 3 and 7.
const BowVector kV = vec({{1, 0.5}, {3, 0.3}, {7, 0.2}});
const BowVector kW = vec({{3, 0.6}, {5, 0.1}, {7, 0.3}});

struct Case {
  const char* name;
  std::shared_ptr<BoW::GeneralScoring> scoring;
  double v_w;  // score(kV, kW)
  bool must;
  BoW::LNorm norm;
};

TEST(ScoringObject, ScoresMatchHandComputedValues) {
  const double ln = std::log(0.5);
  const Case cases[] = {
      // −½ [(|.3−.6| − .3 − .6) + (|.2−.3| − .2 − .3)] = −½ (−0.6 − 0.4)
      {"L1", std::make_shared<BoW::L1Scoring>(), 0.5, true, BoW::L1},
      // s = .18 + .06 = .24; 1 − sqrt(.76)
      {"L2", std::make_shared<BoW::L2Scoring>(), 1.0 - std::sqrt(0.76), true, BoW::L2},
      // 2 (.18 / .9 + .06 / .5) = 2 (.2 + .12)
      {"ChiSquare", std::make_shared<BoW::ChiSquareScoring>(), 0.64, true, BoW::L1},
      // word 1 absent from w: .5 (ln .5 − ln ε); then .3 ln(.3/.6) + .2 ln(.2/.3)
      {"KL", std::make_shared<BoW::KLScoring>(),
       0.5 * (ln - std::log(DBL_EPSILON)) + 0.3 * ln + 0.2 * std::log(2.0 / 3.0), true, BoW::L1},
      {"Bhattacharyya", std::make_shared<BoW::BhattacharyyaScoring>(), std::sqrt(0.18) + std::sqrt(0.06), true, BoW::L1},
      {"DotProduct", std::make_shared<BoW::DotProductScoring>(), 0.24, false, BoW::L1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(c.scoring->score(kV, kW), c.v_w, 1e-14);
    BoW::LNorm norm = c.norm == BoW::L1 ? BoW::L2 : BoW::L1;  // the other one, so a write shows
    EXPECT_EQ(c.scoring->mustNormalize(norm), c.must);
    EXPECT_EQ(norm, c.norm);
    EXPECT_EQ(c.scoring->score(BowVector(), kW), 0.0);
    if (std::string(c.name) != "KL") {  // KL of v against w without v's words: next test
      EXPECT_EQ(c.scoring->score(kV, BowVector()), 0.0);
      EXPECT_EQ(c.scoring->score(kV, vec({{2, 0.5}, {9, 0.5}})), 0.0);  // no common word
    }
  }
}

TEST(ScoringObject, LogEpsIsTheLogOfDoubleEpsilon) {
  EXPECT_EQ(BoW::GeneralScoring::LOG_EPS, std::log(DBL_EPSILON));
  EXPECT_NEAR(BoW::GeneralScoring::LOG_EPS, -36.04365338911715, 1e-13);
}

TEST(ScoringObject, KlAgainstNothingSumsEveryNonZeroWordAgainstEpsilon) {
  const BowVector v = vec({{1, 0.5}, {3, 0.0}, {7, 0.5}});
  const double expected = 2 * 0.5 * (std::log(0.5) - std::log(DBL_EPSILON));
  EXPECT_NEAR(BoW::KLScoring().score(v, BowVector()), expected, 1e-13);
  // The same words missing from a non-empty w count alike, zero values included (they add 0).
  EXPECT_NEAR(BoW::KLScoring().score(v, vec({{9, 1.0}})), expected, 1e-13);
  EXPECT_NEAR(BoW::KLScoring().score(v, vec({{0, 1.0}, {9, 1.0}})), expected, 1e-13);
  EXPECT_TRUE(std::isfinite(BoW::KLScoring().score(v, vec({{5, 1.0}}))));
  EXPECT_EQ(BoW::KLScoring().score(BowVector(), v), 0.0);
}

TEST(ScoringObject, IdenticalNormalisedVectorsScoreBest) {
  BowVector a = vec({{2, 0.1}, {4, 0.6}, {8, 0.3}});
  EXPECT_NEAR(BoW::L1Scoring().score(a, a), 1.0, 1e-15);
  EXPECT_NEAR(BoW::ChiSquareScoring().score(a, a), 1.0, 1e-15);
  EXPECT_NEAR(BoW::BhattacharyyaScoring().score(a, a), 1.0, 1e-15);
  EXPECT_EQ(BoW::KLScoring().score(a, a), 0.0);
  a.normalize(BoW::L2);
  EXPECT_NEAR(BoW::L2Scoring().score(a, a), 1.0, 1e-7);
}

TEST(ScoringObject, L2ReturnsExactlyOneWhenRoundingPushesTheProductPastOne) {
  const BowVector a = vec({{1, 1.0 + 1e-12}});
  EXPECT_EQ(BoW::L2Scoring().score(a, a), 1.0);
  const BowVector b = vec({{1, 1.0}});
  EXPECT_EQ(BoW::L2Scoring().score(b, b), 1.0);
}

TEST(ScoringObject, ChiSquareSkipsWordsWhoseValuesSumToZero) {
  const BowVector a = vec({{1, 0.5}, {2, 0.5}});
  const BowVector b = vec({{1, -0.5}, {2, 0.5}});
  EXPECT_DOUBLE_EQ(BoW::ChiSquareScoring().score(a, b), 2 * (0.25 / 1.0));
}

}  // namespace
