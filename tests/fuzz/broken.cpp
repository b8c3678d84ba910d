/*
 * Reports a broken rule on stderr, then aborts so the fuzzer records a crash.
 */
#include <cstdio>
#include <cstdlib>

#include "targets.h"

namespace zof::fuzz {

void broken(const std::string& what) {
  std::fprintf(stderr, "fuzz target broke a rule: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace zof::fuzz
