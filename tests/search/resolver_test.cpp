// The resolver and the channel search against a scripted Telegram API: every
// answer goes through the real TL encoder and decoder (with the decode
// options the caller passes), and calls can be held open to test sharing and
// context ends.
#include <deque>
#include <stdexcept>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/async.h"
#include "base/metrics.h"
#include "search/peer_cache.h"
#include "search/search.h"
#include "search/tl_fixtures.h"
#include "support/scripted_api.h"

namespace zof::search {
namespace {

namespace asio = boost::asio;
using namespace zof::search::testing;
using namespace std::chrono_literals;

// Starts a coroutine on the test's io_context and keeps its result.
template <class T>
struct Pending {
  // Stays empty until the coroutine has finished, so a test can tell a waiter that is still
  // suspended from one that has its answer.
  std::optional<T> value;
};

// Only queues the coroutine; nothing runs until the test calls io.run() or io.poll(). The functor
// is copied, but whatever it captured by reference must still exist when the coroutine uses it.
// The result is shared between caller and coroutine, so either may let go of it first. With
// asio::detached an exception is dropped, and shows up as a value that stays empty.
template <class T, class F>
std::shared_ptr<Pending<T>> spawn(asio::io_context& io, F f) {
  auto p = std::make_shared<Pending<T>>();
  asio::co_spawn(
      io, [p, f]() -> asio::awaitable<void> { p->value.emplace(co_await f()); }, asio::detached);
  return p;
}

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api.always("contacts.resolveUsername", [this](const tl::Object& req) -> Result<tl::Value> {
      const std::string& name = req.str("username");
      auto it = names.find(name);
      if (it == names.end()) return Error::rpc(400, "USERNAME_NOT_OCCUPIED");
      return tl::Value(it->second);
    });
    names["news"] = resolvedPeer(peer_obj("peerChannel", 1001), {chat_obj(9), channel_obj(1001, 777, "news")}, {});
    names["grp"] = resolvedPeer(peer_obj("peerChat", 55), {chat_obj(55)}, {});
    names["ann"] = resolvedPeer(peer_obj("peerUser", 100), {}, {user_obj(100, 5)});
    names["nohash"] = resolvedPeer(peer_obj("peerUser", 101), {}, {user_obj(101, 0)});
    names["lostchan"] = resolvedPeer(peer_obj("peerChannel", 7), {channel_forbidden_obj(7, 1), channel_obj(8, 1)}, {});
    names["lostchat"] = resolvedPeer(peer_obj("peerChat", 7), {chat_obj(8)}, {});
    names["lostuser"] = resolvedPeer(peer_obj("peerUser", 7), {}, {user_empty_obj(7)});
    api.always("contacts.getContacts", [](const tl::Object&) -> Result<tl::Value> {
      return tl::Value(contacts_obj({user_empty_obj(1), user_obj(200, 0), user_obj(201, 42, "15550001111"),
                          user_obj(202, 43, "15550001111")}));
    });
  }

  template <class T, class F>
  T run(F f) {
    // Runs until the io_context has no work left, which leaves it stopped. Without the restart()
    // that follows, the next run() in the same test would return at once and the new coroutine
    // would not start.
    auto p = spawn<T>(io, f);
    io.run();
    io.restart();
    EXPECT_TRUE(p->value.has_value());
    return std::move(*p->value);
  }

  Result<Peer> resolve(const std::string& ref, Context::Ptr ctx = nullptr) {
    if (!ctx) ctx = Context::with_cancel(Context::background());
    // ctx and ref are captured by value, as the functor is copied into the coroutine; the
    // reference capture reaches the fixture, which outlives the blocking run().
    return run<Result<Peer>>([&, ctx, ref] { return resolver.resolvePeer(ctx, ref); });
  }

  asio::io_context io;
  testsupport::ScriptedApi api;
  // Built without a process-wide cache, so repeated lookups in these tests can be saved only by
  // the resolver's own one. GoogleTest creates a new fixture for each test, so that cache starts
  // empty. api has to be declared first, since the constructor takes it.
  ChannelResolver resolver{api};
  std::map<std::string, tl::ObjPtr> names;
};

