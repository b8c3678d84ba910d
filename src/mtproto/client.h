// The MTProto client: connections to Telegram's data centres over TCP
// (directly or through the proxy in ZOF_PROXY, with the intermediate or the
// obfuscated transport, each data centre's addresses in turn), key exchange, the encrypted session, calls
// multiplexed on one connection, reconnection and data-centre migration.
// https://core.telegram.org/api/datacenter
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/context.h"
#include "base/error.h"
#include "mtproto/api.h"
#include "mtproto/client_config.h"
#include "mtproto/stored_session.h"

namespace zof::mtproto {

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

  // The call's bytes go on the wire as they are, inside invokeWithoutUpdates.
  boost::asio::awaitable<Result<SharedBytes>> call(Context::Ptr ctx, EncodedCall call) override;

  // The account is logged in with the session's key (after the login, or
  // with a stored key that Telegram honours): from now on, an answer saying
  // that Telegram has ended the session (SESSION_REVOKED, AUTH_KEY_UNREGISTERED
  // and the like) ends the run. Safe from any thread.
  void set_authorized();

  // Safe from any thread.
  LinkState link_state() const;
  // Why the run ended, when it ended with an error; empty before.
  std::string end_reason() const;
  // With a proxy, while the primary connection is not ready: "connecting
  // through proxy HOST:PORT", with the last attempt's failure when there was
  // one. Empty without a proxy. Safe from any thread.
  std::string proxy_status() const;
  // Methods in a flood wait now, with the seconds left.
  std::vector<std::pair<std::string, int64_t>> flood_waits() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zof::mtproto
