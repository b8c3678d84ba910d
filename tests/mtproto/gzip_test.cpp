// gunzip: gzip members sized by their trailer inflate in one call; whatever
// that path refuses must get zlib's own answer, byte for byte and error for
// error, as before it existed.
#include "mtproto/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zof::mtproto {
namespace {

using Bytes = std::vector<uint8_t>;

// Text-like bytes: words from a small vocabulary with numbers between, so
// that the deflate streams hold both literals and matches.
Bytes sample(size_t n, uint32_t seed) {
  static const char* words[] = {"release ", "https://t.me/", "channel ", "v1.2.", "download ", "\n", "link ", "post "};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    std::string w = words[rng() % 8];
    if (rng() % 3 == 0) w += std::to_string(rng() % 100000);
    out.insert(out.end(), w.begin(), w.end());
  }
  out.resize(n);
  return out;
}

struct Options {
  int level = Z_DEFAULT_COMPRESSION;
  int window_bits = 15 + 16;  // gzip
  bool header_crc = false;
};

Bytes deflate_with(const Bytes& data, Options o) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, o.level, Z_DEFLATED, o.window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header h{};
  if (o.header_crc) {
    h.hcrc = 1;
    EXPECT_EQ(deflateSetHeader(&zs, &h), Z_OK);
  }
  Bytes out(deflateBound(&zs, data.size()) + 64);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = uInt(data.size());
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

TEST(Gunzip, InflatesWhatWasDeflated) {
  const struct {
    size_t size;
    Options options;
  } cases[] = {
      {1, {}},
      {100, {}},
      {4096, {.level = 1}},
      {60000, {}},
      {60000, {.level = 9}},
      {60000, {.level = 0}},                   // stored blocks
      {200000, {}},
      {60000, {.header_crc = true}},           // through zlib, which checks the header's CRC
      {60000, {.window_bits = 15}},            // zlib format, through zlib
      {60000, {.window_bits = 9 + 16}},        // a small window
  };
  for (const auto& c : cases) {
    const Bytes data = sample(c.size, uint32_t(c.size));
    const Bytes packed = deflate_with(data, c.options);
    auto out = gunzip(packed);
    ASSERT_TRUE(out.ok()) << c.size << ": " << out.error().text();
    EXPECT_EQ(*out, data) << c.size << " bytes, level " << c.options.level << ", window " << c.options.window_bits;
  }
}

TEST(Gunzip, EmptyAndTrailingBytes) {
  auto empty = gunzip(deflate_with({}, {}));
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_TRUE(empty->empty());
  // Bytes after the member are ignored, as zlib ignores them.
  const Bytes data = sample(5000, 7);
  Bytes packed = deflate_with(data, {});
  packed.insert(packed.end(), {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0});
  auto out = gunzip(packed);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(*out, data);
}

// Damaged members: the stated size wrong either way, beyond the bound, the
// data's CRC wrong, the header's CRC wrong, the member cut short. Each gets
// the error zlib gives.
TEST(Gunzip, DamagedMembersGetZlibsErrors) {
  const Bytes data = sample(60000, 3);
  const Bytes good = deflate_with(data, {});
  const Bytes with_hcrc = deflate_with(data, {.header_crc = true});
  auto isize = [&](uint32_t v) {
    Bytes b = good;
    put_le32(b.data() + b.size() - 4, v);
    return b;
  };
  auto flip = [](Bytes b, size_t at) {
    b[at] ^= 0x01;
    return b;
  };
  const struct {
    const char* name;
    Bytes packed;
    size_t max_out;
    std::string error;
  } cases[] = {
      {"size stated short", isize(uint32_t(data.size() - 1)), kMaxInflated, "gzip: incorrect length check"},
      {"size stated long", isize(uint32_t(data.size() + 1)), kMaxInflated, "gzip: incorrect length check"},
      {"size stated beyond the bound", isize(uint32_t(kMaxInflated + 1)), kMaxInflated, "gzip: incorrect length check"},
      {"output beyond the bound", good, 4096, "gzip: inflated data larger than 4096 bytes"},
      {"data CRC", flip(good, good.size() - 8), kMaxInflated, "gzip: incorrect data check"},
      {"header CRC", flip(with_hcrc, 10), kMaxInflated, "gzip: header crc mismatch"},
      {"cut short", Bytes(good.begin(), good.begin() + good.size() / 2), kMaxInflated, "gzip: truncated data"},
  };
  for (const auto& c : cases) {
    auto out = gunzip(c.packed, c.max_out);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace zof::mtproto
