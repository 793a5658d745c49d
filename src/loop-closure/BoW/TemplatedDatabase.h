// Image database of bag-of-words vectors: one entry per image, numbered from 0 in the order of
// add and never renumbered. It keeps
//   m_ifile     the inverted index: per word of its vocabulary copy, the (entry, weight) pairs
//               of the entries holding the word, in insertion order (a vector per row, so that
//               a query reads each row from contiguous memory);
//   m_dfile     the direct index: per entry, its feature vector (only with the direct index on);
//   m_dBowfile  per entry, its bag-of-words vector as added (only with the direct index on),
//               from which delete_entry finds the rows to clean.
// Queries touch only the rows of the query's words. It owns a private copy of the vocabulary,
// whose word numbering (leaves in node-index order) all its word ids follow. One thread at a
// time. The BRIEF instantiation is compiled once into the library (end of this file).
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/persistence.hpp>
#include <ros/assert.h>
#include <ros/console.h>

#include "loop-closure/BoW/BowVector.h"
#include "loop-closure/BoW/FBrief.h"
#include "loop-closure/BoW/FeatureVector.h"
#include "loop-closure/BoW/QueryResults.h"
#include "loop-closure/BoW/ScoringObject.h"
#include "loop-closure/BoW/TemplatedVocabulary.h"

namespace BoW {

/// Least number of words in common for the chi-square and Bhattacharyya queries.
static const int MIN_COMMON_WORDS = 5;

namespace detail {
/// Per-entry sums of a query are dense while the ids span at most this many plus 64 per row
/// element added (see EntrySums).
const size_t kDenseIdSpan = 4096;
}  // namespace detail

template <class TDescriptor, class F>
class TemplatedDatabase {
 public:
  /// Without a vocabulary (load makes one).
  explicit TemplatedDatabase(bool use_di = true, int di_levels = 0);
  /// With a copy of voc; di_levels: the levelsup its feature vectors are made with.
  explicit TemplatedDatabase(const TemplatedVocabulary<TDescriptor, F>& voc, bool use_di = true,
                             int di_levels = 0);
  TemplatedDatabase(const TemplatedDatabase&) = delete;
  TemplatedDatabase& operator=(const TemplatedDatabase&) = delete;
  virtual ~TemplatedDatabase();

  /// Replaces the vocabulary copy (the copy prints "loop start load vocabulary\n") and clears.
  void setVocabulary(const TemplatedVocabulary<TDescriptor, F>& voc);
  /// The vocabulary copy; none before setVocabulary or load.
  const TemplatedVocabulary<TDescriptor, F>* getVocabulary() const { return m_voc; }

  /// No entries; one empty row per word of the copy.
  void clear();

  /// Adds an entry (its feature vector is kept only with the direct index on); returns its id.
  /// Word ids come from the vocabulary copy (asserted).
  EntryId add(const BowVector& v, const FeatureVector& fv);
  /// add, moving fv into the direct index instead of copying it (with the direct index off, fv
  /// is left as it is). The stored copy is retrieveFeatures(returned id).
  EntryId add(const BowVector& v, FeatureVector&& fv);

  /// Removes the entry from the inverted index and empties its stored vectors. Its id is not
  /// reused and size() stays. An id that was never added is refused (logged).
  void delete_entry(const EntryId entry_id);

  /// Entries most alike v among those with id < max_id (max_id = −1: all; other negative values:
  /// none), best first, at most max_results when that is > 0. The score is that of the copy's
  /// scoring type (KL: lower is better, so best first is lowest first).
  void query(const BowVector& v, QueryResults& ret, int max_results = 1, int max_id = -1) const;

  /// Feature vector of an entry (asserts id < size()); empty with the direct index off.
  const FeatureVector& retrieveFeatures(EntryId id) const;

  /// Number of entries ever added (the next id).
  unsigned int size() const { return static_cast<unsigned int>(m_nentries); }
  bool usingDirectIndex() const { return m_use_di; }
  int getDirectIndexLevels() const { return m_dilevels; }

  /// Text form: the vocabulary copy under "vocabulary", then the database under `name`.
  virtual void save(cv::FileStorage& fs, const std::string& name = "database") const;
  /// Reads the text form written by save. Entry count, row count and every image id are checked
  /// before anything changes; a file that fails is refused (logged) and the database kept as it
  /// was: false. The stored bag-of-words vectors are rebuilt from the inverted index, so loaded
  /// entries can be deleted.
  virtual bool load(const cv::FileStorage& fs, const std::string& name = "database");

