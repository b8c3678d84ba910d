// The key exchange: pq factoring, DH parameter checks, the temporary AES key
// from the nonces, nonce hashes and the first server salt.
// https://core.telegram.org/mtproto/auth_key#presenting-proof-of-work-server-authentication
// https://core.telegram.org/mtproto/auth_key#dh-key-exchange-complete
// https://core.telegram.org/mtproto/security_guidelines#diffie-hellman-key-exchange
#include <openssl/bn.h>

#include <algorithm>
#include <iterator>
#include <cstring>
#include <mutex>
#include <numeric>
#include <vector>

#include "crypto/bignum.h"
#include "crypto/crypto.h"
#include "crypto/pq.h"

namespace zof::crypto {

// ---- pq --------------------------------------------------------------------------

namespace detail {
namespace {

uint64_t addmod(uint64_t a, uint64_t b, uint64_t m) {  // a, b < m
  return a >= m - b ? a - (m - b) : a + b;
}

uint64_t powmod(uint64_t base, uint64_t exp, uint64_t m, MulMod mul) {
  uint64_t r = 1 % m;
  base %= m;
  while (exp != 0) {
    if (exp & 1) r = mul(r, base, m);
    base = mul(base, base, m);
    exp >>= 1;
  }
  return r;
}

uint64_t absdiff(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

uint64_t isqrt(uint64_t n) {
  uint64_t r = 0;
  for (int bit = 31; bit >= 0; --bit) {
    uint64_t c = r | (uint64_t{1} << bit);
    if (c <= n / c) r = c;
  }
  return r;
}

// One run of Brent's cycle finding with x -> x^2 + c; gives a divisor of n
// (n itself when this c fails).
uint64_t brent(uint64_t n, uint64_t c, uint64_t y0, MulMod mul) {
  constexpr uint64_t kBatch = 128;  // differences multiplied before one gcd
  constexpr uint64_t kMaxRun = uint64_t{1} << 26;
  auto f = [&](uint64_t v) { return addmod(mul(v, v, n), c, n); };
  uint64_t y = y0, x = y0, ys = y0, q = 1, g = 1;
  for (uint64_t r = 1; g == 1 && r <= kMaxRun; r <<= 1) {
    x = y;
    for (uint64_t i = 0; i < r; ++i) y = f(y);
    for (uint64_t k = 0; k < r && g == 1; k += kBatch) {
      ys = y;
      uint64_t steps = std::min(kBatch, r - k);
      for (uint64_t i = 0; i < steps; ++i) {
        y = f(y);
        q = mul(q, absdiff(x, y), n);
      }
      g = std::gcd(q, n);
    }
  }
  if (g == n) {  // the batch overshot: step through it one value at a time
    for (uint64_t i = 0; i <= kBatch; ++i) {
      ys = f(ys);
      g = std::gcd(absdiff(x, ys), n);
      if (g != 1) break;
    }
  }
  return g == 1 ? n : g;
}

}  // namespace

uint64_t mulmod_portable(uint64_t a, uint64_t b, uint64_t m) {
  a %= m;
  b %= m;
  uint64_t r = 0;
  while (b != 0) {
    if (b & 1) r = addmod(r, a, m);
    a = addmod(a, a, m);
    b >>= 1;
  }
  return r;
}

uint64_t mulmod_fast(uint64_t a, uint64_t b, uint64_t m) {
#if defined(__SIZEOF_INT128__)
  return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b % m);
#else
  if ((a | b) >> 32 == 0) return (a * b) % m;  // fits in 64 bits
  return mulmod_portable(a, b, m);
#endif
}

bool is_prime_u64(uint64_t n, MulMod mul) {
  if (n < 2) return false;
  static const uint64_t kBases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  for (uint64_t p : kBases) {
    if (n % p == 0) return n == p;
  }
  uint64_t d = n - 1;
  int s = 0;
  while ((d & 1) == 0) {
    d >>= 1;
    ++s;
  }
  for (uint64_t a : kBases) {  // these bases decide every n < 3.3 * 10^24
    uint64_t x = powmod(a, d, n, mul);
    if (x == 1 || x == n - 1) continue;
    bool composite = true;
    for (int i = 1; i < s && composite; ++i) {
      x = mul(x, x, n);
      if (x == n - 1) composite = false;
    }
    if (composite) return false;
  }
  return true;
}

std::optional<std::pair<uint64_t, uint64_t>> factorize_u64(uint64_t n, MulMod mul) {
  if (n < 4 || is_prime_u64(n, mul)) return std::nullopt;
  uint64_t d = 0;
  if (n % 2 == 0) {
    d = 2;
  } else if (uint64_t s = isqrt(n); s * s == n) {
    d = s;
  } else {
    // Fixed starting points: the result does not depend on chance, and
    // some c in this range splits every product of two primes.
    for (uint64_t c = 1; c < 64 && (d == 0 || d == n); ++c) d = brent(n, c, 2, mul);
  }
  if (d == 0 || d == 1 || d == n) return std::nullopt;
  uint64_t p = d, q = n / d;
  if (p > q) std::swap(p, q);
  if (!is_prime_u64(p, mul) || !is_prime_u64(q, mul)) return std::nullopt;
  return std::make_pair(p, q);
}

}  // namespace detail

Result<std::pair<uint64_t, uint64_t>> factorize_pq(uint64_t pq) {
  auto r = detail::factorize_u64(pq, detail::mulmod_fast);
  if (!r) return Error::msg("factorize pq: " + std::to_string(pq) + " is not a product of two primes");
  return *r;
}

// ---- nonces ----------------------------------------------------------------------

AesKeyIv tmp_aes_key_iv(BytesView new_nonce, BytesView server_nonce) {
  Sha1 ns = sha1({new_nonce, server_nonce});
  Sha1 sn = sha1({server_nonce, new_nonce});
  Sha1 nn = sha1({new_nonce, new_nonce});
  AesKeyIv r{};
  // key = SHA1(new_nonce + server_nonce) + SHA1(server_nonce + new_nonce)[0:12]
  std::memcpy(r.key.data(), ns.data(), 20);
  std::memcpy(r.key.data() + 20, sn.data(), 12);
  // iv = SHA1(server_nonce + new_nonce)[12:20] + SHA1(new_nonce + new_nonce) + new_nonce[0:4]
  std::memcpy(r.iv.data(), sn.data() + 12, 8);
  std::memcpy(r.iv.data() + 8, nn.data(), 20);
  for (size_t i = 0; i < 4 && i < new_nonce.size(); ++i) r.iv[28 + i] = new_nonce[i];
  return r;
}

std::array<uint8_t, 16> new_nonce_hash(BytesView new_nonce, uint8_t n, const AuthKey& auth_key) {
  Sha1 key_hash = sha1(auth_key);
  const uint8_t tag[1] = {n};
  // auth_key_aux_hash: the high 64 bits (first 8 bytes) of SHA1(auth_key).
  Sha1 h = sha1({new_nonce, BytesView(tag, 1), BytesView(key_hash.data(), 8)});
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), h.data() + 4, 16);
  return out;
}

