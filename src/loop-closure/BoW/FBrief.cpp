/*
 * Computes distances, majority means and conversions for bitset descriptors, working on whole
 * 64-bit blocks for the distances. Both distance paths share one pattern: an always-inlined kernel
 * is compiled into a popcnt wrapper and a generic wrapper, and a flag set at start-up picks
 * between them. distance takes two bitsets, while distances scans rows of raw blocks in the layout
 * toBlocks produces. The mean and the text and matrix conversions work bit by bit.
 */
#include "loop-closure/BoW/FBrief.h"

#include <algorithm>
#include <cassert>
#include <iterator>

namespace BoW {

namespace {

// Output iterator for boost::to_block_range that counts, block by block, the bits in which the
// blocks it receives differ from `ref` (blocks past ref's end compare with zero).
struct XorCounter {
  typedef std::output_iterator_tag iterator_category;
  typedef void value_type;
  typedef void difference_type;
  typedef void pointer;
  typedef void reference;

  const uint64_t* ref;
  size_t n_ref;
  size_t at;
  // A pointer, because the iterator is passed and copied by value and the total must still reach
  // the caller.
  unsigned* count;

  // Dereference and increment do nothing; assigning a block is what counts its bits and advances
  // at.
  XorCounter& operator*() { return *this; }
  XorCounter& operator++() { return *this; }
  XorCounter& operator++(int) { return *this; }
  __attribute__((always_inline)) XorCounter& operator=(uint64_t block) {
    const uint64_t r = at < n_ref ? ref[at] : 0;
    *count += static_cast<unsigned>(__builtin_popcountll(block ^ r));
    ++at;
    return *this;
  }
};

const size_t kInlineBlocks = 4;  // 256 bits

// Hamming distance with b's blocks read in place; the popcnt instruction is used where the
// processor has it (every current x86-64 one), which the default build does not assume.
inline __attribute__((always_inline)) unsigned hamming(const FBrief::TDescriptor& a, const FBrief::TDescriptor& b) {
  const size_t na = a.num_blocks();
  const size_t nb = b.num_blocks();
  // Descriptors of up to 256 bits fit in this stack array and need no heap memory; longer ones use
  // the vector.
  uint64_t local[kInlineBlocks];
  std::vector<uint64_t> heap;
  uint64_t* ba = local;
  if (na > kInlineBlocks) {
    heap.resize(na);
    ba = heap.data();
  }
  boost::to_block_range(a, ba);
  unsigned count = 0;
  boost::to_block_range(b, XorCounter{ba, na, 0, &count});
  // Blocks of a past b's end compare with zero (unused high bits of a last block are zero).
  for (size_t i = nb; i < na; ++i) count += static_cast<unsigned>(__builtin_popcountll(ba[i]));
  return count;
}

// Inlining puts the kernel's popcount builtins under this target attribute, so they can become
// popcnt instructions. Call it only when kHasPopcnt is true, since a processor lacking the
// instruction would fault.
__attribute__((target("popcnt"))) unsigned hammingPopcnt(const FBrief::TDescriptor& a, const FBrief::TDescriptor& b) {
  return hamming(a, b);
}

unsigned hammingGeneric(const FBrief::TDescriptor& a, const FBrief::TDescriptor& b) { return hamming(a, b); }

inline __attribute__((always_inline)) void distancesTo(const uint64_t* query, const uint64_t* rows, size_t n_rows,
                                                       size_t blocks, unsigned* out) {
  // rows advances by one whole descriptor per pass; with 4 blocks, row 2 starts at element 8.
  for (size_t r = 0; r < n_rows; ++r, rows += blocks) {
    unsigned count = 0;
    for (size_t k = 0; k < blocks; ++k) count += static_cast<unsigned>(__builtin_popcountll(query[k] ^ rows[k]));
    out[r] = count;
  }
}

__attribute__((target("popcnt"))) void distancesPopcnt(const uint64_t* query, const uint64_t* rows, size_t n_rows,
                                                       size_t blocks, unsigned* out) {
  distancesTo(query, rows, n_rows, blocks, out);
}

void distancesGeneric(const uint64_t* query, const uint64_t* rows, size_t n_rows, size_t blocks, unsigned* out) {
  distancesTo(query, rows, n_rows, blocks, out);
}

const bool kHasPopcnt = __builtin_cpu_supports("popcnt");

}  // namespace

void FBrief::distances(const uint64_t* query, const uint64_t* rows, size_t n_rows, size_t blocks, unsigned* out) {
  if (kHasPopcnt)
    distancesPopcnt(query, rows, n_rows, blocks, out);
  else
    distancesGeneric(query, rows, n_rows, blocks, out);
}

// Appending keeps earlier descriptors, so repeated calls build the contiguous rows that distances
// reads.
void FBrief::toBlocks(const TDescriptor& a, std::vector<uint64_t>& blocks) {
  // Grown once, then copied block by block: no capacity check per block.
  const size_t at = blocks.size();
  blocks.resize(at + a.num_blocks());
  boost::to_block_range(a, blocks.begin() + static_cast<std::ptrdiff_t>(at));
}

double FBrief::distance(const TDescriptor& a, const TDescriptor& b) {
  return kHasPopcnt ? hammingPopcnt(a, b) : hammingGeneric(a, b);
}

void FBrief::meanValue(const std::vector<pDescriptor>& descriptors, TDescriptor& mean) {
  mean.reset();
  if (descriptors.empty()) return;

  const size_t half = descriptors.size() / 2;
  const size_t L = descriptors[0]->size();
  assert(mean.size() >= L);
  std::vector<size_t> counts(L, 0);
  for (const pDescriptor d : descriptors) {
    // Jumping between set bits skips the zeros, and i < L keeps a longer descriptor from indexing
    // past counts.
    for (size_t i = d->find_first(); i != TDescriptor::npos && i < L; i = d->find_next(i)) {
      ++counts[i];
    }
  }
  const size_t n = std::min(L, mean.size());
  for (size_t i = 0; i < n; ++i) {
    // A strict majority is needed: with 4 descriptors half is 2, so a bit set in 2 of them stays
    // clear and one set in 3 is set. With 5, half is also 2 and 3 suffice.
    if (counts[i] > half) mean.set(i);
  }
}

std::string FBrief::toString(const TDescriptor& a) {
  const size_t n = a.size();
  std::string s(n, '0');
  // Bit 0 goes to the last character: bits 0 and 2 of a 4-bit descriptor give "0101".
  for (size_t i = a.find_first(); i != TDescriptor::npos; i = a.find_next(i)) s[n - 1 - i] = '1';
  return s;
}

void FBrief::fromString(TDescriptor& a, const std::string& s) {
  const size_t n = s.size();
  // clear empties the bitset, so resize makes every bit zero and only '1' characters need work.
  a.clear();
  a.resize(n);
  for (size_t i = 0; i < n; ++i) {
    if (s[n - 1 - i] == '1') a.set(i);
  }
}

void FBrief::toMat32F(const std::vector<TDescriptor>& descriptors, cv::Mat& mat) {
  if (descriptors.empty()) {
    mat.release();
    return;
  }
  const int N = static_cast<int>(descriptors.size());
  const int L = static_cast<int>(descriptors[0].size());
  mat.create(N, L, CV_32F);
  for (int r = 0; r < N; ++r) {
    const TDescriptor& d = descriptors[r];
    float* row = mat.ptr<float>(r);
    for (int c = 0; c < L; ++c) {
      // A descriptor shorter than the first is padded with 0, and bits from L on are dropped.
      row[c] = (static_cast<size_t>(c) < d.size() && d.test(static_cast<size_t>(c))) ? 1.f : 0.f;
    }
  }
}

}  // namespace BoW
