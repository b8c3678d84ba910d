#include "web/http_server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/core/string.hpp>

#include "base/metrics.h"
#include "base/scope_exit.h"
#include "web/path.h"
#include "web/sniff.h"

namespace zof::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

void http_error(ResponseWriter& w, std::string_view message, int status) {
  auto& h = w.header();
  h.erase(http::field::content_length);
  h.set(http::field::content_type, "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.write_header(status);
  std::string body(message);
  body.push_back('\n');
  w.write(body);
}

// ------------------------------------------------------------ response

void BufferedResponse::write_header(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_ = header_;
}

std::pair<size_t, Error> BufferedResponse::write(std::string_view data) {
  if (status_ == 0) write_header(200);
  body_.append(data);
  return {data.size(), {}};
}

std::pair<size_t, Error> BufferedResponse::write_owned(std::string&& data) {
  if (!body_.empty()) return write(std::string_view(data));
  if (status_ == 0) write_header(200);
  body_ = std::move(data);
  return {body_.size(), {}};
}

std::string http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Every reply carries the date; it changes once a second, so the text is
  // made once a second (per thread) rather than per reply.
  thread_local std::time_t made_for = -1;
  thread_local char text[32];
  const std::time_t now = std::time(nullptr);
  if (now != made_for) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    made_for = now;
  }
  return text;
}

namespace {

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    default: {
      auto r = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
      return r;
    }
  }
}

bool body_allowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

}  // namespace

Reply build_reply(const BufferedResponse& w, bool head_request, int version, bool keep_alive, std::string_view date) {
  const int status = w.status();
  const auto& h = w.sent_header();
  const std::string& body = w.body();
  Reply reply;
  reply.version(11);
  reply.result(static_cast<unsigned>(status));
  reply.reason(reason_phrase(status));

  std::vector<std::pair<std::string_view, std::string_view>> fields;
  bool has_type = false, has_date = false, has_length = false;
  std::string_view encoding;
  for (const auto& f : h) {
    std::string_view name = f.name_string();
    fields.emplace_back(name, f.value());
    if (beast::iequals(name, "Content-Type")) has_type = true;
    if (beast::iequals(name, "Date")) has_date = true;
    if (beast::iequals(name, "Content-Length")) has_length = true;
    if (beast::iequals(name, "Content-Encoding") && encoding.empty()) encoding = f.value();
  }
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [n, v] : fields) reply.insert(n, v);
  if (!has_date) reply.insert(http::field::date, date);
  const bool allowed = body_allowed(status);
  if (allowed) reply.body() = {body.data(), body.size()};
  // A HEAD reply announces the length the GET's body would have, empty or
  // not; the body itself is never sent.
  if (!has_length && allowed) reply.prepare_payload();
  if (!has_type && encoding.empty() && !body.empty() && allowed)
    reply.insert(http::field::content_type, detect_content_type(body));
  if (!keep_alive) {
    reply.insert(http::field::connection, "close");
  } else if (version < 11) {
    reply.insert(http::field::connection, "keep-alive");
  }
  if (head_request) reply.body() = {};
  return reply;
}

std::string serialize_head(const Reply& reply) {
  size_t size = 32 + reply.reason().size();
  for (const auto& f : reply) size += f.name_string().size() + f.value().size() + 4;
  std::string out;
  out.reserve(size);
  out.append("HTTP/1.1 ");
  out.append(std::to_string(reply.result_int()));
  out.push_back(' ');
  out.append(reply.reason());
  out.append("\r\n");
  for (const auto& f : reply) {
    out.append(f.name_string());
    out.append(": ");
    out.append(f.value());
    out.append("\r\n");
  }
  out.append("\r\n");
  return out;
}

std::string response_head(const BufferedResponse& w, bool head_request, int version, bool keep_alive,
                         std::string_view date) {
  return serialize_head(build_reply(w, head_request, version, keep_alive, date));
}

// ------------------------------------------------------------ router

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

// ------------------------------------------------------------ descriptors

uint64_t raise_descriptor_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur != rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) != 0 && rl.rlim_max == RLIM_INFINITY) {
      // An unlimited hard limit cannot be the soft one: take the kernel's
      // ceiling for descriptors per process instead.
      std::ifstream f("/proc/sys/fs/nr_open");
      unsigned long long ceiling = 0;
      if (f >> ceiling && ceiling > rl.rlim_cur) {
        want.rlim_cur = static_cast<rlim_t>(ceiling);
        setrlimit(RLIMIT_NOFILE, &want);
      }
    }
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
}

namespace {

// Descriptors the process holds right now.
size_t open_descriptors() {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n > 0 ? n - 1 : 0;  // the listing's own descriptor
}

// How many connections fit under the soft descriptor limit beside what is
// open now and the reserve; at least one.
size_t connection_budget(size_t reserve) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1;
  const uint64_t soft = rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
  const uint64_t used = open_descriptors() + static_cast<uint64_t>(reserve);
  if (soft <= used) return 1;
  return static_cast<size_t>(std::min<uint64_t>(soft - used, SIZE_MAX));
}

}  // namespace

