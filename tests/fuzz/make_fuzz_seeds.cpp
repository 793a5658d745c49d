// Writes the starting corpus of the binary vocabulary fuzz target into <dir>/binary: the small
// hand-made tree and a small trained vocabulary. (The text targets read their input as choices,
// not as text, and start from nothing: <dir>/text and <dir>/database are made empty.)
#include <filesystem>
#include <iostream>
#include <string>

#include "loop-closure/BoW/TemplatedVocabulary.h"
#include "loop-closure/BoWUtils/Random.h"
#include "support/bow_files.h"
#include "support/bow_images.h"

namespace {

namespace fs = std::filesystem;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_fuzz_seeds DIR\n";
    return 2;
  }
  const fs::path dir = argv[1];
  for (const char* sub : {"binary", "text", "database"}) fs::create_directories(dir / sub);

  const std::string small_bytes = mirtal_test::smallTree().bytes();
  mirtal_test::writeFile((dir / "binary" / "small.voc").string(), small_bytes);

  const std::vector<mirtal_test::Descriptors> images = mirtal_test::trainingSet(2, 50, 96, 72, 40);
  BoWUtils::Random::SeedRandOnce(1);
  BoW::BriefVocabulary trained;
  trained.create(images, 3, 2, BoW::TF_IDF, BoW::L1_NORM);
  trained.saveBin((dir / "binary" / "trained.voc").string());

  std::cout << "make_fuzz_seeds: wrote the corpus to " << dir.string() << "\n";
  return 0;
}
