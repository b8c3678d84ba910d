#include "base/query.h"

#include <algorithm>
#include <cstddef>

#include "base/hex.h"

namespace zof::query {

std::optional<std::string> unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex::digit(s[i + 1]), lo = hex::digit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

QueryValues parse_query(std::string_view raw) {
  QueryValues out;
  // Room for the pairs at once, as many as a query usually has: the list
  // does not grow three times over for the four of a search. A query of
  // thousands of empty pairs still takes room only for what it holds.
  if (!raw.empty()) out.reserve(std::min<size_t>(std::count(raw.begin(), raw.end(), '&') + 1, 16));
  while (!raw.empty()) {
    std::string_view pair;
    if (auto amp = raw.find('&'); amp != std::string_view::npos) {
      pair = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    } else {
      pair = raw;
      raw = {};
    }
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    std::string_view name = pair, value;
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      name = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto n = unescape(name, true);
    if (!n) continue;
    auto v = unescape(value, true);
    if (!v) continue;
    out.emplace_back(std::move(*n), std::move(*v));
  }
  return out;
}

std::string first_value(const QueryValues& q, std::string_view name) {
  for (const auto& [k, v] : q)
    if (k == name) return v;
  // An absent name and an empty value look the same to the caller.
  return {};
}

}  // namespace zof::query
