// The search layer against the fake Telegram server, through a real MTProto
// client logged in with the fixture's account.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/async.h"
#include "support/sleep.h"
#include "fake_telegram/fake_telegram.h"
#include "mtproto/client.h"
#include "mtproto/settings.h"
#include "search/search.h"

namespace zof::search {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Messages 1, 4, 5, 6 and 7 of "news" all hold "pan", but only 1, 4 and 7 hold "http" in lower
// case; 2 and 3 carry no text. Tests count on these exact ids, texts and dates. The url entity of
// message 4 starts at 6, after "pan x ", and spans the 22 characters of its link. The gap between
// 100 ms for "quick" and 1500 ms for the slow channels fixes the order in which the concurrent
// tests see tasks end.
constexpr const char* kFixture = R"({
  "dcs": [1, 2, 3],
  "accounts": [{"phone": "15550001111", "code": "22222", "user_id": 100, "home_dc": 2}],
  "users": [
    {"id": 100, "access_hash": 5, "first_name": "Ann", "username": "ann", "phone": "15550001111"},
    {"id": 200, "access_hash": 8, "first_name": "Bea", "username": "bea", "phone": "15550002222"}
  ],
  "contacts": {"15550001111": [200]},
  "chats": [{"id": 55, "title": "Group", "username": "grp"}],
  "channels": [
    {"id": 1001, "access_hash": 777, "username": "news", "title": "News",
     "messages": [
       {"id": 1, "date": 1700000000, "text": "pan see https://a.example"},
       {"id": 2, "service": true},
       {"id": 3, "empty": true},
       {"id": 4, "date": 1700000100, "text": "pan x https://b.example/page", "media": "webpage",
        "entities": [{"type": "url", "offset": 6, "length": 22}], "reactions": true},
       {"id": 5, "date": 1700000200, "text": "pan no link here"},
       {"id": 6, "date": 1700000300, "text": "pan HTTP in capitals only"},
       {"id": 7, "date": 1700000400, "text": "pan xhttpx"}
     ]},
    {"id": 1100, "access_hash": 1, "username": "quick", "title": "Q", "latency_ms": 100,
     "messages": [{"id": 1, "date": 1, "text": "http"}]},
    {"id": 1101, "access_hash": 1, "username": "slow1", "title": "S", "latency_ms": 1500, "messages": []},
    {"id": 1102, "access_hash": 1, "username": "slow2", "title": "S", "latency_ms": 1500, "messages": []},
    {"id": 1103, "access_hash": 1, "username": "slow3", "title": "S", "latency_ms": 1500, "messages": []},
    {"id": 1104, "access_hash": 1, "username": "slow4", "title": "S", "latency_ms": 1500, "messages": []},
    {"id": 1105, "access_hash": 1, "username": "slow5", "title": "S", "latency_ms": 1500, "messages": []},
    {"id": 1106, "access_hash": 1, "username": "slow6", "title": "S", "latency_ms": 1500, "messages": []},
    {"id": 1107, "access_hash": 1, "username": "slow7", "title": "S", "latency_ms": 1500, "messages": []},
    {"id": 1108, "access_hash": 1, "username": "slow8", "title": "S", "latency_ms": 1500, "messages": []},
    {"id": 1109, "access_hash": 1, "username": "slow9", "title": "S", "latency_ms": 1500, "messages": []},
    {"id": 1110, "access_hash": 1, "username": "slow10", "title": "S", "latency_ms": 1500, "messages": []},
    {"id": 1111, "access_hash": 1, "username": "slow11", "title": "S", "latency_ms": 1500, "messages": []},
    {"id": 1112, "access_hash": 1, "username": "slow12", "title": "S", "latency_ms": 1500, "messages": []}
  ]
})";

// Keeps nothing, so each client starts without a session and has to go through the login below.
class MemoryStore : public mtproto::SessionStore {
 public:
  // A successful Result around an empty optional: having no stored session is reported as a normal
  // answer, not as an error.
  Result<std::optional<mtproto::StoredSession>> load() override { return std::optional<mtproto::StoredSession>(); }
  Error store(const mtproto::StoredSession&, const tl::Object&) override { return {}; }
};

