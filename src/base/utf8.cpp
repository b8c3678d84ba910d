/*
 * Reads and writes UTF-8 one code point at a time. scan does the checking, decode reduces its
 * result to valid or not, and trim_space steps through text with decode and is_space.
 */
#include "base/utf8.h"

namespace zof::utf8 {

// Reads s[i] unconditionally, so `i` must be below s.size().
Scan scan(std::string_view s, size_t i) {
  Scan r;
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const size_t have = s.size() - i;
  const uint8_t c0 = b(0);
  // The range of the second byte excludes overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4).
  uint8_t lo = 0x80, hi = 0xBF;
  if (c0 < 0x80) {
    r.need = 1;
    r.cp = c0;
  } else if (c0 >= 0xC2 && c0 <= 0xDF) {
    r.need = 2;
    r.cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    r.need = 3;
    r.cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    r.need = 4;
    r.cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF start no sequence; `need` stays 0.
    return r;
  }
  r.fit = 1;
  // Stops at the first unfit byte or at the end of the text: E2 82 with nothing after it gives
  // need 3, fit 2. `lo` and `hi` bind the second byte only.
  while (r.fit < r.need && r.fit < have) {
    const uint8_t c = b(r.fit);
    if (c < (r.fit == 1 ? lo : 0x80) || c > (r.fit == 1 ? hi : 0xBF)) break;
    // Six bits per byte: E2 82 AC builds 0x2, 0x82, then 0x20AC.
    r.cp = (r.cp << 6) | (c & 0x3F);
    ++r.fit;
  }
  return r;
}

size_t decode(std::string_view s, size_t i, uint32_t& cp) {
  const Scan r = scan(s, i);
  // On failure `cp` keeps its earlier value.
  if (r.need == 0 || r.fit != r.need) return 0;
  cp = r.cp;
  return r.need;
}

// Surrogates are not checked for and would be encoded as three bytes.
void append(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_space(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Returns a view into `s`, valid only as long as its bytes are. For " a b " start is 1 and end is
// 4, leaving "a b"; text of white space alone gives an empty view.
std::string_view trim_space(std::string_view s) {
  size_t start = 0;
  uint32_t cp = 0;
  while (start < s.size()) {
    const size_t n = decode(s, start, cp);
    if (n == 0 || !is_space(cp)) break;
    start += n;
  }
  // UTF-8 is self-synchronising: walking forward and remembering where the
  // last character that is not white space ended finds the same end as
  // walking backward. An invalid byte counts as one such character.
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    const size_t n = decode(s, i, cp);
    const bool space = n != 0 && is_space(cp);
    i += n == 0 ? 1 : n;
    if (!space) end = i;
  }
  return s.substr(start, end - start);
}

}  // namespace zof::utf8
