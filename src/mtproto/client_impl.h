// The client's state and its parts, shared by client.cpp (the run:
// connections, keys, readiness, the stored session) and client_calls.cpp
// (calls: flood waits, migration, answers). Everything here is owned by
// `strand`; only `link` and `flood` are read from other threads.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/async.h"
#include "mtproto/call_registry.h"
#include "mtproto/client.h"
#include "mtproto/connection.h"
#include "mtproto/flood.h"
#include "mtproto/rpc_policy.h"

namespace zof::mtproto {

// Wakes every waiter at once; waiters recheck their condition. Strand-owned.
class Notifier {
 public:
  explicit Notifier(Strand ex) : ex_(ex), t_(make()) {}
  void notify() {
    auto old = t_;
    t_ = make();
    old->cancel();
  }
  boost::asio::awaitable<void> wait(const Context::Ptr& ctx);

 private:
  std::shared_ptr<boost::asio::steady_timer> make();
  Strand ex_;
  std::shared_ptr<boost::asio::steady_timer> t_;
};

struct Client::Impl : std::enable_shared_from_this<Client::Impl>, Connection::Events {
  Impl(boost::asio::any_io_executor ex, ClientConfig cfg, std::shared_ptr<SessionStore> store);

  // ---- the run (client.cpp) -------------------------------------------------
  boost::asio::awaitable<Error> run(Context::Ptr ctx, ReadyCallback cb);
  void shutdown();
  void end_run(Error e);
  void fire_ready();
  boost::asio::awaitable<void> connection_loop();
  struct ConnectOutcome {
    Error error;
    bool was_ready = false;  // the connection became ready
    bool permanent = false;  // the run must end
    std::optional<int32_t> transport_error;  // the server's, if it sent one
  };
  // One connection, from connecting until it is lost.
  boost::asio::awaitable<ConnectOutcome> connect_once(int32_t dc);
  void keep_session_state(const Connection& c);
  // A proxy's failure on connection `c`, which ended with `err`: counted,
  // kept for proxy_status(), and the end of the run when the proxy refused
  // the credentials.
  void note_proxy_outcome(const Connection& c, ConnectOutcome& out);
  void session_ready(Connection& c);

  // Connection::Events
  void on_new_key(Connection& c, const NewAuthKey& key) override;
  Error on_key_refused(Connection& c) override;
  void on_key_accepted(Connection& c) override;
  Error on_packet(Connection& c, Session::Events& ev) override;
  void on_packet_done(Connection& c) override;
  Error handle_packet(Connection& c, Session::Events& ev);
  // Hands the answers of the packet just handled to their callers.
  void hand_over_answers(SlotResume how);

  // ---- calls (client_calls.cpp) ---------------------------------------------
  boost::asio::awaitable<Result<SharedBytes>> invoke(Context::Ptr ctx, EncodedCall request);
  // `keep` holds this Impl from the moment the call is spawned to its end.
  boost::asio::awaitable<std::optional<Result<SharedBytes>>> invoke_on_strand(std::shared_ptr<Impl> keep,
                                                                              Context::Ptr ctx, EncodedCall request);
  // The call spawned on the client's strand, for the caller to await (not a
  // coroutine of its own: one frame less per call). co_spawn needs a
  // default-constructible result, hence the optional, which always holds one.
  boost::asio::awaitable<std::optional<Result<SharedBytes>>> spawn_on_strand(Context::Ptr ctx, EncodedCall request);
  // Counts a call's outcome (no error: success) and starts a flood wait when
  // Telegram asks for one.
  void account(std::string_view method, const Error& e);
  boost::asio::awaitable<Error> migrate(Context::Ptr ctx, int32_t dc);
  bool conn_usable() const { return conn && conn_ready && !conn->closed(); }

  boost::asio::any_io_executor ex;
  Strand strand;
  ClientConfig cfg;
  std::shared_ptr<SessionStore> store;

  // Data centres and their keys.
  std::map<int32_t, DcKey> keys;
  int32_t primary_dc = 2;
  int64_t time_offset_ns = 0;
  bool time_synced = false;  // time_offset_ns was learnt from the server
  tl::ObjPtr config;         // the last config fetched
  std::map<int32_t, AddressRotation> rotations;  // which address of each data centre is tried
  int key_refusals = 0;      // fresh connections in a row that refused the key
  std::chrono::steady_clock::time_point first_key_refusal;

  CallRegistry calls;
  // The answers of the packet being handled. They are handed over once the
  // connection is done with the packet, and the callers then run on at
  // once rather than a turn of the event loop later.
  std::vector<CallRegistry::Answered> answered;

  // The current connection, if any, and what the client knows of it.
  std::shared_ptr<Connection> conn;
  uint64_t conn_gen = 0;
  tl::ObjPtr conn_config;       // its answer to the init request
  int unstored_sessions = 0;    // new_session_created notices not yet acted on
  bool conn_ready = false;

  Notifier changed;  // a connection became ready or was lost, or the run ended
  boost::asio::steady_timer backoff_timer;

  bool running = false;
  bool ended = false;
  bool authorized = false;  // the account is logged in with the key
  // Why the run ended with an error, for the operator's endpoint.
  mutable std::mutex end_mu;
  std::string end_reason;
  bool ready_fired = false;
  Context::Ptr run_ctx;
  std::optional<Slot<Error>> end_slot;
  ReadyCallback on_ready;

  FloodGuard flood;  // also read by the operator's endpoint (it locks itself)
  mutable std::mutex proxy_mu;
  std::string proxy_last_failure;  // guarded by proxy_mu; read by the operator's endpoint
  std::atomic<LinkState> link{LinkState::Connecting};  // read by the operator's endpoint
};

}  // namespace zof::mtproto
