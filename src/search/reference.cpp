#include "search/reference.h"

#include <optional>
#include <vector>

#include <boost/url.hpp>

#include "search/text.h"

namespace zof::search {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool startsWithLinkHost(std::string_view s) {
  for (auto host : kLinkHosts) {
    if (startsWith(s, host)) return true;
  }
  return false;
}

bool isLinkHost(std::string_view s) {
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

const char* paramName(DeepLink::Kind k) {
  switch (k) {
    case DeepLink::Kind::Resolve: return "domain";
    case DeepLink::Kind::Join: return "invite";
    case DeepLink::Kind::Message: return "slug";
  }
  return "";
}

const char* kindName(DeepLink::Kind k) {
  switch (k) {
    case DeepLink::Kind::Resolve: return "resolve";
    case DeepLink::Kind::Join: return "join";
    case DeepLink::Kind::Message: return "message";
  }
  return "";
}

// Removes leading and trailing blanks and "+" from an invite code.
std::string trimInvite(std::string_view s) {
  auto strip = [](char c) { return c == ' ' || c == '+'; };
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return std::string(s);
}

Result<DeepLink> parseHttpsLink(const boost::urls::url_view& u, const std::string& link) {
  std::string hostText = u.host_address();  // decoded, without any port
  std::string_view host = hostText;
  if (startsWith(host, "www.")) host.remove_prefix(4);
  if (!isLinkHost(host)) return Error::msg("invalid domain " + quote(link));

  std::string path = u.path();
  std::string_view p = path;
  if (startsWith(p, "/")) p.remove_prefix(1);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::vector<std::string_view> segs;
  for (;;) {
    auto slash = p.find('/');
    segs.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  auto second = [&]() -> std::string_view { return segs.size() > 1 ? segs[1] : std::string_view(); };

  std::string_view first = segs[0];
  if (first.empty()) return Error::msg("unsupported deeplink " + quote(std::string_view(u.buffer())));
  if (first == "m") return DeepLink{DeepLink::Kind::Message, std::string(second())};
  if (first == "joinchat") return DeepLink{DeepLink::Kind::Join, trimInvite(second())};
  if (first.front() == '+' || first.front() == ' ') return DeepLink{DeepLink::Kind::Join, trimInvite(first)};
  if (auto err = checkUsername(first)) return err;
  return DeepLink{DeepLink::Kind::Resolve, std::string(first)};
}

Result<DeepLink> parseTgLink(const boost::urls::url_view& u) {
  std::string_view host = u.encoded_host();
  DeepLink::Kind kind;
  if (host == "resolve") {
    kind = DeepLink::Kind::Resolve;
  } else if (host == "join") {
    kind = DeepLink::Kind::Join;
  } else if (host == "message") {
    kind = DeepLink::Kind::Message;
  } else {
    return Error::msg("unsupported deeplink " + quote(std::string_view(u.buffer())));
  }
  std::string value;
  auto params = u.params();
  auto it = params.find(paramName(kind));
  if (it != params.end()) value = (*it).value;
  return DeepLink{kind, std::move(value)};
}

Result<ParsedReference> parseLink(std::string_view ref) {
  std::string link;
  if (startsWithLinkHost(ref)) {
    link = "https://" + std::string(ref);
    if (!link.empty() && link.back() == '/') link.pop_back();
  } else if (startsWith(ref, "tg:") && !startsWith(ref, "tg://")) {
    link = "tg://" + std::string(ref.substr(3));
  } else {
    link = std::string(ref);
  }

  auto parsed = boost::urls::parse_uri(link);
  if (!parsed) return Error::msg(parsed.error().message()).wrap("invalid URL " + quote(link));
  const boost::urls::url_view& u = *parsed;

  Result<DeepLink> dl = Error::msg("invalid deeplink " + quote(link));
  std::string_view scheme = u.scheme();
  if (scheme == "https") {
    dl = parseHttpsLink(u, link);
  } else if (scheme == "tg") {
    dl = parseTgLink(u);
  }
  if (!dl) return dl.error();
  if (dl->param.empty()) {
    return Error::msg("should have " + quote(paramName(dl->kind)) + " query parameter");
  }
  if (dl->kind != DeepLink::Kind::Resolve) {
    return Error::msg("unexpected deeplink type " + quote(kindName(dl->kind)));
  }
  if (auto err = checkUsername(dl->param)) return err.wrap("validate domain");
  return ParsedReference{ParsedReference::Kind::Username, std::move(dl->param)};
}

}  // namespace

Result<ParsedReference> parseReference(std::string_view reference) {
  std::string_view ref = trimSpace(reference);
  if (startsWith(ref, "tg:") || startsWith(ref, "https://") || startsWithLinkHost(ref)) {
    return parseLink(ref);
  }
  if (!ref.empty() && (ref.front() == '+' || (ref.front() >= '0' && ref.front() <= '9'))) {
    std::string digits;
    for (char c : ref) {
      if (c >= '0' && c <= '9') digits += c;
    }
    return ParsedReference{ParsedReference::Kind::Phone, std::move(digits)};
  }
  if (startsWith(ref, "@")) ref.remove_prefix(1);
  if (auto err = checkUsername(ref)) return err.wrap("validate domain");
  return ParsedReference{ParsedReference::Kind::Username, std::string(ref)};
}

}  // namespace zof::search
