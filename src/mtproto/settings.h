// Telegram's production defaults for the client, and the two development
// settings that point zof at another server (the fake Telegram server of the
// tests and the demo). Real users never set them:
//   ZOF_TG_ADDR        "id=host:port,id=host:port,..." or a plain "host:port"
//                      (meaning DC 2): replaces the production address table.
//   ZOF_TG_PUBLIC_KEY  path of an extra trusted server public key (PEM).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mtproto/client_config.h"

namespace zof::mtproto {

// Telegram's production data centres (IPv4, port 443).
std::map<int32_t, std::string> production_dc_addrs();

// Their further addresses: DC 2's second IPv4 one and every IPv6 one.
std::map<int32_t, std::vector<std::string>> production_more_dc_addrs();

// Parses the value of ZOF_TG_ADDR into a data-centre address table.
Result<std::map<int32_t, std::string>> parse_dc_addrs(std::string_view text);

// Splits "host:port" (or "[v6]:port") into its parts.
Result<std::pair<std::string, uint16_t>> split_host_port(std::string_view addr);

// The configuration that reaches Telegram's production servers: the address
// table above, Telegram's server key, and the initConnection device fields.
ClientConfig production_config(int32_t api_id, std::string api_hash);

// Applies the development settings, given their values (nullopt: unset).
// Errors read "ZOF_TG_ADDR: ..." or "ZOF_TG_PUBLIC_KEY: ...".
Error apply_development_settings(ClientConfig& cfg, std::optional<std::string_view> tg_addr,
                                 std::optional<std::string_view> public_key_path);

// The runtime description sent as initConnection's device_model.
std::string default_device_model();

}  // namespace zof::mtproto
