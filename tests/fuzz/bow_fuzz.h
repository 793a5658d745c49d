// Bodies of the loader fuzz targets, shared by the libFuzzer programs (tests/fuzz/*_fuzz.cpp,
// built with clang by scripts/fuzz) and by the random-file test of the regular suites. Each
// feeds arbitrary bytes to one loader: the binary vocabulary file (the bytes are the file), the
// vocabulary's text form or the image database's text form (the bytes choose the document, see
// "Text forms from bytes"). A loader must either refuse the bytes or accept them, and
// whatever it accepts must then work: descents, conversions, copies, both writers, queries and
// deletions. Any memory error, undefined behaviour or endless loop is a failure.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <ros/console.h>

#include "loop-closure/BoW/TemplatedDatabase.h"
#include "loop-closure/BoW/TemplatedVocabulary.h"

namespace mirtal_fuzz {

using Descriptor = BoW::FBrief::TDescriptor;

/// Silences the library's error log (every refused input logs one line).
inline void quietLogs() {
  ros::console::initialize();
  ros::console::set_logger_level(ROSCONSOLE_DEFAULT_NAME, ros::console::levels::Fatal);
  ros::console::notifyLoggerLevelsChanged();
}

/// A file in memory whose path the loaders can open: /proc/self/fd/N of a memfd.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("bow_fuzz", 0)) {}
  ~MemoryFile() {
    if (fd_ >= 0) close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  /// Replaces the contents; the path to open.
  std::string write(const uint8_t* data, size_t size) {
    if (ftruncate(fd_, 0) != 0) return "";
    size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) return "";
      done += static_cast<size_t>(n);
    }
    return path();
  }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

/// A few descriptors of the given length, some taken from the input bytes.
inline std::vector<Descriptor> probeDescriptors(size_t bits, const uint8_t* data, size_t size) {
  std::vector<Descriptor> out;
  out.emplace_back(bits);             // all zero
  out.emplace_back(bits);
  out.back().set();                   // all one
  for (int k = 0; k < 3; ++k) {
    Descriptor d(bits);
    for (size_t i = 0; i < bits && size > 0; ++i) {
      const uint8_t byte = data[(i / 8 + 7 * k) % size];
      if ((byte >> (i % 8)) & 1u) d.set(i);
    }
    out.push_back(d);
  }
  return out;
}