  /// One element of an inverted row.
  struct IFPair {
    EntryId entry_id;
    WordValue word_weight;

    IFPair() : entry_id(0), word_weight(0) {}
    IFPair(EntryId eid, WordValue wv) : entry_id(eid), word_weight(wv) {}
    /// Equal to an entry id when its entry_id is.
    bool operator==(EntryId eid) const { return entry_id == eid; }
  };

 protected:
  typedef std::vector<IFPair> IFRow;
  typedef std::vector<IFRow> InvertedFile;
  typedef std::vector<FeatureVector> DirectFile;
  typedef std::vector<BowVector> BowFile;

  void queryL1(const BowVector& vec, QueryResults& ret, int max_results, int max_id) const;
  void queryL2(const BowVector& vec, QueryResults& ret, int max_results, int max_id) const;
  void queryChiSquare(const BowVector& vec, QueryResults& ret, int max_results, int max_id) const;
  void queryKL(const BowVector& vec, QueryResults& ret, int max_results, int max_id) const;
  void queryBhattacharyya(const BowVector& vec, QueryResults& ret, int max_results, int max_id) const;
  void queryDotProduct(const BowVector& vec, QueryResults& ret, int max_results, int max_id) const;

  /// Largest entry id and number of row elements taking part in a query of vec, as far as the
  /// choice of the per-entry sums needs them. Every stored id is below m_nentries, so with at
  /// most kDenseIdSpan entries the sums are dense whatever the rows hold: (m_nentries − 1, one
  /// addition) says so without a first walk over the rows, which costs as much as the query's own.
  void queryExtent(const BowVector& vec, int max_id, EntryId& max_entry, size_t& additions) const {
    if (m_nentries >= 0 && static_cast<size_t>(m_nentries) <= detail::kDenseIdSpan) {
      max_entry = m_nentries > 0 ? static_cast<EntryId>(m_nentries - 1) : 0;
      additions = m_nentries > 0 ? 1 : 0;
      return;
    }
    max_entry = 0;
    additions = 0;
    for (const auto& word : vec) {
      const IFRow* r = row(word.first);
      if (r == nullptr) continue;
      for (const IFPair& p : *r) {
        if (!counts(p.entry_id, max_id)) continue;
        max_entry = std::max(max_entry, p.entry_id);
        ++additions;
      }
    }
  }

  /// Whether a row element of entry e takes part in a query bounded by max_id.
  static bool counts(EntryId e, int max_id) { return max_id == -1 || static_cast<int>(e) < max_id; }
  /// The rows of a query's words that exist in the index (a foreign word matches nothing).
  const IFRow* row(WordId w) const { return w < m_ifile.size() ? &m_ifile[w] : nullptr; }

