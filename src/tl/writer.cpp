// tl::Writer: the TL primitives of base/wire.h on a buffer of its own.
#include <cstring>

#include "base/wire.h"
#include "tl/tl.h"

namespace zof::tl {

void Writer::u32(uint32_t v) { wire::put_u32(buf_, v); }

void Writer::i32(int32_t v) { wire::put_i32(buf_, v); }

void Writer::i64(int64_t v) { wire::put_i64(buf_, v); }

void Writer::f64(double v) {
  uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  wire::put_u64(buf_, u);
}

void Writer::raw(std::span<const uint8_t> bytes) { wire::put_raw(buf_, bytes); }

bool Writer::bytes(std::string_view b) {
  return wire::put_bytes(buf_, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

bool Writer::bytes(std::span<const uint8_t> b) { return wire::put_bytes(buf_, b); }

}  // namespace zof::tl
