#include "mtproto/client.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <exception>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async.h"
#include "base/log.h"
#include "base/metrics.h"
#include "mtproto/backoff.h"
#include "mtproto/flood.h"
#include "mtproto/handshake.h"
#include "mtproto/session.h"
#include "mtproto/settings.h"
#include "mtproto/transport.h"

namespace zof::mtproto {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr auto kConnectTimeout = 10s;
constexpr auto kHandshakeTimeout = 30s;
constexpr auto kInitTimeout = 30s;
constexpr auto kPingInterval = 60s;
constexpr int32_t kPingDisconnectDelay = 75;
constexpr auto kMigrateTimeout = 15s;
constexpr int kMaxMigrations = 5;

using Strand = asio::strand<asio::any_io_executor>;

// Errors of the connection's own initialisation that no retry can cure.
bool is_permanent_init_error(const Error& e) {
  const RpcError* r = e.rpc();
  if (!r) return false;
  return r->code == 401 || r->type == "AUTH_KEY_UNREGISTERED" || r->type == "SESSION_EXPIRED" ||
         r->type == "AUTH_KEY_DUPLICATED";
}

// PHONE_MIGRATE_X, NETWORK_MIGRATE_X, USER_MIGRATE_X: the account lives on
// another data centre. FILE_MIGRATE and STATS_MIGRATE concern single calls
// and are left to the caller.
bool is_dc_migration(const RpcError& r) {
  constexpr std::string_view suffix = "_MIGRATE";
  if (!r.arg || *r.arg <= 0) return false;
  if (r.type.size() < suffix.size() || r.type.compare(r.type.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  return r.type != "FILE_MIGRATE" && r.type != "STATS_MIGRATE";
}

// The result type of a query: generic wrappers (invokeWithLayer,
// initConnection, invokeWithoutUpdates, ...) answer with their query's type.
std::string result_type_of(const tl::Object& obj) {
  const tl::Object* cur = &obj;
  for (int depth = 0; depth < 16; ++depth) {
    const auto& c = cur->combinator();
    const tl::Object* inner = nullptr;
    bool generic = false;
    for (const auto& f : c.fields) {
      if (f.type_text == "!" + c.result_type) {
        generic = true;
        inner = cur->obj(f.name);
        break;
      }
    }
    if (!generic || !inner) return c.result_type;
    cur = inner;
  }
  return cur->combinator().result_type;
}

// Wakes every waiter at once; waiters recheck their condition.
class Notifier {
 public:
  explicit Notifier(Strand ex) : ex_(ex), t_(make()) {}
  void notify() {
    auto old = t_;
    t_ = make();
    old->cancel();
  }
  asio::awaitable<void> wait(const Context::Ptr& ctx) {
    auto t = t_;
    auto ex = ex_;
    auto reg = ctx->on_done([t, ex] { asio::post(ex, [t] { t->cancel(); }); });
    boost::system::error_code ec;
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  std::shared_ptr<asio::steady_timer> make() {
    auto t = std::make_shared<asio::steady_timer>(ex_);
    t->expires_at(asio::steady_timer::time_point::max());
    return t;
  }
  Strand ex_;
  std::shared_ptr<asio::steady_timer> t_;
};

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  struct DcKey {
    crypto::AuthKey key{};
    int64_t salt = 0;
  };

  // One TCP connection to a data centre and the session on it.
  struct Conn {
    Conn(Strand ex, int32_t dc_, uint64_t gen_)
        : dc(dc_), gen(gen_), sock(ex), resolver(ex), kick(ex), ping_timer(ex), watchdog(ex) {
      kick.expires_at(asio::steady_timer::time_point::max());
    }
    int32_t dc;
    uint64_t gen;
    tcp::socket sock;
    tcp::resolver resolver;
    asio::steady_timer kick;  // wakes the writer
    asio::steady_timer ping_timer;
    asio::steady_timer watchdog;  // bounds connect, key exchange and initialisation
    IntermediateCodec codec;
    std::array<uint8_t, 64 << 10> buf;
    std::unique_ptr<Session> session;
    Session::RequestId init_rid = 0;
    tl::ObjPtr config;
    int unstored_sessions = 0;  // new_session_created notices not yet acted on
    bool ready = false;
    bool closed = false;
    bool permanent = false;
    bool timed_out = false;
    bool ping_outstanding = false;
    bool key_accepted = false;  // a packet decrypted with our key arrived
    int64_t ping_id = 0;
    Error error;
    std::unordered_map<Session::RequestId, uint64_t> rid_to_call;
  };

  struct Call {
    explicit Call(Strand ex) : slot(ex) {}
    uint64_t id = 0;
    const Bytes* body = nullptr;
    Slot<Result<Bytes>> slot;
    uint64_t gen = 0;  // the connection it was sent on (0: not sent)
    Session::RequestId rid = 0;
    bool answered = false;
  };

  Impl(asio::any_io_executor ex_, ClientConfig cfg_, std::shared_ptr<SessionStore> store_)
      : ex(ex_),
        strand(asio::make_strand(ex_)),
        cfg(std::move(cfg_)),
        store(std::move(store_)),
        changed(strand),
        backoff_timer(strand) {
    if (cfg.device_model.empty()) cfg.device_model = default_device_model();
  }

  asio::any_io_executor ex;
  Strand strand;
  ClientConfig cfg;
  std::shared_ptr<SessionStore> store;

  std::map<int32_t, DcKey> keys;
  int32_t primary_dc = 2;
  int64_t time_offset_ns = 0;
  bool time_synced = false;  // time_offset_ns was learnt from the server
  tl::ObjPtr config;  // the last config fetched
  int key_refusals = 0;  // fresh connections in a row that refused the key
  std::chrono::steady_clock::time_point first_key_refusal;

  std::map<uint64_t, std::shared_ptr<Call>> calls;  // in order of arrival
  uint64_t next_call = 1;

  std::shared_ptr<Conn> conn;  // the current connection, if any
  uint64_t conn_gen = 0;
  Notifier changed;            // a connection became ready, or the run ended
  asio::steady_timer backoff_timer;

  bool running = false;
  bool ended = false;
  bool ready_fired = false;
  Context::Ptr run_ctx;
  std::optional<Slot<Error>> end_slot;
  ReadyCallback on_ready;

  FloodGuard flood;
  std::atomic<LinkState> link{LinkState::Connecting};  // read by the operator's endpoint

  // ---- calls ----------------------------------------------------------------

  // With `raw`, the answer's bytes go there undecoded and the value is empty.
  asio::awaitable<Result<tl::Value>> invoke(Context::Ptr ctx, tl::ObjPtr request, const tl::DecodeOptions* opts,
                                            Bytes* raw = nullptr) {
    auto self = shared_from_this();
    if (!request) co_return Error::msg("invoke: no request");
    if (ctx->done()) co_return ctx->err();
    if (ended) co_return Error::msg("client closed");
    auto wrapped = tl::Object::make("invokeWithoutUpdates");
    wrapped->set("query", request);
    auto body = tl::encode(*wrapped);
    if (!body) co_return body.error().wrap("encode " + std::string(request->name()));
    const std::string type = result_type_of(*request);

    for (int migrations = 0;; ++migrations) {
      auto call = std::make_shared<Call>(strand);
      call->id = next_call++;
      call->body = &*body;
      calls.emplace(call->id, call);
      if (conn && conn->ready && !conn->closed) {
        send_call(*conn, *call);
        conn->kick.cancel();
      }
      Result<Bytes> r = co_await wait_or_end<Bytes>(ctx, call->slot);
      calls.erase(call->id);
      if (!r.ok() && r.error().is_context_end() && ctx->done()) {
        // The caller gave up: forget the query and let the server drop its answer.
        if (call->rid && conn && conn->gen == call->gen && !conn->closed) {
          conn->rid_to_call.erase(call->rid);
          conn->session->cancel(call->rid);
          conn->kick.cancel();
        }
        co_return r.error();
      }
      if (r.ok() && raw) {
        *raw = std::move(*r);
        co_return tl::Value();
      }
      if (r.ok()) {
        auto v = tl::decode(*r, type, opts);
        if (!v) co_return v.error().wrap("decode " + type);
        co_return std::move(*v);
      }
      const RpcError* rpc = r.error().rpc();
      if (rpc && is_dc_migration(*rpc) && migrations < kMaxMigrations) {
        if (Error e = co_await migrate(ctx, *rpc->arg)) co_return e;
        continue;
      }
      co_return r.error();
    }
  }

  asio::awaitable<std::optional<Result<tl::Value>>> invoke_on_strand(Context::Ptr ctx, tl::ObjPtr request,
                                                                     const tl::DecodeOptions* opts,
                                                                     Bytes* raw = nullptr) {
    const std::string method = request ? std::string(request->name()) : std::string();
    // A method in a flood wait is refused here: sending it would only make the wait longer.
    if (auto refused = flood.check(method, FloodGuard::Clock::now())) {
      metrics::registry().call(method, metrics::CallResult::FloodRefused);
      co_return std::optional<Result<tl::Value>>(std::move(*refused));
    }
    Result<tl::Value> r = co_await invoke(std::move(ctx), std::move(request), opts, raw);
    account(method, r);
    co_return std::optional<Result<tl::Value>>(std::move(r));
  }

  // Counts a call's outcome and starts a flood wait when Telegram asks for one.
  void account(const std::string& method, const Result<tl::Value>& r) {
    auto& reg = metrics::registry();
    if (r.ok()) {
      reg.call(method, metrics::CallResult::Ok);
      return;
    }
    if (const RpcError* rpc = r.error().rpc()) {
      reg.call(method, metrics::rpcResult(rpc->code));
      if (auto secs = flood.note(method, r.error(), FloodGuard::Clock::now())) {
        metrics::add(reg.flood_waits_started);
        log_line("flood wait: " + method + " refused for " + std::to_string(*secs) + " s (" + rpc->message() + ")");
      }
      return;
    }
    reg.call(method, r.error().is_context_end() ? metrics::CallResult::ContextEnd : metrics::CallResult::TransportError);
  }

  void send_call(Conn& c, Call& call) {
    call.rid = c.session->send(*call.body);
    call.gen = c.gen;
    c.rid_to_call[call.rid] = call.id;
  }

  // Makes `dc` the primary data centre and waits until a connection there is ready.
  asio::awaitable<Error> migrate(Context::Ptr ctx, int32_t dc) {
    if (primary_dc != dc) {
      primary_dc = dc;
      backoff_timer.cancel();
      if (conn) close_conn(*conn, Error::msg("moving to DC " + std::to_string(dc)));
    }
    auto mctx = Context::with_timeout(strand, ctx, kMigrateTimeout);
    for (;;) {
      if (ended) co_return Error::msg("client closed");
      if (conn && conn->ready && !conn->closed && conn->dc == dc) co_return Error{};
      if (ctx->done()) co_return ctx->err();
      if (mctx->done()) co_return Error::msg("migrate to DC " + std::to_string(dc) + ": timed out");
      co_await changed.wait(mctx);
    }
  }

  // ---- the run --------------------------------------------------------------

  asio::awaitable<Error> run(Context::Ptr ctx, ReadyCallback cb) {
    auto self = shared_from_this();
    if (running) co_return Error::msg("client is already running");
    running = true;

    auto loaded = store->load();
    if (!loaded) {
      ended = true;
      co_return loaded.error().wrap("load");
    }
    if (*loaded) {
      const StoredSession& s = **loaded;
      int32_t dc = s.dc ? s.dc : 2;
      if (crypto::auth_key_id_bytes(s.auth_key) != s.auth_key_id) {
        ended = true;
        co_return Error::msg("corrupted key");
      }
      keys[dc] = DcKey{s.auth_key, s.salt};
      primary_dc = dc;
    }

    run_ctx = Context::with_cancel(ctx);
    Slot<Error> end(strand);
    end_slot = end;
    on_ready = std::move(cb);
    auto reg = ctx->on_done([end, c = ctx.get()] { end.set(c->err()); });
    asio::co_spawn(strand, connection_loop(), [self](std::exception_ptr ep) {
      // Nothing would connect any more: the run ends with what it says.
      if (ep) self->end_run(Error::msg("connection loop: " + exception_text(ep)));
    });
    Error result = co_await end.wait();
    shutdown();
    co_return result;
  }

  void shutdown() {
    if (ended) return;
    ended = true;
    link = LinkState::Ended;
    if (run_ctx) run_ctx->cancel();
    backoff_timer.cancel();
    if (conn) close_conn(*conn, Error::msg("client closed"));
    for (auto& [id, call] : calls) call->slot.set(Error::msg("client closed"));
    changed.notify();
  }

  // An exception that escapes a coroutine of a connection is a bug; it is
  // never swallowed.
  static std::string exception_text(std::exception_ptr ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown exception";
    }
  }
  // For a connection's helper coroutines: log it once and drop the
  // connection, which the connection loop then sets up again.
  auto on_escape(std::shared_ptr<Conn> c, const char* what) {
    return [self = shared_from_this(), c, what](std::exception_ptr ep) {
      if (!ep) return;
      std::string text = std::string("connection ") + what + " failed: " + exception_text(ep);
      log_line(text);
      self->close_conn(*c, Error::msg(text));
    };
  }

  void end_run(Error e) {
    if (end_slot) end_slot->set(std::move(e));
  }

  void fire_ready() {
    if (ready_fired || !on_ready) return;
    ready_fired = true;
    auto self = shared_from_this();
    asio::co_spawn(
        ex,
        [self, cb = on_ready, ctx = run_ctx]() -> asio::awaitable<void> {
          Error e;
          try {
            e = co_await cb(ctx);
          } catch (const std::exception& ex) {
            e = Error::msg(ex.what());
          }
          asio::post(self->strand, [self, e] { self->end_run(e ? e.wrap("callback") : Error{}); });
        },
        asio::detached);
  }

  asio::awaitable<void> connection_loop() {
    auto self = shared_from_this();
    Backoff backoff;
    for (bool first = true; !ended; first = false) {
      if (!first) metrics::add(metrics::registry().reconnects);
      link = LinkState::Connecting;
      int32_t dc = primary_dc;
      bool was_ready = false;
      bool permanent = false;
      Error err = co_await connect_once(dc, was_ready, permanent);
      if (ended) break;
      if (permanent) {
        end_run(err);
        break;
      }
      if (was_ready) backoff.reset();
      if (primary_dc != dc) continue;  // moving to another data centre: go at once
      link = LinkState::Backoff;
      backoff_timer.expires_after(backoff.next());
      boost::system::error_code ec;
      co_await backoff_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  std::optional<std::string> address_for(int32_t dc) const {
    if (config) {
      for (const auto& v : config->vec("dc_options")) {
        const tl::Object* o = tl::as_obj(v);
        if (!o || o->i32("id") != dc) continue;
        if (o->flag("ipv6") || o->flag("media_only") || o->flag("cdn") || o->flag("tcpo_only")) continue;
        return o->str("ip_address") + ":" + std::to_string(o->i32("port"));
      }
    }
    auto it = cfg.dc_addrs.find(dc);
    if (it != cfg.dc_addrs.end()) return it->second;
    return std::nullopt;
  }

  void arm_watchdog(const std::shared_ptr<Conn>& c, std::chrono::steady_clock::duration d) {
    c->watchdog.expires_after(d);
    c->watchdog.async_wait([c, this_ = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || c->closed) return;
      c->timed_out = true;
      this_->close_conn(*c, Error::msg("timed out"));
    });
  }

  void close_conn(Conn& c, Error why) {
    if (c.closed) return;
    c.closed = true;
    if (!c.error) c.error = std::move(why);
    boost::system::error_code ec;
    c.sock.close(ec);
    c.resolver.cancel();
    c.kick.cancel();
    c.ping_timer.cancel();
    c.watchdog.cancel();
  }

  asio::awaitable<Error> write_packet(Conn& c, const Bytes& payload) {
    Bytes framed = IntermediateCodec::frame(payload);
    boost::system::error_code ec;
    co_await asio::async_write(c.sock, asio::buffer(framed), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error::msg("write: " + ec.message());
    co_return Error{};
  }

  asio::awaitable<Result<IntermediateCodec::Packet>> read_packet(Conn& c) {
    for (;;) {
      auto next = c.codec.next();
      if (!next) co_return next.error();
      if (*next) co_return std::move(**next);
      boost::system::error_code ec;
      size_t n = co_await c.sock.async_read_some(asio::buffer(c.buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::eof) co_return Error::msg("connection closed by the server");
        co_return Error::msg("read: " + ec.message());
      }
      c.codec.feed(std::span<const uint8_t>(c.buf.data(), n));
    }
  }

  // One connection, from connecting until it is lost. Sets `was_ready` when
  // it became ready, `permanent` when the run must end.
  asio::awaitable<Error> connect_once(int32_t dc, bool& was_ready, bool& permanent) {
    auto self = shared_from_this();
    auto addr = address_for(dc);
    if (!addr) co_return Error::msg("no address for DC " + std::to_string(dc));
    auto hp = split_host_port(*addr);
    if (!hp) co_return hp.error();

    auto c = std::make_shared<Conn>(strand, dc, ++conn_gen);
    conn = c;
    Error err = co_await serve(c, hp->first, hp->second);
    if (c->error) err = c->error;  // why it was closed from outside
    close_conn(*c, err);
    if (c->session) {
      auto k = keys.find(dc);
      if (k != keys.end()) k->second.salt = c->session->salt();
      time_offset_ns = c->session->time_offset_ns();
      time_synced = c->session->time_synced();
    }
    if (conn == c) conn = nullptr;
    for (auto& [id, call] : calls) {
      if (call->gen == c->gen) {
        call->gen = 0;
        call->rid = 0;
      }
    }
    was_ready = c->ready;
    permanent = c->permanent;
    changed.notify();
    co_return err;
  }

  asio::awaitable<Error> serve(std::shared_ptr<Conn> c, std::string host, uint16_t port) {
    boost::system::error_code ec;
    arm_watchdog(c, kConnectTimeout);
    auto address = asio::ip::make_address(host, ec);
    if (!ec) {
      co_await c->sock.async_connect(tcp::endpoint(address, port), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      auto results = co_await c->resolver.async_resolve(host, std::to_string(port),
                                                        asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Error::msg("resolve " + host + ": " + ec.message());
      if (c->closed) co_return c->error;
      co_await asio::async_connect(c->sock, results, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (c->closed) co_return c->error.wrap("connect to DC " + std::to_string(c->dc));
    if (ec) co_return Error::msg("connect to DC " + std::to_string(c->dc) + ": " + ec.message());
    c->sock.set_option(tcp::no_delay(true), ec);
    {
      Bytes pre = IntermediateCodec::preamble();
      co_await asio::async_write(c->sock, asio::buffer(pre), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Error::msg("write: " + ec.message());
    }

    if (!keys.count(c->dc)) {
      arm_watchdog(c, kHandshakeTimeout);
      Handshake hs(Handshake::Params{cfg.server_keys, c->dc});
      if (Error e = co_await write_packet(*c, hs.start())) co_return e;
      for (;;) {
        auto pkt = co_await read_packet(*c);
        if (!pkt) co_return pkt.error().wrap("key exchange");
        if (pkt->transport_error) co_return transport_error(*pkt->transport_error).wrap("key exchange");
        auto step = hs.on_packet(pkt->payload);
        if (!step) {
          c->permanent = hs.permanent();
          co_return step.error();
        }
        if (step->done) {
          keys[c->dc] = DcKey{step->done->key, step->done->salt};
          metrics::add(metrics::registry().key_exchanges);
          time_offset_ns = step->done->time_offset_ns;
          time_synced = true;
          break;
        }
        if (Error e = co_await write_packet(*c, step->send)) co_return e;
      }
    }

    arm_watchdog(c, kInitTimeout);
    Session::Params sp;
    sp.key = keys[c->dc].key;
    sp.salt = keys[c->dc].salt;
    sp.time_offset_ns = time_offset_ns;
    sp.time_synced = time_synced;
    c->session = std::make_unique<Session>(std::move(sp));
    auto init = init_request();
    if (!init) co_return init.error();
    c->init_rid = c->session->send(std::move(*init));
    asio::co_spawn(strand, writer(c), on_escape(c, "writer"));
    asio::co_spawn(strand, pinger(c), on_escape(c, "pinger"));
    co_return co_await reader(c);
  }

  Result<Bytes> init_request() const {
    auto get_config = tl::Object::make("help.getConfig");
    auto inner = tl::Object::make("invokeWithoutUpdates");
    inner->set("query", tl::ObjPtr(get_config));
    auto init = tl::Object::make("initConnection");
    init->set("api_id", cfg.api_id);
    init->set("device_model", cfg.device_model);
    init->set("system_version", cfg.system_version);
    init->set("app_version", cfg.app_version);
    init->set("system_lang_code", cfg.system_lang_code);
    init->set("lang_pack", cfg.lang_pack);
    init->set("lang_code", cfg.lang_code);
    init->set("query", tl::ObjPtr(inner));
    auto layer = tl::Object::make("invokeWithLayer");
    layer->set("layer", tl::kLayer);
    layer->set("query", tl::ObjPtr(init));
    auto outer = tl::Object::make("invokeWithoutUpdates");
    outer->set("query", tl::ObjPtr(layer));
    auto body = tl::encode(*outer);
    if (!body) return body.error().wrap("encode initConnection");
    return std::move(*body);
  }

  asio::awaitable<Error> reader(std::shared_ptr<Conn> c) {
    for (;;) {
      auto pkt = co_await read_packet(*c);
      if (!pkt) co_return pkt.error();
      if (pkt->transport_error) {
        int32_t code = *pkt->transport_error;
        if (code == -404 && !c->key_accepted) {
          if (Error e = key_refused(*c)) co_return e;
        }
        co_return transport_error(code);
      }
      const uint64_t undecryptable = c->session->dropped(Drop::AuthKeyId) + c->session->dropped(Drop::MsgKey);
      auto ev = c->session->on_packet(pkt->payload);
      if (!c->key_accepted &&
          c->session->dropped(Drop::AuthKeyId) + c->session->dropped(Drop::MsgKey) == undecryptable) {
        c->key_accepted = true;  // the server knows the key
        key_refusals = 0;
      }
      if (Error e = handle_events(c, ev)) co_return e;
      if (c->session->has_output()) c->kick.cancel();
    }
  }

  // The server refused our key (-404) on a fresh connection. That can be a
  // passing fault on its side, and the key may still carry the account's
  // login, so it is never dropped here: the connection is retried with it.
  // Only a refusal that lasts ends the run, leaving the stored session as it
  // is; whether to log in again is the operator's decision.
  Error key_refused(Conn& c) {
    auto now = std::chrono::steady_clock::now();
    if (key_refusals++ == 0) first_key_refusal = now;
    if (key_refusals < cfg.key_refused_attempts || now - first_key_refusal < cfg.key_refused_period) return {};
    c.permanent = true;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - first_key_refusal).count();
    return Error::msg("the authorization key of DC " + std::to_string(c.dc) +
                      " is unknown to Telegram (refused on " + std::to_string(key_refusals) +
                      " connections in a row over " + std::to_string(secs) +
                      " s); remove session.json to log in again");
  }

  Error handle_events(const std::shared_ptr<Conn>& c, Session::Events& ev) {
    if (auto k = keys.find(c->dc); k != keys.end()) k->second.salt = c->session->salt();
    time_offset_ns = c->session->time_offset_ns();
    time_synced = c->session->time_synced();
    if (!ev.pongs.empty()) c->ping_outstanding = false;
    for (auto& o : ev.outcomes) {
      if (o.id == c->init_rid) {
        if (!o.result) {
          const Error& e = o.result.error();
          if (is_permanent_init_error(e)) {
            c->permanent = true;
            return e;
          }
          return e.wrap("init connection");
        }
        auto v = tl::decode(*o.result, "Config");
        const tl::ObjPtr* obj = v ? std::get_if<tl::ObjPtr>(&v->v) : nullptr;
        if (!obj || !*obj) return (v ? Error::msg("not a config") : v.error()).wrap("init connection");
        c->config = *obj;
        config = *obj;
        continue;
      }
      auto it = c->rid_to_call.find(o.id);
      if (it == c->rid_to_call.end()) continue;
      uint64_t call_id = it->second;
      c->rid_to_call.erase(it);
      auto ct = calls.find(call_id);
      if (ct == calls.end()) continue;  // the caller has gone: a late answer
      ct->second->rid = 0;
      ct->second->answered = true;
      ct->second->slot.set(std::move(o.result));
    }
    c->unstored_sessions += ev.new_sessions;
    if (c->config && c->unstored_sessions > 0) {
      c->unstored_sessions = 0;
      session_ready(c);
    }
    return Error{};
  }

  // A new session on a connection whose config is known: the connection is
  // ready, and on the primary data centre the session is stored.
  void session_ready(const std::shared_ptr<Conn>& c) {
    if (!c->ready) {
      c->ready = true;
      if (c->dc == primary_dc) link = LinkState::Ready;
      c->watchdog.cancel();
      for (auto& [id, call] : calls) {
        if (call->gen != c->gen && !call->answered) send_call(*c, *call);
      }
      c->kick.cancel();
      changed.notify();
      fire_ready();
    }
    if (c->dc == primary_dc && store) {
      StoredSession s;
      int32_t this_dc = c->config->i32("this_dc");
      s.dc = this_dc ? this_dc : c->dc;
      s.auth_key = keys[c->dc].key;
      s.auth_key_id = crypto::auth_key_id_bytes(s.auth_key);
      s.salt = c->session->salt();
      Error stored = store->store(s, *c->config);  // a failed store is retried at the next session
      metrics::add(stored ? metrics::registry().session_stores_failed : metrics::registry().session_stores_ok);
    }
  }

  asio::awaitable<void> writer(std::shared_ptr<Conn> c) {
    auto self = shared_from_this();
    while (!c->closed) {
      while (!c->closed && c->session->has_output()) {
        auto pkt = c->session->flush();
        if (!pkt) break;
        if (Error e = co_await write_packet(*c, *pkt)) {
          close_conn(*c, e);
          co_return;
        }
      }
      if (c->closed) break;
      boost::system::error_code ec;
      co_await c->kick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::awaitable<void> pinger(std::shared_ptr<Conn> c) {
    auto self = shared_from_this();
    while (!c->closed) {
      c->ping_timer.expires_after(kPingInterval);
      boost::system::error_code ec;
      co_await c->ping_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (c->closed) break;
      if (ec) continue;
      if (c->ping_outstanding) {
        close_conn(*c, Error::msg("ping timed out"));
        break;
      }
      c->ping_outstanding = true;
      c->session->ping(++c->ping_id, kPingDisconnectDelay);
      c->kick.cancel();
    }
  }
};

Client::Client(asio::any_io_executor ex, ClientConfig cfg, std::shared_ptr<SessionStore> store)
    : impl_(std::make_shared<Impl>(ex, std::move(cfg), std::move(store))) {}

Client::~Client() {
  auto impl = impl_;
  asio::post(impl->strand, [impl] { impl->shutdown(); });
}

asio::awaitable<Error> Client::run(Context::Ptr ctx, ReadyCallback on_ready) {
  auto impl = impl_;
  auto op = asio::co_spawn(impl->strand, impl->run(std::move(ctx), std::move(on_ready)), asio::use_awaitable);
  Error e = co_await std::move(op);
  co_return e;
}

LinkState Client::linkState() const { return impl_->link.load(); }

std::vector<std::pair<std::string, int64_t>> Client::floodWaits() const {
  return impl_->flood.active(FloodGuard::Clock::now());
}

asio::awaitable<Result<tl::Value>> Client::invoke(Context::Ptr ctx, tl::ObjPtr request,
                                                  const tl::DecodeOptions* opts) {
  auto impl = impl_;
  // The call runs on the client's strand; co_spawn needs a
  // default-constructible result, hence the optional.
  auto op = asio::co_spawn(impl->strand, impl->invoke_on_strand(std::move(ctx), std::move(request), opts),
                           asio::use_awaitable);
  std::optional<Result<tl::Value>> r = co_await std::move(op);
  co_return std::move(*r);
}

asio::awaitable<Result<std::vector<uint8_t>>> Client::invoke_raw(Context::Ptr ctx, tl::ObjPtr request) {
  auto impl = impl_;
  // The bytes are moved into `raw` on the strand; this frame outlives the call.
  Bytes raw;
  auto op = asio::co_spawn(impl->strand, impl->invoke_on_strand(std::move(ctx), std::move(request), nullptr, &raw),
                           asio::use_awaitable);
  std::optional<Result<tl::Value>> r = co_await std::move(op);
  if (!r->ok()) co_return r->error();
  co_return std::move(raw);
}

}  // namespace zof::mtproto