// One fake server and one logged-in client per test; the test body runs as
// a coroutine once the login has completed.
class SearchFakeTest : public ::testing::Test {
 protected:
  using Body = std::function<asio::awaitable<void>()>;

  // A failed ASSERT leaves SetUp early, with `client` and perhaps `fake` still null. GoogleTest
  // then skips the test body but still runs TearDown.
  void SetUp() override {
    auto fixture = fake::parse_fixture(kFixture);
    ASSERT_TRUE(fixture.ok()) << fixture.error().text();
    fake = std::make_unique<fake::FakeTelegram>(io.get_executor(), *fixture, fake::FakeTelegram::test_key());
    ASSERT_FALSE(fake->start().is_error()) << "fake server start";
    mtproto::ClientConfig cfg;
    cfg.api_id = 12345;
    cfg.api_hash = "0123456789abcdef0123456789abcdef";
    auto addrs = mtproto::parse_dc_addrs(fake->addr_setting());
    ASSERT_TRUE(addrs.ok()) << addrs.error().text();
    cfg.dc_addrs = *addrs;
    // The client is given the public half of the same key the fake server was built with; the two
    // must match for the client to accept this server.
    cfg.server_keys = {fake::FakeTelegram::test_key().public_key()};
    cfg.device_model = "search-test";
    client = std::make_unique<mtproto::Client>(io.get_executor(), cfg, std::make_shared<MemoryStore>());
  }

  // The client goes first, while the server it is connected to is still up. `fake` is null if the
  // fixture failed to parse, hence the check.
  void TearDown() override {
    client.reset();
    if (fake) fake->stop();
  }

  static asio::awaitable<Error> login(mtproto::Api& api, Context::Ptr ctx) {
    auto send = tl::Object::make("auth.sendCode");
    send->set("phone_number", "15550001111")
        .set("api_id", int32_t{12345})
        .set("api_hash", "0123456789abcdef0123456789abcdef")
        .set("settings", tl::ObjPtr(tl::Object::make("codeSettings")));
    auto sent = co_await mtproto::invoke(api, ctx, send);
    if (!sent) co_return sent.error().wrap("send code");
    const tl::Object* s = tl::as_obj(*sent);
    if (!s) co_return Error::msg("send code: no object");
    auto in = tl::Object::make("auth.signIn");
    in->set("phone_number", "15550001111").set("phone_code_hash", s->str("phone_code_hash")).set("phone_code", "22222");
    auto signed_in = co_await mtproto::invoke(api, ctx, in);
    if (!signed_in) co_return signed_in.error().wrap("sign in");
    co_return Error();
  }

