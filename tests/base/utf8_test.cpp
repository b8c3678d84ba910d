// The one UTF-8 decoder, encoder and white space set every layer uses.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/json_out.h"

namespace zof::utf8 {
namespace {

TEST(Utf8, DecodeIsStrict) {
  struct Case {
    std::string name, bytes;
    size_t len;   // 0: not a valid sequence
    uint32_t cp;  // when valid
  };
  const std::vector<Case> cases = {
      {"ascii", "A", 1, 'A'},
      {"nul", std::string("\0", 1), 1, 0},
      {"two bytes, lowest", "\xC2\x80", 2, 0x80},
      {"three bytes, lowest", "\xE0\xA0\x80", 3, 0x800},
      {"before the surrogates", "\xED\x9F\xBF", 3, 0xD7FF},
      {"after the surrogates", "\xEE\x80\x80", 3, 0xE000},
      {"four bytes, lowest", "\xF0\x90\x80\x80", 4, 0x10000},
      {"highest", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"overlong two", "\xC1\xBF", 0, 0},
      {"overlong three", "\xE0\x9F\xBF", 0, 0},
      {"overlong four", "\xF0\x8F\xBF\xBF", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"no lead byte", "\x80", 0, 0},
      {"F5 starts nothing", "\xF5\x80\x80\x80", 0, 0},
      {"truncated at the end", "\xE2\x80", 0, 0},
      {"continuation missing", "\xE2\x80 ", 0, 0},
  };
  for (const auto& c : cases) {
    uint32_t cp = 0xDEAD;
    EXPECT_EQ(decode(c.bytes, 0, cp), c.len) << c.name;
    if (c.len) {
      EXPECT_EQ(cp, c.cp) << c.name;
    }
  }
  // Decoding at an offset reads only from there, and never past the end.
  uint32_t cp = 0;
  const std::string s = "x\xE2\x80\xA8";
  EXPECT_EQ(decode(s, 1, cp), 3u);
  EXPECT_EQ(cp, 0x2028u);
  EXPECT_EQ(decode(std::string_view(s).substr(0, 3), 1, cp), 0u);
}

TEST(Utf8, ScanTellsHowFarAPrefixFits) {
  // What the terminal's byte-at-a-time reader relies on: a prefix that can
  // still become a sequence fits whole; the first byte that cannot is where
  // `fit` stops.
  struct Case {
    std::string bytes;
    size_t need, fit;
  };
  const std::vector<Case> cases = {
      {"\xE2", 3, 1}, {"\xE2\x80", 3, 2}, {"\xE2\x80\xA8", 3, 3}, {"\xE0\x80", 3, 1},
      {"\xF4\x90", 4, 1}, {"\xF0\x9F\x98", 4, 3}, {"\xC2 ", 2, 1}, {"\xFF", 0, 0},
  };
  for (const auto& c : cases) {
    const Scan r = scan(c.bytes, 0);
    EXPECT_EQ(r.need, c.need) << testing::PrintToString(c.bytes);
    EXPECT_EQ(r.fit, c.fit) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, AppendRoundTripsAtEveryLengthBoundary) {
  for (uint32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string out;
    append(out, cp);
    uint32_t back = 0;
    ASSERT_EQ(decode(out, 0, back), out.size()) << std::hex << cp;
    EXPECT_EQ(back, cp);
  }
}

TEST(Utf8, WhiteSpaceAndTrimming) {
  for (uint32_t cp : {0x09u, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au, 0x2028u, 0x2029u, 0x202Fu,
                      0x205Fu, 0x3000u})
    EXPECT_TRUE(is_space(cp)) << std::hex << cp;
  for (uint32_t cp : {0x08u, 0x0Eu, 0x1Fu, 0x180Eu, 0x200Bu, 0x2010u, 0xFEFFu, 0x3001u})
    EXPECT_FALSE(is_space(cp)) << std::hex << cp;

  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {" \t a b \r\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},       // zero-width space stays
      {"x\xFF ", "x\xFF"},                       // an invalid byte is kept and ends trimming
      {"\xE2\x80 x", "\xE2\x80 x"},              // so is a truncated sequence at the start
      {"x \xE2\x80", "x \xE2\x80"},              // and at the end
      {"x\xE2\x80\xA8\xE2\x80\xA9", "x"},        // line and paragraph separators
      {"\xC2\x85", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_space(c.in), c.want) << testing::PrintToString(c.in);
}

// The JSON string writer, shared by the HTTP replies and session.json.
TEST(JsonString, Escapes) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\xFF" "b\xED\xA0\x80", R"("a\ufffdb\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::append_string(out, c.in);
    EXPECT_EQ(out, c.want) << testing::PrintToString(c.in);
  }
}

// The writer passes plain runs over several bytes at a time; a byte-by-byte
// writer of the same rules must give the same output for every string,
// whichever byte needs care and wherever it sits within a run.
std::string json_string_bytewise(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0;
    size_t len = 1;
    if (c >= 0x80) {
      len = decode(s, i, cp);
      if (len == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
    } else {
      cp = c;
    }
    char buf[16];
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': case '>': case '&': case 0x2028: case 0x2029:
        std::snprintf(buf, sizeof buf, "\\u%04x", cp);
        out += buf;
        break;
      default:
        if (cp < 0x20) {
          std::snprintf(buf, sizeof buf, "\\u%04x", cp);
          out += buf;
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  return out + "\"";
}

TEST(JsonString, AgreesWithAByteByByteWriter) {
  const std::vector<std::string> specials = {"\"", "\\", "<", ">", "&", std::string(1, '\0'), "\x1f", "\n",
                                             "\x7f", "\x20", "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80",
                                             "\xFF", "\xE2\x80", "\xED\xA0\x80", "!", "~", "\x21", "\x3b"};
  std::mt19937 rng(7);
  for (int round = 0; round < 4000; ++round) {
    std::string in;
    const int parts = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < parts; ++k) {
      in.append(rng() % 20, static_cast<char>('a' + rng() % 26));
      if (rng() % 4) in += specials[rng() % specials.size()];
    }
    std::string got;
    json::append_string(got, in);
    ASSERT_EQ(got, json_string_bytewise(in)) << testing::PrintToString(in);
  }
  // Every special byte at every place within an eight-byte word and a
  // sixteen-byte block, and long plain runs.
  for (const auto& sp : specials) {
    for (size_t at = 0; at < 35; ++at) {
      std::string in = std::string(at, 'p') + sp + std::string(35 - at, 'q');
      std::string got;
      json::append_string(got, in);
      ASSERT_EQ(got, json_string_bytewise(in)) << testing::PrintToString(in);
    }
  }
  std::string plain(1000, 'z');
  std::string got;
  json::append_string(got, plain);
  EXPECT_EQ(got, "\"" + plain + "\"");
}

// The wide scans (SSE2, NEON) classify sixteen bytes at once, by lane, and
// load from wherever the string sits: every byte value, in every lane, at
// every start address modulo sixteen, among plain neighbours of every value,
// must come out as the byte-by-byte writer has it. Lengths either side of a
// block and of two, so every step of the scan, the overlapping last block
// and the eight-byte path run.
TEST(JsonString, EveryByteInEveryLaneAndAlignment) {
  std::string plain;  // every byte written as it is
  for (int c = 0x20; c < 0x80; ++c)
    if (c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') plain += static_cast<char>(c);
  alignas(16) char buf[128];
  for (size_t len : {15, 16, 17, 33, 47, 63}) {
    for (size_t align = 0; align < 16; ++align) {
      for (int b = 0; b < 256; ++b) {
        for (size_t at = 0; at < len; ++at) {
          char* s = buf + align;
          for (size_t j = 0; j < len; ++j) s[j] = plain[(j + align * 7 + static_cast<size_t>(b)) % plain.size()];
          s[at] = static_cast<char>(b);
          const std::string_view in(s, len);
          std::string got;
          json::append_string(got, in);
          ASSERT_EQ(got, json_string_bytewise(in)) << "byte " << b << " at " << at << " of " << len << ", address +" << align;
        }
      }
    }
  }
}

// Long strings as messages have them: mostly plain text, now and then any
// byte or a whole or broken UTF-8 sequence, from any address.
TEST(JsonString, LongRandomStringsAgreeWithAByteByByteWriter) {
  const std::vector<std::string> inserts = {"\xC3\xA9", "\xD0\x96\xD0\xB8", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                            "\xF0\x9F\x98\x80", "\xE2\x80", "\xF0\x9F", "\xC0\xAF",
                                            "\xED\xA0\x80", "\n\n", "https://t.me/x?a=1&b=2"};
  std::mt19937 rng(33);
  alignas(16) char buf[400 + 16];
  for (int round = 0; round < 3000; ++round) {
    const size_t want_len = rng() % 400;
    std::string in;
    while (in.size() < want_len) {
      const unsigned pick = rng() % 32;
      if (pick == 0) in += static_cast<char>(rng() % 256);
      else if (pick == 1) in += inserts[rng() % inserts.size()];
      else in += static_cast<char>(0x20 + rng() % 0x5f);
    }
    in.resize(want_len);  // may cut a sequence short at the end
    char* s = buf + rng() % 16;
    std::memcpy(s, in.data(), in.size());
    const std::string_view at(s, in.size());
    std::string got;
    json::append_string(got, at);
    ASSERT_EQ(got, json_string_bytewise(at)) << testing::PrintToString(in);
  }
}

// Integers as JSON numbers: every digit count, both signs, both ends of the
// range and the edge of 32 bits, appended after what the string holds; the same text as the
// standard conversion on a spread of values.
TEST(JsonInt, EveryLengthAndBothEnds) {
  std::vector<int64_t> values = {0, 7, -7, 9, 10, 99, 100, -100, 101, 1765000000, -1765005940,
                                 std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                                 std::numeric_limits<int64_t>::min() + 1,
                                 // either side of where 32-bit arithmetic gives way to 64-bit
                                 4294967295, 4294967296, -4294967295, -4294967296, 4294967299};
  for (int64_t p = 1; p <= std::numeric_limits<int64_t>::max() / 10; p *= 10) {
    for (int64_t v : {p - 1, p, p + 1, 10 * p - 1}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  std::mt19937_64 rng(12);
  for (int i = 0; i < 1000; ++i) values.push_back(static_cast<int64_t>(rng()) >> (rng() % 64));
  for (int64_t v : values) {
    std::string out = "[";
    json::append_int(out, v);
    std::string want = "[";
    want += std::to_string(v);
    EXPECT_EQ(out, want) << v;
  }
}

}  // namespace
}  // namespace zof::utf8
