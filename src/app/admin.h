// The operator's endpoint: a second HTTP listener, on an address of its own
// (ZOF_ADMIN_ADDR), that never shares the public routes. GET /healthz tells
// whether the account is logged in and the primary Telegram connection is up;
// GET /metrics gives the service's counters in Prometheus' text format;
// GET /openapi.yaml describes the HTTP API.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.h"
#include "base/metrics.h"
#include "mtproto/client.h"
#include "web/http_server.h"

namespace zof::app {

struct AdminAddress {
  std::string host;  // an IP address literal, IPv6 without brackets
  uint16_t port = 0;
  std::string text() const;  // "127.0.0.1:7857", "[::1]:7857"
};

// ZOF_ADMIN_ADDR: unset or empty means no operator's endpoint. Otherwise
// host:port with an IPv4 address, a bracketed IPv6 address or "localhost",
// and a port from 1 to 65535.
Result<std::optional<AdminAddress>> parse_admin_addr(const char* value);

struct Health {
  int status = 503;
  std::string reason;  // "ok" when healthy, else why not
};

// Healthy when logged in and the primary connection is ready. A flood wait
// on some method is not a reason to be unhealthy.
// Once the client's run is ending with an error, `end_reason` says why; with
// a proxy (`proxy_status` non-empty) a connection not ready says so.
Health health(bool logged_in, mtproto::LinkState link, std::string_view end_reason = {},
              std::string_view proxy_status = {});

// The operator's routes: /healthz, /metrics and /openapi.yaml, each
// answering every method.
struct AdminSources {
  std::function<Health()> health;
  std::function<metrics::Snapshot()> snapshot;
};
std::shared_ptr<const web::Router> admin_routes(AdminSources sources);

// Opens the listener on `addr` and serves the operator's routes for `client`.
// Errors read "operator endpoint: listen tcp 127.0.0.1:7857: bind: ...".
Error start_admin(boost::asio::any_io_executor ex, const AdminAddress& addr, mtproto::Client& client);

// Reads ZOF_PEER_CACHE_TTL, ZOF_PEER_CACHE_SIZE and ZOF_ADMIN_ADDR, sets up
// the peer cache and starts the operator's endpoint when asked. A malformed
// setting or a listener that cannot open is fatal (log line, exit status 1).
void start_operator_features(boost::asio::any_io_executor ex, mtproto::Client& client);

// The version this binary was built as (the project's version).
std::string_view version();

// docs/openapi.yaml as it was at build time: the description of the public
// and the operator's routes, served as GET /openapi.yaml.
std::string_view openapi_document();

}  // namespace zof::app
