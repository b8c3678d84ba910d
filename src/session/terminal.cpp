#include "session/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zof::session {

bool isTokenSpace(long cp) {
  if (cp >= 0x09 && cp <= 0x0d) return true;
  switch (cp) {
    case 0x20: case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

TokenReader::Got TokenReader::byte(unsigned char& out) {
  if (!pending_.empty()) {
    out = static_cast<unsigned char>(pending_.front());
    pending_.erase(0, 1);
    return Got::Byte;
  }
  for (;;) {
    ssize_t n = ::read(fd_, &out, 1);
    if (n == 1) return Got::Byte;
    if (n == 0) return Got::End;
    if (errno == EINTR) continue;
    errno_ = errno;
    return Got::Fail;
  }
}

TokenReader::Got TokenReader::character(std::string& raw, long& cp) {
  raw.clear();
  unsigned char b0 = 0;
  Got g = byte(b0);
  if (g != Got::Byte) return g;
  raw.push_back(static_cast<char>(b0));
  if (b0 < 0x80) {
    cp = b0;
    return Got::Byte;
  }
  int need;
  long value;
  unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1, value = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2, value = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3, value = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    cp = -1;  // a byte that starts no sequence
    return Got::Byte;
  }
  for (int i = 0; i < need; ++i) {
    unsigned char b = 0;
    Got gb = byte(b);
    if (gb == Got::Fail) return gb;
    bool fits = gb == Got::Byte && b >= (i == 0 ? lo : 0x80) && b <= (i == 0 ? hi : 0xbf);
    if (!fits) {
      // Not a valid sequence: the lead byte stands alone; the bytes read
      // after it are looked at again as characters of their own.
      std::string rest = raw.substr(1);
      if (gb == Got::Byte) rest.push_back(static_cast<char>(b));
      pending_.insert(0, rest);
      raw.resize(1);
      cp = -1;
      return Got::Byte;
    }
    raw.push_back(static_cast<char>(b));
    value = (value << 6) | (b & 0x3f);
  }
  cp = value;
  return Got::Byte;
}

Result<std::string> TokenReader::next() {
  std::string raw;
  long cp = 0;
  // Skip white space, line ends included.
  for (;;) {
    Got g = character(raw, cp);
    if (g == Got::End) return Error::eof();
    if (g == Got::Fail) return Error::msg(std::strerror(errno_));
    if (!isTokenSpace(cp)) break;
  }
  std::string token = raw;
  for (;;) {
    Got g = character(raw, cp);
    if (g == Got::End) break;
    if (g == Got::Fail) return Error::msg(std::strerror(errno_));
    if (isTokenSpace(cp)) break;  // consumed, not part of the token
    token += raw;
  }
  return token;
}

namespace {

// Turns the terminal's echo off for its lifetime when `fd` is a terminal.
class EchoOff {
 public:
  EchoOff(int fd, bool want) : fd_(fd) {
    if (!want || !::isatty(fd)) return;
    if (::tcgetattr(fd, &saved_) != 0) return;
    termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(fd, TCSANOW, &t) == 0) active_ = true;
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(fd_, TCSANOW, &saved_);
    // The operator's line end was not echoed; end the prompt's line.
    std::fputs("\n", stdout);
    std::fflush(stdout);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

TokenReader& stdinReader() {
  static TokenReader reader(STDIN_FILENO);
  return reader;
}

}  // namespace

Result<std::string> promptAndRead(std::string_view prompt, bool no_echo) {
  // Echo goes off before the prompt shows, so nothing typed after the
  // prompt appears is ever echoed.
  EchoOff echo(STDIN_FILENO, no_echo);
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  std::fflush(stdout);
  return stdinReader().next();
}

}  // namespace zof::session
