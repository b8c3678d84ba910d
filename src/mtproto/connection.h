// One TCP connection to a data centre: the socket (straight there, through a
// SOCKS5 or HTTP proxy's tunnel, or to an MTProxy), the obfuscated stream
// when asked for (fake-TLS records around it for an `ee` secret), the
// intermediate framing (padded with the obfuscated stream), the key exchange when the data centre has no key yet, the
// encrypted session on top, and what keeps it going (a reader coroutine,
// writes started as soon as the session has output and no write is under
// way, a pinger) with a watchdog that bounds each phase. It holds no policy:
// what the packets mean to the client goes up through `Connection::Events`. Everything runs on the owner's strand.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/error.h"
#include "crypto/crypto.h"
#include "mtproto/handshake.h"
#include "mtproto/obfuscation.h"
#include "mtproto/proxy.h"
#include "mtproto/session.h"
#include "mtproto/transport.h"
#include "mtproto/tunnel.h"

namespace zof::mtproto {

// The client's strand, made by new_strand: every connection and call of one
// client runs there. Held type-erased, so copies and hand-overs allocate nothing.
using Strand = boost::asio::any_io_executor;

// A data centre's key and its last server salt.
struct DcKey {
  crypto::AuthKey key{};
  int64_t salt = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // What a connection tells its owner, on the owner's strand, while run() is
  // being awaited. An error returned from a callback closes the connection.
  class Events {
   public:
    virtual ~Events() = default;
    // The key exchange gave the data centre a new key.
    virtual void on_new_key(Connection& c, const NewAuthKey& key) = 0;
    // The server refused the key (transport error -404) before it ever
    // accepted it on this connection.
    virtual Error on_key_refused(Connection& c) = 0;
    // The first packet decrypted with our key arrived: the server knows it.
    virtual void on_key_accepted(Connection& c) = 0;
    // A packet was handled: answers and session notices. The session's salt
    // and clock may have moved.
    virtual Error on_packet(Connection& c, Session::Events& ev) = 0;
    // Everything the connection does for a packet is done (called only when
    // on_packet succeeded): a moment when waiters may run on at once.
    virtual void on_packet_done(Connection& /*c*/) {}
  };

  struct Setup {
    std::string host;
    uint16_t port = 0;
    std::optional<DcKey> key;  // none: the key exchange runs first
    std::vector<crypto::RsaPublicKey> server_keys;
    int64_t time_offset_ns = 0;
    bool time_synced = false;
    std::vector<uint8_t> first_query;  // sent as soon as the session starts
    // The connection set-up the first query of every session carries in
    // front of it (Session::Params::init_prefix).
    std::vector<uint8_t> init_prefix;
    // The way there: a proxy, the obfuscated transport. Null: a plain TCP
    // connection with the intermediate transport.
    const ReachSettings* reach = nullptr;
  };

  Connection(Strand ex, int32_t dc, uint64_t gen, Events& events);

  // Connects, exchanges a key if needed, starts the session with the first
  // query and serves it until the connection is lost or closed. Returns why
  // it ended (the reason given to close() when it was closed from outside).
  boost::asio::awaitable<Error> run(Setup setup);

  // Queues a query on the session and wakes the writer.
  Session::RequestId send(Session::Body body);
  Session::RequestId send(std::vector<uint8_t> body);
  // The same, the query carrying the connection set-up in front of it.
  Session::RequestId send_with_init(Session::Body body);
  // Forgets a query; the server is asked to drop its answer.
  void cancel(Session::RequestId id);
  // Closes the socket and ends every coroutine of the connection; the first
  // reason given stays.
  void close(Error why);
  // Closes the connection with "timed out" unless disarmed within `d`.
  void arm_watchdog(std::chrono::steady_clock::duration d);
  void disarm_watchdog();
  // Makes the run's end permanent: the owner should not reconnect.
  void set_permanent() { permanent_ = true; }

  int32_t dc() const { return dc_; }
  uint64_t gen() const { return gen_; }
  bool closed() const { return closed_; }
  bool permanent() const { return permanent_; }
  const Error& error() const { return error_; }
  // The transport error the server ended the connection with, if it did.
  std::optional<int32_t> transport_error_code() const { return transport_code_; }
  // The session, once the key is known (null before).
  const Session* session() const { return session_.get(); }
  Session::RequestId first_query_id() const { return first_query_id_; }
  // Why the proxy gave no way through, when it was the proxy.
  ProxyFailure proxy_failure() const { return proxy_failure_; }
  // A packet came from the far end.
  bool heard_back() const { return heard_back_; }
  bool timed_out() const { return timed_out_; }

 private:
  boost::asio::awaitable<Error> connect(const Setup& setup);
  // Through the SOCKS5 or HTTP proxy to the data centre.
  boost::asio::awaitable<Error> open_tunnel(const ProxySetting& proxy, const std::string& host, uint16_t port);
  // The fake-TLS opening with an `ee` MTProxy.
  boost::asio::awaitable<Error> open_fake_tls(const ProxySetting& proxy);
  // Bytes the far end sent with the proxy's answer (early_), handed to the
  // reader once the stream is set up.
  Error take_early();
  // The error of a failed read or write during the proxy's exchange.
  Error proxy_error(const boost::system::error_code& ec, const char* what);
  boost::asio::awaitable<Error> exchange_key(const std::vector<crypto::RsaPublicKey>& server_keys);
  boost::asio::awaitable<Error> write_packet(const std::vector<uint8_t>& payload);
  // The next packet, where it lies in the codec's buffer (valid until the
  // next read).
  boost::asio::awaitable<Result<IntermediateCodec::PacketView>> read_packet();
  boost::asio::awaitable<Error> reader();
  boost::asio::awaitable<void> pinger();
  // Writes what the session has to send, unless a write is under way (its
  // end starts the next one): queries at once, so that those of one turn go
  // out together while the first is on its way.
  void wake_writer();
  // After a packet: queries go out at once; acknowledgements alone wait a
  // little for a query to travel with, unless many have gathered.
  void after_packet(size_t acks_before);
  void arm_ack_timer(std::chrono::steady_clock::time_point at);
  bool output_due() const;

  Strand ex_;
  int32_t dc_;
  uint64_t gen_;
  Events& events_;
  boost::asio::ip::tcp::socket sock_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer ping_timer_;
  boost::asio::steady_timer watchdog_;
  boost::asio::steady_timer ack_timer_;
  IntermediateCodec codec_;  // holds the read buffer, kept from packet to packet
  std::unique_ptr<ObfuscatedStream> obf_;  // set when the stream is obfuscated
  Bytes early_;
  // The packet being written, its room kept from packet to packet unless it
  // was large (a query as long as a big keyword is not kept a second time).
  Bytes out_;
  std::chrono::steady_clock::time_point acks_since_;  // when the oldest waiting acknowledgement came
  bool ack_timer_armed_ = false;
  bool writing_ = false;   // out_ is being written
  bool session_started_ = false;
  bool acks_due_ = false;  // the acknowledgements waiting go out alone
  std::unique_ptr<Session> session_;
  Session::RequestId first_query_id_ = 0;
  bool closed_ = false;
  bool permanent_ = false;
  bool ping_outstanding_ = false;
  bool key_accepted_ = false;
  int64_t ping_id_ = 0;
  std::optional<int32_t> transport_code_;
  ProxyFailure proxy_failure_ = ProxyFailure::None;
  bool heard_back_ = false;
  bool timed_out_ = false;
  Error error_;
};

}  // namespace zof::mtproto
