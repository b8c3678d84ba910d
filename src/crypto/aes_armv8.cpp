// AES-256-IGE and SHA-256 on the ARMv8 cryptography extension, in AArch64
// and in AArch32 (an ARMv8 processor running 32-bit code). Only this unit is
// compiled for the extension (src/crypto/CMakeLists.txt), so the rest of the
// binary still runs on an ARMv7 processor; callers check armv8_available() /
// armv8_sha_available(), which live in armv8_caps.cpp, compiled for the
// baseline. Elsewhere (x86) this unit offers nothing.
//
// Beyond the declarations of aes_ige.h, only C headers, the intrinsics and
// templates instantiated for this unit's own types are used: an inline
// function of a C++ header emitted here could be kept by the linker in place
// of a baseline copy and bring NEON code to an ARMv7 processor.
#include "crypto/aes_ige.h"
#include "crypto/sha256_stream.h"

#if (defined(__aarch64__) || defined(__arm__)) && defined(__ARM_FEATURE_CRYPTO)
#include <arm_neon.h>
#include <string.h>

namespace zof::crypto::ige {
namespace {

#define ZOF_ARM_INLINE __attribute__((always_inline)) inline

ZOF_ARM_INLINE uint8x16_t load(const uint8_t* p) { return vld1q_u8(p); }
ZOF_ARM_INLINE void store(uint8_t* p, uint8x16_t v) { vst1q_u8(p, v); }

// The fifteen round keys as one value: copied into a local, they live in
// registers (AArch64) or where the compiler keeps them best, and stores to
// the output cannot be taken to overwrite them.
struct Keys {
  uint8x16_t r[15];
};

// SubWord of the key schedule: AESE with a zero key is ShiftRows(SubBytes(x)),
// and ShiftRows leaves a block of four equal columns as it is.
ZOF_ARM_INLINE uint32_t sub_word(uint32_t w) {
  const uint8x16_t x = vaeseq_u8(vreinterpretq_u8_u32(vdupq_n_u32(w)), vdupq_n_u8(0));
  return vgetq_lane_u32(vreinterpretq_u32_u8(x), 0);
}

// The AES-256 key schedule: 60 words, little-endian as the bytes lie, so
// RotWord is a rotation right by eight bits and the round constant goes into
// the low byte.
void expand_key(const uint8_t key[32], Keys& rk) {
  uint32_t w[60];
  memcpy(w, key, 32);
  uint32_t rcon = 1;
  for (int i = 8; i < 60; ++i) {
    uint32_t t = w[i - 1];
    if (i % 8 == 0) {
      t = sub_word((t >> 8) | (t << 24)) ^ rcon;
      rcon <<= 1;
    } else if (i % 8 == 4) {
      t = sub_word(t);
    }
    w[i] = w[i - 8] ^ t;
  }
  for (int r = 0; r < 15; ++r) rk.r[r] = vreinterpretq_u8_u32(vld1q_u32(w + 4 * r));
  explicit_bzero(w, sizeof w);
}

// Round keys of the equivalent inverse cipher.
void invert_key(const Keys& rk, Keys& dk) {
  dk.r[0] = rk.r[14];
  for (int i = 1; i < 14; ++i) dk.r[i] = vaesimcq_u8(rk.r[14 - i]);
  dk.r[14] = rk.r[0];
}

// AESE/AESD XOR the round key in first, then substitute and shift; the
// mixing is its own instruction. Fourteen rounds leave the last key, r[14],
// to be XORed in by the caller, who folds the IGE chain into that XOR. The
// rounds are spelled out one by one (a template per round), so that every
// key is a fixed one.
template <Dir D, int R = 0>
ZOF_ARM_INLINE uint8x16_t rounds(uint8x16_t x, const Keys& k) {
  if constexpr (R == 13) {
    return D == Dir::Encrypt ? vaeseq_u8(x, k.r[13]) : vaesdq_u8(x, k.r[13]);
  } else {
    x = D == Dir::Encrypt ? vaesmcq_u8(vaeseq_u8(x, k.r[R])) : vaesimcq_u8(vaesdq_u8(x, k.r[R]));
    return rounds<D, R + 1>(x, k);
  }
}

// The IGE chain in either direction: out_i = F(in_i ^ out_{i-1}) ^ in_{i-1}
// (encryption: c_i = E(p_i ^ c_{i-1}) ^ p_{i-1}; decryption: p_i = D(c_i ^
// p_{i-1}) ^ c_{i-1}). `before` is the block XORed ahead of the cipher,
// `after` the one XORed behind it together with the last round key.
template <Dir D>
struct Chain {
  uint8x16_t before, after;

  // The `blocks` blocks of in, to out; each input block is read before its
  // output is written, so out may be in.
  ZOF_ARM_INLINE void run(const uint8_t* in, uint8_t* out, size_t blocks, const Keys& keys) {
    const Keys k = keys;
    for (size_t i = 0; i < blocks; ++i) {
      const uint8x16_t x = load(in + 16 * i);
      const uint8x16_t y = veorq_u8(rounds<D>(veorq_u8(x, before), k), veorq_u8(k.r[14], after));
      store(out + 16 * i, y);
      before = y;
      after = x;
    }
  }
};

// The iv's first half is c_0's predecessor, its second p_0's.
void ige(const uint8_t* in, uint8_t* out, size_t n, const uint8_t key[32], const uint8_t iv[32], Dir dir) {
  Keys rk;
  expand_key(key, rk);
  const uint8x16_t ivc = load(iv), ivp = load(iv + 16);
  if (dir == Dir::Encrypt) {
    Chain<Dir::Encrypt> ch{ivc, ivp};
    ch.run(in, out, n / 16, rk);
  } else {
    Keys dk;
    invert_key(rk, dk);
    Chain<Dir::Decrypt> ch{ivp, ivc};
    ch.run(in, out, n / 16, dk);
    explicit_bzero(&dk, sizeof dk);
  }
  explicit_bzero(&rk, sizeof rk);
}

constexpr const uint32_t* kSha256K = sha256_stream::kRoundConstants;

// SHA-256 state: words A..D and E..H, one register each, as SHA256H and
// SHA256H2 want them.
struct Sha {
  uint32x4_t abcd, efgh;