TEST_F(ResolverTest, PeersOfEachKind) {
  auto ch = resolve("news");
  ASSERT_TRUE(ch.ok()) << ch.error().text();
  EXPECT_EQ(ch->kind, Peer::Kind::Channel);
  EXPECT_EQ(ch->id, 1001);
  EXPECT_EQ(ch->access_hash, 777);

  auto chat = resolve("@grp");
  ASSERT_TRUE(chat.ok());
  EXPECT_EQ(chat->kind, Peer::Kind::Chat);
  EXPECT_EQ(chat->id, 55);

  auto user = resolve("t.me/ann");
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->kind, Peer::Kind::User);
  EXPECT_EQ(user->id, 100);
  EXPECT_EQ(user->access_hash, 5);

  // A user with access hash 0 is a valid result, not a failed lookup.
  auto nohash = resolve("nohash");
  ASSERT_TRUE(nohash.ok());
  EXPECT_EQ(nohash->access_hash, 0);

  // The lookup sends the username alone, with no referer.
  ASSERT_FALSE(api.calls.empty());
  // "news" was the first reference resolved above, so its request is at the front of the recorded
  // calls.
  const auto& req = *api.calls.front().request;
  EXPECT_EQ(req.name(), "contacts.resolveUsername");
  EXPECT_EQ(req.str("username"), "news");
  EXPECT_FALSE(req.has("referer"));
}

// Just the RPC failure gets the "resolve: " prefix. An answer that lacks its own peer, or a name
// that breaks the rules, is reported with its bare text.
TEST_F(ResolverTest, LookupFailures) {
  struct Case {
    std::string ref, want;
  } cases[] = {
      {"nobody", "resolve: rpc error code 400: USERNAME_NOT_OCCUPIED"},
      {"lostchan", "channel 7 not found"},
      {"lostchat", "chat 7 not found"},
      {"lostuser", "user 7 not found"},
      {"ne__ws", "validate domain: unexpected _ at 3"},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.ref);
    ASSERT_FALSE(r.ok()) << c.ref;
    EXPECT_EQ(r.error().text(), c.want);
  }
  // Five cases give four calls, because "ne__ws" is refused by the parser.
  EXPECT_EQ(api.count("contacts.resolveUsername"), 4u) << "a name that fails the check is never looked up";
}

// Six spellings lead to one call, so the cache key has to be the parsed name and not the text of
// the reference.
TEST_F(ResolverTest, CacheSharesOneLookupAcrossForms) {
  for (auto ref : {"news", "@news", " news ", "t.me/news/", "https://www.t.me/news/5", "tg:resolve?domain=news"}) {
    auto r = resolve(ref);
    ASSERT_TRUE(r.ok()) << ref;
    EXPECT_EQ(r->id, 1001);
  }
  EXPECT_EQ(api.count("contacts.resolveUsername"), 1u);
}

// If the first failure were kept, the second resolve would fail as well and the count would stay
// at 1.
TEST_F(ResolverTest, FailuresAreNotCached) {
  EXPECT_FALSE(resolve("later").ok());
  names["later"] = resolvedPeer(peer_obj("peerChannel", 3), {channel_obj(3, 4)}, {});
  auto r = resolve("later");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(api.count("contacts.resolveUsername"), 2u);
}

TEST_F(ResolverTest, TenEntriesLeastRecentlyUsedOut) {
  for (int i = 0; i < 11; ++i) {
    std::string n = "chan" + std::to_string(i);
    names[n] = resolvedPeer(peer_obj("peerChannel", i + 1), {channel_obj(i + 1, 1)}, {});
  }
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(resolve("chan" + std::to_string(i)).ok());
  ASSERT_TRUE(resolve("chan0").ok());   // chan0 becomes the most recent; chan1 the least
  ASSERT_TRUE(resolve("chan10").ok());  // pushes chan1 out
  // Ten lookups for chan0 to chan9, none for the repeated chan0, and one for chan10 make 11.
  EXPECT_EQ(api.count("contacts.resolveUsername"), 11u);
  // chan0 has to be checked before chan1. Looking chan1 up again stores it and pushes out a
  // further entry, by then chan2, so a different order would change which names are still cached.
  ASSERT_TRUE(resolve("chan0").ok());
  EXPECT_EQ(api.count("contacts.resolveUsername"), 11u);
  ASSERT_TRUE(resolve("chan1").ok());
  EXPECT_EQ(api.count("contacts.resolveUsername"), 12u);
}

