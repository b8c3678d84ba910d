#include "mtproto/transport.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <set>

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

// Packets of the given sizes, each of bytes of its own (into `sent`), framed
// one after another as the server sends them.
Bytes framed_stream(std::span<const size_t> sizes, std::vector<Bytes>& sent) {
  Bytes stream;
  for (size_t i = 0; i < sizes.size(); ++i) {
    Bytes p(sizes[i]);
    for (size_t j = 0; j < p.size(); ++j) p[j] = static_cast<uint8_t>(i * 17 + j * 13 + (j >> 9));
    auto f = IntermediateCodec::frame(p);
    stream.insert(stream.end(), f.begin(), f.end());
    sent.push_back(std::move(p));
  }
  return stream;
}

// Reading without a copy: the socket's bytes go straight into the codec's
// buffer, in pieces of any size; long and short packets in turn come out
// whole, writable, and the buffer is kept rather than made anew.
TEST(IntermediateCodec, ReadSpaceCarriesLongAndShortPacketsInAnyPieces) {
  const size_t sizes[] = {46 << 10, 8, 400 << 10, 4, 46 << 10, 300, 46 << 10};
  std::vector<Bytes> sent;
  const Bytes stream = framed_stream(sizes, sent);
  for (size_t piece : {size_t(1) << 20, size_t(3000), size_t(7)}) {
    IntermediateCodec codec;
    std::vector<Bytes> got;
    size_t at = 0;
    while (at < stream.size()) {
      auto space = codec.read_space();
      ASSERT_GE(space.size(), 1u);
      size_t n = std::min({space.size(), piece, stream.size() - at});
      std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
      codec.commit(n);
      at += n;
      for (;;) {
        auto v = codec.next_view();
        ASSERT_TRUE(v.ok()) << v.error().text();
        if (!*v) break;
        got.emplace_back((*v)->payload.begin(), (*v)->payload.end());
        // The view is the caller's to overwrite (decryption in place).
        std::fill((*v)->payload.begin(), (*v)->payload.end(), 0xee);
      }
    }
    ASSERT_EQ(got.size(), sent.size()) << "pieces of " << piece;
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(got[i] == sent[i]) << "packet " << i << ", pieces of " << piece;
  }
}

TEST(IntermediateCodec, ReadSpaceHoldsTheWholePacketBegunAndKeepsItsBuffer) {
  IntermediateCodec codec;
  Bytes big(46 << 10, 0x5a);
  Bytes framed = IntermediateCodec::frame(big);
  // The length alone first: the space then has room for all the rest.
  auto space = codec.read_space();
  std::copy_n(framed.begin(), 4, space.begin());
  codec.commit(4);
  ASSERT_FALSE(*codec.next_view());
  space = codec.read_space();
  ASSERT_GE(space.size(), big.size());
  std::copy(framed.begin() + 4, framed.end(), space.begin());
  codec.commit(big.size());
  auto v = codec.next_view();
  ASSERT_TRUE(v.ok() && *v);
  EXPECT_EQ((*v)->payload.size(), big.size());
  // Emptied, the buffer is used again from its start for what comes next.
  const uint8_t* start = codec.read_space().data();
  codec.feed(IntermediateCodec::frame(Bytes(8, 1)));
  v = codec.next_view();
  ASSERT_TRUE(v.ok() && *v);
  EXPECT_EQ((*v)->payload.data(), start + 4);
  EXPECT_EQ(codec.read_space().data(), start);
}

// Answers arriving back to back (many searches in flight): the buffer grows
// so that one read takes in several packets, rather than one read (and one
// move of the packet begun) per packet.
TEST(IntermediateCodec, PacketsArrivingBackToBackComeInFewReads) {
  Bytes stream;
  std::vector<Bytes> sent;
  for (int i = 0; i < 40; ++i) {
    Bytes p(46 << 10, static_cast<uint8_t>(i));
    auto f = IntermediateCodec::frame(p);
    stream.insert(stream.end(), f.begin(), f.end());
    sent.push_back(std::move(p));
  }
  IntermediateCodec codec;
  size_t at = 0, reads = 0, got = 0;
  while (at < stream.size()) {
    auto space = codec.read_space();
    const size_t n = std::min(space.size(), stream.size() - at);  // the socket fills what it is given
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
    codec.commit(n);
    at += n;
    ++reads;
    for (;;) {
      auto v = codec.next_view();
      ASSERT_TRUE(v.ok()) << v.error().text();
      if (!*v) break;
      ASSERT_TRUE(std::equal((*v)->payload.begin(), (*v)->payload.end(), sent[got].begin(), sent[got].end()))
          << "packet " << got;
      ++got;
    }
  }
  EXPECT_EQ(got, sent.size());
  EXPECT_LE(reads, sent.size() / 3) << "reads for " << sent.size() << " packets";
}

