// The client's rules for calls, free of sockets and state: how a call is
// wrapped and what type its answer has, which errors move the account to
// another data centre or end the run, and the request that opens every
// connection. Also the client's reads of the TL objects it acts on (the
// config and its data centre options), kept together here.
// https://core.telegram.org/api/invoking#saving-client-info (initConnection, invokeWithLayer)
// https://core.telegram.org/api/errors#303-see-other
// https://core.telegram.org/api/errors#401-unauthorized
// https://core.telegram.org/api/datacenter
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "mtproto/client_config.h"
#include "tl/tl.h"

namespace zof::mtproto {

// How many times one call follows the account to another data centre.
constexpr int kMaxMigrations = 5;

// Errors of the connection's own initialisation that no retry can cure.
bool is_permanent_init_error(const Error& e);

// PHONE_MIGRATE_X, NETWORK_MIGRATE_X, USER_MIGRATE_X: the account lives on
// data centre X. FILE_MIGRATE and STATS_MIGRATE concern single calls and are
// left to the caller.
bool is_dc_migration(const RpcError& r);

// The data centre a call that ended with `answer` should be retried on after
// `migrations` moves already, or none.
std::optional<int32_t> migration_target(const Error& answer, int migrations);

// The result type of a query: generic wrappers (invokeWithLayer,
// initConnection, invokeWithoutUpdates, ...) answer with their query's type.
std::string result_type_of(const tl::Object& request);

// A call as it goes on the wire: the query, in its bytes (a boxed function
// object), inside invokeWithoutUpdates.
std::vector<uint8_t> encode_call(std::vector<uint8_t> function_bytes);

// The connection set-up that the first query of a session carries:
// invokeWithoutUpdates, invokeWithLayer and initConnection, up to where
// initConnection's query begins. A call as encode_call gives it follows.
Result<std::vector<uint8_t>> init_prefix(const ClientConfig& cfg);

// The first query of every connection: help.getConfig inside
// initConnection and invokeWithLayer, each level without updates.
Result<std::vector<uint8_t>> init_request(const ClientConfig& cfg);

// Telegram no longer knows this session's set-up (CONNECTION_NOT_INITED,
// CONNECTION_LAYER_INVALID): the call is repeated, carrying it again.
bool needs_init_again(const Error& e);

// Telegram has ended the session of the account's key: the owner
// terminated it from another app, or Telegram revoked or expired it, or the
// account is gone. Met after the login, no call can succeed any more.
bool is_session_ended(const Error& e);
// The error such an answer ends the run with: what happened and what to do.
Error session_ended_error(const Error& answer);

// ---- reads of TL objects ------------------------------------------------------

// The config answered to the init request.
Result<tl::ObjPtr> decode_config(BytesView answer);

// One address of a data centre.
struct DcAddress {
  std::string host;  // an IP address (IPv6 without brackets) or, in development, a name
  uint16_t port = 0;
  bool ipv6 = false;
  bool is_static = false;
  bool tcpo_only = false;  // reachable only with an obfuscated stream
  bool operator==(const DcAddress&) const = default;
};

// Every address of data centre `dc` for TCP, non-static before static: the
// config's options when it lists the data centre (those marked tcpo_only only
// when `tcpo_ok`; none marked media_only or cdn; none that carry a secret of
// their own), else `fallback`'s address followed by `more`'s.
std::vector<DcAddress> dc_addresses(const tl::Object* config, int32_t dc, const std::map<int32_t, std::string>& fallback,
                                    const std::map<int32_t, std::vector<std::string>>& more, bool tcpo_ok);

// Which address of one data centre to try next. An address is left for the
// next one after kFailuresPerAddress failed connections in a row, round and
// round. IPv4 addresses come first, and IPv6 ones are added once every IPv4
// address has failed, when the machine has a route for IPv6; with
// prefer_ipv6 the IPv6 addresses come first and the IPv4 ones after them.
class AddressRotation {
 public:
  static constexpr int kFailuresPerAddress = 3;
  // The address to try now, of `all` (in dc_addresses' order); none when
  // there is none to use.
  std::optional<DcAddress> pick(const std::vector<DcAddress>& all, bool prefer_ipv6, bool ipv6_route);
  // Whether every IPv4 address has failed, so that IPv6 is wanted.
  bool ipv4_exhausted() const { return ipv4_exhausted_; }
  // How the connection to the address picked last went.
  void failed();
  void connected() { failures_ = 0; }

 private:
  std::vector<DcAddress> order_;
  size_t index_ = 0;
  size_t ipv4_count_ = 0;  // of order_, when IPv4 comes first
  int failures_ = 0;
  bool ipv4_first_ = true;
  bool ipv4_exhausted_ = false;
};

// The data centre the config says this connection is on (0 if it does not say).
int32_t config_this_dc(const tl::Object& config);

}  // namespace zof::mtproto