  void init() {
    static const uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    abcd = vld1q_u32(h);
    efgh = vld1q_u32(h + 4);
  }

  // Rounds 4G .. 4G+3 on the schedule words in w (four at a time; w[G % 4]
  // holds W[4G .. 4G+3]); the first twelve groups also extend the schedule
  // by four words. A template per group, so that every index is a fixed one
  // and the schedule stays in registers.
  template <int G>
  ZOF_ARM_INLINE void group(uint32x4_t (&w)[4]) {
    const uint32x4_t wk = vaddq_u32(w[G % 4], vld1q_u32(kSha256K + 4 * G));
    const uint32x4_t a = abcd;
    abcd = vsha256hq_u32(abcd, efgh, wk);
    efgh = vsha256h2q_u32(efgh, a, wk);
    if constexpr (G < 12) {
      w[G % 4] = vsha256su1q_u32(vsha256su0q_u32(w[G % 4], w[(G + 1) % 4]), w[(G + 2) % 4], w[(G + 3) % 4]);
    }
    if constexpr (G < 15) group<G + 1>(w);
  }

  // One 64-byte block.
  void block(const uint8_t* p) {
    const uint32x4_t save_abcd = abcd, save_efgh = efgh;
    uint32x4_t w[4] = {
        vreinterpretq_u32_u8(vrev32q_u8(load(p))), vreinterpretq_u32_u8(vrev32q_u8(load(p + 16))),
        vreinterpretq_u32_u8(vrev32q_u8(load(p + 32))), vreinterpretq_u32_u8(vrev32q_u8(load(p + 48)))};
    group<0>(w);
    abcd = vaddq_u32(abcd, save_abcd);
    efgh = vaddq_u32(efgh, save_efgh);
  }

  // The digest, big-endian words A..H.
  void digest(uint8_t out[32]) const {
    store(out, vrev32q_u8(vreinterpretq_u8_u32(abcd)));
    store(out + 16, vrev32q_u8(vreinterpretq_u8_u32(efgh)));
  }
};

// SHA-256 of the parts one after the other. The parts are given as pointers
// and lengths (see the top of the file).
void sha256_parts(const uint8_t* const* ptrs, const size_t* lens, size_t count, uint8_t digest[32]) {
  Sha sha;
  sha.init();
  alignas(16) uint8_t buf[128];
  sha256_stream::hash_parts(
      count,
      [&](size_t i, const uint8_t** p, size_t* n) {
        *p = ptrs[i];
        *n = lens[i];
      },
      buf, [&](const uint8_t* b) { sha.block(b); });
  sha.digest(digest);
  // The parts hashed are often key material.
  explicit_bzero(buf, sizeof buf);
  explicit_bzero(&sha, sizeof sha);
}

// IGE decryption of in[0, n) into out, then SHA-256 of prefix32 || out[0, n).
// Two passes, each with its keys or state in registers from start to end:
// the fewest instructions. (Weaving the hash's blocks into the chain, as on
// x86, brings the round keys back from memory after every hash block where
// 32-bit code has only sixteen vector registers.)
void ige_decrypt_sha256(const uint8_t* in, uint8_t* out, size_t n, const uint8_t key[32], const uint8_t iv[32],
                        const uint8_t prefix32[32], uint8_t digest[32]) {
  ige(in, out, n, key, iv, Dir::Decrypt);
  const uint8_t* const ptrs[2] = {prefix32, out};
  const size_t lens[2] = {32, n};
  sha256_parts(ptrs, lens, 2, digest);
}

}  // namespace

void armv8_blocks(const uint8_t* in, uint8_t* out, size_t n, const uint8_t key[32], const uint8_t iv[32],
                  Dir dir) {
  ige(in, out, n, key, iv, dir);
}

void armv8_decrypt_sha256(const uint8_t* in, uint8_t* out, size_t n, const uint8_t key[32], const uint8_t iv[32],
                          const uint8_t prefix32[32], uint8_t digest[32]) {
  ige_decrypt_sha256(in, out, n, key, iv, prefix32, digest);
}

void armv8_sha256_parts(const uint8_t* const* ptrs, const size_t* lens, size_t count, uint8_t digest[32]) {
  sha256_parts(ptrs, lens, count, digest);
}

}  // namespace zof::crypto::ige

#else

#include <stdlib.h>

namespace zof::crypto::ige {

void armv8_blocks(const uint8_t*, uint8_t*, size_t, const uint8_t*, const uint8_t*, Dir) { abort(); }

void armv8_decrypt_sha256(const uint8_t*, uint8_t*, size_t, const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*) {
  abort();
}

void armv8_sha256_parts(const uint8_t* const*, const size_t*, size_t, uint8_t*) { abort(); }

}  // namespace zof::crypto::ige

#endif
