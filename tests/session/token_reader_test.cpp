// The terminal token reader, fed through a pipe: which bytes count as white
// space, where tokens end, and that nothing after a token's end is read.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session/terminal.h"

namespace zof::session {
namespace {

// A pipe holding `bytes`, its write end closed.
struct Pipe {
  int rd = -1;
  // The bytes are written before anyone reads, so an input must fit in the pipe's buffer or this
  // write would block for good. With the write end closed, a reader gets end of input after the
  // last byte.
  explicit Pipe(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    rd = fds[0];
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
  }
  ~Pipe() { ::close(rd); }
  // Reads to end of input, so it empties the pipe despite being const; a second call returns an
  // empty string.
  std::string rest() const {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(rd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

struct Case {
  // Becomes part of the gtest test name, so it must be unique in its suite and hold only letters,
  // digits and underscores.
  std::string name;
  std::string input;
  std::vector<std::string> tokens;  // tokens read before the reader reports EOF
};

class TokenSequence : public ::testing::TestWithParam<Case> {};

TEST_P(TokenSequence, ReadsTokensThenEOF) {
  const Case& c = GetParam();
  Pipe p(c.input);
  TokenReader r(p.rd);
  for (const auto& want : c.tokens) {
    auto got = r.next();
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, want);
  }
  // One more call after the last token has to fail with EOF, so an extra or empty token at the end
  // is caught as well.
  auto end = r.next();
  ASSERT_FALSE(end.ok()) << "unexpected token " << *end;
  EXPECT_EQ(end.error().text(), "EOF");
  EXPECT_EQ(end.error().root_tag(), ErrorTag::Eof);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, TokenSequence,
    ::testing::Values(
        Case{"Empty", "", {}},
        Case{"OnlyWhiteSpace", " \t\n\v\f\r\n", {}},
        Case{"OnlyUnicodeWhiteSpace", "\u3000\u00a0\n", {}},
        Case{"LineEnd", "15550001111\n", {"15550001111"}},
        Case{"EndedByEndOfInput", "22222", {"22222"}},
        Case{"EmptyLinesSkipped", "\n\n\r\n   \t12345\n", {"12345"}},
        Case{"BlanksInsideALine", "+1 555 0001\n", {"+1", "555", "0001"}},
        Case{"CRLF", "abc\r\ndef\r\n", {"abc", "def"}},
        Case{"VerticalTabFormFeed", "a\vb\fc", {"a", "b", "c"}},
        Case{"IdeographicSpaceAfterCode", "22222\u3000", {"22222"}},
        Case{"NonAsciiToken", "密码\u3000口令\n", {"密码", "口令"}},
        Case{"ZeroWidthSpaceIsNoSeparator", "a\u200bb c", {"a\u200bb", "c"}},
        Case{"NelAndNbsp", "a\u0085b\u00a0c", {"a", "b", "c"}},
        Case{"OghamAndSeparators", "a\u1680b\u2028c\u2029d", {"a", "b", "c", "d"}},
        Case{"NarrowAndMathSpaces", "a\u202fb\u205fc", {"a", "b", "c"}},
        Case{"EnQuadToHairSpace",
             "0\u20001\u20012\u20023\u20034\u20045\u20056\u20067\u20078\u20089\u2009x\u200ay",
             {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "x", "y"}},
        Case{"NearMissesAreTokenCharacters", "a\u2010b\u3001c\u00a1d", {"a\u2010b\u3001c\u00a1d"}},
        // Broken UTF-8: a lead byte whose sequence is cut off stands alone,
        // and the bytes after it are looked at again.
        Case{"CutSequenceThenBlank", "a\xe3\x80 b", {"a\xe3\x80", "b"}},
        Case{"CutSequenceAtEnd", "a\xe3\x80", {"a\xe3\x80"}},
        Case{"StrayContinuationBytes", "\x80\xbf x", {"\x80\xbf", "x"}},
        Case{"LeadByteThenNewline", "\xc2\nz", {"\xc2", "z"}}),
    [](const auto& test) { return test.param.name; });

struct RestCase {
  std::string name;
  std::string input;
  std::string token;
  std::string rest;  // what is still in the pipe after one token
};

class TokenRest : public ::testing::TestWithParam<RestCase> {};

// What is left is read from the pipe itself, so a reader that fetched ahead into a buffer of its
// own would fail here even with the right token.
TEST_P(TokenRest, LeavesTheRestUnread) {
  const RestCase& c = GetParam();
  Pipe p(c.input);
  TokenReader r(p.rd);
  auto got = r.next();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, c.token);
  EXPECT_EQ(p.rest(), c.rest);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, TokenRest,
    ::testing::Values(RestCase{"RestOfLine", "+1 5550001111\n22222\n", "+1", "5550001111\n22222\n"},
                      RestCase{"NextLine", "5550001111\n22222\n", "5550001111", "22222\n"},
                      RestCase{"MultiByteSeparatorConsumedWhole", "22222\u3000\u3000x", "22222",
                               "\u3000x"},
                      RestCase{"LeadingSpaceSkipped", "\n\n  ab\tcd", "ab", "cd"},
                      RestCase{"CRBeforeLF", "ab\r\n", "ab", "\n"}),
    [](const auto& test) { return test.param.name; });

TEST(TokenReader, LongestTokenAndOneByteMore) {
  constexpr size_t kMax = TokenReader::kMaxTokenBytes;
  struct LongCase {
    std::string name, input;
    bool ok;
    std::string rest;  // left in the pipe: reading stops at the first byte too many
  };
  const std::vector<LongCase> cases = {
      {"AtTheBound", std::string(kMax, '7') + "\nnext", true, "next"},
      {"AtTheBoundEndOfInput", std::string(kMax, '7'), true, ""},
      {"OneByteOver", std::string(kMax + 1, '7') + "\nnext", false, "\nnext"},
      {"ACharacterAcrossTheBound", std::string(kMax - 1, '7') + "\u00e9" + "tail\n", false, "tail\n"},
      {"FarOver", "  " + std::string(kMax + 1, 'x') + std::string(50000, 'y'), false, std::string(50000, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p(c.input);
    TokenReader r(p.rd);
    auto got = r.next();
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->size(), kMax);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), "input is too long (more than 4096 bytes)");
    }
    EXPECT_EQ(p.rest(), c.rest);
  }
}

TEST(TokenReader, ReadFailureGivesTheSystemText) {
  // No open descriptor is ever -1, so the first read fails with EBADF, and its system text is
  // expected without a prefix.
  TokenReader r(-1);
  auto got = r.next();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "Bad file descriptor");
}

