// The vocabulary tree for BRIEF descriptors, compiled once and exported from the library.
#include "loop-closure/BoW/TemplatedVocabulary.h"

namespace BoW {

template class TemplatedVocabulary<FBrief::TDescriptor, FBrief>;

}  // namespace BoW
