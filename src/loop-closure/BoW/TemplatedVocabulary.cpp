// The vocabulary tree for BRIEF descriptors, compiled once and exported from the library, and
// the descent on the tree's flat copy.
#include "loop-closure/BoW/TemplatedVocabulary.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace BoW {

template class TemplatedVocabulary<FBrief::TDescriptor, FBrief>;

namespace detail {

namespace {

inline __attribute__((always_inline)) unsigned xorCount(const uint64_t* a, const uint64_t* b) {
  return static_cast<unsigned>(__builtin_popcountll(a[0] ^ b[0]) + __builtin_popcountll(a[1] ^ b[1]) +
                               __builtin_popcountll(a[2] ^ b[2]) + __builtin_popcountll(a[3] ^ b[3]));
}

// The child of least distance to q, the first one on ties (strict less-than), chosen without
// branches, which the distances would mispredict about half the time.
inline __attribute__((always_inline)) const FlatNode* bestChild(const FlatNode* child, uint32_t n, const uint64_t* q) {
  uint32_t best_at = 0;
  unsigned best_d = xorCount(q, child->blocks);
  for (uint32_t c = 1; c < n; ++c) {
    const unsigned d = xorCount(q, child[c].blocks);
    const bool better = d < best_d;
    best_d = better ? d : best_d;
    best_at = better ? c : best_at;
  }
  return child + best_at;
}

// The same rules as the descent through the nodes: nearest child (bestChild), stop at a node
// without children, record the node at level nid_level or, when the descent ends above that
// level, the leaf.
inline __attribute__((always_inline)) const FlatNode* descend(const FlatNode* nodes, const uint64_t* q,
                                                              int nid_level, NodeId* nid) {
  const FlatNode* node = nodes;
  int level = 0;
  while (node->n_children > 0) {
    const FlatNode* child = nodes + node->first_child;
    for (uint32_t c = 0; c < node->n_children; ++c) __builtin_prefetch(child + c);
    node = bestChild(child, node->n_children, q);
    ++level;
    if (nid != nullptr && level == nid_level) *nid = node->node_id;
  }
  if (nid != nullptr && nid_level > 0 && level < nid_level) *nid = node->node_id;
  return node;
}

__attribute__((target("popcnt"))) const FlatNode* descendPopcnt(const FlatNode* nodes, const uint64_t* q,
                                                               int nid_level, NodeId* nid) {
  return descend(nodes, q, nid_level, nid);
}

const FlatNode* descendGeneric(const FlatNode* nodes, const uint64_t* q, int nid_level, NodeId* nid) {
  return descend(nodes, q, nid_level, nid);
}

// Descents of a batch advance one level at a time in turn; after each step the children of the
// node reached are prefetched, to be in cache when the batch comes round again.
const size_t kBatch = 16;

inline __attribute__((always_inline)) void descendBatch(const FlatNode* nodes, const uint64_t* q, size_t n,
                                                        int nid_level, NodeId* nids, const FlatNode** leaves) {
  for (size_t start = 0; start < n; start += kBatch) {
    const size_t m = n - start < kBatch ? n - start : kBatch;
    const FlatNode* node[kBatch];
    int level[kBatch];
    size_t active[kBatch];
    size_t n_active = 0;
    for (size_t j = 0; j < m; ++j) {
      node[j] = nodes;
      level[j] = 0;
      active[n_active++] = j;
    }
    while (n_active > 0) {
      size_t kept = 0;
      for (size_t a = 0; a < n_active; ++a) {
        const size_t j = active[a];
        const size_t i = start + j;
        const FlatNode* cur = node[j];
        if (cur->n_children == 0) {
          if (nids != nullptr && nid_level > 0 && level[j] < nid_level) nids[i] = cur->node_id;
          leaves[i] = cur;
          continue;
        }
        const FlatNode* best = bestChild(nodes + cur->first_child, cur->n_children, q + 4 * i);
        node[j] = best;
        ++level[j];
        if (nids != nullptr && level[j] == nid_level) nids[i] = best->node_id;
        const FlatNode* next = nodes + best->first_child;
        for (uint32_t c = 0; c < best->n_children; ++c) __builtin_prefetch(next + c);
        active[kept++] = j;
      }
      n_active = kept;
    }
  }
}

__attribute__((target("popcnt"))) void descendBatchPopcnt(const FlatNode* nodes, const uint64_t* q, size_t n,
                                                          int nid_level, NodeId* nids, const FlatNode** leaves) {
  descendBatch(nodes, q, n, nid_level, nids, leaves);
}

void descendBatchGeneric(const FlatNode* nodes, const uint64_t* q, size_t n, int nid_level, NodeId* nids,
                         const FlatNode** leaves) {
  descendBatch(nodes, q, n, nid_level, nids, leaves);
}

const bool kHasPopcnt = __builtin_cpu_supports("popcnt");

// The descriptor indices of `counted` (increasing) ordered by key(index), equal keys in index
// order: a stable sort by the key. Key and index packed into one 64-bit integer (key high,
// index low) sort as plain integers, without an indirect comparison.
template <class Key>
void sortByKey(const std::vector<uint32_t>& counted, std::vector<uint64_t>& scratch, std::vector<uint32_t>& order,
               Key key) {
  scratch.resize(counted.size());
  for (size_t k = 0; k < counted.size(); ++k)
    scratch[k] = (static_cast<uint64_t>(key(counted[k])) << 32) | static_cast<uint64_t>(counted[k]);
  std::sort(scratch.begin(), scratch.end());
  order.resize(scratch.size());
  for (size_t k = 0; k < scratch.size(); ++k) order[k] = static_cast<uint32_t>(scratch[k]);
}

}  // namespace

void descendFlatBatch(const FlatNode* nodes, const uint64_t* q, size_t n, int nid_level, NodeId* nids,
                      const FlatNode** leaves) {
  if (kHasPopcnt) {
    descendBatchPopcnt(nodes, q, n, nid_level, nids, leaves);
  } else {
    descendBatchGeneric(nodes, q, n, nid_level, nids, leaves);
  }
}

void fillVectors(const std::vector<Quantized>& q, bool tf, BowVector& v, FeatureVector* fv) {
  // Counted descriptors in word order (stable: descriptor order within a word), then built
  // from the back with hints, which are O(1) for keys in increasing order.
  std::vector<uint32_t> counted;
  counted.reserve(q.size());
  for (uint32_t i = 0; i < q.size(); ++i) {
    if (q[i].weight > 0) counted.push_back(i);  // a stopped word counts for nothing
  }
  std::vector<uint64_t> scratch;
  std::vector<uint32_t> order;
  sortByKey(counted, scratch, order, [&q](uint32_t i) { return q[i].word_id; });
  for (size_t k = 0; k < order.size();) {
    const WordId id = q[order[k]].word_id;
    WordValue sum = q[order[k]].weight;
    size_t e = k + 1;
    for (; e < order.size() && q[order[e]].word_id == id; ++e) {
      if (tf) sum += q[order[e]].weight;
    }
    v.emplace_hint(v.end(), id, sum);
    k = e;
  }
  if (fv == nullptr) return;
  // Under each node the indices in descriptor order, as they are appended one by one.
  sortByKey(counted, scratch, order, [&q](uint32_t i) { return q[i].node_id; });
  for (size_t k = 0; k < order.size();) {
    const NodeId id = q[order[k]].node_id;
    size_t e = k + 1;
    while (e < order.size() && q[order[e]].node_id == id) ++e;
    std::vector<unsigned int>& list = fv->emplace_hint(fv->end(), id, std::vector<unsigned int>())->second;
    list.reserve(e - k);
    for (size_t j = k; j < e; ++j) list.push_back(order[j]);
    k = e;
  }
}

const FlatNode* descendFlat(const FlatNode* nodes, const uint64_t* q, int nid_level, NodeId* nid) {
  return kHasPopcnt ? descendPopcnt(nodes, q, nid_level, nid) : descendGeneric(nodes, q, nid_level, nid);
}

}  // namespace detail

}  // namespace BoW
