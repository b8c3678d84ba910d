#include "mtproto/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <string>

namespace zof::mtproto {

Result<std::vector<uint8_t>> gunzip(std::span<const uint8_t> packed, size_t max_out) {
  z_stream zs{};
  // 15 window bits + 32: accept a gzip or a zlib header.
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return Error::msg("gzip: inflateInit failed");
  std::vector<uint8_t> out;
  out.resize(std::min<size_t>(std::max<size_t>(packed.size() * 4, 1024), max_out));
  zs.next_in = const_cast<Bytef*>(packed.data());
  zs.avail_in = static_cast<uInt>(packed.size());
  size_t produced = 0;
  int rc = Z_OK;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= max_out) {
        inflateEnd(&zs);
        return Error::msg("gzip: inflated data larger than " + std::to_string(max_out) + " bytes");
      }
      out.resize(std::min(out.size() * 2, max_out));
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

}  // namespace zof::mtproto
