// Loop-detection front on rendered views of the simulator's textured plane: a camera moves
// along the wall and comes back over the same places, one keyframe per step, with a pattern
// file and a small vocabulary made in the test. The detection sequence (no loop among the first
// 21 entries, none from a single query, the right old entry after two consistent queries),
// geometric rejection of a candidate whose appearance matches and geometry does not, erased
// entries, and the detector's islands, temporal window, ratio matching and fundamental check
// on hand-made inputs.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loop-closure/keyframe.h"
#include "loop-closure/loop_closure.h"
#include "support/log_capture.h"
#include "support/plane_views.h"

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using Descriptor = BoW::FBrief::TDescriptor;
using LoopDetect::DetectionResult;

// One keyframe of the sequence: its camera pose and BRIEF keypoints and descriptors.
struct Entry {
  Matrix3d R_w_c;
  Vector3d p_w_c;
  std::vector<cv::KeyPoint> keys;
  std::vector<Descriptor> descriptors;
};

// Out along the wall for 30 steps of 10 cm (y from −1.5 to 1.4), then back over the same
// places for 30 steps (y from 1.4 to −1.5), a little higher and turned otherwise. The camera
// sees about ±0.7 m of the wall, so entries more than 20 apart on the way out share nothing.
const int kOut = 30;
const int kEntries = 60;

Vector3d position(int e) {
  if (e < kOut) return Vector3d(2.0, -1.5 + 0.1 * e, 1.5);
  const int j = e - kOut;
  return Vector3d(2.03, 1.4 - 0.1 * j, 1.55);
}
Matrix3d rotation(int e) {
  if (e < kOut) return mirtal_test::lookAtPlane(0.03 * std::sin(e), 0.02 * std::cos(e), 0.01 * std::sin(0.5 * e));
  return mirtal_test::lookAtPlane(-0.04 + 0.02 * std::sin(e), 0.03, -0.02);
}

// Data shared by the tests: rendered once.
struct Sequence {
  Sequence() {
    pattern = dir.file("brief_pattern.yml");
    mirtal_test::writePatternFile(pattern);
    calibration = dir.write("camera.yaml", mirtal_test::calibrationYaml(mirtal_test::planeCameraParameters()));

    // Vocabulary: views of the wall from elsewhere (nearer, farther, lower, turned).
    std::vector<cv::Mat> training;
    for (int i = 0; i < 12; i++) {
      const Vector3d p(1.6 + 0.05 * (i % 4), -1.6 + 0.3 * i, 0.8 + 0.2 * (i % 5));
      training.push_back(views.render(mirtal_test::lookAtPlane(0.1 * std::sin(i), -0.08, 0.05 * i), p));
    }
    vocabulary = dir.file("vocabulary.bin");
    mirtal_test::writeVocabularyFile(vocabulary, pattern, training, 10, 4, 500);

    // The finely textured wall gives some 4000 corners a view; like a tracker's budget, each
    // keyframe keeps the 800 strongest.
    const BriefExtractor extractor(pattern);
    for (int e = 0; e < kEntries; e++) {
      Entry entry;
      entry.R_w_c = rotation(e);
      entry.p_w_c = position(e);
      std::vector<cv::KeyPoint> keys;
      std::vector<Descriptor> descriptors;
      extractor(views.render(entry.R_w_c, entry.p_w_c), {}, keys, descriptors);
      std::vector<size_t> order(keys.size());
      for (size_t i = 0; i < order.size(); i++) order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a].response > keys[b].response; });
      for (size_t i = 0; i < std::min<size_t>(800, order.size()); i++) {
        entry.keys.push_back(keys[order[i]]);
        entry.descriptors.push_back(descriptors[order[i]]);
      }
      entries.push_back(entry);
    }
  }

  static Sequence& get() {
    static Sequence s;
    return s;
  }

  mirtal_test::ScratchDir dir;
  mirtal_test::PlaneViews views;
  std::string pattern, calibration, vocabulary;
  std::vector<Entry> entries;
};

