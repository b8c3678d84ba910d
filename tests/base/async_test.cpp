// Slot and sleep_for with an io_context run by two threads: every waiter
// wakes, each sees the one value that won, and a sleep cut short by its
// context ends early. Each run is bounded: a lost wakeup shows up as waiters
// still asleep when the bound is reached, never as a hung test.
#include "base/async.h"
#include "support/sleep.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace zof {
namespace {

using namespace std::chrono_literals;

// Runs `io` on two threads until it has no more work, or until `bound` as a
// guard against a hang.
void run_two_threads(asio::io_context& io, std::chrono::seconds bound) {
  std::thread other([&] { io.run_for(bound); });
  io.run_for(bound);
  other.join();
}

// owner_executor keeps an executor that can own state as it is (a strand,
// or that of an io_context made for one thread) and gives any other a
// strand of its own.
TEST(OwnerExecutor, KeepsAStrandOrAOneThreadContextAndGivesOthersAStrand) {
  asio::io_context one(1), two(2), plain;
  asio::thread_pool pool(1);
  const asio::any_io_executor one_ex = one.get_executor();
  const asio::any_io_executor strand = new_strand(two.get_executor());
  EXPECT_EQ(owner_executor(one_ex), one_ex);
  EXPECT_EQ(owner_executor(strand), strand);
  for (const asio::any_io_executor& ex : {asio::any_io_executor(two.get_executor()),
                                          asio::any_io_executor(plain.get_executor()),
                                          asio::any_io_executor(pool.get_executor())}) {
    const auto owner = owner_executor(ex);
    EXPECT_TRUE(is_strand(owner));
    EXPECT_NE(owner, ex);
  }
  pool.join();
}

// new_strand gives a strand whatever executor it starts from (the
// io_context's own, tracked or not, a strand of it, or another kind of
// executor): handlers posted to it never overlap although two threads run
// them, and is_strand recognises it.
TEST(NewStrand, SerialisesHandlersOnTwoThreadsFromEveryKindOfExecutor) {
  asio::io_context io(2);
  asio::thread_pool pool(2);
  const asio::any_io_executor io_ex = io.get_executor();
  const asio::any_io_executor of_strand = new_strand(io_ex);
  const asio::any_io_executor plain_strand = asio::make_strand(io_ex);
  const asio::any_io_executor pool_ex = pool.get_executor();
  EXPECT_FALSE(is_strand(io_ex));
  EXPECT_FALSE(is_strand(pool_ex));
  EXPECT_TRUE(is_strand(of_strand));
  EXPECT_TRUE(is_strand(plain_strand));
  for (const char* name : {"io", "tracked", "strand", "strand of any executor", "thread pool"}) {
    const std::string_view n = name;
    // A tracked executor keeps the io_context running: only the strand made
    // from it outlives this line.
    const asio::any_io_executor strand =
        n == "io"         ? new_strand(io_ex)
        : n == "tracked"  ? new_strand(asio::prefer(io.get_executor(), asio::execution::outstanding_work.tracked))
        : n == "strand"   ? new_strand(of_strand)
        : n == "thread pool" ? new_strand(pool_ex)
                          : new_strand(plain_strand);
    EXPECT_TRUE(is_strand(strand)) << name;
    constexpr int kHandlers = 2000;
    std::atomic<int> inside{0}, overlaps{0}, ran{0};
    int counter = 0;  // touched only on the strand
    for (int i = 0; i < kHandlers; ++i) {
      asio::post(strand, [&] {
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        ++counter;
        std::this_thread::yield();
        inside.fetch_sub(1);
        ran.fetch_add(1);
      });
    }
    if (std::string_view(name) == "thread pool") {
      for (int k = 0; k < 1000 && ran.load() < kHandlers; ++k) std::this_thread::sleep_for(5ms);
    } else {
      io.restart();
      run_two_threads(io, std::chrono::seconds(20));
    }
    EXPECT_EQ(ran.load(), kHandlers) << name;
    EXPECT_EQ(overlaps.load(), 0) << name;
    EXPECT_EQ(counter, kHandlers) << name;
  }
  pool.join();
}

TEST(SlotStress, EveryWaiterWakesWithTheWinningValueOnTwoThreads) {
  constexpr int kSlots = 400;
  constexpr int kWaiters = 4;
  asio::io_context io(2);
  std::atomic<int> woken{0}, winners{0};
  std::vector<std::atomic<int>> won(kSlots), seen(kSlots * kWaiters);
  for (int i = 0; i < kSlots; ++i) {
    Slot<int> slot(io.get_executor());
    for (int w = 0; w < kWaiters; ++w) {
      asio::co_spawn(io, [&, slot, i, w]() -> asio::awaitable<void> {
        seen[i * kWaiters + w] = co_await slot.wait();
        ++woken;
      }, asio::detached);
    }
    // Two setters race on both threads; exactly one wins.
    for (int s = 1; s <= 2; ++s) {
      asio::post(io, [&, slot, i, s] {
        if (slot.set(i * 10 + s)) {
          won[i] = i * 10 + s;
          ++winners;
        }
      });
    }
  }
  run_two_threads(io, 60s);
  EXPECT_EQ(woken.load(), kSlots * kWaiters);
  EXPECT_EQ(winners.load(), kSlots);
  for (int i = 0; i < kSlots * kWaiters; ++i) ASSERT_EQ(seen[i].load(), won[i / kWaiters].load()) << i;
}

TEST(SlotStress, SetFromAPlainThreadWakesWaitersAndKeepsTheLoopAlive) {
  // The terminal hands its answers over this way: a thread outside the
  // io_context sets the slot while coroutines wait on it.
  constexpr int kSlots = 200;
  asio::io_context io(2);
  std::vector<Slot<int>> slots;
  for (int i = 0; i < kSlots; ++i) slots.emplace_back(io.get_executor());
  std::atomic<int> sum{0}, woken{0};
  for (int i = 0; i < kSlots; ++i) {
    asio::co_spawn(io, [&, slot = slots[i]]() -> asio::awaitable<void> {
      sum += co_await slot.wait();
      ++woken;
    }, asio::detached);
  }
  std::thread setter([&] {
    for (int i = 0; i < kSlots; ++i) slots[i].set(i);
  });
  run_two_threads(io, 60s);
  setter.join();
  EXPECT_EQ(woken.load(), kSlots);
  EXPECT_EQ(sum.load(), kSlots * (kSlots - 1) / 2);
}

TEST(SlotStress, SleepsEndWhenTheirContextEndsOnTheOtherThread) {
  constexpr int kSleeps = 300;
  asio::io_context io(2);
  std::atomic<int> cut_short{0}, finished{0};
  for (int i = 0; i < kSleeps; ++i) {
    auto ctx = Context::with_cancel(Context::background());
    asio::co_spawn(io, [&, ctx]() -> asio::awaitable<void> {
      bool slept = co_await sleep_for(ctx, 1h);
      if (!slept) ++cut_short;
      ++finished;
    }, asio::detached);
    asio::post(io, [ctx] { ctx->cancel(); });
  }
  run_two_threads(io, 60s);
  EXPECT_EQ(finished.load(), kSleeps);
  EXPECT_EQ(cut_short.load(), kSleeps);
}

// Counts its copies: the answer of a call must reach its one waiter whole.
struct Counted {
  std::shared_ptr<int> copies = std::make_shared<int>(0);
  Counted() = default;
  Counted(const Counted& o) : copies(o.copies) { ++*copies; }
  Counted(Counted&&) = default;
  Counted& operator=(const Counted& o) {
    copies = o.copies;
    ++*copies;
    return *this;
  }
  Counted& operator=(Counted&&) = default;
};

TEST(Slot, TakeAndWaitOrEndMoveTheValueToTheirWaiter) {
  asio::io_context io;
  Slot<Counted> plain(io.get_executor());
  Slot<Result<Counted>> answer(io.get_executor());
  auto copies = std::make_shared<int>(0);
  std::optional<Result<Counted>> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    Counted c = co_await plain.take();
    EXPECT_EQ(*c.copies, 0);
    got = co_await wait_or_end<Counted>(Context::background(), answer);
  }, asio::detached);
  Counted a;
  plain.set(std::move(a));
  Counted b;
  b.copies = copies;
  answer.set(Result<Counted>(std::move(b)));
  io.run();
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(*copies, 0);
}

