// The sockets of the fake server: one acceptor per data centre and per
// MTProxy front, the transport (transport.h), and per connection a reader and a writer that feed
// the key exchange and the encrypted session and answer the API calls the
// session hands up, at once or after their latency.
#include "server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async.h"
#include "handshake.h"
#include "query.h"

namespace zof::fake {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int64_t random_i64() {
  auto b = crypto::random_bytes(8);
  return int64_t(get_u64(b.data()));
}

}  // namespace

struct Conn : std::enable_shared_from_this<Conn>, SessionEvents {
  Conn(std::shared_ptr<Server> s, tcp::socket so, int32_t d, std::shared_ptr<Server::Front> f)
      : srv(std::move(s)),
        sock(std::move(so)),
        dc(d),
        front(std::move(f)),
        wake(sock.get_executor()),
        ping_timer(sock.get_executor()),
        wire(front ? ServerTransport(front->secret, &srv->replay) : ServerTransport()) {
    wake.expires_at(std::chrono::steady_clock::time_point::max());
  }

  std::shared_ptr<Server> srv;
  tcp::socket sock;
  int32_t dc;  // 0 on a front until the header names it
  std::shared_ptr<Server::Front> front;
  asio::steady_timer wake;        // wakes the writer
  asio::steady_timer ping_timer;  // ping_delay_disconnect, a refused front connection's close
  std::deque<std::vector<uint8_t>> wq;
  bool closing = false;  // close once the write queue is drained
  bool closed = false;
  bool flush_posted = false;
  ServerTransport wire;
  // Made once the transport is open and the data centre known.
  std::optional<ServerHandshake> hs;
  std::optional<ServerSession> session;

