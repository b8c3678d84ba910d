// Hashes, the random source, AES-256-IGE and auth_key_id.
// https://core.telegram.org/mtproto/description#key-identifier-auth-key-id
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/log.h"
#include "crypto/aes_ige.h"
#include "crypto/crypto.h"

namespace zof::crypto {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The digests and the cipher are fetched from the provider once: an implicit
// fetch on every init is a large part of hashing a short message.
const EVP_MD* md_sha1() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  if (!md) fatal("crypto: SHA1 unavailable");
  return md;
}
const EVP_MD* md_sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md) fatal("crypto: SHA256 unavailable");
  return md;
}
const EVP_CIPHER* cipher_aes_256_ecb() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  if (!c) fatal("crypto: AES-256-ECB unavailable");
  return c;
}

template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, const BytesView* parts, size_t count) {
  // One context per thread, reinitialised for each digest.
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (!ctx || !EVP_DigestInit_ex(ctx.get(), md, nullptr)) fatal("crypto: digest init failed");
  for (size_t i = 0; i < count; ++i) {
    if (!parts[i].empty() && !EVP_DigestUpdate(ctx.get(), parts[i].data(), parts[i].size())) {
      fatal("crypto: digest update failed");
    }
  }
  if (!EVP_DigestFinal_ex(ctx.get(), out.data(), &len) || len != N) {
    fatal("crypto: digest final failed");
  }
  return out;
}

}  // namespace

namespace ige {

// IGE over single AES-256 blocks through OpenSSL. iv holds the previous
// ciphertext block (first half) and the previous plaintext block (second
// half), as Telegram and OpenSSL lay it out.
void openssl_blocks(const uint8_t* in_all, uint8_t* out_all, size_t n, const uint8_t key[32],
                    const uint8_t iv[32], Dir dir) {
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fatal("crypto: EVP_CIPHER_CTX_new failed");
  const int enc = dir == Dir::Encrypt ? 1 : 0;
  if (!EVP_CipherInit_ex(ctx.get(), cipher_aes_256_ecb(), nullptr, key, nullptr, enc) ||
      !EVP_CIPHER_CTX_set_padding(ctx.get(), 0)) {
    fatal("crypto: AES init failed");
  }
  // For encryption: c_i = E(p_i ^ c_{i-1}) ^ p_{i-1}.
  // For decryption: p_i = D(c_i ^ p_{i-1}) ^ c_{i-1}.
  // `chain_in` is the block XORed before the cipher, `chain_out` after it.
  uint8_t prev_c[16], prev_p[16];
  std::memcpy(prev_c, iv, 16);
  std::memcpy(prev_p, iv + 16, 16);
  uint8_t* chain_in = dir == Dir::Encrypt ? prev_c : prev_p;
  uint8_t* chain_out = dir == Dir::Encrypt ? prev_p : prev_c;

  uint8_t block[16], res[16];
  for (size_t off = 0; off < n; off += 16) {
    const uint8_t* in = in_all + off;
    for (int i = 0; i < 16; ++i) block[i] = in[i] ^ chain_in[i];
    // EVP_Cipher goes straight to the cipher: ECB has no state between blocks.
    if (EVP_Cipher(ctx.get(), res, block, 16) <= 0) fatal("crypto: AES block failed");
    for (int i = 0; i < 16; ++i) res[i] ^= chain_out[i];
    // The block just read becomes the "after" chain, the block just written
    // the "before" chain of the next step (read before `out` may overwrite it).
    std::memcpy(chain_out, in, 16);
    std::memcpy(out_all + off, res, 16);
    std::memcpy(chain_in, res, 16);
  }
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(res, sizeof res);
  OPENSSL_cleanse(prev_c, sizeof prev_c);
  OPENSSL_cleanse(prev_p, sizeof prev_p);
}

namespace {

using Engine = void (*)(const uint8_t*, uint8_t*, size_t, const uint8_t*, const uint8_t*, Dir);

// Without AES instructions: on 32-bit ARM, OpenSSL's AES block functions
// called straight, the very code its EVP layer runs there, without that
// layer's cost on every block. Elsewhere EVP, which on x86 with SSSE3 and on
// 64-bit ARM with NEON runs OpenSSL's vector-permute AES, constant-time,
// where its block functions are table-based.
#if defined(__arm__) && !defined(__aarch64__)
constexpr Engine kWithoutAesInstructions = &table_blocks;
#else
constexpr Engine kWithoutAesInstructions = &openssl_blocks;
#endif

// Chosen once, by what the processor offers.
Engine engine() {
  static const Engine e = aesni_available()   ? &aesni_blocks
                          : armv8_available() ? &armv8_blocks
                                              : kWithoutAesInstructions;
  return e;
}

}  // namespace

const char* engine_name() {
  const Engine e = engine();
  return e == &aesni_blocks ? "aes-ni" : e == &armv8_blocks ? "armv8" : "openssl";
}

DecryptSha256 fused_decrypt_sha256() {
  static const DecryptSha256 f = aesni_sha_available()   ? &aesni_decrypt_sha256
                                 : armv8_sha_available() ? &armv8_decrypt_sha256
                                                         : nullptr;
  return f;
}

Sha256Parts fast_sha256() {
  static const Sha256Parts f = aesni_sha_available()   ? &shani_sha256
                               : armv8_sha_available() ? &armv8_sha256
                                                       : nullptr;
  return f;
}

}  // namespace ige

