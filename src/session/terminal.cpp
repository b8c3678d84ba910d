#include "session/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/utf8.h"

namespace zof::session {

bool is_token_space(long cp) { return cp >= 0 && utf8::is_space(static_cast<uint32_t>(cp)); }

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
  const size_t need = utf8::scan(raw, 0).need;
  if (need == 0) {
    cp = -1;  // a byte that starts no sequence
    return Got::Byte;
  }
  while (raw.size() < need) {
    unsigned char b = 0;
    Got gb = byte(b);
    if (gb == Got::Fail) return gb;
    if (gb == Got::Byte) raw.push_back(static_cast<char>(b));
    if (gb != Got::Byte || utf8::scan(raw, 0).fit < raw.size()) {
      // Not a valid sequence: the lead byte stands alone; the bytes read
      // after it are looked at again as characters of their own.
      pending_.insert(0, raw.substr(1));
      raw.resize(1);
      cp = -1;
      return Got::Byte;
    }
  }
  cp = utf8::scan(raw, 0).cp;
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
    if (!is_token_space(cp)) break;
  }
  std::string token = raw;
  for (;;) {
    Got g = character(raw, cp);
    if (g == Got::End) break;
    if (g == Got::Fail) return Error::msg(std::strerror(errno_));
    if (is_token_space(cp)) break;  // consumed, not part of the token
    token += raw;
    // Nothing typed at a prompt is this long: the read ends here, with
    // nothing more read or held.
    if (token.size() > kMaxTokenBytes)
      return Error::msg("input is too long (more than " + std::to_string(kMaxTokenBytes) + " bytes)");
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

extern "C" void restore_terminal_and_reraise(int sig) {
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
    catch_ending_signals();
    termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(fd, TCSANOW, &t) == 0) {
      active_ = true;
    } else {
      g_echo_fd = -1;
      release_ending_signals();
    }
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(fd_, TCSANOW, &saved_);
    g_echo_fd = -1;
    release_ending_signals();
    // The operator's line end was not echoed; end the prompt's line.
    std::fputs("\n", stdout);
    std::fflush(stdout);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void catch_ending_signals() {
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      struct sigaction old {};
      if (::sigaction(kEndingSignals[i], nullptr, &old) != 0) continue;
      // A signal the process was started to ignore stays ignored; one that
      // someone else handles is left to them.
      if (old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO)) continue;
      struct sigaction sa {};
      sa.sa_handler = restore_terminal_and_reraise;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESETHAND | SA_NODEFER;
      if (::sigaction(kEndingSignals[i], &sa, nullptr) == 0) {
        old_[i] = old;
        caught_[i] = true;
      }
    }
  }
  void release_ending_signals() {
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

TokenReader& stdin_reader() {
  static TokenReader reader(STDIN_FILENO);
  return reader;
}

}  // namespace

Result<std::string> prompt_and_read(std::string_view prompt, bool no_echo) {
  // Echo goes off before the prompt shows, so nothing typed after the
  // prompt appears is ever echoed.
  EchoOff echo(STDIN_FILENO, no_echo);
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  std::fflush(stdout);
  return stdin_reader().next();
}

}  // namespace zof::session
