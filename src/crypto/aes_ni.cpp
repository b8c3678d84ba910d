// AES-256-IGE on the AES-NI instructions of x86 processors. The functions
// that use them are compiled for the "aes" target alone, so the rest of the
// binary still runs on a processor without them; callers check
// aesni_available() first. Elsewhere (ARMv7) this unit offers nothing and
// the OpenSSL engine is used.
#include "crypto/aes_ige.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <cstring>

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

ZOF_AES_TARGET inline __m128i encrypt_block(__m128i x, const __m128i* k) {
  x = _mm_xor_si128(x, k[0]);
  for (int r = 1; r < 14; ++r) x = _mm_aesenc_si128(x, k[r]);
  return _mm_aesenclast_si128(x, k[14]);
}

ZOF_AES_TARGET inline __m128i decrypt_block(__m128i x, const __m128i* k) {
  x = _mm_xor_si128(x, k[0]);
  for (int r = 1; r < 14; ++r) x = _mm_aesdec_si128(x, k[r]);
  return _mm_aesdeclast_si128(x, k[14]);
}

// Overwrites round keys in a way the compiler keeps.
void wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
}

// Encryption: c_i = E(p_i ^ c_{i-1}) ^ p_{i-1}. Decryption: p_i = D(c_i ^
// p_{i-1}) ^ c_{i-1}. In both, `before` is XORed in ahead of the cipher and
// `after` behind it; each step's output becomes the next `before` and its
// input the next `after`. Each block is loaded before the previous output is
// stored, so `out` may equal `in`.
ZOF_AES_TARGET void ige(const uint8_t* in, uint8_t* out, size_t n, const uint8_t key[32], const uint8_t iv[32],
                        Dir dir) {
  alignas(16) __m128i rk[15];
  expand_key(key, rk);
  const __m128i ivc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
  const __m128i ivp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv + 16));
  if (dir == Dir::Encrypt) {
    __m128i before = ivc, after = ivp;
    for (size_t off = 0; off < n; off += 16) {
      __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + off));
      __m128i c = _mm_xor_si128(encrypt_block(_mm_xor_si128(p, before), rk), after);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + off), c);
      before = c;
      after = p;
    }
  } else {
    alignas(16) __m128i dk[15];
    invert_key(rk, dk);
    __m128i before = ivp, after = ivc;
    for (size_t off = 0; off < n; off += 16) {
      __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + off));
      __m128i p = _mm_xor_si128(decrypt_block(_mm_xor_si128(c, before), dk), after);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + off), p);
      before = p;
      after = c;
    }
    wipe(dk, sizeof dk);
  }
  wipe(rk, sizeof rk);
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

}  // namespace zof::crypto::ige

#else

#include <cstdlib>

namespace zof::crypto::ige {

bool aesni_available() { return false; }

void aesni_blocks(const uint8_t*, uint8_t*, size_t, const uint8_t*, const uint8_t*, Dir) { std::abort(); }

}  // namespace zof::crypto::ige

#endif
