// The HTTP service: routes, gzip wrapper, the two search endpoints.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace zof::web {

// Registers the routes, reads ZOF_PORT, logs "Server running on :%s" and
// serves on the given executor. A listener failure is fatal (exit status 1).
void startWeb(boost::asio::any_io_executor ex);

}  // namespace zof::web
