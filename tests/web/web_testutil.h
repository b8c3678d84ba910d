// Helpers for the web tests: build a request, gunzip a body, read a header.
#pragma once

#include <zlib.h>

#include <stdexcept>
#include <string>

#include "web/handler.h"
#include "web/http_server.h"
#include "web/path.h"

namespace zof::web::testing {

// A target that split_target rejects raises no error: path and raw_query keep their defaults while
// target still holds the text. Each request gets its own cancellable context.
inline Request make_request(std::string target, std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  r.target = target;
  auto t = split_target(target);
  if (t) {
    r.path = t->path;
    r.raw_query = t->raw_query;
  }
  r.ctx = Context::with_cancel(Context::background());
  return r;
}

// Decompresses one gzip member; throws on a broken stream.
inline std::string gunzip(const std::string& in) {
  // 15 selects the largest window and the added 16 makes zlib accept only a gzip wrapper.
  z_stream s{};
  if (inflateInit2(&s, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    // Truncated or empty input ends here too: with no progress possible inflate returns
    // Z_BUF_ERROR, so the loop cannot spin.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&s);
      throw std::runtime_error("inflate failed");
    }
    // avail_out is the space left over: 1000 left of 4096 appends 3096 bytes.
    out.append(buf, sizeof buf - s.avail_out);
  } while (rc != Z_STREAM_END);
  // A second concatenated member also counts as trailing bytes.
  const bool trailing = s.avail_in != 0;
  inflateEnd(&s);
  if (trailing) throw std::runtime_error("bytes after the gzip member");
  return out;
}

inline std::string header(const ResponseWriter& w, std::string_view name) {
  auto& f = const_cast<ResponseWriter&>(w).header();
  auto it = f.find(name);
  // The marker lets a test tell an absent header from an empty one.
  return it == f.end() ? std::string("<none>") : std::string(it->value());
}

}  // namespace zof::web::testing
