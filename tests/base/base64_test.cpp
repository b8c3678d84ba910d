#include <gtest/gtest.h>

#include <vector>

#include "base/base64.h"

namespace zof {
namespace {

TEST(Base64, EncodeRoundTrip) {
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto enc = base64::encode(s);
    auto dec = base64::decode(enc);
    ASSERT_TRUE(dec.ok()) << enc;
    EXPECT_EQ(*dec, s);
  }
  EXPECT_EQ(base64::encode(std::string("foobar")), "Zm9vYmFy");
  EXPECT_EQ(base64::encode(std::string("fo")), "Zm8=");
}

}  // namespace
}  // namespace zof
