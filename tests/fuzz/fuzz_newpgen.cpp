// Fuzz target: the input sieve file scan and readers, seeded
// with NewPGen files and a NewPGen dictionary. Built with a reader block of
// 5 bytes.
// The harness and its reference are in fuzz_input.cpp.
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_input_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input_one(data, size);
  return 0;
}
