/*
 * Compresses a handler's reply while it is being written. gzipMiddleware puts a GzipWriter between
 * the handler and the real response: body bytes pass through write and pump into zlib and on to
 * the response, while headers and status go straight through. The compressor may hold bytes back
 * until close, which must therefore run before the reply is complete. The first failure is kept in
 * err_ and ends all further output.
 */
#include "web/gzip.h"

#include <zlib.h>

#include "base/scope_exit.h"

namespace zof::web {

// Stays at one heap address because zlib keeps pointers to both the stream and the header. ready
// tells the destructor whether there is a started stream to end.
struct GzipWriter::Z {
  z_stream s{};
  gz_header head{};
  bool ready = false;
  ~Z() {
    if (ready) deflateEnd(&s);
  }
};

GzipWriter::GzipWriter(ResponseWriter& out) : out_(out) {}
GzipWriter::~GzipWriter() = default;

Error GzipWriter::init() {
  if (z_) return {};
  z_ = std::make_unique<Z>();
  // windowBits 15 + 16: a gzip wrapper instead of zlib's.
  if (deflateInit2(&z_->s, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Error::msg("gzip: cannot start the compressor");
  z_->ready = true;
  z_->head.time = 0;
  z_->head.os = 255;  // unknown
  z_->head.done = 0;
  if (deflateSetHeader(&z_->s, &z_->head) != Z_OK) return Error::msg("gzip: cannot set the header");
  return {};
}

Error GzipWriter::pump(int flush) {
  unsigned char buf[16384];
  for (;;) {
    z_->s.next_out = buf;
    z_->s.avail_out = sizeof buf;
    int rc = deflate(&z_->s, flush);
    // Z_BUF_ERROR is no failure: it only means this call could make no progress, and the tests
    // below decide whether to stop.
    if (rc == Z_STREAM_ERROR) return Error::msg("gzip: compressor failed");
    size_t have = sizeof buf - z_->s.avail_out;
    if (have > 0) {
      auto [n, err] = out_.write(std::string_view(reinterpret_cast<const char*>(buf), have));
      if (err.is_error()) return err;
    }
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return {};
    } else if (z_->s.avail_in == 0 && z_->s.avail_out != 0) {
      return {};
    }
  }
}

std::pair<size_t, Error> GzipWriter::write(std::string_view data) {
  if (err_.is_error()) return {0, err_};
  if (closed_) return {0, Error::msg("gzip: write after close")};
  if (auto e = init(); e.is_error()) {
    err_ = e;
    return {0, e};
  }
  z_->s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z_->s.avail_in = static_cast<uInt>(data.size());
  if (auto e = pump(Z_NO_FLUSH); e.is_error()) {
    err_ = e;
    return {0, e};
  }
  return {data.size(), {}};
}

Error GzipWriter::close() {
  if (closed_) return err_;
  closed_ = true;
  if (err_.is_error()) return err_;
  if (auto e = init(); e.is_error()) return err_ = e;
  z_->s.next_in = nullptr;
  z_->s.avail_in = 0;
  if (auto e = pump(Z_FINISH); e.is_error()) err_ = e;
  z_.reset();
  return err_;
}

bool accepts_gzip(const http::fields& headers) {
  // The first header line of that name only; later lines are not looked at.
  for (const auto& f : headers) {
    if (f.name() == http::field::accept_encoding)
      return std::string_view(f.value()).find("gzip") != std::string_view::npos;
  }
  return false;
}

Handler gzipMiddleware(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    if (!accepts_gzip(r.headers)) {
      co_await next(w, r);
      co_return;
    }
    GzipWriter gz(w);
    // Both headers go in before the handler runs, since its first write fixes them.
    w.header().set(http::field::content_encoding, "gzip");
    w.header().insert(http::field::vary, "Accept-Encoding");
    gzipResponseWriter gw(gz, w);
    // The stream is closed however the handler ends.
    // Nothing is left to report a failure of the close to.
    ScopeExit closer([&gz] { (void)gz.close(); });
    // Awaited here so that gz and gw, which live in this frame, outlast the handler; closer then
    // runs before gz is destroyed.
    co_await next(gw, r);
  };
}

}  // namespace zof::web
