// Two-step verification: SRP with
// passwordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow.
// Numbers enter the hashes big-endian and padded to 2048 bits.
// https://core.telegram.org/api/srp
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "crypto/bignum.h"
#include "crypto/crypto.h"

namespace zof::crypto {
namespace {

using detail::Bn;
constexpr size_t kNum = 256;
constexpr int kPbkdf2Iterations = 100000;

Bytes pad(const BIGNUM* v) { return detail::bn_to_bytes(v, kNum); }

Bytes pad(BytesView b) {
  Bn v = detail::bn_from(b);
  return pad(v.get());
}

Bytes to_bytes(const Sha256& h) { return Bytes(h.begin(), h.end()); }

// SH(data, salt) = H(salt | data | salt)
Sha256 salted(BytesView data, BytesView salt) { return sha256({salt, data, salt}); }

// k = H(p | g)
Bn srp_k(BytesView p_padded, BytesView g_padded) {
  return detail::bn_from(sha256({p_padded, g_padded}));
}

// M1 = H(H(p) xor H(g) | H(salt1) | H(salt2) | g_a | g_b | k_a)
Sha256 srp_m1(BytesView p_padded, BytesView g_padded, BytesView salt1, BytesView salt2,
              BytesView a_padded, BytesView b_padded, BytesView k_a) {
  Sha256 hp = sha256(p_padded);
  Sha256 hg = sha256(g_padded);
  for (size_t i = 0; i < hp.size(); ++i) hp[i] ^= hg[i];
  return sha256({hp, sha256(salt1), sha256(salt2), a_padded, b_padded, k_a});
}

void mod_exp_into(BIGNUM* r, const BIGNUM* b, const BIGNUM* e, const BIGNUM* m, BN_CTX* ctx) {
  if (!BN_mod_exp_mont_consttime(r, b, e, m, ctx, nullptr)) detail::bn_fail("BN_mod_exp");
}

}  // namespace

Bytes srp_password_hash(std::string_view password, BytesView salt1, BytesView salt2) {
  BytesView pw(reinterpret_cast<const uint8_t*>(password.data()), password.size());
  // PH1 = SH(SH(password, salt1), salt2)
  Sha256 ph1 = salted(salted(pw, salt1), salt2);
  // PH2 = SH(pbkdf2(sha512, PH1, salt1, 100000), salt2)
  uint8_t kdf[64];
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(ph1.data()), static_cast<int>(ph1.size()),
                        salt1.data(), static_cast<int>(salt1.size()), kPbkdf2Iterations,
                        EVP_sha512(), sizeof kdf, kdf) != 1) {
    detail::bn_fail("PKCS5_PBKDF2_HMAC");
  }
  Sha256 ph2 = salted(BytesView(kdf, sizeof kdf), salt2);
  OPENSSL_cleanse(kdf, sizeof kdf);
  OPENSSL_cleanse(ph1.data(), ph1.size());
  return to_bytes(ph2);
}

Result<SrpAnswer> srp_client(std::string_view password, const SrpParams& params, BytesView a_in) {
  if (Error e = check_dh_params(params.p, params.g); e.is_error()) return e.wrap("SRP");
  auto ctx = detail::bn_ctx();
  Bn p = detail::bn_from(params.p);
  Bn g = detail::bn_from_word(static_cast<unsigned long>(params.g));
  Bn B = detail::bn_from(params.srp_B);
  if (BN_is_zero(B.get()) || BN_cmp(B.get(), p.get()) >= 0) return Error::msg("SRP: srp_B out of range");

  const Bytes p_pad = pad(p.get());
  const Bytes g_pad = pad(g.get());
  const Bytes b_pad = pad(B.get());

  Bytes xb = srp_password_hash(password, params.salt1, params.salt2);
  Bn x = detail::bn_from(xb);
  OPENSSL_cleanse(xb.data(), xb.size());

  // t = (g_b - k * v) mod p, which is g^b when the server knows v.
  Bn v = detail::bn_new();
  mod_exp_into(v.get(), g.get(), x.get(), p.get(), ctx.get());
  Bn k = srp_k(p_pad, g_pad);
  Bn kv = detail::bn_new();
  if (!BN_mod_mul(kv.get(), k.get(), v.get(), p.get(), ctx.get())) detail::bn_fail("BN_mod_mul");
  Bn t = detail::bn_new();
  if (!BN_mod_sub(t.get(), B.get(), kv.get(), p.get(), ctx.get())) detail::bn_fail("BN_mod_sub");
  if (!detail::dh_value_in_range(t.get(), p.get())) return Error::msg("SRP: bad g_b");

  // a, A = g^a and u = H(A | B); a fresh a is drawn while A or u is unusable.
  Bn a, A = detail::bn_new(), u;
  Bytes a_pad;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 64) return Error::msg("SRP: no usable secret a");
    a = a_in.empty() ? detail::bn_from(random_bytes(kNum)) : detail::bn_from(a_in);
    mod_exp_into(A.get(), g.get(), a.get(), p.get(), ctx.get());
    bool good = detail::dh_value_in_range(A.get(), p.get());
    if (good) {
      a_pad = pad(A.get());
      u = detail::bn_from(sha256({a_pad, b_pad}));
      good = !BN_is_zero(u.get());
    }
    if (good) break;
    if (!a_in.empty()) return Error::msg("SRP: the given secret a gives an unsafe g_a");
  }

  // s_a = t^(a + u * x) mod p, k_a = H(s_a)
  Bn ux = detail::bn_new(), exp = detail::bn_new(), s = detail::bn_new();
  if (!BN_mul(ux.get(), u.get(), x.get(), ctx.get()) || !BN_add(exp.get(), a.get(), ux.get())) {
    detail::bn_fail("BN_mul");
  }
  mod_exp_into(s.get(), t.get(), exp.get(), p.get(), ctx.get());
  Bytes s_pad = pad(s.get());
  Sha256 k_a = sha256(s_pad);
  OPENSSL_cleanse(s_pad.data(), s_pad.size());

  SrpAnswer ans;
  ans.A = a_pad;
  ans.M1 = to_bytes(srp_m1(p_pad, g_pad, params.salt1, params.salt2, a_pad, b_pad, k_a));
  OPENSSL_cleanse(k_a.data(), k_a.size());
  return ans;
}

