// Answers of the image database: one Result per entry (id, score and, for the chi-square and
// Bhattacharyya queries, the statistics of the common words), listed in QueryResults.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "loop-closure/BoW/BowVector.h"

namespace BoW {

class Result {
 public:
  EntryId Id = 0;
  double Score = 0.0;
  int nWords = 0;  // words in common with the query
  double bhatScore = 0.0;
  double chiScore = 0.0;
  double sumCommonVi = 0.0;
  double sumCommonWi = 0.0;
  double expectedChiScore = 0.0;

  Result() {}
  Result(EntryId id, double score) : Id(id), Score(score) {}

  /// Compares scores.
  bool operator<(const Result& r) const { return Score < r.Score; }
  bool operator>(const Result& r) const { return Score > r.Score; }

  static bool gt(const Result& a, const Result& b) { return a.Score > b.Score; }
  static bool geq(const Result& a, const Result& b) { return a.Score >= b.Score; }
  static bool ltId(const Result& a, const Result& b) { return a.Id < b.Id; }

  /// "<EntryId: id, Score: score>".
  friend std::ostream& operator<<(std::ostream& os, const Result& ret);
};

class QueryResults : public std::vector<Result> {
 public:
  /// "1 result:" or "N results:", a line break, then the results one per line.
  friend std::ostream& operator<<(std::ostream& os, const QueryResults& ret);
  /// One line "Id Score" per result. Created or truncated.
  void saveM(const std::string& filename) const;
};

}  // namespace BoW
