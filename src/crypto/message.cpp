// MTProto 2.0 message encryption: msg_key, the AES key/iv derived from it,
// and the encrypted packet auth_key_id + msg_key + AES-IGE(plaintext + padding).
// https://core.telegram.org/mtproto/description#defining-aes-key-and-initialization-vector
// https://core.telegram.org/mtproto/description#encrypted-message-encrypted-data
// https://core.telegram.org/mtproto/security_guidelines#checking-sha256-hash-value-of-msg-key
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

// Random padding beyond the minimum: 0..7 extra blocks. The ciphertext length
// then says less about the message, while hashing, encrypting and drawing
// random bytes for the padding stays cheap.
constexpr size_t kExtraBlocksMax = 7;

// Encrypts out[at + 24, end) in place (plaintext and padding, a multiple of
// 16) and writes auth_key_id and msg_key before it.
void seal(const AuthKey& key, const std::array<uint8_t, 8>& key_id, Bytes& out, size_t at, Direction d) {
  std::span<uint8_t> body(out.data() + at + kHeader, out.size() - at - kHeader);
  auto mk = msg_key(key, body, d);
  AesKeyIv ki = message_key_iv(key, mk, d);
  aes_ige_into(body, body, ki.key.data(), ki.iv.data(), true);
  OPENSSL_cleanse(&ki, sizeof ki);
  std::memcpy(out.data() + at, key_id.data(), key_id.size());
  std::memcpy(out.data() + at + 8, mk.data(), mk.size());
}

// Random bytes for padding, drawn from the kernel a few kilobytes at a time
// rather than with a system call per message. Each byte is handed out once
// and wiped from the pool as it leaves. Keys and secret exponents never come
// from here: they are drawn straight from the kernel when made.
class PaddingPool {
 public:
  void take(std::span<uint8_t> out) {
    if (out.size() > sizeof pool_) {
      random_bytes(out);
      return;
    }
    if (sizeof pool_ - used_ < out.size()) {
      random_bytes(std::span<uint8_t>(pool_));
      used_ = 0;
    }
    std::memcpy(out.data(), pool_ + used_, out.size());
    OPENSSL_cleanse(pool_ + used_, out.size());
    used_ += out.size();
  }

 private:
  uint8_t pool_[4096];
  size_t used_ = sizeof pool_;
};

// The smallest padding of at least 12 bytes that aligns the total, then a
// random number of extra blocks. One draw gives the count (first byte) and
// the padding bytes, written at the end of `out`.
void append_random_padding(Bytes& out, size_t plaintext_size) {
  const size_t min_pad = kMinPadding + (16 - (plaintext_size + kMinPadding) % 16) % 16;
  std::array<uint8_t, 1 + kMinPadding + 15 + 16 * kExtraBlocksMax> r;
  static_assert(kMinPadding + 15 + 16 * kExtraBlocksMax <= kMaxPadding);
  thread_local PaddingPool pool;
  pool.take(std::span<uint8_t>(r));
  const size_t extra = r[0] % (kExtraBlocksMax + 1);
  out.insert(out.end(), r.data() + 1, r.data() + 1 + min_pad + 16 * extra);
  OPENSSL_cleanse(r.data(), r.size());
}

}  // namespace

Bytes encrypt_message_with_padding(const AuthKey& key, BytesView plaintext, BytesView padding,
                                   Direction d) {
  if (padding.size() < kMinPadding || padding.size() > kMaxPadding ||
      (plaintext.size() + padding.size()) % 16 != 0) {
    return {};
  }
  // One buffer: the header, then plaintext + padding, encrypted in place.
  Bytes out(kHeader);
  out.reserve(kHeader + plaintext.size() + padding.size());
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  out.insert(out.end(), padding.begin(), padding.end());
  seal(key, auth_key_id_bytes(key), out, 0, d);
  return out;
}

void encrypt_message_in_place(const AuthKey& key, const std::array<uint8_t, 8>& key_id, Bytes& out, size_t at,
                              Direction d) {
  append_random_padding(out, out.size() - at - kHeader);
  seal(key, key_id, out, at, d);
}

Bytes encrypt_message(const AuthKey& key, const std::array<uint8_t, 8>& key_id, BytesView plaintext,
                      Direction d) {
  Bytes out;
  out.reserve(kHeader + plaintext.size() + kMinPadding + 15 + 16 * kExtraBlocksMax);
  out.resize(kHeader);
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  encrypt_message_in_place(key, key_id, out, 0, d);
  return out;
}

Bytes encrypt_message(const AuthKey& key, BytesView plaintext, Direction d) {
  return encrypt_message(key, auth_key_id_bytes(key), plaintext, d);
}

Result<Bytes> decrypt_message(const AuthKey& key, BytesView packet, Direction d) {
  return decrypt_message(key, auth_key_id_bytes(key), packet, d);
}

Result<std::span<uint8_t>> decrypt_message_in_place(const AuthKey& key, const std::array<uint8_t, 8>& id,
                                                    std::span<uint8_t> packet, Direction d) {
  if (packet.size() < kHeader + kMinCiphertext) return Error::msg("decrypt message: too short");
  if ((packet.size() - kHeader) % 16 != 0) {
    return Error::msg("decrypt message: length is not a multiple of 16");
  }
  if (std::memcmp(packet.data(), id.data(), 8) != 0) return Error::msg("decrypt message: wrong auth_key_id");
  BytesView mk(packet.data() + 8, 16);
  std::span<uint8_t> body = packet.subspan(kHeader);
  AesKeyIv ki = message_key_iv(key, mk, d);
  std::array<uint8_t, 16> expect{};
  static const ige::DecryptSha256 fused = ige::fused_decrypt_sha256();
  if (fused) {
    // Decryption and the hash of its output in one pass: the hash's rounds
    // run in the gaps of the AES chain, so it costs little more than AES alone.
    Sha256 large{};
    fused(body.data(), body.data(), body.size(), ki.key.data(), ki.iv.data(), key.data() + 88 + x_of(d),
          large.data());
    std::memcpy(expect.data(), large.data() + 8, 16);
    OPENSSL_cleanse(large.data(), large.size());
  } else {
    aes_ige_into(body, body, ki.key.data(), ki.iv.data(), false);
    expect = msg_key(key, body, d);
  }
  OPENSSL_cleanse(&ki, sizeof ki);
  if (CRYPTO_memcmp(expect.data(), mk.data(), 16) != 0) {
    OPENSSL_cleanse(body.data(), body.size());
    return Error::msg("decrypt message: msg_key mismatch");
  }
  return body;
}

Result<Bytes> decrypt_message(const AuthKey& key, const std::array<uint8_t, 8>& id, BytesView packet,
                              Direction d) {
  Bytes copy(packet.begin(), packet.end());
  auto plain = decrypt_message_in_place(key, id, copy, d);
  if (!plain) return plain.error();
  copy.erase(copy.begin(), copy.begin() + kHeader);
  return copy;
}

}  // namespace zof::crypto
