// Start-up: settings, the process-wide Telegram client, login and the ready callback.
#pragma once

#include <functional>

#include <boost/asio/any_io_executor.hpp>

#include "mtproto/api.h"
#include "mtproto/client.h"

namespace zof::session {

// Creates the Telegram client over session.json, runs it and blocks for the
// life of the process. Returns only when the run ended without an error; an
// error is logged and ends the process with exit status 1. `beforeRun`, when
// given, is called once the client exists and before it connects (the
// composition root starts its own parts there).
using BeforeRun = std::function<void(boost::asio::any_io_executor, mtproto::Client&)>;
void initClient(BeforeRun beforeRun = {});

// The process-wide Telegram client handle (set before the run starts).
mtproto::Api& telegram();

}  // namespace zof::session
