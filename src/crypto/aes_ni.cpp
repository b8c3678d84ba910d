// AES-256-IGE on the AES-NI instructions of x86 processors. The functions
// that use them are compiled for the "aes" target alone, so the rest of the
// binary still runs on a processor without them; callers check
// aesni_available() first. Elsewhere (ARM) this unit offers nothing.
#include "crypto/aes_ige.h"
#include "crypto/sha256_stream.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>

#include <cstring>
#include <utility>

namespace zof::crypto::ige {
namespace {

#define ZOF_AES_TARGET __attribute__((target("aes,sse2")))

// One step of the AES-256 key schedule. `assist` is the aeskeygenassist
// result of the other half; `lane` picks its word (3: RotWord+SubWord with
// rcon, for even round keys; 2: SubWord only, for odd ones).
template <int Lane>
ZOF_AES_TARGET inline __m128i schedule_step(__m128i key, __m128i assist) {
  assist = _mm_shuffle_epi32(assist, Lane == 3 ? 0xff : 0xaa);
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

template <int Rcon>
ZOF_AES_TARGET inline void schedule_pair(__m128i* rk, int i) {
  rk[i] = schedule_step<3>(rk[i - 2], _mm_aeskeygenassist_si128(rk[i - 1], Rcon));
  if (i + 1 < 15) rk[i + 1] = schedule_step<2>(rk[i - 1], _mm_aeskeygenassist_si128(rk[i], 0));
}

ZOF_AES_TARGET void expand_key(const uint8_t key[32], __m128i rk[15]) {
  rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  rk[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
  schedule_pair<0x01>(rk, 2);
  schedule_pair<0x02>(rk, 4);
  schedule_pair<0x04>(rk, 6);
  schedule_pair<0x08>(rk, 8);
  schedule_pair<0x10>(rk, 10);
  schedule_pair<0x20>(rk, 12);
  schedule_pair<0x40>(rk, 14);
}

// Round keys for the equivalent inverse cipher.
ZOF_AES_TARGET void invert_key(const __m128i rk[15], __m128i dk[15]) {
  dk[0] = rk[14];
  for (int i = 1; i < 14; ++i) dk[i] = _mm_aesimc_si128(rk[14 - i]);
  dk[14] = rk[0];
}

// Overwrites round keys and hash buffers in a way the compiler keeps.
void wipe(void* p, size_t n) { explicit_bzero(p, n); }

#define ZOF_AES_INLINE __attribute__((always_inline, target("aes,sse2"))) inline

ZOF_AES_INLINE __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
ZOF_AES_INLINE void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// AES-256 rounds 1 to 13 of a block already XORed with round key 0, and the
// last round, which ends by XORing `k` in.
template <Dir D>
ZOF_AES_INLINE __m128i middle_rounds(__m128i x, const __m128i* k) {
  for (int r = 1; r < 14; ++r) x = D == Dir::Encrypt ? _mm_aesenc_si128(x, k[r]) : _mm_aesdec_si128(x, k[r]);
  return x;
}
template <Dir D>
ZOF_AES_INLINE __m128i last_round(__m128i x, __m128i k) {
  return D == Dir::Encrypt ? _mm_aesenclast_si128(x, k) : _mm_aesdeclast_si128(x, k);
}

// The IGE chain, in either direction: out_i = F(in_i ^ out_{i-1}) ^ in_{i-1}
// (encryption: c_i = E(p_i ^ c_{i-1}) ^ p_{i-1}; decryption: p_i = D(c_i ^
// p_{i-1}) ^ c_{i-1}). The cipher starts by XORing round key 0 and its last
// round ends by XORing round key 14, so every XOR of the chain folds into
// those two: block i's last round, keyed with k14 ^ in_{i-1} ^ in_{i+1} ^ k0,
// yields in_{i+1} ^ out_i ^ k0, the next block's cipher input itself, and
// out_i is worked out from it beside the chain. Between one block and the
// next there are then the fourteen rounds and nothing else, which is what
// bounds a chain that cannot run two blocks at once.
template <Dir D>
struct Chain {
  __m128i x;     // the next block's cipher input, round key 0 already in
  __m128i prev;  // the input block before that one
  __m128i cur;   // that block

  // `before` is the iv half XORed ahead of the cipher for the first block,
  // `after` the one behind it.
  ZOF_AES_INLINE void start(const uint8_t* first, __m128i before, __m128i after, const __m128i* k) {
    cur = load(first);
    x = _mm_xor_si128(_mm_xor_si128(cur, before), k[0]);
    prev = after;
  }
  // The block in hand, followed by the one at `next`, goes to `out`. The
  // next block is loaded before `out` is written, so `out` may be the block
  // in hand's own bytes.
  ZOF_AES_INLINE void step(const uint8_t* next, uint8_t* out, const __m128i* k) {
    const __m128i following = load(next);
    const __m128i t = _mm_xor_si128(following, k[0]);
    const __m128i nx = last_round<D>(middle_rounds<D>(x, k), _mm_xor_si128(_mm_xor_si128(k[14], prev), t));
    store(out, _mm_xor_si128(nx, t));
    prev = cur;
    cur = following;
    x = nx;
  }
  // The last block of the input.
  ZOF_AES_INLINE void finish(uint8_t* out, const __m128i* k) {
    store(out, last_round<D>(middle_rounds<D>(x, k), _mm_xor_si128(k[14], prev)));
  }
  // Block `i` of `blocks` at in/out, whichever of the two it needs.
  ZOF_AES_INLINE void advance(const uint8_t* in, uint8_t* out, size_t i, size_t blocks, const __m128i* k) {
    if (i + 1 < blocks) {
      step(in + 16 * (i + 1), out + 16 * i, k);
    } else {
      finish(out + 16 * i, k);
    }
  }
};

template <Dir D>
ZOF_AES_TARGET void ige_chain(const uint8_t* in, uint8_t* out, size_t n, const __m128i* k, __m128i before,
                              __m128i after) {
  if (n == 0) return;
  Chain<D> ch;
  ch.start(in, before, after, k);
  const size_t blocks = n / 16;
  for (size_t i = 0; i + 1 < blocks; ++i) ch.step(in + 16 * (i + 1), out + 16 * i, k);
  ch.finish(out + n - 16, k);
}

// Encryption runs on the round keys, decryption on those of the equivalent
// inverse cipher; the iv's first half is c_0's predecessor, its second p_0's.
ZOF_AES_TARGET void ige(const uint8_t* in, uint8_t* out, size_t n, const uint8_t key[32], const uint8_t iv[32],
                        Dir dir) {
  alignas(16) __m128i rk[15];
  expand_key(key, rk);
  const __m128i ivc = load(iv);
  const __m128i ivp = load(iv + 16);
  if (dir == Dir::Encrypt) {
    ige_chain<Dir::Encrypt>(in, out, n, rk, ivc, ivp);
  } else {
    alignas(16) __m128i dk[15];
    invert_key(rk, dk);
    ige_chain<Dir::Decrypt>(in, out, n, dk, ivp, ivc);
    wipe(dk, sizeof dk);
  }
  wipe(rk, sizeof rk);
}

// SHA-256 on the SHA extensions. The state lives in two registers in the
// order the instructions want (ABEF and CDGH); a block's 64 rounds run as 16
// groups of four, each group a separate step so that the caller can weave
// them between other work (the AES chain below).
#define ZOF_SHA_TARGET __attribute__((target("aes,sha,sse4.1,ssse3")))
// Whatever the compiler's own judgement, the woven loop must be one body
// with the hash state in registers: a call boundary in it would route both
// chains through memory.
#define ZOF_SHA_INLINE __attribute__((always_inline, target("aes,sha,sse4.1,ssse3"))) inline

constexpr const uint32_t* kSha256K = sha256_stream::kRoundConstants;

struct ShaNi {
  __m128i abef, cdgh;            // the running state
  __m128i saved_abef, saved_cdgh;  // the state before the block in hand
  __m128i w[4];                  // the message schedule, four words each

  ZOF_SHA_INLINE void init() {
    abef = _mm_set_epi32(0x6a09e667, 0xbb67ae85, 0x510e527f, 0x9b05688c);
    cdgh = _mm_set_epi32(0x3c6ef372, 0xa54ff53a, 0x1f83d9ab, 0x5be0cd19);
  }

  // Rounds 4g .. 4g+3 of the block at `block` (64 bytes). Group 0 starts
  // the block, group 15 ends it; groups 0-3 read the block's four words.
  template <int G>
  ZOF_SHA_INLINE void group(const uint8_t* block) {
    if constexpr (G == 0) {
      saved_abef = abef;
      saved_cdgh = cdgh;
    }
    constexpr int cur = G % 4, next = (G + 1) % 4, prev = (G + 3) % 4;
    if constexpr (G < 4) {
      const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
      w[cur] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * G)), bswap);
    }
    __m128i k = _mm_add_epi32(w[cur], _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256K + 4 * G)));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
    if constexpr (G >= 3 && G <= 14) {
      // w[next] holds W[t-16] + sigma0(W[t-15]) from msg1; add W[t-7] and sigma1(W[t-2]).
      w[next] = _mm_add_epi32(w[next], _mm_alignr_epi8(w[cur], w[prev], 4));
      w[next] = _mm_sha256msg2_epu32(w[next], w[cur]);
    }
    k = _mm_shuffle_epi32(k, 0x0e);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, k);
    if constexpr (G >= 1 && G <= 12) w[prev] = _mm_sha256msg1_epu32(w[prev], w[cur]);
    if constexpr (G == 15) {
      abef = _mm_add_epi32(abef, saved_abef);
      cdgh = _mm_add_epi32(cdgh, saved_cdgh);
    }
  }

  template <int... G>
  ZOF_SHA_INLINE void groups(const uint8_t* block, std::integer_sequence<int, G...>) {
    (group<G>(block), ...);
  }

  ZOF_SHA_INLINE void block(const uint8_t* p) { groups(p, std::make_integer_sequence<int, 16>{}); }

  // The digest, big-endian words A..H.
  ZOF_SHA_INLINE void digest(uint8_t out[32]) const {
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    const __m128i dcba = _mm_blend_epi16(feba, dchg, 0xf0);
    const __m128i hgfe = _mm_alignr_epi8(dchg, feba, 8);
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(dcba, bswap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(hgfe, bswap));
  }
};

