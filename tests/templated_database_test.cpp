// Image database: every query variant against a brute-force scoring of all entries with the
// same scoring object, the max_id and max_results rules, deletion (with and without the direct
// index), the common-word threshold, and the text form with its checks.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "loop-closure/BoW/TemplatedDatabase.h"
#include "loop-closure/BoWUtils/Random.h"
#include "support/bow_files.h"
#include "support/bow_images.h"
#include "support/log_capture.h"

namespace {

using BoW::BowVector;
using BoW::BriefDatabase;
using BoW::BriefVocabulary;
using BoW::EntryId;
using BoW::FeatureVector;
using BoW::QueryResults;
using BoW::ScoringType;
using mirtal_test::Descriptors;
using mirtal_test::LogCapture;
namespace levels = ros::console::levels;

// The tests address entries 12, 20, 29 and 30 by number, so the count has to stay above 30.
const int kEntries = 40;

// Descriptors of generated images and a vocabulary trained on some of them.
struct Scene {
  std::vector<Descriptors> entries;  // one image per entry
  std::vector<Descriptors> queries;  // other images
  BriefVocabulary voc;
};

// Built on first use and shared by the tests of the process. The object is not freed, which leaves
// no destruction order to mind at exit. Callers get it const and copy the vocabulary before
// changing it.
const Scene& scene() {
  static Scene* s = [] {
    auto* out = new Scene;
    const std::vector<Descriptors> training = mirtal_test::trainingSet(8, 500, 320, 240, 300);
    BoWUtils::Random::SeedRandOnce(1);
    BoWUtils::Random::SeedRand(11);
    EXPECT_TRUE(out->voc.create(training, 6, 3, BoW::TF_IDF, BoW::L1_NORM));
    // Entries: new images, and every fifth one a noisy copy of another, so that some entries
    // are much alike and scores spread.
    std::mt19937 rng(3);
    out->entries = mirtal_test::trainingSet(kEntries, 600, 240, 180, 150);
    // Entries 5, 10, ..., 35 become copies of 2, 7, ..., 32. The source index e − 3 is never a
    // multiple of 5, so no copy is made from a copy; entry 15, for example, resembles entry 12.
    for (int e = 5; e < kEntries; e += 5) {
      Descriptors copy;
      for (const auto& d : out->entries[e - 3]) copy.push_back(mirtal_test::perturbed(d, 0.05, rng));
      out->entries[e] = copy;
    }
    out->queries = mirtal_test::trainingSet(3, 700, 240, 180, 150);
    // Lands at index 3 behind the three generated queries: an exact duplicate of entry 12, which
    // gives one query a perfect match in the database.
    out->queries.push_back(out->entries[12]);
    return out;
  }();
  return *s;
}

// Works on a copy of the shared vocabulary, so changing scoring and weighting does not reach other
// tests. With n = 0 it returns an empty database with a usable vocabulary.
std::unique_ptr<BriefDatabase> makeDatabase(ScoringType scoring, BoW::WeightingType weighting, bool use_di = true,
                                            int n = kEntries) {
  testing::internal::CaptureStdout();  // the copies' message
  BriefVocabulary voc = scene().voc;
  voc.setScoringType(scoring);
  voc.setWeightingType(weighting);
  std::unique_ptr<BriefDatabase> db(new BriefDatabase(voc, use_di, 1));
  // The capture ends here because gtest allows one stdout capture at a time; whatever adding the
  // entries prints stays visible.
  testing::internal::GetCapturedStdout();
  for (int e = 0; e < n; ++e) {
    BowVector v;
    FeatureVector fv;
    db->getVocabulary()->transform(scene().entries[e], v, fv, 1);
    // Ids must run 0, 1, 2, ... so that an id doubles as the index into scene().entries; the other
    // tests rely on this. EXPECT is used because a fatal ASSERT needs a function returning void.
    EXPECT_EQ(db->add(v, fv), static_cast<EntryId>(e));
  }
  return db;
}

BowVector vectorOf(const BriefDatabase& db, const Descriptors& d) {
  BowVector v;
  db.getVocabulary()->transform(d, v);
  return v;
}

int commonWords(const BowVector& a, const BowVector& b) {
  int n = 0;
  for (const auto& e : a) n += b.count(e.first) ? 1 : 0;
  return n;
}

// A type without a case gives nullptr, which the parameterised test would dereference, so a new
// scoring in kVariants needs its case here first.
std::unique_ptr<BoW::GeneralScoring> scoringObject(ScoringType t) {
  switch (t) {
    case BoW::L1_NORM: return std::unique_ptr<BoW::GeneralScoring>(new BoW::L1Scoring);
    case BoW::L2_NORM: return std::unique_ptr<BoW::GeneralScoring>(new BoW::L2Scoring);
    case BoW::CHI_SQUARE: return std::unique_ptr<BoW::GeneralScoring>(new BoW::ChiSquareScoring);
    case BoW::KL: return std::unique_ptr<BoW::GeneralScoring>(new BoW::KLScoring);
    case BoW::BHATTACHARYYA: return std::unique_ptr<BoW::GeneralScoring>(new BoW::BhattacharyyaScoring);
    case BoW::DOT_PRODUCT: return std::unique_ptr<BoW::GeneralScoring>(new BoW::DotProductScoring);
  }
  return nullptr;
}

struct Variant {
  const char* name;
  ScoringType scoring;
  BoW::WeightingType weighting;
};

const Variant kVariants[] = {
    {"L1", BoW::L1_NORM, BoW::TF_IDF},
    {"L2", BoW::L2_NORM, BoW::TF_IDF},
    {"ChiSquare", BoW::CHI_SQUARE, BoW::TF_IDF},
    {"KL", BoW::KL, BoW::TF_IDF},
    {"Bhattacharyya", BoW::BHATTACHARYYA, BoW::TF_IDF},
    {"DotProduct", BoW::DOT_PRODUCT, BoW::TF_IDF},
    {"DotProductBinary", BoW::DOT_PRODUCT, BoW::BINARY},
};

class DatabaseQuery : public testing::TestWithParam<Variant> {};

// Brute force: every entry below max_id that shares a word with the query (at least
// MIN_COMMON_WORDS for chi-square and Bhattacharyya), scored by the scoring object on the two
// whole vectors; with BINARY weighting the dot product counts the common words.
TEST_P(DatabaseQuery, MatchesBruteForceScoringOfEveryEntry) {
  const Variant& p = GetParam();
  std::unique_ptr<BriefDatabase> db = makeDatabase(p.scoring, p.weighting);
  const auto scoring = scoringObject(p.scoring);
  std::vector<BowVector> stored;
  // Recomputes the vectors with the same vocabulary, so stored[e] equals what entry e was added
  // with, and the reference needs nothing from the index under test.
  for (const Descriptors& d : scene().entries) stored.push_back(vectorOf(*db, d));
  // KL is a divergence: smaller means more alike, so its results are expected in ascending order,
  // the others in descending order.
  const bool lower_is_better = (p.scoring == BoW::KL);
  const int min_common = (p.scoring == BoW::CHI_SQUARE || p.scoring == BoW::BHATTACHARYYA) ? BoW::MIN_COMMON_WORDS : 1;

  for (const Descriptors& qd : scene().queries) {
    const BowVector q = vectorOf(*db, qd);
    // −1 means no limit, 30 admits ids 0 to 29, and 1 admits entry 0 alone. For 0 and −2 no id
    // satisfies e < max_id, so expected is empty and the query must return nothing.
    for (int max_id : {-1, 30, 1, 0, -2}) {
      SCOPED_TRACE("max_id " + std::to_string(max_id));
      std::map<EntryId, double> expected;
      for (int e = 0; e < kEntries; ++e) {
        if (!(max_id == -1 || e < max_id)) continue;
        const int c = commonWords(q, stored[e]);
        if (c < min_common) continue;
        expected[e] = (p.weighting == BoW::BINARY && p.scoring == BoW::DOT_PRODUCT) ? c : scoring->score(q, stored[e]);
      }
      if (max_id == -1) {
        EXPECT_GE(expected.size(), 10u);  // the comparison below has something to compare
      }
      QueryResults ret;
      // A limit of 0 asks for every match, which makes the size comparison below meaningful.
      db->query(q, ret, 0, max_id);
      ASSERT_EQ(ret.size(), expected.size());
      for (size_t i = 0; i < ret.size(); ++i) {
        // Checked before indexing, because operator[] on the map would insert a missing id with
        // score 0.
        ASSERT_TRUE(expected.count(ret[i].Id)) << ret[i].Id;
        // The tolerance is relative for scores above 1 and absolute below: 5e-11 for a score of
        // 50, 1e-12 for 0.3.
        EXPECT_NEAR(ret[i].Score, expected[ret[i].Id], 1e-12 * std::max(1.0, std::fabs(expected[ret[i].Id])))
            << "entry " << ret[i].Id;
        if (i > 0) {
          if (lower_is_better) {
            EXPECT_LE(ret[i - 1].Score, ret[i].Score);
          } else {
            EXPECT_GE(ret[i - 1].Score, ret[i].Score);
          }
        }
        if (p.scoring == BoW::CHI_SQUARE || p.scoring == BoW::BHATTACHARYYA) {
          EXPECT_EQ(ret[i].nWords, commonWords(q, stored[ret[i].Id]));
        }
      }

      // Cut to the best three: the same scores as the first three of the whole answer.
      QueryResults best;
      db->query(q, best, 3, max_id);
      ASSERT_EQ(best.size(), std::min<size_t>(3, ret.size()));
      // Comparing scores instead of ids leaves tied entries free to swap places.
      for (size_t i = 0; i < best.size(); ++i) EXPECT_NEAR(best[i].Score, ret[i].Score, 1e-12);
      QueryResults all;
      db->query(q, all, -4, max_id);
      EXPECT_EQ(all.size(), ret.size());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, DatabaseQuery, testing::ValuesIn(kVariants),
                         [](const testing::TestParamInfo<Variant>& i) { return std::string(i.param.name); });

TEST(TemplatedDatabase, AnEntryIsItsOwnBestMatch) {
  for (const Variant& p : kVariants) {
    SCOPED_TRACE(p.name);
    std::unique_ptr<BriefDatabase> db = makeDatabase(p.scoring, p.weighting);
    QueryResults ret;
    db->query(vectorOf(*db, scene().entries[12]), ret, 1, -1);
    ASSERT_EQ(ret.size(), 1u);
    // A raw dot product can favour another entry: q = (0.5, 0.5) scores 0.5 with itself but 0.75
    // with (1, 0.5). For that scoring the test checks just that one result comes back.
    if (p.scoring != BoW::DOT_PRODUCT) {
      EXPECT_EQ(ret[0].Id, 12u);
    }
  }
}

// Sums query and entry weights over their common words and compares them with the fields of each
// result. A common entry sum sd of 0.6, for example, gives an expected score of 2 · 0.6 / 1.6 =
// 0.75.
TEST(TemplatedDatabase, ChiSquareFieldsCarryTheCommonWordSums) {
  std::unique_ptr<BriefDatabase> db = makeDatabase(BoW::CHI_SQUARE, BoW::TF_IDF);
  const BowVector q = vectorOf(*db, scene().queries[3]);
  QueryResults ret;
  db->query(q, ret, 0, -1);
  ASSERT_FALSE(ret.empty());
  for (const BoW::Result& r : ret) {
    const BowVector w = vectorOf(*db, scene().entries[r.Id]);
    double sq = 0, sd = 0;
    for (const auto& e : q) {
      if (w.count(e.first)) {
        sq += e.second;
        sd += w.at(e.first);
      }
    }
    EXPECT_NEAR(r.sumCommonVi, sq, 1e-12);
    EXPECT_NEAR(r.sumCommonWi, sd, 1e-12);
    EXPECT_NEAR(r.expectedChiScore, 2 * sd / (1 + sd), 1e-12);
    EXPECT_EQ(r.chiScore, r.Score);
  }
}

TEST(TemplatedDatabase, QueryBeforeAnyEntryReturnsNothing) {
  std::unique_ptr<BriefDatabase> db = makeDatabase(BoW::L1_NORM, BoW::TF_IDF, true, 0);
  QueryResults ret;
  // Leaves a stale result in the list so that the test fails if query() does not clear its output.
  ret.push_back(BoW::Result(3, 1.0));
  db->query(vectorOf(*db, scene().queries[0]), ret, 10, -1);
  EXPECT_TRUE(ret.empty());
  EXPECT_EQ(db->size(), 0u);
}

TEST(TemplatedDatabase, MaxIdThirtyAdmitsEntryTwentyNineNotThirty) {
  std::unique_ptr<BriefDatabase> db = makeDatabase(BoW::L1_NORM, BoW::TF_IDF);
  QueryResults ret;
  // Entry 30 would be its own best match if it were admitted, so its absence shows that the bound
  // is exclusive.
  db->query(vectorOf(*db, scene().entries[30]), ret, 0, 30);
  ASSERT_FALSE(ret.empty());
  for (const auto& r : ret) EXPECT_LT(r.Id, 30u);
  db->query(vectorOf(*db, scene().entries[29]), ret, 1, 30);
  ASSERT_EQ(ret.size(), 1u);
  EXPECT_EQ(ret[0].Id, 29u);
}

TEST(TemplatedDatabase, ChiSquareAndBhattacharyyaDropEntriesSharingFourWords) {
  for (ScoringType t : {BoW::CHI_SQUARE, BoW::BHATTACHARYYA}) {
    std::unique_ptr<BriefDatabase> db = makeDatabase(t, BoW::TF_IDF, true, 0);
    ASSERT_GE(db->getVocabulary()->size(), 12u);
    BowVector q, four, five;
    // The vector four shares words 0 to 3 with the query and adds word 11, which the query lacks.
    // It holds five words in total, so its common count of 4, not its size, excludes it. The
    // vector five shares words 5 to 9 and just reaches the threshold.
    for (BoW::WordId w = 0; w < 10; ++w) q[w] = 0.1;
    for (BoW::WordId w = 0; w < 4; ++w) four[w] = 0.25;
    for (BoW::WordId w = 5; w < 10; ++w) five[w] = 0.2;
    four[11] = 0.5;
    db->add(four, FeatureVector());
    db->add(five, FeatureVector());
    QueryResults ret;
    db->query(q, ret, 0, -1);
    ASSERT_EQ(ret.size(), 1u);
    EXPECT_EQ(ret[0].Id, 1u);
    EXPECT_EQ(ret[0].nWords, 5);
  }
}

TEST(TemplatedDatabase, AddKeepsFeatureVectorsOnlyWithTheDirectIndex) {
  for (bool use_di : {true, false}) {
    SCOPED_TRACE(use_di);
    std::unique_ptr<BriefDatabase> db = makeDatabase(BoW::L1_NORM, BoW::TF_IDF, use_di, 5);
    EXPECT_EQ(db->usingDirectIndex(), use_di);
    EXPECT_EQ(db->getDirectIndexLevels(), 1);
    for (EntryId e = 0; e < 5; ++e) {
      BowVector v;
      FeatureVector fv;
      db->getVocabulary()->transform(scene().entries[e], v, fv, 1);
      // An empty vector would make both arms of the comparison below equal and the test void.
      ASSERT_FALSE(fv.empty());
      EXPECT_EQ(db->retrieveFeatures(e), use_di ? fv : FeatureVector());
    }
  }
}

TEST(TemplatedDatabase, RetrieveFeaturesOfAnIdNotBelowSizeStops) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  std::unique_ptr<BriefDatabase> db = makeDatabase(BoW::L1_NORM, BoW::TF_IDF, true, 3);
  // With three entries, 3 is the first id past the end. The expected text is a regular expression,
  // hence the escaped parentheses.
  EXPECT_DEATH(db->retrieveFeatures(3), "id < size\\(\\)");
}

// Deletion, with the direct index (from the stored vector) and without it (the whole index is
// searched): the entry is never returned again, its id not reused, the size unchanged; a
// second deletion changes nothing.
TEST(TemplatedDatabase, DeletedEntryIsNeverReturnedAndKeepsItsId) {
  for (bool use_di : {true, false}) {
    SCOPED_TRACE(use_di);
    std::unique_ptr<BriefDatabase> db = makeDatabase(BoW::L1_NORM, BoW::TF_IDF, use_di);
    const BowVector q = vectorOf(*db, scene().entries[12]);
    QueryResults before;
    db->query(q, before, 0, -1);
    // Entry 12 must rank first, because the comparison after deletion relies on it leaving from
    // the front.
    ASSERT_EQ(before[0].Id, 12u);

    db->delete_entry(12);
    EXPECT_EQ(db->size(), static_cast<unsigned>(kEntries));
    EXPECT_TRUE(db->retrieveFeatures(12).empty());
    QueryResults after;
    db->query(q, after, 0, -1);
    ASSERT_EQ(after.size(), before.size() - 1);
    for (size_t i = 0; i < after.size(); ++i) {
      EXPECT_NE(after[i].Id, 12u);
      // With rank 0 gone, the others move up one place, so after[0] is matched with before[1].
      // Scores are compared exactly: deletion must not change any.
      EXPECT_EQ(after[i].Score, before[i + 1].Score);
    }

    db->delete_entry(12);
    QueryResults again;
    db->query(q, again, 0, -1);
    ASSERT_EQ(again.size(), after.size());
    for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].Score, after[i].Score);

    EXPECT_EQ(db->add(q, FeatureVector()), static_cast<EntryId>(kEntries));
    EXPECT_EQ(db->size(), static_cast<unsigned>(kEntries + 1));
  }
}