TEST_F(ResolverTest, PhoneForm) {
  auto r = resolve("+1 (555) 000-1111");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->kind, Peer::Kind::User);
  EXPECT_EQ(r->id, 201) << "the first matching user";
  EXPECT_EQ(r->access_hash, 42);
  // A phone reference goes straight to the contact list; no username lookup is made for it.
  ASSERT_EQ(api.calls.size(), 1u);
  EXPECT_EQ(api.calls[0].request->name(), "contacts.getContacts");
  EXPECT_EQ(api.calls[0].request->i64("hash"), 0);

  EXPECT_TRUE(resolve("15550001111").ok());
  EXPECT_EQ(api.count("contacts.getContacts"), 1u) << "cached under the digits";

  // The error quotes the digits that were searched for, not the reference as it was typed.
  auto miss = resolve("+1 555 000 2222");
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().text(), R"(can't resolve phone "15550002222")");
  // A contact without a phone number does not match a reference without digits.
  auto none = resolve("+");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), R"(can't resolve phone "")");
}

TEST_F(ResolverTest, PhoneFormFailures) {
  // Replaces the answer that SetUp registered for this method. The number at the end of the RPC
  // error is split off, so FLOOD_WAIT_31 is printed as "FLOOD_WAIT (31)".
  api.always("contacts.getContacts", [](const tl::Object&) -> Result<tl::Value> {
    return Error::rpc(420, "FLOOD_WAIT_31");
  });
  auto r = resolve("+15550001111");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "get contacts: rpc error code 420: FLOOD_WAIT (31)");

  api.always("contacts.getContacts", [](const tl::Object&) -> Result<tl::Value> {
    return tl::Value(tl::ObjPtr(tl::Object::make("contacts.contactsNotModified")));
  });
  // The same number reaches the API again because the failure before it was not cached; otherwise
  // the old flood error would come back here.
  r = resolve("+15550001111");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "unexpected type contacts.contactsNotModified");
}

TEST_F(ResolverTest, ConcurrentResolutionsShareOneCall) {
  // While hold is set, calls are recorded but get no answer until release(). That keeps the first
  // lookup open long enough for the other references to join it.
  api.hold = true;
  auto ctx = Context::with_cancel(Context::background());
  std::vector<std::shared_ptr<Pending<Result<Peer>>>> waiters;
  for (auto ref : {"news", "@news", "t.me/news"}) {
    waiters.push_back(spawn<Result<Peer>>(io, [&, ctx, ref] { return resolver.resolvePeer(ctx, ref); }));
  }
  // poll() runs what is ready and returns without waiting, so the three coroutines are suspended
  // on one open call when the count is taken.
  io.poll();
  EXPECT_EQ(api.calls.size(), 1u);
  api.release();
  io.run();
  for (auto& w : waiters) {
    ASSERT_TRUE(w->value.has_value());
    ASSERT_TRUE(w->value->ok());
    EXPECT_EQ((*w->value)->id, 1001);
  }
  EXPECT_EQ(api.calls.size(), 1u);
}

TEST_F(ResolverTest, WaiterWhoseContextEndsLeavesAloneOthersGetTheAnswer) {
  api.hold = true;
  auto early = Context::with_cancel(Context::background());
  auto late = Context::with_cancel(Context::background());
  auto a = spawn<Result<Peer>>(io, [&] { return resolver.resolvePeer(early, "news"); });
  auto b = spawn<Result<Peer>>(io, [&] { return resolver.resolvePeer(late, "news"); });
  io.poll();
  ASSERT_EQ(api.calls.size(), 1u);

  // Ends just the first waiter's context. That waiter had started the lookup, so the call must not
  // run under the context of whoever asked first, or the second waiter would lose its answer too.
  early->cancel();
  io.poll();
  ASSERT_TRUE(a->value.has_value()) << "the waiter returns at once";
  EXPECT_EQ(a->value->error().text(), "context canceled");
  EXPECT_FALSE(b->value.has_value());
  EXPECT_FALSE(api.calls[0].ctx->done()) << "the shared lookup goes on for the other waiter";

  api.release();
  io.run();
  io.restart();
  ASSERT_TRUE(b->value.has_value());
  ASSERT_TRUE(b->value->ok()) << b->value->error().text();
  // Resolves once more with the call count still at 1, which shows that the answer was cached
  // although one of its waiters had left. The restart() above is needed for this run.
  EXPECT_TRUE(resolve("news").ok());
  EXPECT_EQ(api.calls.size(), 1u) << "the answer was stored";
}

