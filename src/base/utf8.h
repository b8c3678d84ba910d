// UTF-8 and Unicode white space, for every layer: one decoder (strict:
// overlong forms, surrogates and values above U+10FFFF are invalid), one
// encoder, and the white space set that trimming and token splitting use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zof::utf8 {

// What the bytes at s[i] hold of one sequence: `need` is the length of the
// sequence its first byte starts (0 when that byte starts none) and `fit`
// how many of the bytes present, from the first on, belong to a valid
// sequence of that length. `cp` is the code point once fit == need.
struct Scan {
  size_t need = 0;
  size_t fit = 0;
  uint32_t cp = 0;
};
Scan scan(std::string_view s, size_t i);

// Length of the valid sequence starting at s[i] (i < s.size()), or 0 when
// the bytes there are not one; `cp` receives the code point.
size_t decode(std::string_view s, size_t i, uint32_t& cp);

// Appends the encoding of `cp` (at most U+10FFFF).
void append(std::string& out, uint32_t cp);

// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(uint32_t cp);

// `s` without leading and trailing white space. Bytes that are not valid
// UTF-8 are never white space.
std::string_view trim_space(std::string_view s);

}  // namespace zof::utf8
