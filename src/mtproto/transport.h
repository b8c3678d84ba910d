// MTProto's intermediate transport over a byte stream: the client sends
// 0xeeeeeeee once, then every packet as a 4-byte little-endian length and the
// payload. A 4-byte payload holding a negative number is a transport error
// from the server (-404: the server does not know the auth key, -429:
// transport flood, -444: invalid data centre).
// https://core.telegram.org/mtproto/mtproto-transports#intermediate
// https://core.telegram.org/mtproto/mtproto-transports#transport-errors
#pragma once

#include <cstdint>
#include <memory>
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
  // A packet where it lies in the codec's buffer: valid, and writable, until
  // the next call of feed() or read_space(). Its bytes stay valid as long as
  // the block() taken while it was current is held: the codec then reads on
  // into another buffer rather than over them.
  struct PacketView {
    std::span<uint8_t> payload;
    std::optional<int32_t> transport_error;
  };

  // The padded intermediate transport: the far end adds 0-15 random bytes
  // to each packet, counted in its length, which next() strips.
  void set_padded(bool padded) { padded_ = padded; }

  // Adds received bytes.
  void feed(BytesView data);
  // The next complete packet, nullopt when more bytes are needed, or an error
  // for a length the transport does not allow (the stream is then unusable).
  Result<std::optional<Packet>> next();
  Result<std::optional<PacketView>> next_view();

  // Reading without a copy: the socket reads into read_space(), which has
  // room for at least the rest of the packet begun, then commit() says how
  // many bytes came. The buffer is kept from packet to packet.
  std::span<uint8_t> read_space();
  void commit(size_t n) { end_ += n; }

  // The buffer the packets given last lie in, for holding parts of them
  // beyond the next read (an answer handed on without a copy).
  std::shared_ptr<const uint8_t[]> block() const { return buf_; }

 private:
  // Room for `n` more bytes after the data, moving the data to the front or
  // growing the buffer when needed.
  void make_room(size_t n);

  // The buffer no longer holds bytes anyone reads: it may be written over.
  bool free_to_reuse() const { return buf_.use_count() <= 1; }
  // Reads go on in another buffer, with room for the unread bytes, moved
  // there, and `n` more: the spare one when no block() of it is held any
  // more, else a new one. The one left becomes the spare.
  void carry_on_elsewhere(size_t n);

  std::shared_ptr<uint8_t[]> buf_;  // cap_ bytes; [pos_, end_) holds the data
  size_t cap_ = 0;
  std::shared_ptr<uint8_t[]> spare_;  // an earlier buffer, spare_cap_ bytes
  size_t spare_cap_ = 0;
  size_t pos_ = 0;  // the first byte not consumed
  size_t end_ = 0;  // the end of the data received
  bool padded_ = false;
};

// The length of a padded packet without its padding: an encrypted packet is
// 24 bytes and whole 16-byte blocks, a plain one 20 bytes and its stated
// length, and anything shorter than either is a 4-byte transport error.
size_t unpadded_length(BytesView packet);

// "transport error -404: auth key not found" and the like.
Error transport_error(int32_t code);

}  // namespace zof::mtproto
