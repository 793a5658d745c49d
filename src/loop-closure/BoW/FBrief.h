// Descriptor functions of the binary BRIEF descriptor, as the vocabulary tree, the image
// database and the loop detector use them. A descriptor is a boost::dynamic_bitset over 64-bit
// blocks: bit i is bit (i mod 64) of block ⌊i / 64⌋; 256 bits with the pattern file in use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/dynamic_bitset.hpp>
#include <opencv2/core/mat.hpp>

namespace BoW {

class FBrief {
 public:
  typedef boost::dynamic_bitset<uint64_t> TDescriptor;
  typedef const TDescriptor* pDescriptor;

  /// Bitwise majority into `mean`, whose length stays (at least the descriptors' length): bit i
  /// is set when more than ⌊N / 2⌋ of the N descriptors have it set; an empty list clears `mean`.
  static void meanValue(const std::vector<pDescriptor>& descriptors, TDescriptor& mean);

  /// Hamming distance: the set bits of a XOR b, by 64-bit popcounts. Both have the same length
  /// (a precondition; bits past the shorter one's end count as differences to zero).
  static double distance(const TDescriptor& a, const TDescriptor& b);

  /// Hamming distances of one descriptor to n_rows others, all given as `blocks` 64-bit blocks
  /// in the bitsets' layout (bit i in block i / 64, at i % 64; see toBlocks): out[r] = the
  /// distance of query to rows + r · blocks. The values of distance, without a bitset per call.
  static void distances(const uint64_t* query, const uint64_t* rows, size_t n_rows, size_t blocks, unsigned* out);

  /// Appends a's blocks (a.num_blocks() of them) to `blocks`.
  static void toBlocks(const TDescriptor& a, std::vector<uint64_t>& blocks);

  /// One '1' or '0' per bit, highest bit index first.
  static std::string toString(const TDescriptor& a);

  /// Inverse of toString: `a` takes the length of s; character '1' sets a bit, any other clears it.
  static void fromString(TDescriptor& a, const std::string& s);

  /// N × L CV_32F matrix, element (r, c) = bit c of descriptor r (L: the first one's length);
  /// an empty list releases `mat`.
  static void toMat32F(const std::vector<TDescriptor>& descriptors, cv::Mat& mat);
};

}  // namespace BoW