// One SHA-256 block on the SHA extensions, out of line, for the blocks
// whose state may go through memory: the one-shot hash's, and the last ones.
ZOF_SHA_TARGET __attribute__((noinline)) void sha_block(ShaNi& sha, const uint8_t* block) { sha.block(block); }

// A hash's end: the `rest` bytes (fewer than 64) at the start of `tail`
// (128 bytes), then 0x80, zeros and the length in bits of all `total` bytes
// hashed, in one block or two; then the digest. The caller wipes `tail`.
ZOF_SHA_TARGET void sha_finish(ShaNi& sha, uint8_t* tail, size_t rest, uint64_t total, uint8_t digest[32]) {
  sha256_stream::pad(tail, rest, total, [&](const uint8_t* b) { sha_block(sha, b); });
  sha.digest(digest);
}

// Four IGE steps with one SHA-256 block woven in, four rounds groups after
// each AES block. The two are independent chains of slow instructions
// (aesdec, sha256rnds2), so the processor runs them side by side.
// The four blocks at in/out are not the input's last: a fifth follows.
ZOF_SHA_INLINE void four_steps_and_block(const uint8_t* in, uint8_t* out, const __m128i* dk,
                                         Chain<Dir::Decrypt>& ch, ShaNi& sha, const uint8_t* block) {
  ch.step(in + 16, out, dk);
  sha.group<0>(block), sha.group<1>(block), sha.group<2>(block), sha.group<3>(block);
  ch.step(in + 32, out + 16, dk);
  sha.group<4>(block), sha.group<5>(block), sha.group<6>(block), sha.group<7>(block);
  ch.step(in + 48, out + 32, dk);
  sha.group<8>(block), sha.group<9>(block), sha.group<10>(block), sha.group<11>(block);
  ch.step(in + 64, out + 48, dk);
  sha.group<12>(block), sha.group<13>(block), sha.group<14>(block), sha.group<15>(block);
}