  // Logs in, runs `body`, then ends the client's run.
  void run_with_client(Body body) {
    // Governs the client's whole run and is cancelled only by the guard timer. The contexts from
    // request_context are separate, so a request's deadline does not end the connection.
    auto run_ctx = Context::with_cancel(Context::background());
    std::optional<Error> run_err;
    bool body_done = false;
    // Handed to the client's run as its callback. It captures this function's locals by reference,
    // so the function must not return while the run is going on; the loop below sees to that.
    auto ready = [&](Context::Ptr ctx) -> asio::awaitable<Error> {
      if (auto err = co_await login(*client, ctx); err.is_error()) co_return err.wrap("login");
      // Drops the calls made by the login, so the counts checked in the tests cover only what the
      // body sent.
      fake->clear_calls();
      co_await body();
      // Reached also when the body leaves early with co_return; it stays false if the login fails.
      body_done = true;
      co_return Error();
    };
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { run_err = co_await client->run(run_ctx, ready); }, asio::detached);
    // The whole test must finish well within this guard.
    asio::steady_timer guard(io, 30s);
    // Cancelling the timer also completes this wait, but with an error code; only a real expiry
    // cancels the run.
    guard.async_wait([&](boost::system::error_code ec) {
      if (!ec) run_ctx->cancel();
    });
    // Handles one event at a time and stops as soon as the run's result is there, since a plain
    // run() would also wait for the 30 s timer. A zero from run_one means no work is left, and the
    // check below then reports the missing result.
    while (!run_err && io.run_one()) {
    }
    guard.cancel();
    // Must come before the dereference on the next line. An ASSERT leaves only this helper, so the
    // calling test carries on with its own checks.
    ASSERT_TRUE(run_err.has_value());
    EXPECT_FALSE(run_err->is_error()) << run_err->text();
    EXPECT_TRUE(body_done);
  }

  // The deadline starts counting at this call, so tests make the context inside the body, after
  // the login. The default stays below the 30 s guard.
  Context::Ptr request_context(std::chrono::milliseconds timeout = 10s) {
    return Context::with_timeout(io.get_executor(), Context::background(), timeout);
  }

  // Returns the requests of one method in the order the server recorded them, counted from the
  // clear after login.
  std::vector<tl::ObjPtr> recorded(std::string_view method) const {
    std::vector<tl::ObjPtr> out;
    for (const auto& c : fake->calls()) {
      if (c.method == method) out.push_back(c.request);
    }
    return out;
  }

  // Declared first so that it is destroyed last: the server and the client both hold its executor.
  asio::io_context io;
  std::unique_ptr<fake::FakeTelegram> fake;
  std::unique_ptr<mtproto::Client> client;
};

TEST_F(SearchFakeTest, EveryFormOfOneUsernameFindsTheSameMessages) {
  const std::vector<std::string> forms = {
      "news", "@news", "  news\t", "t.me/news", "t.me/news/", "https://www.t.me/news/4",
      "telegram.me/news", "telegram.dog/news", "tg:resolve?domain=news", "tg://resolve?domain=news"};
  run_with_client([&]() -> asio::awaitable<void> {
    for (const auto& ref : forms) {
      ChannelResolver resolver(*client);  // one request each
      auto ctx = request_context();
      auto r = co_await searchMessageInChannel(ctx, resolver, ref, "pan", 100);
      // EXPECT with an explicit way out is used inside the coroutines because ASSERT expands to a
      // plain return, which a coroutine may not contain.
      EXPECT_TRUE(r.ok()) << ref << ": " << r.error().text();
      if (!r.ok()) continue;
      std::vector<int32_t> ids;
      for (const auto& m : *r) {
        ids.push_back(m.ID);
        // The result carries the reference exactly as the caller wrote it, spaces and all, not the
        // cleaned username.
        EXPECT_EQ(m.Channel, ref);
      }
      // Newest first. The query matches 7, 6, 5, 4 and 1; 5 has no link and 6 has only "HTTP" in
      // capitals, so both drop out.
      EXPECT_EQ(ids, (std::vector<int32_t>{7, 4, 1})) << ref;
    }
  });
  // A new resolver per form has nothing remembered, so each form costs one lookup and one search.
  EXPECT_EQ(fake->count("contacts.resolveUsername"), forms.size());
  EXPECT_EQ(fake->count("messages.search"), forms.size());
}

TEST_F(SearchFakeTest, KeepsOnlyLinkMessagesWithTheirFields) {
  run_with_client([&]() -> asio::awaitable<void> {
    ChannelResolver resolver(*client);
    auto ctx = request_context();
    auto r = co_await searchMessageInChannel(ctx, resolver, "news", "pan", 100);
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (!r.ok()) co_return;
    EXPECT_EQ(r->size(), 3u);
    if (r->size() != 3u) co_return;
    EXPECT_EQ((*r)[0].ID, 7);
    // The link test is a plain substring match: "http" inside a word is enough, with no URL or
    // entity needed.
    EXPECT_EQ((*r)[0].Content, "pan xhttpx");
    EXPECT_EQ((*r)[0].Time, 1700000400);
    EXPECT_EQ((*r)[1].ID, 4);
    EXPECT_EQ((*r)[1].Content, "pan x https://b.example/page");
    EXPECT_EQ((*r)[2].Content, "pan see https://a.example");
  });
}