TEST(TemplatedDatabase, DeletingAnIdNeverAddedIsRefused) {
  std::unique_ptr<BriefDatabase> db = makeDatabase(BoW::L1_NORM, BoW::TF_IDF, true, 3);
  // Starts after the entries are added, so the log holds what delete_entry() reports and can be
  // compared as a whole.
  LogCapture log(levels::Error);
  db->delete_entry(3);
  EXPECT_EQ(log.texts(levels::Error),
            std::vector<std::string>{"database: delete_entry(3) of 3 entries; no such entry, nothing deleted"});
  EXPECT_EQ(db->size(), 3u);
}

// ---------------------------------------------------------------------------------------------
// Text form

std::string saved(const BriefDatabase& db) {
  // In memory mode the name ".yml" selects the format and no file is written.
  cv::FileStorage out(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  db.save(out);
  return out.releaseAndGetString();
}

TEST(TemplatedDatabase, TextFormRoundTripAnswersAlikeAndLoadedEntriesCanBeDeleted) {
  for (bool use_di : {true, false}) {
    SCOPED_TRACE(use_di);
    std::unique_ptr<BriefDatabase> db = makeDatabase(BoW::L2_NORM, BoW::TF_IDF, use_di);
    // Deleting before saving puts a gap at id 7 that the text form has to carry.
    db->delete_entry(7);
    const std::string text = saved(*db);

    BriefDatabase loaded;
    cv::FileStorage in(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    ASSERT_TRUE(loaded.load(in));
    EXPECT_EQ(loaded.size(), db->size());
    EXPECT_EQ(loaded.usingDirectIndex(), use_di);
    EXPECT_EQ(loaded.getDirectIndexLevels(), 1);
    ASSERT_EQ(loaded.getVocabulary()->size(), db->getVocabulary()->size());
    EXPECT_EQ(loaded.getVocabulary()->getScoringType(), BoW::L2_NORM);
    for (EntryId e = 0; e < db->size(); ++e) EXPECT_EQ(loaded.retrieveFeatures(e), db->retrieveFeatures(e));

    for (const Descriptors& qd : scene().queries) {
      const BowVector q = vectorOf(*db, qd);
      // Exact equality requires the text form to preserve vocabulary weights to the last digit;
      // the score comparison below demands the same of entry weights.
      EXPECT_EQ(vectorOf(loaded, qd), q);
      QueryResults a, b;
      db->query(q, a, 0, -1);
      loaded.query(q, b, 0, -1);
      ASSERT_EQ(a.size(), b.size());
      for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].Score, b[i].Score);
    }

    const BowVector q = vectorOf(loaded, scene().entries[20]);
    // Deletes an entry that came through load(), which checks that the state deletion depends on
    // was rebuilt.
    loaded.delete_entry(20);
    QueryResults ret;
    loaded.query(q, ret, 0, -1);
    for (const auto& r : ret) EXPECT_NE(r.Id, 20u);
  }
}

