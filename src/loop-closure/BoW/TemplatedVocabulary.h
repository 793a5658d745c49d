// Vocabulary tree of binary descriptors: k branches per node, L levels, leaves are the visual
// words. A descriptor is quantised by descending from the root, at every level to the child of
// least distance (the first child in the node's order on ties). Lists of descriptors become a
// bag-of-words vector (word → weight) and a feature vector (node L − levelsup → descriptor
// indices). Filled once (loadBin from the binary vocabulary file, load from the text form, or
// create from training descriptors) and only read afterwards; one thread at a time.
//
// Node ids index m_nodes directly (0 is the root); word ids index m_words. Descents run on a
// flat breadth-first copy of the tree (m_flat, 48 bytes per node), which gives the same
// answers as the walk through m_nodes. Both loaders refuse a file whose records do not form
// such a tree (see buildTree) and leave the vocabulary empty.
// The BRIEF instantiation is compiled once into the library (see the end of this file).
#pragma once

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/persistence.hpp>
#include <ros/assert.h>
#include <ros/console.h>

#include "loop-closure/BinaryVocabulary/BinaryVocabulary.h"
#include "loop-closure/BoW/BowVector.h"
#include "loop-closure/BoW/FBrief.h"
#include "loop-closure/BoW/FeatureVector.h"
#include "loop-closure/BoW/ScoringObject.h"
#include "loop-closure/BoWUtils/Random.h"

namespace BoW {

namespace detail {

const size_t kBinaryDescriptorBits = 256;

/// Node record descriptor (4 × 64 bits) to a 256-bit descriptor.
inline void descriptorFromBlocks(const uint64_t (&blocks)[4], boost::dynamic_bitset<uint64_t>& d) {
  d.clear();
  d.append(blocks, blocks + 4);
}

/// A 256-bit descriptor to a node record descriptor; false for any other length.
inline bool descriptorToBlocks(const boost::dynamic_bitset<uint64_t>& d, uint64_t (&blocks)[4]) {
  if (d.size() != kBinaryDescriptorBits) return false;
  boost::to_block_range(d, blocks);
  return true;
}

/// Number of bits of a descriptor (the text form checks that all nodes agree).
inline size_t descriptorLength(const boost::dynamic_bitset<uint64_t>& d) { return d.size(); }

/// Whether a descriptor type is a bitset of 64-bit blocks whose Hamming distance the flat
/// descent below may compute; its blocks, copied out.
template <class TDescriptor>
struct Blocks {
  static const bool available = false;
  static size_t count(const TDescriptor&) { return 0; }
  static void copy(const TDescriptor&, uint64_t*) {}
};
template <>
struct Blocks<boost::dynamic_bitset<uint64_t> > {
  static const bool available = true;
  static size_t count(const boost::dynamic_bitset<uint64_t>& d) { return d.num_blocks(); }
  static void copy(const boost::dynamic_bitset<uint64_t>& d, uint64_t* out) { boost::to_block_range(d, out); }
};

/// L − levelsup without overflow: clamped to the int range, which changes nothing, since a
/// descent never goes deeper than the tree's node count.
inline int nidLevel(int L, int levelsup) {
  const long long l = static_cast<long long>(L) - levelsup;
  return l > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                              : (l < std::numeric_limits<int>::min() ? std::numeric_limits<int>::min()
                                                                                     : static_cast<int>(l));
}

/// One node of the flat copy of a tree the descent runs on: what a descent reads of a node, in
/// 48 bytes (the weights, read once per descent, lie apart). Nodes are stored breadth first, so
/// every node's children lie side by side, in the tree's order, at [first_child, first_child +
/// n_children).
struct FlatNode {
  uint64_t blocks[4];  // descriptor, zero-padded to 4 blocks
  uint32_t first_child;
  uint32_t n_children;
  NodeId node_id;
  WordId word_id;
};
static_assert(sizeof(FlatNode) == 48, "flat node size");

/// The descent of the class comment on a flat copy (root first), for a descriptor q padded to
/// 4 blocks: the leaf reached; *nid (when given) as TemplatedVocabulary::transform records it.
/// Hamming distances by 64-bit popcounts (the popcnt instruction where the processor has it).
const FlatNode* descendFlat(const FlatNode* nodes, const uint64_t* q, int nid_level, NodeId* nid);

/// descendFlat for n descriptors (q: 4 blocks each) at once, their memory reads overlapping:
/// leaves[i] and, when nids is given, nids[i] as descendFlat gives them for descriptor i.
void descendFlatBatch(const FlatNode* nodes, const uint64_t* q, size_t n, int nid_level, NodeId* nids,
                      const FlatNode** leaves);

/// One descriptor of a list, quantised.
struct Quantized {
  WordId word_id;
  WordValue weight;
  NodeId node_id;
};

/// v and fv from a list of quantised descriptors, as the vocabulary's list conversions add them
/// one by one (weights of a word summed in descriptor order for TF and TF_IDF, the first kept
/// for IDF and BINARY; indices in descriptor order); only weights above 0 count.
void fillVectors(const std::vector<Quantized>& q, bool tf, BowVector& v, FeatureVector* fv);

}  // namespace detail

/// TDescriptor: descriptor type; F: its functions (distance, meanValue, toString, fromString).
template <class TDescriptor, class F>
class TemplatedVocabulary {
 public:
  /// Empty tree with the given shape and types; the scoring object is created.
  TemplatedVocabulary(int k = 10, int L = 5, WeightingType weighting = TF_IDF,
                      ScoringType scoring = L1_NORM);
  /// Empty tree, then loadBin(filename); an unreadable file leaves it empty (logged).
  explicit TemplatedVocabulary(const std::string& filename);
  explicit TemplatedVocabulary(const char* filename);
  /// Prints "loop start load vocabulary\n" on standard output, then assigns.
  TemplatedVocabulary(const TemplatedVocabulary<TDescriptor, F>& voc);
  virtual ~TemplatedVocabulary();

  /// Copies shape, types and nodes, creates a fresh scoring object and numbers the words again
  /// in leaf order (createWords); the source's word table is not copied.
  TemplatedVocabulary<TDescriptor, F>& operator=(const TemplatedVocabulary<TDescriptor, F>& voc);

