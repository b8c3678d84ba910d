// MTProto's intermediate transport over a byte stream: the client sends
// 0xeeeeeeee once, then every packet as a 4-byte little-endian length and the
// payload. A 4-byte payload holding a negative number is a transport error
// from the server (-404: the server does not know the auth key, -429:
// transport flood, -444: invalid data centre).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace zof::mtproto {

// The largest packet accepted from the server.
constexpr size_t kMaxPacket = 16 << 20;

class IntermediateCodec {
 public:
  // The bytes to send before anything else on a new connection.
  static Bytes preamble();
  // One outgoing packet with its length prefix.
  static Bytes frame(BytesView payload);

  struct Packet {
    Bytes payload;
    std::optional<int32_t> transport_error;  // set for a 4-byte negative payload
  };

  // Adds received bytes.
  void feed(BytesView data);
  // The next complete packet, nullopt when more bytes are needed, or an error
  // for a length the transport does not allow (the stream is then unusable).
  Result<std::optional<Packet>> next();

 private:
  Bytes buf_;
  size_t pos_ = 0;
};

// "transport error -404: auth key not found" and the like.
Error transport_error(int32_t code);

}  // namespace zof::mtproto
