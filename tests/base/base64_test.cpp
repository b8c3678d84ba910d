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

struct DecodeOk {
  std::string in;
  std::string out;
};

TEST(Base64, DecodeAccepts) {
  const std::vector<DecodeOk> cases = {
      {"", ""},
      {"\r\n", ""},
      {"Zm9v", "foo"},
      {"Zm8=", "fo"},
      {"Zg==", "f"},
      {"Zm9v\r\nYmFy", "foobar"},
      {"Z\nm\r9\nv", "foo"},
      {"Zg=\r\n=", "f"},        // line breaks between the padding bytes
      {"Zg==\r\n\r\n", "f"},    // and after them
      {"Zm8=\n", "fo"},
      {"Zh==", "f"},            // unused low bits need not be zero
      {"Zm9=", "fo"},
      {"eyJhIjoxfQ==", "{\"a\":1}"},
  };
  for (const auto& c : cases) {
    auto r = base64::decode(c.in);
    ASSERT_TRUE(r.ok()) << "input " << c.in << ": " << r.error().text();
    EXPECT_EQ(*r, c.out) << "input " << c.in;
  }
}

struct DecodeErr {
  std::string in;
  size_t offset;
};

TEST(Base64, DecodeErrorOffsets) {
  const std::vector<DecodeErr> cases = {
      {"Zm9", 0},         // unpadded final group: offset of the group's start
      {"Zm9vY", 4},       // one lone character
      {"Zm9vYm", 4},
      {"Zm\n9", 1},       // counted back over characters only, not line breaks
      {"=", 0},           // padding after zero or one characters
      {"Z===", 1},
      {"Zm9v=", 4},
      {"Zg=", 3},         // "==" expected, input ended: offset is the length
      {"Zg=\r\n", 5},
      {"Zg=x", 2},        // wrong second padding byte: reported at the byte before
      {"Zg=\nx", 3},
      {"Zg==x", 4},       // trailing data after the padding
      {"Zg==\r\nx", 6},
      {"Zm8=Zm8=", 4},
      {"Zm9v Ym", 4},     // blanks, tabs and the URL alphabet are errors
      {"Zm\t9v", 2},
      {"Zm9v-_==", 4},
      {"Zm9v_w==", 4},
      {"{\"keyword\":\"x\"}", 0},
      {"Zm9v\xff", 4},
      {std::string("Zm\0v", 4), 2},
  };
  for (const auto& c : cases) {
    auto r = base64::decode(c.in);
    ASSERT_FALSE(r.ok()) << "input " << c.in;
    EXPECT_EQ(r.error().text(), "illegal base64 data at input byte " + std::to_string(c.offset))
        << "input " << c.in;
  }
}

}  // namespace
}  // namespace zof
