// One HTTP/1.1 connection of the server: the limits it is held to, the
// router that picks a request's handler, and the serve loop (keep-alive,
// the server's own 400/431 refusals, the request body, a watch on the peer
// while the handler runs, the reply, the lingering close).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web/body_budget.h"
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
  // The room of every connection's request bodies together (none: no bound
  // beyond body_bytes each).
  std::shared_ptr<BodyBudget> body_budget;
};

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

class ConnectionTable;

// Serves one accepted connection until it closes. With a table, the
// connection runs on the table's owner executor (the socket's), is counted
// there and may be closed by it while it waits idle for a request.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                             std::shared_ptr<const Router> router, ServerLimits limits,
                                             std::shared_ptr<ConnectionTable> table = nullptr);

}  // namespace zof::web
