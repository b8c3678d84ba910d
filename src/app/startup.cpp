#include "app/startup.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/admin.h"
#include "app/memory.h"
#include "base/async.h"
#include "base/log.h"
#include "base/metrics.h"
#include "mtproto/client.h"
#include "mtproto/settings.h"
#include "session/app_settings.h"
#include "session/auth.h"
#include "session/session_lock.h"
#include "session/session_store.h"
#include "tl/views.h"

#include "web/body_budget.h"
#include "web/listener.h"
#include "web/server.h"

namespace zof::app {

using session::AppSettings;
using session::app_settings_from_env;
using session::authHandler;
using session::BackgroundSessionStore;
using session::JsonSessionStore;

namespace asio = boost::asio;

namespace {

// The session file, in the working directory.
constexpr const char* kSessionFile = "session.json";

// Written once before the run starts, only read afterwards.
mtproto::Client* g_client = nullptr;

std::optional<std::string_view> env_setting(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string_view(v);
}

// How long the process goes on answering once a run that served has ended
// with an error.
constexpr auto kEndGrace = std::chrono::seconds(1);

// How often the heap is looked at for free pages to give back.
constexpr auto kHeapCheckEvery = std::chrono::seconds(10);

// Gives the heap's free pages back after each burst of work, until the run
// ends (the event loop is stopped then, with the timer's wait in it).
asio::awaitable<void> return_heap_after_bursts(Context::Ptr run_ctx) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  HeapReturner heap;
  while (!run_ctx->done()) {
    timer.expires_after(kHeapCheckEvery);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!run_ctx->done()) heap.check();
  }
}

// Called once the first connection is ready.
// Parameters by value: the coroutine outlives its caller's frame.
asio::awaitable<Error> on_ready(mtproto::Api& api, std::shared_ptr<BackgroundSessionStore> store, AppSettings app,
                               std::optional<asio::ip::address> host, size_t body_budget, Context::Ptr run_ctx) {
  static authHandler terminal;
  if (Error err = co_await session::login_if_necessary(api, run_ctx, terminal, app); err.is_error()) co_return err;
  auto me = co_await session::self(api, run_ctx);
  if (!me) co_return me.error();
  // The session the login ended on (a new key, another data centre) is on
  // disk before the service says it is logged in: a process stopped from then
  // on starts again without asking anything.
  auto ex = co_await asio::this_coro::executor;
  Slot<bool> written(ex);
  store->after_stores([written] { written.set(true); });
  co_await written.take();
  auto user = tl::view::user::of(me->get());  // self() gives only a user
  log_line("Logged in as " + (user ? user->username() : std::string()) + " (" +
           (user ? user->phone() : std::string()) + ")");
  metrics::registry().logged_in = true;
  // From now on an answer saying Telegram ended the session ends the run.
  g_client->set_authorized();

  web::startWeb(ex, api, host, body_budget);
  // What start-up and login alone needed goes back before the first request.
  release_startup_memory();
  asio::co_spawn(ex, return_heap_after_bursts(run_ctx), log_escape("heap return"));

  // Serve until the run is torn down.
  Slot<bool> ended(ex);
  auto reg = run_ctx->on_done([ended] { ended.set(true); });
  co_await ended.wait();
  co_return Error{};
}

}  // namespace

mtproto::Api& telegram() { return *g_client; }

void initClient() {
  tune_heap();
  init_openssl();
  auto app = app_settings_from_env();
  if (!app) fatal(app.error().text());

  auto body_budget = web::body_budget_setting(std::getenv("ZOF_BODY_BUDGET_MIB"));
  if (!body_budget) fatal(body_budget.error().text());

  mtproto::ClientConfig cfg = mtproto::production_config(app->api_id, app->api_hash);
  if (Error err = mtproto::apply_development_settings(cfg, env_setting("ZOF_TG_ADDR"), env_setting("ZOF_TG_PUBLIC_KEY")); err.is_error())
    fatal(err.text());
  auto host = web::parse_listen_host(env_setting("ZOF_HOST").value_or(""));
  if (!host) fatal("ZOF_HOST must be an IPv4 address, an IPv6 address in brackets or localhost");
  // Before any traffic: a way to Telegram that cannot work ends zof here.
  auto reach = mtproto::parse_reach_settings(env_setting("ZOF_PROXY"), env_setting("ZOF_TG_TRANSPORT"),
                                             env_setting("ZOF_TG_IPV6"));
  if (!reach) fatal(reach.error().text());
  cfg.reach = std::move(*reach);
  if (cfg.reach.proxy.enabled()) log_line("reaching Telegram through " + cfg.reach.proxy.describe());

  // No other zof may be using the session file: this is settled before the
  // file is read and before anything goes out on the network.
  if (Error err = session::hold_session_lock(kSessionFile); err.is_error()) fatal(err.text());

  asio::io_context ioc(1);
  // The file is written on a thread of its own: its fsyncs never hold up the
  // event loop that serves every request.
  auto store = std::make_shared<BackgroundSessionStore>(std::make_shared<JsonSessionStore>(kSessionFile));
  // The handle lives for the whole process; it is never destroyed.
  g_client = new mtproto::Client(ioc.get_executor(), std::move(cfg), store);

  start_operator_features(ioc.get_executor(), *g_client);

  AppSettings settings = std::move(*app);
  mtproto::Client::ReadyCallback ready = [settings, store, host = *host, budget = *body_budget](Context::Ptr run_ctx) {
    return on_ready(*g_client, store, settings, host, budget, std::move(run_ctx));
  };

  std::optional<Error> outcome;
  asio::co_spawn(ioc, g_client->run(Context::background(), std::move(ready)),
                 [&](const std::exception_ptr& ep, Error err) {
                   if (ep) err = escaped_error("client run", ep);
                   outcome = std::move(err);
                   if (!outcome->is_error() || !metrics::registry().logged_in.load()) {
                     ioc.stop();
                     return;
                   }
                   // The run ended while serving: the requests that met its
                   // cause get their replies, and /healthz says why, for a
                   // moment before the process ends.
                   auto grace = std::make_shared<asio::steady_timer>(ioc, kEndGrace);
                   grace->async_wait([grace, &ioc](boost::system::error_code) { ioc.stop(); });
                 });
  ioc.run();
  // A store already handed to the worker (the session that began just
  // before a failed login, say) still reaches the file.
  store->drain();
  if (outcome && outcome->is_error()) fatal(outcome->text());
}

}  // namespace zof::app
