// libFuzzer's entry point for one target; ZOF_FUZZ_TARGET names its function.
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zof::fuzz::ZOF_FUZZ_TARGET(data, size);
  return 0;
}
