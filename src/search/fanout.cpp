// The channel fan-out: one coroutine task per channel reference, at most
// five of a request running at once (fewer when the caller asks), and a wait for whichever comes first of
// the end of the request context and the end of every task.
//
// Threads: the dispatcher and the tasks all run on the request's
// strand, so the permit pool, the completion counter and whatever the body
// records are touched by one of them at a time, with no lock, however many
// threads run the io_context. A caller already on a strand (an endpoint that
// builds its reply there) is on the request's strand; any other caller gets a
// new strand for the call and resumes on its own executor.
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"
#include "search/search.h"
#include "search/sync.h"

namespace zof::search {

namespace {

namespace asio = boost::asio;

// Everything the dispatcher and the tasks touch. They hold it by shared_ptr so
// that it outlives fanOutChannels when tasks are still running after it has
// returned.
struct FanOut {
  FanOut(asio::any_io_executor ex, TaskBody b, size_t at_once) : permits(ex, at_once), body(std::move(b)) {}
  Semaphore permits;
  size_t running = 0;               // tasks dispatched and not yet ended
  std::optional<Slot<bool>> first;  // the completion signal, once every task is dispatched
  TaskBody body;

  // The last task to end raises the completion signal (false: the tasks
  // ended first) directly, rather than through a waiting coroutine of its
  // own, and as its own last step, so the fan-out's caller runs on at once.
  void task_ended() {
    if (--running == 0 && first) first->set(false, SlotResume::Here);
  }
};

asio::awaitable<void> run_task(std::shared_ptr<FanOut> st, std::string reference) {
  try {
    co_await st->body(std::move(reference));
  } catch (...) {
    // A body reports its failures in the accumulator; one that throws anyway
    // is logged, and still gives its permit back and counts as ended.
    log_escape("channel task")(std::current_exception());
  }
  st->permits.release();
  st->task_ended();
}

// The fan-out proper, run on the request's strand.
asio::awaitable<bool> run_on_strand(Context::Ptr ctx, std::vector<std::string> references, TaskBody body,
                                    size_t at_once) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<FanOut>(ex, std::move(body), std::clamp<size_t>(at_once, 1, kMaxChannelsAtOnce));

  for (auto& reference : references) {
    // Deliberately blind to the context: after the deadline, running tasks
    // end soon because their Telegram calls fail, and the remaining ones are
    // dispatched to end at once on the ended context.
    co_await st->permits.acquire();
    if (ctx->done()) {
      // Those are run here, one after the other, each gone before the next
      // begins: spawned, tasks that end at once would each leave their
      // frames until the strand next lets go, which for a list of many
      // thousand references is tens of MiB.
      st->permits.release();
      try {
        co_await st->body(std::move(reference));
      } catch (...) {
        log_escape("channel task")(std::current_exception());  // as in run_task
      }
      continue;
    }
    ++st->running;
    // run_task logs what escapes its body itself (it must give its permit
    // back first): nothing is left for a completion handler.
    asio::co_spawn(ex, run_task(st, std::move(reference)), asio::detached);
  }

  // Which end comes first: true for the request context, false for the
  // completion signal. When the context has already ended as the wait
  // begins (the dispatcher waited for permits across the deadline), that
  // end is taken, even if every task has ended too by then.
  Slot<bool> first(ex);
  auto reg = ctx->on_done([first] { first.set(true); });
  st->first = first;
  if (st->running == 0) first.set(false);
  co_return co_await first.wait();
}

}  // namespace

asio::awaitable<bool> fanOutChannels(Context::Ptr ctx, std::vector<std::string> references, TaskBody body,
                                     size_t at_once) {
  auto ex = co_await asio::this_coro::executor;
  auto run = run_on_strand(std::move(ctx), std::move(references), std::move(body), at_once);
  if (is_strand(ex)) co_return co_await std::move(run);
  co_return co_await asio::co_spawn(new_strand(ex), std::move(run), asio::use_awaitable);
}

}  // namespace zof::search
