// The parts of SHA-256 that do not depend on the instructions it runs on:
// the round constants, cutting a message given in parts into 64-byte blocks,
// and the padding. The x86 (aes_ni.cpp) and ARMv8 (aes_armv8.cpp) hashes
// instantiate these templates with their own block function, each in its own
// unit under its own target flags. Only C headers: see aes_armv8.cpp.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace zof::crypto::ige::sha256_stream {

alignas(16) inline constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The end of a message: the `rest` bytes (fewer than 64) at the start of
// `tail` (128 bytes), then 0x80, zeros and the length in bits of all `total`
// bytes hashed, in one block or two, each given to block(p). The caller
// wipes `tail`.
template <class Block>
inline void pad(uint8_t* tail, size_t rest, uint64_t total, Block&& block) {
  const size_t padded = rest + 9 <= 64 ? 64 : 128;
  memset(tail + rest, 0, padded - rest);
  tail[rest] = 0x80;
  const uint64_t bits = total * 8;
  for (int i = 0; i < 8; ++i) tail[padded - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  block(tail);
  if (padded == 128) block(tail + 64);
}

// A message given as `count` parts, part(i, &ptr, &len) naming each: every
// whole 64-byte block goes to block(p), straight from the part where it
// lies whole, through `buf` (128 bytes) where it straddles two parts; then
// the padding. The caller wipes `buf`.
template <class Part, class Block>
inline void hash_parts(size_t count, Part&& part, uint8_t* buf, Block&& block) {
  size_t have = 0;  // bytes waiting in buf
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = nullptr;
    size_t n = 0;
    part(i, &p, &n);
    if (n == 0) continue;  // an empty part may have no address at all
    total += n;
    if (have != 0) {
      const size_t take = n < 64 - have ? n : 64 - have;
      memcpy(buf + have, p, take);
      have += take;
      p += take;
      n -= take;
      if (have < 64) continue;
      block(buf);
      have = 0;
    }
    for (; n >= 64; p += 64, n -= 64) block(p);
    if (n != 0) memcpy(buf, p, n);
    have = n;
  }
  pad(buf, have, total, block);
}

}  // namespace zof::crypto::ige::sha256_stream
