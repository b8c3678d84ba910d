// The HTTP/1.1 server under the routes: one coroutine per connection on the
// io_context, keep-alive, exact-path routing, the 404 and 301 answers, the
// buffered response object with Content-Type sniffing, and a request
// context that ends when the client goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/span_body.hpp>

#include "base/error.h"
#include "web/handler.h"

namespace zof::web {

// Limits of the server's own. They bound what one connection can hold and
// how long it may sit idle; the handlers' deadlines are separate.
struct ServerLimits {
  size_t header_bytes = 16 * 1024;        // request line and headers
  size_t body_bytes = 1024 * 1024;        // a larger body is one that cannot be read
  std::chrono::seconds idle{120};         // waiting for a request and reading its header
  std::chrono::seconds body_read{120};    // reading a request body
  std::chrono::seconds write{120};        // writing one reply
  // Connections held open at once. 0: what the descriptor limit leaves when
  // the acceptor starts, after the descriptors already open and the reserve.
  size_t max_connections = 0;
  // Descriptors never taken by connections: Telegram's connections, the
  // session file and its temporary file, the log.
  size_t descriptor_reserve = 64;
};

// Raises the soft RLIMIT_NOFILE to the hard limit (or as close to it as the
// system allows) and returns the soft limit in force afterwards.
uint64_t raise_descriptor_limit();

// Exact, case-sensitive paths; every method.
class Router {
 public:
  void handle(std::string path, Handler h) { routes_[std::move(path)] = std::move(h); }
  // Whether the connections serving these routes count their requests in
  // the operator's metrics (the public routes do, the operator's own do not).
  void count_requests(bool on) { counted_ = on; }
  bool counted() const { return counted_; }
  // Routes a request: a redirect for an unclean path, 404 for no route.
  boost::asio::awaitable<void> serve(ResponseWriter& w, Request& r) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
  bool counted_ = false;
};

// The response a connection hands to its handler: headers, status and body
// are kept until the handler returns, then sent in one piece with a
// Content-Length.
class BufferedResponse : public ResponseWriter {
 public:
  http::fields& header() override { return header_; }
  void write_header(int status) override;
  std::pair<size_t, Error> write(std::string_view data) override;
  // The first write of a body takes the bytes over (a whole JSON document,
  // say) rather than copying them.
  std::pair<size_t, Error> write_owned(std::string&& data) override;

  // The status once the handler is done (200 when it set none).
  int status() const { return status_ == 0 ? 200 : status_; }
  // The headers as they stood when the status was written.
  const http::fields& sent_header() const { return status_ == 0 ? header_ : sent_; }
  const std::string& body() const { return body_; }

 private:
  http::fields header_;
  http::fields sent_;
  int status_ = 0;
  std::string body_;
};

// The reply as it goes on the wire, written by Beast's serializer. Its body
// refers to the BufferedResponse's.
using Reply = http::response<http::span_body<const char>>;

// Builds the reply every answer of the server goes out as, the server's own
// 400/431 refusals included: the handler's headers sorted by name, then
// Date, Content-Length (a HEAD reply gets the GET's length and no body), a
// sniffed Content-Type when the handler declared none and set no
// Content-Encoding, and Connection when the connection closes or an
// HTTP/1.0 one stays open. The status line is always HTTP/1.1.
Reply build_reply(const BufferedResponse& w, bool head_request, int version, bool keep_alive, std::string_view date);

// The head of a reply as it goes on the wire, byte for byte what Beast's
// serializer writes: the status line, each field as "Name: value" in order,
// and the blank line.
std::string serialize_head(const Reply& reply);

// The head of build_reply's reply as serialize_head writes it, up to and
// including the blank line.
std::string response_head(const BufferedResponse& w, bool head_request, int version, bool keep_alive,
                         std::string_view date);

// "Mon, 02 Jan 2006 15:04:05 GMT" for the current time.
std::string http_date();

class ConnectionTable;

// Serves one accepted connection until it closes. With a table, the
// connection is counted there and may be closed by it while it waits idle
// for a request.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                             std::shared_ptr<const Router> router, ServerLimits limits,
                                             std::shared_ptr<ConnectionTable> table = nullptr);

// Opens the listening socket on all local addresses (an IPv6 socket that
// also takes IPv4, or IPv4 alone where IPv6 is unavailable). `port` is a
// decimal port or a service name. The error texts name the operation, the
// address and the cause ("listen tcp :80: bind: permission denied").
Result<std::shared_ptr<boost::asio::ip::tcp::acceptor>> listen_all(boost::asio::any_io_executor ex,
                                                                  const std::string& port);

// Accepts connections for ever; an accept error other than running out of
// descriptors or memory is returned. When the connection limit is reached,
// or accept finds no descriptor, the connections that wait idle for a
// request are closed, oldest first, to make room; when none waits idle, the
// acceptor pauses until a connection ends (new clients wait in the listen
// queue meanwhile).
boost::asio::awaitable<Error> accept_loop(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                         std::shared_ptr<const Router> router, ServerLimits limits);

}  // namespace zof::web