TEST(TemplatedDatabase, ThousandsOfEntriesAreScoredAsAFewAre) {
  // Up to 4096 entries the per-entry sums are laid out without looking at the rows first;
  // beyond, the rows are measured first. Either way every entry sharing a word gets its L1
  // score, and the order and cut are the same.
  mirtal_test::writeFile(mirtal_test::scratchPath("many.voc"), mirtal_test::smallTree().bytes());
  const BriefVocabulary small(mirtal_test::scratchPath("many.voc"));
  ASSERT_EQ(small.getScoringType(), BoW::L1_NORM);
  const BoW::L1Scoring l1;
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> weight(0.0, 1.0);
  // 4096 and 4097 sit on either side of the switch between the two layouts.
  for (int n : {300, 4096, 4097, 5000}) {
    SCOPED_TRACE(std::to_string(n) + " entries");
    BriefDatabase db(small, false, 0);
    std::vector<BowVector> stored;
    for (int e = 0; e < n; ++e) {
      BowVector v;
      // A word is kept with probability 2/3, so about 1/9 of the entries hold neither word 0 nor
      // word 2 and must be missing from the answers.
      for (BoW::WordId w = 0; w < small.size(); ++w)
        if (rng() % 3 != 0) v.addWeight(w, weight(rng));
      v.normalize(BoW::L1);
      db.add(v, FeatureVector());
      stored.push_back(v);
    }
    BowVector q;
    q.addWeight(0, 0.3);
    q.addWeight(2, 0.7);
    // n − 20 cuts off the last 20 ids: for n = 4097, ids 0 to 4076 remain. With 7, fewer results
    // remain than the later cut of 50, so std::min takes ret.size().
    for (int max_id : {-1, n - 20, 7}) {
      QueryResults ret;
      db.query(q, ret, 0, max_id);
      size_t expected = 0;
      for (int e = 0; e < n; ++e) expected += (max_id == -1 || e < max_id) && (stored[e].count(0) || stored[e].count(2));
      ASSERT_EQ(ret.size(), expected);
      for (size_t i = 0; i < ret.size(); ++i) {
        ASSERT_NEAR(ret[i].Score, l1.score(q, stored[ret[i].Id]), 1e-12) << "entry " << ret[i].Id;
        if (i > 0) {
          ASSERT_GE(ret[i - 1].Score, ret[i].Score);
        }
      }
      QueryResults best;
      db.query(q, best, 50, max_id);
      ASSERT_EQ(best.size(), std::min<size_t>(50, ret.size()));
      for (size_t i = 0; i < best.size(); ++i) EXPECT_EQ(best[i].Id, ret[i].Id);
    }
  }
}

