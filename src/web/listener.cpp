#include "web/listener.h"

#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"
#include "web/connection_table.h"

namespace zof::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

Result<std::optional<asio::ip::address>> parse_listen_host(std::string_view text) {
  if (text.empty()) return std::optional<asio::ip::address>();
  if (text == "localhost") return std::optional<asio::ip::address>(asio::ip::address_v4::loopback());
  boost::system::error_code ec;
  if (text.size() > 2 && text.front() == '[' && text.back() == ']' && text.find('%') == std::string_view::npos) {
    auto v6 = asio::ip::make_address_v6(std::string(text.substr(1, text.size() - 2)), ec);
    if (!ec && v6.scope_id() == 0) return std::optional<asio::ip::address>(v6);
  } else {
    auto v4 = asio::ip::make_address_v4(std::string(text), ec);
    if (!ec) return std::optional<asio::ip::address>(v4);
  }
  return Error::msg("not an IPv4 address, an IPv6 address in brackets or localhost");
}

Result<std::shared_ptr<tcp::acceptor>> listen_all(asio::any_io_executor ex, const std::string& port,
                                                  const std::optional<asio::ip::address>& host) {
  if (port.find(':') != std::string::npos)
    return Error::msg("listen tcp: address :" + port + ": too many colons in address");
  auto p = lookup_port(port);
  if (!p.ok()) return p.error().wrap("listen tcp");
  auto acc = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec;
  if (host) {
    const std::string addr = (host->is_v6() ? "[" + host->to_string() + "]" : host->to_string()) + ":" +
                             std::to_string(*p);
    const tcp::endpoint ep(*host, static_cast<unsigned short>(*p));
    acc->open(ep.protocol(), ec);
    if (ec) return Error::msg("listen tcp " + addr + ": socket: " + errno_text(ec));
    if (host->is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
    acc->set_option(asio::socket_base::reuse_address(true), ec);
    acc->bind(ep, ec);
    if (ec) return Error::msg("listen tcp " + addr + ": bind: " + errno_text(ec));
    acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error::msg("listen tcp " + addr + ": listen: " + errno_text(ec));
    return acc;
  }
  const std::string addr = ":" + std::to_string(*p);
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
  // One owner executor holds the connection table: the loop, every
  // connection it serves and the table's timers run there (a strand, or the
  // io_context itself where it is made for one thread).
  if (auto owner = owner_executor(ex); owner != ex)
    co_return co_await asio::co_spawn(owner, accept_loop(std::move(acceptor), std::move(router), limits),
                                      asio::use_awaitable);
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
      asio::co_spawn(ex, serve_connection(std::move(sock), router, limits, table), log_escape("http connection"));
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