TEST(Slot, WaitAfterSetReturnsAtOnceAndReadyFollowsSet) {
  asio::io_context io;
  Slot<int> slot(io.get_executor());
  EXPECT_FALSE(slot.ready());
  EXPECT_TRUE(slot.set(7));
  EXPECT_TRUE(slot.ready());
  EXPECT_FALSE(slot.set(8));
  std::vector<int> seen;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { seen.push_back(co_await slot.wait()); }, asio::detached);
  }
  io.run();
  EXPECT_EQ(seen, (std::vector<int>{7, 7, 7}));
}

// Resume::Here runs a waiter inside set() where Asio can dispatch to it (the
// setter runs the loop, on the waiter's strand or another one); otherwise,
// and by default, the waiter is queued and runs after the setter has gone on.
TEST(Slot, ResumeHereRunsTheWaiterInsideSetWhereItCanDispatch) {
  using Resume = Slot<int>::Resume;
  enum class Setter { WaitersStrand, OtherStrand, PlainThread };
  struct Case {
    const char* name;
    Resume how;
    Setter setter;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"queued", Resume::Queued, Setter::WaitersStrand, {"set", "after set", "woken 7"}},
      {"queued from another strand", Resume::Queued, Setter::OtherStrand, {"set", "after set", "woken 7"}},
      {"here", Resume::Here, Setter::WaitersStrand, {"set", "woken 7", "after set"}},
      {"here from another strand", Resume::Here, Setter::OtherStrand, {"set", "woken 7", "after set"}},
      {"here from outside the loop", Resume::Here, Setter::PlainThread, {"set", "after set", "woken 7"}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    const auto strand = new_strand(io.get_executor());
    const auto other = new_strand(io.get_executor());
    Slot<int> slot(strand);
    std::vector<std::string> order;
    asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
      const int v = co_await slot.wait();
      order.push_back("woken " + std::to_string(v));
    }, asio::detached);
    auto set = [&] {
      order.push_back("set");
      slot.set(7, c.how);
      order.push_back("after set");
    };
    if (c.setter == Setter::PlainThread) {
      io.poll();  // the waiter parks
      set();
    } else {
      asio::co_spawn(c.setter == Setter::WaitersStrand ? strand : other, [&]() -> asio::awaitable<void> {
        set();
        co_return;
      }, asio::detached);
    }
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ(order, c.want) << c.name;
  }
}

asio::awaitable<void> wait_holding(Slot<int> slot, std::shared_ptr<int> held) {
  co_await slot.wait();
  ++*held;
}

// Coroutines parked on a slot that is never set keep the loop running, and
// are destroyed with the loop's context, with whatever their frames hold.
TEST(Slot, WaitersOfASlotNeverSetGoWithTheirContext) {
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held;
  {
    asio::io_context io;
    Slot<int> never(io.get_executor());
    Slot<int> other_strand(new_strand(io.get_executor()));
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(io, wait_holding(never, held), asio::detached);
      asio::co_spawn(io, wait_holding(other_strand, held), asio::detached);
    }
    held.reset();
    io.run_for(std::chrono::milliseconds(100));  // each starts and parks
    EXPECT_FALSE(io.stopped()) << "parked waiters no longer count as work";
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired()) << "a parked coroutine outlived its context";
}

}  // namespace
}  // namespace zof