TEST_F(SearchFakeTest, FailuresWithTheirTexts) {
  struct Case {
    std::string ref, want;
  };
  // Two kinds of text. "X is not a channel" means the lookup worked but found a group or a user,
  // as with the phone number of contact 200. "failed to resolve channel X: cause" means the lookup
  // itself failed. X is always the reference as typed. Positions count from zero: in "a__b" the
  // second underscore is at 2, and in "T.me/news" the dot is at 1, because the capital T keeps it
  // from being taken as a link.
  const std::vector<Case> cases = {
      {"grp", "grp is not a channel"},
      {"@ann", "@ann is not a channel"},
      {"+1 (555) 000-2222", "+1 (555) 000-2222 is not a channel"},
      {"+1 555 000 9999", R"(failed to resolve channel +1 555 000 9999: can't resolve phone "15550009999")"},
      {"nobody", "failed to resolve channel nobody: resolve: rpc error code 400: USERNAME_NOT_OCCUPIED"},
      {"http://t.me/news", "failed to resolve channel http://t.me/news: validate domain: unexpected : at 4"},
      {"T.me/news", "failed to resolve channel T.me/news: validate domain: unexpected . at 1"},
      {"t.me/joinchat/AbC", R"(failed to resolve channel t.me/joinchat/AbC: unexpected deeplink type "join")"},
      {"t.me/+AbC", R"(failed to resolve channel t.me/+AbC: unexpected deeplink type "join")"},
      {"https://example.com/news", R"(failed to resolve channel https://example.com/news: invalid domain "https://example.com/news")"},
      {"t.me", R"(failed to resolve channel t.me: unsupported deeplink "https://t.me")"},
      {"tg://resolve", R"(failed to resolve channel tg://resolve: should have "domain" query parameter)"},
      {"https://t.me/_news", "failed to resolve channel https://t.me/_news: must start with lower letter"},
      {"a__b", "failed to resolve channel a__b: validate domain: unexpected _ at 2"},
      {"news_", "failed to resolve channel news_: validate domain: must not end with '_'"},
      {"", "failed to resolve channel : validate domain: is empty"},
      {std::string(33, 'a'), "failed to resolve channel " + std::string(33, 'a') + ": validate domain: is too big"},
  };
  run_with_client([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      ChannelResolver resolver(*client);
      auto ctx = request_context();
      auto r = co_await searchMessageInChannel(ctx, resolver, c.ref, "pan", 100);
      EXPECT_FALSE(r.ok()) << c.ref;
      EXPECT_EQ(r.error().text(), c.want);
    }
  });
  // Each case fails before any search is sent.
  EXPECT_EQ(fake->count("messages.search"), 0u);
  // One for each of the two phone references, since each case has its own resolver.
  EXPECT_EQ(fake->count("contacts.getContacts"), 2u);
}

TEST_F(SearchFakeTest, LimitZeroAndEmptyQuerySentAsTheyAre) {
  run_with_client([&]() -> asio::awaitable<void> {
    ChannelResolver resolver(*client);
    auto ctx = request_context();
    auto r = co_await searchMessageInChannel(ctx, resolver, "news", "", 0);
    EXPECT_TRUE(r.ok()) << r.error().text();
  });
  // The requests are inspected after the run, where ASSERT may be used again.
  auto searches = recorded("messages.search");
  ASSERT_EQ(searches.size(), 1u);
  const tl::Object& q = *searches[0];
  EXPECT_EQ(q.str("q"), "");
  EXPECT_EQ(q.i32("limit"), 0);
  // Zero flags mean that no optional field is marked as present in the request.
  EXPECT_EQ(q.i32("flags"), 0);
  EXPECT_EQ(q.obj("peer")->name(), "inputPeerChannel");
  // Id and access hash are those of "news" in the fixture, so the peer was built from the lookup's
  // answer.
  EXPECT_EQ(q.obj("peer")->i64("channel_id"), 1001);
  EXPECT_EQ(q.obj("peer")->i64("access_hash"), 777);
  EXPECT_EQ(q.obj("filter")->name(), "inputMessagesFilterEmpty");
  for (auto f : {"min_date", "max_date", "offset_id", "add_offset", "max_id", "min_id"}) EXPECT_EQ(q.i32(f), 0) << f;
  EXPECT_EQ(q.i64("hash"), 0);
}

TEST_F(SearchFakeTest, OneLookupForANameUsedTwiceInARequest) {
  run_with_client([&]() -> asio::awaitable<void> {
    auto ctx = request_context();
    auto resolver = std::make_shared<ChannelResolver>(*client);
    std::vector<std::string> errors;
    size_t found = 0;
    std::vector<std::string> refs = {"news", "@news", "t.me/news"};
    // The resolver and the context are captured by value so that each task's body shares their
    // ownership; the counters are captured by reference. No lock is needed, as one thread drives
    // the io_context.
    TaskBody body = [&, resolver, ctx](std::string ref) -> asio::awaitable<void> {
      auto r = co_await searchMessageInChannel(ctx, *resolver, ref, "pan", 10);
      if (r.ok()) found += r->size();
      else errors.push_back(r.error().text());
    };
    bool ctx_first = co_await fanOutChannels(ctx, refs, body);
    EXPECT_FALSE(ctx_first);
    EXPECT_TRUE(errors.empty());
    // Three references with the same three link messages each.
    EXPECT_EQ(found, 9u);
  });
  // The resolver keys its answers on the cleaned username, so three spellings started together
  // share one lookup, while each still does its own search.
  EXPECT_EQ(fake->count("contacts.resolveUsername"), 1u);
  EXPECT_EQ(fake->count("messages.search"), 3u);
}

TEST_F(SearchFakeTest, FailedLookupIsAskedAgain) {
  run_with_client([&]() -> asio::awaitable<void> {
    auto ctx = request_context();
    ChannelResolver resolver(*client);
    for (int i = 0; i < 2; ++i) {
      auto r = co_await searchMessageInChannel(ctx, resolver, "nobody", "pan", 10);
      EXPECT_EQ(r.error().text(), "failed to resolve channel nobody: resolve: rpc error code 400: USERNAME_NOT_OCCUPIED");
    }
    auto phone = co_await searchMessageInChannel(ctx, resolver, "+15550002222", "pan", 10);
    // Overwrites the first answer. The same number without the plus sign must hit the entry that
    // the first call left.
    phone = co_await searchMessageInChannel(ctx, resolver, "15550002222", "pan", 10);
    EXPECT_EQ(phone.error().text(), "15550002222 is not a channel");
  });
  // A failed lookup is not remembered, so the second attempt asks the server again.
  EXPECT_EQ(fake->count("contacts.resolveUsername"), 2u);
  EXPECT_EQ(fake->count("contacts.getContacts"), 1u) << "the phone's answer was kept";
}

TEST_F(SearchFakeTest, SevenSlowReferencesStartFiveThenOneAsOneEnds) {
  // Filled by the tasks in the order they really start and end, which is what the test compares.
  std::vector<std::string> events;
  run_with_client([&]() -> asio::awaitable<void> {
    auto ctx = request_context(20s);
    auto resolver = std::make_shared<ChannelResolver>(*client);
    std::vector<std::string> refs = {"quick", "slow1", "slow2", "slow3", "slow4", "slow5", "slow6"};
    TaskBody body = [&, resolver, ctx](std::string ref) -> asio::awaitable<void> {
      events.push_back("start " + ref);
      auto r = co_await searchMessageInChannel(ctx, *resolver, ref, "", 10);
      events.push_back((r.ok() ? "end " : "fail ") + ref);
    };
    bool ctx_first = co_await fanOutChannels(ctx, refs, body);
    EXPECT_FALSE(ctx_first);
  });
  // Seven starts and seven ends.
  ASSERT_EQ(events.size(), 14u);
  // Only the first seven events are compared. Five tasks start at once; "quick" answers after 100
  // ms and frees a place for slow5, while slow1 to slow4 still wait out their 1500 ms. How the
  // later ends interleave is left open.
  std::vector<std::string> first(events.begin(), events.begin() + 7);
  EXPECT_EQ(first, (std::vector<std::string>{"start quick", "start slow1", "start slow2", "start slow3", "start slow4",
                                             "end quick", "start slow5"}));
  EXPECT_EQ(fake->count("messages.search"), 7u);
}

TEST_F(SearchFakeTest, TwelveReferencesSlowerThanTheDeadline) {
  struct Outcome {
    std::string ref, err;
  };
  // Lives outside the body because tasks may still append to it after fanOutChannels has returned.
  std::vector<Outcome> outcomes;
  std::optional<bool> ctx_first;
  size_t recorded_when_answered = 0;
  run_with_client([&]() -> asio::awaitable<void> {
    // Far shorter than the 1500 ms latency, so the first five searches cannot be answered in time.
    auto ctx = request_context(300ms);
    auto resolver = std::make_shared<ChannelResolver>(*client);
    std::vector<std::string> refs;
    for (int i = 1; i <= 12; ++i) refs.push_back("slow" + std::to_string(i));
    TaskBody body = [&, resolver, ctx](std::string ref) -> asio::awaitable<void> {
      auto r = co_await searchMessageInChannel(ctx, *resolver, ref, "", 10);
      outcomes.push_back({ref, r.ok() ? "" : r.error().text()});
    };
    ctx_first = co_await fanOutChannels(ctx, refs, body);
    // Taken at once, before the sleep below lets the remaining tasks add their outcomes.
    recorded_when_answered = outcomes.size();
    ctx->cancel();  // as the endpoint does when it returns
    // Let any task still running finish before the client's run ends.
    co_await sleep_for(Context::background(), 200ms);
  });
  ASSERT_TRUE(ctx_first.has_value());
  // True tells the caller that the context ended before all tasks had finished.
  EXPECT_TRUE(*ctx_first);
  // The five that ran into the deadline had recorded before the answer; of
  // the seven dispatched after it, the ones that had not yet run are lost
  // to the response but still end and record.
  EXPECT_GE(recorded_when_answered, 5u);
  ASSERT_EQ(outcomes.size(), 12u);
  for (const auto& o : outcomes) {
    // Skips the four letters of "slow", so "slow12" gives 12.
    int n = std::stoi(o.ref.substr(4));
    // slow1 to slow5 held the five places and were cut off in the middle of a search, so their
    // error names that step. The others met an expired context before searching and report the
    // bare error.
    if (n <= 5) {
      EXPECT_EQ(o.err, "search failed in " + o.ref + ": context deadline exceeded") << o.ref;
    } else {
      EXPECT_EQ(o.err, "context deadline exceeded") << o.ref;
    }
  }
  EXPECT_EQ(fake->count("messages.search"), 5u) << "tasks started after the deadline call nothing";
}

TEST_F(SearchFakeTest, EmptyListReturnsAtOnce) {
  run_with_client([&]() -> asio::awaitable<void> {
    bool called = false;
    std::vector<std::string> none;
    // Must never run; it only records that it was called.
    TaskBody body = [&](std::string) -> asio::awaitable<void> {
      called = true;
      co_return;
    };
    auto ctx = request_context();
    bool ctx_first = co_await fanOutChannels(ctx, none, body);
    EXPECT_FALSE(ctx_first);
    EXPECT_FALSE(called);
  });
  // No request of any kind, lookups included; the login's own calls were cleared before the body
  // began.
  EXPECT_EQ(fake->calls().size(), 0u);
}

}  // namespace
}  // namespace zof::search
