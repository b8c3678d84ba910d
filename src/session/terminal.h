// Terminal input for the login prompts: a token reader that takes standard
// input one byte at a time (nothing beyond the token's end is read), and the
// prompt-and-read operations of the authenticator.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zof::session {

// Reads white-space separated tokens from a file descriptor byte by byte.
// White space: blank, \t \n \v \f \r, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000. The white-space character that ends
// a token is consumed; nothing after it is read.
class TokenReader {
 public:
  explicit TokenReader(int fd) : fd_(fd) {}

  // The longest token: a longer one is an error as soon as its byte past
  // this bound is read.
  static constexpr size_t kMaxTokenBytes = 4096;

  // The next token. Input that ends before a token begins gives the error
  // "EOF"; a token ended by the end of input is given without an error. A
  // failing read gives the system's error text; a token longer than
  // kMaxTokenBytes gives "input is too long (...)".
  Result<std::string> next();

 private:
  // One byte; 0 bytes read means end of input. Bytes of an invalid UTF-8
  // sequence read while looking for a character's end are handed out again.
  enum class Got { Byte, End, Fail };
  Got byte(unsigned char& out);
  // One character (a UTF-8 sequence or a single stray byte) into `raw`; its
  // code point in `cp` (or -1 when not valid UTF-8).
  Got character(std::string& raw, long& cp);

  int fd_;
  std::string pending_;
  int errno_ = 0;
};

bool is_token_space(long code_point);

// Writes `prompt` to standard output (flushed) and reads one token from
// standard input. With `no_echo` and a terminal on standard input, the
// terminal's echo is off during the read and restored afterwards.
Result<std::string> prompt_and_read(std::string_view prompt, bool no_echo);

}  // namespace zof::session
