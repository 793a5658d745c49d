// Synthetic images and BRIEF descriptors for the bag-of-words tests and benchmarks. An image is
// a grey texture with random rectangles, filled and outlined ellipses ("blobs") and lines of
// many sizes, so that FAST finds corners at many scales; everything is drawn from one seeded
// generator, so the same seed gives the same image. Descriptors are computed as the keyframe
// code does it: FAST corners (threshold 20, non-maximum suppression), then BRIEF on the
// smoothed image.
#pragma once

#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include "loop-closure/BoW/FBrief.h"
#include "loop-closure/BoWVision/BRIEF.h"

namespace mirtal_test {

using Descriptor = BoW::FBrief::TDescriptor;
using Descriptors = std::vector<Descriptor>;

/// Grey CV_8UC1 image of the given size, reproducible from `seed`.
cv::Mat texturedImage(int width, int height, unsigned seed);

/// The four test vectors drawn as the RANDOM_CLOSE generator draws them (patch size S, bits n),
/// straight from the C generator after srand(seed): an independent rendering of the drawing
/// rule, for checking the extractor and the pattern tool.
struct TestPairs {
  std::vector<int> x1, y1, x2, y2;
};
TestPairs referenceClosePairs(unsigned seed, int nbits = 256, int patch_size = 48);

/// A 256-test extractor whose tests come from an own generator seeded with `seed`. (Its
/// constructor still draws from the C generator first: seed that afterwards where it matters.)
BoWVision::BRIEF seededBrief(unsigned seed);

/// FAST corners of the image (at most max_corners, strongest first; 0: all), described.
Descriptors describe(const cv::Mat& image, const BoWVision::BRIEF& brief, int max_corners = 0);

/// Descriptors of n_images images of width × height, seeds first_seed, first_seed + 1, ….
std::vector<Descriptors> trainingSet(int n_images, unsigned first_seed, int width = 320,
                                     int height = 240, int max_corners = 0,
                                     unsigned brief_seed = 1);

/// A descriptor with every bit drawn from rng.
Descriptor randomDescriptor(std::mt19937& rng, size_t bits = 256);

/// Copy of d with each bit flipped with probability p.
Descriptor perturbed(const Descriptor& d, double p, std::mt19937& rng);

}  // namespace mirtal_test
