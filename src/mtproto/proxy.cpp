#include "mtproto/proxy.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "base/hex.h"
#include "base/query.h"
#include "mtproto/settings.h"

namespace zof::mtproto {

namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// base64url or standard base64, with or without '=' padding.
std::optional<Bytes> decode_base64_any(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  if (s.empty() || s.size() % 4 == 1) return std::nullopt;
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-' || c == '+') v = 62;
    else if (c == '_' || c == '/') v = 63;
    else return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

bool valid_domain(std::string_view d) {
  if (d.empty() || d.size() > 253) return false;
  return std::all_of(d.begin(), d.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

bool valid_host(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':';
  });
}

Result<uint16_t> parse_port(std::string_view p) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (p.empty()) return Error::msg("no port");
  if (ec != std::errc() || end != p.data() + p.size() || v == 0 || v > 65535) return Error::msg("port out of range (1-65535)");
  return static_cast<uint16_t>(v);
}

// "[user:password@]host:port" of socks5:// and http://.
Result<ProxySetting> parse_authority(ProxyKind kind, std::string_view rest) {
  ProxySetting p;
  p.kind = kind;
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find_first_of("/?#") != std::string_view::npos) return Error::msg("want scheme://[user:password@]host:port");
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto colon = cred.find(':');
    auto user = query::unescape(cred.substr(0, colon), false);
    auto pass = query::unescape(colon == std::string_view::npos ? std::string_view() : cred.substr(colon + 1), false);
    if (!user || !pass) return Error::msg("bad %-escape in the credentials");
    if (user->empty()) return Error::msg("empty user name");
    if (kind == ProxyKind::Socks5 && (user->size() > 255 || pass->size() > 255))
      return Error::msg("SOCKS5 user name and password are at most 255 bytes each");
    p.user = std::move(*user);
    p.password = std::move(*pass);
  }
  if (rest.empty()) return Error::msg("no host");
  if (rest.find(':') == std::string_view::npos) return Error::msg("no port");
  auto hp = split_host_port(rest);
  if (!hp) {
    auto colon = rest.rfind(':');
    auto port = parse_port(rest.substr(colon + 1));
    if (!port) return port.error();
    return Error::msg("want host:port, an IPv6 host in brackets");
  }
  if (!valid_host(hp->first)) return Error::msg("bad host name");
  p.host = hp->first;
  p.port = hp->second;
  return p;
}

// "server=H&port=P&secret=S" in any order.
Result<ProxySetting> parse_mtproxy_query(std::string_view query) {
  std::map<std::string, std::string> params;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view part = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = query::unescape(part.substr(0, eq), true);
    auto value = query::unescape(part.substr(eq + 1), true);
    if (!key || !value) return Error::msg("bad %-escape in the link");
    if (*key != "server" && *key != "port" && *key != "secret") continue;  // other parameters do not matter here
    if (params.count(*key)) return Error::msg("parameter " + *key + " given twice");
    params[*key] = std::move(*value);
  }
  for (const char* k : {"server", "port", "secret"})
    if (!params.count(k) || params[k].empty()) return Error::msg(std::string("the link has no ") + k);
  ProxySetting p;
  p.kind = ProxyKind::MtProxy;
  std::string host = params["server"];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!valid_host(host)) return Error::msg("bad server name");
  p.host = host;
  auto port = parse_port(params["port"]);
  if (!port) return port.error();
  p.port = *port;
  return parse_mtproxy_secret(params["secret"], std::move(p));
}

}  // namespace

Result<ProxySetting> parse_mtproxy_secret(std::string_view text, ProxySetting p) {
  auto raw = hex::decode(text);
  if (!raw) raw = decode_base64_any(text);
  if (!raw) return Error::msg("the secret is neither hex nor base64");
  Bytes& s = *raw;
  if (s.size() == 16) {
    p.secret_kind = SecretKind::Classic;
    p.secret = s;
  } else if (s.size() == 17 && s[0] == 0xdd) {
    p.secret_kind = SecretKind::Padded;
    p.secret.assign(s.begin() + 1, s.end());
  } else if (s.size() >= 17 && s[0] == 0xee) {
    std::string domain(s.begin() + 17, s.end());
    if (domain.empty()) return Error::msg("an ee secret needs a domain name after its 16 bytes");
    if (!valid_domain(domain)) return Error::msg("the ee secret's domain is not a host name");
    p.secret_kind = SecretKind::FakeTls;
    p.secret.assign(s.begin() + 1, s.begin() + 17);
    p.domain = std::move(domain);
  } else {
    return Error::msg("the secret is not 16 bytes, dd + 16 bytes or ee + 16 bytes + a domain (" +
                      std::to_string(s.size()) + " bytes)");
  }
  return p;
}

Result<ProxySetting> parse_proxy(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return ProxySetting{};
  if (starts_with_nocase(text, "tg://proxy?")) return parse_mtproxy_query(text.substr(11));
  std::string_view rest = text;
  for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
    if (starts_with_nocase(rest, scheme)) {
      rest.remove_prefix(scheme.size());
      break;
    }
  }
  for (std::string_view host : {std::string_view("t.me/proxy?"), std::string_view("telegram.me/proxy?"),
                                std::string_view("telegram.dog/proxy?"), std::string_view("www.t.me/proxy?")}) {
    if (starts_with_nocase(rest, host)) return parse_mtproxy_query(rest.substr(host.size()));
  }
  if (starts_with_nocase(text, "socks5://")) return parse_authority(ProxyKind::Socks5, text.substr(9));
  if (starts_with_nocase(text, "http://")) return parse_authority(ProxyKind::Http, text.substr(7));
  if (starts_with_nocase(text, "https://")) return Error::msg("https:// is only for t.me/proxy links; an HTTP proxy is http://");
  auto sep = text.find("://");
  if (sep != std::string_view::npos) {
    std::string scheme(text.substr(0, std::min<size_t>(sep, 16)));
    bool printable = std::all_of(scheme.begin(), scheme.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    return Error::msg(printable ? "unknown scheme " + scheme + "://, want socks5://, http://, tg://proxy or t.me/proxy"
                                : "unknown scheme, want socks5://, http://, tg://proxy or t.me/proxy");
  }
  return Error::msg("want socks5://, http://, tg://proxy or t.me/proxy");
}

std::string ProxySetting::host_port() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::string ProxySetting::describe() const {
  switch (kind) {
    case ProxyKind::None: return "direct";
    case ProxyKind::Socks5: return "socks5://" + host_port();
    case ProxyKind::Http: return "http://" + host_port();
    case ProxyKind::MtProxy: return "mtproxy://" + host_port();
  }
  return "";
}

Result<ReachSettings> parse_reach_settings(std::optional<std::string_view> proxy,
                                           std::optional<std::string_view> transport,
                                           std::optional<std::string_view> ipv6) {
  ReachSettings r;
  if (proxy && !proxy->empty()) {
    auto p = parse_proxy(*proxy);
    if (!p) return p.error().wrap("ZOF_PROXY");
    r.proxy = std::move(*p);
  }
  if (transport && !transport->empty()) {
    if (*transport == "obfuscated") r.obfuscated = true;
    else if (*transport != "intermediate")
      return Error::msg("want intermediate or obfuscated").wrap("ZOF_TG_TRANSPORT");
  }
  if (ipv6 && !ipv6->empty()) {
    if (*ipv6 == "1") r.prefer_ipv6 = true;
    else if (*ipv6 != "0") return Error::msg("want 0 or 1").wrap("ZOF_TG_IPV6");
  }
  return r;
}

}  // namespace zof::mtproto