std::unique_ptr<LoopClosure> makeFront() {
  Sequence& s = Sequence::get();
  std::unique_ptr<LoopClosure> lc(new LoopClosure(s.vocabulary.c_str(), 640, 480));
  lc->initCameraModel(s.calibration);
  return lc;
}

double wallDistance(int a, int b) { return (position(a) - position(b)).norm(); }

// The best place entry e can close a loop with: the nearest entry more than 20 ids back.
double nearestAllowed(int e) {
  double best = 1e9;
  for (int id = 0; id < e - 20; id++) best = std::min(best, wallDistance(e, id));
  return best;
}
// The camera sees about ±0.7 m of the wall: views farther apart share nothing.
const double kNoOverlap = 1.45;

TEST(LoopClosure, ConstructorLoadsTheVocabularyAndSaysSo) {
  Sequence& s = Sequence::get();
  testing::internal::CaptureStdout();
  LoopClosure lc(s.vocabulary.c_str(), 640, 480);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "loop start load vocabulary\n loop closure init finish\n");
  EXPECT_EQ(lc.IMAGE_W, 640);
  EXPECT_EQ(lc.IMAGE_H, 480);
  EXPECT_EQ(lc.demo.m_vocfile, s.vocabulary);
  EXPECT_EQ(lc.demo.m_width, 640);
  EXPECT_EQ(lc.demo.m_height, 480);
  EXPECT_GT(lc.demo.voc.size(), 1000u) << "10 branches, 4 levels";
  EXPECT_EQ(lc.demo.detector.getDatabase()->getVocabulary()->size(), lc.demo.voc.size());

  const BriefLoopDetector::Parameters& p = lc.demo.detector.getParameters();
  EXPECT_EQ(p.image_rows, 480);
  EXPECT_EQ(p.image_cols, 640);
  EXPECT_TRUE(p.use_nss);
  EXPECT_EQ(p.alpha, 0.3f);
  EXPECT_EQ(p.k, 1);
  EXPECT_EQ(p.geom_check, LoopDetect::GEOM_DI);
  EXPECT_EQ(p.di_levels, 2);
  EXPECT_EQ(p.dislocal, 20);
  EXPECT_EQ(p.max_db_results, 50);
  EXPECT_EQ(p.min_nss_factor, 0.005f);
  EXPECT_EQ(p.min_matches_per_group, 1);
  EXPECT_EQ(p.max_intragroup_gap, 3);
  EXPECT_EQ(p.max_distance_between_groups, 3);
  EXPECT_EQ(p.max_distance_between_queries, 2);
  EXPECT_EQ(p.min_Fpoints, 12);
  EXPECT_EQ(p.max_ransac_iterations, 500);
  EXPECT_EQ(p.ransac_probability, 0.99);
  EXPECT_EQ(p.max_reprojection_error, 2.0);
  EXPECT_EQ(p.max_neighbor_ratio, 0.6);
  EXPECT_TRUE(lc.demo.detector.getDatabase()->usingDirectIndex());
  EXPECT_EQ(lc.demo.detector.getDatabase()->getDirectIndexLevels(), 2);
}