int64_t initial_salt(BytesView new_nonce, BytesView server_nonce) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    size_t k = static_cast<size_t>(i);
    uint8_t b = (k < new_nonce.size() ? new_nonce[k] : 0) ^
                (k < server_nonce.size() ? server_nonce[k] : 0);
    v = (v << 8) | b;
  }
  return static_cast<int64_t>(v);
}

// ---- DH --------------------------------------------------------------------------

bool detail::is_safe_prime_2048(BytesView p_bytes) {
  Bn p = bn_from(p_bytes);
  if (BN_num_bits(p.get()) != 2048) return false;
  auto ctx = bn_ctx();
  if (BN_check_prime(p.get(), ctx.get(), nullptr) != 1) return false;
  Bn half = bn_new();
  if (!BN_rshift1(half.get(), p.get())) bn_fail("BN_rshift1");  // (p-1)/2 for odd p
  return BN_check_prime(half.get(), ctx.get(), nullptr) == 1;
}

namespace {

// Telegram's current DH prime (big-endian). Its safety is proven by the
// tests with the full check (detail::is_safe_prime_2048), so that clients,
// slow ARM boards especially, need not repeat that work at every start.
constexpr uint8_t kTelegramDhPrime[256] = {
    0xC7, 0x1C, 0xAE, 0xB9, 0xC6, 0xB1, 0xC9, 0x04, 0x8E, 0x6C, 0x52, 0x2F, 0x70, 0xF1, 0x3F, 0x73,
    0x98, 0x0D, 0x40, 0x23, 0x8E, 0x3E, 0x21, 0xC1, 0x49, 0x34, 0xD0, 0x37, 0x56, 0x3D, 0x93, 0x0F,
    0x48, 0x19, 0x8A, 0x0A, 0xA7, 0xC1, 0x40, 0x58, 0x22, 0x94, 0x93, 0xD2, 0x25, 0x30, 0xF4, 0xDB,
    0xFA, 0x33, 0x6F, 0x6E, 0x0A, 0xC9, 0x25, 0x13, 0x95, 0x43, 0xAE, 0xD4, 0x4C, 0xCE, 0x7C, 0x37,
    0x20, 0xFD, 0x51, 0xF6, 0x94, 0x58, 0x70, 0x5A, 0xC6, 0x8C, 0xD4, 0xFE, 0x6B, 0x6B, 0x13, 0xAB,
    0xDC, 0x97, 0x46, 0x51, 0x29, 0x69, 0x32, 0x84, 0x54, 0xF1, 0x8F, 0xAF, 0x8C, 0x59, 0x5F, 0x64,
    0x24, 0x77, 0xFE, 0x96, 0xBB, 0x2A, 0x94, 0x1D, 0x5B, 0xCD, 0x1D, 0x4A, 0xC8, 0xCC, 0x49, 0x88,
    0x07, 0x08, 0xFA, 0x9B, 0x37, 0x8E, 0x3C, 0x4F, 0x3A, 0x90, 0x60, 0xBE, 0xE6, 0x7C, 0xF9, 0xA4,
    0xA4, 0xA6, 0x95, 0x81, 0x10, 0x51, 0x90, 0x7E, 0x16, 0x27, 0x53, 0xB5, 0x6B, 0x0F, 0x6B, 0x41,
    0x0D, 0xBA, 0x74, 0xD8, 0xA8, 0x4B, 0x2A, 0x14, 0xB3, 0x14, 0x4E, 0x0E, 0xF1, 0x28, 0x47, 0x54,
    0xFD, 0x17, 0xED, 0x95, 0x0D, 0x59, 0x65, 0xB4, 0xB9, 0xDD, 0x46, 0x58, 0x2D, 0xB1, 0x17, 0x8D,
    0x16, 0x9C, 0x6B, 0xC4, 0x65, 0xB0, 0xD6, 0xFF, 0x9C, 0xA3, 0x92, 0x8F, 0xEF, 0x5B, 0x9A, 0xE4,
    0xE4, 0x18, 0xFC, 0x15, 0xE8, 0x3E, 0xBE, 0xA0, 0xF8, 0x7F, 0xA9, 0xFF, 0x5E, 0xED, 0x70, 0x05,
    0x0D, 0xED, 0x28, 0x49, 0xF4, 0x7B, 0xF9, 0x59, 0xD9, 0x56, 0x85, 0x0C, 0xE9, 0x29, 0x85, 0x1F,
    0x0D, 0x81, 0x15, 0xF6, 0x35, 0xB1, 0x05, 0xEE, 0x2E, 0x4E, 0x15, 0xD0, 0x4B, 0x24, 0x54, 0xBF,
    0x6F, 0x4F, 0xAD, 0xF0, 0x34, 0xB1, 0x04, 0x03, 0x11, 0x9C, 0xD8, 0xE3, 0xB9, 0x2F, 0xCC, 0x5B,
};

// Safe primes known to this process: Telegram's, and each one proven since.
class KnownPrimes {
 public:
  KnownPrimes() { primes_.emplace_back(std::begin(kTelegramDhPrime), std::end(kTelegramDhPrime)); }
  bool contains(BytesView p) {
    std::lock_guard lock(mu_);
    return std::any_of(primes_.begin(), primes_.end(),
                       [&](const Bytes& k) { return std::equal(k.begin(), k.end(), p.begin(), p.end()); });
  }
  void add(BytesView p) {
    std::lock_guard lock(mu_);
    if (primes_.size() >= kMax) primes_.erase(primes_.begin() + 1);  // Telegram's stays
    primes_.emplace_back(p.begin(), p.end());
  }

