// The HTTP service: routes, gzip wrapper, the two search endpoints.
#pragma once

#include <cstddef>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "mtproto/api.h"

namespace zof::web {

// Registers the routes, reads ZOF_PORT, logs "Server running on :%s" and
// serves on the given executor, searching through `telegram`, on `host`
// alone or (none) on every local address, with `body_budget_bytes` for the
// request bodies being read and held at once. A listener failure is fatal
// (exit status 1).
void startWeb(boost::asio::any_io_executor ex, mtproto::Api& telegram,
              const std::optional<boost::asio::ip::address>& host, size_t body_budget_bytes);

}  // namespace zof::web
