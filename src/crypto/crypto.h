// MTProto 2.0 cryptography on OpenSSL 3: hashes, AES-256-IGE, RSA_PAD,
// DH checks, pq factoring, key derivations, message encryption and the SRP of
// two-step verification. Both the client side and the server side of each
// step are here; the test server uses the latter.
// https://core.telegram.org/mtproto/description
// https://core.telegram.org/mtproto/auth_key
// https://core.telegram.org/mtproto/security_guidelines
// https://core.telegram.org/api/srp
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace zof::crypto {

using zof::Bytes;
using zof::BytesView;
using Sha1 = std::array<uint8_t, 20>;
using Sha256 = std::array<uint8_t, 32>;
using AuthKey = std::array<uint8_t, 256>;

// ---- primitives ---------------------------------------------------------------

Sha1 sha1(BytesView data);
Sha1 sha1(std::initializer_list<BytesView> parts);
Sha256 sha256(BytesView data);
Sha256 sha256(std::initializer_list<BytesView> parts);
void random_bytes(std::span<uint8_t> out);  // CSPRNG
Bytes random_bytes(size_t n);

// HMAC-SHA256 of the parts, in order, under `key`.
Sha256 hmac_sha256(BytesView key, std::initializer_list<BytesView> parts);

// AES-256-CTR as a running stream: each apply() goes on where the last one
// stopped, so a byte stream is processed in pieces of any size. The counter
// is the 16-byte IV read as one big-endian number.
class AesCtr {
 public:
  AesCtr();
  ~AesCtr();
  AesCtr(AesCtr&& o) noexcept;
  AesCtr& operator=(AesCtr&& o) noexcept;
  AesCtr(const AesCtr&) = delete;
  AesCtr& operator=(const AesCtr&) = delete;
  AesCtr(BytesView key32, BytesView iv16);
  // XORs the key stream over `data` in place.
  void apply(std::span<uint8_t> data);

 private:
  void* ctx_ = nullptr;  // EVP_CIPHER_CTX
};

// A fresh X25519 public key (the private half is thrown away): for a TLS
// hello that must look like one a browser sends.
std::array<uint8_t, 32> x25519_random_public_key();

// AES-256 in Telegram's IGE mode; data length must be a multiple of 16.
// The iv holds the previous ciphertext block, then the previous plaintext
// block. Gives an empty result when a length is wrong.
Bytes aes_ige_encrypt(BytesView data, BytesView key32, BytesView iv32);
Bytes aes_ige_decrypt(BytesView data, BytesView key32, BytesView iv32);

// auth_key_id: the low 64 bits of SHA-1(key), i.e. its last 8 bytes read as
// a little-endian integer (how it appears on the wire).
uint64_t auth_key_id(BytesView auth_key);
std::array<uint8_t, 8> auth_key_id_bytes(BytesView auth_key);

// ---- RSA ------------------------------------------------------------------------

class RsaPublicKey {
 public:
  // Reads "-----BEGIN RSA PUBLIC KEY-----" (PKCS#1) or "BEGIN PUBLIC KEY" PEM.
  static Result<RsaPublicKey> from_pem(std::string_view pem);
  // Low 64 bits of SHA-1 of TL bytes(n) + TL bytes(e), as a little-endian int.
  uint64_t fingerprint() const;
  const Bytes& n() const;  // big-endian modulus
  const Bytes& e() const;
  // The production key of Telegram's data centres.
  static const RsaPublicKey& telegram_production();
  // A key from its big-endian modulus and exponent.
  static RsaPublicKey from_n_e(Bytes n, Bytes e);

 private:
  Bytes n_, e_;
  uint64_t fp_ = 0;
};

class RsaPrivateKey {
 public:
  static Result<RsaPrivateKey> generate(int bits = 2048);
  static Result<RsaPrivateKey> from_pem(std::string_view pem);
  std::string to_pem() const;                 // private key PEM
  std::string public_pem() const;             // "BEGIN RSA PUBLIC KEY" PEM
  RsaPublicKey public_key() const;
  // Raw RSA: m = c^d mod n (256 bytes in, 256 out).
  Result<Bytes> decrypt_raw(BytesView c256) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Raw RSA with the public key: c = m^e mod n, 256-byte big-endian output.
Bytes rsa_encrypt_raw(const RsaPublicKey& key, BytesView m256);

// RSA_PAD of MTProto's key exchange: encrypts `data` (at most 144 bytes, the
// serialized p_q_inner_data_dc) with random padding. The variant with a fixed
// random source (192 - len bytes of padding + 32 bytes temp key, retried
// while the result >= n) exists for known-answer tests. Both give an empty
// result for data over 144 bytes, a key that is not 2048 bits, or (the
// fixed variant) a source whose temp keys run out.
// https://core.telegram.org/mtproto/auth_key#41-rsa-paddata-server-public-key-mentioned-above-is-implemented-as-follows
Bytes rsa_pad_encrypt(const RsaPublicKey& key, BytesView data);
Bytes rsa_pad_encrypt_with(const RsaPublicKey& key, BytesView data, BytesView padding_and_temp_keys);
// Server side: undoes RSA_PAD and gives the data with its padding (192 bytes).
Result<Bytes> rsa_pad_decrypt(const RsaPrivateKey& key, BytesView encrypted256);

// ---- key exchange ------------------------------------------------------------

// Splits a product of two primes (pq < 2^63) into p < q; Pollard–Brent.
Result<std::pair<uint64_t, uint64_t>> factorize_pq(uint64_t pq);

// tmp_aes_key / tmp_aes_iv from new_nonce (32 bytes) and server_nonce (16 bytes).
struct AesKeyIv { std::array<uint8_t, 32> key; std::array<uint8_t, 32> iv; };
AesKeyIv tmp_aes_key_iv(BytesView new_nonce, BytesView server_nonce);

// DH parameter checks: dh_prime is a 2048-bit safe prime (checked once and
// remembered), g is 2..7 and fits the prime's residue rules; g_a / g_b lie
// in (1, p-1) and in [2^(2048-64), p - 2^(2048-64)].
// https://core.telegram.org/mtproto/security_guidelines#validation-of-dh-parameters
// https://core.telegram.org/mtproto/security_guidelines#g-a-and-g-b-validation
Error check_dh_params(BytesView dh_prime, int32_t g);
Error check_dh_value(BytesView value, BytesView dh_prime);

// Big-number helpers (big-endian byte strings). The result has the length
// of `mod` (zero-padded on the left); empty for a zero modulus.
Bytes mod_exp(BytesView base, BytesView exp, BytesView mod);

// new_nonce_hash1/2/3: low 128 bits of SHA-1(new_nonce + [n] + auth_key_aux_hash).
std::array<uint8_t, 16> new_nonce_hash(BytesView new_nonce, uint8_t n, const AuthKey& auth_key);
// server_salt of a new key: first 8 bytes of new_nonce XOR server_nonce, as int64 LE.
int64_t initial_salt(BytesView new_nonce, BytesView server_nonce);

// ---- MTProto 2.0 message encryption ---------------------------------------------
// https://core.telegram.org/mtproto/description#defining-aes-key-and-initialization-vector

// x = 0 for messages from the client, x = 8 for messages from the server.
enum class Direction : int { ClientToServer = 0, ServerToClient = 8 };

std::array<uint8_t, 16> msg_key(const AuthKey& key, BytesView plaintext_with_padding, Direction d);
AesKeyIv message_key_iv(const AuthKey& key, BytesView msg_key16, Direction d);

// Encrypts a plaintext message (salt, session_id, msg_id, seq_no, length,
// body) into auth_key_id + msg_key + ciphertext, adding random padding (at
// least 12 bytes, at most 1024) so that the total is a multiple of 16.
Bytes encrypt_message(const AuthKey& key, BytesView plaintext, Direction d);
// The same with fixed padding, for vectors; empty unless the padding is 12..1024
// bytes and makes the total a multiple of 16.
Bytes encrypt_message_with_padding(const AuthKey& key, BytesView plaintext, BytesView padding, Direction d);
// Checks auth_key_id, length, msg_key and decrypts; gives the plaintext with
// its padding (the caller checks the inner length and padding size).
Result<Bytes> decrypt_message(const AuthKey& key, BytesView packet, Direction d);
// The same two with the key's auth_key_id (auth_key_id_bytes(key)) given by
// a caller that keeps it, which saves a SHA-1 of the key per message.
Bytes encrypt_message(const AuthKey& key, const std::array<uint8_t, 8>& key_id, BytesView plaintext, Direction d);
Result<Bytes> decrypt_message(const AuthKey& key, const std::array<uint8_t, 8>& key_id, BytesView packet,
                              Direction d);
// The same without copies: `out` holds, from `at` on, 24 bytes of room for
// auth_key_id and msg_key followed by the plaintext; the padding is appended
// and everything from `at + 24` on is encrypted where it lies.
void encrypt_message_in_place(const AuthKey& key, const std::array<uint8_t, 8>& key_id, Bytes& out, size_t at,
                              Direction d);
// Decrypts `packet` where it lies and gives the plaintext with its padding,
// a view into `packet`. On an error the packet's contents are undefined.
Result<std::span<uint8_t>> decrypt_message_in_place(const AuthKey& key, const std::array<uint8_t, 8>& key_id,
                                                    std::span<uint8_t> packet, Direction d);

// ---- two-step verification (SRP) ---------------------------------------------------
// https://core.telegram.org/api/srp

struct SrpParams {
  Bytes salt1, salt2;   // from passwordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow
  int32_t g = 0;
  Bytes p;              // 256 bytes
  Bytes srp_B;          // from account.password
  int64_t srp_id = 0;
};
struct SrpAnswer {
  Bytes A;    // 256 bytes
  Bytes M1;   // 32 bytes
};
// PH2(password, salt1, salt2).
Bytes srp_password_hash(std::string_view password, BytesView salt1, BytesView salt2);
// Client side; `a` is the random 256-byte secret (random when empty).
Result<SrpAnswer> srp_client(std::string_view password, const SrpParams& params, BytesView a = {});
// Server side: the verifier v = g^x mod p for a password, B for a secret b,
// and the check of the client's A and M1.
Bytes srp_verifier(BytesView ph2_x, int32_t g, BytesView p);
Bytes srp_server_B(BytesView v, BytesView b, int32_t g, BytesView p);
bool srp_server_check(BytesView v, BytesView b, BytesView B, int32_t g, BytesView p,
                      BytesView salt1, BytesView salt2, BytesView A, BytesView M1);

}  // namespace zof::crypto