 private:
  static constexpr size_t kMax = 8;
  std::mutex mu_;
  std::vector<Bytes> primes_;
};

KnownPrimes& known_primes() {
  static KnownPrimes k;
  return k;
}

BytesView strip_zeros(BytesView b) {
  size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  return b.subspan(i);
}

// g generates the subgroup of order (p-1)/2 exactly when g is a quadratic
// residue mod p; by quadratic reciprocity that is a condition on p mod 4g.
bool generator_fits(const BIGNUM* p, int32_t g) {
  auto mod = [&](unsigned long w) { return static_cast<unsigned long>(BN_mod_word(p, w)); };
  switch (g) {
    case 2: return mod(8) == 7;
    case 3: return mod(3) == 2;
    case 4: return true;
    case 5: { auto r = mod(5); return r == 1 || r == 4; }
    case 6: { auto r = mod(24); return r == 19 || r == 23; }
    case 7: { auto r = mod(7); return r == 3 || r == 5 || r == 6; }
    default: return false;
  }
}

}  // namespace

namespace {
// Built by appending: GCC 12 warns falsely (-Wrestrict) on "literal" + string.
Error generator_error(int32_t g, std::string_view what) {
  std::string m = "DH check: g = ";
  m += std::to_string(g);
  m += what;
  return Error::msg(std::move(m));
}
}  // namespace

