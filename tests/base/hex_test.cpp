// Hexadecimal digits and the bytes they spell.
#include "base/hex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zof::hex {
namespace {

TEST(Hex, DigitsOfEitherCaseAndNothingElse) {
  EXPECT_EQ(digit('0'), 0);
  EXPECT_EQ(digit('9'), 9);
  EXPECT_EQ(digit('a'), 10);
  EXPECT_EQ(digit('F'), 15);
  for (char c : std::string("gG/:@`\x7f \0", 10)) EXPECT_EQ(digit(c), -1) << int(c);
}

TEST(Hex, DecodeTakesPairsOfDigitsOnly) {
  struct Case {
    std::string text;
    std::optional<Bytes> want;
  };
  const Case cases[] = {
      {"00ff7A", Bytes{0x00, 0xff, 0x7a}},
      {"DDeeF0", Bytes{0xdd, 0xee, 0xf0}},
      {"", std::nullopt},
      {"abc", std::nullopt},   // an odd number of digits
      {"0g", std::nullopt},    // not a digit
      {"12 4", std::nullopt},  // a blank inside
      {"+1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zof::hex
