#include "web/connection.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/metrics.h"
#include "base/scope_exit.h"
#include "web/connection_table.h"
#include "web/path.h"
#include "web/reply.h"

namespace zof::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

asio::awaitable<void> Router::serve(ResponseWriter& w, Request& r) const {
  const std::string clean = canonical_path(r.path);
  if (clean != r.path) {
    std::string url = escape_path(clean);
    if (!r.raw_query.empty()) url += "?" + r.raw_query;
    const bool had_type = w.header().find(http::field::content_type) != w.header().end();
    w.header().set(http::field::location, url);
    if (!had_type && (r.method == "GET" || r.method == "HEAD"))
      w.header().set(http::field::content_type, "text/html; charset=utf-8");
    w.write_header(301);
    // Written for HEAD too, so that its Content-Length is the GET's; the
    // server never sends a HEAD reply's body.
    if (!had_type && (r.method == "GET" || r.method == "HEAD"))
      w.write("<a href=\"" + html_escape(url) + "\">Moved Permanently</a>.\n\n");
    co_return;
  }
  auto it = routes_.find(r.path);
  if (it == routes_.end()) {
    http_error(w, "404 page not found", 404);
    co_return;
  }
  co_await it->second(w, r);
}

namespace {

bool is_http_parse_error(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

// Transfer-Encoding framing of a request. A body is delimited only when
// "chunked" is the final coding and is listed once; any other list (a coding
// we cannot delimit by, an empty one, "chunked" twice) or Transfer-Encoding
// on an HTTP/1.0 request leaves the body's end unknown, so the request is
// refused and the connection closed rather than its bytes being taken for the
// next request.
bool faulty_framing(const http::fields& h, int version, bool parser_chunked) {
  bool present = false;
  size_t chunked = 0;
  for (const auto& f : h) {
    if (f.name() != http::field::transfer_encoding) continue;
    present = true;
    for (auto coding : http::token_list(f.value()))
      if (beast::iequals(coding, "chunked")) ++chunked;
  }
  if (!present) return false;
  return version < 11 || !parser_chunked || chunked != 1;
}

// Watches the socket while a handler runs, with callbacks rather than a
// coroutine racing the handler's. Bytes that arrive (a pipelined request)
// are kept in `buf` for the next request while there is room; when the peer
// closes or the connection fails, the request context is cancelled. The
// connection and the watch's handlers run on one owner executor (the
// socket's), so once stop() has returned the watch
// touches nothing of the connection's again.
class PeerWatch {
 public:
  PeerWatch(tcp::socket& sock, beast::flat_buffer& buf, bool keep_bytes, Context::Ptr ctx, bool& peer_gone)
      : st_(std::make_shared<State>(sock, buf, keep_bytes, std::move(ctx), peer_gone)) {
    // The watch begins once the handler has given the loop a turn: one that
    // answers at once (an error reply, a 404) is over before then, and costs
    // no wait on the socket.
    asio::post(sock.get_executor(), [st = st_] {
      if (!st->stopped) wait(st);
    });
  }
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;
  ~PeerWatch() { stop(); }

  void stop() {
    if (st_->stopped) return;
    st_->stopped = true;
    boost::system::error_code ec;
    st_->sock.cancel(ec);  // the watch's wait, if any: nothing else waits on the socket meanwhile
  }

 private:
  struct State {
    State(tcp::socket& s, beast::flat_buffer& b, bool k, Context::Ptr c, bool& g)
        : sock(s), buf(b), keep_bytes(k), ctx(std::move(c)), peer_gone(g) {}
    tcp::socket& sock;
    beast::flat_buffer& buf;
    bool keep_bytes;
    Context::Ptr ctx;
    bool& peer_gone;
    bool stopped = false;
  };

  // Waits until the socket has something to read (or fails). Asio re-arms
  // the descriptor for a wait, so bytes already there wake it at once.
  static void wait(const std::shared_ptr<State>& st) {
    st->sock.async_wait(tcp::socket::wait_read, [st](boost::system::error_code ec) {
      if (st->stopped) return;
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        gone(*st);
        return;
      }
      if (drain(*st)) wait(st);
    });
  }

  // Reads what is there (the socket is non-blocking); false once there is
  // nothing more to watch.
  static bool drain(State& st) {
    char scratch[512];
    for (;;) {
      boost::system::error_code ec;
      if (st.keep_bytes) {
        if (st.buf.size() >= st.buf.max_size()) return false;  // the next request is bigger than we hold
        auto space = st.buf.prepare(std::min<size_t>(4096, st.buf.max_size() - st.buf.size()));
        st.buf.commit(st.sock.read_some(space, ec));
      } else {
        st.sock.read_some(asio::buffer(scratch), ec);
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
      if (ec) {
        gone(st);
        return false;
      }
    }
  }

  static void gone(State& st) {
    st.peer_gone = true;
    st.ctx->cancel();
  }

  std::shared_ptr<State> st_;
};

// Shuts our side down and drains what the peer still sends for a moment,
// so a reply is not destroyed by a reset over unread request bytes. A client
// that sends a whole over-long body before it reads (as many do) is still
// sending when the reply has gone: the drain must outlast such a body, so
// it is bounded by time first, and by bytes only far beyond the body bound.
asio::awaitable<void> lingering_close(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  char scratch[4096];
  size_t drained = 0;
  stream.expires_after(std::chrono::seconds(2));
  while (!ec && drained < 64 * 1024 * 1024) {
    size_t n = co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    drained += n;
  }
  stream.socket().close(ec);
}

// Writes one reply, built by build_reply: its head as serialize_head writes
// it, then its body. Every reply of a connection goes out through here, the
// server's own error replies included. Most replies fit in the socket's send
// buffer and go out in one non-blocking send; what does not is written by
// the stream under the write limit.
asio::awaitable<boost::system::error_code> write_reply(beast::tcp_stream& stream, const BufferedResponse& w, bool head,
                                                      int version, bool keep, const ServerLimits& limits) {
  const Reply reply = build_reply(w, head, version, keep, http_date());
  const std::string head_bytes = serialize_head(reply);
  std::array<asio::const_buffer, 2> parts{asio::buffer(head_bytes),
                                          asio::buffer(reply.body().data(), reply.body().size())};
  boost::system::error_code ec;
  size_t sent = stream.socket().write_some(parts, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec.clear();
    sent = 0;
  }
  if (ec) co_return ec;
  for (auto& part : parts) {
    const size_t n = std::min(sent, part.size());
    part += n;
    sent -= n;
  }
  if (parts[0].size() + parts[1].size() == 0) co_return ec;
  stream.expires_after(limits.write);
  co_await asio::async_write(stream, parts, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// A request the server refuses itself: the plain-text error reply, then the
// connection closes.
asio::awaitable<void> refuse(beast::tcp_stream& stream, int status, std::string_view message, bool head, int version,
                             const ServerLimits& limits) {
  BufferedResponse w;
  http_error(w, message, status);
  auto ec = co_await write_reply(stream, w, head, version, false, limits);
  if (!ec) co_await lingering_close(stream);
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                      ServerLimits limits, std::shared_ptr<ConnectionTable> table) {
  beast::tcp_stream stream(std::move(socket));
  // Replies are first sent without waiting (write_reply); the stream's own
  // reads and writes are unaffected by the socket's mode.
  boost::system::error_code nb;
  stream.socket().non_blocking(true, nb);
  beast::flat_buffer buf(limits.header_bytes + 8 * 1024);
  auto conn_ctx = Context::with_cancel(Context::background());
  ConnectionTable::Entry entry;
  entry.socket = &stream.socket();
  if (table) table->add(entry);
  ScopeExit end_conn([&conn_ctx, &table, &entry] {
    conn_ctx->cancel();
    if (table) table->release(entry);
  });

  for (;;) {
    boost::system::error_code ec;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    parser.body_limit(boost::none);
    const auto idle_until = std::chrono::steady_clock::now() + limits.idle;
    stream.expires_at(idle_until);
    if (buf.size() == 0) {
      // Nothing of the next request has come: the connection is idle, and
      // the table may close it to make room for a new one. The first bytes
      // are read straight away when they are there already, and waited for
      // (within the idle limit) when not.
      const size_t room = std::min<size_t>(4096, buf.max_size());
      size_t n = 0;
      if (table) {
        // The table ends the wait at the idle limit, not a timer of the stream.
        table->set_idle(entry, idle_until);
        n = co_await stream.socket().async_read_some(buf.prepare(room), asio::redirect_error(asio::use_awaitable, ec));
      } else {
        n = co_await stream.async_read_some(buf.prepare(room), asio::redirect_error(asio::use_awaitable, ec));
      }
      buf.commit(n);
      if (table) table->set_busy(entry);
      if (ec || !stream.socket().is_open()) co_return;
    }
    // The head has nearly always come whole with the first read: it is
    // parsed where it lies, and only a head still incomplete is read on
    // (which would otherwise cost a turn of the event loop per request).
    if (buf.size() != 0) {
      const size_t used = parser.put(buf.data(), ec);
      buf.consume(used);
      if (ec == http::error::need_more) ec = {};
    }
    if (!ec && !parser.is_header_done()) {
      co_await http::async_read_header(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        co_await refuse(stream, 431, "431 Request Header Fields Too Large", false, 11, limits);
      } else if (ec != http::error::end_of_stream && ec != http::error::partial_message && is_http_parse_error(ec)) {
        co_await refuse(stream, 400, "400 Bad Request", false, 11, limits);
      }
      co_return;
    }

    const auto& hreq = parser.get();
    Request r;
    r.method = std::string(hreq.method_string());
    r.target = std::string(hreq.target());
    const int version = static_cast<int>(hreq.version());
    bool keep = hreq.keep_alive();
    const bool head = hreq.method() == http::verb::head;

    // Requests the server answers itself.
    std::string bad;
    if (faulty_framing(hreq, version, parser.chunked())) bad = "400 Bad Request: invalid Transfer-Encoding";
    if (bad.empty() && version >= 11 && r.method != "CONNECT") {
      auto hosts = std::count_if(hreq.begin(), hreq.end(), [](const auto& f) { return f.name() == http::field::host; });
      if (hosts == 0) bad = "400 Bad Request: missing required Host header";
      else if (hosts > 1) bad = "400 Bad Request: too many Host headers";
    }
    auto target = split_target(r.target);
    if (bad.empty() && !target) bad = "400 Bad Request";
    if (!bad.empty()) {
      co_await refuse(stream, 400, bad, head, version, limits);
      co_return;
    }
    r.path = std::move(target->path);
    r.raw_query = std::move(target->raw_query);

    // The body, within our bound.
    bool peer_gone = false;
    BodyGrant body_room;
    if (!parser.is_done()) {
      auto len = parser.content_length();
      if (len && *len > limits.body_bytes) {
        r.body_error = Error::msg("http: request body too large");
        keep = false;
      } else {
        // Room for the body first (all the bound allows when its length is
        // not told), waited for while other bodies hold it all.
        if (limits.body_budget)
          body_room = co_await limits.body_budget->reserve(len ? static_cast<size_t>(*len) : limits.body_bytes);
        if (version >= 11 && beast::iequals(hreq[http::field::expect], "100-continue")) {
          // The interim reply: a status line and a blank line.
          const http::response<http::empty_body> cont{http::status::continue_, 11};
          stream.expires_after(limits.write);
          co_await http::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
        }
        if (!ec) {
          parser.body_limit(limits.body_bytes);
          stream.expires_after(limits.body_read);
          co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) {
          keep = false;
          if (ec == http::error::body_limit) {
            r.body_error = Error::msg("http: request body too large");
          } else if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
                     ec == asio::error::eof) {
            r.body_error = Error::msg("unexpected EOF");
            peer_gone = true;
          } else if (ec == beast::error::timeout) {
            r.body_error = Error::msg("i/o timeout");
            peer_gone = true;
          } else if (is_http_parse_error(ec)) {
            r.body_error = Error::msg("malformed chunked encoding");
          } else {
            r.body_error = Error::msg(ec.message());
            peer_gone = true;
          }
        } else {
          r.body = std::move(parser.get().body());
        }
        body_room.shrink(r.body.size());
      }
    }
    // The parser is done with the header: the handler takes it over.
    r.headers = std::move(static_cast<http::fields&>(parser.get()));

    // The request is all parsed. A handler may run for seconds (a search
    // waits on Telegram), and holding the read buffer's room all that time
    // is 4 KiB per request in flight; the watch below takes room again only
    // if bytes of a next request come meanwhile, and the next request's read
    // reuses what it took.
    if (buf.size() == 0) buf.shrink_to_fit();

    // The handler, while the connection is watched.
    r.ctx = Context::with_cancel(conn_ctx);
    if (peer_gone) r.ctx->cancel();
    BufferedResponse w;
    stream.expires_never();
    const auto started = std::chrono::steady_clock::now();
    if (router->counted()) metrics::registry().http.in_flight.fetch_add(1, std::memory_order_relaxed);
    if (peer_gone) {
      co_await router->serve(w, r);
    } else {
      PeerWatch watch(stream.socket(), buf, keep, r.ctx, peer_gone);
      co_await router->serve(w, r);
      watch.stop();
    }
    r.ctx->cancel();
    // The handler is done with the body and whatever it made of it.
    std::string().swap(r.body);
    body_room.reset();
    if (router->counted()) {
      auto& http = metrics::registry().http;
      http.in_flight.fetch_sub(1, std::memory_order_relaxed);
      http.record(r.path, w.status(), std::chrono::steady_clock::now() - started);
    }
    if (peer_gone) keep = false;

    // The reply.
    if (co_await write_reply(stream, w, head, version, keep, limits)) co_return;
    if (!keep) {
      co_await lingering_close(stream);
      co_return;
    }
  }
}

}  // namespace zof::web