Error check_dh_params(BytesView dh_prime, int32_t g) {
  if (g < 2 || g > 7) return generator_error(g, " is not in 2..7");
  BytesView pb = strip_zeros(dh_prime);
  detail::Bn p = detail::bn_from(pb);
  if (BN_num_bits(p.get()) != 2048) return Error::msg("DH check: dh_prime is not a 2048-bit number");
  if (!generator_fits(p.get(), g)) {
    return generator_error(g, " does not generate the prime-order subgroup");
  }
  if (known_primes().contains(pb)) return Error();
  if (!detail::is_safe_prime_2048(pb)) return Error::msg("DH check: dh_prime is not a safe prime");
  known_primes().add(pb);
  return Error();
}

Error check_dh_value(BytesView value, BytesView dh_prime) {
  detail::Bn v = detail::bn_from(value);
  detail::Bn p = detail::bn_from(dh_prime);
  if (!detail::dh_value_in_range(v.get(), p.get())) {
    return Error::msg("DH check: value out of the safe range");
  }
  return Error();
}

Bytes mod_exp(BytesView base, BytesView exp, BytesView mod) {
  detail::Bn m = detail::bn_from(mod);
  if (BN_is_zero(m.get())) return {};
  detail::Bn b = detail::bn_from(base);
  detail::Bn e = detail::bn_from(exp);
  detail::Bn r = detail::bn_new();
  auto ctx = detail::bn_ctx();
  if (!BN_nnmod(b.get(), b.get(), m.get(), ctx.get())) detail::bn_fail("BN_nnmod");
  // Exponents here are secrets (DH and SRP); use the constant-time ladder
  // when the modulus allows it (odd).
  int ok = BN_is_odd(m.get())
               ? BN_mod_exp_mont_consttime(r.get(), b.get(), e.get(), m.get(), ctx.get(), nullptr)
               : BN_mod_exp(r.get(), b.get(), e.get(), m.get(), ctx.get());
  if (!ok) detail::bn_fail("BN_mod_exp");
  return detail::bn_to_bytes(r.get(), mod.size());
}

}  // namespace zof::crypto
