// Text helpers of the search layer: Go-style quoting ("%q"), Unicode white
// space trimming, and the username check.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/utf8.h"

namespace zof::search {

// Decodes one UTF-8 sequence at the start of `s` (not empty). Invalid or
// truncated sequences, overlong forms, surrogates and values above U+10FFFF
// give U+FFFD with a length of 1, as Go's utf8.DecodeRuneInString does.
struct Rune {
  char32_t cp;
  size_t len;
};
Rune decode_rune(std::string_view s);

// `s` in double quotes with backslash escapes for the double quote, the
// backslash and characters that are not printable (\n, \t, \x00, \u00a0, ...);
// bytes that are not valid UTF-8 print as \xNN. Printable characters,
// non-ASCII ones included, stand as they are.
std::string quote(std::string_view s);

// Removes leading and trailing Unicode white space.
using utf8::trim_space;

// The username check; the empty error when `name` is acceptable.
Error check_username(std::string_view name);

}  // namespace zof::search
