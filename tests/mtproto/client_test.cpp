// The client against the fake Telegram server, in-process on one io_context:
// key exchange, stored keys, concurrency, lost connections, service-message
// faults, data-centre migration, cancelled calls and permanent errors.
#include "mtproto/client.h"

#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/async.h"
#include "base/metrics.h"
#include "client_fixture.h"
#include "fake_telegram.h"
#include "mtproto/settings.h"
#include "support/run_coroutine.h"
#include "support/sleep.h"

namespace zof::mtproto {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fake::FakeTelegram;
using clienttest::kFixture;
using clienttest::send_code;

// The session store of a test: in memory, with a record of what was stored.
struct MemStore : SessionStore {
  std::optional<StoredSession> session;
  Error load_error;
  int loads = 0;
  std::vector<StoredSession> stored;
  std::vector<int32_t> stored_this_dc;

  Result<std::optional<StoredSession>> load() override {
    ++loads;
    if (load_error.is_error()) return load_error;
    return session;
  }
  Error store(const StoredSession& s, const tl::Object& config) override {
    session = s;
    stored.push_back(s);
    stored_this_dc.push_back(config.i32("this_dc"));
    return {};
  }
};

tl::ObjPtr get_config() { return tl::Object::make("help.getConfig"); }

tl::ObjPtr get_self() {
  auto q = tl::Object::make("users.getUsers");
  q->set("id", tl::Vector{tl::Value(tl::ObjPtr(tl::Object::make("inputUserSelf")))});
  return q;
}

const tl::Object* obj(const Result<tl::Value>& r) { return r.ok() ? tl::as_obj(*r) : nullptr; }

class ClientTest : public clienttest::FakeTelegramTest {
 protected:
  using Body = std::function<asio::awaitable<Error>(Client&, Context::Ptr)>;

  // The fake server's settings, with Telegram's own key trusted before the
  // fake's.
  ClientConfig config() {
    ClientConfig c = server_config();
    c.server_keys.insert(c.server_keys.begin(), crypto::RsaPublicKey::telegram_production());
    return c;
  }

  // Runs a client until its run ends (or `limit` passes) with `body` as the
  // ready callback; gives the run's error (nullopt: it did not end in time).
  std::optional<Error> run(Body body, std::optional<ClientConfig> cfg = std::nullopt, std::chrono::milliseconds limit = 20s) {
    Client client(io_.get_executor(), cfg ? *cfg : config(), store_);
    ready_calls_ = 0;
    auto ready = [&](Context::Ptr ctx) -> asio::awaitable<Error> {
      ++ready_calls_;
      co_return co_await body(client, ctx);
    };
    try {
      return testsupport::run_coroutine(io_, client.run(Context::background(), ready), limit);
    } catch (const testsupport::CoroutineHung&) {
      return std::nullopt;  // the run did not end in time
    }
  }

  // Waits on the test's io_context until `cond` holds.
  asio::awaitable<bool> eventually(std::function<bool()> cond, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) co_return false;
      co_await sleep_for(Context::background(), 10ms);
    }
    co_return true;
  }

  std::shared_ptr<MemStore> store_ = std::make_shared<MemStore>();
  int ready_calls_ = 0;
};

TEST_F(ClientTest, KeyExchangeThenACall) {
  auto r = run([&](Client& c, Context::Ptr ctx) -> asio::awaitable<Error> {
    auto res = co_await mtproto::invoke(c, ctx, get_config());
    EXPECT_TRUE(res.ok()) << res.error().text();
    const tl::Object* cfg = obj(res);
    EXPECT_TRUE(cfg && cfg->name() == "config");
    if (cfg) {
      EXPECT_EQ(cfg->i32("this_dc"), 2);
    }
    co_return Error{};
  });
  ASSERT_TRUE(r) << "the run did not end in time";
  EXPECT_FALSE(r->is_error()) << r->text();
  EXPECT_EQ(ready_calls_, 1);

  // The connection's first call: initConnection with help.getConfig, at our layer, without updates.
  auto calls = tg_->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "help.getConfig");
  EXPECT_EQ(calls[0].layer, tl::kLayer);
  EXPECT_TRUE(calls[0].without_updates);
  ASSERT_TRUE(calls[0].init_connection);
  const tl::Object& init = *calls[0].init_connection;
  EXPECT_EQ(init.i32("api_id"), 12345);
  EXPECT_EQ(init.str("device_model"), "test-device");
  EXPECT_EQ(init.str("system_version"), "linux");
  EXPECT_EQ(init.str("app_version"), "n/a");
  EXPECT_EQ(init.str("system_lang_code"), "en");
  EXPECT_EQ(init.str("lang_pack"), "");
  EXPECT_EQ(init.str("lang_code"), "en");
  EXPECT_FALSE(init.has("proxy"));
  EXPECT_FALSE(init.has("params"));
  // Every later call too goes without updates, and without initConnection.
  EXPECT_EQ(calls[1].method, "help.getConfig");
  EXPECT_TRUE(calls[1].without_updates);
  EXPECT_FALSE(calls[1].init_connection);

  // The new session was stored with the key of DC 2.
  ASSERT_GE(store_->stored.size(), 1u);
  const StoredSession& s = store_->stored[0];
  EXPECT_EQ(s.dc, 2);
  EXPECT_EQ(s.auth_key_id, crypto::auth_key_id_bytes(s.auth_key));
  EXPECT_NE(s.salt, 0);
  EXPECT_EQ(store_->stored_this_dc[0], 2);
}

