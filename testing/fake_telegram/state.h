// The state file: the auth keys (with their salts) and the logins, so that a
// restarted server knows the keys and accounts it knew before, as Telegram
// does.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "internal.h"
#include "session.h"

namespace zof::fake {

using KeysByDc = std::map<int32_t, KeyTable>;

// Writes the whole file and renames it into place; a failure is said on
// standard error (the server goes on).
void save_state(const std::string& path, const KeysByDc& keys, const Api& api);
// Loads `path` into `keys` and `api`; a missing file is no error.
Error load_state(const std::string& path, KeysByDc& keys, Api& api);

}  // namespace zof::fake