namespace {

Bytes aes_ige(BytesView data, BytesView key32, BytesView iv32, ige::Dir dir) {
  if (key32.size() != 32 || iv32.size() != 32 || data.size() % 16 != 0) return {};
  Bytes out(data.size());
  aes_ige_into(std::span<uint8_t>(out), data, key32.data(), iv32.data(), dir == ige::Dir::Encrypt);
  return out;
}

}  // namespace

Sha1 sha1(BytesView data) { return digest<20>(md_sha1(), &data, 1); }
Sha1 sha1(std::initializer_list<BytesView> parts) { return digest<20>(md_sha1(), parts.begin(), parts.size()); }
Sha256 sha256(BytesView data) { return sha256({data}); }
Sha256 sha256(std::initializer_list<BytesView> parts) {
  // The short hashes of every message would spend most of their time in
  // OpenSSL's per-digest set-up; the SHA instructions need none.
  static const ige::Sha256Parts fast = ige::fast_sha256();
  if (!fast) return digest<32>(md_sha256(), parts.begin(), parts.size());
  Sha256 out;
  fast(parts.begin(), parts.size(), out.data());
  return out;
}

namespace ige {

void openssl_sha256(const std::span<const uint8_t>* parts, size_t count, uint8_t digest_out[32]) {
  Sha256 h = digest<32>(md_sha256(), parts, count);
  std::memcpy(digest_out, h.data(), h.size());
}

}  // namespace ige

// Straight from the kernel's generator: no user-space generator to seed and
// keep in memory, and nothing to reseed after a fork.
void random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fatal("crypto: the random number generator failed");
    done += static_cast<size_t>(n);
  }
}

Bytes random_bytes(size_t n) {
  Bytes out(n);
  random_bytes(std::span<uint8_t>(out));
  return out;
}

Sha256 hmac_sha256(BytesView key, std::initializer_list<BytesView> parts) {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) fatal("crypto: HMAC unavailable");
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac), EVP_MAC_CTX_free);
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0), OSSL_PARAM_END};
  if (!ctx || !EVP_MAC_init(ctx.get(), key.data(), key.size(), params)) fatal("crypto: HMAC init failed");
  for (BytesView p : parts) {
    if (!p.empty() && !EVP_MAC_update(ctx.get(), p.data(), p.size())) fatal("crypto: HMAC update failed");
  }
  Sha256 out{};
  size_t len = 0;
  if (!EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) || len != out.size()) fatal("crypto: HMAC final failed");
  return out;
}

AesCtr::AesCtr() = default;

AesCtr::AesCtr(BytesView key32, BytesView iv16) {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  if (!cipher) fatal("crypto: AES-256-CTR unavailable");
  if (key32.size() != 32 || iv16.size() != 16) fatal("crypto: AES-CTR wants a 32-byte key and a 16-byte IV");
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c || !EVP_EncryptInit_ex(c, cipher, nullptr, key32.data(), iv16.data())) fatal("crypto: AES-CTR init failed");
  ctx_ = c;
}

AesCtr::~AesCtr() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

AesCtr::AesCtr(AesCtr&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }

AesCtr& AesCtr::operator=(AesCtr&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
    ctx_ = o.ctx_;
    o.ctx_ = nullptr;
  }
  return *this;
}

void AesCtr::apply(std::span<uint8_t> data) {
  if (!ctx_) fatal("crypto: AES-CTR used before its key was set");
  size_t done = 0;
  while (done < data.size()) {
    int chunk = static_cast<int>(std::min<size_t>(data.size() - done, 1 << 30));
    int len = 0;
    if (!EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), data.data() + done, &len, data.data() + done, chunk) ||
        len != chunk)
      fatal("crypto: AES-CTR failed");
    done += static_cast<size_t>(chunk);
  }
}

std::array<uint8_t, 32> x25519_random_public_key() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr),
                                                                 EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &key) <= 0) fatal("crypto: X25519 failed");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> hold(key, EVP_PKEY_free);
  std::array<uint8_t, 32> out{};
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) <= 0 || len != out.size()) fatal("crypto: X25519 failed");
  return out;
}

Bytes aes_ige_encrypt(BytesView data, BytesView key32, BytesView iv32) {
  return aes_ige(data, key32, iv32, ige::Dir::Encrypt);
}

Bytes aes_ige_decrypt(BytesView data, BytesView key32, BytesView iv32) {
  return aes_ige(data, key32, iv32, ige::Dir::Decrypt);
}

void aes_ige_into(std::span<uint8_t> out, BytesView in, const uint8_t* key32, const uint8_t* iv32, bool encrypt) {
  if (in.empty()) return;
  ige::engine()(in.data(), out.data(), in.size(), key32, iv32, encrypt ? ige::Dir::Encrypt : ige::Dir::Decrypt);
}

std::array<uint8_t, 8> auth_key_id_bytes(BytesView auth_key) {
  Sha1 h = sha1(auth_key);
  std::array<uint8_t, 8> id{};
  std::memcpy(id.data(), h.data() + 12, 8);
  return id;
}

uint64_t auth_key_id(BytesView auth_key) {
  auto b = auth_key_id_bytes(auth_key);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<size_t>(i)];
  return v;
}

}  // namespace zof::crypto