TEST_F(ClientTest, StoredKeyIsReusedWithoutANewExchange) {
  auto call = [&](Client& c, Context::Ptr ctx) -> asio::awaitable<Error> {
    auto res = co_await mtproto::invoke(c, ctx, get_config());
    co_return res.ok() ? Error{} : res.error();
  };
  auto first = run(call);
  ASSERT_TRUE(first && first->ok());
  ASSERT_TRUE(store_->session);
  StoredSession saved = *store_->session;
  store_->stored.clear();

  auto second = run(call);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->is_error()) << second->text();
  ASSERT_GE(store_->stored.size(), 1u);
  EXPECT_EQ(store_->stored[0].auth_key, saved.auth_key);  // no new key
  EXPECT_EQ(store_->stored[0].dc, 2);
}

TEST_F(ClientTest, LoadProblemsEndTheRunBeforeAnyTraffic) {
  store_->load_error = Error::msg("read").wrap("load");
  auto r = run([](Client&, Context::Ptr) -> asio::awaitable<Error> { co_return Error{}; });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text(), "load: load: read");

  store_->load_error = Error{};
  StoredSession bad;
  bad.dc = 2;
  crypto::random_bytes(bad.auth_key);
  bad.auth_key_id = crypto::auth_key_id_bytes(bad.auth_key);
  bad.auth_key_id[3] ^= 1;
  store_->session = bad;
  r = run([](Client&, Context::Ptr) -> asio::awaitable<Error> { co_return Error{}; });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text(), "corrupted key");
  EXPECT_EQ(ready_calls_, 0);
  EXPECT_TRUE(tg_->calls().empty());
}

TEST_F(ClientTest, ThousandConcurrentCallsOnOneConnection) {
  constexpr int kCalls = 1000;
  auto r = run([&](Client& c, Context::Ptr ctx) -> asio::awaitable<Error> {
    int done = 0, ok = 0;
    for (int i = 0; i < kCalls; ++i) {
      asio::co_spawn(
          io_,
          [&, ctx]() -> asio::awaitable<void> {
            auto res = co_await mtproto::invoke(c, ctx, get_config());
            const tl::Object* o = obj(res);
            if (o && o->name() == "config") ++ok;
            ++done;
          },
          asio::detached);
    }
    EXPECT_TRUE(co_await eventually([&] { return done == kCalls; }, 60s));
    EXPECT_EQ(ok, kCalls);
    co_return Error{};
  }, std::nullopt, 90s);
  ASSERT_TRUE(r) << "the run did not end in time";
  EXPECT_FALSE(r->is_error());
  EXPECT_EQ(tg_->count("help.getConfig"), size_t(kCalls + 1));
  EXPECT_EQ(store_->stored.size(), 1u);  // one connection, one session
}

TEST_F(ClientTest, LostConnectionsAreRestoredAndCallsResent) {
  auto r = run([&](Client& c, Context::Ptr ctx) -> asio::awaitable<Error> {
    // From now on each connection is closed at its 3rd packet.
    tg_->drop_after(3);
    for (int i = 0; i < 6; ++i) {
      auto res = co_await mtproto::invoke(c, ctx, get_config());
      if (!res.ok()) co_return res.error();
    }
    co_return Error{};
  }, std::nullopt, 60s);
  ASSERT_TRUE(r) << "the run did not end in time";
  EXPECT_FALSE(r->is_error()) << r->text();
  EXPECT_GE(store_->stored.size(), 2u);  // each new connection's session is stored again
  EXPECT_EQ(ready_calls_, 1);            // the ready callback runs once per run
}