TEST(LoopClosure, ComingBackOverTheSamePlaceFindsTheRightOldEntry) {
  Sequence& s = Sequence::get();
  std::unique_ptr<LoopClosure> detector_view = makeFront();  // statuses, through the detector
  std::unique_ptr<LoopClosure> front = makeFront();          // answers, through the front

  std::vector<LoopDetect::DetectionStatus> status;
  int loops = 0, revisits = 0, rejected = 0;
  for (int e = 0; e < kEntries; e++) {
    SCOPED_TRACE("entry " + std::to_string(e));
    Entry& entry = s.entries[e];
    DetectionResult result;
    std::vector<cv::Point2f> cur_pts, old_pts;
    const bool found = detector_view->demo.detector.detectLoop(entry.keys, entry.descriptors, result, cur_pts, old_pts);
    status.push_back(result.status);
    EXPECT_EQ(result.query, static_cast<BoW::EntryId>(e)) << "entry ids count calls";

    std::vector<cv::Point2f> front_cur, front_old;
    int old_index = -77;
    EXPECT_EQ(front->startLoopClosure(entry.keys, entry.descriptors, front_cur, front_old, old_index), found);
    if (e <= 20) {
      EXPECT_EQ(result.status, LoopDetect::CLOSE_MATCHES_ONLY);
    }
    if (result.status == LoopDetect::NO_GEOMETRICAL_CONSISTENCY) rejected++;
    if (result.status == LoopDetect::NO_GEOMETRICAL_CONSISTENCY || found) {
      // Every candidate that shows another place is rejected by the geometric check.
      if (wallDistance(e, result.match) > kNoOverlap) {
        EXPECT_FALSE(found) << "candidate " << result.match << " shares nothing with the view";
      }
    }
    if (!found) {
      EXPECT_EQ(old_index, -77) << "untouched without a loop";
      continue;
    }
    if (e >= 40) revisits++;
    loops++;
    EXPECT_EQ(old_index, static_cast<int>(result.match));
    EXPECT_EQ(front_cur, cur_pts);
    EXPECT_LT(static_cast<int>(result.match), e - 20);
    EXPECT_LE(wallDistance(e, result.match), nearestAllowed(e) + 0.25)
        << "old entry " << result.match << " is not the place seen again";
    EXPECT_GT(cur_pts.size(), 20u);
    ASSERT_EQ(cur_pts.size(), old_pts.size());
    // A loop needs the query before it to have agreed: never the first candidate.
    ASSERT_GT(e, 0);
    EXPECT_TRUE(status[e - 1] == LoopDetect::NO_TEMPORAL_CONSISTENCY || status[e - 1] == LoopDetect::LOOP_DETECTED ||
                status[e - 1] == LoopDetect::NO_GEOMETRICAL_CONSISTENCY)
        << "status before: " << status[e - 1];
  }
  // The first query that found a candidate island was not accepted.
  const auto first_island = std::find_if(status.begin(), status.end(), [](LoopDetect::DetectionStatus st) {
    return st == LoopDetect::NO_TEMPORAL_CONSISTENCY || st == LoopDetect::LOOP_DETECTED ||
           st == LoopDetect::NO_GEOMETRICAL_CONSISTENCY;
  });
  ASSERT_NE(first_island, status.end());
  EXPECT_EQ(*first_island, LoopDetect::NO_TEMPORAL_CONSISTENCY);
  // Entries 40 .. 59 come back over the very places of entries 19 .. 0.
  std::cout << "[ measured ] loops: " << loops << " (" << revisits << " of the 20 exact revisits), "
            << rejected << " candidates rejected by the geometric check\n";
  EXPECT_GE(revisits, 16);
  EXPECT_GE(rejected, 1);
}

// Keypoints moved to random places: the descriptors, and so the bag-of-words vectors and the
// candidates, stay, the geometry is gone.
TEST(LoopClosure, CandidateWithoutConsistentGeometryIsRejected) {
  Sequence& s = Sequence::get();
  std::unique_ptr<LoopClosure> lc = makeFront();
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0, 640), v(0, 480);
  int rejected = 0;
  for (int e = 0; e < kEntries; e++) {
    Entry entry = s.entries[e];
    if (e >= kOut)
      for (cv::KeyPoint& k : entry.keys) k.pt = cv::Point2f(u(rng), v(rng));
    DetectionResult result;
    std::vector<cv::Point2f> cur_pts, old_pts;
    EXPECT_FALSE(lc->demo.detector.detectLoop(entry.keys, entry.descriptors, result, cur_pts, old_pts)) << "entry " << e;
    rejected += result.status == LoopDetect::NO_GEOMETRICAL_CONSISTENCY;
  }
  EXPECT_GE(rejected, 5) << "candidates reached the geometric check and failed it";
}

