// The two application settings Telegram issues to an application, read from
// the environment: ZOF_API_ID and ZOF_API_HASH.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace zof::session {

struct AppSettings {
  int32_t api_id = 0;
  std::string api_hash;  // a secret: never logged
};

// `id` and `hash` are the variables' values, or null when unset. The id must
// be a positive 32-bit decimal integer, the hash 32 lowercase hexadecimal
// characters. Error texts never contain the hash.
Result<AppSettings> parse_app_settings(const char* id, const char* hash);

// From the process environment.
Result<AppSettings> app_settings_from_env();

}  // namespace zof::session