TEST_F(ClientTest, ServerGoneMidCallComesBackWithoutTheKeyWhichIsKept) {
  std::map<int32_t, uint16_t> ports{{1, tg_->port(1)}, {2, tg_->port(2)}, {4, tg_->port(4)}};
  StoredSession before;
  auto cfg = config();
  cfg.key_refused_attempts = 3;
  cfg.key_refused_period = 0s;
  auto r = run([&](Client& c, Context::Ptr ctx) -> asio::awaitable<Error> {
    // The first session's store runs alongside this callback.
    EXPECT_TRUE(co_await eventually([&] { return store_->stored.size() == 1; }));
    before = *store_->session;
    store_->stored.clear();
    tg_->set_latency("help.getConfig", 2000ms);
    // The server goes away while the call waits, and a new one (which knows
    // no keys) comes up on the same ports a little later.
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await sleep_for(Context::background(), 200ms);
          tg_->stop();
          co_await sleep_for(Context::background(), 500ms);
          start_server(ports);
        },
        asio::detached);
    auto res = co_await mtproto::invoke(c, ctx, get_config());
    co_return res.ok() ? Error{} : res.error();
  }, cfg, 30s);
  ASSERT_TRUE(r) << "the run did not end in time";
  // The unknown key (-404) was neither dropped nor replaced: the run ended
  // once the refusal lasted, and nothing was stored over the old session.
  EXPECT_TRUE(r->text().starts_with("the authorization key of DC 2 is unknown to Telegram (refused on 3 "
                                    "connections in a row over "))
      << r->text();
  EXPECT_TRUE(r->text().ends_with(" s); remove session.json to log in again")) << r->text();
  EXPECT_TRUE(store_->stored.empty());
  ASSERT_TRUE(store_->session);
  EXPECT_EQ(store_->session->auth_key, before.auth_key);
}

