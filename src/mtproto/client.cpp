// The client proper: the data centres and their keys, the run with its
// reconnection and backoff, readiness of a connection and the stored session.
#include "mtproto/client.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"
#include "base/metrics.h"
#include "mtproto/backoff.h"
#include "mtproto/client_impl.h"
#include "mtproto/rpc_policy.h"
#include "mtproto/settings.h"
#include "tl/requests.h"

namespace zof::mtproto {

namespace asio = boost::asio;

namespace {

// Whether the machine has a route to the first IPv6 address listed:
// connecting a UDP socket sends nothing but needs one.
bool has_ipv6_route(const std::vector<DcAddress>& all) {
  for (const auto& a : all) {
    if (!a.ipv6) continue;
    boost::system::error_code ec;
    auto ip = asio::ip::make_address_v6(a.host, ec);
    if (ec) return false;
    asio::io_context io;
    asio::ip::udp::socket s(io);
    s.open(asio::ip::udp::v6(), ec);
    if (!ec) s.connect(asio::ip::udp::endpoint(ip, a.port), ec);
    return !ec;
  }
  return false;
}

}  // namespace

asio::awaitable<void> Notifier::wait(const Context::Ptr& ctx) {
  auto t = t_;
  auto ex = ex_;
  auto reg = ctx->on_done([t, ex] { asio::post(ex, [t] { t->cancel(); }); });
  boost::system::error_code ec;
  co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

std::shared_ptr<asio::steady_timer> Notifier::make() {
  auto t = std::make_shared<asio::steady_timer>(ex_);
  t->expires_at(asio::steady_timer::time_point::max());
  return t;
}

Client::Impl::Impl(asio::any_io_executor ex_, ClientConfig cfg_, std::shared_ptr<SessionStore> store_)
    : ex(ex_),
      strand(new_strand(ex_)),
      cfg(std::move(cfg_)),
      store(std::move(store_)),
      calls(strand),
      changed(strand),
      backoff_timer(strand) {
  if (cfg.device_model.empty()) cfg.device_model = default_device_model();
}

asio::awaitable<Error> Client::Impl::run(Context::Ptr ctx, ReadyCallback cb) {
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
  asio::co_spawn(strand, connection_loop(), [self](const std::exception_ptr& ep) {
    // Nothing would connect any more: the run ends with what it says.
    if (ep) self->end_run(escaped_error("connection loop", ep));
  });
  Error result = co_await end.take();
  shutdown();
  co_return result;
}

void Client::Impl::shutdown() {
  if (ended) return;
  ended = true;
  link = LinkState::Ended;
  if (run_ctx) run_ctx->cancel();
  backoff_timer.cancel();
  if (conn) conn->close(Error::msg("client closed"));
  calls.fail_all(Error::msg("client closed"));
  changed.notify();
}

void Client::Impl::end_run(Error e) {
  if (!end_slot) return;
  if (e.is_error()) {
    // Known to the operator's endpoint from this moment, before the run has
    // wound down. The first end is the one the run returns.
    std::lock_guard lock(end_mu);
    if (end_reason.empty()) end_reason = e.text();
  }
  end_slot->set(std::move(e));
}

void Client::Impl::fire_ready() {
  if (ready_fired || !on_ready) return;
  ready_fired = true;
  auto self = shared_from_this();
  asio::co_spawn(
      ex,
      [self, cb = on_ready, ctx = run_ctx]() -> asio::awaitable<void> {
        Error e;
        try {
          e = co_await cb(ctx);
        } catch (...) {
          // The run owns the callback's outcome: it ends with the error.
          e = Error::msg(exception_text(std::current_exception()));
        }
        asio::post(self->strand, [self, e] { self->end_run(e.is_error() ? e.wrap("callback") : Error{}); });
      },
      log_escape("ready callback"));
}

asio::awaitable<void> Client::Impl::connection_loop() {
  auto self = shared_from_this();
  // The pauses before the next attempt to each data centre.
  std::map<int32_t, Backoff> backoffs;
  for (bool first = true; !ended; first = false) {
    if (!first) metrics::add(metrics::registry().reconnects);
    link = LinkState::Connecting;
    int32_t dc = primary_dc;
    ConnectOutcome out = co_await connect_once(dc);
    if (out.transport_error) metrics::registry().transport_error(*out.transport_error);
    if (ended) break;
    if (out.permanent) {
      end_run(out.error);
      break;
    }
    Backoff& backoff = backoffs[dc];
    if (out.was_ready) backoff.reset();
    if (out.transport_error == -429) backoff.flooded();
    if (primary_dc != dc) continue;  // moving to another data centre: go at once
    link = LinkState::Backoff;
    backoff_timer.expires_after(backoff.next());
    boost::system::error_code ec;
    co_await backoff_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<Client::Impl::ConnectOutcome> Client::Impl::connect_once(int32_t dc) {
  auto self = shared_from_this();
  const ReachSettings& reach = cfg.reach;
  Connection::Setup setup;
  // An MTProxy reaches every data centre itself, by the number in the
  // stream's header: no address of the data centre is needed.
  AddressRotation* rotation = nullptr;
  if (reach.proxy.kind != ProxyKind::MtProxy) {
    auto all = dc_addresses(config.get(), dc, cfg.dc_addrs, cfg.more_dc_addrs, reach.obfuscated_stream());
    rotation = &rotations[dc];
    const bool v6_route = rotation->ipv4_exhausted() && !reach.prefer_ipv6 && has_ipv6_route(all);
    auto addr = rotation->pick(all, reach.prefer_ipv6, v6_route);
    if (!addr) co_return ConnectOutcome{Error::msg("no address for DC " + std::to_string(dc))};
    setup.host = addr->host;
    setup.port = addr->port;
  }
  const bool layered = reach.proxy.enabled() || reach.obfuscated;
  if (layered) setup.reach = &reach;
  auto init = init_prefix(cfg);
  if (!init) co_return ConnectOutcome{init.error()};
  auto get_config = encode_request(tl::req::help_getConfig{});
  if (!get_config) co_return ConnectOutcome{get_config.error()};

  if (auto k = keys.find(dc); k != keys.end()) setup.key = k->second;
  setup.server_keys = cfg.server_keys;
  setup.time_offset_ns = time_offset_ns;
  setup.time_synced = time_synced;
  // help.getConfig, carrying the set-up as the first query of every session does.
  setup.first_query = encode_call(std::move(get_config->bytes));
  setup.init_prefix = std::move(*init);

  auto c = std::make_shared<Connection>(strand, dc, ++conn_gen, *this);
  conn = c;
  conn_config = nullptr;
  unstored_sessions = 0;
  conn_ready = false;
  Error err = co_await c->run(std::move(setup));
  if (c->error().is_error()) err = c->error();  // why it was closed from outside
  c->close(err);
  if (c->session()) keep_session_state(*c);
  ConnectOutcome out{err, false, c->permanent(), c->transport_error_code()};
  if (conn == c) {
    out.was_ready = conn_ready;
    conn = nullptr;
    conn_ready = false;
  }
  if (layered) note_proxy_outcome(*c, out);
  if (rotation) {
    // A proxy that failed says nothing of the data centre's address, unless
    // it could not reach it.
    const ProxyFailure pf = c->proxy_failure();
    if (out.was_ready || c->heard_back()) rotation->connected();
    else if (!ended && (pf == ProxyFailure::None || pf == ProxyFailure::Refused)) rotation->failed();
  }
  calls.connection_lost(c->gen());
  changed.notify();
  co_return out;
}

void Client::Impl::note_proxy_outcome(const Connection& c, ConnectOutcome& out) {
  if (!cfg.reach.proxy.enabled() || ended) return;
  ProxyFailure pf = c.proxy_failure();
  // An MTProxy answers a wrong secret, or a data centre it cannot reach,
  // with silence and a closed connection: nothing came back.
  if (pf == ProxyFailure::None && cfg.reach.proxy.kind == ProxyKind::MtProxy && !c.heard_back())
    pf = c.timed_out() ? ProxyFailure::Timeout : ProxyFailure::Closed;
  std::lock_guard lock(proxy_mu);
  if (pf == ProxyFailure::None) {
    if (out.was_ready || c.heard_back()) proxy_last_failure.clear();
    return;
  }
  metrics::add(metrics::registry().proxy_failures[size_t(pf) - 1]);
  proxy_last_failure = out.error.text();
  if (pf == ProxyFailure::Credentials) {
    out.permanent = true;
    out.error = Error::msg("the proxy in ZOF_PROXY (" + cfg.reach.proxy.describe() + ") refused the credentials: " +
                           out.error.text());
  }
}

// The salt and the clock a session learnt outlive its connection.
void Client::Impl::keep_session_state(const Connection& c) {
  if (auto k = keys.find(c.dc()); k != keys.end()) k->second.salt = c.session()->salt();
  time_offset_ns = c.session()->time_offset_ns();
  time_synced = c.session()->time_synced();
}

void Client::Impl::on_new_key(Connection& c, const NewAuthKey& key) {
  keys[c.dc()] = DcKey{key.key, key.salt};
  metrics::add(metrics::registry().key_exchanges);
  time_offset_ns = key.time_offset_ns;
  time_synced = true;
}

// The server refused our key (-404) on a fresh connection. That can be a
// passing fault on its side, and the key may still carry the account's
// login, so it is never dropped here: the connection is retried with it.
// Only a refusal that lasts ends the run, leaving the stored session as it
// is; whether to log in again is the operator's decision.
Error Client::Impl::on_key_refused(Connection& c) {
  auto now = std::chrono::steady_clock::now();
  if (key_refusals++ == 0) first_key_refusal = now;
  if (key_refusals < cfg.key_refused_attempts || now - first_key_refusal < cfg.key_refused_period) return {};
  c.set_permanent();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - first_key_refusal).count();
  return Error::msg("the authorization key of DC " + std::to_string(c.dc()) +
                    " is unknown to Telegram (refused on " + std::to_string(key_refusals) +
                    " connections in a row over " + std::to_string(secs) +
                    " s); remove session.json to log in again");
}

void Client::Impl::on_key_accepted(Connection&) { key_refusals = 0; }

Error Client::Impl::on_packet(Connection& c, Session::Events& ev) {
  Error e = handle_packet(c, ev);
  // A connection that fails here never says it is done with the packet.
  if (e.is_error()) hand_over_answers(SlotResume::Queued);
  return e;
}

void Client::Impl::on_packet_done(Connection& /*c*/) {
  hand_over_answers(SlotResume::Here);
}

void Client::Impl::hand_over_answers(SlotResume how) {
  if (answered.empty()) return;
  std::vector<CallRegistry::Answered> ready;
  ready.swap(answered);
  for (auto& [call, result] : ready) call->answer.set(std::move(result), how);
}

Error Client::Impl::handle_packet(Connection& c, Session::Events& ev) {
  keep_session_state(c);
  for (auto& o : ev.outcomes) {
    if (o.id == c.first_query_id()) {
      if (!o.result) {
        const Error& e = o.result.error();
        if (is_permanent_init_error(e)) {
          c.set_permanent();
          // Met on a reconnection once logged in, it is the end of the session too.
          return authorized && is_session_ended(e) ? session_ended_error(e) : e;
        }
        return e.wrap("init connection");
      }
      auto cfg_obj = decode_config(*o.result);
      if (!cfg_obj) return cfg_obj.error().wrap("init connection");
      conn_config = *cfg_obj;
      config = *cfg_obj;
      continue;
    }
    calls.answer(c.gen(), o.id, std::move(o.result), &answered);  // false: a late answer, the caller has gone
  }
  unstored_sessions += ev.new_sessions;
  if (conn_config && unstored_sessions > 0) {
    unstored_sessions = 0;
    session_ready(c);
  }
  return Error{};
}

// A new session on a connection whose config is known: the connection is
// ready, and on the primary data centre the session is stored.
void Client::Impl::session_ready(Connection& c) {
  if (!conn_ready) {
    conn_ready = true;
    if (c.dc() == primary_dc) link = LinkState::Ready;
    c.disarm_watchdog();
    calls.send_unsent(c.gen(), [&c](const Session::Body& body) { return c.send(body); });
    changed.notify();
    fire_ready();
  }
  if (c.dc() == primary_dc && store) {
    StoredSession s;
    int32_t this_dc = config_this_dc(*conn_config);
    s.dc = this_dc ? this_dc : c.dc();
    s.auth_key = keys[c.dc()].key;
    s.auth_key_id = crypto::auth_key_id_bytes(s.auth_key);
    s.salt = c.session()->salt();
    Error stored = store->store(s, *conn_config);  // a failed store is retried at the next session
    metrics::add(stored.is_error() ? metrics::registry().session_stores_failed : metrics::registry().session_stores_ok);
  }
}

// ---- the public face: every call hops onto the strand ------------------------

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

void Client::set_authorized() {
  auto impl = impl_;
  asio::post(impl->strand, [impl] { impl->authorized = true; });
}

LinkState Client::link_state() const { return impl_->link.load(); }

std::string Client::end_reason() const {
  std::lock_guard lock(impl_->end_mu);
  return impl_->end_reason;
}

std::string Client::proxy_status() const {
  const ProxySetting& p = impl_->cfg.reach.proxy;
  if (!p.enabled()) return {};
  std::string s = "connecting through proxy " + p.host_port();
  std::lock_guard lock(impl_->proxy_mu);
  if (!impl_->proxy_last_failure.empty()) s += " (last attempt: " + impl_->proxy_last_failure + ")";
  return s;
}

std::vector<std::pair<std::string, int64_t>> Client::flood_waits() const {
  return impl_->flood.active(FloodGuard::Clock::now());
}

}  // namespace zof::mtproto
