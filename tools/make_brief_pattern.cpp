// make_brief_pattern: writes a BRIEF pattern file, the OpenCV FileStorage integer sequences
// "x1", "x2", "y1", "y2" of 256 tests drawn as the RANDOM_CLOSE generator of the BRIEF
// extractor draws them (patch 48) after seeding the C generator with the given seed. The same
// seed gives the same file. Exit status 0 on success, 1 when the file cannot be written, 2 on
// bad arguments.
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "loop-closure/BoWUtils/Random.h"
#include "loop-closure/BoWVision/BRIEF.h"

namespace {

const int kTests = 256;
const int kPatchSize = 48;

void usage(std::ostream& out) {
  out << "usage: make_brief_pattern --seed N --output FILE\n"
         "  Writes the 256 BRIEF tests drawn (RANDOM_CLOSE, patch 48) from seed N, an integer in\n"
         "  [0, 2147483647], as the sequences \"x1\", \"x2\", \"y1\", \"y2\" of an OpenCV file\n"
         "  (.yml or .yaml: YAML, .xml: XML, .json: JSON; YAML otherwise).\n";
}

int fail(const std::string& message, int status) {
  std::cerr << "make_brief_pattern: " << message << "\n";
  if (status == 2) usage(std::cerr);
  return status;
}

bool parseSeed(const std::string& text, int& seed) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno != 0 || v > 2147483647LL) return false;
  seed = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string output, seed_text;
  bool have_seed = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage(std::cout);
      return 0;
    }
    if (arg != "--seed" && arg != "--output") return fail("unknown argument \"" + arg + "\"", 2);
    if (i + 1 >= argc) return fail(arg + " needs a value", 2);
    (arg == "--seed" ? seed_text : output) = argv[++i];
    have_seed = have_seed || arg == "--seed";
  }
  if (!have_seed) return fail("--seed is missing", 2);
  int seed = 0;
  if (!parseSeed(seed_text, seed)) return fail("seed \"" + seed_text + "\" is not an integer in [0, 2147483647]", 2);
  if (output.empty()) return fail("--output is missing", 2);

  BoWUtils::Random::SeedRandOnce(seed);
  const BoWVision::BRIEF brief(kTests, kPatchSize, BoWVision::BRIEF::RANDOM_CLOSE);
  std::vector<int> x1, y1, x2, y2;
  brief.exportPairs(x1, y1, x2, y2);

  try {
    cv::FileStorage fs(output, cv::FileStorage::WRITE);
    if (!fs.isOpened()) return fail("cannot open \"" + output + "\" for writing", 1);
    fs << "x1" << x1 << "x2" << x2 << "y1" << y1 << "y2" << y2;
    fs.release();
  } catch (const cv::Exception& e) {
    return fail("writing \"" + output + "\" failed: " + e.what(), 1);
  }
  std::cout << "make_brief_pattern: wrote " << kTests << " tests (seed " << seed << ") to " << output << "\n";
  return 0;
}