TEST(LoopClosure, ErasedEntriesAreNeverCandidatesAgain) {
  // Entries 10 .. 19 are erased before the return path reaches their places (entries 34 .. 49
  // close loops with them otherwise); the places of entries 0 .. 9 still close loops.
  Sequence& s = Sequence::get();
  std::unique_ptr<LoopClosure> lc = makeFront();
  std::vector<int> erased;
  for (int id = 10; id < 20; id++) erased.push_back(id);
  int found = 0;
  for (int e = 0; e < kEntries; e++) {
    if (e == kOut + 3) {
      mirtal_test::LogCapture log;
      std::vector<int> bad{-1, e, 1000};
      lc->eraseIndex(bad);  // ids that are not (yet) entries are skipped
      EXPECT_EQ(log.texts(ros::console::levels::Warn).size(), 3u);
      lc->eraseIndex(erased);
    }
    std::vector<cv::Point2f> cur_pts, old_pts;
    int old_index = -1;
    if (lc->startLoopClosure(s.entries[e].keys, s.entries[e].descriptors, cur_pts, old_pts, old_index)) {
      found++;
      EXPECT_EQ(std::count(erased.begin(), erased.end(), old_index), 0) << "entry " << e << " found erased " << old_index;
      EXPECT_LE(wallDistance(e, old_index), kNoOverlap);
    }
  }
  EXPECT_EQ(lc->demo.detector.getDatabase()->size(), static_cast<unsigned>(kEntries)) << "ids are not reused";
  EXPECT_GE(found, 3) << "the places that were not erased still close loops";
}

TEST(LoopClosure, UnreadableVocabularyNeverDetects) {
  Sequence& s = Sequence::get();
  testing::internal::CaptureStdout();
  LoopClosure lc("/nonexistent/vocabulary.bin", 640, 480);
  testing::internal::GetCapturedStdout();
  lc.initCameraModel(s.calibration);
  for (int e = 0; e < kEntries; e++) {
    std::vector<cv::Point2f> cur_pts, old_pts;
    int old_index = -1;
    EXPECT_FALSE(lc.startLoopClosure(s.entries[e].keys, s.entries[e].descriptors, cur_pts, old_pts, old_index));
  }
}

// The detector's inner steps on hand-made inputs.
class DetectorProbe : public BriefLoopDetector {
 public:
  explicit DetectorProbe(const BriefVocabulary& voc) : BriefLoopDetector(voc, BriefLoopDetector::Parameters(480, 640)) {}
  using BriefLoopDetector::checkFoundamental;
  using BriefLoopDetector::computeIslands;
  using BriefLoopDetector::getMatches_neighratio;
  using BriefLoopDetector::m_image_descriptors;
  using BriefLoopDetector::m_image_keys;
  using BriefLoopDetector::m_window;
  using BriefLoopDetector::updateTemporalWindow;
};

std::unique_ptr<DetectorProbe> makeProbe() {
  Sequence& s = Sequence::get();
  static BriefVocabulary voc(s.vocabulary);
  std::unique_ptr<DetectorProbe> p(new DetectorProbe(voc));
  p->m_camera = camera_model::CameraFactory::instance()->generateCameraFromYamlFile(s.calibration);
  return p;
}

BoW::QueryResults results(std::vector<std::pair<BoW::EntryId, double>> r) {
  BoW::QueryResults q;
  for (auto& x : r) q.push_back(BoW::Result(x.first, x.second));
  return q;
}

TEST(LoopDetector, IslandsJoinIdsCloserThanTheGapAndSumTheirScores) {
  testing::internal::CaptureStdout();
  std::unique_ptr<DetectorProbe> p = makeProbe();
  testing::internal::GetCapturedStdout();
  std::vector<BriefLoopDetector::tIsland> islands;

  BoW::QueryResults one = results({{7, 0.4}});
  p->computeIslands(one, islands);
  ASSERT_EQ(islands.size(), 1u);
  EXPECT_EQ(islands[0].first, 7u);
  EXPECT_EQ(islands[0].last, 7u);
  EXPECT_EQ(islands[0].best_entry, 7u);
  EXPECT_EQ(islands[0].score, 0.4);

  // Ids 10, 12, 14 join (gaps of 2 < 3); 17 starts a new island (gap 3); 30 alone.
  BoW::QueryResults q = results({{14, 0.5}, {30, 0.9}, {10, 0.2}, {17, 0.1}, {12, 0.6}});
  p->computeIslands(q, islands);
  ASSERT_EQ(islands.size(), 3u);
  EXPECT_EQ(islands[0].first, 10u);
  EXPECT_EQ(islands[0].last, 14u);
  EXPECT_DOUBLE_EQ(islands[0].score, 0.2 + 0.6 + 0.5);
  EXPECT_EQ(islands[0].best_entry, 12u);
  EXPECT_EQ(islands[1].first, 17u);
  EXPECT_EQ(islands[1].last, 17u);
  EXPECT_EQ(islands[2].best_entry, 30u);
  EXPECT_EQ(q[0].Id, 10u) << "results re-sorted by id";

  BoW::QueryResults none;
  p->computeIslands(none, islands);
  EXPECT_TRUE(islands.empty());
}