  TemplatedVocabulary<TDescriptor, F>* m_voc;  // owned copy
  bool m_use_di;
  int m_dilevels;
  InvertedFile m_ifile;  // index = word id
  DirectFile m_dfile;    // index = entry id
  BowFile m_dBowfile;    // index = entry id
  int m_nentries;
  FeatureVector m_empty_fv;  // returned with the direct index off
};

// ---------------------------------------------------------------------------------------------

template <class TDescriptor, class F>
TemplatedDatabase<TDescriptor, F>::TemplatedDatabase(bool use_di, int di_levels)
    : m_voc(nullptr), m_use_di(use_di), m_dilevels(di_levels), m_nentries(0) {}

template <class TDescriptor, class F>
TemplatedDatabase<TDescriptor, F>::TemplatedDatabase(const TemplatedVocabulary<TDescriptor, F>& voc,
                                                     bool use_di, int di_levels)
    : m_voc(nullptr), m_use_di(use_di), m_dilevels(di_levels), m_nentries(0) {
  setVocabulary(voc);
}

template <class TDescriptor, class F>
TemplatedDatabase<TDescriptor, F>::~TemplatedDatabase() {
  delete m_voc;
}

template <class TDescriptor, class F>
void TemplatedDatabase<TDescriptor, F>::setVocabulary(const TemplatedVocabulary<TDescriptor, F>& voc) {
  delete m_voc;
  m_voc = new TemplatedVocabulary<TDescriptor, F>(voc);
  clear();
}

template <class TDescriptor, class F>
void TemplatedDatabase<TDescriptor, F>::clear() {
  m_ifile.clear();
  m_ifile.resize(m_voc != nullptr ? m_voc->size() : 0);
  m_dfile.clear();
  m_dBowfile.clear();
  m_nentries = 0;
}

template <class TDescriptor, class F>
EntryId TemplatedDatabase<TDescriptor, F>::add(const BowVector& v, const FeatureVector& fv) {
  FeatureVector copy;
  if (m_use_di) copy = fv;
  return add(v, std::move(copy));
}

template <class TDescriptor, class F>
EntryId TemplatedDatabase<TDescriptor, F>::add(const BowVector& v, FeatureVector&& fv) {
  for (const auto& e : v) {
    ROS_ASSERT_MSG(e.first < m_ifile.size(), "database: word %u of a vocabulary of %zu words",
                   e.first, m_ifile.size());
  }
  ROS_ASSERT_MSG(m_nentries < std::numeric_limits<int>::max(), "database: %d entries, no id left", m_nentries);
  const EntryId entry_id = static_cast<EntryId>(m_nentries++);

  if (m_use_di) {
    if (entry_id >= m_dfile.size()) {
      m_dfile.resize(entry_id + 1);
      m_dBowfile.resize(entry_id + 1);
    }
    m_dfile[entry_id] = std::move(fv);
    m_dBowfile[entry_id] = v;
  }

  for (const auto& e : v) m_ifile[e.first].push_back(IFPair(entry_id, e.second));
  return entry_id;
}

template <class TDescriptor, class F>
void TemplatedDatabase<TDescriptor, F>::delete_entry(const EntryId entry_id) {
  if (static_cast<long long>(entry_id) >= static_cast<long long>(m_nentries)) {
    ROS_ERROR("database: delete_entry(%u) of %d entries; no such entry, nothing deleted", entry_id,
              m_nentries);
    return;
  }

  if (m_use_di && entry_id < m_dBowfile.size()) {
    // The stored vector names the rows that hold the entry.
    const BowVector words = m_dBowfile[entry_id];
    for (const auto& e : words) {
      if (e.first >= m_ifile.size()) continue;
      IFRow& r = m_ifile[e.first];
      typename IFRow::iterator it = std::find(r.begin(), r.end(), entry_id);
      if (it != r.end()) r.erase(it);
    }
    m_dBowfile[entry_id].clear();
    m_dfile[entry_id].clear();
  } else {
    // No stored vectors: every row is searched.
    for (IFRow& r : m_ifile) {
      typename IFRow::iterator it = std::find(r.begin(), r.end(), entry_id);
      if (it != r.end()) r.erase(it);
    }
  }
}

template <class TDescriptor, class F>
const FeatureVector& TemplatedDatabase<TDescriptor, F>::retrieveFeatures(EntryId id) const {
  ROS_ASSERT_MSG(id < size(), "database: id < size() (id %u, size %u)", id, size());
  if (!m_use_di || id >= m_dfile.size()) return m_empty_fv;
  return m_dfile[id];
}

// ---------------------------------------------------------------------------------------------
// Queries. Each sums a per-word term over the rows of the query's words into per-entry sums,
// makes the results in increasing entry id, sorts them (not stably), cuts them to max_results
// and rescales the scores. q: the query's value of a word, d: the row element's weight. The sums
// are kept per entry id (detail::EntrySums: the same additions in the same order either way).

template <class TDescriptor, class F>
void TemplatedDatabase<TDescriptor, F>::query(const BowVector& v, QueryResults& ret, int max_results,
                                              int max_id) const {
  ret.clear();
  if (m_voc == nullptr) return;
  switch (m_voc->getScoringType()) {
    case L1_NORM: queryL1(v, ret, max_results, max_id); break;
    case L2_NORM: queryL2(v, ret, max_results, max_id); break;
    case CHI_SQUARE: queryChiSquare(v, ret, max_results, max_id); break;
    case KL: queryKL(v, ret, max_results, max_id); break;
    case BHATTACHARYYA: queryBhattacharyya(v, ret, max_results, max_id); break;
    case DOT_PRODUCT: queryDotProduct(v, ret, max_results, max_id); break;
  }
}

namespace detail {

inline void cutResults(QueryResults& ret, int max_results) {
  if (max_results > 0 && static_cast<int>(ret.size()) > max_results) ret.resize(max_results);
}

/// Sums per entry id. Dense (an array over the entry ids, with the ids touched) when the ids
/// are few against the additions to come, else an ordered map: a database whose entries were
/// mostly deleted, or a loaded one with a few very large ids, costs no more than its rows.
template <class Sums>
class EntrySums {
 public:
  /// max_entry: the largest id that will be added to; additions: how many additions at most.
  EntrySums(EntryId max_entry, size_t additions)
      : dense_(static_cast<size_t>(max_entry) + 1 <= 64 * additions + kDenseIdSpan) {
    if (dense_ && additions > 0) {
      sums_.resize(static_cast<size_t>(max_entry) + 1);
      seen_.resize(static_cast<size_t>(max_entry) + 1, 0);
    }
  }
  Sums& at(EntryId e) {
    if (!dense_) return map_[e];
    if (!seen_[e]) {
      seen_[e] = 1;
      touched_.push_back(e);
    }
    return sums_[e];
  }
  /// Calls f(id, sums) for every entry added to, in increasing id.
  template <class Fn>
  void forEach(Fn f) {
    if (!dense_) {
      for (const auto& e : map_) f(e.first, e.second);
      return;
    }
    std::sort(touched_.begin(), touched_.end());
    for (EntryId e : touched_) f(e, sums_[e]);
  }
  size_t size() const { return dense_ ? touched_.size() : map_.size(); }

