// Start-up: settings, the process-wide Telegram client, login and the ready callback.
#pragma once

#include "mtproto/api.h"

namespace zof::session {

// Creates the Telegram client over session.json, runs it and blocks for the
// life of the process. Returns only when the run ended without an error; an
// error is logged and ends the process with exit status 1.
void initClient();

// The process-wide Telegram client handle (set before the run starts).
mtproto::Api& telegram();

}  // namespace zof::session
