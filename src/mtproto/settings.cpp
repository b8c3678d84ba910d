#include "mtproto/settings.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace zof::mtproto {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  out.append(s);
  out.push_back('"');
  return out;
}

// Significant bits of a big-endian number.
size_t modulus_bits(const std::vector<uint8_t>& n) {
  size_t i = 0;
  while (i < n.size() && n[i] == 0) ++i;
  if (i == n.size()) return 0;
  size_t bits = (n.size() - i) * 8;
  for (uint8_t top = n[i]; !(top & 0x80); top = static_cast<uint8_t>(top << 1)) --bits;
  return bits;
}

}  // namespace

std::map<int32_t, std::string> production_dc_addrs() {
  return {
      {1, "149.154.175.50:443"},  {2, "149.154.167.51:443"}, {3, "149.154.175.100:443"},
      {4, "149.154.167.91:443"},  {5, "149.154.171.5:443"},
  };
}

std::map<int32_t, std::vector<std::string>> production_more_dc_addrs() {
  return {
      {1, {"[2001:b28:f23d:f001::a]:443"}},
      {2, {"95.161.76.100:443", "[2001:67c:4e8:f002::a]:443"}},
      {3, {"[2001:b28:f23d:f003::a]:443"}},
      {4, {"[2001:67c:4e8:f004::a]:443"}},
      {5, {"[2001:b28:f23f:f005::a]:443"}},
  };
}

Result<std::pair<std::string, uint16_t>> split_host_port(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return Error::msg("bad address " + quote(addr) + ": want host:port");
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return Error::msg("bad address " + quote(addr) + ": want host:port");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Error::msg("bad address " + quote(addr) + ": put an IPv6 host in brackets");
  }
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535)
    return Error::msg("bad port in " + quote(addr));
  return std::make_pair(std::string(host), static_cast<uint16_t>(value));
}

Result<std::map<int32_t, std::string>> parse_dc_addrs(std::string_view text) {
  std::map<int32_t, std::string> out;
  text = trim(text);
  if (text.empty()) return Error::msg("empty address list");
  // A plain "host:port" names DC 2.
  if (text.find('=') == std::string_view::npos && text.find(',') == std::string_view::npos) {
    auto hp = split_host_port(text);
    if (!hp) return hp.error();
    out[2] = std::string(text);
    return out;
  }
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view entry = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (entry.empty()) return Error::msg("empty entry in address list");
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) return Error::msg("bad entry " + quote(entry) + ": want id=host:port");
    std::string_view id_text = trim(entry.substr(0, eq));
    std::string_view addr = trim(entry.substr(eq + 1));
    int32_t id = 0;
    auto [p, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    if (id_text.empty() || ec != std::errc() || p != id_text.data() + id_text.size() || id <= 0)
      return Error::msg("bad data centre id " + quote(id_text));
    auto hp = split_host_port(addr);
    if (!hp) return hp.error();
    if (out.count(id)) return Error::msg("data centre " + std::to_string(id) + " listed twice");
    out[id] = std::string(addr);
  }
  return out;
}

std::string default_device_model() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "C++";
#endif
}

ClientConfig production_config(int32_t api_id, std::string api_hash) {
  ClientConfig cfg;
  cfg.api_id = api_id;
  cfg.api_hash = std::move(api_hash);
  cfg.dc_addrs = production_dc_addrs();
  cfg.more_dc_addrs = production_more_dc_addrs();
  cfg.server_keys.push_back(crypto::RsaPublicKey::telegram_production());
  cfg.device_model = default_device_model();
  return cfg;
}

Error apply_development_settings(ClientConfig& cfg, std::optional<std::string_view> tg_addr,
                                 std::optional<std::string_view> public_key_path) {
  if (tg_addr && !tg_addr->empty()) {
    auto addrs = parse_dc_addrs(*tg_addr);
    if (!addrs) return addrs.error().wrap("ZOF_TG_ADDR");
    cfg.dc_addrs = std::move(*addrs);
    cfg.more_dc_addrs.clear();  // the production table's, for servers that are not there
  }
  if (public_key_path && !public_key_path->empty()) {
    std::ifstream in{std::string(*public_key_path)};
    if (!in) return Error::msg("cannot read " + std::string(*public_key_path)).wrap("ZOF_TG_PUBLIC_KEY");
    std::ostringstream ss;
    ss << in.rdbuf();
    auto key = crypto::RsaPublicKey::from_pem(ss.str());
    if (!key) return key.error().wrap("ZOF_TG_PUBLIC_KEY");
    // The key exchange encrypts exactly 256 bytes with it: any other size
    // could never complete one.
    if (size_t bits = modulus_bits(key->n()); bits != 2048)
      return Error::msg("want a 2048-bit RSA key, got " + std::to_string(bits) + " bits").wrap("ZOF_TG_PUBLIC_KEY");
    cfg.server_keys.push_back(std::move(*key));
  }
  return {};
}

}  // namespace zof::mtproto
