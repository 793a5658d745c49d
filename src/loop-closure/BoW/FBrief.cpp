#include "loop-closure/BoW/FBrief.h"

#include <algorithm>
#include <cassert>

namespace BoW {

namespace {

// Differing bits of n block pairs. The popcnt instruction is used where the processor has it
// (every current x86-64 one); the default build of the library does not assume it.
__attribute__((target("popcnt"))) unsigned xorCountPopcnt(const uint64_t* a, const uint64_t* b,
                                                          size_t n) {
  unsigned count = 0;
  for (size_t i = 0; i < n; ++i) count += static_cast<unsigned>(__builtin_popcountll(a[i] ^ b[i]));
  return count;
}

unsigned xorCountGeneric(const uint64_t* a, const uint64_t* b, size_t n) {
  unsigned count = 0;
  for (size_t i = 0; i < n; ++i) count += static_cast<unsigned>(__builtin_popcountll(a[i] ^ b[i]));
  return count;
}

const bool kHasPopcnt = __builtin_cpu_supports("popcnt");

inline unsigned xorCount(const uint64_t* a, const uint64_t* b, size_t n) {
  return kHasPopcnt ? xorCountPopcnt(a, b, n) : xorCountGeneric(a, b, n);
}

const size_t kInlineBlocks = 4;  // 256 bits

}  // namespace

double FBrief::distance(const TDescriptor& a, const TDescriptor& b) {
  const size_t na = a.num_blocks();
  const size_t nb = b.num_blocks();
  if (na <= kInlineBlocks && nb <= kInlineBlocks) {
    uint64_t ba[kInlineBlocks] = {0, 0, 0, 0};
    uint64_t bb[kInlineBlocks] = {0, 0, 0, 0};
    boost::to_block_range(a, ba);
    boost::to_block_range(b, bb);
    return xorCount(ba, bb, std::max(na, nb));
  }
  // Unused high bits of the last block are zero, so the shorter one padded with zero blocks
  // compares as its bits followed by zeros.
  const size_t n = std::max(na, nb);
  std::vector<uint64_t> ba(n, 0), bb(n, 0);
  boost::to_block_range(a, ba.begin());
  boost::to_block_range(b, bb.begin());
  return xorCount(ba.data(), bb.data(), n);
}

void FBrief::meanValue(const std::vector<pDescriptor>& descriptors, TDescriptor& mean) {
  mean.reset();
  if (descriptors.empty()) return;

  const size_t half = descriptors.size() / 2;
  const size_t L = descriptors[0]->size();
  assert(mean.size() >= L);
  std::vector<size_t> counts(L, 0);
  for (const pDescriptor d : descriptors) {
    for (size_t i = d->find_first(); i != TDescriptor::npos && i < L; i = d->find_next(i)) {
      ++counts[i];
    }
  }
  const size_t n = std::min(L, mean.size());
  for (size_t i = 0; i < n; ++i) {
    if (counts[i] > half) mean.set(i);
  }
}

std::string FBrief::toString(const TDescriptor& a) {
  const size_t n = a.size();
  std::string s(n, '0');
  for (size_t i = a.find_first(); i != TDescriptor::npos; i = a.find_next(i)) s[n - 1 - i] = '1';
  return s;
}

void FBrief::fromString(TDescriptor& a, const std::string& s) {
  const size_t n = s.size();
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
      row[c] = (static_cast<size_t>(c) < d.size() && d.test(static_cast<size_t>(c))) ? 1.f : 0.f;
    }
  }
}

}  // namespace BoW
