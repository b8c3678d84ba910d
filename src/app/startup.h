// Start-up, the composition root: settings, the io_context, the process-wide
// Telegram client, login, the operator's features and the web server.
#pragma once

#include "mtproto/api.h"
#include "mtproto/client.h"

namespace zof::app {

// Creates the Telegram client over session.json, starts the operator's
// features (peer cache, operator endpoint) once the client exists and before
// it connects, runs the client and blocks for the life of the process.
// Returns only when the run ended without an error; an error is logged and
// ends the process with exit status 1.
void initClient();

// The process-wide Telegram client handle (set before the run starts).
mtproto::Api& telegram();

}  // namespace zof::app
