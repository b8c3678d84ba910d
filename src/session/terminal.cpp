#include "session/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>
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

// While echo is off, an interrupt, termination or hang-up would end the
// process by its default action and leave the operator's terminal without
// echo. These handlers put the terminal back first and then end the process
// as the signal would have.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
termios g_saved_termios{};
volatile sig_atomic_t g_echo_fd = -1;

extern "C" void restoreTerminalAndReraise(int sig) {
  int saved_errno = errno;
  int fd = g_echo_fd;
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_saved_termios);
  // SA_RESETHAND has put the default action back and SA_NODEFER leaves the
  // signal unblocked: raising it again ends the process as it would have.
  ::raise(sig);
  errno = saved_errno;
}

// Turns the terminal's echo off for its lifetime when `fd` is a terminal.
class EchoOff {
 public:
  EchoOff(int fd, bool want) : fd_(fd) {
    if (!want || !::isatty(fd)) return;
    if (::tcgetattr(fd, &saved_) != 0) return;
    g_saved_termios = saved_;
    g_echo_fd = fd;
    catchEndingSignals();
    termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(fd, TCSANOW, &t) == 0) {
      active_ = true;
    } else {
      g_echo_fd = -1;
      releaseEndingSignals();
    }
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(fd_, TCSANOW, &saved_);
    g_echo_fd = -1;
    releaseEndingSignals();
    // The operator's line end was not echoed; end the prompt's line.
    std::fputs("\n", stdout);
    std::fflush(stdout);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void catchEndingSignals() {
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      struct sigaction old {};
      if (::sigaction(kEndingSignals[i], nullptr, &old) != 0) continue;
      // A signal the process was started to ignore stays ignored; one that
      // someone else handles is left to them.
      if (old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO)) continue;
      struct sigaction sa {};
      sa.sa_handler = restoreTerminalAndReraise;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESETHAND | SA_NODEFER;
      if (::sigaction(kEndingSignals[i], &sa, nullptr) == 0) {
        old_[i] = old;
        caught_[i] = true;
      }
    }
  }
  void releaseEndingSignals() {
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      if (caught_[i]) ::sigaction(kEndingSignals[i], &old_[i], nullptr);
      caught_[i] = false;
    }
  }

  int fd_;
  termios saved_{};
  bool active_ = false;
  struct sigaction old_[std::size(kEndingSignals)] {};
  bool caught_[std::size(kEndingSignals)] = {};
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
