/*
 * Writes results as text, for display or to a file, in the order the container holds them.
 */
#include "loop-closure/BoW/QueryResults.h"

#include <fstream>

namespace BoW {

std::ostream& operator<<(std::ostream& os, const Result& ret) {
  os << "<EntryId: " << ret.Id << ", Score: " << ret.Score << ">";
  return os;
}

std::ostream& operator<<(std::ostream& os, const QueryResults& ret) {
  if (ret.size() == 1) {
    os << "1 result:" << std::endl;
  } else {
    os << ret.size() << " results:" << std::endl;
  }
  for (size_t i = 0; i < ret.size(); ++i) {
    // The break precedes every entry but the first, so no newline follows the last result.
    if (i > 0) os << std::endl;
    os << ret[i];
  }
  return os;
}

void QueryResults::saveM(const std::string& filename) const {
  std::fstream f(filename.c_str(), std::ios::out | std::ios::trunc);
  for (const Result& r : *this) f << r.Id << " " << r.Score << std::endl;
}

}  // namespace BoW
