// Scores between two bag-of-words vectors. Each scoring object also tells the vocabulary
// whether, and with which norm, a new vector must be normalised (mustNormalize). Every score
// walks the words the two vectors have in common, in increasing word id.
//   L1:            −½ Σ (|vᵢ − wᵢ| − |vᵢ| − |wᵢ|)      (= 1 − ½‖v − w‖₁ for L1-normalised v, w)
//   L2:            s = Σ vᵢwᵢ;  1 if s ≥ 1, else 1 − sqrt(1 − s)
//   chi-square:    2 Σ vᵢwᵢ / (vᵢ + wᵢ), words with vᵢ + wᵢ = 0 skipped
//   KL:            Σ vᵢ ln(vᵢ / wᵢ) over common non-zero words, plus vᵢ (ln vᵢ − LOG_EPS) for
//                  every non-zero word of v that w lacks (not symmetric)
//   Bhattacharyya: Σ sqrt(vᵢwᵢ)
//   dot product:   Σ vᵢwᵢ (no normalisation asked)
// An empty vector scores 0 (KL: an empty v).
#pragma once

#include "loop-closure/BoW/BowVector.h"

namespace BoW {

class GeneralScoring {
 public:
  /// Score of v against w; higher is more similar, except for KL (lower is better).
  virtual double score(const BowVector& v, const BowVector& w) const = 0;
  /// Whether new vectors must be normalised, and with which norm (written to `norm`).
  virtual bool mustNormalize(LNorm& norm) const = 0;
  virtual ~GeneralScoring() {}

  /// ln(DBL_EPSILON): the log of the value assumed for a word the other vector lacks.
  static const double LOG_EPS;
};

class L1Scoring : public GeneralScoring {
 public:
  double score(const BowVector& v, const BowVector& w) const override;
  bool mustNormalize(LNorm& norm) const override;
};

class L2Scoring : public GeneralScoring {
 public:
  double score(const BowVector& v, const BowVector& w) const override;
  bool mustNormalize(LNorm& norm) const override;
};

class ChiSquareScoring : public GeneralScoring {
 public:
  double score(const BowVector& v, const BowVector& w) const override;
  bool mustNormalize(LNorm& norm) const override;
};

class KLScoring : public GeneralScoring {
 public:
  double score(const BowVector& v, const BowVector& w) const override;
  bool mustNormalize(LNorm& norm) const override;
};

class BhattacharyyaScoring : public GeneralScoring {
 public:
  double score(const BowVector& v, const BowVector& w) const override;
  bool mustNormalize(LNorm& norm) const override;
};

class DotProductScoring : public GeneralScoring {
 public:
  double score(const BowVector& v, const BowVector& w) const override;
  bool mustNormalize(LNorm& norm) const override;
};

}  // namespace BoW
