// Hexadecimal digits, as percent escapes and MTProxy secrets write bytes:
// either case, two digits a byte.
#pragma once

#include <optional>
#include <string_view>

#include "base/bytes.h"

namespace zof::hex {

// The value of one hexadecimal digit, or -1 when `c` is none.
inline int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes `s` spells, two digits each; none for an empty text, an odd
// number of digits or anything that is not a digit.
inline std::optional<Bytes> decode(std::string_view s) {
  if (s.empty() || s.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = digit(s[i]), lo = digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace zof::hex
