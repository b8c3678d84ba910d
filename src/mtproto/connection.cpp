#include "mtproto/connection.h"

#include <ctime>
#include <exception>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async.h"
#include "base/log.h"

namespace zof::mtproto {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectTimeout = 10s;
constexpr auto kHandshakeTimeout = 30s;
constexpr auto kInitTimeout = 30s;
constexpr auto kPingInterval = 60s;
constexpr int32_t kPingDisconnectDelay = 75;
// Acknowledgements wait this long for a query to carry them, and go alone
// when none comes or when more than kMaxWaitingAcks gather.
constexpr auto kAckDelay = 100ms;
constexpr size_t kMaxWaitingAcks = 16;
// A packet buffer larger than this is given back once written.
constexpr size_t kKeptPacketBytes = 64 << 10;

// For the writer and the pinger: an exception that escapes is a bug; it is
// logged once, never swallowed, and the connection is dropped, which the
// owner then sets up again.
auto on_escape(std::shared_ptr<Connection> c, const char* what) {
  return [c, what](std::exception_ptr ep) {
    if (!ep) return;
    Error err = escaped_error(std::string("connection ") + what + " failed", ep);
    log_line(err.text());
    c->close(std::move(err));
  };
}

}  // namespace

Connection::Connection(Strand ex, int32_t dc, uint64_t gen, Events& events)
    : ex_(ex), dc_(dc), gen_(gen), events_(events), sock_(ex), resolver_(ex), ping_timer_(ex),
      watchdog_(ex), ack_timer_(ex) {}

asio::awaitable<Error> Connection::run(Setup setup) {
  auto self = shared_from_this();
  arm_watchdog(kConnectTimeout);
  if (Error e = co_await connect(setup); e.is_error()) co_return e;

  Session::Params sp;
  if (setup.key) {
    sp.key = setup.key->key;
    sp.salt = setup.key->salt;
    sp.time_offset_ns = setup.time_offset_ns;
    sp.time_synced = setup.time_synced;
  } else {
    arm_watchdog(kHandshakeTimeout);
    Handshake hs(Handshake::Params{setup.server_keys, dc_});
    if (Error e = co_await write_packet(hs.start()); e.is_error()) co_return e;
    for (;;) {
      auto pkt = co_await read_packet();
      if (!pkt) co_return pkt.error().wrap("key exchange");
      if (pkt->transport_error) {
        transport_code_ = pkt->transport_error;
        co_return transport_error(*pkt->transport_error).wrap("key exchange");
      }
      auto step = hs.on_packet(std::span<const uint8_t>(pkt->payload));
      if (!step) {
        permanent_ = hs.permanent();
        co_return step.error();
      }
      if (step->done) {
        events_.on_new_key(*this, *step->done);
        sp.key = step->done->key;
        sp.salt = step->done->salt;
        sp.time_offset_ns = step->done->time_offset_ns;
        sp.time_synced = true;
        break;
      }
      if (Error e = co_await write_packet(step->send); e.is_error()) co_return e;
    }
  }

  arm_watchdog(kInitTimeout);
  sp.init_prefix = std::move(setup.init_prefix);
  session_ = std::make_unique<Session>(std::move(sp));
  first_query_id_ = session_->send(std::move(setup.first_query));
  session_started_ = true;
  wake_writer();
  asio::co_spawn(ex_, pinger(), on_escape(self, "pinger"));
  co_return co_await reader();
}

