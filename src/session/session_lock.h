// One process per session.json. Two processes on one authorization key would
// both connect with it and both rewrite the file; Telegram answers a key used
// from two places at once with AUTH_KEY_DUPLICATED and may revoke it. The
// guard is an exclusive advisory lock (flock) on the directory that holds
// session.json, not on the file, which every store replaces. The kernel
// drops the lock with the process, however it ends (kill -9 included), so
// nothing stale is ever left behind. deploy/zof-login tests the same lock.
#pragma once

#include <string>

#include "base/error.h"

namespace zof::session {

// Takes the lock for `session_path`'s directory and keeps it until the
// process ends. When another process holds it, the error reads "another zof
// process (pid N) is using this session.json (PATH); ..." (the pid when the
// system tells it).
Error hold_session_lock(const std::string& session_path);

// The pid of a process holding a flock on the file `fd` refers to, or 0
// when the system does not tell (read from /proc/locks).
long flock_holder(int fd);

}  // namespace zof::session
