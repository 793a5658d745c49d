// Hand-made vocabulary trees and binary vocabulary files for the bag-of-words tests, written
// byte by byte here (independently of the library's writer), and a probe that exposes a
// vocabulary's node table.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "loop-closure/BoW/TemplatedVocabulary.h"

namespace mirtal_test {

using Blocks = std::array<uint64_t, 4>;

/// 256-bit descriptor from its four 64-bit blocks (bit i = bit i mod 64 of block ⌊i / 64⌋).
BoW::FBrief::TDescriptor fromBlocks(const Blocks& b);

struct NodeRec {
  int32_t id;
  int32_t parent;
  double weight;
  Blocks descriptor;
};

struct WordRec {
  int32_t node;
  int32_t word;
};

struct VocabularyFile {
  int32_t k = 2;
  int32_t L = 3;
  int32_t scoring = 0;    // BoW::L1_NORM
  int32_t weighting = 0;  // BoW::TF_IDF
  std::vector<NodeRec> nodes;
  std::vector<WordRec> words;
  /// When ≥ 0, written in place of the true counts.
  int64_t n_nodes_override = -1;
  int64_t n_words_override = -1;

  /// The file's bytes: header, node records, word records, little-endian.
  std::string bytes() const;
};

/// A fresh folder under the system's temporary folder, removed with everything in it at exit.
/// `name` joins a file name to it.
std::string scratchPath(const std::string& name);

/// Writes bytes to path (created or truncated).
void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

/// A small tree, k = 2, L = 3, with a leaf above the bottom level:
///   root ─ 1 A ─ 3 A1 ─ 5 A1a
///        │     │      └ 6 A1b
///        │     └ 4 A2
///        └ 2 B                    (leaf at level 1)
/// Descriptors: A = block 0 full; B = block 1 full; A1 = A + block 2 full; A2 = A + block 3
/// full; A1a = A1 + low half of block 3; A1b = A1 + high half of block 3. Words in leaf order
/// B 0, A2 1, A1a 2, A1b 3, weights B 0.5, A2 1, A1a 2, A1b 0 (a stopped word).
VocabularyFile smallTree();

enum SmallTreeNode { kA = 1, kB = 2, kA1 = 3, kA2 = 4, kA1a = 5, kA1b = 6 };

/// The descriptor of a node of smallTree().
BoW::FBrief::TDescriptor smallTreeDescriptor(int node);

/// Exposes the node table of a vocabulary.
class VocabularyProbe : public BoW::BriefVocabulary {
 public:
  using BoW::BriefVocabulary::BriefVocabulary;
  VocabularyProbe() = default;
  VocabularyProbe& operator=(const BoW::BriefVocabulary& v) {
    BoW::BriefVocabulary::operator=(v);
    return *this;
  }
  size_t nodeCount() const { return m_nodes.size(); }
  const std::vector<BoW::NodeId>& children(BoW::NodeId id) const { return m_nodes[id].children; }
  BoW::NodeId parent(BoW::NodeId id) const { return m_nodes[id].parent; }
  bool isLeaf(BoW::NodeId id) const { return m_nodes[id].isLeaf(); }
  BoW::WordId wordOf(BoW::NodeId id) const { return m_nodes[id].word_id; }
  BoW::NodeId nodeOfWord(BoW::WordId w) const { return m_words[w]->id; }
  const BoW::FBrief::TDescriptor& descriptor(BoW::NodeId id) const { return m_nodes[id].descriptor; }
  double weight(BoW::NodeId id) const { return m_nodes[id].weight; }
  /// Drops the flat copy of the tree: descents then walk the node table.
  void walkNodes() {
    m_flat.clear();
    m_flat_weight.clear();
    m_flat_nblocks = 0;
  }
  bool hasFlatCopy() const { return m_flat_nblocks > 0; }
  /// Depth of a node (root 0).
  int level(BoW::NodeId id) const {
    int l = 0;
    while (id != 0) {
      id = m_nodes[id].parent;
      ++l;
    }
    return l;
  }
};

}  // namespace mirtal_test
