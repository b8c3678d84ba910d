// Calls through the client: refused at once during a flood wait, queued until
// a connection is ready, followed to another data centre when the account
// moves, cancelled when their caller gives up, and counted.
// https://core.telegram.org/api/errors#420-flood
// https://core.telegram.org/api/datacenter#user-migration
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/metrics.h"
#include "mtproto/client_impl.h"
#include "mtproto/rpc_policy.h"

namespace zof::mtproto {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
constexpr auto kMigrateTimeout = 15s;
}  // namespace

asio::awaitable<Result<SharedBytes>> Client::Impl::invoke(Context::Ptr ctx, EncodedCall request) {
  if (!request.function) co_return Error::msg("invoke: no request");
  if (ctx->done()) co_return ctx->err();
  if (ended) co_return Error::msg("client closed");
  // The query's bytes exist once while it waits: the registry and the
  // session it goes out on share them.
  const Session::Body body = std::make_shared<const Bytes>(encode_call(std::move(request.bytes)));

  int migrations = 0;
  bool init_again = false;  // the call is repeated with the connection set-up
  for (;;) {
    auto call = calls.add(body);
    if (conn_usable())
      calls.send(*call, conn->gen(), [this, init_again](const Session::Body& b) {
        return init_again ? conn->send_with_init(b) : conn->send(b);
      });
    Result<SharedBytes> r = co_await wait_or_end<SharedBytes>(ctx, call->answer);
    auto out_on = calls.remove(*call, conn ? conn->gen() : 0);
    if (!r.ok() && r.error().is_context_end() && ctx->done()) {
      // The caller gave up: forget the query and let the server drop its answer.
      if (out_on && conn && !conn->closed()) conn->cancel(*out_on);
      co_return r.error();
    }
    if (r.ok()) co_return std::move(*r);
    if (auto dc = migration_target(r.error(), migrations)) {
      ++migrations;
      if (Error e = co_await migrate(ctx, *dc); e.is_error()) co_return e;
      continue;
    }
    // Telegram has lost the session's set-up: it goes out again in front of
    // the call, which is repeated once; its caller sees only the repeat.
    if (!init_again && needs_init_again(r.error())) {
      init_again = true;
      continue;
    }
    // A session Telegram has ended ends the run; the call still gets its
    // error, as any other.
    if (authorized && is_session_ended(r.error())) end_run(session_ended_error(r.error()));
    co_return r.error();
  }
}

asio::awaitable<std::optional<Result<SharedBytes>>> Client::Impl::invoke_on_strand(std::shared_ptr<Impl> /*keep*/,
                                                                                   Context::Ptr ctx,
                                                                                   EncodedCall request) {
  // The name lives in the schema table, which outlives every call.
  const std::string_view method = request.function ? std::string_view(request.function->name) : std::string_view();
  // A method in a flood wait is refused here: sending it would only make the wait longer.
  if (auto refused = flood.check(method, FloodGuard::Clock::now())) {
    metrics::registry().call(method, metrics::CallResult::FloodRefused);
    co_return std::optional<Result<SharedBytes>>(std::move(*refused));
  }
  Result<SharedBytes> r = co_await invoke(std::move(ctx), std::move(request));
  static const Error kNone;
  account(method, r.ok() ? kNone : r.error());
  co_return std::optional<Result<SharedBytes>>(std::move(r));
}

// Counts a call's outcome and starts a flood wait when Telegram asks for one.
void Client::Impl::account(std::string_view method, const Error& e) {
  auto& reg = metrics::registry();
  if (!e.is_error()) {
    reg.call(method, metrics::CallResult::Ok);
    return;
  }
  if (const RpcError* rpc = e.rpc()) {
    reg.call(method, metrics::rpc_result(rpc->code));
    if (auto secs = flood.note(method, e, FloodGuard::Clock::now())) {
      metrics::add(reg.flood_waits_started);
      log_line("flood wait: " + std::string(method) + " refused for " + std::to_string(*secs) + " s (" + rpc->message() + ")");
    }
    return;
  }
  reg.call(method, e.is_context_end() ? metrics::CallResult::ContextEnd : metrics::CallResult::TransportError);
}

// Makes `dc` the primary data centre and waits until a connection there is ready.
asio::awaitable<Error> Client::Impl::migrate(Context::Ptr ctx, int32_t dc) {
  if (primary_dc != dc) {
    primary_dc = dc;
    backoff_timer.cancel();
    if (conn) conn->close(Error::msg("moving to DC " + std::to_string(dc)));
  }
  auto mctx = Context::with_timeout(strand, ctx, kMigrateTimeout);
  for (;;) {
    if (ended) co_return Error::msg("client closed");
    if (conn_usable() && conn->dc() == dc) co_return Error{};
    if (ctx->done()) co_return ctx->err();
    if (mctx->done()) co_return Error::msg("migrate to DC " + std::to_string(dc) + ": timed out");
    co_await changed.wait(mctx);
  }
}

// Every call runs on the client's strand.
asio::awaitable<std::optional<Result<SharedBytes>>> Client::Impl::spawn_on_strand(Context::Ptr ctx, EncodedCall request) {
  return asio::co_spawn(strand, invoke_on_strand(shared_from_this(), std::move(ctx), std::move(request)),
                        asio::use_awaitable);
}

asio::awaitable<Result<SharedBytes>> Client::call(Context::Ptr ctx, EncodedCall request) {
  auto r = co_await impl_->spawn_on_strand(std::move(ctx), std::move(request));
  co_return std::move(*r);
}

}  // namespace zof::mtproto
