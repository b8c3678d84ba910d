#include "mtproto/backoff.h"

#include <set>

#include <gtest/gtest.h>

namespace zof::mtproto {
namespace {

using std::chrono::milliseconds;

TEST(Backoff, GrowsByHalfUpToFiveSecondsWithJitter) {
  Backoff b(42);
  const int64_t bases[] = {100, 150, 225, 337, 505, 757, 1135, 1702, 2553, 3829, 5000, 5000, 5000};
  std::set<int64_t> seen;
  for (int64_t base : bases) {
    EXPECT_EQ(b.base().count(), base);
    auto pause = b.next().count();
    EXPECT_GE(pause, base / 2);
    EXPECT_LE(pause, base * 3 / 2);
    seen.insert(pause);
  }
  EXPECT_GT(seen.size(), 5u);  // the pauses are varied, not fixed
}

TEST(Backoff, ResetStartsAgainFromTheFirstPause) {
  Backoff b(7);
  for (int i = 0; i < 20; ++i) b.next();
  EXPECT_EQ(b.base(), Backoff::kMax);
  b.reset();
  EXPECT_EQ(b.base(), Backoff::kStart);
  auto pause = b.next();
  EXPECT_GE(pause, milliseconds(50));
  EXPECT_LE(pause, milliseconds(150));
}

TEST(Backoff, TransportFloodMakesTheNextPauseTheLongestAtOnce) {
  // On a fresh start and in the middle of growing: the next pause is the
  // longest one, and so are those after it; once a connection is ready the
  // pauses start again from the first.
  for (int before : {0, 3}) {
    SCOPED_TRACE(before);
    Backoff b(11);
    for (int i = 0; i < before; ++i) b.next();
    b.flooded();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(b.base(), Backoff::kMax);
      auto pause = b.next();
      EXPECT_GE(pause, Backoff::kMax / 2);
      EXPECT_LE(pause, Backoff::kMax * 3 / 2);
    }
    b.reset();
    EXPECT_EQ(b.base(), Backoff::kStart);
  }
}

TEST(Backoff, JitterCoversBothSides) {
  int below = 0, above = 0;
  for (uint64_t seed = 0; seed < 200; ++seed) {
    Backoff b(seed);
    auto p = b.next().count();
    below += p < 90;
    above += p > 110;
  }
  EXPECT_GT(below, 20);
  EXPECT_GT(above, 20);
}

}  // namespace
}  // namespace zof::mtproto
