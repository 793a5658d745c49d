// libFuzzer target: arbitrary bytes as the text form of an image database.
#include "fuzz/bow_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mirtal_fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mirtal_fuzz::fuzzDatabaseText(data, size);
  return 0;
}
