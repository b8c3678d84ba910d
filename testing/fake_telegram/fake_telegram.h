// A real MTProto server on loopback for tests and the demo: several data
// centres on several ports of one process, the full key exchange, MTProto 2.0
// encryption, service messages, and the API calls zof makes, answered from a
// fixture. Faults can be injected from the fixture or at run time, and every
// call received is recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.h"
#include "crypto/crypto.h"
#include "tl/tl.h"

namespace zof::fake {

// Parsed fixture (see testing/fake_telegram/README.md for the JSON format).
struct Fixture;
Result<std::shared_ptr<Fixture>> parse_fixture(std::string_view json_text);
Result<std::shared_ptr<Fixture>> load_fixture(const std::string& path);

struct Call {
  int32_t dc = 0;
  std::string method;    // "messages.search", "rpc_drop_answer", ...
  tl::ObjPtr request;    // the decoded request (inner query, unwrapped from invokeWith*/initConnection)
  int32_t layer = 0;             // layer of an enclosing invokeWithLayer, 0 when none
  bool without_updates = false;  // it came inside invokeWithoutUpdates
  tl::ObjPtr init_connection;    // the enclosing initConnection (its query left unset), if any
};

// A connection accepted by a data centre's port ("direct") or by an MTProxy
// front ("mtproxy"), as recorded once its transport was known or refused.
struct Connection {
  std::string via;          // "direct" or "mtproxy"
  uint16_t port = 0;        // the local port it came to
  std::string peer;         // the address it came from
  std::string secret_kind;  // the front's secret: "classic", "dd" or "ee"
  int32_t dc = 0;           // the data centre that serves it
  int header_dc = 0;        // the DC number in the obfuscated2 header (0: none)
  std::string transport;    // "intermediate", "obfuscated2/padded_intermediate", "fake-tls/...", ...
  std::string refused;      // why it was refused (empty: served)
  size_t tls_hello_size = 0;
};

class FakeTelegram {
 public:
  FakeTelegram(boost::asio::any_io_executor ex, std::shared_ptr<Fixture> fixture, crypto::RsaPrivateKey key);
  ~FakeTelegram();

  // A 2048-bit key generated once per process, for tests.
  static const crypto::RsaPrivateKey& test_key();

  // Each data centre also listens on this IPv6 address (any free port), and
  // help.getConfig announces it as the DC's IPv6 option. Call before start().
  void listen_ipv6_on(const std::string& host6);
  // Listens on `host`, one port per data centre of the fixture (0: any free port).
  Error start(const std::string& host = "127.0.0.1", std::map<int32_t, uint16_t> ports = {});
  void stop();

  uint16_t port(int32_t dc) const;
  // "1=127.0.0.1:p1,2=127.0.0.1:p2,..." — the value of ZOF_TG_ADDR for zof.
  std::string addr_setting() const;

  // Calls received, in order of arrival (service messages excluded except
  // rpc_drop_answer).
  std::vector<Call> calls() const;
  size_t count(std::string_view method) const;
  void clear_calls();

  // Run-time faults (the fixture can set the same).
  void set_latency(const std::string& method, std::chrono::milliseconds latency);
  // The next `times` calls of `method` ("*" for any) fail with this RPC error.
  void fail_next(const std::string& method, int32_t code, const std::string& message, int times = 1);
  // Each connection is closed after it has received `messages` messages (0: off).
  void drop_after(int messages);
  // The first message of each new session gets bad_server_salt.
  void bad_salt_first(bool on);
  // Answers larger than `bytes` are sent as gzip_packed (0: off).
  void gzip_above(size_t bytes);
  // The next `times` calls of `method` ("*" for any) find their session's
  // initialisation forgotten: unless they come inside initConnection, they
  // are answered 400 CONNECTION_NOT_INITED, and so is every later call of
  // the session until one does.
  void forget_init_next(const std::string& method, int times = 1);
  // The next `times` calls of `method` ("*" for any) end the session of the
  // key that made them: its login is revoked, the call is answered 401
  // SESSION_REVOKED and later ones 401 AUTH_KEY_UNREGISTERED.
  void revoke_next(const std::string& method, int times = 1);
  // The next `n` connections are answered transport error -429 to their
  // first packet and closed.
  void flood_connects(int n);

  // Every auth key gets a new server salt; the old one is refused from now on.
  void rotate_salts();
  // Every session is forgotten: the next packet of each gets
  // new_session_created (first_msg_id = the lowest msg_id of that packet), and
  // calls still running in it (see set_latency) are never answered.
  void forget_sessions();
  // Sends a message unasked on every connection: an empty `updates`, an
  // `updateShort`, a `msgs_state_req` or a `future_salts`.
  enum class Push { Updates, UpdateShort, MsgsStateReq, FutureSalts };
  void push(Push what);
  // Messages sent unasked that needed an acknowledgement, and how many of
  // them the clients acknowledged.
  struct PushStats {
    size_t sent = 0;
    size_t acked = 0;
  };
  PushStats push_stats() const;
  // Periodic faults, each every `ms` milliseconds (0: off; set before start()):
  // rotate_salts(), push() of each kind in turn, forget_sessions().
  void rotate_salts_every(int ms);
  void push_every(int ms);
  void forget_sessions_every(int ms);

  // Keeps auth keys, their salts and logins in `path` (JSON), loading what is
  // there, so that a restarted server knows them. Call before start().
  Error keep_state_in(const std::string& path);

  // Appends one JSON line per call received to `path` (see README.md).
  Error record_to(const std::string& path);
  // Appends one JSON line per connection to `path` (see README.md).
  Error record_connections_to(const std::string& path);
  std::vector<Connection> connections() const;

  // An MTProxy front on its own port of `host` (0: any free port) with this
  // secret (hex: 16 bytes, "dd" + 16 bytes or "ee" + 16 bytes + domain); it
  // routes each connection by its obfuscated2 header's DC number to this
  // server's data centres. Call after start(). Returns the port.
  Result<uint16_t> add_mtproxy(const std::string& secret_hex, uint16_t port = 0);
  // How long a front keeps a connection it refused (silent) before closing it.
  void set_refused_close_after(std::chrono::milliseconds ms);
  // Extra dc_options announced by help.getConfig for data centre `dc`, listed
  // before its real address, in the order added (set before start()).
  struct DcOption {
    int32_t dc = 0;
    std::string ip;
    int32_t port = 0;
    bool is_static = false, tcpo_only = false;
  };
  void add_dc_option(DcOption o);
  // The user logged in with this auth key on this data centre (0: none).
  int64_t authorized_user(int32_t dc, uint64_t auth_key_id) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zof::fake