  void close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    wake.cancel();
    ping_timer.cancel();
    srv->conns.erase(this);
  }

  void write_raw(std::vector<uint8_t> bytes) {
    if (bytes.empty()) return;
    wq.push_back(std::move(bytes));
    wake.cancel();
  }

  void write_frame(std::span<const uint8_t> payload) { write_raw(wire.frame(payload)); }

  void transport_error(int32_t code) {
    std::vector<uint8_t> p;
    put_u32(p, uint32_t(code));
    write_frame(p);
    closing = true;
    wake.cancel();
  }

  void log(const std::string& what) override { std::fprintf(stderr, "fake_telegram: DC %d: %s\n", dc, what.c_str()); }

  static awaitable<void> writer(std::shared_ptr<Conn> self) {
    for (;;) {
      while (!self->wq.empty() && !self->closed) {
        boost::system::error_code ec;
        co_await asio::async_write(self->sock, asio::buffer(self->wq.front()), asio::redirect_error(use_awaitable, ec));
        if (ec) {
          self->close();
          co_return;
        }
        self->wq.pop_front();
      }
      if (self->closed) co_return;
      if (self->closing) {
        self->close();
        co_return;
      }
      boost::system::error_code ec;
      co_await self->wake.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

  Connection describe() {
    Connection c;
    c.via = front ? "mtproxy" : "direct";
    boost::system::error_code ec;
    auto local = sock.local_endpoint(ec);
    if (!ec) c.port = local.port();
    auto peer = sock.remote_endpoint(ec);
    if (!ec) c.peer = peer.address().to_string();
    if (front) c.secret_kind = kind_name(front->secret.kind);
    c.header_dc = wire.header_dc();
    c.tls_hello_size = wire.tls_hello_size();
    return c;
  }

  // The transport is open: a front picks the data centre named in the
  // header (a test DC's number is 10000 more, a media DC's negative).
  bool bind() {
    Connection c = describe();
    if (front) {
      int n = std::abs(wire.header_dc());
      if (n > 10000) n -= 10000;
      if (!srv->acceptors.count(n)) {
        c.refused = "no data centre " + std::to_string(wire.header_dc());
        srv->conn_log.add(std::move(c));
        return false;
      }
      dc = n;
    }
    c.dc = dc;
    c.transport = wire.describe();
    srv->conn_log.add(std::move(c));
    hs.emplace(srv->key, srv->fingerprint, dc);
    session.emplace(dc, srv->keys[dc], srv->sessions, srv->ids, *this);
    return true;
  }

  // A connection this port does not speak: a data centre hangs up at once; a
  // front says nothing and closes some seconds later, as MTProxy servers do.
  void refuse(const std::string& why) {
    if (!why.empty()) {  // (empty: recorded already)
      Connection c = describe();
      c.refused = why;
      srv->conn_log.add(std::move(c));
    }
    if (!front) return close();
    ping_timer.expires_after(std::chrono::milliseconds(srv->refused_close_ms));
    ping_timer.async_wait([w = weak_from_this()](boost::system::error_code ec) {
      if (auto self = w.lock(); self && !ec) self->close();
    });
  }

  static awaitable<void> reader(std::shared_ptr<Conn> self) {
    boost::system::error_code ec;
    std::vector<uint8_t> buf(64 << 10);
    std::vector<Bytes> packets;
    bool refused = false;
    bool first = true;
    while (!self->closed && !self->closing) {
      size_t n = co_await self->sock.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      if (refused) continue;  // read and dropped until the close
      bool was_open = self->wire.open();
      packets.clear();
      auto st = self->wire.feed(BytesView(buf.data(), n), unix_now(), packets);
      self->write_raw(self->wire.take_output());
      if (st == ServerTransport::Status::Refused) {
        refused = true;
        self->refuse(self->wire.why());
        continue;
      }
      if (!was_open && self->wire.open() && !self->bind()) {
        refused = true;
        self->refuse("");
        continue;
      }
      for (auto& p : packets) {
        if (self->closed || self->closing) break;
        if (p.size() < 8) {
          self->close();
          break;
        }
        // Too many connections from this address: the first packet is
        // answered so, and the connection closed.
        if (first && self->srv->faults.take_flood_connect()) {
          self->transport_error(-429);
          break;
        }
        first = false;
        if (get_u64(p.data()) == 0) self->on_plain(p);
        else self->on_encrypted(p);
      }
    }
    if (!self->closing) self->close();
  }

  void on_plain(std::span<const uint8_t> p) {
    auto body = plain_body(p);
    if (!body) return close();
    auto& dckeys = srv->keys[dc];
    HandshakeStep step = hs->on_message(*body, unix_now(), [&](uint64_t id) { return dckeys.count(id) > 0; });
    if (!step.why.empty()) log(step.why);
    if (step.made) {
      dckeys[crypto::auth_key_id(step.made->key)] = *step.made;
      srv->save_state();
    }
    if (!step.reply.empty()) write_frame(plain_packet(srv->ids.next(true), step.reply));
    if (step.close) close();
  }

  void on_encrypted(std::span<const uint8_t> p) {
    Received r = session->on_packet(p, srv->faults.session(), unix_now());
    send_frames();
    switch (r) {
      case Received::UnknownKey:
        return transport_error(-404);
      case Received::Close:
        return close();
      case Received::Processed:
        return schedule_flush();
    }
  }

  void send_frames() {
    for (auto& f : session->take_frames()) write_frame(f);
  }

  void schedule_flush() {
    if (flush_posted || closed) return;
    flush_posted = true;
    asio::post(sock.get_executor(), [self = shared_from_this()] {
      self->flush_posted = false;
      if (self->closed) return;
      self->session->flush();
      self->send_frames();
    });
  }

  // Sends one message unasked on this connection's session.
  void push(int kind) {
    if (closed || !session || !session->bound() || !session->key_state()) return;
    session->push(PushKind(kind), unix_now());
    schedule_flush();
  }

  void reply(int64_t msg_id, const Answer& a) { session->answer(msg_id, a, srv->faults.session().gzip_above); }

  // ---- what the session hands up ----------------------------------------------------

  void sent_unasked(int64_t msg_id) override { srv->faults.sent_unasked(msg_id); }
  void acknowledged(int64_t msg_id) override { srv->faults.acknowledged(msg_id); }

  void close_after(int32_t seconds) override {
    ping_timer.expires_after(std::chrono::seconds(seconds));
    ping_timer.async_wait([w = weak_from_this()](boost::system::error_code ec) {
      if (auto self = w.lock(); self && !ec) self->close();
    });
  }

  void drop_answer(int64_t req_msg_id, tl::ObjPtr request) override {
    Call c;
    c.dc = dc;
    c.method = "rpc_drop_answer";
    c.request = std::move(request);
    srv->calls.add(std::move(c), nlohmann::json{{"req_msg_id", req_msg_id}});
  }

  // Records the call, then answers it: an armed fault, or the API's answer,
  // at once or after the call's latency.
  void query(int64_t msg_id, std::span<const uint8_t> body) override {
    Query q = unwrap_query(body);
    if (!q.recorded) return reply(msg_id, *q.refusal);
    q.call.dc = dc;
    std::string method = q.call.method;
    tl::ObjPtr request = q.call.request;
    const bool with_init = !q.init.is_null();
    srv->calls.add(std::move(q.call), q.params, q.init);
    if (q.refusal) return reply(msg_id, *q.refusal);

    // Telegram answers a session's calls only once one of them came inside
    // initConnection.
    if (srv->faults.take(Faults::Counted::ForgetInit, method)) session->set_inited(false);
    if (with_init) session->set_inited(true);
    if (!session->inited()) return reply(msg_id, Answer::error(400, "CONNECTION_NOT_INITED"));
    // The account's owner ended this session elsewhere: its key is logged
    // out, and this call is the first to hear of it.
    if (srv->faults.take(Faults::Counted::Revoke, method)) {
      srv->api.revoke_login(dc, session->key_id());
      srv->save_state();
      return reply(msg_id, Answer::error(401, "SESSION_REVOKED"));
    }

    auto fault = srv->faults.take_fail(method);
    int delay = std::max(srv->faults.latency_of(method), srv->api.channel_latency_ms(*request));
    if (delay <= 0) {
      if (fault) return reply(msg_id, Answer::error(fault->code, fault->message));
      reply(msg_id, srv->api.handle(dc, session->key_id(), *request));
      if (method.starts_with("auth.")) srv->save_state();
      return;
    }
    session->start_running(msg_id);
    asio::co_spawn(sock.get_executor(),
                   delayed(shared_from_this(), session->key_id(), msg_id, request, fault, delay, srv->epoch),
                   log_escape("fake_telegram: delayed answer"));
  }

  static awaitable<void> delayed(std::shared_ptr<Conn> self, uint64_t kid, int64_t msg_id, tl::ObjPtr q,
                                 std::optional<FxFail> fault, int delay_ms, uint64_t epoch) {
    asio::steady_timer t(self->sock.get_executor(), std::chrono::milliseconds(delay_ms));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
    if (self->closed) co_return;
    bool dropped = self->session->finish_running(msg_id);
    if (self->srv->epoch != epoch) co_return;  // its session was forgotten: never answered
    Answer a = fault ? Answer::error(fault->code, fault->message) : self->srv->api.handle(self->dc, kid, *q);
    if (dropped) self->session->answer_dropped(msg_id);
    else self->reply(msg_id, a);
    if (q->name().starts_with("auth.")) self->srv->save_state();
    self->schedule_flush();
  }
};

Server::Server(asio::any_io_executor e, std::shared_ptr<Fixture> f, crypto::RsaPrivateKey k)
    : ex(e), fx(f), key(std::move(k)), fingerprint(key.public_key().fingerprint()), api(f), faults(f->faults) {
  rotate_ms = fx->faults.rotate_salt_every_ms;
  push_ms = fx->faults.updates_every_ms;
  forget_ms = fx->faults.forget_sessions_every_ms;
}

void Server::serve(std::shared_ptr<tcp::acceptor> listener, int32_t dc_id, std::shared_ptr<Front> proxy_front) {
  auto loop = [](std::shared_ptr<Server> srv, std::shared_ptr<tcp::acceptor> acc, int32_t dc,
                 std::shared_ptr<Front> front) -> awaitable<void> {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock = co_await acc->async_accept(asio::redirect_error(use_awaitable, ec));
      if (srv->stopped || !acc->is_open()) co_return;
      if (ec) continue;
      sock.set_option(tcp::no_delay(true), ec);
      auto conn = std::make_shared<Conn>(srv, std::move(sock), dc, front);
      srv->conns[conn.get()] = conn;
      asio::co_spawn(srv->ex, Conn::writer(conn), log_escape("fake_telegram: connection writer"));
      asio::co_spawn(srv->ex, Conn::reader(conn), log_escape("fake_telegram: connection reader"));
    }
  };
  asio::co_spawn(ex, loop(shared_from_this(), std::move(listener), dc_id, std::move(proxy_front)),
                 log_escape("fake_telegram: accept loop"));
}

