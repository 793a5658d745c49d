// The image database for BRIEF descriptors, compiled once and exported from the library.
#include "loop-closure/BoW/TemplatedDatabase.h"

namespace BoW {

template class TemplatedDatabase<FBrief::TDescriptor, FBrief>;

}  // namespace BoW
