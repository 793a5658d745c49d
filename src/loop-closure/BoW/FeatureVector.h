// Feature vector of an image: vocabulary node id → indices of the image's descriptors that
// fell under that node, each list in insertion order; used by the geometric check of the loop
// detector to compare descriptors only within shared nodes.
#pragma once

#include <map>
#include <ostream>
#include <vector>

#include "loop-closure/BoW/BowVector.h"

namespace BoW {

class FeatureVector : public std::map<NodeId, std::vector<unsigned int> > {
 public:
  FeatureVector() {}
  ~FeatureVector() {}
  // The declared destructor would leave copying as the only way to move: a vector of them
  // would copy every element when it grows.
  FeatureVector(const FeatureVector&) = default;
  FeatureVector(FeatureVector&&) noexcept = default;
  FeatureVector& operator=(const FeatureVector&) = default;
  FeatureVector& operator=(FeatureVector&&) noexcept = default;

  /// Appends i_feature to node id's list, creating the list when absent.
  void addFeature(NodeId id, unsigned int i_feature);

  /// "<id: [i, j, …]>" entries separated by ", ".
  friend std::ostream& operator<<(std::ostream& out, const FeatureVector& v);
};

}  // namespace BoW