// An exception that escapes a lookup (the heap ran out, say) fails it for
// every waiter with the text, instead of leaving them to their deadlines, and
// the name is looked up afresh next time.
TEST_F(ResolverTest, ExceptionEscapingALookupFailsItsWaiters) {
  int throws = 1;
  api.always("contacts.resolveUsername", [&](const tl::Object&) -> Result<tl::Value> {
    if (throws-- > 0) throw std::runtime_error("out of memory");
    return tl::Value(names["news"]);
  });
  api.hold = true;  // both wait on the one lookup before it throws
  auto ctx = Context::with_cancel(Context::background());
  auto a = spawn<Result<Peer>>(io, [&] { return resolver.resolvePeer(ctx, "news"); });
  auto b = spawn<Result<Peer>>(io, [&] { return resolver.resolvePeer(ctx, "@news"); });
  io.poll();
  ASSERT_EQ(api.calls.size(), 1u);
  api.release();
  io.run_for(10s);  // bounded: a lookup that never ends would leave its waiters parked
  io.restart();
  for (const auto* w : {&a, &b}) {
    ASSERT_TRUE((*w)->value.has_value());
    ASSERT_FALSE((*w)->value->ok());
    EXPECT_EQ((*w)->value->error().text(), "channel lookup: out of memory");
  }
  EXPECT_FALSE(ctx->done());
  auto again = resolve("news");
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->id, 1001);
}

TEST_F(ResolverTest, LookupEndsWhenAllItsWaitersHaveGone) {
  api.hold = true;
  auto ctx = Context::with_timeout(io.get_executor(), Context::background(), 20ms);
  auto a = spawn<Result<Peer>>(io, [&] { return resolver.resolvePeer(ctx, "news"); });
  auto b = spawn<Result<Peer>>(io, [&] { return resolver.resolvePeer(ctx, "t.me/news"); });
  // Nothing releases the held call, so this returns only because the 20 ms deadline ends both
  // waiters and, with them, the lookup.
  io.run();
  io.restart();
  ASSERT_TRUE(a->value && b->value);
  EXPECT_EQ(a->value->error().text(), "context deadline exceeded");
  EXPECT_EQ(b->value->error().text(), "context deadline exceeded");
  ASSERT_EQ(api.calls.size(), 1u);
  EXPECT_TRUE(api.calls[0].ctx->done()) << "the abandoned lookup's call was cancelled";

  // Nothing was stored; the next resolution asks again.
  api.hold = false;
  // hold had to be cleared first, or this lookup would stay open as well. It makes the second
  // call, since the abandoned one left no entry and no lookup in progress to join.
  EXPECT_TRUE(resolve("news").ok());
  EXPECT_EQ(api.calls.size(), 2u);
}

