#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace zof {

namespace {
std::mutex g_log_mutex;

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      // An interrupted call is retried; another error drops the rest of the line.
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}
}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain = 0;  // start of the run of bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7f) continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(text.substr(plain));
}

void log_line(std::string_view message) { log_parts({message}); }

void log_parts(std::initializer_list<std::string_view> parts) {
  // The stamp changes once a second; each thread formats it only then.
  thread_local std::time_t stamp_time = -1;
  thread_local char stamp[32];
  thread_local size_t n = 0;
  std::time_t now = std::time(nullptr);
  if (now != stamp_time) {
    std::tm tm{};
    localtime_r(&now, &tm);
    n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    stamp_time = now;
  }
  size_t size = n + 1;
  for (auto p : parts) size += p.size();
  std::string line;
  line.reserve(size);
  line.append(stamp, n);
  for (auto p : parts) append_escaped(line, p);
  line.push_back('\n');
  std::lock_guard lock(g_log_mutex);
  write_all(STDERR_FILENO, line.data(), line.size());
}

void fatal(std::string_view message) {
  log_line(message);
  // Runs no atexit handlers or static destructors; log_line has already written its text.
  std::_Exit(1);
}

}  // namespace zof
