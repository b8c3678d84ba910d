#include "app/admin.h"

#include <cstdlib>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "base/async.h"
#include "base/log.h"
#include "search/peer_cache.h"

#ifndef ZOF_VERSION
#error "ZOF_VERSION must be defined by the build (the project's version)"
#endif

namespace zof::app {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// One text for every malformed address, whichever part is wrong.
const char* const kAddrError =
    "ZOF_ADMIN_ADDR must be host:port with an IP address (or localhost) and a port from 1 to 65535, "
    "e.g. 127.0.0.1:7857";

// Accepts digits only: no sign, no spaces. The limit of five characters keeps the sum at 99999 or
// less, so it cannot overflow before the range check refuses, say, 65536. Leading zeros pass
// ("00080" is 80), and `out` is written only on success.
bool parse_port(std::string_view s, uint16_t& out) {
  if (s.empty() || s.size() > 5) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

// The operator's connections are few; they get tighter limits than the public port.
web::ServerLimits admin_limits() {
  // Limits not set here keep the defaults of web::ServerLimits.
  web::ServerLimits l;
  l.header_bytes = 8 * 1024;
  l.body_bytes = 64 * 1024;
  l.idle = std::chrono::seconds(30);
  l.body_read = std::chrono::seconds(30);
  l.write = std::chrono::seconds(30);
  return l;
}

}  // namespace

std::string_view version() { return ZOF_VERSION; }

std::string AdminAddress::text() const {
  // A colon in the host means IPv6, and without brackets its end could not be told from the port.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Result<std::optional<AdminAddress>> parse_admin_addr(const char* value) {
  if (!value || !*value) return std::optional<AdminAddress>();
  std::string_view v(value);
  AdminAddress a;
  // The host as a listen address takes it: "[IPv6]", IPv4 or localhost.
  size_t colon = v.rfind(':');
  if (v.front() == '[') {
    const size_t close = v.find("]:");
    colon = close == std::string_view::npos ? close : close + 1;
  }
  if (colon == std::string_view::npos) return Error::msg(kAddrError);
  const std::string_view port = v.substr(colon + 1);
  auto host = web::parse_listen_host(v.substr(0, colon));
  if (!host || !*host) return Error::msg(kAddrError);
  a.host = (*host)->to_string();
  if (!parse_port(port, a.port)) return Error::msg(kAddrError);
  return std::optional<AdminAddress>(std::move(a));
}

Health health(bool logged_in, mtproto::LinkState link, std::string_view end_reason, std::string_view proxy_status) {
  if (!end_reason.empty()) return {503, "telegram: " + std::string(end_reason)};
  if (!proxy_status.empty() && link != mtproto::LinkState::Ready && link != mtproto::LinkState::Ended)
    return {503, "telegram: " + std::string(proxy_status)};
  if (!logged_in) return {503, "not logged in yet"};
  switch (link) {
    case mtproto::LinkState::Ready: return {200, "ok"};
    case mtproto::LinkState::Connecting: return {503, "telegram: connecting"};
    case mtproto::LinkState::Backoff: return {503, "telegram: connection lost, waiting to reconnect"};
    case mtproto::LinkState::Ended: return {503, "telegram: client stopped"};
  }
  return {503, "telegram: unknown state"};
}

std::shared_ptr<const web::Router> admin_routes(AdminSources sources) {
  auto router = std::make_shared<web::Router>();
  auto src = std::make_shared<AdminSources>(std::move(sources));
  router->handle("/healthz", [src](web::ResponseWriter& w, web::Request&) -> asio::awaitable<void> {
    Health h = src->health();
    w.header().set(web::http::field::content_type, "text/plain; charset=utf-8");
    w.header().set(web::http::field::cache_control, "no-store");
    w.write_header(h.status);
    w.write(h.reason + "\n");
    co_return;
  });
  router->handle("/metrics", [src](web::ResponseWriter& w, web::Request&) -> asio::awaitable<void> {
    std::string text = metrics::render(metrics::registry(), src->snapshot());
    w.header().set(web::http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    w.header().set(web::http::field::cache_control, "no-store");
    w.write_header(200);
    w.write(text);
    co_return;
  });
  router->handle("/openapi.yaml", [](web::ResponseWriter& w, web::Request&) -> asio::awaitable<void> {
    w.header().set(web::http::field::content_type, "application/yaml; charset=utf-8");
    w.write_header(200);
    w.write(openapi_document());
    co_return;
  });
  return router;
}

Error start_admin(asio::any_io_executor ex, const AdminAddress& addr, mtproto::Client& client) {
  const std::string where = "operator endpoint: listen tcp " + addr.text();
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(addr.host, ec);
  if (ec) return Error::msg(where + ": " + ec.message());
  auto acc = std::make_shared<tcp::acceptor>(ex);
  tcp::endpoint ep(ip, addr.port);
  acc->open(ep.protocol(), ec);
  if (ec) return Error::msg(where + ": socket: " + ec.message());
  acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (ip.is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
  acc->bind(ep, ec);
  if (ec) return Error::msg(where + ": bind: " + ec.message());
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::msg(where + ": listen: " + ec.message());

  AdminSources src;
  src.health = [&client] {
    return health(metrics::registry().logged_in.load(), client.link_state(), client.end_reason(),
                  client.proxy_status());
  };
  src.snapshot = [&client] {
    metrics::Snapshot s;
    s.version = std::string(version());
    s.telegram_connected = client.link_state() == mtproto::LinkState::Ready;
    s.flood_waits = client.flood_waits();
    return s;
  };
  asio::co_spawn(ex, web::accept_loop(acc, admin_routes(std::move(src)), admin_limits()),
                 [where](const std::exception_ptr& e, Error err) {
                   if (e) err = escaped_error(where + ": accept loop", e);
                   fatal(err.is_error() ? err.text() : where + ": server stopped");
                 });
  log_line("Operator endpoint on " + addr.text());
  return Error{};
}

void start_operator_features(asio::any_io_executor ex, mtproto::Client& client) {
  auto cache = search::parse_peer_cache_settings(std::getenv("ZOF_PEER_CACHE_TTL"), std::getenv("ZOF_PEER_CACHE_SIZE"));
  if (!cache) fatal(cache.error().text());
  // Both settings are parsed before either is applied, so a malformed address stops the process
  // before the cache is configured.
  auto admin = parse_admin_addr(std::getenv("ZOF_ADMIN_ADDR"));
  if (!admin) fatal(admin.error().text());
  search::configure_peer_cache(*cache);
  // The outer Result was checked above; this tests the optional inside it, which is empty when no
  // endpoint was asked for.
  if (*admin) {
    if (Error e = start_admin(ex, **admin, client); e.is_error()) fatal(e.text());
  }
}

}  // namespace zof::app