TEST(LoopDetector, TemporalWindowCountsConsecutiveConsistentQueries) {
  testing::internal::CaptureStdout();
  std::unique_ptr<DetectorProbe> p = makeProbe();
  testing::internal::GetCapturedStdout();
  auto island = [](BoW::EntryId a, BoW::EntryId b) { return BriefLoopDetector::tIsland(a, b, 1.0); };
  struct Step {
    const char* name;
    BoW::EntryId first, last, query;
    int nentries;
  } steps[] = {
      {"first query", 10, 12, 40, 1},
      {"overlapping island, next query", 11, 13, 41, 2},
      {"3 ids apart, 2 queries later", 16, 17, 43, 3},
      {"4 ids apart", 21, 22, 44, 1},
      {"same island, 3 queries later", 21, 22, 47, 1},
      {"contained island", 21, 21, 48, 2},
      {"island containing the last", 19, 25, 49, 3},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    p->updateTemporalWindow(island(st.first, st.last), st.query);
    EXPECT_EQ(p->m_window.nentries, st.nentries);
    EXPECT_EQ(p->m_window.last_query_id, st.query);
    EXPECT_EQ(p->m_window.last_matched_island.first, st.first);
  }
}

Descriptor bits(std::mt19937& rng) {
  Descriptor d(256);
  std::bernoulli_distribution coin(0.5);
  for (size_t i = 0; i < 256; i++) d[i] = coin(rng);
  return d;
}
Descriptor flipped(Descriptor d, int n) {
  for (int i = 0; i < n; i++) d.flip(i);
  return d;
}

TEST(LoopDetector, RatioMatchingKeepsDistinctNearestNeighbours) {
  testing::internal::CaptureStdout();
  std::unique_ptr<DetectorProbe> p = makeProbe();
  testing::internal::GetCapturedStdout();
  std::mt19937 rng(2);
  const Descriptor b0 = bits(rng), b1 = bits(rng);
  // B: b0, b1. A: near b0 (10 bits), near b0 (20 bits), between (ambiguous), b1 exactly twice.
  const std::vector<Descriptor> B{b0, b1};
  std::vector<Descriptor> A{flipped(b0, 10), flipped(b0, 20), b1, b1};
  std::vector<unsigned int> mA, mB;
  p->getMatches_neighratio(A, {0, 1}, B, {0, 1}, mA, mB);
  EXPECT_EQ(mB, (std::vector<unsigned int>{0})) << "b0 matched once";
  EXPECT_EQ(mA, (std::vector<unsigned int>{0})) << "by the closer descriptor";
  p->getMatches_neighratio(A, {1, 0}, B, {0, 1}, mA, mB);
  EXPECT_EQ(mA, (std::vector<unsigned int>{0})) << "a closer later descriptor replaces the first";

  // A single candidate always passes; no candidate never does.
  p->getMatches_neighratio(A, {1}, B, {1}, mA, mB);
  EXPECT_EQ(mA, (std::vector<unsigned int>{1}));
  EXPECT_EQ(mB, (std::vector<unsigned int>{1}));
  p->getMatches_neighratio(A, {1}, B, {}, mA, mB);
  EXPECT_TRUE(mA.empty() && mB.empty());
  // Two candidates at distance 0: 0 / 0 fails the ratio test.
  p->getMatches_neighratio(A, {2}, std::vector<Descriptor>{b1, b1}, {0, 1}, mA, mB);
  EXPECT_TRUE(mA.empty());
  // Ratio exactly 0.6 passes, 0.61 fails.
  p->getMatches_neighratio(std::vector<Descriptor>{b0}, {0},
                           std::vector<Descriptor>{flipped(b0, 60), flipped(b0, 100)}, {0, 1}, mA, mB);
  EXPECT_EQ(mB, (std::vector<unsigned int>{0}));
  p->getMatches_neighratio(std::vector<Descriptor>{b0}, {0},
                           std::vector<Descriptor>{flipped(b0, 61), flipped(b0, 100)}, {0, 1}, mA, mB);
  EXPECT_TRUE(mA.empty());
}

