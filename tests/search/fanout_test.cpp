#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/async.h"
#include "support/sleep.h"
#include "search/search.h"
#include "search/sync.h"

namespace zof::search {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A fan-out run on a test io_context; the result is read once it is set.
struct Run {
  std::optional<bool> contextEndedFirst;
};

std::shared_ptr<Run> start(asio::io_context& io, Context::Ptr ctx, std::vector<std::string> refs, TaskBody body) {
  auto run = std::make_shared<Run>();
  asio::co_spawn(
      io,
      [=]() -> asio::awaitable<void> {
        run->contextEndedFirst = co_await fanOutChannels(ctx, refs, body);
      },
      asio::detached);
  return run;
}

// Tasks that run until the test lets each of them finish.
struct GatedTasks {
  explicit GatedTasks(asio::io_context& loop) : io(loop) {}
  asio::io_context& io;
  std::vector<std::string> started;
  std::vector<std::string> ended;
  std::map<std::string, Slot<bool>> gates;
  int running = 0;
  int max_running = 0;

  TaskBody body() {
    return [this](std::string ref) -> asio::awaitable<void> {
      started.push_back(ref);
      max_running = std::max(max_running, ++running);
      auto gate = gates.try_emplace(ref, io.get_executor()).first->second;
      co_await gate.wait();
      --running;
      ended.push_back(ref);
    };
  }
  void finish(const std::string& ref) { gates.try_emplace(ref, io.get_executor()).first->second.set(true); }
};

std::vector<std::string> refs(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("c" + std::to_string(i));
  return out;
}

TEST(FanOut, EmptyListEndsAtOnceWithCompletion) {
  asio::io_context io;
  auto ctx = Context::with_cancel(Context::background());
  auto run = start(io, ctx, {}, [](std::string) -> asio::awaitable<void> { co_return; });
  io.run();
  ASSERT_TRUE(run->contextEndedFirst.has_value());
  EXPECT_FALSE(*run->contextEndedFirst);
}

TEST(FanOut, SevenSlowTasksStartFiveThenOneAsEachEnds) {
  asio::io_context io;
  GatedTasks tasks(io);
  auto ctx = Context::with_cancel(Context::background());
  auto run = start(io, ctx, refs(7), tasks.body());
  io.poll();
  EXPECT_EQ(tasks.started, (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4"}));

  tasks.finish("c3");
  io.poll();
  EXPECT_EQ(tasks.started.size(), 6u);
  EXPECT_EQ(tasks.started.back(), "c5");
  EXPECT_EQ(tasks.running, 5);

  tasks.finish("c0");
  io.poll();
  EXPECT_EQ(tasks.started.size(), 7u);
  EXPECT_FALSE(run->contextEndedFirst.has_value());

  for (auto r : {"c1", "c2", "c4", "c5"}) tasks.finish(r);
  io.poll();
  EXPECT_FALSE(run->contextEndedFirst.has_value()) << "c6 is still running";
  tasks.finish("c6");
  io.run();
  EXPECT_EQ(tasks.max_running, 5);
  EXPECT_EQ(tasks.ended.size(), 7u);
  ASSERT_TRUE(run->contextEndedFirst.has_value());
  EXPECT_FALSE(*run->contextEndedFirst);
}

TEST(FanOut, CounterPassingZeroBetweenDispatchesRaisesNothing) {
  // Tasks that end at once bring the counter to zero between dispatches; the
  // wait must still cover every task.
  asio::io_context io;
  std::vector<std::string> done;
  auto ctx = Context::with_cancel(Context::background());
  auto run = start(io, ctx, refs(12), [&](std::string ref) -> asio::awaitable<void> {
    done.push_back(ref);
    co_return;
  });
  io.run();
  EXPECT_EQ(done.size(), 12u);
  ASSERT_TRUE(run->contextEndedFirst.has_value());
  EXPECT_FALSE(*run->contextEndedFirst);
}

TEST(FanOut, TwelveTasksSlowerThanTheDeadline) {
  asio::io_context io;
  auto ctx = Context::with_timeout(io.get_executor(), Context::background(), 50ms);
  struct Outcome {
    std::string ref;
    bool started_after_deadline;
    std::string err;
  };
  std::vector<Outcome> outcomes;
  // Like a channel search: no call once the context has ended, else a
  // Telegram call that takes far longer than the deadline.
  auto body = [&](std::string ref) -> asio::awaitable<void> {
    if (ctx->done()) {
      outcomes.push_back({ref, true, ctx->err().text()});
      co_return;
    }
    co_await sleep_for(ctx, 1h);
    outcomes.push_back({ref, false, ctx->err().text()});
  };
  auto run = start(io, ctx, refs(12), body);
  while (!run->contextEndedFirst && io.run_one()) {
  }
  EXPECT_TRUE(ctx->done()) << "no answer before the deadline";
  EXPECT_GE(outcomes.size(), 5u) << "the five that ran into the deadline had recorded";
  io.run();  // let the tasks that are still going finish

  ASSERT_TRUE(run->contextEndedFirst.has_value());
  EXPECT_TRUE(*run->contextEndedFirst);
  ASSERT_EQ(outcomes.size(), 12u);
  int late = 0;
  for (const auto& o : outcomes) {
    EXPECT_EQ(o.err, "context deadline exceeded") << o.ref;
    if (o.started_after_deadline) ++late;
  }
  EXPECT_EQ(late, 7) << "five ran into the deadline, the other seven started after it";
}

TEST(FanOut, CancelledContextEndsTheWaitAndTasksFinishLater) {
  asio::io_context io;
  auto ctx = Context::with_cancel(Context::background());
  auto tasks = std::make_shared<GatedTasks>(io);
  auto run = start(io, ctx, refs(3), tasks->body());
  io.poll();
  ctx->cancel();
  io.poll();
  ASSERT_TRUE(run->contextEndedFirst.has_value());
  EXPECT_TRUE(*run->contextEndedFirst);
  EXPECT_EQ(tasks->running, 3);
  // The tasks outlive the fan-out call and finish on their own.
  for (auto r : refs(3)) tasks->finish(r);
  io.run();
  EXPECT_EQ(tasks->ended.size(), 3u);
}

TEST(FanOut, ThrowingBodyStillFreesItsPermit) {
  asio::io_context io;
  std::vector<std::string> ran;
  auto ctx = Context::with_cancel(Context::background());
  auto run = start(io, ctx, refs(8), [&](std::string ref) -> asio::awaitable<void> {
    ran.push_back(ref);
    throw std::runtime_error("boom");
    co_return;
  });
  io.run();
  EXPECT_EQ(ran.size(), 8u);
  ASSERT_TRUE(run->contextEndedFirst.has_value());
  EXPECT_FALSE(*run->contextEndedFirst);
}

// Many requests at once on an io_context run by two threads. Each request's
// record is plain data touched only by its own channel tasks, as an
// endpoint's reply is: the fan-out keeps them on the request's strand, so
// every channel runs once, never more than five of a request at once, and
// every request completes once. Half the requests call from a strand of
// their own (as the endpoints do), half from the bare io_context.
TEST(FanOutThreads, ManyRequestsOnTwoThreads) {
  constexpr int kRequests = 48;
  constexpr int kChannels = 13;
  struct Record {
    std::vector<int> ran = std::vector<int>(kChannels, 0);
    std::vector<std::string> found;  // appended to as an endpoint's reply is
    int running = 0;
    int max_running = 0;
    int completed = 0;
    std::optional<bool> contextEndedFirst;
  };
  std::vector<Record> records(kRequests);
  std::atomic<int> completed{0};
  asio::io_context io;  // after `records`: frames it still holds go first

  for (int i = 0; i < kRequests; ++i) {
    Record& rec = records[static_cast<size_t>(i)];
    auto request = [&rec, &completed]() -> asio::awaitable<void> {
      auto ctx = Context::with_cancel(Context::background());
      // A channel search that yields a few times, and for every third
      // channel sleeps a little, so that tasks of many requests interleave.
      TaskBody body = [&rec, ctx](std::string ref) -> asio::awaitable<void> {
        const int k = std::stoi(ref.substr(1));
        ++rec.ran[static_cast<size_t>(k)];
        rec.max_running = std::max(rec.max_running, ++rec.running);
        auto ex = co_await asio::this_coro::executor;
        for (int y = 0; y < 3; ++y) co_await asio::post(ex, asio::use_awaitable);
        if (k % 3 == 0) co_await sleep_for(ctx, std::chrono::milliseconds(1));
        rec.found.push_back("http://" + ref);
        --rec.running;
      };
      rec.contextEndedFirst = co_await fanOutChannels(ctx, refs(kChannels), body);
      ++rec.completed;
      ++completed;
    };
    if (i % 2 == 0) asio::co_spawn(asio::make_strand(io), request, asio::detached);
    else asio::co_spawn(io, request, asio::detached);
  }

  // Bounded: each thread gives up after a minute, far beyond what the work needs.
  std::thread other([&io] { io.run_for(std::chrono::seconds(60)); });
  io.run_for(std::chrono::seconds(60));
  other.join();

  ASSERT_EQ(completed.load(), kRequests) << "requests left unfinished";
  for (int i = 0; i < kRequests; ++i) {
    const Record& rec = records[static_cast<size_t>(i)];
    EXPECT_EQ(rec.completed, 1) << "request " << i;
    EXPECT_EQ(rec.contextEndedFirst, std::optional<bool>(false)) << "request " << i;
    EXPECT_EQ(rec.ran, std::vector<int>(kChannels, 1)) << "request " << i;
    std::vector<std::string> found = rec.found;
    std::sort(found.begin(), found.end());
    std::vector<std::string> want;
    for (const auto& r : refs(kChannels)) want.push_back("http://" + r);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want) << "request " << i;
    EXPECT_EQ(rec.max_running, 5) << "request " << i;
    EXPECT_EQ(rec.running, 0) << "request " << i;
  }
}

TEST(Semaphore, HandsPermitsToWaitersInOrder) {
  asio::io_context io;
  Semaphore sem(io.get_executor(), 1);
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          co_await sem.acquire();
          order.push_back(i);
        },
        asio::detached);
  }
  io.poll();
  EXPECT_EQ(order, std::vector<int>{0});
  sem.release();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  // A permit released while a waiter queues goes to that waiter, not to a newcomer.
  sem.release();
  bool newcomer = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await sem.acquire();
        newcomer = true;
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(newcomer);
  sem.release();
  io.poll();
  EXPECT_TRUE(newcomer);
}

}  // namespace
}  // namespace zof::search