TEST_F(ClientTest, RefusedStoredKeyIsRetriedAndNeverReplaced) {
  // A key the server does not know, with its right identifier.
  StoredSession unknown;
  unknown.dc = 2;
  crypto::random_bytes(unknown.auth_key);
  unknown.auth_key_id = crypto::auth_key_id_bytes(unknown.auth_key);
  auto body = [](Client&, Context::Ptr) -> asio::awaitable<Error> { co_return Error{}; };

  // Refused again and again, but not yet for long enough, or not yet on
  // enough connections: still retrying, silently.
  struct Case {
    const char* name;
    int attempts;
    std::chrono::steady_clock::duration period;
  } cases[] = {{"not long enough", 2, 1h}, {"not enough connections", 1000, 0s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_->session = unknown;
    auto cfg = config();
    cfg.key_refused_attempts = c.attempts;
    cfg.key_refused_period = c.period;
    auto ctx = Context::with_cancel(Context::background());
    std::optional<Error> result;
    {
      Client client(io_.get_executor(), cfg, store_);
      start_idle_run(client, ctx, result);
      io_.run_for(1500ms);
      EXPECT_FALSE(result) << result->text();
      cancel_run(ctx, result);
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text(), "context canceled");
    EXPECT_TRUE(store_->stored.empty());
    EXPECT_EQ(tg_->count("help.getConfig"), 0u);
  }

  // Both: the run ends, the stored key untouched.
  store_->session = unknown;
  auto cfg = config();
  cfg.key_refused_attempts = 4;
  cfg.key_refused_period = 0s;
  auto r = run(body, cfg, 20s);
  ASSERT_TRUE(r) << "the run did not end in time";
  EXPECT_TRUE(r->text().starts_with("the authorization key of DC 2 is unknown to Telegram (refused on 4 "
                                    "connections in a row over "))
      << r->text();
  EXPECT_TRUE(r->text().ends_with(" s); remove session.json to log in again")) << r->text();
  EXPECT_EQ(ready_calls_, 0);
  EXPECT_TRUE(store_->stored.empty());
  EXPECT_EQ(store_->session->auth_key, unknown.auth_key);
  EXPECT_EQ(tg_->count("help.getConfig"), 0u);
}

TEST_F(ClientTest, ExceptionEscapingTheConnectionEndsTheRunWithItsText) {
  // A bug in the connection's path (here the store, called from it).
  struct ThrowingStore : MemStore {
    Error store(const StoredSession&, const tl::Object&) override { throw std::runtime_error("disk on fire"); }
  };
  store_ = std::make_shared<ThrowingStore>();
  auto r = run([](Client&, Context::Ptr ctx) -> asio::awaitable<Error> {
    co_await sleep_for(ctx, 60s);  // serves until the run ends
    co_return Error{};
  }, std::nullopt, 10s);
  ASSERT_TRUE(r) << "the exception was swallowed: the run never ended";
  EXPECT_EQ(r->text(), "connection loop: disk on fire");
}

TEST_F(ClientTest, BadServerSaltAndGzipPackedAnswers) {
  tg_->bad_salt_first(true);
  tg_->gzip_above(64);
  auto r = run([&](Client& c, Context::Ptr ctx) -> asio::awaitable<Error> {
    auto res = co_await mtproto::invoke(c, ctx, get_config());
    if (!res.ok()) co_return res.error();
    const tl::Object* cfg = obj(res);
    EXPECT_TRUE(cfg && !cfg->vec("dc_options").empty());
    co_return Error{};
  });
  ASSERT_TRUE(r) << "the run did not end in time";
  EXPECT_FALSE(r->is_error()) << r->text();
}

TEST_F(ClientTest, CallsTheServerForgotAreSentAgain) {
  // The server forgets the session while a call runs: the call's answer never
  // comes, and the next packet gets new_session_created naming a later
  // first_msg_id. The call must be sent again and answered.
  auto r = run([&](Client& c, Context::Ptr ctx) -> asio::awaitable<Error> {
    tg_->set_latency("help.getConfig", 300ms);
    std::optional<Result<tl::Value>> slow;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { slow = co_await mtproto::invoke(c, ctx, get_config()); }, asio::detached);
    co_await sleep_for(Context::background(), 100ms);
    tg_->forget_sessions();
    tg_->set_latency("help.getConfig", 0ms);
    co_await sleep_for(Context::background(), 50ms);
    // Another call: its packet is the first of the server's new session.
    (void)co_await mtproto::invoke(c, ctx, get_self());
    if (!co_await eventually([&] { return slow.has_value(); }, 5s)) co_return Error::msg("the forgotten call waits for ever");
    if (!slow->ok()) co_return slow->error();
    co_return Error{};
  });
  ASSERT_TRUE(r) << "the run did not end in time";
  EXPECT_FALSE(r->is_error()) << r->text();
  EXPECT_EQ(tg_->count("help.getConfig"), 3u);  // initConnection's, the forgotten one, and it again
}

TEST_F(ClientTest, SaltRotationAndMessagesSentUnasked) {
  auto r = run([&](Client& c, Context::Ptr ctx) -> asio::awaitable<Error> {
    for (auto what : {FakeTelegram::Push::Updates, FakeTelegram::Push::UpdateShort, FakeTelegram::Push::MsgsStateReq,
                      FakeTelegram::Push::FutureSalts})
      tg_->push(what);
    tg_->rotate_salts();
    auto res = co_await mtproto::invoke(c, ctx, get_config());
    if (!res.ok()) co_return res.error();
    // Updates, updateShort and msgs_state_req need an acknowledgement.
    if (!co_await eventually([&] { return tg_->push_stats().acked == 3; }))
      co_return Error::msg("acknowledged " + std::to_string(tg_->push_stats().acked) + " of " +
                           std::to_string(tg_->push_stats().sent));
    co_return Error{};
  });
  ASSERT_TRUE(r) << "the run did not end in time";
  EXPECT_FALSE(r->is_error()) << r->text();
  EXPECT_EQ(tg_->push_stats().sent, 3u);
}

TEST_F(ClientTest, ServerRestartedWithItsStateKeepsTheKey) {
  std::string state = ::testing::TempDir() + "client_test_state_" + std::to_string(::getpid()) + ".json";
  std::remove(state.c_str());
  tg_->stop();
  io_.run_for(50ms);
  io_.restart();
  start_server({}, state);
  std::map<int32_t, uint16_t> ports{{1, tg_->port(1)}, {2, tg_->port(2)}, {4, tg_->port(4)}};
  StoredSession before;
  auto r = run([&](Client& c, Context::Ptr ctx) -> asio::awaitable<Error> {
    if (!co_await eventually([&] { return store_->session.has_value(); })) co_return Error::msg("nothing stored");
    before = *store_->session;
    tg_->stop();
    co_await sleep_for(Context::background(), 300ms);
    start_server(ports, state);
    auto res = co_await mtproto::invoke(c, ctx, get_config());
    co_return res.ok() ? Error{} : res.error();
  }, std::nullopt, 30s);
  ASSERT_TRUE(r) << "the run did not end in time";
  EXPECT_FALSE(r->is_error()) << r->text();
  ASSERT_TRUE(store_->session);
  EXPECT_EQ(store_->session->auth_key, before.auth_key);  // no new key exchange
  std::remove(state.c_str());
}

