// The byte stream of one connection as Telegram's servers read it, without
// sockets: the transports a data centre's port accepts (intermediate, padded
// intermediate, and either of them inside obfuscated2), and an MTProxy's front
// (obfuscated2 keyed by the proxy secret, optionally inside fake-TLS records).
//
// feed() takes the bytes read from the socket and gives whole MTProto
// packets; frame() turns a packet into the bytes to write. Bytes that must go
// out before any packet (the answer to a fake-TLS hello) come from
// take_output(). Everything is written from Telegram's transport pages and
// the behaviour of MTProxy servers, independently of zof's client.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zof::fake {

using Bytes = std::vector<uint8_t>;
using BytesView = std::span<const uint8_t>;

// AES-256-CTR over a stream: each apply() continues where the last one ended.
class AesCtr {
 public:
  AesCtr(BytesView key32, BytesView iv16);
  ~AesCtr();
  AesCtr(const AesCtr&) = delete;
  AesCtr& operator=(const AesCtr&) = delete;
  void apply(std::span<uint8_t> data);

 private:
  void* ctx_;
};

std::array<uint8_t, 32> hmac_sha256(BytesView key, BytesView data);

// An MTProxy secret as the fake's command line takes it: hex of 16 bytes
// (classic), "dd" + 16 bytes, or "ee" + 16 bytes + the domain's bytes.
struct ProxySecret {
  enum class Kind { Classic, Padded, FakeTls };
  Kind kind = Kind::Classic;
  std::array<uint8_t, 16> key{};
  std::string domain;  // FakeTls only
};
std::optional<ProxySecret> parse_proxy_secret(std::string_view hex);
const char* kind_name(ProxySecret::Kind k);

// The two ciphers of an obfuscated2 connection as the server sees it, from
// the client's 64-byte header: the client's encryption key and IV are bytes
// 8..40 and 40..56, the server's the same 48 bytes reversed; with an MTProxy
// secret each key is SHA-256(key + secret).
struct ObfuscatedKeys {
  std::array<uint8_t, 32> read_key, write_key;
  std::array<uint8_t, 16> read_iv, write_iv;
};
ObfuscatedKeys obfuscated_keys(BytesView header64, BytesView secret16);

// Fake-TLS: checks a ClientHello record (5-byte header included) sent under
// `secret`: its random is the HMAC-SHA256 of the record with the random
// zeroed, the last four bytes XORed with the little-endian unix time, which
// may be up to 600 s behind `now` and 3 s ahead (as MTProxy servers allow);
// its server name must be the secret's domain. Returns the empty string when
// it passes, else why not.
std::string check_tls_hello(BytesView record, const ProxySecret& secret, int64_t now);
// The answer to a hello that passed: a ServerHello record, a change-cipher-spec
// record and an application-data record of random bytes, the ServerHello's
// random set to HMAC-SHA256(secret, client random + the answer with that
// random zeroed).
Bytes tls_server_answer(BytesView client_hello, const ProxySecret& secret);

// Hellos and obfuscated2 headers already seen by an MTProxy front: a client
// that sends one again is a replay and gets nothing. Bounded: the oldest are
// forgotten first.
class ReplayGuard {
 public:
  // True when `key` was seen before; remembers it otherwise.
  bool seen(BytesView key);

 private:
  // As strings: g++ 12 warns falsely (-Wstringop-overread) on comparing vectors in a set.
  std::set<std::string> keys_;
  std::deque<std::string> order_;
};

class ServerTransport {
 public:
  enum class Status { More, Refused };
  // A data centre's own port.
  ServerTransport() = default;
  // An MTProxy front with this secret; `replay` outlives the transport.
  ServerTransport(const ProxySecret& secret, ReplayGuard* replay);
  ~ServerTransport();
  ServerTransport(ServerTransport&&) noexcept;
  ServerTransport& operator=(ServerTransport&&) noexcept;

  // Takes bytes from the socket and appends the whole packets they complete.
  // Refused: the connection is not one this port speaks (why() says why);
  // nothing more is read from it.
  Status feed(BytesView in, int64_t now, std::vector<Bytes>& packets);
  // Bytes to send before anything else (the fake-TLS answer), once.
  Bytes take_output();
  // One packet as it goes on the wire, encrypted and wrapped as the stream is.
  Bytes frame(BytesView packet);

  bool open() const { return stage_ == Stage::Frames; }
  const std::string& why() const { return why_; }
  bool obfuscated() const { return bool(write_); }
  bool tls() const { return tls_; }
  bool padded() const { return padded_; }
  int header_dc() const { return header_dc_; }  // the obfuscated2 header's DC number (0: none)
  size_t tls_hello_size() const { return hello_size_; }
  std::string describe() const;  // "obfuscated2/padded_intermediate", ...

 private:
  enum class Stage { Start, Header, Frames, Refused };
  Status refuse(std::string why);
  Status take_tls(int64_t now);
  Status take_stream(std::vector<Bytes>& packets);

  std::optional<ProxySecret> secret_;
  ReplayGuard* replay_ = nullptr;
  Stage stage_ = Stage::Start;
  bool tls_ = false, tls_hello_done_ = false, padded_ = false;
  bool ccs_pending_ = true;  // the client's change_cipher_spec is still to come
  size_t hello_size_ = 0;
  int header_dc_ = 0;
  std::string why_;
  Bytes raw_;     // bytes as read, not yet taken from TLS records
  Bytes stream_;  // the obfuscated2 (or plain) stream, not yet parsed
  size_t stream_pos_ = 0;
  Bytes out_;
  std::unique_ptr<AesCtr> read_, write_;
};

// Strips the 0..15 random bytes a padded-intermediate sender appends: an
// unencrypted packet keeps its stated length, an encrypted one 24 + 16k bytes.
BytesView strip_padding(BytesView packet);

}  // namespace zof::fake