// The connections of one acceptor: how many hold a descriptor, and which of
// them wait idle for a request, in the order they began to wait. Used on
// the acceptor's executor only, like the connections themselves.
//
// It also ends the idle waits that outlast the idle limit: one timer for all
// of them, set for the oldest wait's end, instead of a timer armed and
// cancelled around every request's first read (each cancellation a turn of
// the event loop). A wait that ends first is merely unlinked; the timer, when
// it comes, closes what has run out and is set again for the oldest left.
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    tcp::socket* socket = nullptr;
    bool counted = false;
    bool idle = false;
    Clock::time_point idle_until;  // while idle: when the wait runs out
    Entry* prev = nullptr;         // the idle list, oldest first
    Entry* next = nullptr;
  };

  ConnectionTable(asio::any_io_executor ex, size_t max)
      : max_(std::max<size_t>(max, 1)), wake_(ex), sweep_(std::move(ex)) {}

  bool full() const { return open_ >= max_; }

  void add(Entry& e) {
    e.counted = true;
    ++open_;
  }
  // The connection waits for a request until `until`, when it is closed.
  void set_idle(Entry& e, Clock::time_point until) {
    if (e.idle) return;
    e.idle = true;
    e.idle_until = until;
    e.prev = tail_;
    e.next = nullptr;
    (tail_ ? tail_->next : head_) = &e;
    tail_ = &e;
    if (!sweep_armed_) arm_sweep(until);
  }
  void set_busy(Entry& e) {
    if (!e.idle) return;
    e.idle = false;
    (e.prev ? e.prev->next : head_) = e.next;
    (e.next ? e.next->prev : tail_) = e.prev;
    e.prev = e.next = nullptr;
  }
  // The connection's descriptor is gone (or about to go): it counts no more.
  void release(Entry& e) {
    set_busy(e);
    if (!e.counted) return;
    e.counted = false;
    --open_;
    wake_.cancel();
  }
  // Closes the connection that has waited idle longest, which frees its
  // descriptor at once and ends its wait; false when none waits.
  bool close_oldest_idle() {
    if (!head_) return false;
    close(*head_);
    return true;
  }
  // Waits until a connection ends or a short while has passed.
  asio::awaitable<void> pause() {
    wake_.expires_after(std::chrono::milliseconds(100));
    boost::system::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  void close(Entry& e) {
    boost::system::error_code ec;
    e.socket->close(ec);
    release(e);
  }

  // Idle waits all last as long, so the oldest ends first: the list is in
  // the order of their ends too.
  void arm_sweep(Clock::time_point at) {
    sweep_armed_ = true;
    sweep_.expires_at(at);
    sweep_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self) return;
      self->sweep_armed_ = false;
      if (ec) return;
      const auto now = Clock::now();
      while (self->head_ && self->head_->idle_until <= now) self->close(*self->head_);
      if (self->head_) self->arm_sweep(self->head_->idle_until);
    });
  }

  size_t max_;
  size_t open_ = 0;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  asio::steady_timer wake_;
  asio::steady_timer sweep_;
  bool sweep_armed_ = false;
};

