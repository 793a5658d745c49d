/*
 * Draws repeatable grey test images and BRIEF test patterns, and turns the images into binary
 * descriptors. trainingSet runs the whole chain: seededBrief makes one extractor, texturedImage
 * draws each picture, and describe detects corners and computes their bits. referenceClosePairs
 * stands apart and uses the C library's global generator, while the image and extractor code seeds
 * local generators. The two descriptor helpers at the end advance a generator owned by the caller,
 * so their results depend on what was drawn from it before.
 */
#include "support/bow_images.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

namespace mirtal_test {

cv::Mat texturedImage(int width, int height, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> grey(0, 255);
  std::uniform_real_distribution<double> unit(0.0, 1.0);

  // The base grey lies in 64..191 (0 / 2 + 64 to 255 / 2 + 64), and the grain adds at most 23
  // because the upper bound of the fill is exclusive. The sum therefore stays at or below 214 and
  // does not saturate.
  cv::Mat image(height, width, CV_8UC1, cv::Scalar(grey(rng) / 2 + 64));
  // Fine grain so that flat areas are not perfectly flat.
  cv::Mat noise(height, width, CV_8UC1);
  cv::RNG grain(seed);
  grain.fill(noise, cv::RNG::UNIFORM, 0, 24);
  image += noise;

  const int n_shapes = 60 + static_cast<int>(unit(rng) * 40);
  const double max_size = std::min(width, height) * 0.5;
  for (int s = 0; s < n_shapes; ++s) {
    // Sizes spread over scales: exponential between 3 px and half the image.
    const double size = 3.0 * std::pow(max_size / 3.0, unit(rng));
    const cv::Point c(static_cast<int>(unit(rng) * width), static_cast<int>(unit(rng) * height));
    const cv::Scalar colour(grey(rng));
    const int kind = static_cast<int>(unit(rng) * 4);
    if (kind == 0) {
      const cv::Point d(static_cast<int>(size * (0.3 + unit(rng))), static_cast<int>(size * (0.3 + unit(rng))));
      cv::rectangle(image, c - d / 2, c + d / 2, colour, cv::FILLED);
    } else if (kind == 1) {
      // A small size times a small draw truncates to 0, so each half-axis is held at one pixel or
      // more.
      const cv::Size axes(std::max(1, static_cast<int>(size * unit(rng))), std::max(1, static_cast<int>(size * unit(rng))));
      cv::ellipse(image, c, axes, unit(rng) * 180.0, 0, 360, colour, cv::FILLED);
    } else if (kind == 2) {
      const double a = unit(rng) * 2 * M_PI;
      const cv::Point e(c.x + static_cast<int>(size * std::cos(a)), c.y + static_cast<int>(size * std::sin(a)));
      cv::line(image, c, e, colour, 1 + static_cast<int>(unit(rng) * 4));
    } else {
      cv::circle(image, c, std::max(1, static_cast<int>(size / 2)), colour, 1 + static_cast<int>(unit(rng) * 3));
    }
  }
  return image;
}

TestPairs referenceClosePairs(unsigned seed, int nbits, int patch_size) {
  // Polar Box–Muller in single precision from rand() / 2^31, truncated toward zero and redrawn
  // until inside [−S/2, S/2]; per test x1, y1, then x2, y2 around (x1, y1).
  std::srand(seed);
  const auto uniform = []() { return static_cast<float>(std::rand()) / 2147483648.0f; };
  const auto normal = [&](float mean, float sigma) {
    float u, v, w;
    // The logarithm and the division below need w strictly between 0 and 1, so points outside the
    // unit circle and the exact centre are redrawn. Each round takes two rand() values.
    do {
      u = 2.0f * uniform() - 1.0f;
      v = 2.0f * uniform() - 1.0f;
      w = u * u + v * v;
    } while (w >= 1.0f || w == 0.0f);
    // Only the u half of the pair is used; v's normal value is dropped, which fixes how many
    // rand() calls a number costs. With u = v = 0.5, w is 0.5 and the factor 1.665, so mean 0 and
    // sigma 9.6 give 7.99, which bounded() truncates to 7.
    return mean + (u * std::sqrt(-2.0f * std::log(w) / w)) * sigma;
  };
  const int max_v = patch_size / 2;
  const auto bounded = [&](float mean, float sigma) {
    int v;
    do {
      v = static_cast<int>(normal(mean, sigma));
    } while (v < -max_v || v > max_v);
    return v;
  };
  const float g_sigma = 0.2f * patch_size;
  const float c_sigma = 0.08f * patch_size;
  TestPairs p;
  for (int i = 0; i < nbits; ++i) {
    // Separate statements fix the order in which rand() is consumed. The second point is centred
    // on the already truncated first one, not on its float value.
    const int x1 = bounded(0.f, g_sigma);
    const int y1 = bounded(0.f, g_sigma);
    const int x2 = bounded(static_cast<float>(x1), c_sigma);
    const int y2 = bounded(static_cast<float>(y1), c_sigma);
    p.x1.push_back(x1);
    p.y1.push_back(y1);
    p.x2.push_back(x2);
    p.y2.push_back(y2);
  }
  return p;
}

BoWVision::BRIEF seededBrief(unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> first(0.f, 9.6f), second(0.f, 3.84f);
  // Out-of-range values are pulled to the edge here, not redrawn as in referenceClosePairs, so
  // each coordinate costs exactly one normal draw.
  const auto clamp = [](float v) { return std::max(-24, std::min(24, static_cast<int>(v))); };
  std::vector<int> x1, y1, x2, y2;
  for (int i = 0; i < 256; ++i) {
    x1.push_back(clamp(first(rng)));
    y1.push_back(clamp(first(rng)));
    x2.push_back(clamp(x1.back() + second(rng)));
    y2.push_back(clamp(y1.back() + second(rng)));
  }
  // The 256 tests and patch size 48 must agree with the loop count and the ±24 clamp above.
  BoWVision::BRIEF brief(256, 48, BoWVision::BRIEF::RANDOM_CLOSE);
  brief.importPairs(x1, y1, x2, y2);
  return brief;
}

Descriptors describe(const cv::Mat& image, const BoWVision::BRIEF& brief, int max_corners) {
  std::vector<cv::KeyPoint> keys;
  cv::FAST(image, keys, 20, true);
  if (max_corners > 0 && static_cast<int>(keys.size()) > max_corners) {
    // Sorting happens only when corners must be dropped; otherwise they keep detection order. The
    // stable sort leaves equal responses in detection order, so the cut is repeatable.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const cv::KeyPoint& a, const cv::KeyPoint& b) { return a.response > b.response; });
    keys.resize(max_corners);
  }
  Descriptors d;
  brief.compute(image, keys, d, true);
  return d;
}

std::vector<Descriptors> trainingSet(int n_images, unsigned first_seed, int width, int height,
                                     int max_corners, unsigned brief_seed) {
  // One extractor serves all images, so a given bit means the same test throughout the set. Image
  // i uses first_seed + i, so sets with overlapping seed ranges share images.
  const BoWVision::BRIEF brief = seededBrief(brief_seed);
  std::vector<Descriptors> set;
  for (int i = 0; i < n_images; ++i) {
    set.push_back(describe(texturedImage(width, height, first_seed + i), brief, max_corners));
  }
  return set;
}

Descriptor randomDescriptor(std::mt19937& rng, size_t bits) {
  Descriptor d(bits);
  std::bernoulli_distribution coin(0.5);
  for (size_t i = 0; i < bits; ++i) d[i] = coin(rng);
  return d;
}

// One draw is taken per bit whether or not it flips. The expected Hamming distance from d is p
// times its size, for example 25.6 for p = 0.1 and 256 bits; p must lie in [0, 1].
Descriptor perturbed(const Descriptor& d, double p, std::mt19937& rng) {
  Descriptor out = d;
  std::bernoulli_distribution flip(p);
  for (size_t i = 0; i < out.size(); ++i) {
    if (flip(rng)) out.flip(i);
  }
  return out;
}

}  // namespace mirtal_test