TEST(TemplatedDatabase, LoadedEntriesWithHugeIdsAreAnsweredFromTheRowsAlone) {
  // A database whose count says two billion entries, of which one, the last, is in the rows:
  // a query costs what its rows hold, and the entry comes back.
  mirtal_test::writeFile(mirtal_test::scratchPath("huge.voc"), mirtal_test::smallTree().bytes());
  const BriefVocabulary small(mirtal_test::scratchPath("huge.voc"));
  cv::FileStorage out(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  small.save(out);
  out << "database" << "{" << "nEntries" << 2000000000 << "usingDI" << 0 << "diLevels" << 0;
  out << "invertedIndex" << "[";
  for (int w = 0; w < 4; ++w) {
    out << "[";
    if (w == 2) out << "{:" << "imageId" << 1999999999 << "weight" << 1.0 << "}";
    out << "]";
  }
  out << "]" << "directIndex" << "[" << "]" << "}";
  cv::FileStorage in(out.releaseAndGetString(), cv::FileStorage::READ | cv::FileStorage::MEMORY);
  BriefDatabase db;
  ASSERT_TRUE(db.load(in));
  EXPECT_EQ(db.size(), 2000000000u);
  BowVector q;
  q[2] = 1.0;
  QueryResults ret;
  db.query(q, ret, 0, -1);
  ASSERT_EQ(ret.size(), 1u);
  EXPECT_EQ(ret[0].Id, 1999999999u);
  // Query and entry are both {2: 1.0}, so the L1 score is 1 − 0.5 · |1 − 1| = 1 exactly.
  EXPECT_EQ(ret[0].Score, 1.0);
  db.delete_entry(1999999999);
  db.query(q, ret, 0, -1);
  EXPECT_TRUE(ret.empty());
}

// Each case breaks one fragment of a valid text, loads it into a database with other content, and
// checks for failure, a fitting error and unchanged answers.
TEST(TemplatedDatabase, TextLoaderRefusesBadFormsAndKeepsTheDatabase) {
  // A database on the small hand-made tree (4 words) with two entries.
  mirtal_test::writeFile(mirtal_test::scratchPath("db_small.voc"), mirtal_test::smallTree().bytes());
  const BriefVocabulary small(mirtal_test::scratchPath("db_small.voc"));
  const auto build = [&](bool use_di) {
    testing::internal::CaptureStdout();
    std::unique_ptr<BriefDatabase> db(new BriefDatabase(small, use_di, 1));
    testing::internal::GetCapturedStdout();
    for (int n : {mirtal_test::kA1a, mirtal_test::kB}) {
      BowVector v;
      FeatureVector fv;
      small.transform({mirtal_test::smallTreeDescriptor(n)}, v, fv, 1);
      db->add(v, fv);
    }
    return db;
  };
  const std::string good = saved(*build(true));
  const std::string good_no_di = saved(*build(false));

  struct Case {
    const char* name;
    bool from_no_di;
    std::string from, to;
    const char* message;
  };
  // The expected messages follow from the edits: with nEntries cut to 1, the second entry's image
  // id 1 falls outside [0, 1); removing one empty row leaves 3 for 4 words; switching usingDI on
  // over a text saved without the direct index leaves 0 direct entries for 2.
  const Case cases[] = {
      {"negative entry count", false, "nEntries: 2", "nEntries: -1", "negative entry count -1"},
      {"image id past the entries", false, "nEntries: 2", "nEntries: 1", "inverted row 0: image id 1 outside [0, 1)"},
      {"negative image id", false, "imageId:1", "imageId:-3", "image id -3 outside [0, 2)"},
      {"row missing", false, "      -\n         []\n", "", "inverted index has 3 rows, the vocabulary 4 words"},
      {"direct index shorter than the entries", true, "usingDI: 0", "usingDI: 1", "direct index has 0 entries, nEntries is 2"},
      {"weight not a number", false, "weight:1. }", "weight:x }", "needs an integer imageId and a number weight"},
      {"entry count not an integer", false, "nEntries: 2", "nEntries: two", "must be integers"},
      {"no database map", false, "database:", "other:", "no map of that name"},
      {"no vocabulary", false, "vocabulary:", "vocabularyX:", "its vocabulary could not be loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.from_no_di ? good_no_di : good;
    const size_t at = text.find(c.from);
    // Stops if the saved layout no longer contains the fragment, since the case would then test
    // nothing. The replacement below changes the first occurrence alone.
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, c.from.size(), c.to);

    // Six entries and the scene's vocabulary differ from the text's two entries and four words, so
    // a partly applied load would show in the size checks.
    std::unique_ptr<BriefDatabase> db = makeDatabase(BoW::L1_NORM, BoW::TF_IDF, true, 6);
    const BowVector q = vectorOf(*db, scene().entries[2]);
    QueryResults before;
    db->query(q, before, 0, -1);

    LogCapture log(levels::Error);
    cv::FileStorage in(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    EXPECT_FALSE(db->load(in));
    bool found = false;
    for (const std::string& t : log.texts(levels::Error)) {
      // rfind(prefix, 0) == 0 tests that the line starts with the prefix. Further error lines are
      // tolerated as long as one matches both parts.
      if (t.rfind("database text form \"database\": ", 0) == 0 && t.find(c.message) != std::string::npos) found = true;
    }
    EXPECT_TRUE(found) << (log.texts(levels::Error).empty() ? "(none)" : log.texts(levels::Error).back());

    EXPECT_EQ(db->size(), 6u);
    EXPECT_EQ(db->getVocabulary()->size(), scene().voc.size());
    QueryResults after;
    db->query(q, after, 0, -1);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].Score, before[i].Score);
  }
}

}  // namespace