Bytes srp_verifier(BytesView ph2_x, int32_t g, BytesView p) {
  auto ctx = detail::bn_ctx();
  Bn pn = detail::bn_from(p);
  if (BN_is_zero(pn.get()) || !BN_is_odd(pn.get())) return {};
  Bn gn = detail::bn_from_word(static_cast<unsigned long>(g));
  Bn x = detail::bn_from(ph2_x);
  Bn v = detail::bn_new();
  mod_exp_into(v.get(), gn.get(), x.get(), pn.get(), ctx.get());
  return pad(v.get());
}

Bytes srp_server_B(BytesView v, BytesView b, int32_t g, BytesView p) {
  auto ctx = detail::bn_ctx();
  Bn pn = detail::bn_from(p);
  if (BN_is_zero(pn.get()) || !BN_is_odd(pn.get())) return {};
  Bn gn = detail::bn_from_word(static_cast<unsigned long>(g));
  Bn k = srp_k(pad(pn.get()), pad(gn.get()));
  Bn vn = detail::bn_from(v), bn = detail::bn_from(b);
  Bn kv = detail::bn_new(), gb = detail::bn_new(), B = detail::bn_new();
  if (!BN_mod_mul(kv.get(), k.get(), vn.get(), pn.get(), ctx.get())) detail::bn_fail("BN_mod_mul");
  mod_exp_into(gb.get(), gn.get(), bn.get(), pn.get(), ctx.get());
  if (!BN_mod_add(B.get(), kv.get(), gb.get(), pn.get(), ctx.get())) detail::bn_fail("BN_mod_add");
  return pad(B.get());
}

bool srp_server_check(BytesView v, BytesView b, BytesView B, int32_t g, BytesView p,
                      BytesView salt1, BytesView salt2, BytesView A, BytesView M1) {
  if (M1.size() != 32) return false;
  auto ctx = detail::bn_ctx();
  Bn pn = detail::bn_from(p);
  if (BN_is_zero(pn.get()) || !BN_is_odd(pn.get())) return false;
  Bn An = detail::bn_from(A);
  if (!detail::dh_value_in_range(An.get(), pn.get())) return false;
  Bn gn = detail::bn_from_word(static_cast<unsigned long>(g));
  const Bytes p_pad = pad(pn.get()), g_pad = pad(gn.get());
  const Bytes a_pad = pad(An.get()), b_pad = pad(B);
  Bn u = detail::bn_from(sha256({a_pad, b_pad}));
  if (BN_is_zero(u.get())) return false;
  // s_b = (g_a * v^u)^b mod p
  Bn vn = detail::bn_from(v), bn = detail::bn_from(b);
  Bn vu = detail::bn_new(), base = detail::bn_new(), s = detail::bn_new();
  mod_exp_into(vu.get(), vn.get(), u.get(), pn.get(), ctx.get());
  if (!BN_mod_mul(base.get(), An.get(), vu.get(), pn.get(), ctx.get())) detail::bn_fail("BN_mod_mul");
  mod_exp_into(s.get(), base.get(), bn.get(), pn.get(), ctx.get());
  Bytes s_pad = pad(s.get());
  Sha256 k_b = sha256(s_pad);
  Sha256 m2 = srp_m1(p_pad, g_pad, salt1, salt2, a_pad, b_pad, k_b);
  OPENSSL_cleanse(s_pad.data(), s_pad.size());
  return CRYPTO_memcmp(m2.data(), M1.data(), 32) == 0;
}

}  // namespace zof::crypto
