#include "loop-closure/BoW/ScoringObject.h"

#include <cfloat>
#include <cmath>

namespace BoW {

const double GeneralScoring::LOG_EPS = std::log(DBL_EPSILON);

namespace {

// Calls term(vᵢ, wᵢ) for every word id present in both vectors, in increasing id. A side whose
// id is behind jumps to its first word not below the other side's id.
template <class Term>
void forCommonWords(const BowVector& v, const BowVector& w, Term term) {
  BowVector::const_iterator v_it = v.begin();
  BowVector::const_iterator w_it = w.begin();
  while (v_it != v.end() && w_it != w.end()) {
    if (v_it->first == w_it->first) {
      term(v_it->second, w_it->second);
      ++v_it;
      ++w_it;
    } else if (v_it->first < w_it->first) {
      v_it = v.lower_bound(w_it->first);
    } else {
      w_it = w.lower_bound(v_it->first);
    }
  }
}

}  // namespace

bool L1Scoring::mustNormalize(LNorm& norm) const {
  norm = L1;
  return true;
}

double L1Scoring::score(const BowVector& v, const BowVector& w) const {
  double sum = 0.0;
  forCommonWords(v, w, [&sum](double vi, double wi) {
    sum += std::fabs(vi - wi) - std::fabs(vi) - std::fabs(wi);
  });
  return -sum / 2.0;
}

bool L2Scoring::mustNormalize(LNorm& norm) const {
  norm = L2;
  return true;
}

double L2Scoring::score(const BowVector& v, const BowVector& w) const {
  double s = 0.0;
  forCommonWords(v, w, [&s](double vi, double wi) { s += vi * wi; });
  // For L2-normalised vectors s ≤ 1 up to rounding, which may push it past 1.
  return s >= 1.0 ? 1.0 : 1.0 - std::sqrt(1.0 - s);
}

bool ChiSquareScoring::mustNormalize(LNorm& norm) const {
  norm = L1;
  return true;
}

double ChiSquareScoring::score(const BowVector& v, const BowVector& w) const {
  double s = 0.0;
  forCommonWords(v, w, [&s](double vi, double wi) {
    if (vi + wi != 0.0) s += vi * wi / (vi + wi);
  });
  return 2.0 * s;
}

bool KLScoring::mustNormalize(LNorm& norm) const {
  norm = L1;
  return true;
}

// A word of v that w lacks counts as if w held it with value DBL_EPSILON; zero values of v
// contribute nothing (0 · ln 0 is taken as 0).
double KLScoring::score(const BowVector& v, const BowVector& w) const {
  double s = 0.0;
  BowVector::const_iterator v_it = v.begin();
  BowVector::const_iterator w_it = w.begin();
  while (v_it != v.end() && w_it != w.end()) {
    const double vi = v_it->second;
    if (v_it->first == w_it->first) {
      const double wi = w_it->second;
      if (vi != 0.0 && wi != 0.0) s += vi * std::log(vi / wi);
      ++v_it;
      ++w_it;
    } else if (v_it->first < w_it->first) {
      if (vi != 0.0) s += vi * (std::log(vi) - LOG_EPS);
      ++v_it;
    } else {
      w_it = w.lower_bound(v_it->first);
    }
  }
  for (; v_it != v.end(); ++v_it) {
    if (v_it->second != 0.0) s += v_it->second * (std::log(v_it->second) - LOG_EPS);
  }
  return s;
}

bool BhattacharyyaScoring::mustNormalize(LNorm& norm) const {
  norm = L1;
  return true;
}

double BhattacharyyaScoring::score(const BowVector& v, const BowVector& w) const {
  double s = 0.0;
  forCommonWords(v, w, [&s](double vi, double wi) { s += std::sqrt(vi * wi); });
  return s;
}

bool DotProductScoring::mustNormalize(LNorm& norm) const {
  norm = L1;
  return false;
}

double DotProductScoring::score(const BowVector& v, const BowVector& w) const {
  double s = 0.0;
  forCommonWords(v, w, [&s](double vi, double wi) { s += vi * wi; });
  return s;
}

}  // namespace BoW