// Bits differing, those past the shorter descriptor's end counted against zero.
int countDiffering(const Descriptor& a, const Descriptor& b) {
  int n = 0;
  for (size_t i = 0; i < std::max(a.size(), b.size()); i++) n += (i < a.size() && a[i]) != (i < b.size() && b[i]);
  return n;
}

// The ratio rule, scan by scan, on bit counts of the test's own.
void referenceRatioMatches(const std::vector<Descriptor>& A, const std::vector<unsigned int>& i_A,
                           const std::vector<Descriptor>& B, const std::vector<unsigned int>& i_B,
                           std::vector<unsigned int>& mA, std::vector<unsigned int>& mB) {
  mA.clear();
  mB.clear();
  for (unsigned int a : i_A) {
    double best1 = 1e9, best2 = 1e9;
    int best_j = -1;
    for (size_t j = 0; j < i_B.size(); j++) {
      const double d = countDiffering(A[a], B[i_B[j]]);
      if (d < best1) {
        best_j = static_cast<int>(j);
        best2 = best1;
        best1 = d;
      } else if (d < best2) {
        best2 = d;
      }
    }
    const double ratio = i_B.empty() ? 1.0 : best1 / best2;
    if (!(ratio <= 0.6)) continue;
    const unsigned int b = i_B[best_j];
    const auto at = std::find(mB.begin(), mB.end(), b);
    if (at == mB.end()) {
      mB.push_back(b);
      mA.push_back(a);
    } else if (best1 < countDiffering(A[mA[at - mB.begin()]], B[b])) {
      mA[at - mB.begin()] = a;
    }
  }
}

TEST(LoopDetector, RatioMatchingOfLargeNodesAnswersAsThePairByPairScanDoes) {
  // Nodes of up to 60 descriptors near a few bases (ties and repeats common), listed in any
  // order; once with descriptors of one length and once with one of another length among them.
  testing::internal::CaptureStdout();
  std::unique_ptr<DetectorProbe> p = makeProbe();
  testing::internal::GetCapturedStdout();
  std::mt19937 rng(44);
  std::vector<Descriptor> bases;
  for (int b = 0; b < 5; b++) bases.push_back(bits(rng));
  std::uniform_int_distribution<int> base(0, 4), flips(0, 40), size(0, 60);
  std::vector<Descriptor> A, B;
  for (int i = 0; i < 200; i++) {
    A.push_back(flipped(bases[base(rng)], flips(rng) / 4));
    B.push_back(flipped(bases[base(rng)], flips(rng)));
  }
  int matched = 0;
  for (int trial = 0; trial < 60; trial++) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    std::vector<unsigned int> i_A, i_B;
    for (int n = size(rng); n > 0; n--) i_A.push_back(rng() % A.size());
    for (int n = size(rng); n > 0; n--) i_B.push_back(rng() % B.size());
    std::sort(i_B.begin(), i_B.end());
    i_B.erase(std::unique(i_B.begin(), i_B.end()), i_B.end());
    std::shuffle(i_B.begin(), i_B.end(), rng);
    std::vector<Descriptor> B_mixed = B;
    if (trial % 3 == 0 && !i_B.empty()) B_mixed[i_B.back()].resize(192);
    std::vector<unsigned int> mA, mB, eA, eB;
    p->getMatches_neighratio(A, i_A, B_mixed, i_B, mA, mB);
    referenceRatioMatches(A, i_A, B_mixed, i_B, eA, eB);
    ASSERT_EQ(mB, eB);
    ASSERT_EQ(mA, eA);
    matched += static_cast<int>(mA.size());
  }
  EXPECT_GT(matched, 100);
}