  /// Hierarchical k-means on the descriptors of the training images (one list per image),
  /// k-means++ seeding, then word numbering and weights. Refuses k < 2 or L < 1 (logged, the
  /// vocabulary unchanged): returns false.
  virtual bool create(const std::vector<std::vector<TDescriptor> >& training_features);
  /// Same with k and L set first.
  virtual bool create(const std::vector<std::vector<TDescriptor> >& training_features, int k, int L);
  /// Same with the two types also set first.
  virtual bool create(const std::vector<std::vector<TDescriptor> >& training_features, int k, int L,
                      WeightingType weighting, ScoringType scoring);

  /// Number of words.
  virtual inline unsigned int size() const { return static_cast<unsigned int>(m_words.size()); }
  /// No words.
  virtual inline bool empty() const { return m_words.empty(); }

  /// Descriptors to a bag-of-words vector, weighted and normalised as the types say.
  virtual void transform(const std::vector<TDescriptor>& features, BowVector& v) const;
  /// Same, plus the feature vector: descriptor i goes under its node at level L − levelsup (the
  /// root when that is ≤ 0; its leaf when the descent ends above that level).
  virtual void transform(const std::vector<TDescriptor>& features, BowVector& v, FeatureVector& fv,
                         int levelsup) const;
  /// The word of one descriptor; 0 for an empty vocabulary.
  virtual WordId transform(const TDescriptor& feature) const;

  /// Score of two bag-of-words vectors with this vocabulary's scoring object.
  double score(const BowVector& a, const BowVector& b) const { return m_scoring_object->score(a, b); }

  /// The node levelsup steps above word wid (stops at the root).
  virtual NodeId getParentNode(WordId wid, int levelsup) const;
  /// Copy of word wid's descriptor.
  virtual TDescriptor getWord(WordId wid) const;
  /// Weight of word wid.
  virtual WordValue getWordWeight(WordId wid) const;

  int getBranchingFactor() const { return m_k; }
  int getDepthLevels() const { return m_L; }
  WeightingType getWeightingType() const { return m_weighting; }
  ScoringType getScoringType() const { return m_scoring; }
  /// Changes the scoring type and replaces the scoring object.
  void setScoringType(ScoringType type);
  void setWeightingType(WeightingType type) { m_weighting = type; }

  /// Text form under `name` (OpenCV FileStorage).
  virtual void save(cv::FileStorage& fs, const std::string& name = "vocabulary") const;
  /// Reads the text form under `name`. A missing or inconsistent form is refused: logged, the
  /// vocabulary left empty, false.
  virtual bool load(const cv::FileStorage& fs, const std::string& name = "vocabulary");
  /// Reads the binary vocabulary file. A missing, short or inconsistent file is refused: logged
  /// with the file name and the problem, the vocabulary left empty, false.
  virtual bool loadBin(const std::string& filename);
  /// Writes the binary vocabulary file (256-bit node descriptors only). False, logged, when a
  /// descriptor has another length or the file cannot be written.
  bool saveBin(const std::string& filename) const;

  /// Sets the weight of every word below minWeight to 0; returns how many.
  virtual int stopWords(double minWeight);

  /// Descent of one descriptor: its word id and weight and, when nid is given, the node at level
  /// L − levelsup on its path (see the class comment).
  virtual void transform(const TDescriptor& feature, WordId& word_id, WordValue& weight,
                         NodeId* nid = nullptr, int levelsup = 0) const;
  /// Descent to the word id only.
  virtual void transform(const TDescriptor& feature, WordId& word_id) const;

 protected:
  typedef const TDescriptor* pDescriptor;

  struct Node {
    NodeId id;
    WordValue weight;               // for a word its weight (e.g. its idf)
    std::vector<NodeId> children;   // in insertion order: decides ties in the descent
    NodeId parent;
    TDescriptor descriptor;
    WordId word_id;                 // meaningful for leaves

    Node() : id(0), weight(0), parent(0), word_id(0) {}
    explicit Node(NodeId _id) : id(_id), weight(0), parent(0), word_id(0) {}
    bool isLeaf() const { return children.empty(); }
  };

  /// A node or word as a file states it, before it is checked.
  struct NodeRecord {
    long long id;
    long long parent;
    double weight;
    TDescriptor descriptor;
  };
  struct WordRecord {
    long long word_id;
    long long node_id;
  };

  /// Initial cluster centres for k-means (k-means++).
  virtual void initiateClusters(const std::vector<pDescriptor>& descriptors,
                                std::vector<TDescriptor>& clusters) const;
  void initiateClustersKMpp(const std::vector<pDescriptor>& descriptors,
                            std::vector<TDescriptor>& clusters) const;
  void createScoringObject();
  /// Numbers the leaves 0, 1, … in node-index order into m_words.
  void createWords();
  /// Word weights from the training images (1 for TF and BINARY, ln(N / nᵢ) for TF_IDF and IDF).
  void setNodeWeights(const std::vector<std::vector<TDescriptor> >& training_features);
  void getFeatures(const std::vector<std::vector<TDescriptor> >& training_features,
                   std::vector<pDescriptor>& features) const;
  void HKmeansStep(NodeId parent_id, const std::vector<pDescriptor>& descriptors, int current_level);
  void clearTree() {
    m_words.clear();
    m_nodes.clear();
    indexTree();
  }
  /// Checks records read from `source` and, when they form a vocabulary tree, replaces this
  /// one's by them; otherwise logs the first problem, leaves the tree empty and returns false.
  bool buildTree(int k, int L, int scoring, int weighting, const std::vector<NodeRecord>& nodes,
                 const std::vector<WordRecord>& words, const std::string& source);
  static bool refuse(const std::string& source, const std::string& why);

  /// Word, weight and (when nids) the node at level L − levelsup of every descriptor.
  void quantize(const std::vector<TDescriptor>& features, int levelsup, bool nids,
                std::vector<detail::Quantized>& out) const;
  /// Weighting and normalisation of a new bag-of-words vector.
  void finishVector(BowVector& v) const;

  /// Rebuilds the flat copy of the tree the descent runs on (after every change of m_nodes);
  /// none when the descriptors are not block bitsets or not all of one length.
  void indexTree();

