/*
 * Loads and stores the vocabulary's header and record tables as raw memory images. deserialize
 * reads the six header integers, checks the two counts, gathers both tables in temporary vectors
 * and only then copies them into the arrays the object owns. A refusal goes through one lambda
 * that clears the object, so the counts and table pointers stay consistent. serialize writes the
 * same sequence back.
 */
#include "loop-closure/BinaryVocabulary/BinaryVocabulary.h"

#include <cstring>
#include <vector>

namespace HUXOLoop {

namespace {

// Reads n records of T in chunks, so that a count larger than the stream never allocates more
// than the stream holds (plus one chunk). False on a short stream.
template <class T>
bool readRecords(std::istream& stream, int32_t n, std::vector<T>& out) {
  const size_t kChunk = 1 << 14;
  out.clear();
  // n must not be negative, as the cast would turn it into a huge count; deserialize refuses such
  // counts first. 40000 records, for example, arrive as chunks of 16384, 16384 and 7232.
  size_t left = static_cast<size_t>(n);
  while (left > 0) {
    const size_t m = left < kChunk ? left : kChunk;
    const size_t at = out.size();
    out.resize(at + m);
    stream.read(reinterpret_cast<char*>(out.data() + at), static_cast<std::streamsize>(m * sizeof(T)));
    if (static_cast<size_t>(stream.gcount()) != m * sizeof(T)) return false;
    left -= m;
  }
  return true;
}

template <class T>
T* toArray(const std::vector<T>& v) {
  // An empty table is a null pointer, the state clear leaves and serialize accepts with a count of
  // 0.
  if (v.empty()) return nullptr;
  T* a = new T[v.size()];
  std::memcpy(a, v.data(), v.size() * sizeof(T));
  return a;
}

}  // namespace

Vocabulary::Vocabulary()
    : k(0), L(0), scoringType(0), weightingType(0), nNodes(0), nWords(0), nodes(nullptr),
      words(nullptr) {}

Vocabulary::~Vocabulary() { clear(); }

void Vocabulary::clear() {
  delete[] nodes;
  delete[] words;
  // Nulling the pointers lets clear run again, as deserialize followed by the destructor does,
  // without freeing twice.
  nodes = nullptr;
  words = nullptr;
  nNodes = 0;
  nWords = 0;
}

bool Vocabulary::serialize(std::ostream& stream) const {
  if (nNodes < 0 || nWords < 0 || (nNodes > 0 && nodes == nullptr) || (nWords > 0 && words == nullptr)) {
    return false;
  }
  const int32_t header[6] = {k, L, scoringType, weightingType, nNodes, nWords};
  stream.write(reinterpret_cast<const char*>(header), sizeof(header));
  if (nNodes > 0) {
    stream.write(reinterpret_cast<const char*>(nodes), static_cast<std::streamsize>(sizeof(Node)) * nNodes);
  }
  if (nWords > 0) {
    stream.write(reinterpret_cast<const char*>(words), static_cast<std::streamsize>(sizeof(Word)) * nWords);
  }
  return static_cast<bool>(stream);
}

bool Vocabulary::deserialize(std::istream& stream, std::string* error) {
  clear();
  auto fail = [&](const std::string& why) {
    clear();
    if (error) *error = why;
    return false;
  };

  int32_t header[6];
  stream.read(reinterpret_cast<char*>(header), sizeof(header));
  if (stream.gcount() != static_cast<std::streamsize>(sizeof(header))) {
    return fail("header has " + std::to_string(stream.gcount()) + " of 24 bytes");
  }
  // These four are overwritten here and clear does not touch them, so they keep the new values
  // even if a later step fails.
  k = header[0];
  L = header[1];
  scoringType = header[2];
  weightingType = header[3];
  const int32_t n_nodes = header[4];
  const int32_t n_words = header[5];
  if (n_nodes < 0) return fail("negative node count " + std::to_string(n_nodes));
  if (n_words < 0) return fail("negative word count " + std::to_string(n_words));

  std::vector<Node> node_records;
  if (!readRecords(stream, n_nodes, node_records)) {
    return fail("short file: " + std::to_string(n_nodes) + " node records announced, fewer present");
  }
  std::vector<Word> word_records;
  if (!readRecords(stream, n_words, word_records)) {
    return fail("short file: " + std::to_string(n_words) + " word records announced, fewer present");
  }
  nodes = toArray(node_records);
  words = toArray(word_records);
  nNodes = n_nodes;
  nWords = n_words;
  return true;
}

}  // namespace HUXOLoop