// The name is valid and not cached, so the ended context alone is what prevents the call.
TEST_F(ResolverTest, EndedContextMakesNoLookup) {
  auto ctx = Context::with_cancel(Context::background());
  ctx->cancel();
  auto r = resolve("news", ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_TRUE(api.calls.empty());
}

TEST_F(ResolverTest, OutlivesTheResolverObject) {
  api.hold = true;
  auto ctx = Context::with_cancel(Context::background());
  auto own = std::make_unique<ChannelResolver>(api);
  auto a = spawn<Result<Peer>>(io, [&] { return own->resolvePeer(ctx, "news"); });
  // The functor reads own when the coroutine starts, so this poll() must come before own.reset().
  // After it the lookup is open, and whatever it still needs has to be kept alive by something
  // other than the resolver.
  io.poll();
  own.reset();
  api.release();
  io.run();
  ASSERT_TRUE(a->value.has_value());
  EXPECT_TRUE(a->value->ok());
}

// ---- the process-wide peer cache ------------------------------------------------

// Each resolution is made by a fresh resolver, as each HTTP request makes one.
class PeerCacheTest : public ResolverTest {
 protected:
  // The resolver lives for one call and its own cache starts empty, so a lookup that is saved
  // between two calls can only have been saved by the shared cache. A null shared pointer turns
  // that cache off.
  Result<Peer> resolve_in_new_request(const std::string& ref, PeerCache* shared) {
    ChannelResolver r(api, shared);
    auto ctx = Context::with_cancel(Context::background());
    return run<Result<Peer>>([&, ctx, ref] { return r.resolvePeer(ctx, ref); });
  }
  // The test's clock: the cache reads it through the lambda below, so adding to now moves the
  // cache's time without sleeping.
  PeerCache::Clock::time_point now = PeerCache::Clock::time_point(100h);
  // Room for three peers, which live for 3600 s.
  PeerCache cache{3, 3600s, [this] { return now; }};
};

TEST_F(PeerCacheTest, LaterRequestsMakeNoLookupWhileAnEntryLives) {
  auto& reg = metrics::registry();
  // The counters belong to the whole process and other tests move them too, so the checks below
  // use differences from these starting values.
  const uint64_t hits = reg.peer_cache_hits.load(), misses = reg.peer_cache_misses.load();
  for (int i = 0; i < 3; ++i) {
    auto r = resolve_in_new_request(i == 1 ? "@news" : "t.me/news", &cache);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->id, 1001);
    EXPECT_EQ(r->access_hash, 777);
  }
  ASSERT_TRUE(resolve_in_new_request("+1 555 000 1111", &cache).ok());
  ASSERT_TRUE(resolve_in_new_request("15550001111", &cache).ok());
  EXPECT_EQ(api.count("contacts.resolveUsername"), 1u);
  EXPECT_EQ(api.count("contacts.getContacts"), 1u) << "phones are kept under their digits";
  // Three requests for "news" give one miss and two hits, and two for the phone number give one
  // miss and one hit: 3 hits and 2 misses.
  EXPECT_EQ(reg.peer_cache_hits.load() - hits, 3u);
  EXPECT_EQ(reg.peer_cache_misses.load() - misses, 2u);

  // Without the process-wide cache every request looks its names up afresh.
  ASSERT_TRUE(resolve_in_new_request("news", nullptr).ok());
  ASSERT_TRUE(resolve_in_new_request("news", nullptr).ok());
  // One call from the cached part above plus one for each of the two requests without a shared
  // cache.
  EXPECT_EQ(api.count("contacts.resolveUsername"), 3u);
}

TEST_F(PeerCacheTest, ExpiredEntriesAndFailuresAreLookedUpAgain) {
  ASSERT_TRUE(resolve_in_new_request("news", &cache).ok());
  now += 3599s;
  ASSERT_TRUE(resolve_in_new_request("news", &cache).ok());
  EXPECT_EQ(api.count("contacts.resolveUsername"), 1u);
  now += 1s;  // the entry lived 3600 s from when it was stored, however often it was used
  // Exactly 3600 s have passed since storing, so an entry is already expired when its age equals
  // the lifetime, not just once it exceeds it.
  ASSERT_TRUE(resolve_in_new_request("news", &cache).ok());
  EXPECT_EQ(api.count("contacts.resolveUsername"), 2u);

  // A failed lookup leaves nothing behind.
  EXPECT_FALSE(resolve_in_new_request("later", &cache).ok());
  names["later"] = resolvedPeer(peer_obj("peerChannel", 3), {channel_obj(3, 4)}, {});
  auto r = resolve_in_new_request("later", &cache);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->id, 3);
  // Two calls for "news" and two for "later", whose failed first lookup had to be repeated.
  EXPECT_EQ(api.count("contacts.resolveUsername"), 4u);
}

TEST_F(PeerCacheTest, BoundedLeastRecentlyUsedOut) {
  for (auto n : {"news", "grp", "ann"}) ASSERT_TRUE(resolve_in_new_request(n, &cache).ok());
  ASSERT_TRUE(resolve_in_new_request("news", &cache).ok());  // news is now the most recent, grp the least
  // The order of use is now grp, ann, news. The cache is full with three entries, so storing
  // nohash drops grp and the size stays 3.
  ASSERT_TRUE(resolve_in_new_request("nohash", &cache).ok());  // pushes grp out
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(api.count("contacts.resolveUsername"), 4u);
  // The survivors are checked before grp, since looking grp up again stores it and pushes out
  // another entry.
  ASSERT_TRUE(resolve_in_new_request("news", &cache).ok());
  ASSERT_TRUE(resolve_in_new_request("ann", &cache).ok());
  EXPECT_EQ(api.count("contacts.resolveUsername"), 4u);
  ASSERT_TRUE(resolve_in_new_request("grp", &cache).ok());
  EXPECT_EQ(api.count("contacts.resolveUsername"), 5u);
}

