#include "mtproto/transport.h"

#include <algorithm>
#include <cstring>
#include <memory>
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

namespace {
// Each read asks for at least this much, so that small packets come in few reads.
constexpr size_t kMinRead = 16 << 10;
// The first buffer; it grows by doubling up to kKeepBuffer while packets
// arrive back to back, so that one read takes in several of them.
constexpr size_t kFirstBuffer = 64 << 10;
// A buffer grown beyond this for a large packet is let go once it is empty.
constexpr size_t kKeepBuffer = 256 << 10;
}  // namespace

void IntermediateCodec::carry_on_elsewhere(size_t n) {
  const size_t live = end_ - pos_;
  std::shared_ptr<uint8_t[]> next;
  size_t next_cap = 0;
  if (spare_ && spare_.use_count() == 1 && spare_cap_ >= live + n) {
    next = std::move(spare_);  // its holder has let it go
    next_cap = spare_cap_;
  } else {
    next_cap = std::max(live + n, kFirstBuffer);
    // Left uninitialised: the socket writes what is read.
    next = std::make_shared_for_overwrite<uint8_t[]>(next_cap);
  }
  if (live != 0) std::memcpy(next.get(), buf_.get() + pos_, live);
  // The buffer left becomes the spare, for when its holder lets it go; a
  // large one is not kept.
  spare_ = cap_ <= kKeepBuffer ? std::move(buf_) : nullptr;
  spare_cap_ = spare_ ? cap_ : 0;
  buf_ = std::move(next);
  cap_ = next_cap;
  pos_ = 0;
  end_ = live;
}

void IntermediateCodec::make_room(size_t n) {
  if (!free_to_reuse()) {
    // Someone still reads a packet here: nothing before end_ is written
    // over or moved. Reads go on after the data while there is room and a
    // packet is begun, else in another buffer.
    if (pos_ == end_ || cap_ - end_ < n) carry_on_elsewhere(n);
    return;
  }
  if (pos_ == end_) {
    pos_ = end_ = 0;
    if (cap_ > kKeepBuffer && n <= kKeepBuffer) {
      buf_.reset();
      cap_ = 0;
    }
  }
  if (cap_ - end_ >= n) return;
  const size_t live = end_ - pos_;
  // Moving the unread bytes (at most the packet begun) to the front is cheap
  // when they are few for the buffer; otherwise the buffer grows, and
  // packets that keep coming find room without being moved each time.
  if (pos_ > 0 && cap_ - live >= n && (live <= cap_ / 8 || cap_ >= kKeepBuffer)) {
    std::memmove(buf_.get(), buf_.get() + pos_, live);
    pos_ = 0;
    end_ = live;
    return;
  }
  const size_t cap = std::max({live + n, kFirstBuffer, std::min(2 * cap_, kKeepBuffer)});
  // Left uninitialised: the socket writes what is read.
  std::shared_ptr<uint8_t[]> grown = std::make_shared_for_overwrite<uint8_t[]>(cap);
  if (live != 0) std::memcpy(grown.get(), buf_.get() + pos_, live);
  buf_ = std::move(grown);
  cap_ = cap;
  pos_ = 0;
  end_ = live;
}

std::span<uint8_t> IntermediateCodec::read_space() {
  size_t want = kMinRead;
  size_t avail = end_ - pos_;
  if (avail >= 4) {
    // The rest of the packet begun, when its length is sane (next_view()
    // refuses the others before any read).
    uint32_t len = wire::get_u32(buf_.get() + pos_);
    if (!(len & 0x80000000u) && len <= kMaxPacket && 4 + size_t(len) > avail)
      want = std::max(want, 4 + size_t(len) - avail);
  }
  make_room(want);
  return std::span<uint8_t>(buf_.get() + end_, cap_ - end_);
}

void IntermediateCodec::feed(BytesView data) {
  make_room(data.size());
  if (!data.empty()) std::memcpy(buf_.get() + end_, data.data(), data.size());
  end_ += data.size();
}

Result<std::optional<IntermediateCodec::PacketView>> IntermediateCodec::next_view() {
  size_t avail = end_ - pos_;
  if (avail < 4) return std::optional<PacketView>();
  uint32_t len = wire::get_u32(buf_.get() + pos_);
  // The top bit marks quick acknowledgements, which this client never asks for.
  if (len & 0x80000000u) return Error::msg("transport: unexpected quick ack");
  if (len < 4 || (len % 4 != 0 && !padded_)) return Error::msg("transport: bad packet length " + std::to_string(len));
  if (len > kMaxPacket) return Error::msg("transport: packet too large (" + std::to_string(len) + " bytes)");
  if (avail - 4 < len) return std::optional<PacketView>();
  PacketView p;
  p.payload = std::span<uint8_t>(buf_.get() + pos_ + 4, len);
  pos_ += 4 + len;
  if (padded_) {
    p.payload = p.payload.first(unpadded_length(p.payload));
    len = static_cast<uint32_t>(p.payload.size());
  }
  if (len == 4) {
    int32_t code = static_cast<int32_t>(wire::get_u32(p.payload.data()));
    if (code < 0) p.transport_error = code;
  }
  return std::optional<PacketView>(p);
}

Result<std::optional<IntermediateCodec::Packet>> IntermediateCodec::next() {
  auto v = next_view();
  if (!v) return v.error();
  if (!*v) return std::optional<Packet>();
  return std::optional<Packet>(Packet{Bytes((*v)->payload.begin(), (*v)->payload.end()), (*v)->transport_error});
}

size_t unpadded_length(BytesView p) {
  if (p.size() < 24) return 4;
  if (wire::get_u64(p.data()) != 0) return 24 + (p.size() - 24) / 16 * 16;
  size_t body = wire::get_u32(p.data() + 16);
  return body <= p.size() - 20 ? 20 + body : p.size();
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
