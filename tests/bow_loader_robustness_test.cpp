// The three bag-of-words loaders on thousands of truncated, altered and random inputs, with the
// bodies of the fuzz targets (fuzz/bow_fuzz.h): each input is refused cleanly or accepted and
// then usable. Run under the sanitizers, this is the bounded fuzz run of the regular suites.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/bow_fuzz.h"
#include "loop-closure/BoWUtils/Random.h"
#include "support/bow_files.h"
#include "support/bow_images.h"

namespace {

using mirtal_fuzz::MemoryFile;

std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The small hand-made tree and a small trained vocabulary, as binary files.
std::vector<std::vector<uint8_t>> validFiles() {
  std::vector<std::vector<uint8_t>> files;
  files.push_back(bytesOf(mirtal_test::smallTree().bytes()));
  const std::vector<mirtal_test::Descriptors> images = mirtal_test::trainingSet(2, 50, 96, 72, 40);
  BoWUtils::Random::SeedRandOnce(1);
  BoWUtils::Random::SeedRand(2);
  BoW::BriefVocabulary trained;
  EXPECT_TRUE(trained.create(images, 3, 2, BoW::TF_IDF, BoW::L1_NORM));
  const std::string path = mirtal_test::scratchPath("robust_trained.voc");
  EXPECT_TRUE(trained.saveBin(path));
  files.push_back(bytesOf(mirtal_test::readFile(path)));
  return files;
}

class LoaderRobustness : public testing::Test {
 protected:
  void SetUp() override { mirtal_fuzz::quietLogs(); }
  MemoryFile file_, written_;
};

TEST_F(LoaderRobustness, EveryTruncationOfABinaryFileIsRefused) {
  for (const std::vector<uint8_t>& f : validFiles()) {
    for (size_t n = 0; n < f.size(); ++n) {
      ASSERT_FALSE(mirtal_fuzz::fuzzBinaryVocabulary(f.data(), n, file_, written_.path())) << "prefix " << n;
    }
    EXPECT_TRUE(mirtal_fuzz::fuzzBinaryVocabulary(f.data(), f.size(), file_, written_.path()));
  }
}

TEST_F(LoaderRobustness, AlteredAndRandomBinaryFilesAreRefusedOrUsable) {
  std::mt19937 rng(17);
  const std::vector<std::vector<uint8_t>> valid = validFiles();
  int accepted = 0, refused = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    std::vector<uint8_t> f = valid[trial % valid.size()];
    const int kind = trial % 4;
    if (kind == 0) {  // a few random bytes anywhere
      for (int m = 1 + static_cast<int>(rng() % 6); m > 0; --m) f[rng() % f.size()] = static_cast<uint8_t>(rng());
    } else if (kind == 1) {  // an int32 field of a header or record set to a boundary value
      const int32_t values[] = {0, -1, 1, 2, 3, 6, 7, 0x7fffffff, static_cast<int32_t>(0x80000000), 255};
      const size_t at = 4 * (rng() % (f.size() / 4));
      const int32_t v = values[rng() % 10];
      std::memcpy(&f[at], &v, 4);
    } else if (kind == 2) {  // cut, or bytes appended
      if (rng() % 2) {
        f.resize(rng() % f.size());
      } else {
        for (int m = 1 + static_cast<int>(rng() % 60); m > 0; --m) f.push_back(static_cast<uint8_t>(rng()));
      }
    } else {  // random bytes, random length
      f.resize(rng() % 800);
      for (uint8_t& b : f) b = static_cast<uint8_t>(rng());
    }
    (mirtal_fuzz::fuzzBinaryVocabulary(f.data(), f.size(), file_, written_.path()) ? accepted : refused)++;
  }
  // Altered weights and descriptors keep a file valid; most other changes break it.
  EXPECT_GT(accepted, 100);
  EXPECT_GT(refused, 1000);
}

TEST_F(LoaderRobustness, AlteredTextFormsAreRefusedOrUsable) {
  std::mt19937 rng(23);
  int accepted = 0, refused = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    std::vector<uint8_t> choices(rng() % 600);
    for (uint8_t& b : choices) b = static_cast<uint8_t>(rng());
    (mirtal_fuzz::fuzzTextVocabulary(choices.data(), choices.size()) ? accepted : refused)++;
  }
  EXPECT_GT(accepted, 100);
  EXPECT_GT(refused, 100);
}

TEST_F(LoaderRobustness, AlteredDatabaseFormsAreRefusedOrUsable) {
  std::mt19937 rng(29);
  int accepted = 0, refused = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    std::vector<uint8_t> choices(rng() % 800);
    for (uint8_t& b : choices) b = static_cast<uint8_t>(rng());
    (mirtal_fuzz::fuzzDatabaseText(choices.data(), choices.size()) ? accepted : refused)++;
  }
  EXPECT_GT(accepted, 50);
  EXPECT_GT(refused, 100);
}

}  // namespace
