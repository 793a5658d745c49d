/*
 * Builds, normalises and prints the sparse word-weight map, relying on the map's ascending id
 * order for single-pass output.
 */
#include "loop-closure/BoW/BowVector.h"

#include <cmath>
#include <fstream>

namespace BoW {

void BowVector::addWeight(WordId id, WordValue v) {
  BowVector::iterator it = lower_bound(id);
  // lower_bound gives the first key not below id, so that key equals id unless id sorts before it;
  // otherwise the iterator serves as the insertion hint.
  if (it != end() && !(key_comp()(id, it->first))) {
    it->second += v;
  } else {
    insert(it, BowVector::value_type(id, v));
  }
}

void BowVector::addIfNotExist(WordId id, WordValue v) {
  BowVector::iterator it = lower_bound(id);
  if (it == end() || key_comp()(id, it->first)) insert(it, BowVector::value_type(id, v));
}

void BowVector::normalize(LNorm norm_type) {
  double norm = 0.0;
  if (norm_type == L1) {
    for (const auto& e : *this) norm += std::fabs(e.second);
  } else {
    for (const auto& e : *this) norm += e.second * e.second;
    norm = std::sqrt(norm);
  }
  // An empty or all-zero vector has norm 0 and stays unchanged, which avoids dividing by zero.
  if (norm > 0.0) {
    for (auto& e : *this) e.second /= norm;
  }
}

std::ostream& operator<<(std::ostream& out, const BowVector& v) {
  bool first = true;
  for (const auto& e : v) {
    if (!first) out << ", ";
    first = false;
    out << "<" << e.first << ", " << e.second << ">";
  }
  return out;
}

void BowVector::saveM(const std::string& filename, size_t W) const {
  std::fstream f(filename.c_str(), std::ios::out | std::ios::trunc);
  WordId next = 0;
  for (const auto& e : *this) {
    // next is the first word not yet written: with words 1 and 3 and W = 5, zeros fill 0, 2 and 4.
    for (; next < e.first; ++next) f << "0 ";
    f << e.second << " ";
    next = e.first + 1;
  }
  for (; next < W; ++next) f << "0 ";
  f.close();
}

}  // namespace BoW