// ------------------------------------------------------------ connection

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
// connection runs on one thread, so once stop() has returned the watch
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
    if (!parser.is_done()) {
      auto len = parser.content_length();
      if (len && *len > limits.body_bytes) {
        r.body_error = Error::msg("http: request body too large");
        keep = false;
      } else {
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

// ------------------------------------------------------------ listener

namespace {

std::string errno_text(const boost::system::error_code& ec) {
  std::string s = ec.message();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// A port as the listener reads it: decimal (optionally signed) or a service
// name from the system's services list.
Result<int> lookup_port(const std::string& port) {
  std::string_view s = port;
  bool neg = false;
  bool numeric = true;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  for (char c : digits)
    if (c < '0' || c > '9') numeric = false;
  if (s.empty()) return 0;
  if (numeric) {
    uint64_t v = 0;
    for (char c : digits) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v > 0xFFFFFFFFull) break;
    }
    if ((neg && v != 0) || v > 0xFFFF) return Error::msg("address " + port + ": invalid port");
    return static_cast<int>(v);
  }
  servent se{};
  servent* res = nullptr;
  char tmp[1024];
  if (getservbyname_r(port.c_str(), "tcp", &se, tmp, sizeof tmp, &res) == 0 && res)
    return static_cast<int>(ntohs(static_cast<uint16_t>(res->s_port)));
  return Error::msg("lookup tcp/" + port + ": unknown port");
}

}  // namespace

Result<std::shared_ptr<tcp::acceptor>> listen_all(asio::any_io_executor ex, const std::string& port) {
  if (port.find(':') != std::string::npos)
    return Error::msg("listen tcp: address :" + port + ": too many colons in address");
  auto p = lookup_port(port);
  if (!p.ok()) return p.error().wrap("listen tcp");
  const std::string addr = ":" + std::to_string(*p);
  auto acc = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec;
  bool v6 = true;
  acc->open(tcp::v6(), ec);
  if (ec) {
    v6 = false;
    ec.clear();
    acc->open(tcp::v4(), ec);
    if (ec) return Error::msg("listen tcp " + addr + ": socket: " + errno_text(ec));
  }
  if (v6) acc->set_option(asio::ip::v6_only(false), ec);
  acc->set_option(asio::socket_base::reuse_address(true), ec);
  const auto any = v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any());
  acc->bind(tcp::endpoint(any, static_cast<unsigned short>(*p)), ec);
  if (ec && v6 && (ec.value() == EADDRNOTAVAIL || ec == asio::error::address_family_not_supported)) {
    // IPv6 sockets exist but the host has no IPv6 address: IPv4 alone.
    acc->close(ec);
    acc->open(tcp::v4(), ec);
    if (ec) return Error::msg("listen tcp " + addr + ": socket: " + errno_text(ec));
    acc->set_option(asio::socket_base::reuse_address(true), ec);
    acc->bind(tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(*p)), ec);
  }
  if (ec) return Error::msg("listen tcp " + addr + ": bind: " + errno_text(ec));
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::msg("listen tcp " + addr + ": listen: " + errno_text(ec));
  return acc;
}

namespace {

// How many queued clients one wake of the acceptor takes at most.
constexpr int kAcceptBurst = 64;

// Whether a client waits in the listen queue, without taking it.
bool client_waits(tcp::acceptor& acceptor) {
  pollfd p{acceptor.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

}  // namespace

asio::awaitable<Error> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const Router> router,
                                  ServerLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  const size_t max = limits.max_connections ? limits.max_connections : connection_budget(limits.descriptor_reserve);
  auto table = std::make_shared<ConnectionTable>(ex, max);
  std::chrono::milliseconds backoff{0};
  // Accepting only once a client waits: at the descriptor limit accept
  // reports EMFILE even when nobody waits, and an idle connection must not
  // be closed for nobody.
  boost::system::error_code nb;
  acceptor->non_blocking(true, nb);
  // Whether to look at the listen queue again at once rather than wait for
  // the next wake: after a pause, a freed descriptor or a full burst, when a
  // client may be waiting already.
  bool look_again = false;
  for (;;) {
    boost::system::error_code ec;
    const bool woken = !look_again;
    if (woken) {
      co_await acceptor->async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    }
    look_again = false;
    // The clients that queued up are taken together, up to a bound: taking
    // one per wake would leave the last of a burst of new connections
    // waiting for as many turns of the event loop as came before it.
    int burst = 0;
    for (; !ec && burst < kAcceptBurst; ++burst) {
      if (table->full()) {
        if (!client_waits(*acceptor)) break;  // an idle connection is never closed for nobody
        if (!table->close_oldest_idle()) {
          // No room without eating into the reserve, and no idle connection
          // to close: wait until a connection ends.
          co_await table->pause();
          look_again = true;
          break;
        }
      }
      tcp::socket sock(ex);
      acceptor->accept(sock, ec);
      if (ec) break;
      backoff = std::chrono::milliseconds(0);
      // The connection starts here and now (it is dispatched on this
      // executor), so the table counts it before the next one is taken.
      asio::co_spawn(ex, serve_connection(std::move(sock), router, limits, table), [](std::exception_ptr) {});
    }
    if (!ec) {
      if (burst == kAcceptBurst) {
        // More may wait: let the connections taken run a turn first.
        co_await asio::post(ex, asio::use_awaitable);
        look_again = true;
      }
      continue;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;  // none (or no more) waits
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
      // The process or the system has no descriptor left (accept says so
      // whether or not a client waits; only a wake tells that one does).
      if ((burst > 0 || !woken) && !client_waits(*acceptor)) continue;
      // Free a descriptor held by an idle connection and take the client,
      // or wait a while first; never spin on the error.
      if (!table->close_oldest_idle()) co_await table->pause();
      look_again = true;
      continue;
    }
    // Out of memory, or a connection reset before we took it: wait a little
    // and go on.
    if (ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
        ec == asio::error::interrupted) {
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      asio::steady_timer t(ex, backoff);
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      look_again = true;
      continue;
    }
    boost::system::error_code ec2;
    auto ep = acceptor->local_endpoint(ec2);
    std::string where = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
    co_return Error::msg("accept tcp " + where + ":" + std::to_string(ep.port()) + ": accept4: " + errno_text(ec));
  }
}

}  // namespace zof::web