// Gives the codec the next bytes of `stream` from `at` as a socket does: as
// many as its read space takes, at most `piece`. False at the stream's end.
bool read_piece(IntermediateCodec& codec, const Bytes& stream, size_t& at, size_t piece) {
  if (at == stream.size()) return false;
  auto space = codec.read_space();
  const size_t n = std::min({space.size(), piece, stream.size() - at});
  std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
  codec.commit(n);
  at += n;
  return true;
}

// Packets someone still reads after the next read (answers handed on
// without a copy): the codec reads on into another buffer rather than over
// them, whatever the pieces the socket gives and however long each packet
// is held; and a buffer let go is used again, so that no more buffers live
// at once than the packets held, the one read into and a spare.
TEST(IntermediateCodec, PacketsHeldPastTheNextReadStayIntact) {
  const size_t sizes[] = {46 << 10, 300,       46 << 10, 8, 20 << 10, 46 << 10, 400 << 10, 46 << 10,
                          4,        46 << 10,  46 << 10, 8, 46 << 10, 300,      46 << 10,  20 << 10,
                          46 << 10, 46 << 10, 46 << 10, 46 << 10};
  std::vector<Bytes> sent;
  const Bytes stream = framed_stream(sizes, sent);
  struct Held {
    size_t index;
    std::shared_ptr<const uint8_t[]> block;
    std::span<const uint8_t> bytes;
  };
  for (size_t piece : {size_t(1) << 20, size_t(16) << 10, size_t(3000)}) {
    size_t unheld = 0;                   // buffers made when nothing is held
    for (size_t depth : {0u, 1u, 3u}) {  // how many later packets each is held for
      IntermediateCodec codec;
      std::deque<Held> held;
      std::vector<std::weak_ptr<const uint8_t[]>> buffers;  // every buffer seen
      size_t most_alive = 0;
      auto count_alive = [&] {
        std::set<const uint8_t*> alive;
        for (const auto& w : buffers)
          if (auto b = w.lock()) alive.insert(b.get());
        most_alive = std::max(most_alive, alive.size());
      };
      size_t at = 0, got = 0;
      auto check_and_drop = [&](size_t keep) {
        while (held.size() > keep) {
          const Held& h = held.front();
          EXPECT_TRUE(std::equal(h.bytes.begin(), h.bytes.end(), sent[h.index].begin(), sent[h.index].end()))
              << "packet " << h.index << " held for " << depth << ", pieces of " << piece;
          held.pop_front();
        }
      };
      while (read_piece(codec, stream, at, piece)) {
        for (;;) {
          auto v = codec.next_view();
          ASSERT_TRUE(v.ok()) << v.error().text();
          if (!*v) break;
          auto block = codec.block();
          buffers.push_back(block);
          ASSERT_GE((*v)->payload.data(), block.get());
          held.push_back(Held{got++, std::move(block), (*v)->payload});
          check_and_drop(depth);
          count_alive();
        }
      }
      check_and_drop(0);
      EXPECT_EQ(got, sent.size());
      EXPECT_LE(most_alive, depth + 2) << "held for " << depth << ", pieces of " << piece;
      // One packet held at a time (an answer read as soon as it comes, the
      // usual case) costs a spare buffer, and one more when the large packet
      // outgrows it, beside those the reads make anyway: not a buffer a packet. (Holding more may take a new buffer
      // a packet: no more than the copy of each answer it replaces.)
      std::set<std::weak_ptr<const uint8_t[]>, std::owner_less<>> made(buffers.begin(), buffers.end());
      if (depth == 0) unheld = made.size();
      if (depth <= 1) {
        EXPECT_LE(made.size(), unheld + 2 * depth) << "held for " << depth << ", pieces of " << piece;
      }
    }
  }
}

}  // namespace
}  // namespace zof::mtproto
