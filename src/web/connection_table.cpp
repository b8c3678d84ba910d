#include "web/connection_table.h"

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace zof::web {

uint64_t raise_descriptor_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur != rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) != 0 && rl.rlim_max == RLIM_INFINITY) {
      // An unlimited hard limit cannot be the soft one: take the kernel's
      // ceiling for descriptors per process instead.
      std::ifstream f("/proc/sys/fs/nr_open");
      unsigned long long ceiling = 0;
      if (f >> ceiling && ceiling > rl.rlim_cur) {
        want.rlim_cur = static_cast<rlim_t>(ceiling);
        setrlimit(RLIMIT_NOFILE, &want);
      }
    }
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
}

namespace {

// Descriptors the process holds right now.
size_t open_descriptors() {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n > 0 ? n - 1 : 0;  // the listing's own descriptor
}

}  // namespace

size_t connection_budget(size_t reserve) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1;
  const uint64_t soft = rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
  const uint64_t used = open_descriptors() + static_cast<uint64_t>(reserve);
  if (soft <= used) return 1;
  return static_cast<size_t>(std::min<uint64_t>(soft - used, SIZE_MAX));
}

}  // namespace zof::web
