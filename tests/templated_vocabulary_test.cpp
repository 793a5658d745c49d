// Vocabulary tree: the descent on hand-made trees (tie rule, levelsup, leaves above the bottom
// level), conversions with every weighting, stopped words, training on descriptors of
// generated images, the binary file and the text form, and the loaders' refusal of bad files.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "loop-closure/BoW/TemplatedVocabulary.h"
#include "loop-closure/BoWUtils/Random.h"
#include "support/bow_files.h"
#include "support/bow_images.h"
#include "support/log_capture.h"

namespace {

using BoW::BowVector;
using BoW::BriefVocabulary;
using BoW::FeatureVector;
using mirtal_test::Descriptor;
using mirtal_test::Descriptors;
using mirtal_test::LogCapture;
using mirtal_test::smallTree;
using mirtal_test::smallTreeDescriptor;
using mirtal_test::VocabularyFile;
using mirtal_test::VocabularyProbe;
namespace levels = ros::console::levels;
namespace fs = std::filesystem;
using namespace mirtal_test;  // node names of the small tree

std::string scratch(const std::string& name) { return scratchPath(name); }

// Returns the path so that a call can be passed straight to a vocabulary constructor or to
// loadBin. The struct is written as it stands, with no check here, which is what lets the refusal
// tests put inconsistent records on disk.
std::string writeVocabulary(const VocabularyFile& v, const std::string& name) {
  const std::string path = scratch(name);
  writeFile(path, v.bytes());
  return path;
}

// A substring match over the captured error texts, so a caller may pass just the telling part of a
// message.
bool anyErrorContains(const LogCapture& log, const std::string& text) {
  for (const std::string& t : log.texts(levels::Error)) {
    if (t.find(text) != std::string::npos) return true;
  }
  return false;
}

// A vocabulary trained on generated images, shared by the tests that need one.
struct Trained {
  std::vector<Descriptors> images;
  BriefVocabulary voc;
};

// The training runs once, on the first call, and the tests that call this later share the result
// by const reference. The object is allocated with new and never deleted, so no destructor of it
// runs at program exit. A test that needs to change the vocabulary must copy it first, as the ones
// using VocabularyProbe do.
const Trained& trained() {
  static Trained* t = [] {
    auto* out = new Trained;
    out->images = trainingSet(10, 100, 320, 240, 300);
    // Seeding has to come before create, so that training starts from a fixed seed and not from
    // whatever state an earlier test left.
    BoWUtils::Random::SeedRandOnce(1);
    BoWUtils::Random::SeedRand(7);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so do not
    // compile inside a lambda that returns a pointer.
    EXPECT_TRUE(out->voc.create(out->images, 5, 3, BoW::TF_IDF, BoW::L1_NORM));
    return out;
  }();
  return *t;
}

TEST(TemplatedVocabulary, SmallTreeDescendsToTheNearestChildAtEveryLevel) {
  VocabularyProbe voc(writeVocabulary(smallTree(), "small.voc"));
  ASSERT_EQ(voc.size(), 4u);
  struct Case {
    int node;
    BoW::WordId word;
  };
  // The four leaves lie at three depths: B at level 1, A2 at level 2, A1a and A1b at level 3. The
  // descent therefore has to stop wherever it meets a leaf, not after a fixed number of steps.
  for (const Case& c : {Case{kB, 0}, Case{kA2, 1}, Case{kA1a, 2}, Case{kA1b, 3}}) {
    SCOPED_TRACE(c.node);
    EXPECT_EQ(voc.transform(smallTreeDescriptor(c.node)), c.word);
  }
}

TEST(TemplatedVocabulary, TieGoesToTheChildWhoseRecordComesFirst) {
  // Two leaves at Hamming distance 8 from the all-zero descriptor.
  VocabularyFile v;
  v.k = 2;
  v.L = 1;
  v.nodes = {{1, 0, 1.0, {0xffull, 0, 0, 0}}, {2, 0, 1.0, {0xff00ull, 0, 0, 0}}};
  v.words = {{1, 0}, {2, 1}};
  const Descriptor zero(256);
  // Guards the premise of the test. If the two distances differed, the expectations below would
  // check the nearest child and not the tie rule.
  ASSERT_EQ(BoW::FBrief::distance(zero, fromBlocks(v.nodes[0].descriptor)), 8.0);
  ASSERT_EQ(BoW::FBrief::distance(zero, fromBlocks(v.nodes[1].descriptor)), 8.0);

  BriefVocabulary first(writeVocabulary(v, "tie1.voc"));
  EXPECT_EQ(first.transform(zero), 0u);  // node 1

  // Only the node records trade places. The word records name their node by id, so node 1 is still
  // word 0 and node 2 still word 1, and the changed result can come from nothing but the order of
  // the siblings.
  std::swap(v.nodes[0], v.nodes[1]);  // node 2's record first
  BriefVocabulary second(writeVocabulary(v, "tie2.voc"));
  EXPECT_EQ(second.transform(zero), 1u);  // node 2
}

TEST(TemplatedVocabulary, LevelsupRecordsTheNodeAtLevelLMinusLevelsupOrTheLeafAbove) {
  BriefVocabulary voc(writeVocabulary(smallTree(), "small.voc"));
  struct Case {
    int node;       // descriptor
    int levelsup;
    BoW::NodeId expected;
  };
  // The small tree has L = 3, so the recorded level is 3 - levelsup. For A1a, levelsup 1 means
  // level 2, which is A1, and levelsup 2 means level 1, which is A. For A2, a leaf at level 2,
  // levelsup 0 asks for level 3, which its path never reaches, so the leaf itself is recorded. A
  // levelsup of 3 gives the root, id 0, and 7 would give a negative level and also ends at the
  // root.
  const Case cases[] = {
      {kA1a, 0, kA1a}, {kA1a, 1, kA1}, {kA1a, 2, kA}, {kA1a, 3, 0}, {kA1a, 7, 0},
      {kA2, 0, kA2},   {kA2, 1, kA2},  {kA2, 2, kA},  {kA2, 3, 0},
      // B is a leaf at level 1: every level below it records B itself.
      {kB, 0, kB},     {kB, 1, kB},    {kB, 2, kB},   {kB, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("node " + std::to_string(c.node) + " levelsup " + std::to_string(c.levelsup));
    BoW::WordId wid;
    BoW::WordValue weight;
    // A start value that is no node id of this six-node tree, so a call that failed to write nid
    // could not pass by chance.
    BoW::NodeId nid = 12345;
    voc.transform(smallTreeDescriptor(c.node), wid, weight, &nid, c.levelsup);
    EXPECT_EQ(nid, c.expected);
  }
}

TEST(TemplatedVocabulary, ConversionWeightsAndNormalisesAsTheTypesSay) {
  // Descriptors: A1a twice (word 2, weight 2), B (word 0, 0.5), A1b (word 3, stopped: weight 0).
  const Descriptors d = {smallTreeDescriptor(kA1a), smallTreeDescriptor(kA1a), smallTreeDescriptor(kB),
                         smallTreeDescriptor(kA1b)};
  struct Case {
    const char* name;
    int weighting;
    int scoring;
    std::map<BoW::WordId, double> v;
  };
  // With TF and TF_IDF the weight of a word is added once per descriptor, so A1a gives 2 + 2 = 4;
  // with IDF and BINARY it is entered once and stays 2. The stopped word A1b must not count as a
  // distinct word either: the dot product case divides by 2, giving 4 / 2 = 2 and 0.5 / 2 = 0.25,
  // where a divisor of 3 would show up at once.
  const Case cases[] = {
      // TF_IDF, L1: sums 4 and 0.5, divided by 4.5.
      {"tf-idf l1", BoW::TF_IDF, BoW::L1_NORM, {{0, 0.5 / 4.5}, {2, 4.0 / 4.5}}},
      // IDF: one entry per word (2 and 0.5), divided by 2.5.
      {"idf l1", BoW::IDF, BoW::L1_NORM, {{0, 0.5 / 2.5}, {2, 2.0 / 2.5}}},
      {"binary l1", BoW::BINARY, BoW::L1_NORM, {{0, 0.5 / 2.5}, {2, 2.0 / 2.5}}},
      // L2: divided by sqrt(4² + 0.5²).
      {"tf l2", BoW::TF, BoW::L2_NORM, {{0, 0.5 / std::sqrt(16.25)}, {2, 4.0 / std::sqrt(16.25)}}},
      // Dot product: no norm; TF values divided by the two distinct words.
      {"tf dot", BoW::TF, BoW::DOT_PRODUCT, {{0, 0.25}, {2, 2.0}}},
      {"idf dot", BoW::IDF, BoW::DOT_PRODUCT, {{0, 0.5}, {2, 2.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree and its weights stay the same for the whole table; only the two type fields of the
    // file change. Differences between the cases therefore come from the conversion and not from
    // the stored weights.
    VocabularyFile file = smallTree();
    file.weighting = c.weighting;
    file.scoring = c.scoring;
    BriefVocabulary voc(writeVocabulary(file, "types.voc"));
    BowVector v, v2;
    FeatureVector fv;
    voc.transform(d, v);
    // The overload that also fills the feature vector must give the same word vector, compared
    // exactly below. With levelsup 1 the features are listed at level 2, so A1a appears under A1,
    // while B, a leaf at level 1, is listed under itself.
    voc.transform(d, v2, fv, 1);
    ASSERT_EQ(v.size(), c.v.size());
    for (const auto& e : c.v) EXPECT_NEAR(v[e.first], e.second, 1e-15) << "word " << e.first;
    EXPECT_EQ(v2, v);
    // Every counted descriptor is listed, also the second of a word; the stopped one is not.
    const FeatureVector expected_fv = [] {
      FeatureVector f;
      f.addFeature(kA1, 0);
      f.addFeature(kA1, 1);
      f.addFeature(kB, 2);
      return f;
    }();
    EXPECT_EQ(fv, expected_fv);
  }
}

TEST(TemplatedVocabulary, StopWordsZeroesLightWordsWhichThenCountForNothing) {
  BriefVocabulary voc(writeVocabulary(smallTree(), "small.voc"));
  // The limit is strict: A2 weighs exactly 1.0 and keeps its weight. A1b already weighed 0 but is
  // still included in the returned count, so the result is the number of words below the limit,
  // not the number of words changed.
  EXPECT_EQ(voc.stopWords(1.0), 2);  // B (0.5) and A1b (0)
  EXPECT_EQ(voc.getWordWeight(0), 0.0);
  EXPECT_EQ(voc.getWordWeight(1), 1.0);
  EXPECT_EQ(voc.getWordWeight(2), 2.0);
  BowVector v;
  FeatureVector fv;
  voc.transform({smallTreeDescriptor(kB), smallTreeDescriptor(kA2)}, v, fv, 0);
  ASSERT_EQ(v.size(), 1u);  // only A2 (word 1), normalised
  // One remaining word of weight 1 stays 1 after normalisation, whichever norm is used.
  EXPECT_EQ(v.at(1), 1.0);
  ASSERT_EQ(fv.size(), 1u);
  EXPECT_EQ(fv.begin()->first, static_cast<BoW::NodeId>(kA2));
  // The index is the position in the list passed in. B at position 0 is skipped but A2 keeps index
  // 1, so callers can use these indices directly on their own descriptor list.
  EXPECT_EQ(fv.begin()->second, std::vector<unsigned int>{1});
}

TEST(TemplatedVocabulary, EmptyFileGivesAnEmptyVocabularyAndEmptyVectors) {
  VocabularyFile v;  // no node, no word
  BriefVocabulary voc(writeVocabulary(v, "empty.voc"));
  EXPECT_TRUE(voc.empty());
  // With no words at all the single-descriptor call still returns 0, which is also a valid word id
  // elsewhere. A caller has to ask empty() to tell the two apart.
  EXPECT_EQ(voc.transform(smallTreeDescriptor(kA)), 0u);
  BowVector bv;
  FeatureVector fv;
  // Stale entries put in on purpose: transform must clear both outputs even when it has nothing to
  // add.
  bv[3] = 1;
  fv.addFeature(1, 1);
  voc.transform({smallTreeDescriptor(kA)}, bv, fv, 0);
  EXPECT_TRUE(bv.empty());
  EXPECT_TRUE(fv.empty());
}

TEST(TemplatedVocabulary, ParentNodeAndWordAccessors) {
  BriefVocabulary voc(writeVocabulary(smallTree(), "small.voc"));
  // Here levelsup counts steps up from the leaf of the word, unlike in transform, where it is
  // counted from the bottom level L. The two differ for leaves above the bottom: for B and 1,
  // transform records B itself, while this climbs one step to the root. Climbing stops at the
  // root, so 9 steps from A1a also give 0.
  EXPECT_EQ(voc.getParentNode(2, 0), static_cast<BoW::NodeId>(kA1a));
  EXPECT_EQ(voc.getParentNode(2, 1), static_cast<BoW::NodeId>(kA1));
  EXPECT_EQ(voc.getParentNode(2, 2), static_cast<BoW::NodeId>(kA));
  EXPECT_EQ(voc.getParentNode(2, 9), 0u);
  EXPECT_EQ(voc.getParentNode(0, 1), 0u);  // B hangs from the root
  EXPECT_EQ(voc.getWord(1), smallTreeDescriptor(kA2));
  EXPECT_EQ(voc.getWordWeight(2), 2.0);
}

TEST(TemplatedVocabulary, CopyPrintsItsMessageAndNumbersWordsInLeafOrder) {
  VocabularyFile v = smallTree();
  // The loader keeps the word ids that the file assigns, so A1a is word 1 after loading, although
  // it is third in leaf order.
  v.words = {{kA1b, 0}, {kA1a, 1}, {kA2, 2}, {kB, 3}};  // reverse of leaf order
  BriefVocabulary loaded(writeVocabulary(v, "reverse.voc"));
  EXPECT_EQ(loaded.transform(smallTreeDescriptor(kA1a)), 1u);

  // The capture has to begin before the copy constructor runs, since that is what prints the
  // message.
  testing::internal::CaptureStdout();
  BriefVocabulary copy(loaded);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "loop start load vocabulary\n");
  // The copy hands out word ids anew in leaf order, so A1a goes from word 1 to word 2 and B from 3
  // to 0. Word vectors made with the loaded object therefore cannot be compared with those made by
  // its copy, unless the file already numbered its words in leaf order, as the small tree does.
  EXPECT_EQ(copy.transform(smallTreeDescriptor(kB)), 0u);
  EXPECT_EQ(copy.transform(smallTreeDescriptor(kA2)), 1u);
  EXPECT_EQ(copy.transform(smallTreeDescriptor(kA1a)), 2u);
  EXPECT_EQ(copy.transform(smallTreeDescriptor(kA1b)), 3u);
  // Word 2 is A1a in the copy but was A2, of weight 1, in the file. The 2.0 shows that a weight
  // follows its node and not the word number.
  EXPECT_EQ(copy.getWordWeight(2), 2.0);  // weights travel with the nodes
}

TEST(TemplatedVocabulary, TrainingBuildsAKAryTreeOfAtMostLLevelsWithEveryLeafAWord) {
  const Trained& t = trained();
  VocabularyProbe probe;
  probe = t.voc;
  // Two levels of five children hold at most 5 * 5 = 25 leaves, so more than 25 words prove that
  // some branches reach level 3.
  ASSERT_GT(probe.size(), 25u);
  EXPECT_EQ(probe.children(0).size(), 5u);
  size_t leaves = 0;
  BoW::WordId last_word = 0;
  for (BoW::NodeId id = 1; id < probe.nodeCount(); ++id) {
    EXPECT_LE(probe.children(id).size(), 5u);
    EXPECT_LE(probe.level(id), 3);
    for (BoW::NodeId c : probe.children(id)) EXPECT_EQ(probe.parent(c), id);
    // Walks the ids in ascending order and expects the word ids of the leaves to go up by one from
    // leaf to leaf. The first leaf has no predecessor to compare with, hence the guard. The final
    // count then shows that there are as many leaves as words.
    if (probe.isLeaf(id)) {
      if (leaves > 0) {
        EXPECT_EQ(probe.wordOf(id), last_word + 1);  // leaf order
      }
      last_word = probe.wordOf(id);
      ++leaves;
    }
  }
  EXPECT_EQ(leaves, probe.size());
}

TEST(TemplatedVocabulary, TrainedIdfWeightsAreLogOfImagesOverImagesHoldingTheWord) {
  const Trained& t = trained();
  std::vector<int> images_with(t.voc.size(), 0);
  for (const Descriptors& image : t.images) {
    // A set, so that a word met many times in one image adds just one to its image count. The
    // descent used here is the public transform, which ties the stored weights to the words that
    // training descriptors really reach.
    std::set<BoW::WordId> words;
    for (const Descriptor& d : image) words.insert(t.voc.transform(d));
    for (BoW::WordId w : words) ++images_with[w];
  }
  const double n = static_cast<double>(t.images.size());
  for (BoW::WordId w = 0; w < t.voc.size(); ++w) {
    // A word found in all the images gets log(1) = 0 and so behaves like a stopped word. A word
    // that no training descriptor reaches would divide by zero, so its weight is expected to be 0
    // instead.
    const double expected = images_with[w] > 0 ? std::log(n / images_with[w]) : 0.0;
    EXPECT_DOUBLE_EQ(t.voc.getWordWeight(w), expected) << "word " << w;
  }
}

TEST(TemplatedVocabulary, TrainingWithTfOrBinaryWeighsEveryWordOne) {
  const std::vector<Descriptors> images = trainingSet(3, 300, 160, 120, 100);
  // These two weightings make no use of image counts, so training must leave 1.0 on the words
  // rather than a logarithm.
  for (BoW::WeightingType w : {BoW::TF, BoW::BINARY}) {
    BriefVocabulary voc;
    ASSERT_TRUE(voc.create(images, 3, 2, w, BoW::L1_NORM));
    for (BoW::WordId i = 0; i < voc.size(); ++i) EXPECT_EQ(voc.getWordWeight(i), 1.0);
  }
}

TEST(TemplatedVocabulary, TrainingRefusesBranchingBelowTwoAndDepthBelowOne) {
  const std::vector<Descriptors> images = trainingSet(1, 400, 160, 120, 50);
  struct Case {
    int k, L;
  };
  for (const Case& c : {Case{1, 3}, Case{0, 3}, Case{-2, 3}, Case{4, 0}, Case{4, -1}}) {
    SCOPED_TRACE("k " + std::to_string(c.k) + " L " + std::to_string(c.L));
    LogCapture log(levels::Error);
    // Built with k = 10 and L = 5, values that differ from the refused ones, so that the check on
    // the branching factor shows whether a refused create overwrote the settings.
    BriefVocabulary voc(10, 5);
    EXPECT_FALSE(voc.create(images, c.k, c.L));
    EXPECT_TRUE(voc.empty());
    EXPECT_EQ(voc.getBranchingFactor(), 10);  // unchanged
    EXPECT_TRUE(anyErrorContains(log, "k = " + std::to_string(c.k) + ", depth L = " + std::to_string(c.L)))
        << (log.texts(levels::Error).empty() ? "" : log.texts(levels::Error)[0]);
  }
  LogCapture log(levels::Error);
  // The constructor takes k = 1 without complaint. The check happens in create, which here gets no
  // k or L and uses those of the constructor.
  BriefVocabulary voc(1, 3);
  EXPECT_FALSE(voc.create(images));
  EXPECT_TRUE(anyErrorContains(log, "need k >= 2 and L >= 1"));
}

TEST(TemplatedVocabulary, BinaryFileRoundTripGivesTheSameWordsNodesAndWeights) {
  const Trained& t = trained();
  const std::string path = scratch("trained.voc");
  ASSERT_TRUE(t.voc.saveBin(path));
  VocabularyProbe probe;
  probe = t.voc;
  // The header takes 24 bytes, a node record 48 and a word record 8. The root is implied and not
  // stored, hence nodeCount() - 1. The small tree, with 6 nodes below the root and 4 words, would
  // take 24 + 288 + 32 = 344 bytes.
  EXPECT_EQ(fs::file_size(path), 24 + 48 * (probe.nodeCount() - 1) + 8 * t.voc.size());

  const BriefVocabulary loaded(path);
  ASSERT_EQ(loaded.size(), t.voc.size());
  EXPECT_EQ(loaded.getBranchingFactor(), 5);
  EXPECT_EQ(loaded.getDepthLevels(), 3);
  EXPECT_EQ(loaded.getWeightingType(), BoW::TF_IDF);
  EXPECT_EQ(loaded.getScoringType(), BoW::L1_NORM);
  for (BoW::WordId w = 0; w < t.voc.size(); ++w) {
    // Compared exactly, without a tolerance: the binary form must bring the doubles back
    // unchanged.
    EXPECT_EQ(loaded.getWordWeight(w), t.voc.getWordWeight(w));
    EXPECT_EQ(loaded.getWord(w), t.voc.getWord(w));
  }
  for (const Descriptors& image : t.images) {
    BowVector a, b;
    FeatureVector fa, fb;
    t.voc.transform(image, a, fa, 1);
    // Equal feature vectors at levelsup 1 show that inner nodes keep their ids through the file
    // too, which the word checks above cannot show.
    loaded.transform(image, b, fb, 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(fa, fb);
  }
}

TEST(TemplatedVocabulary, TextFormRoundTripGivesTheSameWordsNodesAndWeights) {
  const Trained& t = trained();
  cv::FileStorage out(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  t.voc.save(out, "vocabulary");
  // Closes the storage and hands over the finished text. It must come after save and before the
  // text is read, and out takes no more writes afterwards.
  const std::string text = out.releaseAndGetString();

  cv::FileStorage in(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  BriefVocabulary loaded;
  ASSERT_TRUE(loaded.load(in, "vocabulary"));
  ASSERT_EQ(loaded.size(), t.voc.size());
  EXPECT_EQ(loaded.getBranchingFactor(), 5);
  EXPECT_EQ(loaded.getDepthLevels(), 3);
  for (BoW::WordId w = 0; w < t.voc.size(); ++w) {
    // Decimal text can lose the last bits of a double, so exact equality here demands that weights
    // are written with enough digits to read back to the same value.
    EXPECT_EQ(loaded.getWordWeight(w), t.voc.getWordWeight(w)) << "word " << w;  // exact
    EXPECT_EQ(loaded.getWord(w), t.voc.getWord(w));
  }
  for (const Descriptors& image : t.images) {
    BowVector a, b;
    FeatureVector fa, fb;
    t.voc.transform(image, a, fa, 2);
    loaded.transform(image, b, fb, 2);
    EXPECT_EQ(a, b);
    EXPECT_EQ(fa, fb);
  }
}

TEST(TemplatedVocabulary, TextFormKeepsTheChildrenOrderThatBreaksTies) {
  VocabularyFile v;
  v.k = 2;
  v.L = 1;
  // Node 2 comes first in the records although its id is higher. If saving or loading sorted
  // siblings by id, node 1 would win the tie and the result would be word 0 instead of 1.
  v.nodes = {{2, 0, 1.0, {0xff00ull, 0, 0, 0}}, {1, 0, 1.0, {0xffull, 0, 0, 0}}};
  v.words = {{1, 0}, {2, 1}};
  const BriefVocabulary voc(writeVocabulary(v, "order.voc"));
  const Descriptor zero(256);
  ASSERT_EQ(voc.transform(zero), 1u);

  cv::FileStorage out(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  voc.save(out);
  cv::FileStorage in(out.releaseAndGetString(), cv::FileStorage::READ | cv::FileStorage::MEMORY);
  BriefVocabulary loaded;
  ASSERT_TRUE(loaded.load(in));
  EXPECT_EQ(loaded.transform(zero), 1u);

  // Saves the vocabulary that came from the text form back to binary, so the sibling order has to
  // survive both formats in a row.
  const std::string path = scratch("order_again.voc");
  ASSERT_TRUE(loaded.saveBin(path));
  EXPECT_EQ(BriefVocabulary(path).transform(zero), 1u);
}

// ---------------------------------------------------------------------------------------------
// Refused binary files

struct BadFile {
  const char* name;
  // Damages a fresh copy of the small tree before it is written, so a case shows one fault and
  // does not inherit those of earlier cases.
  std::function<void(VocabularyFile&)> edit;
  const char* message;  // part of the error
};

TEST(TemplatedVocabulary, BinaryLoaderRefusesInconsistentFilesNamingFileAndProblem) {
  // The ranges in the messages follow from the small tree: 6 nodes give [1, 6] and 4 words give
  // [0, 4). Record numbers count from 0, so "node record 5" is the sixth. In the cycle case A gets
  // A1, its own child, as parent, so neither can reach the root. Counts are read as signed 32-bit
  // numbers: 0xffffffff becomes -1, whereas 0x7fffffff is a positive 2147483647 and is refused
  // because the file does not hold that many records.
  const BadFile cases[] = {
      {"node id 0", [](VocabularyFile& v) { v.nodes[2].id = 0; }, "node record 2: node id 0 outside [1, 6]"},
      {"node id past the count", [](VocabularyFile& v) { v.nodes[2].id = 7; }, "node id 7 outside [1, 6]"},
      {"repeated node id", [](VocabularyFile& v) { v.nodes[5].id = kA1; }, "node record 5: node id 3 repeated"},
      {"parent out of range", [](VocabularyFile& v) { v.nodes[3].parent = 9; }, "parent id 9 of node 4 outside [0, 6]"},
      {"negative parent", [](VocabularyFile& v) { v.nodes[3].parent = -1; }, "parent id -1"},
      {"own parent", [](VocabularyFile& v) { v.nodes[2].parent = kA1; }, "node 3 is its own parent"},
      {"parents in a cycle", [](VocabularyFile& v) { v.nodes[0].parent = kA1; }, "does not hang below the root"},
      {"word on an inner node", [](VocabularyFile& v) { v.words[1].node = kA1; }, "word 1 points at inner node 3"},
      {"word on the root", [](VocabularyFile& v) { v.words[0].node = 0; }, "word record 0: node id 0 outside [1, 6]"},
      {"word id out of range", [](VocabularyFile& v) { v.words[3].word = 4; }, "word id 4 outside [0, 4)"},
      {"repeated word id", [](VocabularyFile& v) { v.words[3].word = 1; }, "word record 3: word id 1 repeated"},
      {"two words on a leaf", [](VocabularyFile& v) { v.words[3].node = kA1a; }, "leaf 5 already carries word 2"},
      {"leaf without word", [](VocabularyFile& v) { v.words.pop_back(); }, "leaf node 6 carries no word"},
      {"unknown scoring", [](VocabularyFile& v) { v.scoring = 6; }, "unknown scoring type 6"},
      {"unknown weighting", [](VocabularyFile& v) { v.weighting = -1; }, "unknown weighting type -1"},
      {"k below 2", [](VocabularyFile& v) { v.k = 1; }, "branching factor k = 1"},
      {"L below 1", [](VocabularyFile& v) { v.L = 0; }, "depth L = 0"},
      {"weight not finite", [](VocabularyFile& v) { v.nodes[4].weight = NAN; }, "weight of node 5 is not finite"},
      {"negative node count", [](VocabularyFile& v) { v.n_nodes_override = 0xffffffff; }, "negative node count -1"},
      {"negative word count", [](VocabularyFile& v) { v.n_words_override = 0x80000000; }, "negative word count"},
      {"node count past the file", [](VocabularyFile& v) { v.n_nodes_override = 0x7fffffff; },
       "2147483647 node records announced"},
      {"word count past the file", [](VocabularyFile& v) { v.n_words_override = 5; }, "5 word records announced"},
      {"bytes after the words", [](VocabularyFile& v) { v.n_words_override = 3; }, "bytes left after the 3 word records"},
  };
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.name);
    VocabularyFile v = smallTree();
    c.edit(v);
    const std::string path = writeVocabulary(v, "bad.voc");
    LogCapture log(levels::Error);
    // Starts from a loaded, working vocabulary, so the checks after loadBin prove that a refusal
    // discards the old content and does not leave it, or half of the new tree, in place.
    VocabularyProbe voc(writeVocabulary(smallTree(), "good.voc"));
    ASSERT_EQ(voc.size(), 4u);
    EXPECT_FALSE(voc.loadBin(path));
    EXPECT_TRUE(voc.empty());
    // Not even the root node remains after a refusal, and transform must cope with that by
    // returning 0.
    EXPECT_EQ(voc.nodeCount(), 0u);
    EXPECT_EQ(voc.transform(smallTreeDescriptor(kA1a)), 0u);
    const std::vector<std::string> errors = log.texts(levels::Error);
    // Exactly one error: the loader stops at the first problem, so one fault does not set off a
    // chain of follow-up messages.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("vocabulary file " + path + ": "), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.message), std::string::npos) << errors[0];
  }
}

TEST(TemplatedVocabulary, BinaryLoaderRefusesMissingAndShortFiles) {
  const std::string full = smallTree().bytes();
  struct Case {
    const char* name;
    size_t length;  // prefix of the good file; npos: no file
    const char* message;
  };
  // The lengths are chosen around the record limits. 23 is one byte short of the header, 24 has
  // the header and no record, 24 + 48 * 3 + 20 = 188 ends 20 bytes into the fourth node record,
  // and full.size() - 1 lacks the last byte of the last word.
  const Case cases[] = {
      {"missing", std::string::npos, "cannot be opened"},
      {"empty", 0, "header has 0 of 24 bytes"},
      {"short header", 23, "header has 23 of 24 bytes"},
      {"header only", 24, "short file: 6 node records announced"},
      {"cut in a node record", 24 + 48 * 3 + 20, "short file: 6 node records announced"},
      {"cut in the words", full.size() - 1, "short file: 4 word records announced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch(std::string("short_") + std::to_string(c.length) + ".voc");
    // Clears a file left by an earlier run; otherwise the missing case could find one. The result
    // is ignored because having nothing to delete is fine.
    std::remove(path.c_str());
    if (c.length != std::string::npos) writeFile(path, full.substr(0, c.length));
    LogCapture log(levels::Error);
    BriefVocabulary voc;
    EXPECT_FALSE(voc.loadBin(path));
    EXPECT_TRUE(voc.empty());
    EXPECT_TRUE(anyErrorContains(log, "vocabulary file " + path + ": " + c.message))
        << (log.texts(levels::Error).empty() ? "(none)" : log.texts(levels::Error)[0]);
  }
}

// ---------------------------------------------------------------------------------------------
// Refused text forms

TEST(TemplatedVocabulary, TextLoaderRefusesBadFormsNamingTheProblem) {
  // A three-node tree with 4-bit descriptors: the text form takes the length from the strings
  // instead of fixing it at 256. Node 1 is an inner node, node 2 is word 0 and node 3, below node
  // 1, is word 1.
  const std::string good =
      "%YAML:1.0\n"
      "vocabulary:\n"
      "   k: 2\n   L: 2\n   scoringType: 0\n   weightingType: 0\n"
      "   nodes:\n"
      "      - { nodeId:1, parentId:0, weight:0., descriptor:\"0011\" }\n"
      "      - { nodeId:2, parentId:0, weight:0.5, descriptor:\"1100\" }\n"
      "      - { nodeId:3, parentId:1, weight:1.5, descriptor:\"0111\" }\n"
      "   words:\n"
      "      - { wordId:0, nodeId:2 }\n"
      "      - { wordId:1, nodeId:3 }\n";
  {
    cv::FileStorage in(good, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    BriefVocabulary voc;
    ASSERT_TRUE(voc.load(in));
    EXPECT_EQ(voc.size(), 2u);
    Descriptor d;
    BoW::FBrief::fromString(d, "0111");
    // From the root, 0111 is 1 bit away from node 1 (0011) and 3 bits from node 2 (1100), so the
    // descent enters node 1 and ends at its one child, node 3, which is word 1.
    EXPECT_EQ(voc.transform(d), 1u);
    EXPECT_EQ(voc.getWordWeight(0), 0.5);
  }
  struct Case {
    const char* name;
    std::string from, to;
    const char* message;
  };
  // A case swaps one piece of the good text for another and must leave valid YAML, so that the
  // refusal comes from the loader and not from the parser. That is why the "nodes" case adds a key
  // nodesX: it takes over the list that would otherwise hang below a number.
  const Case cases[] = {
      {"no such map", "vocabulary:", "other:", "no map of that name"},
      {"k not an integer", "k: 2", "k: two", "\"k\", \"L\", \"scoringType\" and \"weightingType\" must be integers"},
      {"k missing", "k: 2", "kk: 2", "must be integers"},
      {"nodes not a sequence", "   nodes:\n", "   nodes: 3\n   nodesX:\n", "\"nodes\" is not a sequence"},
      {"descriptor with other characters", "\"0111\"", "\"01a1\"", "node entry 2 needs"},
      {"descriptor a number", "descriptor:\"0111\"", "descriptor:111", "node entry 2 needs"},
      {"weight missing", "weight:1.5, ", "", "node entry 2 needs"},
      {"descriptor lengths differ", "\"0111\"", "\"01110\"", "descriptor of node 3 has 5 bits, node record 0 has 4"},
      {"repeated node id", "nodeId:3", "nodeId:2", "node id 2 repeated"},
      {"node id past the count", "nodeId:3", "nodeId:4", "node id 4 outside [1, 3]"},
      {"parent out of range", "parentId:1, weight:1.5", "parentId:8, weight:1.5", "parent id 8 of node 3"},
      {"cycle", "nodeId:1, parentId:0", "nodeId:1, parentId:3", "does not hang below the root"},
      {"word on an inner node", "wordId:1, nodeId:3", "wordId:1, nodeId:1", "points at inner node 1"},
      {"word id out of range", "wordId:1", "wordId:2", "word id 2 outside [0, 2)"},
      {"word entry not a map", "      - { wordId:1, nodeId:3 }\n", "      - 5\n", "word entry 1 needs"},
      {"unknown scoring", "scoringType: 0", "scoringType: 9", "unknown scoring type 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = good;
    // Only the first match is replaced. The nodes come before the words in the text, so "nodeId:3"
    // changes the node entry, while the word entry goes on naming node 3.
    const size_t at = text.find(c.from);
    // A case whose search text no longer occurs in the form must fail here, since replace would
    // throw on npos.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, c.from.size(), c.to);
    LogCapture log(levels::Error);
    BriefVocabulary voc(writeVocabulary(smallTree(), "good.voc"));
    cv::FileStorage in(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    EXPECT_FALSE(voc.load(in));
    EXPECT_TRUE(voc.empty());
    const std::vector<std::string> errors = log.texts(levels::Error);
    ASSERT_EQ(errors.size(), 1u);
    // Searching backwards from position 0 can match at position 0 alone, so this checks that the
    // message starts with the prefix.
    EXPECT_EQ(errors[0].rfind("vocabulary text form \"vocabulary\": ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(c.message), std::string::npos) << errors[0];
  }
}

// The descents run on a flat copy of the tree (one descriptor, or a whole list at once); the
// walk through the node table is the reference.
TEST(TemplatedVocabulary, DescentOnTheFlatCopyMatchesTheWalkThroughTheNodes) {
  const Trained& t = trained();
  VocabularyProbe flat, walk;
  flat = t.voc;
  walk = t.voc;
  // Drops the flat copy of this object, so its descents take the walk through the node table; the
  // two assertions below make sure that two different paths are really being compared.
  walk.walkNodes();
  ASSERT_TRUE(flat.hasFlatCopy());
  ASSERT_FALSE(walk.hasFlatCopy());
  // With L = 3 these values run from the bottom level (0) to the root (3) and one step beyond it
  // (4).
  for (int levelsup : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(levelsup);
    for (const Descriptors& image : t.images) {
      BowVector a, b;
      FeatureVector fa, fb;
      flat.transform(image, a, fa, levelsup);
      walk.transform(image, b, fb, levelsup);
      EXPECT_EQ(a, b);
      EXPECT_EQ(fa, fb);
      // The list conversion above covers the whole image; the single-descriptor call is sampled at
      // every seventh index.
      for (size_t i = 0; i < image.size(); i += 7) {
        BoW::WordId wa, wb;
        BoW::WordValue va, vb;
        // Different start values, so the comparison fails if neither call writes the node id.
        BoW::NodeId na = 1, nb = 2;
        flat.transform(image[i], wa, va, &na, levelsup);
        walk.transform(image[i], wb, vb, &nb, levelsup);
        EXPECT_EQ(wa, wb);
        EXPECT_EQ(va, vb);
        EXPECT_EQ(na, nb);
      }
    }
  }
  // Stopped words reach the flat copy too.
  flat.stopWords(1.5);
  walk.stopWords(1.5);
  BowVector a, b;
  flat.transform(t.images[0], a);
  walk.transform(t.images[0], b);
  EXPECT_EQ(a, b);
}

TEST(TemplatedVocabulary, ListConversionEqualsAddingTheDescriptorsOneByOne) {
  // The reference: each descriptor descended alone, its weight added to its word and its index
  // appended under its node, in descriptor order (so under a node the indices increase, whatever
  // their words).
  const Trained& t = trained();
  for (int levelsup : {0, 1, 2}) {
    SCOPED_TRACE(levelsup);
    for (const Descriptors& image : t.images) {
      BowVector v, expected_v;
      FeatureVector fv, expected_fv;
      // The list call under test; the loop below rebuilds the same two vectors from single
      // descents.
      t.voc.transform(image, v, fv, levelsup);
      for (size_t i = 0; i < image.size(); ++i) {
        BoW::WordId w;
        BoW::WordValue weight;
        BoW::NodeId nid;
        t.voc.transform(image[i], w, weight, &nid, levelsup);
        // Leaves out stopped words, as the list conversion must. The index i still counts them, so
        // later features keep their position in the image.
        if (!(weight > 0)) continue;
        expected_v.addWeight(w, weight);
        expected_fv.addFeature(nid, static_cast<unsigned int>(i));
      }
      // The trained vocabulary scores with L1_NORM, so the list conversion ends with this norm.
      // Its TF_IDF sums need no further division before that.
      expected_v.normalize(BoW::L1);
      ASSERT_EQ(fv, expected_fv);
      ASSERT_EQ(v.size(), expected_v.size());
      // The index lists must match exactly, but the sums are compared with a few units of rounding
      // allowed, since the list conversion need not add in the same order.
      for (const auto& e : expected_v) EXPECT_DOUBLE_EQ(v.at(e.first), e.second) << "word " << e.first;
    }
  }
}

TEST(TemplatedVocabulary, DescriptorsOfAnotherLengthDescendWithoutReadingPastTheirBits) {
  // A precondition violation, but defined: bits past the shorter descriptor count as zeros.
  const BriefVocabulary voc(writeVocabulary(smallTree(), "small.voc"));
  Descriptor longer = smallTreeDescriptor(kA1a);
  // Lengthened from 256 to 300 bits, so 44 of them have no counterpart in the node descriptors.
  // The shorter one below ends at bit 100 and the nodes have the surplus instead.
  longer.resize(300);
  EXPECT_EQ(voc.transform(longer), 2u);
  Descriptor shorter = smallTreeDescriptor(kB);
  shorter.resize(100);
  EXPECT_EQ(voc.transform(shorter), 0u);
  BowVector v;
  voc.transform({longer, shorter}, v);
  // Both odd lengths go through the list conversion as well and end at two different words of
  // nonzero weight, A1a and B.
  EXPECT_EQ(v.size(), 2u);
}

TEST(TemplatedVocabulary, DescentStopsAtANodeWithoutChildren) {
  // The root alone: descending gives word 0 and weight 0 without entering any child.
  VocabularyProbe voc(2, 2);
  // The three outputs start at 9, so the zeros expected below must have been written by the call.
  BoW::WordId wid = 9;
  BoW::WordValue weight = 9;
  BoW::NodeId nid = 9;
  voc.transform(smallTreeDescriptor(kA), wid, weight, &nid, 0);
  EXPECT_EQ(wid, 0u);
  EXPECT_EQ(weight, 0.0);
  EXPECT_EQ(nid, 0u);
}

}  // namespace
