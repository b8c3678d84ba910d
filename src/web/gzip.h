// The gzip wrapper: compresses a route's replies when the request's first
// Accept-Encoding value contains "gzip".
#pragma once

#include <memory>
#include <string_view>

#include "web/handler.h"

namespace zof::web {

// One gzip member written into a response body: header 1f 8b 08 00
// 00000000 00 ff, deflate at level 6, CRC-32 and length trailer. The zlib
// state is made at the first write (or at close), so a request that waits
// long before writing holds no compressor memory meanwhile.
class GzipWriter {
 public:
  explicit GzipWriter(ResponseWriter& out);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  std::pair<size_t, Error> write(std::string_view data);
  // Ends the stream; later writes fail. An empty stream still gets its
  // header, an empty final block and the trailer.
  Error close();

 private:
  Error init();
  Error pump(int flush);

  struct Z;
  std::unique_ptr<Z> z_;
  ResponseWriter& out_;
  Error err_;
  bool closed_ = false;
};

// The response object a wrapped handler gets while compression is on.
class gzipResponseWriter : public ResponseWriter {
 public:
  gzipResponseWriter(GzipWriter& gz, ResponseWriter& underlying) : gz_(gz), rw_(underlying) {}
  http::fields& header() override { return rw_.header(); }
  void write_header(int status) override { rw_.write_header(status); }
  std::pair<size_t, Error> write(std::string_view data) override { return gz_.write(data); }

 private:
  GzipWriter& gz_;
  ResponseWriter& rw_;
};

// True when the first Accept-Encoding value contains "gzip" (case-sensitive).
bool accepts_gzip(const http::fields& headers);

Handler gzipMiddleware(Handler next);

}  // namespace zof::web
