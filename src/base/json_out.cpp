#include "base/json_out.h"

#include "base/utf8.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include "base/json_out_neon.h"
#elif defined(ZOF_JSON_NEON)
#include <sys/auxv.h>

#include "base/json_out_neon.h"
#endif

namespace zof::json {

namespace {

// ASCII bytes written as they are: printable, and none of " \ < > &.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<uint8_t>(c)] = false;
  return t;
}();

// Whether any of the eight bytes of `w` is not written as it is: below
// 0x20, 0x80 and above, or one of " \ < > &. Exact for "any" (the usual
// zero-byte test: a borrow can only follow a byte that already answers yes),
// and the same on either byte order.
inline bool needs_escape_check(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  uint64_t r = w & kHighs;
  r |= (w - kOnes * 0x20) & ~w & kHighs;
  r |= has_zero(w ^ (kOnes * '"'));
  r |= has_zero(w ^ (kOnes * '\\'));
  r |= has_zero(w ^ (kOnes * '<'));
  r |= has_zero(w ^ (kOnes * '>'));
  r |= has_zero(w ^ (kOnes * '&'));
  return r != 0;
}

#if !defined(__SSE2__) && !defined(__ARM_NEON) && defined(ZOF_JSON_NEON)
// A 32-bit ARM build for ARMv7 without NEON in its baseline: the NEON scan
// runs where the kernel reports NEON (HWCAP_NEON, bit 12 of AT_HWCAP), as it
// does on nearly every ARMv7 board. Read once at start-up; a string written
// before that (during another unit's static initialisation) takes the
// eight-byte scan, which gives the same bytes.
const bool kHasNeon = (getauxval(AT_HWCAP) & (1UL << 12)) != 0;
#endif

// The index of the first byte of s[i, n) that is not written as it is, or
// n. Plain ASCII, the bulk of a message, is passed over sixteen bytes at a
// time where SSE2 is there (every x86-64) or NEON (every AArch64, and 32-bit
// ARM processors that report it), eight at a time elsewhere and in strings
// shorter than sixteen.
inline size_t skip_plain(const char* s, size_t i, size_t n) {
#if defined(__ARM_NEON)
  if (n >= 16) return neon::skip_plain(s, i, n);
#elif defined(ZOF_JSON_NEON)
  if (n >= 16 && kHasNeon) return neon::skip_plain_outlined(s, i, n);
#endif
#if defined(__SSE2__)
  if (n >= 16) {
    // As signed bytes, 0x80 and above are negative: one compare finds them
    // and the control bytes together. " (0x22) and & (0x26) differ in one
    // bit, as < (0x3c) and > (0x3e) do: with that bit set, one compare
    // finds each pair.
    const __m128i below = _mm_set1_epi8(0x20), bit2 = _mm_set1_epi8(0x04), bit1 = _mm_set1_epi8(0x02),
                  quote_amp = _mm_set1_epi8(0x26), angles = _mm_set1_epi8(0x3e), backslash = _mm_set1_epi8('\\');
    auto special = [&](const char* at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      __m128i m = _mm_or_si128(_mm_cmplt_epi8(v, below), _mm_cmpeq_epi8(v, backslash));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(v, bit2), quote_amp));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(v, bit1), angles));
      return static_cast<unsigned>(_mm_movemask_epi8(m));
    };
    for (; n - i >= 16; i += 16)
      if (const unsigned bits = special(s + i)) return i + static_cast<size_t>(__builtin_ctz(bits));
    if (i == n) return n;
    // The last sixteen bytes of the string, overlapping those already
    // passed: their bits are dropped.
    const size_t back = 16 - (n - i);
    const unsigned bits = special(s + n - 16) >> back;
    return bits ? i + static_cast<size_t>(__builtin_ctz(bits)) : n;
  }
#endif
  while (n - i >= 8) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    if (needs_escape_check(w)) break;
    i += 8;
  }
  while (i < n && kPlain[static_cast<uint8_t>(s[i])]) ++i;
  return i;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  const size_t n = s.size();
  while (i < n) {
    i = skip_plain(s.data(), i, n);
    if (i == n) break;
    const uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = utf8::decode(s, i, cp);
    if (len == 0) {
      flush();
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      flush();
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  flush();
  out.push_back('"');
}

namespace {

// The number of decimal digits of `u`: from the position of its top bit
// (log10 2 ~ 1233/4096), then one comparison.
int digit_count(uint64_t u) {
  static constexpr uint64_t kPow10[20] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull,
                                          10000000ull, 100000000ull, 1000000000ull, 10000000000ull,
                                          100000000000ull, 1000000000000ull, 10000000000000ull,
                                          100000000000000ull, 1000000000000000ull, 10000000000000000ull,
                                          100000000000000000ull, 1000000000000000000ull, 10000000000000000000ull};
  u |= 1;  // 0 has one digit, as 1 has
  const int t = (64 - __builtin_clzll(u)) * 1233 >> 12;
  return t + (u >= kPow10[t]);
}

// Writes u's digits backwards, two a step from a table, ending at `end`.
template <class U>
void write_digits(char* end, U u) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char* p = end;
  while (u >= 100) {
    const size_t r = static_cast<size_t>(u % 100) * 2;
    u /= 100;
    p -= 2;
    std::memcpy(p, kPairs + r, 2);
  }
  if (u >= 10) {
    p -= 2;
    std::memcpy(p, kPairs + static_cast<size_t>(u) * 2, 2);
  } else {
    *--p = static_cast<char>('0' + u);
  }
}

}  // namespace

char* write_int(char* at, int64_t v) {
  // A message's id and date cost a few multiplications instead of a general
  // conversion; values that fit 32 bits (ids and dates do) take 32-bit
  // arithmetic, which a 32-bit ARM does in registers instead of calling a
  // 64-bit division routine for every digit pair.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (v < 0) *at++ = '-';
  char* const end = at + digit_count(u);
  if (u <= UINT32_MAX) write_digits(end, static_cast<uint32_t>(u));
  else write_digits(end, u);
  return end;
}

void append_int(std::string& out, int64_t v) {
  char buf[kMaxIntChars];
  out.append(buf, static_cast<size_t>(write_int(buf, v) - buf));
}

}  // namespace zof::json
