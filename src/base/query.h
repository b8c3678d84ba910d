// URL query strings, decoded the way our clients' servers always did: pairs
// separated by "&", the name ends at the first "=", "+" is a blank, percent
// escapes decoded; a pair with ";" or a malformed escape is dropped. The one
// decoder of the service: the endpoints read their parameters with it and the
// channel resolver reads the parameters of "tg:" links with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zof::query {

using QueryValues = std::vector<std::pair<std::string, std::string>>;

QueryValues parse_query(std::string_view raw);

// The first value of `name` (matched exactly), or "" when absent.
std::string first_value(const QueryValues& q, std::string_view name);

// Decodes percent escapes; "+" becomes a blank when `plus_is_blank`.
// Empty result on a malformed escape.
std::optional<std::string> unescape(std::string_view s, bool plus_is_blank);

}  // namespace zof::query
