/*
 * Groups descriptor indices by vocabulary node and prints the groups in ascending node id.
 */
#include "loop-closure/BoW/FeatureVector.h"

namespace BoW {

void FeatureVector::addFeature(NodeId id, unsigned int i_feature) {
  FeatureVector::iterator it = lower_bound(id);
  if (it != end() && it->first == id) {
    it->second.push_back(i_feature);
  } else {
    // The new empty list goes in at the lower_bound hint, and insert returns its position so the
    // index can be appended in place.
    it = insert(it, FeatureVector::value_type(id, std::vector<unsigned int>()));
    it->second.push_back(i_feature);
  }
}

std::ostream& operator<<(std::ostream& out, const FeatureVector& v) {
  bool first_entry = true;
  for (const auto& e : v) {
    if (!first_entry) out << ", ";
    first_entry = false;
    out << "<" << e.first << ": [";
    bool first_index = true;
    for (unsigned int i : e.second) {
      if (!first_index) out << ", ";
      first_index = false;
      out << i;
    }
    out << "]>";
  }
  return out;
}

}  // namespace BoW
