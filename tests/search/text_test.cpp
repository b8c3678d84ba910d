/*
 * Checks three text helpers against exact outputs: quoting a string with escapes, trimming Unicode
 * white space from both ends, and checking a username. The inputs include bytes that are not valid
 * UTF-8, and the expected values fix how such bytes come out: as \x escapes when quoted, kept when
 * trimming, and shown as U+FFFD in a username error. Quoting and the username check run from
 * tables with non-fatal checks, so one wrong row does not hide the others.
 */
#include "search/text.h"

#include <gtest/gtest.h>

namespace zof::search {
namespace {

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain t.me/x", R"("plain t.me/x")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\u00e9 \u4e2d\u6587 \U0001F600", "\"caf\u00e9 \u4e2d\u6587 \U0001F600\""},  // printable stays
      {"\u00a0\u0085\u200b\u2028\ufeff", R"("\u00a0\u0085\u200b\u2028\ufeff")"},
      {"\U000F0000", R"("\U000f0000")"},
      {"a\xff" "b", R"("a\xffb")"},             // invalid byte
      {"\xe4\xb8", R"("\xe4\xb8")"},            // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(trim_space(" \t\r\n news \v\f"), "news");
  EXPECT_EQ(trim_space("\u3000\u00a0news\u2003\u0085"), "news");
  EXPECT_EQ(trim_space("a b"), "a b");
  EXPECT_EQ(trim_space("   "), "");
  EXPECT_EQ(trim_space("\xff news \xff"), "\xff news \xff");  // invalid bytes are not space
  EXPECT_EQ(trim_space("\u200bnews"), "\u200bnews");          // zero width space is not white space
}

TEST(CheckUsername, Texts) {
  // Positions in the messages are byte offsets from 0: in a__b the underscore at 1 passes and the
  // one at 2 is refused.
  struct Case {
    std::string name, want;  // want "" means accepted
  } cases[] = {
      {"news", ""},
      {"A1_b2", ""},
      {std::string(32, 'a'), ""},
      {"", "is empty"},
      {std::string(33, 'a'), "is too big"},
      {"_news", "must start with lower letter"},
      {"1news", "must start with lower letter"},
      {"@news", "must start with lower letter"},
      {"\xc3\xa9t\xc3\xa9", "must start with lower letter"},
      {"news_", "must not end with '_'"},
      {"_", "must start with lower letter"},
      {"a__b", "unexpected _ at 2"},
      {"a_b_c", ""},
      {"ab.cd", "unexpected . at 2"},
      {"http://t.me", "unexpected : at 4"},
      {"ab cd", "unexpected   at 2"},
      {"ne\xe2\x82\xacws", "unexpected \xe2\x82\xac at 2"},  // a whole character, byte offset
      {"ab\xffz", "unexpected \xef\xbf\xbd at 2"},           // invalid byte reads as U+FFFD
      {std::string(33, 'a') + "_", "is too big"},            // length before the rest
  };
  for (const auto& c : cases) {
    Error err = check_username(c.name);
    // An accepted name gives an Error with empty text, so one comparison covers both outcomes.
    EXPECT_EQ(err.text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zof::search
