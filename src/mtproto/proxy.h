// How zof reaches Telegram: directly, through a SOCKS5 or HTTP CONNECT proxy,
// or through an MTProxy, and with which transport. The settings:
//   ZOF_PROXY         unset or empty: direct. Otherwise
//                       socks5://[user:password@]host:port
//                       http://[user:password@]host:port
//                       tg://proxy?server=H&port=P&secret=S
//                       https://t.me/proxy?server=H&port=P&secret=S (also
//                       http://, no scheme, telegram.me, telegram.dog)
//                     The MTProxy secret is hex or base64url (padded or not):
//                     16 bytes (classic), 0xdd + 16 bytes (padded transport)
//                     or 0xee + 16 bytes + a domain name (fake-TLS).
//   ZOF_TG_TRANSPORT  intermediate (default) | obfuscated
//   ZOF_TG_IPV6       0 (default) | 1: try a data centre's IPv6 addresses first
// https://core.telegram.org/api/links#mtproxy-links (the link forms)
// https://core.telegram.org/mtproto/mtproto-transports#transport-obfuscation (the secret)
// The password and the secret are credentials: nothing here puts them in a
// text; a proxy is written for people as scheme://host:port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace zof::mtproto {

enum class ProxyKind : uint8_t { None, Socks5, Http, MtProxy };

// An MTProxy secret in its three kinds.
enum class SecretKind : uint8_t { Classic, Padded, FakeTls };

struct ProxySetting {
  ProxyKind kind = ProxyKind::None;
  std::string host;  // a name or an address (IPv6 without brackets)
  uint16_t port = 0;
  // SOCKS5 and HTTP: credentials, when given (user non-empty).
  std::string user;
  std::string password;
  // MTProxy: the 16-byte key, its kind and, for fake-TLS, the domain.
  SecretKind secret_kind = SecretKind::Classic;
  Bytes secret;
  std::string domain;

  bool enabled() const { return kind != ProxyKind::None; }
  // "socks5://host:port", "http://host:port", "mtproxy://host:port": never
  // a credential.
  std::string describe() const;
  // "host:port", with an IPv6 host in brackets.
  std::string host_port() const;
};

// Parses ZOF_PROXY. Error texts never quote the value (it holds credentials).
Result<ProxySetting> parse_proxy(std::string_view text);

// Parses an MTProxy secret as links carry it: hex, or base64url padded or not.
Result<ProxySetting> parse_mtproxy_secret(std::string_view text, ProxySetting into);

// Everything about the way to Telegram that the client is configured with.
struct ReachSettings {
  ProxySetting proxy;
  bool obfuscated = false;   // ZOF_TG_TRANSPORT=obfuscated
  bool prefer_ipv6 = false;  // ZOF_TG_IPV6=1
  // Whether options marked tcpo_only (obfuscated only) can be used.
  bool obfuscated_stream() const { return obfuscated || proxy.kind == ProxyKind::MtProxy; }
};

// Reads the three settings, given their values (nullopt or empty: unset).
// Errors name the setting: "ZOF_PROXY: ...".
Result<ReachSettings> parse_reach_settings(std::optional<std::string_view> proxy,
                                           std::optional<std::string_view> transport,
                                           std::optional<std::string_view> ipv6);

}  // namespace zof::mtproto