asio::awaitable<Error> Connection::connect(const Setup& setup) {
  const ReachSettings* reach = setup.reach;
  const ProxySetting* proxy = reach && reach->proxy.enabled() ? &reach->proxy : nullptr;
  const std::string& host = proxy ? proxy->host : setup.host;
  const uint16_t port = proxy ? proxy->port : setup.port;
  // Through a proxy, every error names the proxy, never its credentials.
  const std::string where = proxy ? "proxy " + proxy->describe() : "DC " + std::to_string(dc_);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    co_await sock_.async_connect(tcp::endpoint(address, port), asio::redirect_error(asio::use_awaitable, ec));
  } else {
    auto results = co_await resolver_.async_resolve(host, std::to_string(port),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec && !closed_) {
      if (proxy) proxy_failure_ = ProxyFailure::Unreachable;
      co_return Error::msg("resolve " + host + ": " + ec.message()).wrap("connect to " + where);
    }
    if (closed_) co_return error_;
    co_await asio::async_connect(sock_, results, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (proxy && (closed_ || ec)) proxy_failure_ = timed_out_ ? ProxyFailure::Timeout : ProxyFailure::Unreachable;
  if (closed_) co_return error_.wrap("connect to " + where);
  if (ec) co_return Error::msg("connect to " + where + ": " + ec.message());
  sock_.set_option(tcp::no_delay(true), ec);
  if (proxy && proxy->kind != ProxyKind::MtProxy) {
    if (Error e = co_await open_tunnel(*proxy, setup.host, setup.port); e.is_error()) co_return e;
  }
  if (proxy && proxy->kind == ProxyKind::MtProxy) {
    const bool tls = proxy->secret_kind == SecretKind::FakeTls;
    const bool padded = proxy->secret_kind != SecretKind::Classic;
    if (tls) {
      if (Error e = co_await open_fake_tls(*proxy); e.is_error()) co_return e;
    }
    auto o = Obfuscated2::client(padded ? kTagPaddedIntermediate : kTagIntermediate, static_cast<int16_t>(dc_),
                                 proxy->secret);
    obf_ = std::make_unique<ObfuscatedStream>(std::move(o), padded, tls);
    codec_.set_padded(padded);
    co_return take_early();
  }
  if (reach && reach->obfuscated) {
    // The header goes out with the first packet.
    obf_ = std::make_unique<ObfuscatedStream>(Obfuscated2::client(kTagPaddedIntermediate, static_cast<int16_t>(dc_), {}),
                                              true, false);
    codec_.set_padded(true);
    co_return take_early();
  }
  if (Error e = take_early(); e.is_error()) co_return e;
  Bytes pre = IntermediateCodec::preamble();
  co_await asio::async_write(sock_, asio::buffer(pre), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error::msg("write: " + ec.message());
  co_return Error{};
}

Error Connection::proxy_error(const boost::system::error_code& ec, const char* what) {
  if (closed_) {
    proxy_failure_ = timed_out_ ? ProxyFailure::Timeout : ProxyFailure::Closed;
    return error_.wrap(what);
  }
  proxy_failure_ = ProxyFailure::Closed;
  if (ec == asio::error::eof) return Error::msg(std::string(what) + ": the proxy closed the connection");
  return Error::msg(std::string(what) + ": " + ec.message());
}

asio::awaitable<Error> Connection::open_tunnel(const ProxySetting& proxy, const std::string& host, uint16_t port) {
  auto tunnel = ProxyTunnel::make(proxy, host, port);
  const char* what = proxy.kind == ProxyKind::Socks5 ? "SOCKS5 proxy" : "HTTP proxy";
  Bytes out = tunnel->start();
  std::array<uint8_t, 1024> in{};
  boost::system::error_code ec;
  for (;;) {
    if (!out.empty()) {
      co_await asio::async_write(sock_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || closed_) co_return proxy_error(ec, what);
    }
    size_t n = co_await sock_.async_read_some(asio::buffer(in), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed_) co_return proxy_error(ec, what);
    auto step = tunnel->on_data(BytesView(in.data(), n));
    if (!step) {
      proxy_failure_ = tunnel->failure();
      co_return step.error();
    }
    if (step->open) {
      early_.assign(tunnel->leftover().begin(), tunnel->leftover().end());
      co_return Error{};
    }
    out = std::move(step->send);
  }
}

asio::awaitable<Error> Connection::open_fake_tls(const ProxySetting& proxy) {
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  Bytes hello = fake_tls_hello(proxy.domain, proxy.secret, now);
  auto client_random = fake_tls_hello_random(hello);
  boost::system::error_code ec;
  co_await asio::async_write(sock_, asio::buffer(hello), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || closed_) co_return proxy_error(ec, "MTProxy");
  Bytes answer;
  std::array<uint8_t, 4096> in{};
  for (;;) {
    size_t n = co_await sock_.async_read_some(asio::buffer(in), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed_) co_return proxy_error(ec, "MTProxy");
    answer.insert(answer.end(), in.begin(), in.begin() + long(n));
    auto done = fake_tls_check_answer(answer, client_random, proxy.secret);
    if (!done) {
      proxy_failure_ = ProxyFailure::Protocol;
      co_return done.error();
    }
    if (*done) {
      early_ = Bytes(answer.begin() + long(**done), answer.end());
      co_return Error{};
    }
    if (answer.size() > (64 << 10)) {
      proxy_failure_ = ProxyFailure::Protocol;
      co_return Error::msg("the MTProxy's answer to the TLS hello is too long");
    }
  }
}

Error Connection::take_early() {
  if (early_.empty()) return {};
  Bytes data = std::move(early_);
  early_.clear();
  size_t n = data.size();
  if (obf_) {
    auto r = obf_->open(data);
    if (!r) return r.error();
    n = *r;
  }
  codec_.feed(BytesView(data.data(), n));
  return {};
}

Session::RequestId Connection::send(Session::Body body) {
  auto id = session_->send(std::move(body));
  wake_writer();
  return id;
}

Session::RequestId Connection::send(Bytes body) { return send(std::make_shared<const Bytes>(std::move(body))); }

Session::RequestId Connection::send_with_init(Session::Body body) {
  auto id = session_->send(std::move(body), true);
  wake_writer();
  return id;
}

void Connection::cancel(Session::RequestId id) {
  session_->cancel(id);
  wake_writer();
}

void Connection::arm_watchdog(std::chrono::steady_clock::duration d) {
  watchdog_.expires_after(d);
  watchdog_.async_wait([c = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || c->closed_) return;
    c->timed_out_ = true;
    c->close(Error::msg("timed out"));
  });
}

void Connection::disarm_watchdog() { watchdog_.cancel(); }

void Connection::close(Error why) {
  if (closed_) return;
  closed_ = true;
  if (error_.ok()) error_ = std::move(why);
  boost::system::error_code ec;
  sock_.close(ec);
  resolver_.cancel();
  ping_timer_.cancel();
  watchdog_.cancel();
  ack_timer_.cancel();
}

asio::awaitable<Error> Connection::write_packet(const Bytes& payload) {
  Bytes framed = IntermediateCodec::frame(payload);
  std::span<uint8_t> wire = obf_ ? obf_->seal(framed) : std::span<uint8_t>(framed);
  boost::system::error_code ec;
  co_await asio::async_write(sock_, asio::buffer(wire.data(), wire.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error::msg("write: " + ec.message());
  co_return Error{};
}

asio::awaitable<Result<IntermediateCodec::PacketView>> Connection::read_packet() {
  for (;;) {
    auto next = codec_.next_view();
    if (!next) co_return next.error();
    if (*next) {
      heard_back_ = true;
      co_return **next;
    }
    auto space = codec_.read_space();
    boost::system::error_code ec;
    size_t n = co_await sock_.async_read_some(asio::buffer(space.data(), space.size()),
                                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::eof) co_return Error::msg("connection closed by the server");
      co_return Error::msg("read: " + ec.message());
    }
    if (obf_) {
      auto opened = obf_->open(space.first(n));
      if (!opened) co_return opened.error();
      n = *opened;
    }
    codec_.commit(n);
  }
}

asio::awaitable<Error> Connection::reader() {
  for (;;) {
    auto pkt = co_await read_packet();
    if (!pkt) co_return pkt.error();
    if (pkt->transport_error) {
      int32_t code = *pkt->transport_error;
      transport_code_ = code;
      if (code == -404 && !key_accepted_) {
        if (Error e = events_.on_key_refused(*this); e.is_error()) co_return e;
      }
      co_return transport_error(code);
    }
    const uint64_t undecryptable = session_->dropped(Drop::AuthKeyId) + session_->dropped(Drop::MsgKey);
    const size_t acks_before = session_->pending_acks();
    auto ev = session_->on_packet_in_place(pkt->payload, codec_.block());
    if (!key_accepted_ && session_->dropped(Drop::AuthKeyId) + session_->dropped(Drop::MsgKey) == undecryptable) {
      key_accepted_ = true;
      events_.on_key_accepted(*this);
    }
    if (!ev.pongs.empty()) ping_outstanding_ = false;
    if (Error e = events_.on_packet(*this, ev); e.is_error()) co_return e;
    after_packet(acks_before);
    events_.on_packet_done(*this);
  }
}

void Connection::after_packet(size_t acks_before) {
  // Counted again here because a query sent from on_packet() may already have taken the
  // acknowledgements along.
  const size_t acks = session_->pending_acks();
  if (acks > 0 && acks_before == 0) acks_since_ = std::chrono::steady_clock::now();
  // 16 waiting acknowledgements still wait for the timer; the 17th sends them at once.
  if (session_->has_queries() || acks > kMaxWaitingAcks) {
    wake_writer();
    return;
  }
  if (acks > 0 && !ack_timer_armed_) arm_ack_timer(acks_since_ + kAckDelay);
}

void Connection::arm_ack_timer(std::chrono::steady_clock::time_point at) {
  ack_timer_armed_ = true;
  ack_timer_.expires_at(at);
  ack_timer_.async_wait([c = shared_from_this()](const boost::system::error_code& ec) {
    c->ack_timer_armed_ = false;
    if (ec || c->closed_ || c->session_->pending_acks() == 0) return;
    // The acknowledgements now waiting may have come after the ones this
    // timer was set for, which a query has carried meanwhile.
    auto due = c->acks_since_ + kAckDelay;
    // For example, a timer set for 100 ms fires, but its acknowledgements left at 30 ms and new
    // ones came at 60 ms: it is set again for 160 ms.
    if (std::chrono::steady_clock::now() < due) {
      c->arm_ack_timer(due);
      return;
    }
    c->acks_due_ = true;
    c->wake_writer();
  });
}

bool Connection::output_due() const {
  if (session_->has_queries()) return true;
  const size_t acks = session_->pending_acks();
  return acks > 0 && (acks_due_ || acks > kMaxWaitingAcks);
}

void Connection::wake_writer() {
  if (writing_ || closed_ || !session_started_ || !output_due()) return;
  // The length prefix, then the encrypted packet, in one buffer.
  out_.assign(4, 0);
  acks_due_ = false;
  if (!session_->flush_into(out_)) return;
  const size_t len = out_.size() - 4;
  for (int i = 0; i < 4; ++i) out_[i] = static_cast<uint8_t>(len >> (8 * i));
  writing_ = true;
  std::span<uint8_t> wire = obf_ ? obf_->seal(out_) : std::span<uint8_t>(out_);
  asio::async_write(sock_, asio::buffer(wire.data(), wire.size()), [c = shared_from_this()](const boost::system::error_code& ec, size_t) {
    c->writing_ = false;
    if (c->out_.capacity() > kKeptPacketBytes) Bytes().swap(c->out_);
    if (c->obf_) c->obf_->release_wire(kKeptPacketBytes);
    if (ec) {
      c->close(Error::msg("write: " + ec.message()));
      return;
    }
    c->wake_writer();
  });
}

asio::awaitable<void> Connection::pinger() {
  auto self = shared_from_this();
  while (!closed_) {
    ping_timer_.expires_after(kPingInterval);
    boost::system::error_code ec;
    co_await ping_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) break;
    if (ec) continue;
    // The last ping has had a full interval without a pong. A link that dies just after a pong is
    // therefore noticed after up to about two intervals, 120 s.
    if (ping_outstanding_) {
      close(Error::msg("ping timed out"));
      break;
    }
    ping_outstanding_ = true;
    session_->ping(++ping_id_, kPingDisconnectDelay);
    wake_writer();
  }
}

}  // namespace zof::mtproto
