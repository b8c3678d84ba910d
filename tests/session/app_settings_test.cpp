// The application settings: which values are accepted, and that the hash
// never shows up in an error text.
#include <gtest/gtest.h>

#include "session/app_settings.h"

namespace zof::session {
namespace {

constexpr const char* kHash = "0123456789abcdef0123456789abcdef";

struct Case {
  std::string name;
  // Both values are C strings so that nullptr can stand for a variable that is not set, as
  // distinct from one set to "".
  const char* id;
  const char* hash;
  std::string error;  // empty: accepted
};

class AppSettingsCases : public ::testing::TestWithParam<Case> {};

TEST_P(AppSettingsCases, Outcome) {
  const auto& c = GetParam();
  auto got = parse_app_settings(c.id, c.hash);
  if (c.error.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->api_hash, c.hash);
    // Leaves here because the checks below read the error, which an accepted pair does not have.
    return;
  }
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), c.error);
  // A null hash cannot be searched for, and an empty one would be found at position 0 of any text,
  // failing the check for no reason.
  if (c.hash && *c.hash) {
    EXPECT_EQ(got.error().text().find(c.hash), std::string::npos);
  }
}

// Null and "" both give the "is not set" messages; the other two are for values that are present
// but malformed.
const std::string kIdMissing = "ZOF_API_ID is not set: the Telegram application id is required";
const std::string kIdBad = "ZOF_API_ID must be a positive 32-bit integer";
const std::string kHashMissing = "ZOF_API_HASH is not set: the Telegram application hash is required";
const std::string kHashBad = "ZOF_API_HASH must be 32 lowercase hexadecimal characters";

INSTANTIATE_TEST_SUITE_P(
    Values, AppSettingsCases,
    ::testing::Values(Case{"Good", "12345", kHash, ""},
                      Case{"MaxId", "2147483647", kHash, ""},
                      Case{"IdUnset", nullptr, kHash, kIdMissing},
                      Case{"IdEmpty", "", kHash, kIdMissing},
                      Case{"IdZero", "0", kHash, kIdBad},
                      Case{"IdNegative", "-5", kHash, kIdBad},
                      Case{"IdPlus", "+5", kHash, kIdBad},
                      Case{"IdBeyond32Bits", "2147483648", kHash, kIdBad},
                      Case{"IdHuge", "99999999999999999999", kHash, kIdBad},
                      Case{"IdBlank", " 5", kHash, kIdBad},
                      Case{"IdHex", "0x10", kHash, kIdBad},
                      Case{"HashUnset", "5", nullptr, kHashMissing},
                      Case{"HashEmpty", "5", "", kHashMissing},
                      Case{"HashUpperCase", "5", "0123456789ABCDEF0123456789abcdef", kHashBad},
                      Case{"HashShort", "5", "0123456789abcdef0123456789abcde", kHashBad},
                      Case{"HashLong", "5", "0123456789abcdef0123456789abcdef0", kHashBad},
                      Case{"HashNotHex", "5", "0123456789abcdef0123456789abcdeg", kHashBad}),
    [](const auto& test) { return test.param.name; });

// Leading zeros are allowed and the number is read as decimal; an octal reading of 00042 would
// give 34.
TEST(AppSettings, IdValue) {
  auto got = parse_app_settings("00042", kHash);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->api_id, 42);
}

}  // namespace
}  // namespace zof::session
