// The two file tools, run as programs: make_brief_pattern writes the tests the RANDOM_CLOSE
// rule draws from its seed; train_vocabulary trains on a folder of generated images and writes
// a binary vocabulary whose weights match the images' FAST corners described with the pattern
// (all of them, or an evenly spread share per image), the same file for the same seed; both
// print their usage and fail clearly on bad arguments and unreadable input.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "loop-closure/BoW/TemplatedVocabulary.h"
#include "loop-closure/BoWVision/BRIEF.h"
#include "support/bow_files.h"
#include "support/bow_images.h"
#include "support/tool_run.h"

namespace {

namespace fs = std::filesystem;

using mirtal_test::ToolRun;

// Runs make_brief_pattern and train_vocabulary as separate processes and judges them by exit
// status, printed text and written files. Pattern files are compared with reference pairs for the
// same seed. The training tests share one workspace, built on first use in a fixed order: images,
// then the pattern, then the vocabulary that needs both. expectIdfOfTheImages() then repeats the
// detection and description in this process and derives the word weights anew, so the tool's
// arithmetic is checked against the images themselves.
ToolRun run(const std::string& name, const std::vector<std::string>& args) { return mirtal_test::runTool(name, args); }

// An existing folder is no error for create_directories, so a repeated run works; files already in
// it stay.
std::string scratchDir(const std::string& name) {
  const std::string d = mirtal_test::scratchPath(name);
  fs::create_directories(d);
  return d;
}

// Expects one byte per pixel, since cols is used as the byte count of a row. Writing row by row
// keeps any padding between matrix rows out of the file. The header gives width before height.
void writePgm(const std::string& path, const cv::Mat& grey) {
  std::ofstream f(path, std::ios::binary);
  f << "P5\n" << grey.cols << " " << grey.rows << "\n255\n";
  for (int r = 0; r < grey.rows; ++r) f.write(reinterpret_cast<const char*>(grey.ptr(r)), grey.cols);
}

// The parameter hides the namespace alias of the same name, so std::filesystem is out of reach
// under fs in here.
std::vector<int> sequence(const cv::FileStorage& fs, const char* key) {
  std::vector<int> v;
  fs[key] >> v;
  return v;
}

TEST(MakeBriefPattern, WritesTheCloseTestsDrawnFromTheSeed) {
  const std::string dir = scratchDir("pattern");
  // The seed is part of the file name because both files are compared again after the loop.
  for (unsigned seed : {42u, 7u}) {
    SCOPED_TRACE(seed);
    const std::string path = dir + "/pattern_" + std::to_string(seed) + ".yml";
    const ToolRun r = run("make_brief_pattern", {"--seed", std::to_string(seed), "--output", path});
    ASSERT_EQ(r.status, 0) << r.output;
    cv::FileStorage fs(path, cv::FileStorage::READ);
    ASSERT_TRUE(fs.isOpened());
    const mirtal_test::TestPairs expected = mirtal_test::referenceClosePairs(seed);
    EXPECT_EQ(sequence(fs, "x1"), expected.x1);
    EXPECT_EQ(sequence(fs, "x2"), expected.x2);
    EXPECT_EQ(sequence(fs, "y1"), expected.y1);
    EXPECT_EQ(sequence(fs, "y2"), expected.y2);
  }
  // Same seed, same file; another seed, another file.
  ASSERT_EQ(run("make_brief_pattern", {"--seed", "42", "--output", dir + "/again.yml"}).status, 0);
  // Comparing whole files also catches content that changes from run to run, which the four
  // sequences alone would not show. The next check proves that the seed has an effect.
  EXPECT_EQ(mirtal_test::readFile(dir + "/again.yml"), mirtal_test::readFile(dir + "/pattern_42.yml"));
  EXPECT_NE(mirtal_test::readFile(dir + "/pattern_7.yml"), mirtal_test::readFile(dir + "/pattern_42.yml"));
}

TEST(MakeBriefPattern, PrintsUsageAndFailsOnBadArguments) {
  const std::string out = scratchDir("pattern_bad") + "/p.yml";
  // Exit status 2 stands for a bad command line, 1 for a well-formed command whose work fails.
  // 2147483648 is one above the largest accepted seed, and "--out" shows that a shortened option
  // name is not accepted.
  const std::vector<mirtal_test::ToolFailure> cases = {
      {"nothing", {}, 2, "--seed is missing"},
      {"no output", {"--seed", "3"}, 2, "--output is missing"},
      {"seed not a number", {"--seed", "abc", "--output", out}, 2, "seed \"abc\" is not an integer in [0, 2147483647]"},
      {"negative seed", {"--seed", "-1", "--output", out}, 2, "seed \"-1\" is not an integer"},
      {"seed too large", {"--seed", "2147483648", "--output", out}, 2, "seed \"2147483648\" is not an integer"},
      {"unknown argument", {"--seed", "3", "--out", out}, 2, "unknown argument \"--out\""},
      {"value missing", {"--output", out, "--seed"}, 2, "--seed needs a value"},
      {"folder missing", {"--seed", "3", "--output", "/nonexistent/dir/p.yml"}, 1, "cannot open \"/nonexistent/dir/p.yml\" for writing"},
  };
  mirtal_test::expectToolFailures("make_brief_pattern", cases, mirtal_test::MessageAt::AFTER_TOOL_NAME);
  const ToolRun help = run("make_brief_pattern", {"--help"});
  EXPECT_EQ(help.status, 0);
  // Searching backwards from position 0 can only match at the very start, so the usage text must
  // come first in the output.
  EXPECT_EQ(help.output.rfind("usage: make_brief_pattern --seed N --output FILE", 0), 0u);
}

// The images' FAST corners described with the pattern file (at most per_image of them, evenly
// spread over each image's corner list; 0: all): the vocabulary's idf weights must be
// ln(images / images holding the word) for exactly these descriptors.
void expectIdfOfTheImages(const BoW::BriefVocabulary& voc, const std::string& pattern,
                          const std::vector<cv::Mat>& images, size_t per_image) {
  cv::FileStorage fs(pattern, cv::FileStorage::READ);
  // The tests drawn by this constructor do not matter; importPairs replaces them with those of the
  // file in the next step.
  BoWVision::BRIEF brief(256, 48, BoWVision::BRIEF::RANDOM_CLOSE);
  ASSERT_TRUE(brief.importPairs(sequence(fs, "x1"), sequence(fs, "y1"), sequence(fs, "x2"), sequence(fs, "y2")));
  std::vector<int> images_with(voc.size(), 0);
  for (const cv::Mat& g : images) {
    std::vector<cv::KeyPoint> keys;
    // The threshold of 20 and the non-maximum suppression must agree with the tool's own
    // detection, otherwise other corners are described and the weights no longer match.
    cv::FAST(g, keys, 20, true);
    std::vector<BoW::FBrief::TDescriptor> d;
    brief.compute(g, keys, d, true);
    // More than 50 descriptors per image also ensures that a limit of 40 really leaves some out.
    ASSERT_GT(d.size(), 50u);
    const size_t n = per_image == 0 ? d.size() : std::min(per_image, d.size());
    std::set<BoW::WordId> words;
    // With 100 descriptors and n = 40 the indices are 0, 2, 5, 7, 10 and so on; with n = d.size()
    // the formula gives i itself. It stays below d.size() because i < n. The set makes a word
    // count once per image, however many descriptors fall into it.
    for (size_t i = 0; i < n; ++i) words.insert(voc.transform(d[i * d.size() / n]));
    for (BoW::WordId id : words) ++images_with[id];
  }
  const double count = static_cast<double>(images.size());
  int used = 0;
  for (BoW::WordId id = 0; id < voc.size(); ++id) {
    // For 6 images, a word found in 2 of them weighs ln(6 / 2), about 1.0986, and a word found in
    // all of them weighs ln(1) = 0. A word found in none is expected to weigh 0, which also avoids
    // the division by zero.
    const double expected = images_with[id] > 0 ? std::log(count / images_with[id]) : 0.0;
    EXPECT_DOUBLE_EQ(voc.getWordWeight(id), expected) << "word " << id;
    used += images_with[id] > 0;
  }
  // Guards against a vocabulary in which nearly every word is unused and the loop above compares
  // little more than zeros.
  EXPECT_GT(used, 20);
}

// A folder of generated images, a pattern file and, once, a trained vocabulary.
struct Workspace {
  // The three strings are paths. The matrices hold the same pixels as the files in the image
  // folder, so weights can be recomputed without reading the files back.
  std::string images, pattern, vocabulary;
  std::vector<cv::Mat> grey;
};

const Workspace& workspace() {
  // The lambda runs once, on the first call from whichever test comes first, and later calls
  // return the same object. It is never deleted, so it stays valid to the end of the process.
  // Checks in the lambda are EXPECT, since ASSERT needs a function that returns void.
  static Workspace* w = [] {
    auto* out = new Workspace;
    out->images = scratchDir("images");
    for (unsigned i = 0; i < 6; ++i) {
      out->grey.push_back(mirtal_test::texturedImage(240, 180, 900 + i));
      writePgm(out->images + "/frame_" + std::to_string(i) + ".pgm", out->grey.back());
    }
    // A file that is no image must be passed over: the tool still has to report 6 images below.
    std::ofstream(out->images + "/notes.txt") << "not an image\n";
    out->pattern = mirtal_test::scratchPath("pattern.yml");
    EXPECT_EQ(run("make_brief_pattern", {"--seed", "3", "--output", out->pattern}).status, 0);
    out->vocabulary = mirtal_test::scratchPath("trained.voc");
    const ToolRun r = run("train_vocabulary", {"--images", out->images, "--pattern", out->pattern, "--output",
                                           out->vocabulary, "--k", "4", "--L", "3", "--weighting", "tf_idf",
                                           "--scoring", "L2_NORM"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("train_vocabulary: 6 images, "), std::string::npos) << r.output;
    return out;
  }();
  return *w;
}

TEST(TrainVocabulary, WritesAVocabularyOfTheImagesCornersWithTheGivenShapeAndTypes) {
  const Workspace& w = workspace();
  const BoW::BriefVocabulary voc(w.vocabulary);
  ASSERT_FALSE(voc.empty());
  EXPECT_EQ(voc.getBranchingFactor(), 4);
  EXPECT_EQ(voc.getDepthLevels(), 3);
  EXPECT_EQ(voc.getWeightingType(), BoW::TF_IDF);
  EXPECT_EQ(voc.getScoringType(), BoW::L2_NORM);
  // A tree with 4 branches and 3 levels has at most 4 · 4 · 4 = 64 leaves, and each word is a
  // leaf.
  EXPECT_LE(voc.size(), 64u);

  // The workspace was trained without --per-image, so all corners count, which the 0 stands for.
  expectIdfOfTheImages(voc, w.pattern, w.grey, 0);
}

TEST(TrainVocabulary, SeedGivesTheSameFileAndPerImageTakesEvenlySpreadDescriptors) {
  const Workspace& w = workspace();
  // Trains with the shared images and pattern; only the output name and the seed vary between
  // calls. The expected 240 descriptors are 6 images times 40, so each image must have supplied
  // its full share.
  const auto train = [&](const std::string& name, const std::string& seed) {
    const std::string path = mirtal_test::scratchPath(name);
    const ToolRun r = run("train_vocabulary", {"--images", w.images, "--pattern", w.pattern, "--output", path, "--k",
                                               "4", "--L", "3", "--per-image", "40", "--seed", seed});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("train_vocabulary: 6 images, 240 descriptors, k = 4, L = 3"), std::string::npos) << r.output;
    return path;
  };
  const std::string first = train("seeded_a.voc", "5"), again = train("seeded_b.voc", "5"), other = train("seeded_c.voc", "6");
  EXPECT_EQ(mirtal_test::readFile(first), mirtal_test::readFile(again)) << "same seed, same file";
  EXPECT_NE(mirtal_test::readFile(first), mirtal_test::readFile(other)) << "another seed, another clustering";
  const BoW::BriefVocabulary voc(first);
  ASSERT_FALSE(voc.empty());
  // This is where the even spread is checked: taking the first 40 corners of each image instead
  // would fill other words and change the weights.
  expectIdfOfTheImages(voc, w.pattern, w.grey, 40);
}

TEST(TrainVocabulary, PrintsUsageAndFailsOnBadArgumentsAndUnreadableInput) {
  const Workspace& w = workspace();
  const std::string out = mirtal_test::scratchPath("out.voc");
  // The folder exists and holds a file, just no image, so this case is told apart from the missing
  // folder.
  const std::string empty_dir = scratchDir("no_images");
  std::ofstream(empty_dir + "/readme.txt") << "nothing\n";
  const std::string bad_image_dir = scratchDir("bad_image");
  // The extension makes the tool pick the file as an image; the content then fails to decode.
  std::ofstream(bad_image_dir + "/broken.png") << "these bytes are no PNG";
  const std::string short_pattern = mirtal_test::scratchPath("short_pattern.yml");
  {
    // The enclosing block matters: the storage is closed by its destructor, so the file is
    // complete before the tool reads it.
    cv::FileStorage p(short_pattern, cv::FileStorage::WRITE);
    const std::vector<int> ten(10, 1);
    // All four sequences have the same length, so the refusal can only come from the count of 10
    // and not from a mismatch between them.
    p << "x1" << ten << "x2" << ten << "y1" << ten << "y2" << ten;
  }
  const std::string garbage_pattern = mirtal_test::scratchPath("garbage_pattern.yml");
  // The temporary stream is closed at the end of the statement. The first line is a proper YAML
  // header, but the brackets after it do not balance.
  std::ofstream(garbage_pattern) << "%YAML:1.0\nx1: [ 1, 2\n  ]]] :\n";

  const std::vector<std::string> base = {"--images", w.images, "--pattern", w.pattern, "--output", out};
  // Copies the base arguments, which are complete and valid, so the appended option is the only
  // thing wrong in each case.
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // The status 2 cases fail on the command line alone. The status 1 cases have a well-formed
  // command line and fail on a folder or file it names.
  const std::vector<mirtal_test::ToolFailure> cases = {
      {"nothing", {}, 2, "--images is missing"},
      {"no pattern", {"--images", w.images, "--output", out}, 2, "--pattern is missing"},
      {"no output", {"--images", w.images, "--pattern", w.pattern}, 2, "--output is missing"},
      {"k below 2", with({"--k", "1"}), 2, "branching factor k = 1, need at least 2"},
      {"L below 1", with({"--L", "0"}), 2, "depth L = 0, need at least 1"},
      {"k not a number", with({"--k", "ten"}), 2, "branching factor \"ten\" is not an integer"},
      {"unknown weighting", with({"--weighting", "often"}), 2, "unknown weighting \"often\""},
      {"unknown scoring", with({"--scoring", "L3"}), 2, "unknown scoring \"L3\""},
      {"unknown option", with({"--depth", "3"}), 2, "unknown option \"--depth\""},
      {"per-image 0", with({"--per-image", "0"}), 2, "descriptors per image \"0\" is not an integer of at least 1"},
      {"negative seed", with({"--seed", "-3"}), 2, "seed \"-3\" is not an integer in [0, 2147483647]"},
      {"value missing", with({"--k"}), 2, "\"--k\" needs a value"},
      {"missing folder", {"--images", "/nonexistent/images", "--pattern", w.pattern, "--output", out}, 1,
       "image folder \"/nonexistent/images\" is not a readable folder"},
      {"no images", {"--images", empty_dir, "--pattern", w.pattern, "--output", out}, 1, "no image files in \"" + empty_dir + "\""},
      {"unreadable image", {"--images", bad_image_dir, "--pattern", w.pattern, "--output", out}, 1,
       "image \"" + bad_image_dir + "/broken.png\" is unreadable"},
      {"missing pattern", {"--images", w.images, "--pattern", "/nonexistent/p.yml", "--output", out}, 1,
       "cannot open pattern file \"/nonexistent/p.yml\""},
      {"pattern of 10 tests", {"--images", w.images, "--pattern", short_pattern, "--output", out}, 1,
       "pattern file \"" + short_pattern + "\": \"x1\" has 10 tests, the vocabulary file needs 256"},
      {"pattern not parseable", {"--images", w.images, "--pattern", garbage_pattern, "--output", out}, 1,
       "pattern file \"" + garbage_pattern + "\" is unreadable"},
      {"output folder missing", {"--images", w.images, "--pattern", w.pattern, "--output", "/nonexistent/v.voc", "--k", "3", "--L", "1"}, 1,
       "cannot write \"/nonexistent/v.voc\""},
  };
  mirtal_test::expectToolFailures("train_vocabulary", cases, mirtal_test::MessageAt::AFTER_TOOL_NAME);
  // Must come after the cases have run: no failed run may leave a vocabulary at the path that most
  // of them name.
  EXPECT_FALSE(fs::exists(out));
  const ToolRun help = run("train_vocabulary", {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.output.rfind("usage: train_vocabulary", 0), 0u);
}

}  // namespace