TEST_F(ClientTest, MigratesToTheAccountsDataCentreAndRepeatsTheCall) {
  auto r = run([&](Client& c, Context::Ptr ctx) -> asio::awaitable<Error> {
    auto res = co_await mtproto::invoke(c, ctx, send_code("15550004444"));
    if (!res.ok()) co_return res.error();
    EXPECT_EQ(obj(res)->name(), "auth.sentCode");
    // Later calls go to the new primary data centre.
    auto cfg = co_await mtproto::invoke(c, ctx, get_config());
    if (!cfg.ok()) co_return cfg.error();
    EXPECT_EQ(obj(cfg)->i32("this_dc"), 4);
    co_return Error{};
  });
  ASSERT_TRUE(r) << "the run did not end in time";
  EXPECT_FALSE(r->is_error()) << r->text();

  std::vector<int32_t> send_code_dcs;
  for (const auto& call : tg_->calls())
    if (call.method == "auth.sendCode") send_code_dcs.push_back(call.dc);
  EXPECT_EQ(send_code_dcs, (std::vector<int32_t>{2, 4}));
  // The first session on DC 4 stored the new data centre and its own key.
  ASSERT_GE(store_->stored.size(), 2u);
  EXPECT_EQ(store_->stored.front().dc, 2);
  EXPECT_EQ(store_->stored.back().dc, 4);
  EXPECT_NE(store_->stored.back().auth_key, store_->stored.front().auth_key);
}

TEST_F(ClientTest, CallWhoseContextEndsFirst) {
  tg_->set_latency("users.getUsers", 3000ms);
  auto r = run([&](Client& c, Context::Ptr ctx) -> asio::awaitable<Error> {
    auto short_ctx = Context::with_timeout(io_.get_executor(), ctx, 200ms);
    auto start = std::chrono::steady_clock::now();
    auto res = co_await mtproto::invoke(c, short_ctx, get_self());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(res.ok());
    EXPECT_EQ(res.error().text(), "context deadline exceeded");
    EXPECT_LT(took, 1500ms);
    // The server hears that the answer is not wanted.
    EXPECT_TRUE(co_await eventually([&] { return tg_->count("rpc_drop_answer") == 1; }));

    auto cancel_ctx = Context::with_cancel(ctx);
    cancel_ctx->cancel();
    auto res2 = co_await mtproto::invoke(c, cancel_ctx, get_config());
    EXPECT_EQ(res2.error().text(), "context canceled");

    // The connection is still good for other calls, and the late answer harms nothing.
    co_await sleep_for(Context::background(), 3000ms);
    auto after = co_await mtproto::invoke(c, ctx, get_config());
    EXPECT_TRUE(after.ok()) << after.error().text();
    co_return Error{};
  });
  ASSERT_TRUE(r) << "the run did not end in time";
  EXPECT_FALSE(r->is_error()) << r->text();
}

TEST_F(ClientTest, ApiErrorsOfCallsAreTheCallersNotTheConnections) {
  auto r = run([&](Client& c, Context::Ptr ctx) -> asio::awaitable<Error> {
    // Not logged in: users.getUsers answers 401, which only this call sees.
    auto res = co_await mtproto::invoke(c, ctx, get_self());
    EXPECT_FALSE(res.ok());
    EXPECT_EQ(res.error().text(), "rpc error code 401: AUTH_KEY_UNREGISTERED");
    EXPECT_TRUE(res.error().rpc() && res.error().rpc()->code == 401);
    tg_->fail_next("help.getConfig", 420, "FLOOD_WAIT_31");
    auto flood = co_await mtproto::invoke(c, ctx, get_config());
    EXPECT_EQ(flood.error().text(), "rpc error code 420: FLOOD_WAIT (31)");
    // For the next 31 s the method is refused at once, without being sent,
    // with the seconds left...
    const size_t sent = tg_->count("help.getConfig");
    auto refused = co_await mtproto::invoke(c, ctx, get_config());
    EXPECT_TRUE(refused.error().text() == "rpc error code 420: FLOOD_WAIT (31)" ||
                refused.error().text() == "rpc error code 420: FLOOD_WAIT (30)")
        << refused.error().text();
    EXPECT_EQ(tg_->count("help.getConfig"), sent);
    auto waits = c.flood_waits();
    EXPECT_EQ(waits.size(), 1u);
    if (!waits.empty()) {
      EXPECT_EQ(waits[0].first, "help.getConfig");
    }
    // ...while the connection serves other methods as before.
    auto other = co_await mtproto::invoke(c, ctx, get_self());
    EXPECT_EQ(other.error().text(), "rpc error code 401: AUTH_KEY_UNREGISTERED");
    EXPECT_EQ(c.link_state(), LinkState::Ready);
    co_return Error{};
  });
  ASSERT_TRUE(r) << "the run did not end in time";
  EXPECT_FALSE(r->is_error()) << r->text();
}

