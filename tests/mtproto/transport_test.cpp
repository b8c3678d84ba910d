#include "mtproto/transport.h"

#include <gtest/gtest.h>

namespace zof::mtproto {
namespace {

TEST(IntermediateCodec, PreambleAndFrame) {
  EXPECT_EQ(IntermediateCodec::preamble(), (Bytes{0xee, 0xee, 0xee, 0xee}));
  Bytes payload{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(IntermediateCodec::frame(payload), (Bytes{8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(IntermediateCodec, ReassemblesPacketsFedByteByByte) {
  Bytes stream;
  Bytes a(8, 0xaa), b(300, 0xbb);
  for (auto& p : {a, b}) {
    auto f = IntermediateCodec::frame(p);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  IntermediateCodec codec;
  std::vector<Bytes> got;
  for (uint8_t byte : stream) {
    codec.feed(std::span<const uint8_t>(&byte, 1));
    for (;;) {
      auto n = codec.next();
      ASSERT_TRUE(n.ok()) << n.error().text();
      if (!*n) break;
      EXPECT_FALSE((*n)->transport_error);
      got.push_back((*n)->payload);
    }
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(got[1], b);
}

TEST(IntermediateCodec, FourByteNegativePayloadIsTransportError) {
  struct Case {
    Bytes payload;
    std::optional<int32_t> error;
  } cases[] = {
      {{0x6c, 0xfe, 0xff, 0xff}, -404},
      {{0x53, 0xfe, 0xff, 0xff}, -429},
      {{0x01, 0x00, 0x00, 0x00}, std::nullopt},  // a positive int is no error
  };
  for (const auto& c : cases) {
    IntermediateCodec codec;
    codec.feed(IntermediateCodec::frame(c.payload));
    auto n = codec.next();
    ASSERT_TRUE(n.ok() && *n);
    EXPECT_EQ((*n)->transport_error, c.error);
  }
  EXPECT_EQ(transport_error(-404).text(), "transport error -404: auth key not found");
  EXPECT_EQ(transport_error(-7).text(), "transport error -7");
}

TEST(IntermediateCodec, RejectsBadLengths) {
  for (uint32_t len : {0u, 3u, 6u, 0x80000010u, uint32_t(kMaxPacket + 4)}) {
    IntermediateCodec codec;
    Bytes head{uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
    codec.feed(head);
    EXPECT_FALSE(codec.next().ok()) << len;
  }
}

}  // namespace
}  // namespace zof::mtproto
