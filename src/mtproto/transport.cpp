#include "mtproto/transport.h"

#include <string>

#include "mtproto/wire.h"

namespace zof::mtproto {

Bytes IntermediateCodec::preamble() { return Bytes{0xee, 0xee, 0xee, 0xee}; }

Bytes IntermediateCodec::frame(BytesView payload) {
  Bytes out;
  out.reserve(4 + payload.size());
  wire::put_u32(out, static_cast<uint32_t>(payload.size()));
  wire::put_raw(out, payload);
  return out;
}

void IntermediateCodec::feed(BytesView data) {
  // Drop what was consumed before growing the buffer.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > (64 << 10) && pos_ * 2 > buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
}

Result<std::optional<IntermediateCodec::Packet>> IntermediateCodec::next() {
  size_t avail = buf_.size() - pos_;
  if (avail < 4) return std::optional<Packet>();
  uint32_t len = wire::get_u32(buf_.data() + pos_);
  // The top bit marks quick acknowledgements, which this client never asks for.
  if (len & 0x80000000u) return Error::msg("transport: unexpected quick ack");
  if (len < 4 || len % 4 != 0) return Error::msg("transport: bad packet length " + std::to_string(len));
  if (len > kMaxPacket) return Error::msg("transport: packet too large (" + std::to_string(len) + " bytes)");
  if (avail - 4 < len) return std::optional<Packet>();
  Packet p;
  p.payload.assign(buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + 4),
                   buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + 4 + len));
  pos_ += 4 + len;
  if (len == 4) {
    int32_t code = static_cast<int32_t>(wire::get_u32(p.payload.data()));
    if (code < 0) p.transport_error = code;
  }
  return std::optional<Packet>(std::move(p));
}

Error transport_error(int32_t code) {
  std::string text = "transport error " + std::to_string(code);
  switch (code) {
    case -404: text += ": auth key not found"; break;
    case -429: text += ": transport flood"; break;
    case -444: text += ": invalid data centre"; break;
    default: break;
  }
  return Error::msg(text);
}

}  // namespace zof::mtproto
