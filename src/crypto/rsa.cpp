// RSA keys, raw RSA and the RSA_PAD scheme of the key exchange.
// https://core.telegram.org/mtproto/auth_key#41-rsa-paddata-server-public-key-mentioned-above-is-implemented-as-follows
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "base/wire.h"
#include "crypto/bignum.h"
#include "crypto/crypto.h"

namespace zof::crypto {
namespace {

using detail::Bn;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* c) const { OSSL_DECODER_CTX_free(c); }
};
struct EncoderFree {
  void operator()(OSSL_ENCODER_CTX* c) const { OSSL_ENCODER_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// The key Telegram's production data centres use (PKCS#1).
constexpr std::string_view kProductionKeyPem =
    "-----BEGIN RSA PUBLIC KEY-----\n"
    "MIIBCgKCAQEA6LszBcC1LGzyr992NzE0ieY+BSaOW622Aa9Bd4ZHLl+TuFQ4lo4g\n"
    "5nKaMBwK/BIb9xUfg0Q29/2mgIR6Zr9krM7HjuIcCzFvDtr+L0GQjae9H0pRB2OO\n"
    "62cECs5HKhT5DZ98K33vmWiLowc621dQuwKWSQKjWf50XYFw42h21P2KXUGyp2y/\n"
    "+aEyZ+uVgLLQbRA1dEjSDZ2iGRy12Mk5gpYc397aYp438fsJoHIgJ2lgMv5h7WY9\n"
    "t6N/byY9Nw9p21Og3AoXSL2q/2IJ1WRUhebgAdGVMlV1fkuOQoEzR7EdpqtQD9Cs\n"
    "5+bfo3Nhmcyvk5ftB0WkJ9z6bNZ7yxrP8wIDAQAB\n"
    "-----END RSA PUBLIC KEY-----\n";

constexpr size_t kRsaBytes = 256;

Bio mem_bio(std::string_view text) {
  Bio b(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!b) detail::bn_fail("BIO_new_mem_buf");
  return b;
}

std::string bio_text(BIO* b) {
  char* data = nullptr;
  long len = BIO_get_mem_data(b, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

Bytes pkey_bn_param(const EVP_PKEY* k, const char* name) {
  BIGNUM* raw = nullptr;
  if (!EVP_PKEY_get_bn_param(k, name, &raw)) return {};
  Bn v(raw);
  return detail::bn_to_bytes(v.get());
}

}  // namespace

// ---- public key ----------------------------------------------------------------

RsaPublicKey RsaPublicKey::from_n_e(Bytes n, Bytes e) {
  // Leading zero bytes are not part of the TL form of the numbers.
  auto strip = [](Bytes& b) {
    auto it = std::find_if(b.begin(), b.end(), [](uint8_t c) { return c != 0; });
    b.erase(b.begin(), it);
  };
  strip(n);
  strip(e);
  RsaPublicKey k;
  k.n_ = std::move(n);
  k.e_ = std::move(e);
  Bytes tl;
  // Numbers too long for TL (from_pem refuses them) keep fingerprint 0.
  if (!wire::put_bytes(tl, k.n_) || !wire::put_bytes(tl, k.e_)) return k;
  Sha1 h = sha1(tl);
  uint64_t fp = 0;
  for (int i = 19; i >= 12; --i) fp = (fp << 8) | h[static_cast<size_t>(i)];
  k.fp_ = fp;
  return k;
}

Result<RsaPublicKey> RsaPublicKey::from_pem(std::string_view pem) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> dctx(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "PEM", nullptr, "RSA", OSSL_KEYMGMT_SELECT_PUBLIC_KEY, nullptr, nullptr));
  if (!dctx) return Error::msg("read RSA public key: no decoder");
  Bio bio = mem_bio(pem);
  if (!OSSL_DECODER_from_bio(dctx.get(), bio.get()) || raw == nullptr) {
    return Error::msg("read RSA public key: not an RSA public key in PEM form");
  }
  Pkey key(raw);
  Bytes n = pkey_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N);
  Bytes e = pkey_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E);
  if (n.empty() || e.empty()) return Error::msg("read RSA public key: missing modulus or exponent");
  if (n.size() > wire::kMaxTlBytes || e.size() > wire::kMaxTlBytes)
    return Error::msg("read RSA public key: modulus or exponent too long");
  return from_n_e(std::move(n), std::move(e));
}

