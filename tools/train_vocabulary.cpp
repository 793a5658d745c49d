// train_vocabulary: trains a vocabulary tree on the BRIEF descriptors of the FAST corners of a
// folder of images and writes the binary vocabulary file the loop detector loads. Corners and
// descriptors are found as the keyframes find them: FAST with threshold 20 and non-maximum
// suppression on the grey image, BRIEF with the tests of the given pattern file on the
// smoothed image. Exit status 0 on success, 1 on unreadable input or a failed write, 2 on bad
// arguments.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>

#include "loop-closure/BoW/TemplatedVocabulary.h"
#include "loop-closure/BoWUtils/Random.h"
#include "loop-closure/BoWVision/BRIEF.h"

namespace {

namespace fs = std::filesystem;

const size_t kDescriptorBits = 256;  // the binary vocabulary file holds 256-bit words
const int kFastThreshold = 20;

void usage(std::ostream& out) {
  out << "usage: train_vocabulary --images DIR --pattern FILE --output FILE [--k K] [--L L]\n"
         "                        [--weighting TF_IDF|TF|IDF|BINARY]\n"
         "                        [--scoring L1_NORM|L2_NORM|CHI_SQUARE|KL|BHATTACHARYYA|DOT_PRODUCT]\n"
         "                        [--per-image N] [--seed S]\n"
         "  DIR: folder of images (.png .jpg .jpeg .pgm .ppm .pnm .bmp .tif .tiff), read as grey;\n"
         "  FILE after --pattern: BRIEF pattern file with 256 tests (make_brief_pattern);\n"
         "  K >= 2 branches (default 10), L >= 1 levels (default 6); weighting TF_IDF and\n"
         "  scoring L1_NORM by default; N >= 1 descriptors at most per image, evenly spread\n"
         "  (default all); S in [0, 2147483647] seeds the k-means seeding (default the clock).\n";
}

// Prints the message and hands the status back, so that main can report and leave in one return
// statement. The usage text follows only for status 2, where the command line itself is at fault.
int fail(const std::string& message, int status) {
  std::cerr << "train_vocabulary: " << message << "\n";
  if (status == 2) usage(std::cerr);
  return status;
}

// Strict decimal parsing; out keeps its value on failure. The character check refuses the leading
// blanks and plus sign that strtol would accept, and the end pointer catches a misplaced minus:
// "1-2" stops at the second sign, and a lone "-" converts nothing. The bounds are symmetric, so
// -2147483648 is refused too.
bool parseInt(const std::string& text, int& out) {
  if (text.empty() || text.find_first_not_of("-0123456789") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < -2147483647L || v > 2147483647L) return false;
  out = static_cast<int>(v);
  return true;
}

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF, which a plain char can hold for non-ASCII text.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Accepts the name in either case and leaves out untouched when it is unknown; parseScoring
// follows the same rule.
bool parseWeighting(const std::string& text, BoW::WeightingType& out) {
  const std::string s = upper(text);
  if (s == "TF_IDF") out = BoW::TF_IDF;
  else if (s == "TF") out = BoW::TF;
  else if (s == "IDF") out = BoW::IDF;
  else if (s == "BINARY") out = BoW::BINARY;
  else return false;
  return true;
}

bool parseScoring(const std::string& text, BoW::ScoringType& out) {
  const std::string s = upper(text);
  if (s == "L1_NORM") out = BoW::L1_NORM;
  else if (s == "L2_NORM") out = BoW::L2_NORM;
  else if (s == "CHI_SQUARE") out = BoW::CHI_SQUARE;
  else if (s == "KL") out = BoW::KL;
  else if (s == "BHATTACHARYYA") out = BoW::BHATTACHARYYA;
  else if (s == "DOT_PRODUCT") out = BoW::DOT_PRODUCT;
  else return false;
  return true;
}

// Reads the four test sequences; an empty string on success, else what is wrong.
std::string readPattern(const std::string& path, BoWVision::BRIEF& brief) {
  // Indexed in the order of keys below, that is x1, x2, y1, y2, which differs from the argument
  // order of importPairs.
  std::vector<int> v[4];
  const char* keys[4] = {"x1", "x2", "y1", "y2"};
  try {
    cv::FileStorage fs(path, cv::FileStorage::READ);
    if (!fs.isOpened()) return "cannot open pattern file \"" + path + "\"";
    for (int i = 0; i < 4; ++i) {
      const cv::FileNode n = fs[keys[i]];
      // A key that is absent yields an empty node, which is not a sequence either, so it ends here
      // with the same message.
      if (!n.isSeq()) return "pattern file \"" + path + "\": \"" + keys[i] + "\" is not a sequence";
      for (cv::FileNodeIterator it = n.begin(); it != n.end(); ++it) {
        // Without this check a real number would be converted to an integer silently and change
        // the test's position.
        if (!(*it).isInt()) return "pattern file \"" + path + "\": \"" + keys[i] + "\" holds a value that is not an integer";
        v[i].push_back(static_cast<int>(*it));
      }
    }
  } catch (const cv::Exception& e) {
    return "pattern file \"" + path + "\" is unreadable: " + e.what();
  }
  // Every list is measured before the extractor gets any of them, so a file with lists of unequal
  // length leaves brief as it was.
  for (int i = 0; i < 4; ++i) {
    if (v[i].size() != kDescriptorBits) {
      return "pattern file \"" + path + "\": \"" + keys[i] + "\" has " + std::to_string(v[i].size()) +
             " tests, the vocabulary file needs " + std::to_string(kDescriptorBits);
    }
  }
  brief.importPairs(v[0], v[2], v[1], v[3]);  // x1, y1, x2, y2
  return "";
}

// Judges by the extension alone, in lower case, so "A.PNG" passes and a name without an extension
// does not. Whether the content can be decoded shows only when main reads the image.
bool isImageName(const fs::path& p) {
  static const char* const kExtensions[] = {".png", ".jpg", ".jpeg", ".pgm", ".ppm", ".pnm", ".bmp", ".tif", ".tiff"};
  std::string ext = p.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(std::begin(kExtensions), std::end(kExtensions), ext) != std::end(kExtensions);
}

}  // namespace

