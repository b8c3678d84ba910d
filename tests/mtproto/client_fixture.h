// What the tests of the whole client share: the fake Telegram server on
// loopback, in-process on the test's io_context, with one account whose
// home is DC 4 (so that a login there migrates from DC 2); the client
// settings that reach it; and a run that only connects, for the tests that
// watch a client keep trying.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fake_telegram.h"
#include "mtproto/client.h"
#include "mtproto/settings.h"

namespace zof::mtproto::clienttest {

inline constexpr const char* kFixture = R"({
  "dcs": [1, 2, 4],
  "accounts": [{"phone": "15550004444", "code": "44444", "user_id": 101, "home_dc": 4}],
  "users": [{"id": 101, "access_hash": 6, "first_name": "Dan", "phone": "15550004444"}]
})";
inline constexpr int32_t kApiId = 12345;
inline constexpr const char* kApiHash = "0123456789abcdef0123456789abcdef";

// auth.sendCode for `phone`, with the test application's id and hash.
inline tl::ObjPtr send_code(const std::string& phone) {
  auto q = tl::Object::make("auth.sendCode");
  q->set("phone_number", phone);
  q->set("api_id", kApiId);
  q->set("api_hash", std::string(kApiHash));
  q->set("settings", tl::ObjPtr(tl::Object::make("codeSettings")));
  return q;
}

// A test with the fake server of kFixture started before it and stopped
// after it.
class FakeTelegramTest : public ::testing::Test {
 protected:
  void SetUp() override { start_server(); }
  void TearDown() override {
    if (tg_) tg_->stop();
    io_.run_for(std::chrono::milliseconds(50));
  }

  // A new fake server in tg_: on `ports` (none given: free ones), keeping
  // its keys in `state_file` when one is named.
  void start_server(std::map<int32_t, uint16_t> ports = {}, const std::string& state_file = "") {
    auto fx = fake::parse_fixture(kFixture);
    ASSERT_TRUE(fx.ok()) << fx.error().text();
    tg_ = std::make_unique<fake::FakeTelegram>(io_.get_executor(), *fx, fake::FakeTelegram::test_key());
    if (!state_file.empty()) {
      ASSERT_FALSE(tg_->keep_state_in(state_file).is_error());
    }
    ASSERT_FALSE(tg_->start("127.0.0.1", std::move(ports)).is_error());
  }

  // Client settings that reach tg_ and trust its key.
  ClientConfig server_config() const {
    ClientConfig c;
    c.api_id = kApiId;
    c.api_hash = kApiHash;
    c.dc_addrs = *parse_dc_addrs(tg_->addr_setting());
    c.server_keys = {fake::FakeTelegram::test_key().public_key()};
    c.device_model = "test-device";
    return c;
  }

  // Starts `client` with a ready callback that does nothing, so that the
  // run only connects (and keeps trying) until `ctx` is cancelled; `result`
  // gets the run's error when it ends. Both must outlive the run.
  void start_idle_run(Client& client, Context::Ptr ctx, std::optional<Error>& result) {
    boost::asio::co_spawn(
        io_,
        [&client, ctx, &result]() -> boost::asio::awaitable<void> {
          result = co_await client.run(ctx, [](Context::Ptr) -> boost::asio::awaitable<Error> { co_return Error{}; });
        },
        boost::asio::detached);
  }

  // Cancels `ctx` and runs the io_context until `result` is set, for 2 s at
  // the most.
  void cancel_run(const Context::Ptr& ctx, const std::optional<Error>& result) {
    ctx->cancel();
    for (int i = 0; i < 100 && !result; ++i) io_.run_one_for(std::chrono::milliseconds(20));
  }

  boost::asio::io_context io_;
  std::unique_ptr<fake::FakeTelegram> tg_;
};

}  // namespace zof::mtproto::clienttest
