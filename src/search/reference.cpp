/*
 * Turns the text of a channel reference into a username or a phone number's digits, or an error.
 * parse_reference tries a link first, then a phone number, then a bare username. A link is
 * completed to a full URL, loses its query in split_link, goes through Boost.URL and becomes a
 * DeepLink by way of parse_https_link or parse_tg_link. parse_link then lets through just the
 * Resolve kind with a valid username.
 */
#include "search/reference.h"

#include <optional>
#include <vector>

#include <boost/url.hpp>

#include "base/query.h"
#include "search/text.h"

namespace zof::search {

namespace {

// substr stops at the end of s, so a text shorter than the prefix compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A prefix test that merely routes text to parse_link: "t.members/x" passes as well, and is
// refused by is_link_host once its host has been parsed.
bool starts_with_link_host(std::string_view s) {
  for (auto host : kLinkHosts) {
    if (starts_with(s, host)) return true;
  }
  return false;
}

bool is_link_host(std::string_view s) {
  for (auto host : kLinkHosts) {
    if (s == host) return true;
  }
  return false;
}

// What a deep link names before its kind is checked: its kind and parameter.
struct DeepLink {
  enum class Kind { Resolve, Join, Message } kind;
  std::string param;  // first value of "domain", "invite" or "slug"
};

// These names also appear in the error for an empty parameter of an https link, where the value
// comes from the path and not from a query.
const char* param_name(DeepLink::Kind k) {
  switch (k) {
    case DeepLink::Kind::Resolve: return "domain";
    case DeepLink::Kind::Join: return "invite";
    case DeepLink::Kind::Message: return "slug";
  }
  return "";
}

const char* kind_name(DeepLink::Kind k) {
  switch (k) {
    case DeepLink::Kind::Resolve: return "resolve";
    case DeepLink::Kind::Join: return "join";
    case DeepLink::Kind::Message: return "message";
  }
  return "";
}

// Removes leading and trailing blanks and "+" from an invite code.
std::string trim_invite(std::string_view s) {
  auto strip = [](char c) { return c == ' ' || c == '+'; };
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return std::string(s);
}

Result<DeepLink> parse_https_link(const boost::urls::url_view& u, const std::string& link) {
  std::string host_text = u.host_address();  // decoded, without any port
  std::string_view host = host_text;
  if (starts_with(host, "www.")) host.remove_prefix(4);
  if (!is_link_host(host)) return Error::msg("invalid domain " + quote(link));

  std::string path = u.path();
  std::string_view p = path;
  if (starts_with(p, "/")) p.remove_prefix(1);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // The segments are views into `path`, which has to outlive them. The loop pushes before it tests
  // for a slash, so even an empty path gives one empty segment and segs[0] exists. "/name/123/"
  // gives "name" and "123".
  std::vector<std::string_view> segs;
  for (;;) {
    auto slash = p.find('/');
    segs.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  auto second = [&]() -> std::string_view { return segs.size() > 1 ? segs[1] : std::string_view(); };

  std::string_view first = segs[0];
  if (first.empty()) return Error::msg("unsupported deeplink " + quote(link));
  // "m" and "joinchat" are matched before the username check, so they are read as link kinds. For
  // a username, later segments are ignored: "name/123" resolves "name".
  if (first == "m") return DeepLink{DeepLink::Kind::Message, std::string(second())};
  if (first == "joinchat") return DeepLink{DeepLink::Kind::Join, trim_invite(second())};
  // The invite code is the first segment itself here: "+AbC" gives a Join link with "AbC".
  if (first.front() == '+' || first.front() == ' ') return DeepLink{DeepLink::Kind::Join, trim_invite(first)};
  if (auto err = check_username(first); err.is_error()) return err;
  return DeepLink{DeepLink::Kind::Resolve, std::string(first)};
}

Result<DeepLink> parse_tg_link(const boost::urls::url_view& u, const std::string& link, std::string_view raw_query) {
  std::string_view host = u.encoded_host();
  DeepLink::Kind kind;
  if (host == "resolve") {
    kind = DeepLink::Kind::Resolve;
  } else if (host == "join") {
    kind = DeepLink::Kind::Join;
  } else if (host == "message") {
    kind = DeepLink::Kind::Message;
  } else {
    return Error::msg("unsupported deeplink " + quote(link));
  }
  // The parameters are read like any request's query: a pair holding ";" or
  // a malformed escape is dropped, not an error.
  return DeepLink{kind, query::first_value(query::parse_query(raw_query), param_name(kind))};
}

// A link taken apart before the URL parser sees it: the query is cut off (it
// goes to the query decoder, never to the URL parser), and what is left is
// checked where the URL parser is lenient.
struct LinkParts {
  std::string rest;       // the link without its query, fragment kept
  std::string raw_query;  // after the first "?" that precedes any "#"
};

Result<LinkParts> split_link(std::string_view link) {
  for (char c : link) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and non-ASCII
    // text would count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Error::msg("invalid control character in URL");
  }
  LinkParts parts;
  std::string_view fragment;
  std::string_view before = link;
  // The fragment is cut off before the search for "?", so a "?" behind "#" stays part of the
  // fragment.
  if (auto hash = link.find('#'); hash != std::string_view::npos) {
    before = link.substr(0, hash);
    fragment = link.substr(hash);
  }
  if (auto q = before.find('?'); q != std::string_view::npos) {
    parts.raw_query = std::string(before.substr(q + 1));
    before = before.substr(0, q);
  }
  // The port, if the authority has one, must be decimal digits (or empty).
  if (auto sep = before.find("://"); sep != std::string_view::npos) {
    std::string_view authority = before.substr(sep + 3);
    authority = authority.substr(0, authority.find('/'));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view after_host = authority;
    // Colons inside a bracketed IPv6 address do not start a port: "[::1]:80" leaves ":80". With no
    // closing bracket nothing is left to check here, and the text goes on to the URL parser.
    if (!after_host.empty() && after_host.front() == '[') {
      auto close = after_host.find(']');
      after_host = close == std::string_view::npos ? std::string_view() : after_host.substr(close + 1);
    } else {
      auto colon = after_host.find(':');
      after_host = colon == std::string_view::npos ? std::string_view() : after_host.substr(colon);
    }
    if (!after_host.empty()) {
      // What follows the host must begin with a colon, which refuses "[::1]x". A lone ":" passes,
      // as the loop then has no characters to test.
      bool digits = after_host.front() == ':';
      for (char c : after_host.substr(1)) digits = digits && c >= '0' && c <= '9';
      if (!digits) return Error::msg("port " + quote(after_host) + " after the host is not a number");
    }
  }
  parts.rest = std::string(before) + std::string(fragment);
  return parts;
}

Result<ParsedReference> parse_link(std::string_view ref) {
  std::string link;
  if (starts_with_link_host(ref)) {
    link = "https://" + std::string(ref);
    if (!link.empty() && link.back() == '/') link.pop_back();
  } else if (starts_with(ref, "tg:") && !starts_with(ref, "tg://")) {
    link = "tg://" + std::string(ref.substr(3));
  } else {
    link = std::string(ref);
  }

  auto parts = split_link(link);
  if (!parts) return parts.error().wrap("invalid URL " + quote(link));
  auto parsed = boost::urls::parse_uri(parts->rest);
  if (!parsed) return Error::msg(parsed.error().message()).wrap("invalid URL " + quote(link));
  // The view points into parts->rest, so `parts` must stay alive and unchanged while `u` is used.
  // The DeepLink owns its string and does not depend on either.
  const boost::urls::url_view& u = *parsed;

  // This error stands unless one of the two schemes below replaces it.
  Result<DeepLink> dl = Error::msg("invalid deeplink " + quote(link));
  std::string_view scheme = u.scheme();
  if (scheme == "https") {
    dl = parse_https_link(u, link);
  } else if (scheme == "tg") {
    dl = parse_tg_link(u, link, parts->raw_query);
  }
  if (!dl) return dl.error();
  // Tested before the kind, so "t.me/joinchat" is reported as lacking "invite", while
  // "t.me/joinchat/abc" is reported as an unexpected "join" link.
  if (dl->param.empty()) {
    return Error::msg("should have " + quote(param_name(dl->kind)) + " query parameter");
  }
  if (dl->kind != DeepLink::Kind::Resolve) {
    return Error::msg("unexpected deeplink type " + quote(kind_name(dl->kind)));
  }
  // A name from a tg link is checked here for the first time; one from an https link has already
  // passed the same check.
  if (auto err = check_username(dl->param); err.is_error()) return err.wrap("validate domain");
  return ParsedReference{ParsedReference::Kind::Username, std::move(dl->param)};
}

}  // namespace

Result<ParsedReference> parse_reference(std::string_view reference) {
  std::string_view ref = trim_space(reference);
  if (starts_with(ref, "tg:") || starts_with(ref, "https://") || starts_with_link_host(ref)) {
    return parse_link(ref);
  }
  // A leading "+" or digit settles it as a phone number, with no fallback to a username. Every
  // other character is dropped: "+1 (234) 567" gives "1234567".
  if (!ref.empty() && (ref.front() == '+' || (ref.front() >= '0' && ref.front() <= '9'))) {
    std::string digits;
    for (char c : ref) {
      if (c >= '0' && c <= '9') digits += c;
    }
    return ParsedReference{ParsedReference::Kind::Phone, std::move(digits)};
  }
  // Just one "@" is removed; check_username judges whatever remains.
  if (starts_with(ref, "@")) ref.remove_prefix(1);
  if (auto err = check_username(ref); err.is_error()) return err.wrap("validate domain");
  return ParsedReference{ParsedReference::Kind::Username, std::string(ref)};
}

}  // namespace zof::search
