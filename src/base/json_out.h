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

// Writes a decimal integer at `at` (room for kMaxIntChars) and gives the end.
constexpr size_t kMaxIntChars = 20;  // "-9223372036854775808"
char* write_int(char* at, int64_t v);

}  // namespace zof::json
