/*
 * Splits a request target into path and query, reduces paths to a clean form, and escapes paths
 * and text for output. split_target cuts at the first '?' before unescaping, so a '?' produced by
 * unescaping stays in the path. canonical_path relies on clean_slash_path and restores the
 * trailing slash that cleaning drops. The functions share no state.
 */
#include "web/path.h"

#include <vector>

#include "web/query.h"

namespace zof::web {

// Resolves segments on a stack: "/a/./b//../c" pushes a and b, pops b, pushes c and gives "/a/c".
std::string clean_slash_path(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> segs;
  size_t dotdots = 0;  // leading ".." kept for relative paths
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Kept ".." segments must not be popped: "a/../.." gives "..". In a rooted path a surplus
      // ".." is dropped, so "/../a" gives "/a".
      if (segs.size() > dotdots) {
        segs.pop_back();
      } else if (!rooted) {
        segs.push_back(seg);
        ++dotdots;
      }
      continue;
    }
    segs.push_back(seg);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < segs.size(); ++k) {
    if (k) out.push_back('/');
    out.append(segs[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string canonical_path(std::string_view p) {
  if (p.empty()) return "/";
  // Declared outside the block because p may view it until the end.
  std::string with_slash;
  if (p.front() != '/') {
    with_slash = "/";
    with_slash.append(p);
    p = with_slash;
  }
  std::string np = clean_slash_path(p);
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

std::string escape_path(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so bytes from 0x80 up index kHex within range. '%' is itself escaped, so an already
  // escaped path would be escaped twice.
  for (unsigned char c : p) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-': case '_': case '.': case '~':
      case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '\'': out.append("&#39;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::optional<Target> split_target(std::string_view target) {
  std::string_view rest = target;
  // Absolute form: scheme ":" then an optional "//authority".
  bool has_scheme = false;
  if (!rest.empty() && ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
    for (size_t i = 1; i < rest.size(); ++i) {
      char c = rest[i];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '-' || c == '.')
        continue;
      if (c == ':') {
        has_scheme = true;
        rest.remove_prefix(i + 1);
      }
      break;
    }
  }
  Target t;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    t.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (has_scheme) {
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      auto slash = rest.find('/');
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    } else if (rest.empty() || rest.front() != '/') {
      // "localhost:443" lands here: "localhost" reads as a scheme, and the result is an empty
      // path, not a failure.
      rest = {};  // opaque: no path
    }
  } else if (rest.empty() || rest.front() != '/') {
    return std::nullopt;
  }
  auto path = unescape(rest, false);
  if (!path) return std::nullopt;
  t.path = std::move(*path);
  return t;
}

}  // namespace zof::web
