// The TL wire primitives in little-endian order (int, long, raw bytes, TL
// bytes/string) and a bounds-checked reader of them: the one set every layer
// writes and reads TL with (the codec's Writer, the MTProto core's own
// messages, the server key's fingerprint).
// Binary form: https://core.telegram.org/mtproto/serialize
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace zof::wire {

inline void put_u32(Bytes& out, uint32_t v) {
  const size_t at = out.size();
  out.resize(at + 4);
  uint8_t* p = out.data() + at;
  p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}
inline void put_i32(Bytes& out, int32_t v) { put_u32(out, static_cast<uint32_t>(v)); }
inline void put_u64(Bytes& out, uint64_t v) {
  put_u32(out, static_cast<uint32_t>(v));
  put_u32(out, static_cast<uint32_t>(v >> 32));
}
inline void put_i64(Bytes& out, int64_t v) { put_u64(out, static_cast<uint64_t>(v)); }
inline void put_raw(Bytes& out, BytesView b) { out.insert(out.end(), b.begin(), b.end()); }
// TL `bytes`/`string`: a length prefix (1 byte, or 254 and 3 bytes), the
// data, zero padding to a multiple of 4. A length of 2^24 bytes or more has
// no TL form: nothing is written and the answer is false, for the caller to
// turn into an error naming what was too long.
constexpr size_t kMaxTlBytes = 0xffffff;
[[nodiscard]] inline bool put_bytes(Bytes& out, BytesView b) {
  const size_t n = b.size();
  if (n > kMaxTlBytes) return false;
  size_t head = 1;
  if (n < 254) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    const uint8_t h[4] = {254, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16)};
    out.insert(out.end(), h, h + 4);
    head = 4;
  }
  out.insert(out.end(), b.begin(), b.end());
  out.insert(out.end(), (4 - (head + n) % 4) % 4, uint8_t{0});
  return true;
}

inline uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t get_u64(const uint8_t* p) { return uint64_t(get_u32(p)) | uint64_t(get_u32(p + 4)) << 32; }

// A bounds-checked reader. A read past the end sets failed() and gives zeros.
class Reader {
 public:
  explicit Reader(BytesView in) : in_(in) {}

  bool failed() const { return failed_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return in_.size() - pos_; }
  BytesView rest() const { return in_.subspan(pos_); }

  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t v = get_u32(in_.data() + pos_);
    pos_ += 4;
    return v;
  }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  uint64_t u64() {
    if (!need(8)) return 0;
    uint64_t v = get_u64(in_.data() + pos_);
    pos_ += 8;
    return v;
  }
  int64_t i64() { return static_cast<int64_t>(u64()); }
  BytesView raw(size_t n) {
    if (!need(n)) return {};
    BytesView v = in_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  // TL bytes/string.
  BytesView bytes() {
    if (!need(1)) return {};
    size_t len = in_[pos_];
    size_t head = 1;
    if (len == 254) {
      if (!need(4)) return {};
      len = in_[pos_ + 1] | in_[pos_ + 2] << 8 | in_[pos_ + 3] << 16;
      head = 4;
    } else if (len == 255) {
      failed_ = true;
      return {};
    }
    size_t total = (head + len + 3) / 4 * 4;
    if (!need(total)) return {};
    BytesView v = in_.subspan(pos_ + head, len);
    pos_ += total;
    return v;
  }

 private:
  bool need(size_t n) {
    if (failed_ || in_.size() - pos_ < n) {
      failed_ = true;
      return false;
    }
    return true;
  }
  BytesView in_;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace zof::wire
