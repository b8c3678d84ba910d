/*
 * Quotes text for messages and checks usernames, both by walking a string one code point at a
 * time. quote() and check_username() step with decode_rune(), whose length is at least 1, so their
 * loops end on malformed input too. quote() chooses between copying a character and escaping it by
 * asking is_print(), which searches a sorted table of ranges. No state is kept between calls.
 */
#include "search/text.h"

#include "base/utf8.h"

#include <algorithm>
#include <array>
#include <utility>

namespace zof::search {

Rune decode_rune(std::string_view s) {
  uint32_t cp = 0;
  const size_t n = utf8::decode(s, 0, cp);
  // The length tells a bad byte from a real U+FFFD in the text, which is valid UTF-8 and three
  // bytes long; quote() relies on this.
  if (n == 0) return {0xFFFD, 1};
  return {cp, n};
}

namespace {

// Characters that are not graphic: controls, format characters, spaces other
// than U+0020, line and paragraph separators, private use, noncharacters.
// Unassigned code points are not listed and print as they are.
constexpr std::pair<char32_t, char32_t> kNotPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool is_print(char32_t cp) {
  if (cp >= 0x20 && cp < 0x7F) return true;
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE, U+xFFFF
  // Finds the first range that starts after cp, so the one before it is the only range that can
  // hold cp. This needs the table sorted and free of overlaps. For U+00E9 that is 00AD..00AD,
  // which ends earlier, so the character prints.
  auto it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), cp,
                             [](char32_t v, const auto& r) { return v < r.first; });
  if (it == std::begin(kNotPrintable)) return true;
  --it;
  return cp > it->second;
}

constexpr char kHex[] = "0123456789abcdef";

// Writes the lowest `digits` hex digits of v, highest first: 0xA0 with 4 digits gives 00a0. Higher
// digits would be dropped, so the caller picks a width that fits.
void append_hex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    Rune r = decode_rune(s);
    if (r.cp == 0xFFFD && r.len == 1) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (r.cp == '"' || r.cp == '\\') {
      out += '\\';
      out += static_cast<char>(r.cp);
    } else if (is_print(r.cp)) {
      out.append(s.substr(0, r.len));
    } else {
      switch (r.cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // Only code points below 0x80 take \x here, so \x80 and above in the output stands for a
          // byte that was not valid UTF-8.
          if (r.cp < 0x20 || r.cp == 0x7F) {
            out += "\\x";
            append_hex(out, r.cp, 2);
          } else if (r.cp < 0x10000) {
            out += "\\u";
            append_hex(out, r.cp, 4);
          } else {
            out += "\\U";
            append_hex(out, r.cp, 8);
          }
      }
    }
    s.remove_prefix(r.len);
  }
  out += '"';
  return out;
}

namespace {
bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
}  // namespace

// Lengths and positions are in bytes. The first failing rule decides the error, so "ab__" is
// reported for its last underscore, not for the double one.
Error check_username(std::string_view name) {
  if (name.empty()) return Error::msg("is empty");
  if (name.size() > 32) return Error::msg("is too big");
  if (!is_ascii_letter(static_cast<unsigned char>(name.front()))) {
    return Error::msg("must start with lower letter");
  }
  if (name.back() == '_') return Error::msg("must not end with '_'");
  bool prev_underscore = false;
  for (size_t i = 0; i < name.size();) {
    Rune r = decode_rune(name.substr(i));
    // The range test must come first: the helpers take an unsigned char, and U+0161 cut down to
    // 0x61 would pass as 'a'.
    bool ok = r.cp < 0x80 && (is_ascii_letter(r.cp) || is_ascii_digit(r.cp) || r.cp == '_');
    if (ok && r.cp == '_' && prev_underscore) ok = false;
    if (!ok) {
      std::string text = "unexpected ";
      utf8::append(text, r.cp);
      text += " at " + std::to_string(i);
      return Error::msg(std::move(text));
    }
    prev_underscore = r.cp == '_';
    i += r.len;
  }
  return {};
}

}  // namespace zof::search