// IGE decryption of in[0, n) into out, and SHA-256 of prefix32 || out[0, n)
// in the same pass. SHA block k covers prefix and plaintext bytes
// [64k - 32, 64k + 32): it is hashed while AES blocks 4k + 4 .. 4k + 7 are
// decrypted, by which time its last plaintext block (4k + 1) is out.
ZOF_SHA_TARGET void ige_decrypt_sha256(const uint8_t* in, uint8_t* out, size_t n, const uint8_t key[32],
                                       const uint8_t iv[32], const uint8_t prefix32[32], uint8_t digest[32]) {
  alignas(16) __m128i rk[15], dk[15];
  expand_key(key, rk);
  invert_key(rk, dk);
  ShaNi sha;
  sha.init();

  const size_t blocks = n / 16;
  Chain<Dir::Decrypt> ch;
  if (blocks != 0) ch.start(in, load(iv + 16), load(iv), dk);
  size_t done = 0;  // AES blocks decrypted
  const size_t head = blocks < 4 ? blocks : 4;
  for (; done < head; ++done) ch.advance(in, out, done, blocks, dk);

  // The first SHA block joins the prefix and the first 32 plaintext bytes.
  alignas(16) uint8_t tail[128];
  const size_t total = 32 + n;  // bytes hashed
  size_t hashed = 0;
  if (total >= 64) {
    std::memcpy(tail, prefix32, 32);
    std::memcpy(tail + 32, out, 32);
    if (blocks - done > 4) {
      four_steps_and_block(in + 16 * done, out + 16 * done, dk, ch, sha, tail);
      done += 4;
    } else {
      sha.block(tail);
    }
    hashed = 64;
  }
  for (; hashed + 64 <= total; hashed += 64) {
    const uint8_t* block = out + hashed - 32;
    if (blocks - done > 4) {
      four_steps_and_block(in + 16 * done, out + 16 * done, dk, ch, sha, block);
      done += 4;
    } else {
      for (; done < blocks; ++done) ch.advance(in, out, done, blocks, dk);
      sha.block(block);
    }
  }
  for (; done < blocks; ++done) ch.advance(in, out, done, blocks, dk);

  // The rest, then the padding.
  const size_t rest = total - hashed;
  if (hashed == 0) {
    std::memcpy(tail, prefix32, 32);
    if (n != 0) std::memcpy(tail + 32, out, n);
  } else {
    std::memcpy(tail, out + hashed - 32, rest);
  }
  sha_finish(sha, tail, rest, total, digest);

  wipe(tail, sizeof tail);
  wipe(rk, sizeof rk);
  wipe(dk, sizeof dk);
}