TEST(LoopDetector, FundamentalCheckNeedsMoreThanTwentyInliers) {
  testing::internal::CaptureStdout();
  std::unique_ptr<DetectorProbe> p = makeProbe();
  testing::internal::GetCapturedStdout();
  Sequence& s = Sequence::get();
  // Exact pixels of landmarks seen from two poses.
  const Matrix3d R_a = rotation(3), R_b = rotation(kOut + 25);
  const Vector3d p_a = position(3) + Vector3d(0, 0.05, 0), p_b = position(kOut + 25) + Vector3d(-0.2, 0, 0.1);
  std::vector<cv::Point2f> cur_all, old_all;
  for (const mirtal_test::PlaneViews::Seen& seen : s.views.seen(R_a, p_a)) {
    const Vector3d c = R_b.transpose() * (seen.p_w - p_b);
    Eigen::Vector2d px;
    s.views.camera->projectPointToPixel(c, px);
    if (px.x() < 0 || px.y() < 0 || px.x() > 640 || px.y() > 480) continue;
    old_all.push_back(cv::Point2f(seen.pixel.x(), seen.pixel.y()));
    cur_all.push_back(cv::Point2f(px.x(), px.y()));
  }
  ASSERT_GE(cur_all.size(), 21u);
  struct Case {
    size_t pairs;
    bool loop;
  } cases[] = {{21, true}, {20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pairs);
    std::vector<cv::Point2f> cur(cur_all.begin(), cur_all.begin() + c.pairs), old(old_all.begin(), old_all.begin() + c.pairs);
    std::vector<cv::Point2f> cur_pts, old_pts;
    EXPECT_EQ(p->checkFoundamental(cur, old, cur_pts, old_pts), c.loop);
    EXPECT_EQ(cur_pts.size(), c.pairs) << "exact pairs: all inliers";
    EXPECT_EQ(cur_pts, cur) << "inliers in pair order, raw pixels";
    EXPECT_EQ(old_pts, old);
  }
  // Fewer than 8 pairs: no check, outputs untouched.
  std::vector<cv::Point2f> cur_pts{{1, 1}}, old_pts{{2, 2}};
  EXPECT_FALSE(p->checkFoundamental(std::vector<cv::Point2f>(cur_all.begin(), cur_all.begin() + 7),
                                    std::vector<cv::Point2f>(old_all.begin(), old_all.begin() + 7), cur_pts, old_pts));
  EXPECT_EQ(cur_pts.size(), 1u);
  EXPECT_EQ(old_pts.size(), 1u);
}

TEST(LoopDetector, EraseReleasesTheStoredKeypointsAndKeepsTheSlots) {
  testing::internal::CaptureStdout();
  std::unique_ptr<DetectorProbe> p = makeProbe();
  testing::internal::GetCapturedStdout();
  Sequence& s = Sequence::get();
  for (int e = 0; e < 5; e++) {
    DetectionResult result;
    std::vector<cv::Point2f> cur_pts, old_pts;
    p->detectLoop(s.entries[e].keys, s.entries[e].descriptors, result, cur_pts, old_pts);
  }
  p->eraseIndex({1, 3, 3});
  ASSERT_EQ(p->m_image_keys.size(), 5u);
  EXPECT_TRUE(p->m_image_keys[1].empty() && p->m_image_descriptors[1].empty());
  EXPECT_TRUE(p->m_image_keys[3].empty() && p->m_image_descriptors[3].empty());
  EXPECT_EQ(p->m_image_keys[2].size(), s.entries[2].keys.size());
  EXPECT_TRUE(p->getDatabase()->retrieveFeatures(1).empty());
  EXPECT_FALSE(p->getDatabase()->retrieveFeatures(2).empty());
}

}  // namespace