TEST_F(PeerCacheTest, ConcurrentRequestsStillShareOneLookup) {
  api.hold = true;
  auto ctx = Context::with_cancel(Context::background());
  // Two requests side by side: r1 is asked twice and r2 once. Lookups in progress are shared
  // within one resolver, while the process-wide cache offers finished answers only, so r2 makes a
  // call of its own.
  ChannelResolver r1(api, &cache), r2(api, &cache);
  auto a = spawn<Result<Peer>>(io, [&] { return r1.resolvePeer(ctx, "news"); });
  auto b = spawn<Result<Peer>>(io, [&] { return r1.resolvePeer(ctx, "news"); });
  auto c = spawn<Result<Peer>>(io, [&] { return r2.resolvePeer(ctx, "news"); });
  io.poll();
  // One lookup per request that asked while nothing was cached yet.
  EXPECT_EQ(api.count("contacts.resolveUsername"), 2u);
  api.release();
  io.run();
  io.restart();
  for (auto* p : {&a, &b, &c}) {
    ASSERT_TRUE((*p)->value.has_value());
    EXPECT_TRUE((*p)->value->ok());
  }
  // The shared cache now has the peer, so a third request adds nothing to the two calls.
  ASSERT_TRUE(resolve_in_new_request("news", &cache).ok());
  EXPECT_EQ(api.count("contacts.resolveUsername"), 2u);
}

// Unset and empty both mean the default: lifetime 0, which turns the cache off, and 10000 entries.
// Both upper limits are inclusive, so 315360000 passes and 315360001 fails. A lifetime of 0 is
// accepted but a size of 0 is not, and signs, spaces and units are refused.
TEST(PeerCacheSettings, Parsing) {
  struct Case {
    const char* ttl;
    const char* size;
    int64_t want_ttl;   // -1: an error
    size_t want_size;
    const char* error;  // start of the error text
  } cases[] = {
      {nullptr, nullptr, 0, 10000, nullptr},
      {"", "", 0, 10000, nullptr},
      {"0", nullptr, 0, 10000, nullptr},
      {"3600", nullptr, 3600, 10000, nullptr},
      {"3600", "500", 3600, 500, nullptr},
      {"315360000", "10000000", 315360000, 10000000, nullptr},
      {"315360001", nullptr, -1, 0, "ZOF_PEER_CACHE_TTL must be"},
      {"-1", nullptr, -1, 0, "ZOF_PEER_CACHE_TTL must be"},
      {"1h", nullptr, -1, 0, "ZOF_PEER_CACHE_TTL must be"},
      {" 60", nullptr, -1, 0, "ZOF_PEER_CACHE_TTL must be"},
      {"+60", nullptr, -1, 0, "ZOF_PEER_CACHE_TTL must be"},
      {"99999999999999999999", nullptr, -1, 0, "ZOF_PEER_CACHE_TTL must be"},
      {"60", "0", -1, 0, "ZOF_PEER_CACHE_SIZE must be"},
      {"60", "10000001", -1, 0, "ZOF_PEER_CACHE_SIZE must be"},
      {"60", "ten", -1, 0, "ZOF_PEER_CACHE_SIZE must be"},
      {nullptr, "x", -1, 0, "ZOF_PEER_CACHE_SIZE must be"},  // checked even while the cache is off
  };
  for (const auto& c : cases) {
    auto r = parse_peer_cache_settings(c.ttl, c.size);
    // A null setting is a valid input here but cannot be made into a std::string, so the label
    // puts "(unset)" in its place.
    const std::string label = std::string(c.ttl ? c.ttl : "(unset)") + " / " + (c.size ? c.size : "(unset)");
    if (c.want_ttl < 0) {
      ASSERT_FALSE(r.ok()) << label;
      // rfind with position 0 can match only at the very start, which makes this a prefix test.
      EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
      continue;
    }
    ASSERT_TRUE(r.ok()) << label << ": " << r.error().text();
    EXPECT_EQ(r->ttl.count(), c.want_ttl) << label;
    EXPECT_EQ(r->size, c.want_size) << label;
  }
}

