// The server behind FakeTelegram: its listening sockets, the auth keys and
// sessions of every data centre, the faults and the call log. Connections
// (server.cpp) do the socket I/O and drive a ServerHandshake and a
// ServerSession each.
//
// Everything runs on the executor given to FakeTelegram (one thread). The
// faults and the call log have their own locks because tests read and
// change them from their own thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "fake_telegram.h"
#include "faults.h"
#include "internal.h"
#include "record.h"
#include "session.h"
#include "state.h"
#include "transport.h"

namespace zof::fake {

struct Conn;

struct Server : std::enable_shared_from_this<Server> {
  Server(boost::asio::any_io_executor e, std::shared_ptr<Fixture> f, crypto::RsaPrivateKey k);

  boost::asio::any_io_executor ex;
  std::shared_ptr<Fixture> fx;
  crypto::RsaPrivateKey key;
  uint64_t fingerprint;
  Api api;
  std::string host;
  std::map<int32_t, std::shared_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
  std::map<int32_t, uint16_t> ports;
  std::string host6;  // the data centres' IPv6 address ("": none)
  std::map<int32_t, std::shared_ptr<boost::asio::ip::tcp::acceptor>> acceptors6;
  struct Front {
    ProxySecret secret;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acc;
    uint16_t port = 0;
  };
  std::vector<std::shared_ptr<Front>> fronts;  // MTProxy fronts
  std::vector<DcAddress> extra_options;       // announced before each DC's real address
  std::atomic<bool> stopped{false};

  // Executor-only state. Connections are owned by their coroutines; the
  // server only knows them, so that nothing keeps a cycle alive when the
  // io_context goes away without stop() having run on it.
  std::map<Conn*, std::weak_ptr<Conn>> conns;
  KeysByDc keys;
  SessionTable sessions;
  MsgIds ids;
  uint64_t epoch = 0;  // bumped when every session is forgotten
  int push_turn = 0;   // which kind of message push_all() sends next
  int rotate_ms = 0, push_ms = 0, forget_ms = 0;  // periodic faults (0: off)
  std::string state_file;  // where keys and logins are kept across restarts
  ReplayGuard replay;      // hellos and headers seen by the fronts
  int refused_close_ms = 5000;  // a front closes a connection it refused this long after, silently

  // Shared with the test's thread.
  CallLog calls;
  ConnLog conn_log;
  Faults faults;

  // Accepts connections on `acc` until stopped: to data centre `dc`, or, with
  // `front`, to an MTProxy front that routes them by their header.
  void serve(std::shared_ptr<boost::asio::ip::tcp::acceptor> acc, int32_t dc, std::shared_ptr<Front> front = nullptr);
  void close_all();
  // Run-time faults; executor only.
  void rotate_salts();
  void forget_sessions();
  void push_all(int kind);  // kind < 0: the next in turn
  // Runs fault `what` (0: rotate salts, 1: push, 2: forget sessions) every `ms`.
  boost::asio::awaitable<void> every(int ms, int what);
  void save_state();
  Error load_state(const std::string& path);
};

}  // namespace zof::fake