TEST_F(ClientTest, CallbackErrorEndsTheRunWrapped) {
  auto r = run([](Client&, Context::Ptr) -> asio::awaitable<Error> { co_return Error::msg("EOF").wrap("get phone"); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text(), "callback: get phone: EOF");
}

TEST_F(ClientTest, PermanentConnectionErrorsEndTheRun) {
  struct Case {
    const char* name;
    int32_t code;
    const char* message;
    const char* text;
  } cases[] = {
      {"unregistered", 401, "AUTH_KEY_UNREGISTERED", "rpc error code 401: AUTH_KEY_UNREGISTERED"},
      {"expired", 401, "SESSION_EXPIRED", "rpc error code 401: SESSION_EXPIRED"},
      {"duplicated", 406, "AUTH_KEY_DUPLICATED", "rpc error code 406: AUTH_KEY_DUPLICATED"},
      {"any 401", 401, "SESSION_REVOKED", "rpc error code 401: SESSION_REVOKED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tg_->fail_next("help.getConfig", c.code, c.message);
    auto r = run([](Client&, Context::Ptr) -> asio::awaitable<Error> { co_return Error{}; });
    ASSERT_TRUE(r) << "the run did not end in time";
    EXPECT_EQ(r->text(), c.text);
    EXPECT_EQ(ready_calls_, 0);
  }

  // A server whose key we do not trust.
  auto cfg = config();
  cfg.server_keys = {crypto::RsaPublicKey::telegram_production()};
  *store_ = MemStore{};
  auto r = run([](Client&, Context::Ptr) -> asio::awaitable<Error> { co_return Error{}; }, cfg);
  ASSERT_TRUE(r) << "the run did not end in time";
  EXPECT_EQ(r->text(), "key fingerprint not found");
}

TEST_F(ClientTest, PassingErrorsOfTheConnectionAreRetried) {
  tg_->fail_next("help.getConfig", 500, "INTERNAL_SERVER_ERROR", 2);
  auto r = run([&](Client& c, Context::Ptr ctx) -> asio::awaitable<Error> {
    auto res = co_await mtproto::invoke(c, ctx, get_config());
    co_return res.ok() ? Error{} : res.error();
  });
  ASSERT_TRUE(r) << "the run did not end in time";
  EXPECT_FALSE(r->is_error()) << r->text();
  EXPECT_EQ(ready_calls_, 1);
  EXPECT_EQ(tg_->count("help.getConfig"), 4u);  // two failed inits, one good, one call
}

TEST_F(ClientTest, SessionSetUpTheServerLostIsSentAgainAndTheCallRepeatedOnce) {
  auto r = run([&](Client& c, Context::Ptr ctx) -> asio::awaitable<Error> {
    // The server forgets the session's initialisation: the call is answered
    // CONNECTION_NOT_INITED, and the caller sees only its repeat, which
    // carries initConnection.
    tg_->clear_calls();
    tg_->forget_init_next("help.getConfig");
    auto res = co_await mtproto::invoke(c, ctx, get_config());
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().text());
    auto calls = tg_->calls();
    EXPECT_EQ(calls.size(), 2u);
    if (calls.size() == 2) {
      EXPECT_FALSE(calls[0].init_connection);
      EXPECT_TRUE(calls[1].init_connection);
      EXPECT_EQ(calls[1].layer, tl::kLayer);
    }
    // The session is set up again: later calls go plain and are answered.
    tg_->clear_calls();
    EXPECT_TRUE((co_await mtproto::invoke(c, ctx, get_config())).ok());
    EXPECT_FALSE(tg_->calls().at(0).init_connection);
    // Repeated once only: an answer that says so again is the caller's.
    for (const char* type : {"CONNECTION_NOT_INITED", "CONNECTION_LAYER_INVALID"}) {
      tg_->clear_calls();
      tg_->fail_next("help.getConfig", 400, type, 2);
      auto again = co_await mtproto::invoke(c, ctx, get_config());
      EXPECT_EQ(again.ok() ? "" : again.error().text(), std::string("rpc error code 400: ") + type);
      EXPECT_EQ(tg_->count("help.getConfig"), 2u);
    }
    EXPECT_EQ(c.link_state(), LinkState::Ready);
    co_return Error{};
  });
  ASSERT_TRUE(r) << "the run did not end in time";
  EXPECT_FALSE(r->is_error()) << r->text();
}

TEST_F(ClientTest, SessionEndedByTelegramEndsTheRunOnceLoggedIn) {
  struct Case {
    const char* name;
    bool authorized;
    int32_t code;
    const char* message;
    bool ends;
  } cases[] = {
      {"revoked", true, 401, "SESSION_REVOKED", true},
      {"key unregistered", true, 401, "AUTH_KEY_UNREGISTERED", true},
      {"expired", true, 401, "SESSION_EXPIRED", true},
      {"deactivated", true, 401, "USER_DEACTIVATED", true},
      {"banned", true, 401, "USER_DEACTIVATED_BAN", true},
      {"during the login", false, 401, "SESSION_REVOKED", false},
      {"password needed", true, 401, "SESSION_PASSWORD_NEEDED", false},
      {"flood wait", true, 420, "FLOOD_WAIT_3", false},
      {"bad request", true, 400, "USERNAME_INVALID", false},
      {"forbidden", true, 403, "CHANNEL_PRIVATE", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string call_error;
    auto r = run([&](Client& c, Context::Ptr ctx) -> asio::awaitable<Error> {
      if (k.authorized) c.set_authorized();
      tg_->fail_next("help.getConfig", k.code, k.message);
      auto res = co_await mtproto::invoke(c, ctx, get_config());
      call_error = res.ok() ? "" : res.error().text();
      // Serve on, as the service does, until the run ends (touching nothing
      // after: the run may be over and the client gone).
      if (k.ends) co_await sleep_for(ctx, 10s);
      co_return Error{};
    });
    ASSERT_TRUE(r) << "the run did not end in time";
    // The call that met it gets its error as any other.
    EXPECT_EQ(call_error.rfind("rpc error code " + std::to_string(k.code) + ": ", 0), 0u) << call_error;
    if (k.ends) {
      EXPECT_EQ(r->text(), std::string("Telegram has ended this session (rpc error code 401: ") + k.message +
                               "): log in again by starting zof on a terminal and answering its prompts"
                               " (sudo zof-login on a packaged install)");
    } else {
      EXPECT_FALSE(r->is_error()) << r->text();
    }
  }
}

TEST_F(ClientTest, SessionEndedFoundOnAReconnectionSaysSoToo) {
  auto r = run([&](Client& c, Context::Ptr ctx) -> asio::awaitable<Error> {
    c.set_authorized();
    if (auto warm = co_await mtproto::invoke(c, ctx, get_config()); !warm.ok()) co_return warm.error();
    // The connection is lost; the next one's set-up hears that the session is over.
    tg_->fail_next("help.getConfig", 401, "SESSION_EXPIRED");
    tg_->drop_after(2);
    (void)co_await mtproto::invoke(c, ctx, get_config());
    co_await sleep_for(ctx, 10s);
    co_return Error{};
  });
  ASSERT_TRUE(r) << "the run did not end in time";
  EXPECT_EQ(r->text(), "Telegram has ended this session (rpc error code 401: SESSION_EXPIRED): log in again by "
                       "starting zof on a terminal and answering its prompts (sudo zof-login on a packaged install)");
}

TEST_F(ClientTest, TooManyConnectionsWaitsTheLongestPauseAndIsCounted) {
  // -429 to the key exchange's first packet (no key yet), then to the first
  // encrypted one (the key the first run stored).
  for (const char* key : {"none", "stored"}) {
    SCOPED_TRACE(key);
    auto& reg = metrics::registry();
    const uint64_t before = reg.transport_errors[metrics::transport_error_index(-429)].load();
    tg_->flood_connects(1);
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took{};
    auto r = run([&](Client&, Context::Ptr) -> asio::awaitable<Error> {
      took = std::chrono::steady_clock::now() - start;
      co_return Error{};
    });
    ASSERT_TRUE(r) << "the run did not end in time";
    EXPECT_FALSE(r->is_error()) << r->text();
    EXPECT_EQ(reg.transport_errors[metrics::transport_error_index(-429)].load(), before + 1);
    // Not the first pause (100 ms, 150 at most): the longest, 5 s less half at most.
    EXPECT_GE(took, 2500ms);
    ASSERT_TRUE(store_->session.has_value());
  }
}

TEST_F(ClientTest, UnreachableServerIsRetriedWithoutEnd) {
  auto cfg = config();
  cfg.dc_addrs = {{2, "127.0.0.1:1"}};  // nothing listens there
  auto ctx = Context::with_cancel(Context::background());
  Client client(io_.get_executor(), cfg, store_);
  std::optional<Error> result;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        result = co_await client.run(ctx, [](Context::Ptr) -> asio::awaitable<Error> { co_return Error{}; });
      },
      asio::detached);
  io_.run_for(1500ms);
  EXPECT_FALSE(result);  // still trying, silently
  ctx->cancel();
  for (int i = 0; i < 100 && !result; ++i) io_.run_one_for(20ms);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text(), "context canceled");
}