// ---- searchMessageInChannel -------------------------------------------------

class SearchTest : public ResolverTest {
 protected:
  // The base SetUp must be called by hand, as this override replaces it; without it no username
  // would resolve. The answer is read from search_answer at the time of the call, so tests can
  // swap it afterwards.
  void SetUp() override {
    ResolverTest::SetUp();
    api.always("messages.search", [this](const tl::Object&) -> Result<tl::Value> { return tl::Value(search_answer); });
  }
  Result<std::vector<Message>> search(const std::string& ref, const std::string& q = "x", int32_t limit = 100,
                                      Context::Ptr ctx = nullptr) {
    if (!ctx) ctx = Context::with_cancel(Context::background());
    return run<Result<std::vector<Message>>>(
        [&, ctx, ref, q, limit] { return searchMessageInChannel(ctx, resolver, ref, q, limit); });
  }
  tl::ObjPtr search_answer = channelMessages({});
};

TEST_F(SearchTest, SendsTheRequestAsIs) {
  // An empty query, a quote, a limit of 0 and a negative limit must reach the request unchanged;
  // the search neither checks nor clamps them.
  for (auto [q, limit] : {std::pair<std::string, int32_t>{"pan", 100}, {"", 0}, {"a\"b", -1}}) {
    api.calls.clear();
    ASSERT_TRUE(search(" @news ", q, limit).ok());
    ASSERT_EQ(api.count("messages.search"), 1u);
    // The first round also makes a username lookup, which comes before the search; later rounds
    // find the peer cached. The last call is the search in both situations.
    const tl::Object& req = *api.calls.back().request;
    ASSERT_EQ(req.name(), "messages.search");
    const tl::Object* peer = req.obj("peer");
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->name(), "inputPeerChannel");
    EXPECT_EQ(peer->i64("channel_id"), 1001);
    EXPECT_EQ(peer->i64("access_hash"), 777);
    EXPECT_EQ(req.str("q"), q);
    ASSERT_NE(req.obj("filter"), nullptr);
    EXPECT_EQ(req.obj("filter")->name(), "inputMessagesFilterEmpty");
    EXPECT_EQ(req.i32("limit"), limit);
    for (auto f : {"min_date", "max_date", "offset_id", "add_offset", "max_id", "min_id"}) EXPECT_EQ(req.i32(f), 0) << f;
    EXPECT_EQ(req.i64("hash"), 0);
    for (auto f : {"from_id", "saved_peer_id", "saved_reaction", "top_msg_id"}) EXPECT_FALSE(req.has(f)) << f;
    auto wire = tl::encode(req);
    ASSERT_TRUE(wire.ok());
    // Bytes 0 to 3 hold the constructor id and bytes 4 to 7 the flags. ORing the four flag bytes
    // gives 0 only if no optional field was marked as present.
    ASSERT_GE(wire->size(), 8u);
    EXPECT_EQ((*wire)[4] | (*wire)[5] | (*wire)[6] | (*wire)[7], 0) << "flags word 0";
  }
}

TEST_F(SearchTest, KeepsOnlyMessagesWithHttp) {
  auto with_media = tl::Object::make("message");
  *with_media = *std::static_pointer_cast<const tl::Object>(message_obj(9, 1700000900, "media https://m.example"));
  // Set on a copy, because message_obj hands out a pointer to a const object.
  with_media->set("media", obj(tl::Object::make("messageMediaEmpty")));
  search_answer = channelMessages({
      message_obj(8, 1700000800, "see https://a.example"),
      message_obj(7, 1700000700, "HTTP://SHOUT.example"),
      service_obj(6),
      empty_message_obj(5),
      message_obj(4, -5, "xhttpx"),
      message_obj(3, 1700000300, "no link"),
      message_obj(2, 1700000200, ""),
      tl::ObjPtr(with_media),
      message_obj(1, 1700000100, "Http and htt p"),
  });
  auto r = search("news");
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].ID, 8);
  EXPECT_EQ((*r)[0].Content, "see https://a.example");
  EXPECT_EQ((*r)[0].Channel, "news");
  EXPECT_EQ((*r)[0].Time, 1700000800);
  EXPECT_EQ((*r)[1].ID, 4);
  EXPECT_EQ((*r)[1].Time, -5) << "the date widens with its sign";
  EXPECT_EQ((*r)[2].ID, 9);
}