// Works in stages, each ending the program on failure: arguments, pattern, list of images,
// descriptors, training, writing. Cheap checks come first, so a wrong option or pattern file is
// reported before any image is decoded.
int main(int argc, char** argv) {
  std::string images_dir, pattern_file, output;
  int k = 10, L = 6;
  BoW::WeightingType weighting = BoW::TF_IDF;
  BoW::ScoringType scoring = BoW::L1_NORM;
  // The defaults of per_image and seed lie outside the ranges their options accept, so they can
  // only mean that the option was not given.
  int per_image = 0;  // 0: every descriptor
  int seed = -1;      // −1: seeded from the clock

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage(std::cout);
      return 0;
    }
    // Each option takes a value, so a last argument without one is an error whatever its name. The
    // prefix test merely picks the wording: a final "--k" needs a value, a final "foo" is not an
    // option. Unknown names followed by another argument reach the last branch below.
    if (i + 1 >= argc) return fail("\"" + arg + "\" " + (arg.rfind("--", 0) == 0 ? "needs a value" : "is not an option"), 2);
    const std::string value = argv[++i];
    if (arg == "--images") {
      images_dir = value;
    } else if (arg == "--pattern") {
      pattern_file = value;
    } else if (arg == "--output") {
      output = value;
    } else if (arg == "--k") {
      if (!parseInt(value, k)) return fail("branching factor \"" + value + "\" is not an integer", 2);
    } else if (arg == "--L") {
      if (!parseInt(value, L)) return fail("depth \"" + value + "\" is not an integer", 2);
    } else if (arg == "--weighting") {
      if (!parseWeighting(value, weighting)) return fail("unknown weighting \"" + value + "\"", 2);
    } else if (arg == "--scoring") {
      if (!parseScoring(value, scoring)) return fail("unknown scoring \"" + value + "\"", 2);
    } else if (arg == "--per-image") {
      if (!parseInt(value, per_image) || per_image < 1)
        return fail("descriptors per image \"" + value + "\" is not an integer of at least 1", 2);
    } else if (arg == "--seed") {
      if (!parseInt(value, seed) || seed < 0) return fail("seed \"" + value + "\" is not an integer in [0, 2147483647]", 2);
    } else {
      return fail("unknown option \"" + arg + "\"", 2);
    }
  }
  // Options may come in any order, so required ones can be checked only after the loop. parseInt
  // lets zero and negative numbers through, which makes the lower limits of k and L necessary
  // here.
  if (images_dir.empty()) return fail("--images is missing", 2);
  if (pattern_file.empty()) return fail("--pattern is missing", 2);
  if (output.empty()) return fail("--output is missing", 2);
  if (k < 2) return fail("branching factor k = " + std::to_string(k) + ", need at least 2", 2);
  if (L < 1) return fail("depth L = " + std::to_string(L) + ", need at least 1", 2);

  // Taken first, so that no later draw seeds the generator from the clock.
  if (seed >= 0) BoWUtils::Random::SeedRandOnce(seed);
  BoWVision::BRIEF brief(static_cast<int>(kDescriptorBits), 48, BoWVision::BRIEF::RANDOM_CLOSE);
  const std::string pattern_error = readPattern(pattern_file, brief);
  if (!pattern_error.empty()) return fail(pattern_error, 1);

  std::error_code ec;
  if (!fs::is_directory(images_dir, ec)) return fail("image folder \"" + images_dir + "\" is not a readable folder", 1);
  std::vector<fs::path> paths;
  // Lists the folder itself without entering subfolders. The error_code overloads report through
  // ec instead of throwing; ec is tested before the iterator is used again, and a listing that
  // broke off is refused after the loop rather than trained on in part.
  for (fs::directory_iterator it(images_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && isImageName(it->path())) paths.push_back(it->path());
  }
  if (ec) return fail("image folder \"" + images_dir + "\" cannot be listed: " + ec.message(), 1);
  // Directory order is unspecified. Sorting fixes the order of the training data, without which
  // the same seed could pick different descriptors on another file system.
  std::sort(paths.begin(), paths.end());
  if (paths.empty()) return fail("no image files in \"" + images_dir + "\"", 1);

  std::vector<std::vector<BoW::FBrief::TDescriptor> > features;
  size_t n_descriptors = 0;
  for (const fs::path& p : paths) {
    cv::Mat image;
    try {
      image = cv::imread(p.string(), cv::IMREAD_GRAYSCALE);
    } catch (const cv::Exception& e) {
      return fail("image \"" + p.string() + "\" is unreadable: " + e.what(), 1);
    }
    // imread reports most failures by returning an empty image, not by throwing, so both ways are
    // handled. One unreadable image ends the run instead of being skipped.
    if (image.empty()) return fail("image \"" + p.string() + "\" is unreadable", 1);
    std::vector<cv::KeyPoint> keys;
    cv::FAST(image, keys, kFastThreshold, true);
    std::vector<BoW::FBrief::TDescriptor> all;
    brief.compute(image, keys, all, true);
    // Added even when the image has no corners, so features keeps one list per image.
    features.emplace_back();
    // Takes n entries at even steps through the list. With 10 descriptors and a limit of 4, the
    // indices are 0, 2, 5 and 7; without a limit, or with fewer descriptors than it, the index is
    // simply i. For an empty list n is 0 and the loop with its division does not run.
    const size_t n = per_image > 0 ? std::min(all.size(), static_cast<size_t>(per_image)) : all.size();
    for (size_t i = 0; i < n; ++i) features.back().push_back(all[i * all.size() / n]);
    n_descriptors += n;
  }
  // Single images without corners are accepted; only a total of zero stops the run.
  if (n_descriptors == 0) return fail("no FAST corners in the " + std::to_string(paths.size()) + " images; nothing to train", 1);

  // The k-means seeding's draws start from the seed, whatever the extractor drew before.
  if (seed >= 0) BoWUtils::Random::SeedRand(seed);
  BoW::BriefVocabulary voc(k, L, weighting, scoring);
  if (!voc.create(features, k, L, weighting, scoring)) return fail("training failed", 1);
  // The output path is first used here, so a failure in any earlier stage leaves an existing
  // vocabulary file as it was.
  if (!voc.saveBin(output)) return fail("cannot write \"" + output + "\"", 1);

  std::cout << "train_vocabulary: " << paths.size() << " images, " << n_descriptors << " descriptors, k = " << k
            << ", L = " << L << ", " << voc.size() << " words; wrote " << output << "\n";
  return 0;
}
