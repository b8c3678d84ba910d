#include "search/cache.h"

#include <gtest/gtest.h>

namespace zof::search {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct FakeClock {
  Clock::time_point now{};
  LruCache<int>::Now fn() {
    return [this] { return now; };
  }
};

TEST(LruCache, EvictsLeastRecentlyUsed) {
  FakeClock clock;
  LruCache<int> c(10, 60s, clock.fn());
  for (int i = 0; i < 10; ++i) c.put("k" + std::to_string(i), i);
  ASSERT_EQ(c.get("k0"), 0);  // k0 is now the most recently used; k1 the least
  c.put("new", 100);
  EXPECT_EQ(c.size(), 10u);
  EXPECT_EQ(c.get("k1"), std::nullopt);
  EXPECT_EQ(c.get("k0"), 0);
  EXPECT_EQ(c.get("new"), 100);
  c.put("k2", 22);  // re-store: replaces, becomes most recent, evicts nothing
  EXPECT_EQ(c.size(), 10u);
  c.put("another", 1);  // k3 is now the least recently used
  EXPECT_EQ(c.get("k3"), std::nullopt);
  EXPECT_EQ(c.get("k2"), 22);
}

TEST(LruCache, ExpiresSixtySecondsAfterStoringWhateverTheUse) {
  FakeClock clock;
  LruCache<int> c(10, 60s, clock.fn());
  c.put("a", 1);
  clock.now += 59s;
  EXPECT_EQ(c.get("a"), 1);  // use does not extend the expiry
  c.put("a", 2);             // nor does storing it again
  clock.now += 1s;
  EXPECT_EQ(c.get("a"), std::nullopt);
  EXPECT_EQ(c.size(), 0u);  // the expired entry is gone
  c.put("a", 3);            // a fresh entry gets a fresh expiry
  clock.now += 59s;
  EXPECT_EQ(c.get("a"), 3);
}

TEST(LruCache, ExpiredEntryDoesNotCountAsUse) {
  FakeClock clock;
  LruCache<int> c(2, 60s, clock.fn());
  c.put("old", 1);
  clock.now += 30s;
  c.put("b", 2);
  clock.now += 31s;  // "old" has expired, "b" has not
  EXPECT_EQ(c.get("old"), std::nullopt);
  c.put("c", 3);
  EXPECT_EQ(c.get("b"), 2);
  EXPECT_EQ(c.get("c"), 3);
}

}  // namespace
}  // namespace zof::search
