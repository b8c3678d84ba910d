// What the MTProto client is set up with: the application's credentials, the
// data centres and server keys it trusts, and the device fields it reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "mtproto/proxy.h"

namespace zof::mtproto {

struct ClientConfig {
  int32_t api_id = 0;
  std::string api_hash;
  // Addresses of data centres by id before a config is fetched: Telegram's
  // production table unless the development setting ZOF_TG_ADDR replaces it.
  std::map<int32_t, std::string> dc_addrs;  // id -> "host:port"
  // Further built-in addresses of the same data centres (a second IPv4 one,
  // the IPv6 ones), tried after dc_addrs' when it keeps failing.
  std::map<int32_t, std::vector<std::string>> more_dc_addrs;
  // The way to Telegram: ZOF_PROXY, ZOF_TG_TRANSPORT, ZOF_TG_IPV6.
  ReachSettings reach;
  // Trusted server keys: Telegram's production key plus, in development,
  // the key named by ZOF_TG_PUBLIC_KEY.
  std::vector<crypto::RsaPublicKey> server_keys;
  // initConnection device fields.
  std::string device_model;
  std::string system_version = "linux";
  std::string app_version = "n/a";
  std::string system_lang_code = "en";
  std::string lang_pack;
  std::string lang_code = "en";
  // A stored key that the server refuses (transport error -404) on a fresh
  // connection is kept and the connection retried; the run ends only when
  // this many consecutive fresh connections over at least this long refused
  // it.
  int key_refused_attempts = 5;
  std::chrono::steady_clock::duration key_refused_period = std::chrono::minutes(1);
};

}  // namespace zof::mtproto
