/*
 * Brings the process up: reads settings from the environment, creates the one Telegram client,
 * logs in and then opens the web port. initClient builds everything on a local io_context and
 * blocks in its run() until the client's coroutine ends. The client calls onReady once connected;
 * it logs in, starts the web server and then waits for the run context to finish. g_client must be
 * set before the run starts, because both telegram() and the ready callback dereference it.
 */
#include "session/startup.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.h"
#include "base/log.h"
#include "mtproto/client.h"
#include "mtproto/settings.h"
#include "session/app_settings.h"
#include "session/auth.h"
#include "session/session_store.h"

#ifdef ZOF_HAVE_WEB
#include "web/server.h"
#else
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#endif

namespace zof::session {

namespace asio = boost::asio;

namespace {

// Written once before the run starts, only read afterwards.
mtproto::Client* g_client = nullptr;

// A variable set to the empty string counts as unset. The view points into the environment itself,
// so it holds only while that variable is not changed.
std::optional<std::string_view> envSetting(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string_view(v);
}

#ifndef ZOF_HAVE_WEB
// Until the web layer is linked in: listen on ZOF_PORT and answer every
// request with 404.
asio::awaitable<void> answerNotFound(asio::ip::tcp::socket sock) {
  boost::system::error_code ec;
  asio::streambuf buf(64 * 1024);
  for (;;) {
    size_t n = co_await asio::async_read_until(sock, buf, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Only the request just answered is dropped; bytes of a following request that arrived with it
    // stay in the buffer for the next turn.
    buf.consume(n);
    // Static because the write is asynchronous and needs the bytes until it completes.
    // Content-Length must match the body: "404 page not found" is 18 characters, and the line end
    // makes 19.
    static const std::string reply =
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\n\r\n404 page not found\n";
    co_await asio::async_write(sock, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

void startLeastWeb(asio::any_io_executor ex) {
  std::string port = "7856";
  if (auto p = envSetting("ZOF_PORT")) port = std::string(*p);
  boost::system::error_code ec;
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(ex);
  unsigned long n = std::strtoul(port.c_str(), nullptr, 10);
  asio::ip::tcp::endpoint ep(asio::ip::tcp::v4(), static_cast<unsigned short>(n));
  // Each step runs only if the one before succeeded, so the message below reports the first
  // failure and not a later consequence of it.
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fatal("listen tcp :" + port + ": " + ec.message());
  log_line("Server running on :" + port);
  asio::co_spawn(
      ex,
      [acceptor]() -> asio::awaitable<void> {
        for (;;) {
          boost::system::error_code aec;
          auto sock = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, aec));
          if (aec) continue;
          asio::co_spawn(acceptor->get_executor(), answerNotFound(std::move(sock)), asio::detached);
        }
      },
      asio::detached);
}
#endif

void startWebServer(asio::any_io_executor ex) {
#ifdef ZOF_HAVE_WEB
  web::startWeb(ex);
#else
  startLeastWeb(ex);
#endif
}

// Called once the first connection is ready.
// Parameters by value: the coroutine outlives its caller's frame.
asio::awaitable<Error> onReady(mtproto::Api& api, AppSettings app, Context::Ptr run_ctx) {
  static authHandler terminal;
  if (Error err = co_await loginIfNecessary(api, run_ctx, terminal, app)) co_return err;
  auto me = co_await self(api, run_ctx);
  if (!me) co_return me.error();
  const tl::Object& user = **me;
  log_line("Logged in as " + user.str("username") + " (" + user.str("phone") + ")");

  auto ex = co_await asio::this_coro::executor;
  // Started only after login and self() have succeeded, so the port does not open for a client
  // that is not logged in.
  startWebServer(ex);

  // Serve until the run is torn down.
  Slot<bool> ended(ex);
  auto reg = run_ctx->on_done([ended] { ended.set(true); });
  co_await ended.wait();
  co_return Error{};
}

}  // namespace

mtproto::Api& telegram() { return *g_client; }

void initClient() {
  auto app = appSettingsFromEnv();
  if (!app) fatal(app.error().text());

  mtproto::ClientConfig cfg = mtproto::production_config(app->api_id, app->api_hash);
  // Must come before the client is made, since cfg is moved into it.
  if (Error err = mtproto::apply_development_settings(cfg, envSetting("ZOF_TG_ADDR"), envSetting("ZOF_TG_PUBLIC_KEY")))
    fatal(err.text());

  // The hint 1 tells Asio that one thread runs this context, which is the thread calling run()
  // below.
  asio::io_context ioc(1);
  auto store = std::make_shared<JsonSessionStore>("session.json");
  // The handle lives for the whole process; it is never destroyed.
  g_client = new mtproto::Client(ioc.get_executor(), std::move(cfg), store);

  AppSettings settings = std::move(*app);
  mtproto::Client::ReadyCallback ready = [settings](Context::Ptr run_ctx) {
    return onReady(*g_client, settings, std::move(run_ctx));
  };

  std::optional<Error> outcome;
  asio::co_spawn(ioc, g_client->run(Context::background(), std::move(ready)),
                 [&](std::exception_ptr ep, Error err) {
                   if (ep) {
                     try {
                       std::rethrow_exception(ep);
                     } catch (const std::exception& e) {
                       err = Error::msg(e.what());
                     } catch (...) {
                       err = Error::msg("client run failed");
                     }
                   }
                   outcome = std::move(err);
                   // The web server's pending accept would keep run() from returning after the
                   // client has ended, so the context is stopped explicitly.
                   ioc.stop();
                 });
  ioc.run();
  // The outer test asks whether the run finished, the inner one whether it finished with an error.
  if (outcome && *outcome) fatal(outcome->text());
}

}  // namespace zof::session
