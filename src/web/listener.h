// The server's listening side: the listen address, the listening socket,
// and the accept loop that hands each client to a connection under the
// connection table's budget.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "web/connection.h"

namespace zof::web {

// A listen address as the settings give it: empty for every local address,
// an IPv4 address ("127.0.0.1"), an IPv6 one in brackets ("[::1]", no zone),
// or "localhost" (127.0.0.1, which every host has). Anything else is an
// error that names no value.
Result<std::optional<boost::asio::ip::address>> parse_listen_host(std::string_view text);

// Opens the listening socket. With no host, on all local addresses (an IPv6
// socket that also takes IPv4, or IPv4 alone where IPv6 is unavailable);
// with one, on that address alone (an IPv6 address takes no IPv4). `port` is
// a decimal port or a service name. The error texts name the operation, the
// address and the cause ("listen tcp :80: bind: permission denied",
// "listen tcp 127.0.0.1:80: bind: ...").
Result<std::shared_ptr<boost::asio::ip::tcp::acceptor>> listen_all(
    boost::asio::any_io_executor ex, const std::string& port,
    const std::optional<boost::asio::ip::address>& host = std::nullopt);

// Accepts connections for ever; an accept error other than running out of
// descriptors or memory is returned. When the connection limit is reached,
// or accept finds no descriptor, the connections that wait idle for a
// request are closed, oldest first, to make room; when none waits idle, the
// acceptor pauses until a connection ends (new clients wait in the listen
// queue meanwhile).
boost::asio::awaitable<Error> accept_loop(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                         std::shared_ptr<const Router> router, ServerLimits limits);

}  // namespace zof::web
