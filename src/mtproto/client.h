// The MTProto client: connections to Telegram's data centres over TCP with the
// intermediate transport, key exchange, the encrypted session, calls
// multiplexed on one connection, reconnection and data-centre migration.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/context.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "mtproto/api.h"
#include "mtproto/session_store.h"

namespace zof::mtproto {

struct ClientConfig {
  int32_t api_id = 0;
  std::string api_hash;
  // Addresses of data centres by id before a config is fetched: Telegram's
  // production table unless the development setting ZOF_TG_ADDR replaces it.
  std::map<int32_t, std::string> dc_addrs;  // id -> "host:port"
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

// The primary connection as the operator sees it.
enum class LinkState { Connecting, Ready, Backoff, Ended };

class Client : public Api {
 public:
  Client(boost::asio::any_io_executor ex, ClientConfig cfg, std::shared_ptr<SessionStore> store);
  ~Client() override;

  using ReadyCallback = std::function<boost::asio::awaitable<Error>(Context::Ptr run_ctx)>;

  // Loads the session, connects to the primary DC (reconnecting without end)
  // and, once the first connection is ready, runs `on_ready` on a coroutine of
  // its own. Ends with the callback's error wrapped "callback", with a
  // permanent connection error, with a load error wrapped "load" or
  // "corrupted key", or without error when the callback returns none.
  boost::asio::awaitable<Error> run(Context::Ptr ctx, ReadyCallback on_ready);

  boost::asio::awaitable<Result<tl::Value>> invoke(Context::Ptr ctx, tl::ObjPtr request,
                                                   const tl::DecodeOptions* opts = nullptr) override;
  boost::asio::awaitable<Result<SharedBytes>> invoke_raw(Context::Ptr ctx, tl::ObjPtr request) override;
  // The bytes go on the wire as they are, with no request object built.
  boost::asio::awaitable<Result<tl::Value>> call(Context::Ptr ctx, EncodedCall call,
                                                 const tl::DecodeOptions* opts = nullptr) override;
  boost::asio::awaitable<Result<SharedBytes>> call_raw(Context::Ptr ctx, EncodedCall call) override;

  // The account is logged in with the session's key (after the login, or
  // with a stored key that Telegram honours): from now on, an answer saying
  // that Telegram has ended the session (SESSION_REVOKED, AUTH_KEY_UNREGISTERED
  // and the like) ends the run. Safe from any thread.
  void set_authorized();

  // Safe from any thread.
  LinkState link_state() const;
  // Why the run ended, when it ended with an error; empty before.
  std::string end_reason() const;
  // Methods in a flood wait now, with the seconds left.
  std::vector<std::pair<std::string, int64_t>> flood_waits() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zof::mtproto