void Server::close_all() {
  for (auto* list : {&acceptors, &acceptors6})
    for (auto& [dc, a] : *list) {
      boost::system::error_code ec;
      a->close(ec);
    }
  for (auto& f : fronts) {
    boost::system::error_code ec;
    f->acc->close(ec);
  }
  auto copy = conns;
  for (auto& [raw, weak] : copy)
    if (auto c = weak.lock()) c->close();
  conns.clear();
}

void Server::rotate_salts() {
  for (auto& [dc, dckeys] : keys)
    for (auto& [id, ks] : dckeys) ks.salt = random_i64();
  save_state();
}

void Server::forget_sessions() {
  // Every session is forgotten: its next packet starts a new one, and calls
  // still running in it are never answered.
  sessions.clear();
  ++epoch;
  for (auto& [raw, weak] : conns)
    if (auto c = weak.lock(); c && c->session) c->session->forget();
}

void Server::push_all(int kind) {
  if (kind < 0) kind = push_turn++ % 4;
  for (auto& [raw, weak] : conns)
    if (auto c = weak.lock()) c->push(kind);
}

awaitable<void> Server::every(int ms, int what) {
  auto self = shared_from_this();
  asio::steady_timer t(ex);
  while (!stopped) {
    t.expires_after(std::chrono::milliseconds(ms));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
    if (stopped) break;
    if (what == 0) rotate_salts();
    else if (what == 1) push_all(-1);
    else forget_sessions();
  }
}

void Server::save_state() {
  if (!state_file.empty()) fake::save_state(state_file, keys, api);
}

Error Server::load_state(const std::string& path) {
  state_file = path;
  return fake::load_state(path, keys, api);
}

}  // namespace zof::fake
