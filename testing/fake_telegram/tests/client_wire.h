// The client's side of the obfuscated transports, for the fake server's own
// tests: the obfuscated2 header and its two ciphers written from Telegram's
// mtproto-transports page, and a fake-TLS ClientHello and the check of the
// server's answer as MTProxy clients do them. Written apart from
// transport.cpp, so that the tests compare two readings of the protocol.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "crypto/crypto.h"

namespace zof::fake::testing {

using Bytes = std::vector<uint8_t>;

class Ctr {
 public:
  Ctr(const uint8_t* key, const uint8_t* iv) : c_(EVP_CIPHER_CTX_new()) {
    EVP_EncryptInit_ex(c_, EVP_aes_256_ctr(), nullptr, key, iv);
  }
  ~Ctr() { EVP_CIPHER_CTX_free(c_); }
  Ctr(const Ctr&) = delete;
  Ctr& operator=(const Ctr&) = delete;
  void apply(uint8_t* p, size_t n) {
    int out = 0;
    EVP_EncryptUpdate(c_, p, &out, p, int(n));
  }
  void apply(Bytes& b) { apply(b.data(), b.size()); }

 private:
  EVP_CIPHER_CTX* c_;
};

inline std::array<uint8_t, 32> test_hmac(const Bytes& key, const Bytes& data) {
  std::array<uint8_t, 32> out{};
  unsigned n = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &n);
  return out;
}

constexpr uint32_t kTagIntermediate = 0xeeeeeeee, kTagPadded = 0xdddddddd, kTagAbridged = 0xefefefef;

// A client's obfuscated2 state: `sent` is the 64 bytes to send first.
struct ClientObfuscation {
  Bytes sent;
  std::unique_ptr<Ctr> enc, dec;

  // `secret`: the MTProxy key (16 bytes) or empty for a data centre's port.
  // `header` fixes the random header (tests with known bytes); else random.
  static ClientObfuscation make(uint32_t tag, int16_t dc, const Bytes& secret, Bytes header = {}) {
    if (header.empty()) {
      for (;;) {
        header = crypto::random_bytes(64);
        uint32_t first = uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 |
                         uint32_t(header[3]) << 24;
        bool bad = header[0] == 0xef || first == 0x44414548 || first == 0x54534f50 || first == 0x20544547 ||
                   first == 0x4954504f || first == 0x02010316 || first == 0xdddddddd || first == 0xeeeeeeee ||
                   (header[4] | header[5] | header[6] | header[7]) == 0;
        if (!bad) break;
      }
    }
    for (int i = 0; i < 4; ++i) header[56 + i] = uint8_t(tag >> (8 * i));
    header[60] = uint8_t(uint16_t(dc));
    header[61] = uint8_t(uint16_t(dc) >> 8);
    auto key = [&](const uint8_t* k) {
      Bytes out(k, k + 32);
      if (!secret.empty()) {
        Bytes in(k, k + 32);
        in.insert(in.end(), secret.begin(), secret.end());
        auto h = crypto::sha256(in);
        out.assign(h.begin(), h.end());
      }
      return out;
    };
    Bytes reversed(header.rbegin() + 8, header.rbegin() + 56);  // bytes 55 down to 8
    ClientObfuscation o;
    Bytes ek = key(header.data() + 8), dk = key(reversed.data());
    o.enc = std::make_unique<Ctr>(ek.data(), header.data() + 40);
    o.dec = std::make_unique<Ctr>(dk.data(), reversed.data() + 32);
    Bytes encrypted = header;
    o.enc->apply(encrypted);
    o.sent.assign(header.begin(), header.begin() + 56);
    o.sent.insert(o.sent.end(), encrypted.begin() + 56, encrypted.end());
    return o;
  }
};

// A fake-TLS ClientHello of `total` bytes (517 as TDLib sends) naming
// `domain`, whose random is the HMAC-SHA256 of the hello (random zeroed)
// under `secret`, its last four bytes XORed with `unix_time` (little-endian).
inline Bytes client_hello(const Bytes& secret, const std::string& domain, int32_t unix_time, size_t total = 517) {
  size_t body = total - 5, hs = body - 4;
  Bytes b = {0x16, 0x03, 0x01, uint8_t(body >> 8), uint8_t(body), 0x01, 0x00, uint8_t(hs >> 8), uint8_t(hs), 0x03, 0x03};
  b.insert(b.end(), 32, 0);
  b.push_back(0x20);
  auto sid = crypto::random_bytes(32);
  b.insert(b.end(), sid.begin(), sid.end());
  b.insert(b.end(), {0x00, 0x02, 0x13, 0x01, 0x01, 0x00});
  size_t pad = total - 97 - domain.size();
  size_t ext = 9 + domain.size() + 4 + pad;
  b.insert(b.end(), {uint8_t(ext >> 8), uint8_t(ext)});
  size_t list = domain.size() + 3;
  b.insert(b.end(), {0x00, 0x00, uint8_t((list + 2) >> 8), uint8_t(list + 2), uint8_t(list >> 8), uint8_t(list), 0x00,
                     uint8_t(domain.size() >> 8), uint8_t(domain.size())});
  b.insert(b.end(), domain.begin(), domain.end());
  b.insert(b.end(), {0x00, 0x15, uint8_t(pad >> 8), uint8_t(pad)});
  b.insert(b.end(), pad, 0);
  if (b.size() != total) throw std::logic_error("hello size");
  auto mac = test_hmac(secret, b);
  for (int i = 0; i < 4; ++i) mac[28 + i] ^= uint8_t(uint32_t(unix_time) >> (8 * i));
  std::copy(mac.begin(), mac.end(), b.begin() + 11);
  return b;
}

// The length of a whole server answer to a hello at the start of `a`
// (ServerHello, change_cipher_spec, one application-data record), 0 when it
// is not there yet; throws when it is malformed or its HMAC is wrong.
inline size_t check_server_answer(const Bytes& a, const Bytes& hello, const Bytes& secret) {
  size_t pos = 0;
  const Bytes heads[2] = {{0x16, 0x03, 0x03}, {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x17, 0x03, 0x03}};
  for (auto& h : heads) {
    if (a.size() < pos + h.size() + 2) return 0;
    if (!std::equal(h.begin(), h.end(), a.begin() + long(pos))) throw std::runtime_error("bad answer to the hello");
    pos += h.size();
    size_t len = size_t(a[pos]) << 8 | a[pos + 1];
    pos += 2 + len;
    if (a.size() < pos) return 0;
  }
  Bytes zeroed(a.begin(), a.begin() + long(pos));
  std::fill(zeroed.begin() + 11, zeroed.begin() + 43, 0);
  Bytes signed_part(hello.begin() + 11, hello.begin() + 43);
  signed_part.insert(signed_part.end(), zeroed.begin(), zeroed.end());
  auto mac = test_hmac(secret, signed_part);
  if (!std::equal(mac.begin(), mac.end(), a.begin() + 11)) throw std::runtime_error("bad HMAC in the answer");
  return pos;
}

// Application-data records around `data`.
inline Bytes tls_records(const Bytes& data, size_t chunk = 16384) {
  Bytes out;
  for (size_t at = 0; at < data.size(); at += chunk) {
    size_t n = std::min(chunk, data.size() - at);
    out.insert(out.end(), {0x17, 0x03, 0x03, uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), data.begin() + long(at), data.begin() + long(at + n));
  }
  return out;
}

}  // namespace zof::fake::testing
