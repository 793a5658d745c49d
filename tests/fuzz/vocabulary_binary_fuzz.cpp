// libFuzzer target: arbitrary bytes as a binary vocabulary file.
#include <unistd.h>

#include "fuzz/bow_fuzz.h"

namespace {
mirtal_fuzz::MemoryFile* file = nullptr;
std::string scratch;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mirtal_fuzz::quietLogs();
  file = new mirtal_fuzz::MemoryFile;
  static mirtal_fuzz::MemoryFile written;  // where the accepted vocabulary is written back
  scratch = written.path();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mirtal_fuzz::fuzzBinaryVocabulary(data, size, *file, scratch);
  return 0;
}