TEST(TokenReader, WaitsForInputThatArrivesLater) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "ab", 2), 2);
  TokenReader r(fds[0]);
  // The pipe is empty but still open once "ab" is read, so next() has to block and not end the
  // token there. The thread takes over the write end and closes it.
  std::thread writer([w = fds[1]] {
    ::usleep(20000);
    (void)!::write(w, "c\n", 2);
    ::close(w);
  });
  auto got = r.next();
  // Joined before the assertions, because a failing ASSERT returns at once and destroying a
  // joinable thread ends the process.
  writer.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "abc");
  ::close(fds[0]);
}

TEST(TokenSpace, ExactSet) {
  std::vector<long> spaces = {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2028, 0x2029,
                              0x202f, 0x205f, 0x3000};
  // Adds the eleven code points U+2000 to U+200A, which makes 25 in all; U+200B, right after them,
  // is not a space.
  for (long cp = 0x2000; cp <= 0x200a; ++cp) spaces.push_back(cp);
  // Covers the whole Basic Multilingual Plane and the first 4096 code points above it, so a wrong
  // extra entry shows up as much as a lacking one.
  for (long cp = 0; cp < 0x11000; ++cp) {
    bool want = std::find(spaces.begin(), spaces.end(), cp) != spaces.end();
    EXPECT_EQ(is_token_space(cp), want) << std::hex << cp;
  }
  // A negative value is no code point and must be answered with false.
  EXPECT_FALSE(is_token_space(-1));
}

}  // namespace
}  // namespace zof::session
