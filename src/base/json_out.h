// JSON output helpers: strings escaped the way our clients' JSON decoders
// and browsers expect (HTML-safe, U+2028/U+2029 escaped, invalid UTF-8
// replaced by U+FFFD).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zof::json {

// Appends `s` as a quoted JSON string.
void append_string(std::string& out, std::string_view s);

// Appends a decimal integer.
void append_int(std::string& out, int64_t v);

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte at
// s[i] does not start one (overlong forms, surrogates and values above
// U+10FFFF are invalid). `cp` receives the code point.
size_t utf8_decode(std::string_view s, size_t i, uint32_t& cp);

}  // namespace zof::json
