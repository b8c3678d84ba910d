#include "app/memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include <openssl/crypto.h>

#include "base/log.h"

namespace zof::app {

void init_openssl() {
  constexpr uint64_t kFlags = OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
                              OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS;
  if (OPENSSL_init_crypto(kFlags, nullptr) != 1) fatal("crypto: OpenSSL initialisation failed");
}

namespace {

bool parse_hex(std::string_view s, uintptr_t* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

// The whitespace-separated field `n` (from 0) of a line.
std::string_view field(std::string_view line, int n) {
  size_t i = 0;
  for (int k = 0;; ++k) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (k == n || j == i) return line.substr(i, j - i);
    i = j;
  }
}

}  // namespace

std::vector<CleanMapping> clean_file_mappings(std::string_view smaps) {
  std::vector<CleanMapping> out;
  // The mapping the following "Key: value" lines describe, if it may qualify.
  bool candidate = false;
  bool own_pages = false;
  CleanMapping cur;
  auto finish = [&] {
    if (candidate && !own_pages && cur.length > 0) out.push_back(cur);
    candidate = false;
  };
  size_t pos = 0;
  while (pos < smaps.size()) {
    size_t nl = smaps.find('\n', pos);
    if (nl == std::string_view::npos) nl = smaps.size();
    std::string_view line = smaps.substr(pos, nl - pos);
    pos = nl + 1;
    std::string_view range = field(line, 0);
    size_t dash = range.find('-');
    uintptr_t start = 0, end = 0;
    if (dash != std::string_view::npos && parse_hex(range.substr(0, dash), &start) &&
        parse_hex(range.substr(dash + 1), &end)) {
      // A mapping's header: "start-end perms offset dev inode [path]".
      finish();
      std::string_view perms = field(line, 1);
      std::string_view inode = field(line, 4);
      std::string_view path = field(line, 5);
      candidate = perms.size() == 4 && perms[0] == 'r' && perms[1] == '-' && perms[3] == 'p' && inode != "0" &&
                  !path.empty() && path[0] == '/' && end > start;
      own_pages = false;
      cur = CleanMapping{start, static_cast<size_t>(end - start)};
      continue;
    }
    // Pages of the mapping's own (copied on write, or never backed by the
    // file) show as anonymous; any at all and the mapping is kept whole.
    // "VmFlags" names a locked mapping ("lo"), which is kept too.
    std::string_view key = field(line, 0);
    if (key == "Anonymous:" || key == "Swap:") {
      if (field(line, 1) != "0") own_pages = true;
    } else if (key == "VmFlags:") {
      for (int i = 1;; ++i) {
        std::string_view flag = field(line, i);
        if (flag.empty()) break;
        if (flag == "lo") own_pages = true;
      }
    }
  }
  finish();
  return out;
}

size_t release_startup_memory() {
  size_t released = 0;
  if (int fd = ::open("/proc/self/smaps", O_RDONLY | O_CLOEXEC); fd >= 0) {
    std::string text;
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    for (const CleanMapping& m : clean_file_mappings(text)) {
      if (::madvise(reinterpret_cast<void*>(m.start), m.length, MADV_DONTNEED) == 0) released += m.length;
    }
  }
  // Last, so that the heap also gives back what reading the list took.
  ::malloc_trim(0);
  return released;
}

}  // namespace zof::app
