// The obfuscated stream that hides MTProto from filters, and the fake-TLS
// wrapping of an `ee` MTProxy, as byte transformations without sockets.
//
// obfuscated2 (the 64-byte header, its keys, AES-256-CTR both ways):
// https://core.telegram.org/mtproto/mtproto-transports#transport-obfuscation
// https://core.telegram.org/mtproto/mtproto-transports#padded-intermediate
// Bytes 60..61 of the header carry the data centre's number as zof numbers
// it (1..5 on Telegram's production servers, the ids of the server's config
// otherwise): zof never offsets it for a test environment nor negates it for
// media-only addresses.
//
// fake-TLS, as Telegram's own clients speak it:
// https://github.com/tdlib/td/blob/master/td/mtproto/TlsInit.cpp
// The client sends a TLS 1.3 ClientHello for the secret's domain
// whose 32-byte random is HMAC-SHA256(secret, hello with a zero random), with
// the unix time XORed into its last 4 bytes (little-endian). The server
// answers with a handshake record, a ChangeCipherSpec record and an
// application-data record; the answer's random (bytes 11..42) must be
// HMAC-SHA256(secret, client random + answer with a zero random). Then the
// client sends a ChangeCipherSpec record once and the obfuscated2 stream in
// application-data records (0x17 0x03 0x03 + 16-bit length), at most 16 KiB
// each; the server's stream comes the same way.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/crypto.h"

namespace zof::mtproto {

constexpr uint32_t kTagAbridged = 0xefefefef;
constexpr uint32_t kTagIntermediate = 0xeeeeeeee;
constexpr uint32_t kTagPaddedIntermediate = 0xdddddddd;

// Whether 64 random bytes may open an obfuscated2 stream.
bool obfuscation_header_allowed(BytesView random64);

// One side's ciphers of an obfuscated2 stream.
struct Obfuscated2 {
  std::array<uint8_t, 64> header{};  // as sent: 56 bytes plain, 8 encrypted
  crypto::AesCtr encrypt;            // what the client sends
  crypto::AesCtr decrypt;            // what the server sends

  // The client side from the 64 random bytes (already allowed), the tag, the
  // data centre and the MTProxy secret (16 bytes, or empty for none).
  static Obfuscated2 client_from(BytesView random64, uint32_t tag, int16_t dc, BytesView secret);
  // The same with fresh random bytes.
  static Obfuscated2 client(uint32_t tag, int16_t dc, BytesView secret);
};

// ---- fake-TLS ---------------------------------------------------------------

// The largest payload of one TLS record zof sends.
constexpr size_t kMaxTlsPayload = 16384;

// A ClientHello record for `domain`, its random signed with the 16-byte
// secret at `unix_time`; the record is at least 512 bytes. Its other random
// fields (session id, key share, GREASE values) are fresh each time.
Bytes fake_tls_hello(std::string_view domain, BytesView secret, uint32_t unix_time);

// The client random of a hello made above (its bytes 11..42).
std::array<uint8_t, 32> fake_tls_hello_random(BytesView hello);

// Checks the server's answer to the hello as it arrives: the length of the
// answer once it is all there (the bytes after it are the stream), nullopt
// while more is needed, an error for an answer that is not one or whose
// signature does not match.
Result<std::optional<size_t>> fake_tls_check_answer(BytesView received, BytesView client_random, BytesView secret);

// Unwraps application-data records in place, as bytes arrive in pieces.
class TlsRecordReader {
 public:
  // Removes the record headers from `data`, moving the payload to its
  // front; gives how many payload bytes are there.
  Result<size_t> open(std::span<uint8_t> data);

 private:
  uint8_t head_[5] = {};
  size_t head_len_ = 0;  // header bytes of the next record seen so far
  size_t left_ = 0;      // payload bytes left in the current record
};

// Wraps stream bytes in application-data records; the first call puts the
// ChangeCipherSpec record in front.
void tls_wrap_records(BytesView data, Bytes& out, bool first);

// ---- the stream a connection speaks -------------------------------------------

// What a connection does to its frames on the way out and to the bytes that
// come in, once the stream is obfuscated: padding (padded intermediate),
// obfuscated2, and the fake-TLS records around it.
class ObfuscatedStream {
 public:
  ObfuscatedStream(Obfuscated2 o, bool padded, bool tls);

  // `frame` holds a 4-byte length and the packet. Adds the random padding
  // (and fixes the length) when padded, encrypts, puts the header in front
  // the first time, and wraps the result in records with fake-TLS. Gives the
  // bytes to write, valid until the next call.
  std::span<uint8_t> seal(Bytes& frame);
  // Gives back the room of the last sealed bytes, once written, when it
  // exceeds `keep` bytes.
  void release_wire(size_t keep) {
    if (wire_.capacity() > keep) Bytes().swap(wire_);
  }
  // Received bytes, in place: records unwrapped, decrypted. Gives how many
  // stream bytes are at the front of `data`.
  Result<size_t> open(std::span<uint8_t> data);

 private:
  Obfuscated2 o_;
  bool padded_;
  bool tls_;
  bool header_sent_ = false;
  TlsRecordReader reader_;
  Bytes wire_;  // what seal() gives when it is not the frame itself
};

}  // namespace zof::mtproto
