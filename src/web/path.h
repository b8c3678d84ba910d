// Request paths: decoding, the canonical ("clean") form the router
// redirects to, and the escaping of a path in a Location header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zof::web {

// Lexical clean-up: collapses "//", drops "." segments, resolves ".."
// against the segment before it, never climbs above the root; the result
// has no trailing slash unless it is "/".
std::string clean_slash_path(std::string_view p);

// The path the router wants: "/" for an empty one, a leading "/" added, the
// clean-up above, and a trailing slash kept when the input had one.
std::string canonical_path(std::string_view p);

// Percent-escapes a path for a URL (bytes outside the unreserved set and
// the path's reserved characters; "?" is escaped).
std::string escape_path(std::string_view p);

// Escapes &, ', <, > and " for an HTML attribute.
std::string html_escape(std::string_view s);

// Splits a request target into its decoded path and raw query. Accepts the
// origin form ("/p?q") and the absolute form ("http://host/p?q"). Nothing
// for a target that is neither, or a path with a malformed escape.
struct Target {
  std::string path;
  std::string raw_query;
};
std::optional<Target> split_target(std::string_view target);

}  // namespace zof::web
