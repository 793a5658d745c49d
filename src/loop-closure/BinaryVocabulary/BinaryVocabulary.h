// The binary vocabulary file in memory. Little-endian, no magic, no padding between records:
//   offset 0   six int32: k, L, scoringType, weightingType, nNodes, nWords
//   offset 24  nNodes node records of 48 bytes: nodeId, parentId (int32), weight (float64),
//              descriptor (4 × uint64; bit i is bit i mod 64 of element ⌊i / 64⌋)
//   then       nWords word records of 8 bytes: nodeId, wordId (int32)
// The root (node 0) has no record. deserialize checks only that the counts fit the stream; what
// the records say is checked by the vocabulary that builds its tree from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace HUXOLoop {

struct Node {
  int32_t nodeId;
  int32_t parentId;
  double weight;
  uint64_t descriptor[4];
};

struct Word {
  int32_t nodeId;
  int32_t wordId;
};

static_assert(sizeof(Node) == 48 && offsetof(Node, weight) == 8 && offsetof(Node, descriptor) == 16,
              "node record layout");
static_assert(sizeof(Word) == 8 && offsetof(Word, wordId) == 4, "word record layout");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the file is read and written as is");

struct Vocabulary {
  Vocabulary();
  ~Vocabulary();
  Vocabulary(const Vocabulary&) = delete;
  Vocabulary& operator=(const Vocabulary&) = delete;

  /// Writes header, node records and word records. False when the stream fails or a count is
  /// negative or has no table behind it.
  bool serialize(std::ostream& stream) const;

  /// Reads header, node records and word records. A short stream or a negative count or one
  /// larger than what the stream holds is refused: false, `error` (when given) says why, the
  /// counts are 0 and both tables empty. The stream is read only as far as the records reach.
  bool deserialize(std::istream& stream, std::string* error = nullptr);

  /// Frees both tables and sets the counts to 0.
  void clear();

  int32_t k;
  int32_t L;
  int32_t scoringType;
  int32_t weightingType;
  int32_t nNodes;
  int32_t nWords;
  Node* nodes;  // nNodes records, owned
  Word* words;  // nWords records, owned
};

}  // namespace HUXOLoop
