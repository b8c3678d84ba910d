/*
 * Turns the two environment values into an AppSettings, checking the id before the hash, so that
 * with both unset only the id is reported.
 */
#include "session/app_settings.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace zof::session {

Result<AppSettings> parse_app_settings(const char* id, const char* hash) {
  AppSettings s;
  if (!id || !*id) return Error::msg("ZOF_API_ID is not set: the Telegram application id is required");
  std::string_view idv(id);
  int64_t value = 0;
  bool digits = true;
  for (char c : idv) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    // Growth stops once the value passes INT32_MAX, so a long run of digits cannot overflow the
    // 64-bit value, while the loop still looks at the remaining characters. 2147483648 is stored
    // and then refused below.
    if (value <= INT32_MAX) value = value * 10 + (c - '0');
  }
  if (!digits || value <= 0 || value > INT32_MAX)
    return Error::msg("ZOF_API_ID must be a positive 32-bit integer");
  s.api_id = static_cast<int32_t>(value);

  // Null must be ruled out before the string_view is built, since that reads up to the terminator.
  if (!hash || !*hash) return Error::msg("ZOF_API_HASH is not set: the Telegram application hash is required");
  std::string_view h(hash);
  bool hex = h.size() == 32;
  for (char c : h) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!hex) return Error::msg("ZOF_API_HASH must be 32 lowercase hexadecimal characters");
  s.api_hash = std::string(h);
  return s;
}

Result<AppSettings> app_settings_from_env() {
  return parse_app_settings(std::getenv("ZOF_API_ID"), std::getenv("ZOF_API_HASH"));
}

}  // namespace zof::session