// The lookup uses the parsed name, but the message's Channel repeats the caller's text, spaces
// included, so results can be matched to the reference that was asked for.
TEST_F(SearchTest, ReferenceIsKeptAsPassed) {
  search_answer = channelMessages({message_obj(1, 1, "http")});
  for (auto ref : {"  news ", "https://www.t.me/news/5", "tg:resolve?domain=news"}) {
    auto r = search(ref);
    ASSERT_TRUE(r.ok()) << ref;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].Channel, ref);
  }
}

// The wording tells how far the search got: "failed to resolve channel" for the lookup, "is not a
// channel" for a peer of another kind, "search failed in" for the call itself. The two spaces in
// front of "nobody" come from the reference, which is quoted untrimmed.
TEST_F(SearchTest, Failures) {
  EXPECT_EQ(search("grp").error().text(), "grp is not a channel");
  EXPECT_EQ(search("ann").error().text(), "ann is not a channel");
  EXPECT_EQ(search(" nobody").error().text(),
            "failed to resolve channel  nobody: resolve: rpc error code 400: USERNAME_NOT_OCCUPIED");
  EXPECT_EQ(search("t.me/+abc").error().text(), R"(failed to resolve channel t.me/+abc: unexpected deeplink type "join")");
  EXPECT_EQ(search("+15550001111").error().text(), "+15550001111 is not a channel");
  // Peers that are not channels are turned away before a request is sent.
  EXPECT_EQ(api.count("messages.search"), 0u);

  search_answer = tl::Object::make("messages.messages");
  // The cast is needed because ObjPtr points to a const object. The three vectors are filled in
  // since the scripted answer passes through the real encoder and decoder.
  std::const_pointer_cast<tl::Object>(search_answer)->set("messages", tl::Vector{}).set("chats", tl::Vector{}).set("users", tl::Vector{});
  EXPECT_EQ(search("news").error().text(), "unexpected result type from news: messages.messages");

  api.always("messages.search", [](const tl::Object&) -> Result<tl::Value> {
    return Error::rpc(400, "CHANNEL_INVALID");
  });
  EXPECT_EQ(search("news").error().text(), "search failed in news: rpc error code 400: CHANNEL_INVALID");
}

TEST_F(SearchTest, EndedContextMakesNoCall) {
  auto ctx = Context::with_cancel(Context::background());
  ctx->cancel();
  // The context's error comes back bare, without the "failed to resolve channel" text that a
  // lookup error gets.
  EXPECT_EQ(search("news", "x", 1, ctx).error().text(), "context canceled");
  auto expired = Context::with_timeout(io.get_executor(), Context::background(), 1ms);
  // Sleeps past the 1 ms deadline; the run() after it then lets the expired timer's handler end
  // the context before the search begins.
  std::this_thread::sleep_for(5ms);
  io.run();
  io.restart();
  EXPECT_EQ(search("news", "x", 1, expired).error().text(), "context deadline exceeded");
  EXPECT_TRUE(api.calls.empty());
}

TEST_F(SearchTest, ContextEndingDuringTheCall) {
  // Caches the peer while calls are still answered, so that the call left open below is the search
  // and not the username lookup.
  ASSERT_TRUE(resolve("news").ok());
  api.hold = true;
  auto ctx = Context::with_timeout(io.get_executor(), Context::background(), 10ms);
  auto r = search("news", "x", 1, ctx);
  // Here the call had already been sent, so the context's error is wrapped like other search
  // failures, unlike in EndedContextMakesNoCall. Callers can still recognise it through
  // is_context_end(), without comparing texts.
  EXPECT_EQ(r.error().text(), "search failed in news: context deadline exceeded");
  EXPECT_TRUE(r.error().is_context_end());
}

}  // namespace
}  // namespace zof::search
