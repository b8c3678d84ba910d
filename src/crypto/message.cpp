// MTProto 2.0 message encryption: msg_key, the AES key/iv derived from it,
// and the encrypted packet auth_key_id + msg_key + AES-IGE(plaintext + padding).
#include <openssl/crypto.h>

#include <cstring>

#include "crypto/aes_ige.h"
#include "crypto/crypto.h"

namespace zof::crypto {
namespace {

constexpr size_t kMinPadding = 12;
constexpr size_t kMaxPadding = 1024;
// salt, session_id, msg_id, seq_no, length, a constructor and the minimum
// padding, rounded up to a block.
constexpr size_t kMinCiphertext = 48;
constexpr size_t kHeader = 8 + 16;  // auth_key_id + msg_key

size_t x_of(Direction d) { return static_cast<size_t>(d); }

BytesView key_part(const AuthKey& key, size_t off, size_t len) {
  return BytesView(key.data() + off, len);
}

}  // namespace

std::array<uint8_t, 16> msg_key(const AuthKey& key, BytesView plaintext_with_padding, Direction d) {
  // msg_key_large = SHA256(substr(auth_key, 88 + x, 32) + plaintext + padding);
  // msg_key is its middle 128 bits.
  Sha256 large = sha256({key_part(key, 88 + x_of(d), 32), plaintext_with_padding});
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), large.data() + 8, 16);
  return out;
}

AesKeyIv message_key_iv(const AuthKey& key, BytesView msg_key16, Direction d) {
  const size_t x = x_of(d);
  Sha256 a = sha256({msg_key16, key_part(key, x, 36)});
  Sha256 b = sha256({key_part(key, 40 + x, 36), msg_key16});
  AesKeyIv r{};
  std::memcpy(r.key.data(), a.data(), 8);
  std::memcpy(r.key.data() + 8, b.data() + 8, 16);
  std::memcpy(r.key.data() + 24, a.data() + 24, 8);
  std::memcpy(r.iv.data(), b.data(), 8);
  std::memcpy(r.iv.data() + 8, a.data() + 8, 16);
  std::memcpy(r.iv.data() + 24, b.data() + 24, 8);
  OPENSSL_cleanse(a.data(), a.size());
  OPENSSL_cleanse(b.data(), b.size());
  return r;
}

namespace {

Bytes encrypt_with_padding(const AuthKey& key, const std::array<uint8_t, 8>& key_id, BytesView plaintext,
                           BytesView padding, Direction d) {
  if (padding.size() < kMinPadding || padding.size() > kMaxPadding ||
      (plaintext.size() + padding.size()) % 16 != 0) {
    return {};
  }
  // One buffer: the header, then plaintext + padding, encrypted in place.
  Bytes out(kHeader + plaintext.size() + padding.size());
  std::span<uint8_t> body(out.data() + kHeader, plaintext.size() + padding.size());
  if (!plaintext.empty()) std::memcpy(body.data(), plaintext.data(), plaintext.size());
  std::memcpy(body.data() + plaintext.size(), padding.data(), padding.size());
  auto mk = msg_key(key, body, d);
  AesKeyIv ki = message_key_iv(key, mk, d);
  aes_ige_into(body, body, ki.key.data(), ki.iv.data(), true);
  OPENSSL_cleanse(&ki, sizeof ki);
  std::memcpy(out.data(), key_id.data(), key_id.size());
  std::memcpy(out.data() + 8, mk.data(), mk.size());
  return out;
}

// Random padding beyond the minimum: 0..7 extra blocks. The ciphertext length
// then says less about the message, while hashing, encrypting and drawing
// random bytes for the padding stays cheap.
constexpr size_t kExtraBlocksMax = 7;

}  // namespace

Bytes encrypt_message_with_padding(const AuthKey& key, BytesView plaintext, BytesView padding,
                                   Direction d) {
  return encrypt_with_padding(key, auth_key_id_bytes(key), plaintext, padding, d);
}

Bytes encrypt_message(const AuthKey& key, const std::array<uint8_t, 8>& key_id, BytesView plaintext,
                      Direction d) {
  // The smallest padding of at least 12 bytes that aligns the total, then a
  // random number of extra blocks. One draw gives the count (first byte) and
  // the padding bytes.
  const size_t min_pad = kMinPadding + (16 - (plaintext.size() + kMinPadding) % 16) % 16;
  std::array<uint8_t, 1 + kMinPadding + 15 + 16 * kExtraBlocksMax> r;
  static_assert(kMinPadding + 15 + 16 * kExtraBlocksMax <= kMaxPadding);
  random_bytes(std::span<uint8_t>(r));
  const size_t extra = r[0] % (kExtraBlocksMax + 1);
  BytesView padding(r.data() + 1, min_pad + 16 * extra);
  Bytes out = encrypt_with_padding(key, key_id, plaintext, padding, d);
  OPENSSL_cleanse(r.data(), r.size());
  return out;
}

Bytes encrypt_message(const AuthKey& key, BytesView plaintext, Direction d) {
  return encrypt_message(key, auth_key_id_bytes(key), plaintext, d);
}

Result<Bytes> decrypt_message(const AuthKey& key, BytesView packet, Direction d) {
  return decrypt_message(key, auth_key_id_bytes(key), packet, d);
}

Result<Bytes> decrypt_message(const AuthKey& key, const std::array<uint8_t, 8>& id, BytesView packet,
                              Direction d) {
  if (packet.size() < kHeader + kMinCiphertext) return Error::msg("decrypt message: too short");
  if ((packet.size() - kHeader) % 16 != 0) {
    return Error::msg("decrypt message: length is not a multiple of 16");
  }
  if (std::memcmp(packet.data(), id.data(), 8) != 0) return Error::msg("decrypt message: wrong auth_key_id");
  BytesView mk = packet.subspan(8, 16);
  BytesView cipher = packet.subspan(kHeader);
  AesKeyIv ki = message_key_iv(key, mk, d);
  Bytes plain(cipher.size());
  aes_ige_into(plain, cipher, ki.key.data(), ki.iv.data(), false);
  OPENSSL_cleanse(&ki, sizeof ki);
  auto expect = msg_key(key, plain, d);
  if (CRYPTO_memcmp(expect.data(), mk.data(), 16) != 0) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Error::msg("decrypt message: msg_key mismatch");
  }
  return plain;
}

}  // namespace zof::crypto