  int m_k;
  int m_L;
  WeightingType m_weighting;
  ScoringType m_scoring;
  GeneralScoring* m_scoring_object;  // owned; none for an unknown scoring type
  std::vector<Node> m_nodes;         // index = node id, 0 = root
  std::vector<Node*> m_words;        // index = word id, pointing into m_nodes

  // Flat copy of m_nodes for the descent (detail::FlatNode, breadth first), for descriptors
  // of 1 to 4 blocks, all of one length; empty when there is none and the descent walks
  // m_nodes. Rebuilt by indexTree after every change of the nodes or their weights.
  std::vector<detail::FlatNode> m_flat;
  std::vector<WordValue> m_flat_weight;  // weight of m_flat[i]
  size_t m_flat_nblocks = 0;
};

// ---------------------------------------------------------------------------------------------

template <class TDescriptor, class F>
TemplatedVocabulary<TDescriptor, F>::TemplatedVocabulary(int k, int L, WeightingType weighting,
                                                         ScoringType scoring)
    : m_k(k), m_L(L), m_weighting(weighting), m_scoring(scoring), m_scoring_object(nullptr) {
  createScoringObject();
}

template <class TDescriptor, class F>
TemplatedVocabulary<TDescriptor, F>::TemplatedVocabulary(const std::string& filename)
    : TemplatedVocabulary() {
  loadBin(filename);
}

template <class TDescriptor, class F>
TemplatedVocabulary<TDescriptor, F>::TemplatedVocabulary(const char* filename)
    : TemplatedVocabulary(std::string(filename)) {}

template <class TDescriptor, class F>
TemplatedVocabulary<TDescriptor, F>::TemplatedVocabulary(const TemplatedVocabulary<TDescriptor, F>& voc)
    : m_scoring_object(nullptr) {
  std::cout << "loop start load vocabulary\n";
  *this = voc;
}

template <class TDescriptor, class F>
TemplatedVocabulary<TDescriptor, F>::~TemplatedVocabulary() {
  delete m_scoring_object;
}

template <class TDescriptor, class F>
TemplatedVocabulary<TDescriptor, F>& TemplatedVocabulary<TDescriptor, F>::operator=(
    const TemplatedVocabulary<TDescriptor, F>& voc) {
  if (this == &voc) return *this;
  m_k = voc.m_k;
  m_L = voc.m_L;
  m_scoring = voc.m_scoring;
  m_weighting = voc.m_weighting;
  createScoringObject();
  m_nodes.clear();
  m_words.clear();
  m_nodes = voc.m_nodes;
  createWords();
  indexTree();
  return *this;
}

template <class TDescriptor, class F>
void TemplatedVocabulary<TDescriptor, F>::createScoringObject() {
  delete m_scoring_object;
  m_scoring_object = nullptr;
  switch (m_scoring) {
    case L1_NORM: m_scoring_object = new L1Scoring; break;
    case L2_NORM: m_scoring_object = new L2Scoring; break;
    case CHI_SQUARE: m_scoring_object = new ChiSquareScoring; break;
    case KL: m_scoring_object = new KLScoring; break;
    case BHATTACHARYYA: m_scoring_object = new BhattacharyyaScoring; break;
    case DOT_PRODUCT: m_scoring_object = new DotProductScoring; break;
  }
}

template <class TDescriptor, class F>
void TemplatedVocabulary<TDescriptor, F>::setScoringType(ScoringType type) {
  m_scoring = type;
  createScoringObject();
}

// ---------------------------------------------------------------------------------------------
// Training

template <class TDescriptor, class F>
bool TemplatedVocabulary<TDescriptor, F>::create(
    const std::vector<std::vector<TDescriptor> >& training_features) {
  if (m_k < 2 || m_L < 1) {
    ROS_ERROR("vocabulary training: branching factor k = %d, depth L = %d; need k >= 2 and "
              "L >= 1; nothing trained",
              m_k, m_L);
    return false;
  }
  clearTree();

  std::vector<pDescriptor> features;
  getFeatures(training_features, features);

  // A full tree has (k^(L+1) − 1) / (k − 1) nodes; real ones have a few nodes per descriptor.
  // Only a hint: the node table grows as needed.
  const double full = (std::pow(static_cast<double>(m_k), m_L + 1.0) - 1.0) / (m_k - 1);
  const double typical = 4.0 * static_cast<double>(features.size()) + 16.0;
  m_nodes.reserve(static_cast<size_t>(std::min(full, typical)));

  m_nodes.push_back(Node(0));  // the root
  HKmeansStep(0, features, 1);
  createWords();
  indexTree();  // the weights below are counted with fast descents
  setNodeWeights(training_features);
  indexTree();  // and the flat copy takes them
  return true;
}

template <class TDescriptor, class F>
bool TemplatedVocabulary<TDescriptor, F>::create(
    const std::vector<std::vector<TDescriptor> >& training_features, int k, int L) {
  if (k < 2 || L < 1) {
    ROS_ERROR("vocabulary training: branching factor k = %d, depth L = %d; need k >= 2 and "
              "L >= 1; nothing trained",
              k, L);
    return false;
  }
  m_k = k;
  m_L = L;
  return create(training_features);
}

template <class TDescriptor, class F>
bool TemplatedVocabulary<TDescriptor, F>::create(
    const std::vector<std::vector<TDescriptor> >& training_features, int k, int L,
    WeightingType weighting, ScoringType scoring) {
  if (k < 2 || L < 1) {
    ROS_ERROR("vocabulary training: branching factor k = %d, depth L = %d; need k >= 2 and "
              "L >= 1; nothing trained",
              k, L);
    return false;
  }
  m_k = k;
  m_L = L;
  m_weighting = weighting;
  m_scoring = scoring;
  createScoringObject();
  return create(training_features);
}

template <class TDescriptor, class F>
void TemplatedVocabulary<TDescriptor, F>::getFeatures(
    const std::vector<std::vector<TDescriptor> >& training_features,
    std::vector<pDescriptor>& features) const {
  features.clear();
  size_t n = 0;
  for (const auto& image : training_features) n += image.size();
  features.reserve(n);
  for (const auto& image : training_features) {
    for (const TDescriptor& d : image) features.push_back(&d);
  }
}

// One k-means split of `descriptors` below node parent_id at level current_level: up to k
// clusters become children of the parent, in cluster order; clusters of more than one
// descriptor are split again while current_level < L.
template <class TDescriptor, class F>
void TemplatedVocabulary<TDescriptor, F>::HKmeansStep(NodeId parent_id,
                                                      const std::vector<pDescriptor>& descriptors,
                                                      int current_level) {
  if (descriptors.empty()) return;

  std::vector<TDescriptor> clusters;
  std::vector<std::vector<unsigned int> > groups;  // member indices into descriptors, per cluster
  clusters.reserve(m_k);
  groups.reserve(m_k);

  if (static_cast<int>(descriptors.size()) <= m_k) {
    groups.resize(descriptors.size());
    for (unsigned int i = 0; i < descriptors.size(); ++i) {
      groups[i].push_back(i);
      clusters.push_back(*descriptors[i]);
    }
  } else {
    bool first_time = true;
    std::vector<int> last_association, current_association(descriptors.size());
    while (true) {
      if (first_time) {
        initiateClusters(descriptors, clusters);
      } else {
        for (size_t c = 0; c < clusters.size(); ++c) {
          std::vector<pDescriptor> members;
          members.reserve(groups[c].size());
          for (unsigned int i : groups[c]) members.push_back(descriptors[i]);
          F::meanValue(members, clusters[c]);
        }
      }

      groups.clear();
      groups.resize(clusters.size());
      for (unsigned int i = 0; i < descriptors.size(); ++i) {
        size_t best = 0;
        double best_d = F::distance(*descriptors[i], clusters[0]);
        for (size_t c = 1; c < clusters.size(); ++c) {
          const double d = F::distance(*descriptors[i], clusters[c]);
          if (d < best_d) {
            best_d = d;
            best = c;
          }
        }
        groups[best].push_back(i);
        current_association[i] = static_cast<int>(best);
      }

      if (!first_time && current_association == last_association) break;
      first_time = false;
      last_association = current_association;
    }
  }

  std::vector<NodeId> new_children;
  new_children.reserve(clusters.size());
  for (size_t c = 0; c < clusters.size(); ++c) {
    const NodeId id = static_cast<NodeId>(m_nodes.size());
    m_nodes.push_back(Node(id));
    m_nodes.back().descriptor = clusters[c];
    m_nodes.back().parent = parent_id;
    m_nodes[parent_id].children.push_back(id);
    new_children.push_back(id);
  }

  if (current_level < m_L) {
    for (size_t c = 0; c < new_children.size(); ++c) {
      if (groups[c].size() <= 1) continue;
      std::vector<pDescriptor> child_features;
      child_features.reserve(groups[c].size());
      for (unsigned int i : groups[c]) child_features.push_back(descriptors[i]);
      HKmeansStep(new_children[c], child_features, current_level + 1);
    }
  }
}

template <class TDescriptor, class F>
void TemplatedVocabulary<TDescriptor, F>::initiateClusters(const std::vector<pDescriptor>& descriptors,
                                                           std::vector<TDescriptor>& clusters) const {
  initiateClustersKMpp(descriptors, clusters);
}

// k-means++: the first centre uniformly, every further one with probability proportional to
// its distance from the nearest centre chosen so far; stops early when every descriptor
// coincides with a centre.
template <class TDescriptor, class F>
void TemplatedVocabulary<TDescriptor, F>::initiateClustersKMpp(
    const std::vector<pDescriptor>& pfeatures, std::vector<TDescriptor>& clusters) const {
  BoWUtils::Random::SeedRandOnce();
  clusters.clear();
  clusters.reserve(m_k);
  const int n = static_cast<int>(pfeatures.size());
  if (n == 0) return;

  int ifeature = BoWUtils::Random::RandomInt(0, n - 1);
  clusters.push_back(*pfeatures[ifeature]);

  std::vector<double> min_dists(n);
  for (int i = 0; i < n; ++i) min_dists[i] = F::distance(*pfeatures[i], clusters.back());

  while (static_cast<int>(clusters.size()) < m_k) {
    const TDescriptor& newest = clusters.back();
    for (int i = 0; i < n; ++i) {
      if (min_dists[i] > 0) {
        const double d = F::distance(*pfeatures[i], newest);
        if (d < min_dists[i]) min_dists[i] = d;
      }
    }

    double dist_sum = 0;
    for (double d : min_dists) dist_sum += d;
    if (!(dist_sum > 0)) break;

    double cut_d;
    do {
      cut_d = BoWUtils::Random::RandomValue<double>(0, dist_sum);
    } while (cut_d == 0.0);

    double d_up_now = 0;
    int i = 0;
    for (; i < n; ++i) {
      d_up_now += min_dists[i];
      if (d_up_now >= cut_d) break;
    }
    ifeature = (i == n) ? n - 1 : i;
    clusters.push_back(*pfeatures[ifeature]);
  }
}

template <class TDescriptor, class F>
void TemplatedVocabulary<TDescriptor, F>::createWords() {
  m_words.clear();
  if (m_nodes.empty()) return;
  // A tree never has more words than nodes; k^L may be far larger than any real tree.
  m_words.reserve(m_nodes.size());
  for (size_t i = 1; i < m_nodes.size(); ++i) {
    Node& node = m_nodes[i];
    if (node.isLeaf()) {
      node.word_id = static_cast<WordId>(m_words.size());
      m_words.push_back(&node);
    }
  }
}

template <class TDescriptor, class F>
void TemplatedVocabulary<TDescriptor, F>::setNodeWeights(
    const std::vector<std::vector<TDescriptor> >& training_features) {
  const size_t n_words = m_words.size();
  const size_t n_docs = training_features.size();
  if (n_words == 0) return;

  if (m_weighting == TF || m_weighting == BINARY) {
    for (Node* word : m_words) word->weight = 1;
  } else if (m_weighting == IDF || m_weighting == TF_IDF) {
    // idf = ln(N / nᵢ), nᵢ: training images in which word i occurs (once per image)
    std::vector<unsigned int> Ni(n_words, 0);
    std::vector<bool> counted(n_words, false);
    for (const auto& image : training_features) {
      std::fill(counted.begin(), counted.end(), false);
      for (const TDescriptor& d : image) {
        WordId word_id;
        transform(d, word_id);
        if (!counted[word_id]) {
          ++Ni[word_id];
          counted[word_id] = true;
        }
      }
    }
    for (size_t i = 0; i < n_words; ++i) {
      if (Ni[i] > 0) m_words[i]->weight = std::log(static_cast<double>(n_docs) / static_cast<double>(Ni[i]));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Descent and conversion

template <class TDescriptor, class F>
void TemplatedVocabulary<TDescriptor, F>::indexTree() {
  typedef detail::Blocks<TDescriptor> B;
  m_flat.clear();
  m_flat_weight.clear();
  m_flat_nblocks = 0;
  if (!B::available || m_nodes.size() < 2) return;
  const size_t nblocks = B::count(m_nodes[1].descriptor);
  if (nblocks == 0 || nblocks > 4) return;
  for (size_t i = 1; i < m_nodes.size(); ++i) {
    if (m_nodes[i].descriptor.size() != m_nodes[1].descriptor.size()) return;
  }
  // Breadth first from the root; every node is reached once (loaders and training make trees).
  m_flat.reserve(m_nodes.size());
  m_flat_weight.reserve(m_nodes.size());
  std::vector<NodeId> order(1, 0);
  order.reserve(m_nodes.size());
  for (size_t at = 0; at < order.size(); ++at) {
    const Node& node = m_nodes[order[at]];
    detail::FlatNode f = {};
    if (order[at] != 0) B::copy(node.descriptor, f.blocks);
    f.first_child = static_cast<uint32_t>(order.size());
    f.n_children = static_cast<uint32_t>(node.children.size());
    f.node_id = node.id;
    f.word_id = node.word_id;
    m_flat.push_back(f);
    m_flat_weight.push_back(node.weight);
    order.insert(order.end(), node.children.begin(), node.children.end());
    if (order.size() > m_nodes.size()) {  // not a tree: keep walking the nodes instead
      m_flat.clear();
      m_flat_weight.clear();
      return;
    }
  }
  m_flat_nblocks = nblocks;
}

template <class TDescriptor, class F>
void TemplatedVocabulary<TDescriptor, F>::transform(const TDescriptor& feature, WordId& word_id,
                                                    WordValue& weight, NodeId* nid,
                                                    int levelsup) const {
  const int nid_level = detail::nidLevel(m_L, levelsup);
  if (nid != nullptr) *nid = 0;  // the root, kept when nid_level ≤ 0
  word_id = 0;
  weight = 0;
  if (m_nodes.empty()) return;

  typedef detail::Blocks<TDescriptor> B;
  if (m_flat_nblocks > 0 && B::count(feature) == m_flat_nblocks) {
    uint64_t q[4] = {0, 0, 0, 0};
    B::copy(feature, q);
    const detail::FlatNode* leaf = detail::descendFlat(m_flat.data(), q, nid_level, nid);
    word_id = leaf->word_id;
    weight = m_flat_weight[static_cast<size_t>(leaf - m_flat.data())];
    return;
  }

  NodeId final_id = 0;
  int current_level = 0;
  // Stops at the first node without children, wherever it lies.
  while (!m_nodes[final_id].children.empty()) {
    const std::vector<NodeId>& children = m_nodes[final_id].children;
    NodeId best_id = children[0];
    double best_d = F::distance(feature, m_nodes[best_id].descriptor);
    for (size_t i = 1; i < children.size(); ++i) {
      const double d = F::distance(feature, m_nodes[children[i]].descriptor);
      if (d < best_d) {  // strict: the first child wins ties
        best_d = d;
        best_id = children[i];
      }
    }
    final_id = best_id;
    ++current_level;
    if (nid != nullptr && current_level == nid_level) *nid = final_id;
  }
  // A leaf above level L − levelsup stands for its own branch at that level.
  if (nid != nullptr && nid_level > 0 && current_level < nid_level) *nid = final_id;

  word_id = m_nodes[final_id].word_id;
  weight = m_nodes[final_id].weight;
}

template <class TDescriptor, class F>
void TemplatedVocabulary<TDescriptor, F>::transform(const TDescriptor& feature, WordId& word_id) const {
  WordValue weight;
  transform(feature, word_id, weight, nullptr);
}

template <class TDescriptor, class F>
WordId TemplatedVocabulary<TDescriptor, F>::transform(const TDescriptor& feature) const {
  if (empty()) return 0;
  WordId word_id;
  transform(feature, word_id);
  return word_id;
}

template <class TDescriptor, class F>
void TemplatedVocabulary<TDescriptor, F>::quantize(const std::vector<TDescriptor>& features, int levelsup,
                                                   bool nids, std::vector<detail::Quantized>& out) const {
  typedef detail::Blocks<TDescriptor> B;
  out.resize(features.size());
  bool batch = m_flat_nblocks > 0;
  for (size_t i = 0; batch && i < features.size(); ++i) batch = B::count(features[i]) == m_flat_nblocks;
  if (!batch) {
    for (size_t i = 0; i < features.size(); ++i) {
      transform(features[i], out[i].word_id, out[i].weight, nids ? &out[i].node_id : nullptr, levelsup);
    }
    return;
  }
  std::vector<uint64_t> q(4 * features.size(), 0);
  for (size_t i = 0; i < features.size(); ++i) B::copy(features[i], &q[4 * i]);
  std::vector<const detail::FlatNode*> leaves(features.size());
  std::vector<NodeId> node_ids(nids ? features.size() : 0, 0);  // the root, kept when L − levelsup ≤ 0
  detail::descendFlatBatch(m_flat.data(), q.data(), features.size(), detail::nidLevel(m_L, levelsup),
                           nids ? node_ids.data() : nullptr, leaves.data());
  for (size_t i = 0; i < features.size(); ++i) {
    out[i].word_id = leaves[i]->word_id;
    out[i].weight = m_flat_weight[static_cast<size_t>(leaves[i] - m_flat.data())];
    out[i].node_id = nids ? node_ids[i] : 0;
  }
}

template <class TDescriptor, class F>
void TemplatedVocabulary<TDescriptor, F>::finishVector(BowVector& v) const {
  LNorm norm;
  const bool must = m_scoring_object->mustNormalize(norm);
  if (must) {
    v.normalize(norm);
  } else if ((m_weighting == TF || m_weighting == TF_IDF) && !v.empty()) {
    const double nd = static_cast<double>(v.size());
    for (auto& e : v) e.second /= nd;
  }
}

template <class TDescriptor, class F>
void TemplatedVocabulary<TDescriptor, F>::transform(const std::vector<TDescriptor>& features,
                                                    BowVector& v) const {
  v.clear();
  if (empty()) return;
  ROS_ASSERT_MSG(m_scoring_object != nullptr, "vocabulary: no scoring object (scoring type %d)",
                 static_cast<int>(m_scoring));
  std::vector<detail::Quantized> q;
  quantize(features, 0, false, q);
  detail::fillVectors(q, m_weighting == TF || m_weighting == TF_IDF, v, nullptr);
  finishVector(v);
}

template <class TDescriptor, class F>
void TemplatedVocabulary<TDescriptor, F>::transform(const std::vector<TDescriptor>& features,
                                                    BowVector& v, FeatureVector& fv,
                                                    int levelsup) const {
  v.clear();
  fv.clear();
  if (empty()) return;
  ROS_ASSERT_MSG(m_scoring_object != nullptr, "vocabulary: no scoring object (scoring type %d)",
                 static_cast<int>(m_scoring));
  std::vector<detail::Quantized> q;
  quantize(features, levelsup, true, q);
  detail::fillVectors(q, m_weighting == TF || m_weighting == TF_IDF, v, &fv);
  finishVector(v);
}

// ---------------------------------------------------------------------------------------------
// Words

template <class TDescriptor, class F>
NodeId TemplatedVocabulary<TDescriptor, F>::getParentNode(WordId wid, int levelsup) const {
  ROS_ASSERT_MSG(wid < m_words.size(), "vocabulary: word %u of %zu", wid, m_words.size());
  NodeId ret = m_words[wid]->id;
  while (levelsup > 0 && ret != 0) {
    --levelsup;
    ret = m_nodes[ret].parent;
  }
  return ret;
}

template <class TDescriptor, class F>
TDescriptor TemplatedVocabulary<TDescriptor, F>::getWord(WordId wid) const {
  ROS_ASSERT_MSG(wid < m_words.size(), "vocabulary: word %u of %zu", wid, m_words.size());
  return m_words[wid]->descriptor;
}

template <class TDescriptor, class F>
WordValue TemplatedVocabulary<TDescriptor, F>::getWordWeight(WordId wid) const {
  ROS_ASSERT_MSG(wid < m_words.size(), "vocabulary: word %u of %zu", wid, m_words.size());
  return m_words[wid]->weight;
}

template <class TDescriptor, class F>
int TemplatedVocabulary<TDescriptor, F>::stopWords(double minWeight) {
  int c = 0;
  for (Node* word : m_words) {
    if (word->weight < minWeight) {
      ++c;
      word->weight = 0;
    }
  }
  if (c > 0) indexTree();
  return c;
}

// ---------------------------------------------------------------------------------------------
// Files

template <class TDescriptor, class F>
bool TemplatedVocabulary<TDescriptor, F>::refuse(const std::string& source, const std::string& why) {
  ROS_ERROR("%s: %s; vocabulary not loaded (left empty)", source.c_str(), why.c_str());
  return false;
}

// The records form a vocabulary tree when: k ≥ 2, L ≥ 1 and both types are known; every node id
// lies in [1, n] (n = number of node records) and occurs once; every parent lies in [0, n], is
// not the node itself, and every node reaches the root through its parents (no cycle); all
// descriptors have one length; weights are finite; and the words number the leaves exactly:
// word ids in [0, number of words) each once, each on a distinct leaf, every leaf one word.
template <class TDescriptor, class F>
bool TemplatedVocabulary<TDescriptor, F>::buildTree(int k, int L, int scoring, int weighting,
                                                    const std::vector<NodeRecord>& nodes,
                                                    const std::vector<WordRecord>& words,
                                                    const std::string& source) {
  clearTree();
  const auto str = [](long long v) { return std::to_string(v); };
  if (k < 2) return refuse(source, "branching factor k = " + str(k) + ", need at least 2");
  if (L < 1) return refuse(source, "depth L = " + str(L) + ", need at least 1");
  if (scoring < L1_NORM || scoring > DOT_PRODUCT) {
    return refuse(source, "unknown scoring type " + str(scoring));
  }
  if (weighting < TF_IDF || weighting > BINARY) {
    return refuse(source, "unknown weighting type " + str(weighting));
  }

  const long long n = static_cast<long long>(nodes.size());
  std::vector<char> seen(static_cast<size_t>(n) + 1, 0);
  std::vector<std::vector<NodeId> > children(static_cast<size_t>(n) + 1);
  for (size_t r = 0; r < nodes.size(); ++r) {
    const NodeRecord& rec = nodes[r];
    const std::string at = "node record " + str(static_cast<long long>(r));
    if (rec.id < 1 || rec.id > n) {
      return refuse(source, at + ": node id " + str(rec.id) + " outside [1, " + str(n) + "]");
    }
    if (seen[rec.id]) return refuse(source, at + ": node id " + str(rec.id) + " repeated");
    seen[rec.id] = 1;
    if (rec.parent < 0 || rec.parent > n) {
      return refuse(source, at + ": parent id " + str(rec.parent) + " of node " + str(rec.id) +
                                " outside [0, " + str(n) + "]");
    }
    if (rec.parent == rec.id) return refuse(source, at + ": node " + str(rec.id) + " is its own parent");
    if (!std::isfinite(rec.weight)) {
      return refuse(source, at + ": weight of node " + str(rec.id) + " is not finite");
    }
    if (detail::descriptorLength(rec.descriptor) != detail::descriptorLength(nodes[0].descriptor)) {
      return refuse(source, at + ": descriptor of node " + str(rec.id) + " has " +
                                str(static_cast<long long>(detail::descriptorLength(rec.descriptor))) +
                                " bits, node record 0 has " +
                                str(static_cast<long long>(detail::descriptorLength(nodes[0].descriptor))));
    }
    children[rec.parent].push_back(static_cast<NodeId>(rec.id));
  }

  // Every id occurs once (n records, ids in [1, n], no repeat); each must hang below the root.
  // The walk visits every node at most once: each has one parent, so one children list.
  std::vector<char> reached(static_cast<size_t>(n) + 1, 0);
  std::vector<NodeId> stack(1, 0);
  while (!stack.empty()) {
    const NodeId id = stack.back();
    stack.pop_back();
    reached[id] = 1;
    for (NodeId c : children[id]) stack.push_back(c);
  }
  for (long long id = 1; id <= n; ++id) {
    if (!reached[id]) {
      return refuse(source, "node " + str(id) + " does not hang below the root (its parents form a cycle)");
    }
  }

  const long long n_words = static_cast<long long>(words.size());
  std::vector<char> word_seen(static_cast<size_t>(n_words), 0);
  std::vector<long long> word_of(static_cast<size_t>(n) + 1, -1);
  for (size_t r = 0; r < words.size(); ++r) {
    const WordRecord& rec = words[r];
    const std::string at = "word record " + str(static_cast<long long>(r));
    if (rec.word_id < 0 || rec.word_id >= n_words) {
      return refuse(source, at + ": word id " + str(rec.word_id) + " outside [0, " + str(n_words) + ")");
    }
    if (word_seen[rec.word_id]) return refuse(source, at + ": word id " + str(rec.word_id) + " repeated");
    word_seen[rec.word_id] = 1;
    if (rec.node_id < 1 || rec.node_id > n) {
      return refuse(source, at + ": node id " + str(rec.node_id) + " outside [1, " + str(n) + "]");
    }
    if (!children[rec.node_id].empty()) {
      return refuse(source, at + ": word " + str(rec.word_id) + " points at inner node " +
                                str(rec.node_id) + ", words are leaves");
    }
    if (word_of[rec.node_id] >= 0) {
      return refuse(source, at + ": leaf " + str(rec.node_id) + " already carries word " +
                                str(word_of[rec.node_id]));
    }
    word_of[rec.node_id] = rec.word_id;
  }
  for (long long id = 1; id <= n; ++id) {
    if (children[id].empty() && word_of[id] < 0) {
      return refuse(source, "leaf node " + str(id) + " carries no word");
    }
  }

  m_k = k;
  m_L = L;
  m_scoring = static_cast<ScoringType>(scoring);
  m_weighting = static_cast<WeightingType>(weighting);
  createScoringObject();

  m_nodes.resize(static_cast<size_t>(n) + 1);
  m_nodes[0].id = 0;
  m_nodes[0].children = children[0];
  for (const NodeRecord& rec : nodes) {
    Node& node = m_nodes[rec.id];
    node.id = static_cast<NodeId>(rec.id);
    node.parent = static_cast<NodeId>(rec.parent);
    node.weight = rec.weight;
    node.descriptor = rec.descriptor;
    node.children = children[rec.id];
  }
  m_words.resize(static_cast<size_t>(n_words));
  for (const WordRecord& rec : words) {
    m_nodes[rec.node_id].word_id = static_cast<WordId>(rec.word_id);
    m_words[rec.word_id] = &m_nodes[rec.node_id];
  }
  indexTree();
  return true;
}

template <class TDescriptor, class F>
bool TemplatedVocabulary<TDescriptor, F>::loadBin(const std::string& filename) {
  clearTree();
  const std::string source = "vocabulary file " + filename;
  std::ifstream f(filename.c_str(), std::ios::in | std::ios::binary);
  if (!f.is_open()) return refuse(source, "cannot be opened");

  HUXOLoop::Vocabulary record;
  std::string why;
  if (!record.deserialize(f, &why)) return refuse(source, why);
  if (f.peek() != std::char_traits<char>::eof()) {
    return refuse(source, "bytes left after the " + std::to_string(record.nWords) + " word records");
  }
  f.close();

  std::vector<NodeRecord> nodes(static_cast<size_t>(record.nNodes));
  for (int32_t i = 0; i < record.nNodes; ++i) {
    const HUXOLoop::Node& r = record.nodes[i];
    nodes[i].id = r.nodeId;
    nodes[i].parent = r.parentId;
    nodes[i].weight = r.weight;
    detail::descriptorFromBlocks(r.descriptor, nodes[i].descriptor);
  }
  std::vector<WordRecord> words(static_cast<size_t>(record.nWords));
  for (int32_t i = 0; i < record.nWords; ++i) {
    words[i].word_id = record.words[i].wordId;
    words[i].node_id = record.words[i].nodeId;
  }
  return buildTree(record.k, record.L, record.scoringType, record.weightingType, nodes, words, source);
}

template <class TDescriptor, class F>
bool TemplatedVocabulary<TDescriptor, F>::saveBin(const std::string& filename) const {
  const std::string source = "vocabulary file " + filename;
  HUXOLoop::Vocabulary record;
  record.k = m_k;
  record.L = m_L;
  record.scoringType = static_cast<int32_t>(m_scoring);
  record.weightingType = static_cast<int32_t>(m_weighting);

  // Records in the order of the text form: every node's children together, in their order, so
  // that the loader rebuilds the same children lists.
  std::vector<HUXOLoop::Node> nodes;
  if (!m_nodes.empty()) {
    nodes.reserve(m_nodes.size() - 1);
    std::vector<NodeId> parents(1, 0);
    while (!parents.empty()) {
      const NodeId pid = parents.back();
      parents.pop_back();
      for (NodeId cid : m_nodes[pid].children) {
        const Node& child = m_nodes[cid];
        HUXOLoop::Node r;
        r.nodeId = static_cast<int32_t>(child.id);
        r.parentId = static_cast<int32_t>(pid);
        r.weight = child.weight;
        if (!detail::descriptorToBlocks(child.descriptor, r.descriptor)) {
          ROS_ERROR("%s: node %u has a %zu-bit descriptor, the file holds 256-bit ones; not written",
                    filename.c_str(), child.id, detail::descriptorLength(child.descriptor));
          return false;
        }
        nodes.push_back(r);
        if (!child.isLeaf()) parents.push_back(cid);
      }
    }
  }
  std::vector<HUXOLoop::Word> words(m_words.size());
  for (size_t i = 0; i < m_words.size(); ++i) {
    words[i].nodeId = static_cast<int32_t>(m_words[i]->id);
    words[i].wordId = static_cast<int32_t>(i);
  }

  record.nNodes = static_cast<int32_t>(nodes.size());
  record.nWords = static_cast<int32_t>(words.size());
  record.nodes = nodes.empty() ? nullptr : new HUXOLoop::Node[nodes.size()];
  record.words = words.empty() ? nullptr : new HUXOLoop::Word[words.size()];
  std::copy(nodes.begin(), nodes.end(), record.nodes);
  std::copy(words.begin(), words.end(), record.words);

  std::ofstream f(filename.c_str(), std::ios::out | std::ios::binary | std::ios::trunc);
  if (!f.is_open()) {
    ROS_ERROR("%s: cannot be opened for writing; not written", source.c_str());
    return false;
  }
  const bool ok = record.serialize(f);
  f.close();
  if (!ok || f.fail()) {
    ROS_ERROR("%s: write failed; the file is incomplete", source.c_str());
    return false;
  }
  return true;
}

template <class TDescriptor, class F>
void TemplatedVocabulary<TDescriptor, F>::save(cv::FileStorage& f, const std::string& name) const {
  f << name << "{";
  f << "k" << m_k;
  f << "L" << m_L;
  f << "scoringType" << static_cast<int>(m_scoring);
  f << "weightingType" << static_cast<int>(m_weighting);

  f << "nodes" << "[";
  if (!m_nodes.empty()) {
    std::vector<NodeId> parents(1, 0);
    while (!parents.empty()) {
      const NodeId pid = parents.back();
      parents.pop_back();
      for (NodeId cid : m_nodes[pid].children) {
        const Node& child = m_nodes[cid];
        f << "{:";
        f << "nodeId" << static_cast<int>(child.id);
        f << "parentId" << static_cast<int>(pid);
        f << "weight" << static_cast<double>(child.weight);
        f << "descriptor" << F::toString(child.descriptor);
        f << "}";
        if (!child.isLeaf()) parents.push_back(cid);
      }
    }
  }
  f << "]";

  f << "words" << "[";
  for (size_t i = 0; i < m_words.size(); ++i) {
    f << "{:";
    f << "wordId" << static_cast<int>(i);
    f << "nodeId" << static_cast<int>(m_words[i]->id);
    f << "}";
  }
  f << "]";
  f << "}";
}

namespace detail {

/// Integer under key of a map node; false when absent or not an integer.
inline bool readInt(const cv::FileNode& map, const char* key, long long& out) {
  const cv::FileNode n = map[key];
  if (!n.isInt()) return false;
  out = static_cast<int>(n);
  return true;
}

/// Real (or integer) under key of a map node; false when absent or not a number.
inline bool readReal(const cv::FileNode& map, const char* key, double& out) {
  const cv::FileNode n = map[key];
  if (n.isInt()) {
    out = static_cast<int>(n);
    return true;
  }
  if (!n.isReal()) return false;
  out = static_cast<double>(n);
  return true;
}

/// String of '0' and '1' under key of a map node; false otherwise.
inline bool readBits(const cv::FileNode& map, const char* key, std::string& out) {
  const cv::FileNode n = map[key];
  if (!n.isString()) return false;
  out = static_cast<std::string>(n);
  return out.find_first_not_of("01") == std::string::npos;
}

}  // namespace detail

template <class TDescriptor, class F>
bool TemplatedVocabulary<TDescriptor, F>::load(const cv::FileStorage& fs, const std::string& name) {
  clearTree();
  const std::string source = "vocabulary text form \"" + name + "\"";
  std::vector<NodeRecord> nodes;
  std::vector<WordRecord> words;
  long long k = 0, L = 0, scoring = 0, weighting = 0;
  try {
    const cv::FileNode fvoc = fs[name];
    if (!fvoc.isMap()) return refuse(source, "no map of that name");
    if (!detail::readInt(fvoc, "k", k) || !detail::readInt(fvoc, "L", L) ||
        !detail::readInt(fvoc, "scoringType", scoring) ||
        !detail::readInt(fvoc, "weightingType", weighting)) {
      return refuse(source, "\"k\", \"L\", \"scoringType\" and \"weightingType\" must be integers");
    }

    const cv::FileNode fn = fvoc["nodes"];
    if (!fn.isSeq() && !fn.isNone()) return refuse(source, "\"nodes\" is not a sequence");
    nodes.resize(fn.isSeq() ? fn.size() : 0);
    for (size_t i = 0; i < nodes.size(); ++i) {
      const cv::FileNode e = fn[static_cast<int>(i)];
      std::string bits;
      if (!e.isMap() || !detail::readInt(e, "nodeId", nodes[i].id) ||
          !detail::readInt(e, "parentId", nodes[i].parent) ||
          !detail::readReal(e, "weight", nodes[i].weight) || !detail::readBits(e, "descriptor", bits)) {
        return refuse(source, "node entry " + std::to_string(i) +
                                  " needs integers nodeId, parentId, a number weight and a descriptor "
                                  "of 0s and 1s");
      }
      F::fromString(nodes[i].descriptor, bits);
    }

    const cv::FileNode fw = fvoc["words"];
    if (!fw.isSeq() && !fw.isNone()) return refuse(source, "\"words\" is not a sequence");
    words.resize(fw.isSeq() ? fw.size() : 0);
    for (size_t i = 0; i < words.size(); ++i) {
      const cv::FileNode e = fw[static_cast<int>(i)];
      if (!e.isMap() || !detail::readInt(e, "wordId", words[i].word_id) ||
          !detail::readInt(e, "nodeId", words[i].node_id)) {
        return refuse(source, "word entry " + std::to_string(i) + " needs integers wordId and nodeId");
      }
    }
  } catch (const std::exception& e) {  // cv::Exception, or the parser's own
    return refuse(source, std::string("unreadable: ") + e.what());
  }
  return buildTree(static_cast<int>(k), static_cast<int>(L), static_cast<int>(scoring),
                   static_cast<int>(weighting), nodes, words, source);
}

// The BRIEF instantiation lives in the library.
extern template class TemplatedVocabulary<FBrief::TDescriptor, FBrief>;
typedef TemplatedVocabulary<FBrief::TDescriptor, FBrief> BriefVocabulary;

}  // namespace BoW
