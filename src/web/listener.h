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
