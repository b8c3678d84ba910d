// Small helpers shared by the TL tests.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/hex.h"

namespace zof::tl::testing {

// Bytes from hex text; spaces, newlines and "|" separators are ignored.
inline std::vector<uint8_t> unhex(std::string_view text) { return testsupport::hex(text); }

inline std::string hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i && i % 4 == 0) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

}  // namespace zof::tl::testing
