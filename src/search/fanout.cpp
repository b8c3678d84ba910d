// The channel fan-out: one coroutine task per channel reference, at most
// five of a request running at once, and a wait for whichever comes first of
// the end of the request context and the end of every task.
//
// Threads: everything runs on the caller's executor. With one thread running
// the io_context no two tasks ever run at the same instant; should it run on
// several, the permit pool and the completion counter are still correct
// (a mutex guards their counts, never held across an await), and the
// endpoint's body guards its accumulator with its own per-request lock,
// taken only while it records.
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.h"
#include "search/search.h"
#include "search/sync.h"

namespace zof::search {

namespace {

namespace asio = boost::asio;

constexpr size_t kMaxRunning = 5;

// Everything the tasks and the closer touch. They hold it by shared_ptr so
// that it outlives fanOutChannels when tasks are still running after it has
// returned.
struct FanOut {
  FanOut(asio::any_io_executor ex, TaskBody b)
      : permits(ex, kMaxRunning), running(ex), body(std::move(b)) {}
  Semaphore permits;
  WaitGroup running;  // tasks dispatched and not yet ended
  TaskBody body;
};

asio::awaitable<void> runTask(std::shared_ptr<FanOut> st, std::string reference) {
  try {
    co_await st->body(std::move(reference));
  } catch (const std::exception&) {
    // A body reports its failures in the accumulator; one that throws anyway
    // must still give its permit back and count as ended.
  }
  st->permits.release();
  st->running.done();
}

// Raises the completion signal (false: the tasks ended first) once no
// dispatched task is left running.
asio::awaitable<void> closer(std::shared_ptr<FanOut> st, Slot<bool> first) {
  co_await st->running.wait();
  first.set(false);
}

}  // namespace

asio::awaitable<bool> fanOutChannels(Context::Ptr ctx, std::vector<std::string> references, TaskBody body) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<FanOut>(ex, std::move(body));

  for (auto& reference : references) {
    // Deliberately blind to the context: after the deadline, running tasks
    // end soon because their Telegram calls fail, and the remaining ones are
    // dispatched to end at once on the ended context.
    co_await st->permits.acquire();
    st->running.add();
    asio::co_spawn(ex, runTask(st, std::move(reference)), asio::detached);
  }

  // Which end comes first: true for the request context, false for the
  // completion signal. When the context has already ended as the wait
  // begins (the dispatcher waited for permits across the deadline), that
  // end is taken, even if every task has ended too by then.
  Slot<bool> first(ex);
  auto reg = ctx->on_done([first] { first.set(true); });
  asio::co_spawn(ex, closer(st, first), asio::detached);
  co_return co_await first.wait();
}

}  // namespace zof::search