uint64_t RsaPublicKey::fingerprint() const { return fp_; }
const Bytes& RsaPublicKey::n() const { return n_; }
const Bytes& RsaPublicKey::e() const { return e_; }

const RsaPublicKey& RsaPublicKey::telegram_production() {
  static const RsaPublicKey key = [] {
    auto k = from_pem(kProductionKeyPem);
    if (!k) fatal("crypto: the built-in Telegram public key does not parse");
    return std::move(k).value();
  }();
  return key;
}

Bytes rsa_encrypt_raw(const RsaPublicKey& key, BytesView m256) {
  auto ctx = detail::bn_ctx();
  Bn m = detail::bn_from(m256);
  Bn n = detail::bn_from(key.n());
  Bn e = detail::bn_from(key.e());
  Bn c = detail::bn_new();
  if (BN_is_zero(n.get()) || !BN_mod_exp(c.get(), m.get(), e.get(), n.get(), ctx.get())) return {};
  return detail::bn_to_bytes(c.get(), key.n().size());
}

// ---- private key ---------------------------------------------------------------

struct RsaPrivateKey::Impl {
  Pkey key;
};

Result<RsaPrivateKey> RsaPrivateKey::generate(int bits) {
  if (bits < 1024 || bits > 8192) return Error::msg("generate RSA key: unsupported size");
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  if (raw == nullptr) return Error::msg("generate RSA key: OpenSSL failed");
  RsaPrivateKey k;
  k.impl_ = std::make_shared<Impl>(Impl{Pkey(raw)});
  return k;
}

Result<RsaPrivateKey> RsaPrivateKey::from_pem(std::string_view pem) {
  Bio bio = mem_bio(pem);
  EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (raw == nullptr) return Error::msg("read RSA private key: not a private key in PEM form");
  Pkey key(raw);
  if (!EVP_PKEY_is_a(key.get(), "RSA")) return Error::msg("read RSA private key: not an RSA key");
  RsaPrivateKey k;
  k.impl_ = std::make_shared<Impl>(Impl{std::move(key)});
  return k;
}

std::string RsaPrivateKey::to_pem() const {
  if (!impl_) return {};
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) detail::bn_fail("BIO_new");
  if (!PEM_write_bio_PrivateKey(bio.get(), impl_->key.get(), nullptr, nullptr, 0, nullptr,
                                nullptr)) {
    return {};
  }
  return bio_text(bio.get());
}

std::string RsaPrivateKey::public_pem() const {
  if (!impl_) return {};
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree> ectx(OSSL_ENCODER_CTX_new_for_pkey(
      impl_->key.get(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "PEM", "type-specific", nullptr));
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) detail::bn_fail("BIO_new");
  if (!ectx || !OSSL_ENCODER_to_bio(ectx.get(), bio.get())) return {};
  return bio_text(bio.get());
}

RsaPublicKey RsaPrivateKey::public_key() const {
  if (!impl_) return RsaPublicKey::from_n_e({}, {});
  return RsaPublicKey::from_n_e(pkey_bn_param(impl_->key.get(), OSSL_PKEY_PARAM_RSA_N),
                                pkey_bn_param(impl_->key.get(), OSSL_PKEY_PARAM_RSA_E));
}

Result<Bytes> RsaPrivateKey::decrypt_raw(BytesView c) const {
  if (!impl_) return Error::msg("RSA decrypt: no key");
  const size_t size = static_cast<size_t>(EVP_PKEY_get_size(impl_->key.get()));
  if (c.size() != size) return Error::msg("RSA decrypt: wrong input length");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0) {
    return Error::msg("RSA decrypt: OpenSSL setup failed");
  }
  Bytes out(size);
  size_t outlen = out.size();
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &outlen, c.data(), c.size()) <= 0) {
    return Error::msg("RSA decrypt: input not below the modulus");
  }
  if (outlen < size) {  // keep the fixed width, leading zeros included
    std::memmove(out.data() + (size - outlen), out.data(), outlen);
    std::memset(out.data(), 0, size - outlen);
  }
  return out;
}

// ---- RSA_PAD -------------------------------------------------------------------