 private:
  bool dense_;
  std::vector<Sums> sums_;
  std::vector<char> seen_;
  std::vector<EntryId> touched_;
  std::map<EntryId, Sums> map_;
};

}  // namespace detail

// Σ (|q − d| − |q| − |d|) ascending, then −sum / 2 (0 worst … 1 best for L1-normalised vectors).
template <class TDescriptor, class F>
void TemplatedDatabase<TDescriptor, F>::queryL1(const BowVector& vec, QueryResults& ret,
                                                int max_results, int max_id) const {
  EntryId max_entry;
  size_t additions;
  queryExtent(vec, max_id, max_entry, additions);
  detail::EntrySums<double> sums(max_entry, additions);
  for (const auto& word : vec) {
    const IFRow* r = row(word.first);
    if (r == nullptr) continue;
    const double q = word.second;
    for (const IFPair& p : *r) {
      if (!counts(p.entry_id, max_id)) continue;
      const double d = p.word_weight;
      sums.at(p.entry_id) += std::fabs(q - d) - std::fabs(q) - std::fabs(d);
    }
  }
  ret.reserve(sums.size());
  sums.forEach([&ret](EntryId e, double s) { ret.push_back(Result(e, s)); });
  std::sort(ret.begin(), ret.end());
  detail::cutResults(ret, max_results);
  for (Result& r : ret) r.Score = -r.Score / 2.0;
}

// −Σ q·d ascending, then 1 − sqrt(1 − Σ q·d) (1 once the sum reaches 1).
template <class TDescriptor, class F>
void TemplatedDatabase<TDescriptor, F>::queryL2(const BowVector& vec, QueryResults& ret,
                                                int max_results, int max_id) const {
  EntryId max_entry;
  size_t additions;
  queryExtent(vec, max_id, max_entry, additions);
  detail::EntrySums<double> sums(max_entry, additions);
  for (const auto& word : vec) {
    const IFRow* r = row(word.first);
    if (r == nullptr) continue;
    const double q = word.second;
    for (const IFPair& p : *r) {
      if (!counts(p.entry_id, max_id)) continue;
      sums.at(p.entry_id) -= q * p.word_weight;
    }
  }
  ret.reserve(sums.size());
  sums.forEach([&ret](EntryId e, double s) { ret.push_back(Result(e, s)); });
  std::sort(ret.begin(), ret.end());
  detail::cutResults(ret, max_results);
  for (Result& r : ret) r.Score = (r.Score <= -1.0) ? 1.0 : 1.0 - std::sqrt(1.0 + r.Score);
}

// −Σ q·d / (q + d) ascending over entries with at least MIN_COMMON_WORDS common words, then
// −2 × sum, with the common-word statistics.
template <class TDescriptor, class F>
void TemplatedDatabase<TDescriptor, F>::queryChiSquare(const BowVector& vec, QueryResults& ret,
                                                       int max_results, int max_id) const {
  struct Sums {
    double score = 0;
    int n_words = 0;
    double sum_q = 0;
    double sum_d = 0;
  };
  EntryId max_entry;
  size_t additions;
  queryExtent(vec, max_id, max_entry, additions);
  detail::EntrySums<Sums> sums(max_entry, additions);
  for (const auto& word : vec) {
    const IFRow* r = row(word.first);
    if (r == nullptr) continue;
    const double q = word.second;
    for (const IFPair& p : *r) {
      if (!counts(p.entry_id, max_id)) continue;
      Sums* s = &sums.at(p.entry_id);
      const double d = p.word_weight;
      s->score += (q + d == 0.0) ? 0.0 : -q * d / (q + d);
      s->n_words += 1;
      s->sum_q += q;
      s->sum_d += d;
    }
  }
  ret.reserve(sums.size());
  sums.forEach([&ret](EntryId e, const Sums& s) {
    if (s.n_words < MIN_COMMON_WORDS) return;
    Result r(e, s.score);
    r.nWords = s.n_words;
    r.sumCommonVi = s.sum_q;
    r.sumCommonWi = s.sum_d;
    r.expectedChiScore = 2.0 * s.sum_d / (1.0 + s.sum_d);
    ret.push_back(r);
  });
  std::sort(ret.begin(), ret.end());
  detail::cutResults(ret, max_results);
  for (Result& r : ret) {
    r.Score = -2.0 * r.Score;
    r.chiScore = r.Score;
  }
}

// Σ q ln(q / d) over common words with q, d ≠ 0, plus q (ln q − LOG_EPS) for every non-zero
// query word the entry lacks; ascending and unscaled (lower is better).
template <class TDescriptor, class F>
void TemplatedDatabase<TDescriptor, F>::queryKL(const BowVector& vec, QueryResults& ret,
                                                int max_results, int max_id) const {
  // The lacking words' terms are the total over all non-zero query words minus those of the
  // words the entry shares.
  struct Sums {
    double common = 0;   // Σ q ln(q / d)
    double present = 0;  // Σ q (ln q − LOG_EPS) over the shared words
  };
  double total_missing = 0;
  for (const auto& word : vec) {
    if (word.second != 0.0) total_missing += word.second * (std::log(word.second) - GeneralScoring::LOG_EPS);
  }
  EntryId max_entry;
  size_t additions;
  queryExtent(vec, max_id, max_entry, additions);
  detail::EntrySums<Sums> sums(max_entry, additions);
  for (const auto& word : vec) {
    const IFRow* r = row(word.first);
    if (r == nullptr) continue;
    const double q = word.second;
    for (const IFPair& p : *r) {
      if (!counts(p.entry_id, max_id)) continue;
      Sums* s = &sums.at(p.entry_id);
      const double d = p.word_weight;
      if (q != 0.0 && d != 0.0) s->common += q * std::log(q / d);
      if (q != 0.0) s->present += q * (std::log(q) - GeneralScoring::LOG_EPS);
    }
  }
  ret.reserve(sums.size());
  sums.forEach([&](EntryId e, const Sums& s) { ret.push_back(Result(e, s.common + (total_missing - s.present))); });
  std::sort(ret.begin(), ret.end());
  detail::cutResults(ret, max_results);
}

// Σ sqrt(q·d) descending over entries with at least MIN_COMMON_WORDS common words.
template <class TDescriptor, class F>
void TemplatedDatabase<TDescriptor, F>::queryBhattacharyya(const BowVector& vec, QueryResults& ret,
                                                           int max_results, int max_id) const {
  struct Sums {
    double score = 0;
    int n_words = 0;
  };
  EntryId max_entry;
  size_t additions;
  queryExtent(vec, max_id, max_entry, additions);
  detail::EntrySums<Sums> sums(max_entry, additions);
  for (const auto& word : vec) {
    const IFRow* r = row(word.first);
    if (r == nullptr) continue;
    const double q = word.second;
    for (const IFPair& p : *r) {
      if (!counts(p.entry_id, max_id)) continue;
      Sums* s = &sums.at(p.entry_id);
      s->score += std::sqrt(q * p.word_weight);
      s->n_words += 1;
    }
  }
  ret.reserve(sums.size());
  sums.forEach([&ret](EntryId e, const Sums& s) {
    if (s.n_words < MIN_COMMON_WORDS) return;
    Result r(e, s.score);
    r.nWords = s.n_words;
    r.bhatScore = s.score;
    ret.push_back(r);
  });
  std::sort(ret.begin(), ret.end(), Result::gt);
  detail::cutResults(ret, max_results);
}

// Σ q·d (Σ 1 with BINARY weighting) descending.
template <class TDescriptor, class F>
void TemplatedDatabase<TDescriptor, F>::queryDotProduct(const BowVector& vec, QueryResults& ret,
                                                        int max_results, int max_id) const {
  const bool binary = (m_voc->getWeightingType() == BINARY);
  EntryId max_entry;
  size_t additions;
  queryExtent(vec, max_id, max_entry, additions);
  detail::EntrySums<double> sums(max_entry, additions);
  for (const auto& word : vec) {
    const IFRow* r = row(word.first);
    if (r == nullptr) continue;
    const double q = word.second;
    for (const IFPair& p : *r) {
      if (!counts(p.entry_id, max_id)) continue;
      sums.at(p.entry_id) += binary ? 1.0 : q * p.word_weight;
    }
  }
  ret.reserve(sums.size());
  sums.forEach([&ret](EntryId e, double s) { ret.push_back(Result(e, s)); });
  std::sort(ret.begin(), ret.end(), Result::gt);
  detail::cutResults(ret, max_results);
}

// ---------------------------------------------------------------------------------------------
// Text form

template <class TDescriptor, class F>
void TemplatedDatabase<TDescriptor, F>::save(cv::FileStorage& fs, const std::string& name) const {
  if (m_voc != nullptr) m_voc->save(fs, "vocabulary");

  fs << name << "{";
  fs << "nEntries" << m_nentries;
  fs << "usingDI" << (m_use_di ? 1 : 0);
  fs << "diLevels" << m_dilevels;

  fs << "invertedIndex" << "[";
  for (const IFRow& r : m_ifile) {
    fs << "[";
    for (const IFPair& p : r) {
      fs << "{:" << "imageId" << static_cast<int>(p.entry_id) << "weight" << p.word_weight << "}";
    }
    fs << "]";
  }
  fs << "]";

  fs << "directIndex" << "[";
  for (const FeatureVector& fv : m_dfile) {
    fs << "[";
    for (const auto& e : fv) {
      fs << "{";
      fs << "nodeId" << static_cast<int>(e.first);
      fs << "features" << "[";
      for (unsigned int i : e.second) fs << static_cast<int>(i);
      fs << "]";
      fs << "}";
    }
    fs << "]";
  }
  fs << "]";

  fs << "}";
}

template <class TDescriptor, class F>
bool TemplatedDatabase<TDescriptor, F>::load(const cv::FileStorage& fs, const std::string& name) {
  const std::string source = "database text form \"" + name + "\"";
  auto refuse = [&source](const std::string& why) {
    ROS_ERROR("%s: %s; database not loaded (kept as it was)", source.c_str(), why.c_str());
    return false;
  };


  // Loaded aside and taken over as it is: the rows follow the file's word numbering.
  std::unique_ptr<TemplatedVocabulary<TDescriptor, F> > loaded(
      new TemplatedVocabulary<TDescriptor, F>(10, 5, TF_IDF, L1_NORM));
  TemplatedVocabulary<TDescriptor, F>& voc = *loaded;
  if (!voc.load(fs, "vocabulary")) return refuse("its vocabulary could not be loaded");

  long long n_entries = 0, using_di = 0, di_levels = 0;
  InvertedFile ifile;
  DirectFile dfile;
  try {
    const cv::FileNode fdb = fs[name];
    if (!fdb.isMap()) return refuse("no map of that name");
    if (!detail::readInt(fdb, "nEntries", n_entries) || !detail::readInt(fdb, "usingDI", using_di) ||
        !detail::readInt(fdb, "diLevels", di_levels)) {
      return refuse("\"nEntries\", \"usingDI\" and \"diLevels\" must be integers");
    }
    if (n_entries < 0) return refuse("negative entry count " + std::to_string(n_entries));

    const cv::FileNode fi = fdb["invertedIndex"];
    const size_t n_rows = fi.isSeq() ? fi.size() : 0;
    if (!(fi.isSeq() || fi.isNone()) || n_rows != voc.size()) {
      return refuse("inverted index has " + std::to_string(n_rows) + " rows, the vocabulary " +
                    std::to_string(voc.size()) + " words");
    }
    ifile.resize(n_rows);
    for (size_t w = 0; w < n_rows; ++w) {
      const cv::FileNode fr = fi[static_cast<int>(w)];
      if (!fr.isSeq() && !fr.isNone()) return refuse("inverted row " + std::to_string(w) + " is not a sequence");
      const size_t n = fr.isSeq() ? fr.size() : 0;
      for (size_t j = 0; j < n; ++j) {
        const cv::FileNode fp = fr[static_cast<int>(j)];
        long long image_id = 0;
        double weight = 0;
        if (!fp.isMap() || !detail::readInt(fp, "imageId", image_id) ||
            !detail::readReal(fp, "weight", weight)) {
          return refuse("inverted row " + std::to_string(w) + " element " + std::to_string(j) +
                        " needs an integer imageId and a number weight");
        }
        if (image_id < 0 || image_id >= n_entries) {
          return refuse("inverted row " + std::to_string(w) + ": image id " + std::to_string(image_id) +
                        " outside [0, " + std::to_string(n_entries) + ")");
        }
        ifile[w].push_back(IFPair(static_cast<EntryId>(image_id), weight));
      }
    }

    if (using_di != 0) {
      const cv::FileNode fd = fdb["directIndex"];
      const size_t n_direct = fd.isSeq() ? fd.size() : 0;
      if (!(fd.isSeq() || fd.isNone()) || static_cast<long long>(n_direct) != n_entries) {
        return refuse("direct index has " + std::to_string(n_direct) + " entries, nEntries is " +
                      std::to_string(n_entries));
      }
      dfile.resize(n_direct);
      for (size_t e = 0; e < n_direct; ++e) {
        const cv::FileNode fe = fd[static_cast<int>(e)];
        if (!fe.isSeq() && !fe.isNone()) return refuse("direct entry " + std::to_string(e) + " is not a sequence");
        const size_t n = fe.isSeq() ? fe.size() : 0;
        for (size_t j = 0; j < n; ++j) {
          const cv::FileNode fn = fe[static_cast<int>(j)];
          long long node_id = 0;
          const cv::FileNode ff = fn.isMap() ? fn["features"] : cv::FileNode();
          if (!fn.isMap() || !detail::readInt(fn, "nodeId", node_id) || node_id < 0 ||
              !(ff.isSeq() || ff.isNone())) {
            return refuse("direct entry " + std::to_string(e) + " item " + std::to_string(j) +
                          " needs a non-negative integer nodeId and a features sequence");
          }
          std::vector<unsigned int>& list = dfile[e][static_cast<NodeId>(node_id)];
          const size_t nf = ff.isSeq() ? ff.size() : 0;
          for (size_t i = 0; i < nf; ++i) {
            const cv::FileNode fi_ = ff[static_cast<int>(i)];
            if (!fi_.isInt() || static_cast<int>(fi_) < 0) {
              return refuse("direct entry " + std::to_string(e) + " item " + std::to_string(j) +
                            ": features must be non-negative integers");
            }
            list.push_back(static_cast<unsigned int>(static_cast<int>(fi_)));
          }
        }
      }
    }
  } catch (const std::exception& e) {  // cv::Exception, or the parser's own
    return refuse(std::string("unreadable: ") + e.what());
  }

  // Everything checked: take it over.
  delete m_voc;
  m_voc = loaded.release();
  m_nentries = static_cast<int>(n_entries);
  m_use_di = (using_di != 0);
  m_dilevels = static_cast<int>(di_levels);
  m_ifile.swap(ifile);
  m_dfile.clear();
  m_dBowfile.clear();
  if (m_use_di) {
    m_dfile.swap(dfile);
    m_dBowfile.resize(static_cast<size_t>(n_entries));
    for (size_t w = 0; w < m_ifile.size(); ++w) {
      for (const IFPair& p : m_ifile[w]) m_dBowfile[p.entry_id].addWeight(static_cast<WordId>(w), p.word_weight);
    }
  }
  return true;
}

// The BRIEF instantiation lives in the library.
extern template class TemplatedDatabase<FBrief::TDescriptor, FBrief>;
typedef TemplatedDatabase<FBrief::TDescriptor, FBrief> BriefDatabase;

}  // namespace BoW
