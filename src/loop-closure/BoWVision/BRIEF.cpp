#include "loop-closure/BoWVision/BRIEF.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <opencv2/imgproc.hpp>
#include <ros/assert.h>
#include <ros/console.h>

#include "loop-closure/BoWUtils/Random.h"

namespace BoWVision {

namespace {

// Normal draw truncated toward zero, redrawn until it lies in [−max_v, max_v].
int boundedDraw(float mean, float sigma, int max_v) {
  int v;
  do {
    v = static_cast<int>(BoWUtils::Random::RandomGaussianValue<float>(mean, sigma));
  } while (v < -max_v || v > max_v);
  return v;
}

// trunc(s) ∈ [0, n) ⟺ −1 < s < n; written so that NaN and values beyond int fall outside
// instead of reaching an undefined conversion.
inline bool truncInside(float s, int n) { return s > -1.f && s < static_cast<float>(n); }

}  // namespace

BRIEF::BRIEF(int nbits, int patch_size, Type type)
    : m_bit_length(nbits), m_patch_size(patch_size), m_type(type) {
  ROS_ASSERT_MSG(patch_size > 1, "BRIEF: patch_size > 1 (got %d)", patch_size);
  ROS_ASSERT_MSG(nbits > 0, "BRIEF: nbits > 0 (got %d)", nbits);
  generateTestPoints();
}

BRIEF::~BRIEF() {}

bool BRIEF::importPairs(const std::vector<int>& x1, const std::vector<int>& y1,
                        const std::vector<int>& x2, const std::vector<int>& y2) {
  if (y1.size() != x1.size() || x2.size() != x1.size() || y2.size() != x1.size()) {
    ROS_ERROR("BRIEF tests: x1, y1, x2, y2 have %zu, %zu, %zu, %zu values, need equal counts; "
              "tests not replaced",
              x1.size(), y1.size(), x2.size(), y2.size());
    return false;
  }
  m_x1 = x1;
  m_y1 = y1;
  m_x2 = x2;
  m_y2 = y2;
  m_bit_length = static_cast<int>(x1.size());
  return true;
}

void BRIEF::exportPairs(std::vector<int>& x1, std::vector<int>& y1, std::vector<int>& x2,
                        std::vector<int>& y2) const {
  x1 = m_x1;
  y1 = m_y1;
  x2 = m_x2;
  y2 = m_y2;
}

void BRIEF::generateTestPoints() {
  m_x1.resize(m_bit_length);
  m_y1.resize(m_bit_length);
  m_x2.resize(m_bit_length);
  m_y2.resize(m_bit_length);

  const float g_sigma = 0.2f * static_cast<float>(m_patch_size);
  const float c_sigma = 0.08f * static_cast<float>(m_patch_size);
  const float sigma2 = (m_type == RANDOM) ? g_sigma : c_sigma;
  const int max_v = m_patch_size / 2;

  BoWUtils::Random::SeedRandOnce();

  for (int i = 0; i < m_bit_length; ++i) {
    const int x1 = boundedDraw(0.f, g_sigma, max_v);
    const int y1 = boundedDraw(0.f, g_sigma, max_v);
    const float mean_x = (m_type == RANDOM) ? 0.f : static_cast<float>(x1);
    const float mean_y = (m_type == RANDOM) ? 0.f : static_cast<float>(y1);
    const int x2 = boundedDraw(mean_x, sigma2, max_v);
    const int y2 = boundedDraw(mean_y, sigma2, max_v);
    m_x1[i] = x1;
    m_y1[i] = y1;
    m_x2[i] = x2;
    m_y2[i] = y2;
  }
}

void BRIEF::compute(const cv::Mat& image, const std::vector<cv::KeyPoint>& points,
                    std::vector<bitset>& descriptors, bool treat_image) const {
  cv::Mat im;
  if (treat_image) {
    cv::Mat aux;
    if (image.channels() == 3) {
      cv::cvtColor(image, aux, cv::COLOR_RGB2GRAY);
    } else {
      aux = image;
    }
    cv::GaussianBlur(aux, im, cv::Size(9, 9), 2, 2, cv::BORDER_REFLECT_101);
  } else {
    im = image;
  }

  ROS_ASSERT_MSG(im.type() == CV_8UC1, "BRIEF: im.type() == CV_8UC1 (got type %d)", im.type());
  ROS_ASSERT_MSG(im.isContinuous(), "BRIEF: im.isContinuous()");

  // Test i at keypoint (x, y) reads the pixels (trunc(x1[i] + x), trunc(y1[i] + y)) and
  // (trunc(x2[i] + x), trunc(y2[i] + y)), the sums taken in single precision; a test with a
  // sum outside (−1, n) gives 0. The bits are gathered in blocks and copied into the bitset.
  const size_t ntests = std::min(m_x1.size(), static_cast<size_t>(m_bit_length));
  std::vector<float> ox1(ntests), oy1(ntests), ox2(ntests), oy2(ntests);
  int min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  for (size_t i = 0; i < ntests; ++i) {
    ox1[i] = static_cast<float>(m_x1[i]);
    oy1[i] = static_cast<float>(m_y1[i]);
    ox2[i] = static_cast<float>(m_x2[i]);
    oy2[i] = static_cast<float>(m_y2[i]);
    min_x = std::min({min_x, m_x1[i], m_x2[i]});
    max_x = std::max({max_x, m_x1[i], m_x2[i]});
    min_y = std::min({min_y, m_y1[i], m_y2[i]});
    max_y = std::max({max_y, m_y1[i], m_y2[i]});
  }
  const size_t nblocks = (static_cast<size_t>(m_bit_length) + bitset::bits_per_block - 1) / bitset::bits_per_block;
  std::vector<bitset::block_type> blocks(nblocks);
  const uchar* const data = im.data;
  const size_t step = im.step[0];
  // At a keypoint of whole coordinates the sums are exact (small integers), so an interior
  // test reads the pixels at fixed offsets from the keypoint's: FAST corners all take this way.
  std::vector<std::ptrdiff_t> offset1(ntests), offset2(ntests);
  for (size_t i = 0; i < ntests; ++i) {
    offset1[i] = static_cast<std::ptrdiff_t>(m_y1[i]) * static_cast<std::ptrdiff_t>(step) + m_x1[i];
    offset2[i] = static_cast<std::ptrdiff_t>(m_y2[i]) * static_cast<std::ptrdiff_t>(step) + m_x2[i];
  }

  descriptors.resize(points.size());
  for (size_t k = 0; k < points.size(); ++k) {
    const float x = points[k].pt.x;
    const float y = points[k].pt.y;
    std::fill(blocks.begin(), blocks.end(), 0);
    // Rounded single-precision sums grow with the offset, so when the extreme offsets land
    // inside, every test does: no test needs its own check.
    const bool interior = truncInside(static_cast<float>(min_x) + x, im.cols) &&
                          truncInside(static_cast<float>(max_x) + x, im.cols) &&
                          truncInside(static_cast<float>(min_y) + y, im.rows) &&
                          truncInside(static_cast<float>(max_y) + y, im.rows);
    // A keypoint of whole coordinates (below 2^24, so x and every sum are exact in single
    // precision) reads whole-pixel offsets: trunc(offset + x) = offset + x.
    const bool whole = x == std::floor(x) && y == std::floor(y) && std::fabs(x) < 16777216.f &&
                       std::fabs(y) < 16777216.f;
    if (interior && whole) {
      const uchar* const center = data + static_cast<size_t>(y) * step + static_cast<size_t>(x);
      size_t i = 0;
      for (size_t b = 0; b < nblocks; ++b) {
        bitset::block_type block = 0;  // built in a register, stored once
        if (i + bitset::bits_per_block <= ntests) {
          const std::ptrdiff_t* const o1 = offset1.data() + i;
          const std::ptrdiff_t* const o2 = offset2.data() + i;
#pragma GCC unroll 64
          for (size_t bit = 0; bit < bitset::bits_per_block; ++bit)
            block |= static_cast<bitset::block_type>(center[o1[bit]] < center[o2[bit]]) << bit;
          i += bitset::bits_per_block;
        } else {
          for (size_t bit = 0; bit < bitset::bits_per_block && i < ntests; ++bit, ++i)
            block |= static_cast<bitset::block_type>(center[offset1[i]] < center[offset2[i]]) << bit;
        }
        blocks[b] = block;
      }
    } else if (whole) {
      // Near the border: a test counts when both of its pixels lie inside, in integers.
      const long ix = static_cast<long>(x), iy = static_cast<long>(y);
      const unsigned long cols = static_cast<unsigned long>(im.cols), rows = static_cast<unsigned long>(im.rows);
      for (size_t i = 0; i < ntests; ++i) {
        const long xa = ix + m_x1[i], ya = iy + m_y1[i], xb = ix + m_x2[i], yb = iy + m_y2[i];
        if (static_cast<unsigned long>(xa) >= cols || static_cast<unsigned long>(xb) >= cols ||
            static_cast<unsigned long>(ya) >= rows || static_cast<unsigned long>(yb) >= rows) {
          continue;
        }
        const uchar a = data[static_cast<size_t>(ya) * step + static_cast<size_t>(xa)];
        const uchar b = data[static_cast<size_t>(yb) * step + static_cast<size_t>(xb)];
        blocks[i / bitset::bits_per_block] |= static_cast<bitset::block_type>(a < b) << (i % bitset::bits_per_block);
      }
    } else {
      for (size_t i = 0; i < ntests; ++i) {
        const float fx1 = ox1[i] + x;
        const float fy1 = oy1[i] + y;
        const float fx2 = ox2[i] + x;
        const float fy2 = oy2[i] + y;
        if (!interior && (!truncInside(fx1, im.cols) || !truncInside(fx2, im.cols) ||
                          !truncInside(fy1, im.rows) || !truncInside(fy2, im.rows))) {
          continue;
        }
        const uchar a = data[static_cast<size_t>(static_cast<int>(fy1)) * step + static_cast<size_t>(static_cast<int>(fx1))];
        const uchar b = data[static_cast<size_t>(static_cast<int>(fy2)) * step + static_cast<size_t>(static_cast<int>(fx2))];
        blocks[i / bitset::bits_per_block] |= static_cast<bitset::block_type>(a < b) << (i % bitset::bits_per_block);
      }
    }
    bitset& d = descriptors[k];
    d.clear();
    d.resize(static_cast<size_t>(m_bit_length));
    boost::from_block_range(blocks.begin(), blocks.end(), d);
  }
}

}  // namespace BoWVision
