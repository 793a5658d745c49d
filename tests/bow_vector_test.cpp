// Bag-of-words and feature vectors, results and result lists: updates, norms, printing and the
// dense text export.
#include <cmath>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "loop-closure/BoW/BowVector.h"
#include "loop-closure/BoW/FeatureVector.h"
#include "loop-closure/BoW/QueryResults.h"
#include "support/bow_files.h"

namespace {

using BoW::BowVector;
using BoW::FeatureVector;
using BoW::QueryResults;
using BoW::Result;

// Checks the entries, norms and text forms of word vectors, feature vectors and query results
// against exact values. printed() sends any of them through its stream operator into a string,
// while the saveM() output is read back from a scratch file and compared whole, blanks and line
// ends included. The move test works in two steps: compile-time checks that moves cannot throw,
// then an address comparison that shows a growing list really moved its elements.
template <class T>
std::string printed(const T& x) {
  std::ostringstream os;
  os << x;
  return os.str();
}

TEST(BowVector, AddWeightSumsAndAddIfNotExistKeepsTheFirst) {
  BowVector v;
  v.addWeight(4, 0.25);
  v.addWeight(4, 0.5);
  v.addWeight(1, 2.0);
  v.addIfNotExist(7, 1.5);
  v.addIfNotExist(7, 3.0);
  // Word 4 was created by addWeight, yet it counts as existing here, so 9.0 is dropped and 0.75
  // stays.
  v.addIfNotExist(4, 9.0);
  BowVector expected;
  expected[1] = 2.0;
  expected[4] = 0.75;
  expected[7] = 1.5;
  EXPECT_EQ(v, expected);
}

TEST(BowVector, NormalizeDividesByTheL1OrL2Norm) {
  // The L1 norm is |3| + |-4| = 7 and the L2 norm is sqrt(9 + 16) = 5, so the signs survive. A sum
  // without absolute values would give -1.
  BowVector v;
  v[2] = 3.0;
  v[5] = -4.0;
  BowVector l1 = v, l2 = v;
  l1.normalize(BoW::L1);
  l2.normalize(BoW::L2);
  EXPECT_DOUBLE_EQ(l1[2], 3.0 / 7.0);
  EXPECT_DOUBLE_EQ(l1[5], -4.0 / 7.0);
  EXPECT_DOUBLE_EQ(l2[2], 0.6);
  EXPECT_DOUBLE_EQ(l2[5], -0.8);
}

TEST(BowVector, NormalizeLeavesAllZeroAndEmptyVectorsUnchanged) {
  BowVector zero;
  // The norm is 0 here. Dividing by it would give not-a-number entries, which are unequal even to
  // themselves and would fail the comparison.
  zero[1] = 0.0;
  zero[3] = 0.0;
  for (BoW::LNorm n : {BoW::L1, BoW::L2}) {
    BowVector z = zero, e;
    z.normalize(n);
    e.normalize(n);
    EXPECT_EQ(z, zero);
    EXPECT_TRUE(e.empty());
  }
}

TEST(BowVector, PrintsEntriesAsAnglePairs) {
  BowVector v;
  EXPECT_EQ(printed(v), "");
  v[3] = 0.5;
  v[10] = 2;
  EXPECT_EQ(printed(v), "<3, 0.5>, <10, 2>");
}

TEST(BowVector, SaveMWritesTheVectorDenselyWithBlanks) {
  BowVector v;
  v[1] = 0.25;
  v[3] = 1.5;
  const std::string path = mirtal_test::scratchPath("bowvector.txt");
  // Length 5 covers the words 0 to 4: absent ones are written as 0, and a blank follows each
  // value, the last one too.
  v.saveM(path, 5);
  EXPECT_EQ(mirtal_test::readFile(path), "0 0.25 0 1.5 0 ");
  // Saving to the same path replaces the earlier, longer content.
  BowVector().saveM(path, 2);
  EXPECT_EQ(mirtal_test::readFile(path), "0 0 ");
}

TEST(FeatureVector, AddFeatureAppendsInOrderUnderEachNode) {
  FeatureVector fv;
  fv.addFeature(9, 4);
  fv.addFeature(2, 1);
  fv.addFeature(9, 0);
  // A repeated feature index is kept, and the list stays in order of insertion, not sorted.
  fv.addFeature(9, 4);
  ASSERT_EQ(fv.size(), 2u);
  EXPECT_EQ(fv[2], std::vector<unsigned int>({1}));
  EXPECT_EQ(fv[9], std::vector<unsigned int>({4, 0, 4}));
  EXPECT_EQ(printed(fv), "<2: [1]>, <9: [4, 0, 4]>");
  EXPECT_EQ(printed(FeatureVector()), "");
}

TEST(BowAndFeatureVector, MoveWithoutCopyingSoGrowingListsOfThemMoveToo) {
  // A list of them (the database's per-entry vectors) moves its elements when it grows only if
  // their move cannot throw; otherwise it copies every node of every vector.
  static_assert(std::is_nothrow_move_constructible<BoW::BowVector>::value, "BowVector move");
  static_assert(std::is_nothrow_move_constructible<BoW::FeatureVector>::value, "FeatureVector move");
  static_assert(std::is_nothrow_move_assignable<BoW::BowVector>::value, "BowVector move assignment");
  static_assert(std::is_nothrow_move_assignable<BoW::FeatureVector>::value, "FeatureVector move assignment");
  std::vector<BoW::FeatureVector> list(1);
  list[0].addFeature(7, 3);
  // This vector lives inside a map node. Moving the map hands the node over, so the address
  // survives; a copy would put it into a new node.
  const std::vector<unsigned int>* indices = &list[0].at(7);
  list.resize(list.capacity() + 1);  // reallocates
  ASSERT_EQ(list[0].at(7), std::vector<unsigned int>{3});
  EXPECT_EQ(&list[0].at(7), indices) << "the node was copied, not moved";

  BoW::BowVector a;
  a.addWeight(4, 0.5);
  BoW::BowVector b(a);  // copies stay copies
  BoW::BowVector c(std::move(a));
  EXPECT_EQ(b, c);
  EXPECT_EQ(c.at(4), 0.5);
}

TEST(QueryResults, ComparatorsAndPrinting) {
  // Results a and c tie on score and differ in id, which separates the strict comparison from the
  // one that accepts equality. The plain less-than goes by score: b is below a although its id is
  // larger.
  const Result a(3, 0.5), b(8, 0.25), c(1, 0.5);
  EXPECT_TRUE(Result::gt(a, b));
  EXPECT_FALSE(Result::gt(a, c));
  EXPECT_TRUE(Result::geq(a, c));
  EXPECT_TRUE(Result::ltId(c, a));
  EXPECT_TRUE(b < a);
  EXPECT_EQ(printed(a), "<EntryId: 3, Score: 0.5>");

  QueryResults r;
  r.push_back(a);
  EXPECT_EQ(printed(r), "1 result:\n<EntryId: 3, Score: 0.5>");
  r.push_back(b);
  EXPECT_EQ(printed(r), "2 results:\n<EntryId: 3, Score: 0.5>\n<EntryId: 8, Score: 0.25>");
  // The line break after the count is there even without entries, whereas no break follows the
  // last entry.
  EXPECT_EQ(printed(QueryResults()), "0 results:\n");

  const std::string path = mirtal_test::scratchPath("results.txt");
  r.saveM(path);
  EXPECT_EQ(mirtal_test::readFile(path), "3 0.5\n8 0.25\n");
}

}  // namespace
