/*
 * Checks how FloodGuard turns an RPC error into a per-method wait and refuses calls until it ends.
 * Each test feeds errors to note(), whose return tells whether a wait was started or extended,
 * then asks check() or active() at chosen moments. Times are passed in as arguments, so 300
 * seconds go by without sleeping. A wait belongs to one guard and one method name, so a guard
 * shared within a test carries its earlier notes forward.
 */
#include "mtproto/flood.h"

#include <gtest/gtest.h>

namespace zof::mtproto {
namespace {

using namespace std::chrono_literals;
using Clock = FloodGuard::Clock;

// A fixed origin for the arithmetic; the tests depend only on offsets from it, never on the real
// clock.
const Clock::time_point t0 = Clock::time_point(1000h);

TEST(FloodGuard, WhichAnswersStartAWait) {
  struct Case {
    int32_t code;
    const char* message;
    bool starts;
  } cases[] = {
      {420, "FLOOD_WAIT_30", true},
      {420, "FLOOD_PREMIUM_WAIT_5", true},
      {420, "SLOWMODE_WAIT_10", true},
      {420, "FLOOD_WAIT_0", false},        // nothing to wait for
      {420, "FLOOD_WAIT", false},          // no number
      {400, "USERNAME_NOT_OCCUPIED", false},
      {303, "PHONE_MIGRATE_4", false},
      {420, "FLOOD_TEST_PHONE_WAIT_3", false},
  };
  for (const auto& c : cases) {
    // A fresh guard for each row, since a wait kept from an earlier row would make check() refuse
    // in the rows that expect none.
    FloodGuard g;
    auto started = g.note("contacts.resolveUsername", Error::rpc(c.code, c.message), t0);
    EXPECT_EQ(started.has_value(), c.starts) << c.message;
    EXPECT_EQ(g.check("contacts.resolveUsername", t0).has_value(), c.starts) << c.message;
  }
  // Errors that did not come as an RPC answer carry no wait, so they must leave the method open.
  FloodGuard g;
  EXPECT_FALSE(g.note("m", Error::msg("read: connection reset"), t0));
  EXPECT_FALSE(g.note("m", Error::deadline_exceeded(), t0));
  EXPECT_FALSE(g.check("m", t0));
}

TEST(FloodGuard, RefusalCountsDownAndEnds) {
  FloodGuard g;
  ASSERT_EQ(g.note("contacts.resolveUsername", Error::rpc(420, "FLOOD_WAIT_30"), t0), 30);
  struct Case {
    Clock::duration after;
    const char* text;  // nullptr: allowed again
  } cases[] = {
      {0s, "rpc error code 420: FLOOD_WAIT (30)"},
      {1ms, "rpc error code 420: FLOOD_WAIT (30)"},  // partial seconds round up
      {999ms, "rpc error code 420: FLOOD_WAIT (30)"},
      {1s, "rpc error code 420: FLOOD_WAIT (29)"},
      {12500ms, "rpc error code 420: FLOOD_WAIT (18)"},
      {29s + 999ms, "rpc error code 420: FLOOD_WAIT (1)"},
      {30s, nullptr},
      {31s, nullptr},
  };
  // One guard serves all rows, so check() must not alter the wait. At 12.5 s, 17.5 s of the 30
  // remain and are reported as 18; at exactly 30 s the call is allowed.
  for (const auto& c : cases) {
    auto r = g.check("contacts.resolveUsername", t0 + c.after);
    if (!c.text) {
      EXPECT_FALSE(r) << c.after.count();
      continue;
    }
    ASSERT_TRUE(r) << c.after.count();
    EXPECT_EQ(r->text(), c.text);
    // Callers that look at the error's parts see Telegram's own form.
    ASSERT_NE(r->rpc(), nullptr);
    EXPECT_EQ(r->rpc()->code, 420);
    EXPECT_EQ(r->rpc()->type, "FLOOD_WAIT");
  }
  // Wrapped as the resolver wraps Telegram's errors.
  EXPECT_EQ(g.check("contacts.resolveUsername", t0 + 5s)->wrap("resolve").text(),
            "resolve: rpc error code 420: FLOOD_WAIT (25)");
}

TEST(FloodGuard, OnlyTheMethodThatWasAnsweredIsBlocked) {
  FloodGuard g;
  g.note("contacts.resolveUsername", Error::rpc(420, "FLOOD_WAIT_30"), t0);
  EXPECT_TRUE(g.check("contacts.resolveUsername", t0 + 1s));
  EXPECT_FALSE(g.check("messages.search", t0 + 1s));
  EXPECT_FALSE(g.check("contacts.getContacts", t0 + 1s));
}

TEST(FloodGuard, KeepsTheLaterEndAndTheKindOfWait) {
  FloodGuard g;
  g.note("m", Error::rpc(420, "FLOOD_WAIT_100"), t0);
  // A shorter wait reported by a call that was already under way does not shorten it.
  EXPECT_FALSE(g.note("m", Error::rpc(420, "FLOOD_WAIT_10"), t0 + 5s));
  // The first wait ends at t0+100s and the second would end at t0+15s, so 50 seconds remain here.
  EXPECT_EQ(g.check("m", t0 + 50s)->text(), "rpc error code 420: FLOOD_WAIT (50)");
  // A longer one pushes it further and is reported, with its own kind.
  EXPECT_EQ(g.note("m", Error::rpc(420, "FLOOD_PREMIUM_WAIT_200"), t0 + 10s), 200);
  // Noted at t0+10s for 200 seconds, the wait now ends at t0+210s, which leaves 100.
  EXPECT_EQ(g.check("m", t0 + 110s)->text(), "rpc error code 420: FLOOD_PREMIUM_WAIT (100)");
  // After it ended, a new wait starts from the new answer.
  EXPECT_FALSE(g.check("m", t0 + 210s));
  EXPECT_EQ(g.note("m", Error::rpc(420, "FLOOD_WAIT_3"), t0 + 300s), 3);
  EXPECT_EQ(g.check("m", t0 + 300s)->text(), "rpc error code 420: FLOOD_WAIT (3)");
}

TEST(FloodGuard, ActiveListsCurrentWaitsOnly) {
  FloodGuard g;
  g.note("contacts.resolveUsername", Error::rpc(420, "FLOOD_WAIT_30"), t0);
  g.note("messages.search", Error::rpc(420, "FLOOD_WAIT_5"), t0);
  using V = std::vector<std::pair<std::string, int64_t>>;
  // The comparison includes order as well as content. Half a second in, 29.5 and 4.5 seconds
  // remain and round up to 30 and 5.
  EXPECT_EQ(g.active(t0 + 500ms), (V{{"contacts.resolveUsername", 30}, {"messages.search", 5}}));
  EXPECT_EQ(g.active(t0 + 6s), (V{{"contacts.resolveUsername", 24}}));
  EXPECT_EQ(g.active(t0 + 30s), V{});
}

}  // namespace
}  // namespace zof::mtproto