namespace {

constexpr size_t kPaddedData = 192;
constexpr size_t kMaxData = 144;

// One attempt with one temp key; empty when key_aes_encrypted >= n.
Bytes rsa_pad_attempt(const RsaPublicKey& key, BytesView data_with_padding, BytesView temp_key) {
  Bytes data_with_hash(data_with_padding.rbegin(), data_with_padding.rend());
  Sha256 h = sha256({temp_key, data_with_padding});
  data_with_hash.insert(data_with_hash.end(), h.begin(), h.end());
  static const uint8_t zero_iv[32] = {};
  Bytes aes_encrypted = aes_ige_encrypt(data_with_hash, temp_key, zero_iv);
  Sha256 ah = sha256(aes_encrypted);
  Bytes key_aes_encrypted(temp_key.begin(), temp_key.end());
  for (size_t i = 0; i < 32; ++i) key_aes_encrypted[i] ^= ah[i];
  key_aes_encrypted.insert(key_aes_encrypted.end(), aes_encrypted.begin(), aes_encrypted.end());
  // Both are 256-byte big-endian numbers, so byte order compares them.
  if (!std::lexicographical_compare(key_aes_encrypted.begin(), key_aes_encrypted.end(),
                                    key.n().begin(), key.n().end())) {
    return {};
  }
  return rsa_encrypt_raw(key, key_aes_encrypted);
}

}  // namespace

Bytes rsa_pad_encrypt_with(const RsaPublicKey& key, BytesView data, BytesView source) {
  if (data.size() > kMaxData || key.n().size() != kRsaBytes) return {};
  const size_t pad = kPaddedData - data.size();
  if (source.size() < pad + 32) return {};
  Bytes data_with_padding(data.begin(), data.end());
  data_with_padding.insert(data_with_padding.end(), source.begin(), source.begin() + pad);
  for (size_t pos = pad; pos + 32 <= source.size(); pos += 32) {
    Bytes out = rsa_pad_attempt(key, data_with_padding, source.subspan(pos, 32));
    if (!out.empty()) return out;
  }
  return {};
}

Bytes rsa_pad_encrypt(const RsaPublicKey& key, BytesView data) {
  if (data.size() > kMaxData || key.n().size() != kRsaBytes) return {};
  Bytes data_with_padding(data.begin(), data.end());
  Bytes pad = random_bytes(kPaddedData - data.size());
  data_with_padding.insert(data_with_padding.end(), pad.begin(), pad.end());
  // Each attempt succeeds with probability n / 2^2048 (above 1/2 for a
  // 2048-bit modulus), so the bound is never reached in practice.
  for (int attempt = 0; attempt < 256; ++attempt) {
    Bytes temp_key = random_bytes(32);
    Bytes out = rsa_pad_attempt(key, data_with_padding, temp_key);
    OPENSSL_cleanse(temp_key.data(), temp_key.size());
    if (!out.empty()) return out;
  }
  return {};
}

Result<Bytes> rsa_pad_decrypt(const RsaPrivateKey& key, BytesView encrypted256) {
  if (encrypted256.size() != kRsaBytes) return Error::msg("RSA_PAD: encrypted data is not 256 bytes");
  auto m = key.decrypt_raw(encrypted256);
  if (!m) return m.error().wrap("RSA_PAD");
  const Bytes& kae = *m;
  if (kae.size() != kRsaBytes) return Error::msg("RSA_PAD: the key is not 2048 bits");
  BytesView aes_encrypted(kae.data() + 32, kae.size() - 32);
  Sha256 ah = sha256(aes_encrypted);
  uint8_t temp_key[32];
  for (size_t i = 0; i < 32; ++i) temp_key[i] = kae[i] ^ ah[i];
  static const uint8_t zero_iv[32] = {};
  Bytes data_with_hash = aes_ige_decrypt(aes_encrypted, temp_key, zero_iv);
  Bytes data_with_padding(data_with_hash.rend() - kPaddedData, data_with_hash.rend());
  Sha256 h = sha256({BytesView(temp_key, 32), data_with_padding});
  OPENSSL_cleanse(temp_key, sizeof temp_key);
  if (CRYPTO_memcmp(h.data(), data_with_hash.data() + kPaddedData, 32) != 0) {
    return Error::msg("RSA_PAD: hash mismatch");
  }
  return data_with_padding;
}

}  // namespace zof::crypto
