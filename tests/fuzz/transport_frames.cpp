// The intermediate transport's framing of bytes from the server.
#include <algorithm>

#include "mtproto/transport.h"
#include "targets.h"

namespace zof::fuzz {
namespace {

using mtproto::IntermediateCodec;

struct Run {
  std::vector<IntermediateCodec::Packet> packets;
  bool failed = false;
};

// Feeds `in` in pieces: piece i has the size of byte i of `sizes` (at least
// one byte); an empty `sizes` feeds everything at once.
Run feed_all(std::span<const uint8_t> in, std::span<const uint8_t> sizes) {
  IntermediateCodec c;
  Run run;
  size_t pos = 0, piece = 0;
  while (pos < in.size() && !run.failed) {
    size_t n = sizes.empty() ? in.size() : std::max<size_t>(1, sizes[piece++ % sizes.size()]);
    n = std::min(n, in.size() - pos);
    c.feed(in.subspan(pos, n));
    pos += n;
    for (;;) {
      auto p = c.next();
      if (!p) {
        run.failed = true;
        break;
      }
      if (!*p) break;
      run.packets.push_back(std::move(**p));
    }
  }
  return run;
}

}  // namespace

void transport_frames(const uint8_t* data, size_t size) {
  // The first byte says how many of the following bytes are piece sizes.
  if (size == 0) return;
  const size_t nsizes = std::min<size_t>(data[0] % 16, size - 1);
  std::span<const uint8_t> sizes(data + 1, nsizes);
  std::span<const uint8_t> stream(data + 1 + nsizes, size - 1 - nsizes);

  Run whole = feed_all(stream, {});
  Run pieces = feed_all(stream, sizes);
  ZOF_FUZZ_CHECK(whole.failed == pieces.failed, "splitting the stream changed whether it fails");
  ZOF_FUZZ_CHECK(whole.packets.size() == pieces.packets.size(), "splitting the stream changed the packet count");

  // The packets, framed again, are exactly the start of the stream.
  std::vector<uint8_t> reframed;
  for (size_t i = 0; i < whole.packets.size(); ++i) {
    const auto& p = whole.packets[i];
    ZOF_FUZZ_CHECK(p.payload == pieces.packets[i].payload, "splitting the stream changed a packet");
    ZOF_FUZZ_CHECK(p.payload.size() <= mtproto::kMaxPacket, "a packet over the size limit");
    if (p.transport_error) {
      ZOF_FUZZ_CHECK(p.payload.size() == 4 && *p.transport_error < 0, "a transport error that is not 4 negative bytes");
    }
    auto f = IntermediateCodec::frame(p.payload);
    reframed.insert(reframed.end(), f.begin(), f.end());
  }
  ZOF_FUZZ_CHECK(reframed.size() <= stream.size() && std::equal(reframed.begin(), reframed.end(), stream.begin()),
                 "the packets do not re-frame to the bytes read");
}

}  // namespace zof::fuzz
