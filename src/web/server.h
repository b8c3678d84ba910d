// The HTTP service: routes, gzip wrapper, the two search endpoints.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "mtproto/api.h"

namespace zof::web {

// Registers the routes, reads ZOF_PORT, logs "Server running on :%s" and
// serves on the given executor, searching through `telegram`. A listener
// failure is fatal (exit status 1).
void startWeb(boost::asio::any_io_executor ex, mtproto::Api& telegram);

}  // namespace zof::web
