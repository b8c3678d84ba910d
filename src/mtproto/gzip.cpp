#include "mtproto/gzip.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

namespace zof::mtproto {
namespace {

// zlib's streaming inflate, which finds out the size as it goes. Every input
// the fast path below does not take comes here, so every error text is
// zlib's own.
// `room` is what may still be produced; `max_out` the bound the error names.
Result<std::vector<uint8_t>> inflate_stream(std::span<const uint8_t> packed, size_t room, size_t max_out,
                                            size_t& work) {
  z_stream zs{};
  // 15 window bits + 32: accept a gzip or a zlib header.
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return Error::msg("gzip: inflateInit failed");
  std::vector<uint8_t> out;
  out.resize(std::min<size_t>(std::max<size_t>(packed.size() * 4, 1024), room));
  zs.next_in = const_cast<Bytef*>(packed.data());
  zs.avail_in = static_cast<uInt>(packed.size());
  size_t produced = 0;
  int rc = Z_OK;
  // Whatever way the loop ends, what it produced was work done.
  struct Charge {
    size_t& to;
    const size_t& n;
    ~Charge() { to += n; }
  } charge{work, produced};
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= room) {
        inflateEnd(&zs);
        return Error::msg("gzip: inflated data larger than " + std::to_string(max_out) + " bytes");
      }
      out.resize(std::min(out.size() * 2, room));
    }
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    rc = inflate(&zs, Z_NO_FLUSH);
    produced = out.size() - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && zs.avail_out > 0) {
      inflateEnd(&zs);
      return Error::msg("gzip: truncated data");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      inflateEnd(&zs);
      return Error::msg(std::string("gzip: ") + (zs.msg ? zs.msg : "bad data"));
    }
  }
  inflateEnd(&zs);
  out.resize(produced);
  return out;
}

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// The size a gzip member says it inflates to (its trailer's ISIZE, the size
// modulo 2^32), when the member is one the whole-buffer decompressor takes
// exactly as zlib would: not one with a header CRC, which zlib checks and
// libdeflate skips. A stated size of 0 (empty, or a multiple of 2^32) gives
// nothing to size the output by.
std::optional<size_t> stated_size(std::span<const uint8_t> packed) {
  constexpr size_t kHeader = 10, kTrailer = 8;
  if (packed.size() < kHeader + kTrailer || packed[0] != 0x1f || packed[1] != 0x8b) return std::nullopt;
  constexpr uint8_t kHeaderCrc = 0x02;
  if (packed[3] & kHeaderCrc) return std::nullopt;
  const uint8_t* t = packed.data() + packed.size() - 4;
  const size_t size = size_t(t[0]) | size_t(t[1]) << 8 | size_t(t[2]) << 16 | size_t(t[3]) << 24;
  if (size == 0) return std::nullopt;
  return size;
}

}  // namespace

Result<std::vector<uint8_t>> gunzip(std::span<const uint8_t> packed, size_t max_out, size_t* work) {
  size_t ignored = 0;
  size_t& spent = work ? *work : ignored;
  size_t room = max_out;
  // Telegram's gzip_packed is a gzip member whose trailer gives the size, so
  // the output can be sized once and inflated in one call by libdeflate, two
  // to three times as fast as zlib. Anything it refuses (a size that lies, a
  // damaged stream, zlib format) goes through zlib, whose answer stands.
  if (auto size = stated_size(packed); size && *size <= max_out) {
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
    if (d) {
      std::vector<uint8_t> out(*size);
      size_t in_used = 0, produced = 0;
      const bool whole = libdeflate_gzip_decompress_ex(d.get(), packed.data(), packed.size(), out.data(), out.size(),
                                                       &in_used, &produced) == LIBDEFLATE_SUCCESS &&
                         produced == out.size();
      // libdeflate tells no size on failure: the output it was given is
      // what it may have filled, and zlib gets what is left of the bound.
      spent += whole ? produced : out.size();
      if (whole) return out;
      room -= out.size();
    }
  }
  return inflate_stream(packed, room, max_out, spent);
}

}  // namespace zof::mtproto