// SHA-256 of the parts one after the other: whole blocks straight from the
// parts, the bytes that straddle a block's end through `buf`.
ZOF_SHA_TARGET void sha256_parts(const std::span<const uint8_t>* parts, size_t count, uint8_t digest[32]) {
  ShaNi sha;
  sha.init();
  alignas(16) uint8_t buf[128];
  sha256_stream::hash_parts(
      count,
      [&](size_t i, const uint8_t** p, size_t* n) {
        *p = parts[i].data();
        *n = parts[i].size();
      },
      buf, [&](const uint8_t* b) { sha_block(sha, b); });
  sha.digest(digest);
  // The parts hashed are often key material.
  wipe(buf, sizeof buf);
  wipe(&sha, sizeof sha);
}

}  // namespace

bool aesni_available() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
  }();
  return yes;
}

void aesni_blocks(const uint8_t* in, uint8_t* out, size_t n, const uint8_t key[32], const uint8_t iv[32],
                  Dir dir) {
  ige(in, out, n, key, iv, dir);
}

bool aesni_sha_available() {
  static const bool yes = [] {
    __builtin_cpu_init();
    // The SHA extensions: CPUID leaf 7, EBX bit 29 (asked directly, as not
    // every compiler's __builtin_cpu_supports knows them).
    unsigned a = 0, b = 0, c = 0, d = 0;
    const bool sha = __get_cpuid_count(7, 0, &a, &b, &c, &d) && ((b >> 29) & 1);
    return aesni_available() && sha && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
  }();
  return yes;
}

void aesni_decrypt_sha256(const uint8_t* in, uint8_t* out, size_t n, const uint8_t key[32], const uint8_t iv[32],
                          const uint8_t prefix32[32], uint8_t digest[32]) {
  ige_decrypt_sha256(in, out, n, key, iv, prefix32, digest);
}

void shani_sha256(const std::span<const uint8_t>* parts, size_t count, uint8_t digest[32]) {
  sha256_parts(parts, count, digest);
}

}  // namespace zof::crypto::ige

#else

#include <cstdlib>

namespace zof::crypto::ige {

bool aesni_available() { return false; }

void aesni_blocks(const uint8_t*, uint8_t*, size_t, const uint8_t*, const uint8_t*, Dir) { std::abort(); }

bool aesni_sha_available() { return false; }

void aesni_decrypt_sha256(const uint8_t*, uint8_t*, size_t, const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*) {
  std::abort();
}

void shani_sha256(const std::span<const uint8_t>*, size_t, uint8_t*) { std::abort(); }

}  // namespace zof::crypto::ige

#endif
