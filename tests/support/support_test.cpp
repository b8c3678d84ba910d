// The shared test helpers: the coroutine runner's bound and the scripted API.
#include <chrono>
#include <stdexcept>
#include <string>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/run_coroutine.h"
#include "support/scripted_api.h"

namespace zof::testsupport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<int> forty_two() { co_return 42; }

TEST(RunCoroutine, GivesTheResultOrRethrows) {
  EXPECT_EQ(run_coroutine(forty_two()), 42);
  bool ran = false;
  run_coroutine([&]() -> asio::awaitable<void> {
    ran = co_await forty_two() == 42;
  }());
  EXPECT_TRUE(ran);
  EXPECT_THROW(run_coroutine([]() -> asio::awaitable<int> {
                 throw std::logic_error("broken");
                 co_return 0;
               }()),
               std::logic_error);
}

// A coroutine that never ends fails the run instead of hanging it.
TEST(RunCoroutine, AHungCoroutineThrows) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>()> body;
    std::string want;
  } cases[] = {
      {"waits on a slot nobody fills",
       []() -> asio::awaitable<void> {
         Slot<int> never(co_await asio::this_coro::executor);
         co_await never.take();
       },
       "the coroutine did not end within 50 ms"},
      {"sleeps past the bound",
       []() -> asio::awaitable<void> {
         asio::steady_timer t(co_await asio::this_coro::executor, 1h);
         co_await t.async_wait(asio::use_awaitable);
       },
       "the coroutine did not end within 50 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run_coroutine(c.body(), 50ms);
      ADD_FAILURE() << "no error";
    } catch (const CoroutineHung& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

// On a shared io_context kept busy by other work, the run ends with the
// coroutine, and the context can run again afterwards.
TEST(RunCoroutine, SharedContextWithOtherWork) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_coroutine(io, forty_two(), 60s), 42);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the run waited for the other work";
  io.stop();
  EXPECT_EQ(run_coroutine(io, forty_two()), 42);
}

tl::Value sentCode(const char* hash) {
  auto type = tl::Object::make("auth.sentCodeTypeSms");
  type->set("length", int32_t{5});
  auto sc = tl::Object::make("auth.sentCode");
  sc->set("type", tl::ObjPtr(type));
  sc->set("phone_code_hash", std::string(hash));
  return tl::Value(tl::ObjPtr(sc));
}

tl::ObjPtr sendCode() {
  auto r = tl::Object::make("auth.sendCode");
  r->set("phone_number", std::string("15550001111"));
  r->set("api_id", int32_t{1});
  r->set("api_hash", std::string("hash"));
  r->set("settings", tl::ObjPtr(tl::Object::make("codeSettings")));
  return r;
}

std::string hash_of(const Result<tl::Value>& r) {
  if (!r) return r.error().text();
  return std::get<tl::ObjPtr>(r->v)->str("phone_code_hash");
}

TEST(ScriptedApi, QueuedThenStandingAnswersAndTheRecord) {
  ScriptedApi api;
  api.queue("auth.sendCode", sentCode("first"));
  api.queue(sendCode()->id(), [](const tl::Object&) -> Result<tl::Value> { return Error::rpc(400, "PHONE_NUMBER_INVALID"); });
  api.always("auth.sendCode", sentCode("again"));
  auto ctx = Context::with_cancel(Context::background());
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(hash_of(run_coroutine(mtproto::invoke(api, ctx, sendCode()))));
  EXPECT_EQ(got, (std::vector<std::string>{"first", "rpc error code 400: PHONE_NUMBER_INVALID", "again", "again"}));
  EXPECT_EQ(api.count("auth.sendCode"), 4u);
  EXPECT_EQ(api.methods().front(), "auth.sendCode");
  EXPECT_EQ(api.calls.back().ctx, ctx);
}

TEST(ScriptedApi, UnscriptedCallFailsTheTest) {
  ScriptedApi api;
  Result<tl::Value> r = tl::Value();
  EXPECT_NONFATAL_FAILURE(r = run_coroutine(mtproto::invoke(api, Context::background(), sendCode())),
                          "unexpected call auth.sendCode");
  EXPECT_EQ(hash_of(r), "rpc error code 400: METHOD_INVALID");
  api.unexpected_fails = false;
  EXPECT_EQ(hash_of(run_coroutine(mtproto::invoke(api, Context::background(), sendCode()))), "rpc error code 400: METHOD_INVALID");
}

TEST(ScriptedApi, RoundTripAppliesDecodeOptions) {
  ScriptedApi api;
  api.always("auth.sendCode", sentCode("h"));
  tl::DecodeOptions opts;
  opts.skip_types = {"auth.SentCodeType"};
  auto r = run_coroutine(mtproto::invoke(api, Context::background(), sendCode(), &opts));
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto& obj = *std::get<tl::ObjPtr>(r->v);
  EXPECT_EQ(obj.str("phone_code_hash"), "h");
  EXPECT_FALSE(obj.has("type")) << "the skipped field was decoded";
  auto raw = run_coroutine(api.call(Context::background(), *mtproto::encode_request(*sendCode())));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, *tl::encode(*std::get<tl::ObjPtr>(sentCode("h").v)));
}

// Held calls wait for release(), or end with their context.
TEST(ScriptedApi, HeldCallsEndOnReleaseOrContextEnd) {
  asio::io_context io;
  ScriptedApi api;
  api.always("auth.sendCode", sentCode("h"));
  api.hold = true;
  auto gone = Context::with_cancel(Context::background());
  std::string released, cancelled;
  auto both = [&]() -> asio::awaitable<void> {
    auto a = [&]() -> asio::awaitable<void> {
      released = hash_of(co_await mtproto::invoke(api, Context::background(), sendCode()));
    };
    auto b = [&]() -> asio::awaitable<void> { cancelled = hash_of(co_await mtproto::invoke(api, gone, sendCode())); };
    asio::co_spawn(io, a(), asio::detached);
    asio::co_spawn(io, b(), asio::detached);
    asio::steady_timer t(io, 10ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_TRUE(released.empty() && cancelled.empty()) << "a held call ended early";
    gone->cancel();
    api.release();
    t.expires_after(10ms);
    co_await t.async_wait(asio::use_awaitable);
  };
  run_coroutine(io, both());
  EXPECT_EQ(released, "h");
  EXPECT_EQ(cancelled, "context canceled");
}

}  // namespace
}  // namespace zof::testsupport
