// Bag-of-words vector of an image: word id → weight, in increasing word id, and the id, weight
// and type names shared by the vocabulary, the scoring objects and the image database.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

namespace BoW {

typedef uint32_t WordId;
typedef double WordValue;
typedef uint32_t NodeId;
typedef uint32_t EntryId;

enum LNorm { L1 = 0, L2 = 1 };

enum WeightingType { TF_IDF = 0, TF = 1, IDF = 2, BINARY = 3 };

enum ScoringType {
  L1_NORM = 0,
  L2_NORM = 1,
  CHI_SQUARE = 2,
  KL = 3,
  BHATTACHARYYA = 4,
  DOT_PRODUCT = 5,
};

class BowVector : public std::map<WordId, WordValue> {
 public:
  BowVector() {}
  ~BowVector() {}
  // The declared destructor would leave copying as the only way to move: a vector of them
  // would copy every element when it grows.
  BowVector(const BowVector&) = default;
  BowVector(BowVector&&) noexcept = default;
  BowVector& operator=(const BowVector&) = default;
  BowVector& operator=(BowVector&&) noexcept = default;

  /// Adds v to word id's value, inserting the word with value v when absent.
  void addWeight(WordId id, WordValue v);
  /// Inserts word id with value v only when absent.
  void addIfNotExist(WordId id, WordValue v);
  /// Divides every value by the vector's L1 (Σ|v|) or L2 (sqrt Σv²) norm when that is > 0.
  void normalize(LNorm norm_type);
  /// The vector densely as text, words 0 … W − 1, each value followed by a blank ("0 " for an
  /// absent word), no line break. Created or truncated.
  void saveM(const std::string& filename, size_t W) const;

  /// "<id, value>" entries separated by ", ".
  friend std::ostream& operator<<(std::ostream& out, const BowVector& v);
};

}  // namespace BoW
