// Parsing a channel reference into the name to look up: a username (bare,
// behind "@", or inside a link to one of Telegram's public link hosts or a
// "tg:" link) or the digits of a phone number. No Telegram call is made here.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zof::search {

// Telegram's public link hosts: the short one and its two alternatives.
inline constexpr std::string_view kLinkHosts[] = {"t.me", "telegram.me", "telegram.dog"};

struct ParsedReference {
  enum class Kind { Username, Phone } kind = Kind::Username;
  std::string name;  // the username, or the phone number's ASCII digits
};

Result<ParsedReference> parse_reference(std::string_view reference);

}  // namespace zof::search