/// Everything a user does with a loaded vocabulary.
inline void exercise(const BoW::BriefVocabulary& voc, const uint8_t* data, size_t size,
                     const std::string& scratch_path) {
  const size_t bits = voc.empty() ? 256 : voc.getWord(0).size();
  const std::vector<Descriptor> ds = probeDescriptors(bits, data, size);
  const int L = voc.getDepthLevels();
  const int past = L < std::numeric_limits<int>::max() ? L + 1 : L;
  for (int levelsup : {0, 1, L, past, -1}) {
    BoW::BowVector v;
    BoW::FeatureVector fv;
    voc.transform(ds, v, fv, levelsup);
    for (const auto& e : v) {
      if (e.first >= voc.size()) __builtin_trap();  // a word id the vocabulary does not have
    }
  }
  for (BoW::WordId w = 0; w < voc.size() && w < 64; ++w) {
    (void)voc.getParentNode(w, 2);
    (void)voc.getWordWeight(w);
    (void)voc.getWord(w);
  }

  // The copy renumbers the words; its conversions must stay inside its word table too.
  BoW::BriefVocabulary copy;
  copy = voc;
  BoW::BowVector v;
  copy.transform(ds, v);
  for (const auto& e : v) {
    if (e.first >= copy.size()) __builtin_trap();
  }
  if (!v.empty()) (void)copy.score(v, v);

  // Both writers, and the text form read back.
  cv::FileStorage out(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  voc.save(out);
  const std::string text = out.releaseAndGetString();
  cv::FileStorage in(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  BoW::BriefVocabulary again;
  if (!again.load(in) || again.size() != voc.size()) __builtin_trap();  // its own output
  if (!scratch_path.empty() && bits == 256) (void)voc.saveBin(scratch_path);
}

/// Everything a user does with a loaded database.
inline void exercise(BoW::BriefDatabase& db, const uint8_t* data, size_t size) {
  const BoW::BriefVocabulary& voc = *db.getVocabulary();
  const size_t bits = voc.empty() ? 256 : voc.getWord(0).size();
  const std::vector<Descriptor> ds = probeDescriptors(bits, data, size);
  BoW::BowVector v;
  BoW::FeatureVector fv;
  voc.transform(ds, v, fv, db.getDirectIndexLevels());
  BoW::QueryResults ret;
  db.query(v, ret, 4, -1);
  db.query(v, ret, 0, static_cast<int>(db.size() / 2));
  for (const BoW::Result& r : ret) {
    if (r.Id >= db.size()) __builtin_trap();
  }
  for (BoW::EntryId e = 0; e < db.size() && e < 8; ++e) (void)db.retrieveFeatures(e);
  if (db.size() > 0) {
    db.delete_entry(0);
    db.delete_entry(db.size() - 1);
    db.delete_entry(0);
  }
  if (db.size() < static_cast<unsigned>(std::numeric_limits<int>::max())) db.add(v, fv);  // an id is left
  db.query(v, ret, 0, -1);
  cv::FileStorage out(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  db.save(out);
  (void)out.releaseAndGetString();
}

// ---------------------------------------------------------------------------------------------
// Text forms from bytes. OpenCV's own parser is not what is tested here (arbitrary text makes
// it throw and, on some inputs, loop), so the bytes do not form the text: they choose a
// document, mostly a well-formed vocabulary or database with some fields changed to other
// values, types or nothing, which OpenCV's writer puts into text that its parser reads back.

/// Reads choices from the input; zeros once it is used up.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
  /// A value in [0, n).
  int choose(int n) { return n <= 1 ? 0 : static_cast<int>(u16() % static_cast<unsigned>(n)); }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  int32_t i32() { return static_cast<int32_t>(static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16)); }
  /// True with probability about 1/n.
  bool rarely(int n) { return choose(n) == 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

/// A field: an integer, a real, a string, a map, or absent.
struct Field {
  enum Kind { kInt, kReal, kString, kMap, kAbsent } kind = kInt;
  int i = 0;
  double r = 0;
  std::string s;
};

inline Field intField(int v) {
  Field f;
  f.i = v;
  return f;
}

inline Field stringField(const std::string& v) {
  Field f;
  f.kind = Field::kString;
  f.s = v;
  return f;
}

inline Field realField(double v) {
  Field f;
  f.kind = Field::kReal;
  f.r = v;
  return f;
}

/// Now and then another value, type or nothing in place of f.
inline Field mutate(Bytes& in, Field f) {
  if (!in.rarely(12)) return f;
  switch (in.choose(8)) {
    case 0: f.kind = Field::kAbsent; break;
    case 1: f = intField(in.i32()); break;
    case 2: f = intField(f.i + in.choose(5) - 2); break;
    case 3: f = intField(-1); break;
    case 4: f = realField(in.choose(3) == 0 ? std::nan("") : 0.5); break;
    case 5: f = stringField("x"); break;
    case 6: f.kind = Field::kMap; break;
    default: f = intField(static_cast<int>(in.u16())); break;
  }
  return f;
}

inline void write(cv::FileStorage& fs, const char* key, const Field& f) {
  switch (f.kind) {
    case Field::kInt: fs << key << f.i; break;
    case Field::kReal: fs << key << f.r; break;
    case Field::kString: fs << key << f.s; break;
    case Field::kMap: fs << key << "{" << "a" << 1 << "}"; break;
    case Field::kAbsent: break;
  }
}

/// A vocabulary section: a tree of up to 20 nodes in which every node hangs from an earlier one,
/// descriptors of one length, words on the leaves; then some fields changed.
inline void writeVocabulary(Bytes& in, cv::FileStorage& fs, int& n_words_out) {
  const int n = in.choose(21);
  const int bits_choice[] = {4, 8, 64, 256, 256, 256, 0, 65};
  const int bits = bits_choice[in.choose(8)];
  std::vector<int> parent(n + 1, 0);
  std::vector<int> children(n + 1, 0);
  for (int id = 1; id <= n; ++id) {
    parent[id] = in.choose(id);  // 0 … id − 1
    ++children[parent[id]];
  }
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i + 1;
  for (int i = n - 1; i > 0; --i) std::swap(order[i], order[in.choose(i + 1)]);  // record order

  fs << "vocabulary" << "{";
  write(fs, "k", mutate(in, intField(2 + in.choose(4))));
  write(fs, "L", mutate(in, intField(1 + in.choose(4))));
  write(fs, "scoringType", mutate(in, intField(in.choose(6))));
  write(fs, "weightingType", mutate(in, intField(in.choose(4))));
  if (!in.rarely(30)) {
    fs << "nodes" << "[";
    for (int id : order) {
      if (in.rarely(60)) {
        fs << 7;  // an entry that is not a map
        continue;
      }
      std::string d(static_cast<size_t>(bits), '0');
      for (char& c : d) c = (in.u8() & 1) ? '1' : '0';
      if (in.rarely(40)) d += '1';
      if (in.rarely(60) && !d.empty()) d[0] = 'z';
      const double weights[] = {0.0, 0.5, 1.0, 0.6931471805599453, -1.0, 3.0};
      fs << "{:";
      write(fs, "nodeId", mutate(in, intField(id)));
      write(fs, "parentId", mutate(in, intField(parent[id])));
      write(fs, "weight", mutate(in, realField(weights[in.choose(6)])));
      write(fs, "descriptor", mutate(in, stringField(d)));
      fs << "}";
    }
    fs << "]";
  }
  std::vector<int> leaves;
  for (int id = 1; id <= n; ++id) {
    if (children[id] == 0) leaves.push_back(id);
  }
  for (int i = static_cast<int>(leaves.size()) - 1; i > 0; --i) std::swap(leaves[i], leaves[in.choose(i + 1)]);
  n_words_out = static_cast<int>(leaves.size());
  if (!in.rarely(30)) {
    fs << "words" << "[";
    for (size_t w = 0; w < leaves.size(); ++w) {
      if (in.rarely(80)) continue;  // a word left out
      fs << "{:";
      write(fs, "wordId", mutate(in, intField(static_cast<int>(w))));
      write(fs, "nodeId", mutate(in, intField(leaves[w])));
      fs << "}";
    }
    fs << "]";
  }
  fs << "}";
}

/// Text of a vocabulary section alone.
inline std::string vocabularyTextForm(Bytes& in) {
  cv::FileStorage fs(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  int n_words = 0;
  writeVocabulary(in, fs, n_words);
  return fs.releaseAndGetString();
}

/// Text of a vocabulary and a database section on it: entries below the count, one row per
/// word, a direct index entry per entry; then some fields changed.
inline std::string databaseTextForm(Bytes& in) {
  cv::FileStorage fs(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  int n_words = 0;
  writeVocabulary(in, fs, n_words);
  const int n_entries = in.choose(12);
  const bool use_di = in.choose(2) == 1;
  fs << "database" << "{";
  write(fs, "nEntries", mutate(in, intField(n_entries)));
  write(fs, "usingDI", mutate(in, intField(use_di ? 1 : 0)));
  write(fs, "diLevels", mutate(in, intField(in.choose(4))));
  fs << "invertedIndex" << "[";
  const int rows = n_words + (in.rarely(30) ? in.choose(3) - 1 : 0);
  for (int w = 0; w < rows; ++w) {
    fs << "[";
    const int m = n_entries > 0 ? in.choose(4) : 0;
    for (int j = 0; j < m; ++j) {
      fs << "{:";
      write(fs, "imageId", mutate(in, intField(in.choose(n_entries))));
      write(fs, "weight", mutate(in, realField(0.25 * (1 + in.choose(4)))));
      fs << "}";
    }
    fs << "]";
  }
  fs << "]";
  fs << "directIndex" << "[";
  const int direct = (use_di ? n_entries : 0) + (in.rarely(30) ? in.choose(3) - 1 : 0);
  for (int e = 0; e < direct; ++e) {
    fs << "[";
    const int m = in.choose(3);
    for (int j = 0; j < m; ++j) {
      fs << "{";
      write(fs, "nodeId", mutate(in, intField(in.choose(30))));
      if (!in.rarely(40)) {
        fs << "features" << "[";
        const int nf = in.choose(4);
        for (int f = 0; f < nf; ++f) fs << (in.rarely(50) ? -1 : in.choose(500));
        fs << "]";
      }
      fs << "}";
    }
    fs << "]";
  }
  fs << "]";
  fs << "}";
  return fs.releaseAndGetString();
}

/// Bytes as a binary vocabulary file. True when accepted.
inline bool fuzzBinaryVocabulary(const uint8_t* data, size_t size, MemoryFile& file, const std::string& scratch) {
  BoW::BriefVocabulary voc;
  if (!voc.loadBin(file.write(data, size))) {
    if (!voc.empty()) __builtin_trap();  // a refusal leaves the vocabulary empty
    return false;
  }
  exercise(voc, data, size, scratch);
  if (!scratch.empty()) {
    BoW::BriefVocabulary back;
    if (!back.loadBin(scratch) || back.size() != voc.size()) __builtin_trap();  // its own output
  }
  return true;
}

/// Bytes as the text form of a vocabulary (key "vocabulary"), written by textForm. True when
/// accepted.
inline bool fuzzTextVocabulary(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  const std::string text = vocabularyTextForm(in);
  cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  BoW::BriefVocabulary voc;
  if (!voc.load(fs)) {
    if (!voc.empty()) __builtin_trap();  // a refusal leaves the vocabulary empty
    return false;
  }
  exercise(voc, data, size, "");
  return true;
}

/// Bytes as the text form of a database (keys "vocabulary" and "database"), written by
/// databaseTextForm. True when accepted.
inline bool fuzzDatabaseText(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  const std::string text = databaseTextForm(in);
  cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  BoW::BriefDatabase db;
  if (!db.load(fs)) {
    if (db.size() != 0) __builtin_trap();  // kept as it was: empty
    return false;
  }
  exercise(db, data, size);
  return true;
}

}  // namespace mirtal_fuzz