// The client on an io_context run by two threads, its fake server on a third:
// many calls at once from coroutines on either thread, a third of them given
// up by their callers from the other thread. Every call ends, once, with its
// answer or its context's error, and the run ends cleanly. Bounded: a call
// that never ends shows up as a count short when the bound is reached.
TEST(ClientThreads, ConcurrentAndCancelledCallsOnATwoThreadLoop) {
  constexpr int kCalls = 300;
  auto fx = fake::parse_fixture(kFixture);
  ASSERT_TRUE(fx.ok()) << fx.error().text();
  asio::io_context server_io;
  FakeTelegram tg(server_io.get_executor(), *fx, FakeTelegram::test_key());
  ASSERT_FALSE(tg.start("127.0.0.1").is_error());
  auto server_work = asio::make_work_guard(server_io);
  std::thread server([&] { server_io.run(); });

  ClientConfig cfg;
  cfg.api_id = 12345;
  cfg.api_hash = "0123456789abcdef0123456789abcdef";
  cfg.dc_addrs = *parse_dc_addrs(tg.addr_setting());
  cfg.server_keys = {FakeTelegram::test_key().public_key()};
  cfg.device_model = "test-device";

  asio::io_context io(2);
  auto store = std::make_shared<MemStore>();
  std::atomic<int> ok{0}, given_up{0}, other{0}, done{0};
  std::optional<Error> result;
  {
    Client client(io.get_executor(), cfg, store);
    asio::co_spawn(
        io,
        client.run(Context::background(),
                   [&](Context::Ptr run_ctx) -> asio::awaitable<Error> {
                     Slot<bool> all(io.get_executor());
                     for (int i = 0; i < kCalls; ++i) {
                       asio::co_spawn(
                           io,
                           [&, i, run_ctx, all]() -> asio::awaitable<void> {
                             auto ctx = Context::with_cancel(run_ctx);
                             if (i % 3 == 0) asio::post(io, [ctx] { ctx->cancel(); });
                             auto r = co_await mtproto::invoke(client, ctx, get_config());
                             const tl::Object* o = obj(r);
                             if (o && o->name() == "config") {
                               ++ok;
                             } else if (!r.ok() && r.error().is_context_end()) {
                               ++given_up;
                             } else {
                               ++other;
                             }
                             if (++done == kCalls) all.set(true);
                           },
                           asio::detached);
                     }
                     co_await all.wait();
                     co_return Error{};
                   }),
        [&](std::exception_ptr ep, Error e) {
          result = ep ? Error::msg("exception") : e;
          io.stop();
        });
    std::thread other_thread([&] { io.run_for(60s); });
    io.run_for(60s);
    other_thread.join();
  }
  asio::post(server_io, [&] { tg.stop(); });
  server_work.reset();
  server.join();

  ASSERT_TRUE(result) << "the run did not end in time";
  EXPECT_FALSE(result->is_error()) << result->text();
  EXPECT_EQ(done.load(), kCalls);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(ok.load() + given_up.load(), kCalls);
  EXPECT_GE(ok.load(), kCalls - (kCalls + 2) / 3);  // only the calls given up may miss their answer
  EXPECT_EQ(store->stored.size(), 1u);
}

}  // namespace
}  // namespace zof::mtproto
