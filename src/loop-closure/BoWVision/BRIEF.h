// BRIEF descriptor extractor: bit i of a keypoint's descriptor tells whether the grey value at
// offset (m_x1[i], m_y1[i]) from the keypoint is smaller than the one at (m_x2[i], m_y2[i]).
// The constructor draws random test points inside a square patch; the keyframe code replaces
// them by those of the BRIEF pattern file (importPairs) before it calls compute. Drawing uses
// the process-wide C generator (BoWUtils::Random): one thread at a time.
#pragma once

#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "loop-closure/BoW/FBrief.h"

namespace BoWVision {

class BRIEF {
 public:
  /// RANDOM: both points of a test ~ N(0, (0.2·S)²); RANDOM_CLOSE: the second point ~
  /// N(first, (0.08·S)²). S = patch size; every coordinate is bounded to [−S/2, S/2].
  enum Type { RANDOM = 0, RANDOM_CLOSE = 1 };

  typedef BoW::FBrief::TDescriptor bitset;

  /// Asserts nbits > 0 and patch_size > 1, then draws the test points.
  BRIEF(int nbits = 256, int patch_size = 48, Type type = RANDOM_CLOSE);
  virtual ~BRIEF();

  int getDescriptorLengthInBits() const { return m_bit_length; }
  int getPatchSize() const { return m_patch_size; }
  Type getType() const { return m_type; }

  /// Replaces the tests by (x1[i], y1[i]) vs (x2[i], y2[i]); the bit length becomes x1's size.
  /// Vectors of different sizes are refused (logged, tests unchanged): returns false.
  bool importPairs(const std::vector<int>& x1, const std::vector<int>& y1,
                   const std::vector<int>& x2, const std::vector<int>& y2);
  /// Copies the current tests out.
  void exportPairs(std::vector<int>& x1, std::vector<int>& y1, std::vector<int>& x2,
                   std::vector<int>& y2) const;

  /// One descriptor per keypoint, in keypoint order. With treat_image, a 3-channel image is
  /// converted from RGB to grey and the result smoothed (9 × 9 Gaussian, σ = 2); the working
  /// image must be CV_8UC1 (asserted). Tests with a point outside the image give bit 0.
  void compute(const cv::Mat& image, const std::vector<cv::KeyPoint>& points,
               std::vector<bitset>& descriptors, bool treat_image = true) const;

 protected:
  void generateTestPoints();

  int m_bit_length;   // bits per descriptor
  int m_patch_size;   // side of the square patch the test points are drawn from, pixels
  Type m_type;
  std::vector<int> m_x1, m_x2;
  std::vector<int> m_y1, m_y2;
};

}  // namespace BoWVision
