// Small coroutine primitives on Boost.Asio, and the service's concurrency rule.
//
// The rule. Every piece of shared state has one owner executor: a strand, or
// the single-threaded io_context the service runs on (a strand of it costs
// nothing more). Coroutines and handlers that touch the state run on that
// executor, so they share it without locks however many threads run the
// io_context. State is never touched from a thread that does not own it; a
// value crosses over by being posted (or dispatched) to the owner. Locks
// belong only where another thread must meet the event loop synchronously:
//   - Slot::set, which a plain thread may call (the terminal's answers are
//     handed over this way); it decides the winner with one atomic and posts
//     the value to the slot's strand;
//   - Context, whose cancel() and on_done() come from any executor;
//   - the list of coroutines parked on slots (one per execution context),
//     which its shutdown empties;
//   - the log lock, so lines of different threads never interleave;
//   - the session file's writer thread and its queue;
//   - the counters of base/metrics.h (atomics) and the few reads the
//     operator's endpoint makes of the client (link state, flood waits);
//   - the process-wide peer cache (search/peer_cache.h), which every
//     request's strand reads: a lookup holds its lock only for a map access,
//     and an owner strand would turn each synchronous lookup into two hops.
// No lock is ever held across a co_await. owner_executor() picks the owner
// for state that a group of coroutines shares: an HTTP listener's table of
// connections is owned so, and the listener's connections run there too.
//
// Exceptions at coroutine edges. Failures travel as Error values; an
// exception is a bug or the heap running out. Inside a chain of co_awaits
// one travels up to the awaiting caller like any C++ exception. Where one
// escapes a coroutine started with co_spawn, the completion handler turns
// it into an Error, "WHERE: TEXT" (escaped_error), and gives it to whoever
// owns the coroutine's outcome, as that coroutine's own failure would be:
// the run ends with it, the connection to Telegram is dropped and set up
// again. A coroutine whose outcome nobody owns (a listener's connection, a
// background loop, the fake server's connections) is started with
// log_escape(WHERE): the Error is logged once and only that coroutine's
// work ends. A coroutine that must do something more catches at its own top
// and does the same there: a channel lookup hands the Error to its waiters,
// a channel task logs it and gives its permit back. No exception is
// swallowed unlogged, and none is fatal where the same failure as an Error
// would not be.
//
// Slot<T>: a value set once and awaited by any number of coroutines. set() may
// be called from any thread; waiters resume on their own executors, queued
// there, or (when the setter asks and runs there) at once.
// wait_or_end(): awaits a slot, or the end of a context, whichever is first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace zof {

namespace asio = boost::asio;

// A new strand for state that `ex`'s work shares. Where `ex` is the
// io_context's own executor, or a strand of it, the new strand is one of the
// io_context's executor: small enough to sit inside an any_io_executor, so
// copying it, handing it to a coroutine or keeping work counted on it takes
// no allocation (a strand of a type-erased executor takes several for each).
// Any other executor gets a strand of itself.
inline asio::any_io_executor new_strand(const asio::any_io_executor& ex) {
  using Io = asio::io_context::executor_type;
  using IoTracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  if (const auto* io = ex.target<Io>()) return asio::make_strand(*io);
  if (const auto* io = ex.target<IoTracked>()) return asio::make_strand(Io(asio::require(*io, asio::execution::outstanding_work.untracked)));
  if (const auto* s = ex.target<asio::strand<Io>>()) return asio::make_strand(s->get_inner_executor());
  if (const auto* s = ex.target<asio::strand<IoTracked>>())
    return asio::make_strand(Io(asio::require(s->get_inner_executor(), asio::execution::outstanding_work.untracked)));
  return asio::make_strand(ex);
}

// The executor under `ex` when it is a strand made by new_strand (or
// asio::make_strand); none for any other executor.
inline std::optional<asio::any_io_executor> under_strand(const asio::any_io_executor& ex) {
  using Io = asio::io_context::executor_type;
  using IoTracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  if (const auto* s = ex.target<asio::strand<Io>>()) return asio::any_io_executor(s->get_inner_executor());
  if (const auto* s = ex.target<asio::strand<IoTracked>>()) return asio::any_io_executor(s->get_inner_executor());
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  return std::nullopt;
}

// Whether `ex` is a strand made by new_strand (or asio::make_strand).
inline bool is_strand(const asio::any_io_executor& ex) { return under_strand(ex).has_value(); }

// The owner executor for state that work started from `ex` shares (a
// listener's connections, say): `ex` itself when it is a strand, or when it
// belongs to an io_context made for one thread (concurrency hint 1, the
// service's own: nothing runs beside it there, and a strand would only add
// a queue and a lock to every completion); else a new strand of it.
inline asio::any_io_executor owner_executor(const asio::any_io_executor& ex) {
  using Io = asio::io_context::executor_type;
  using IoTracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  if (is_strand(ex)) return ex;
  asio::io_context* io = nullptr;
  if (const auto* e = ex.target<Io>()) io = &e->context();
  if (const auto* e = ex.target<IoTracked>()) io = &e->context();
  if (io && asio::has_service<asio::detail::scheduler>(*io) &&
      asio::use_service<asio::detail::scheduler>(*io).concurrency_hint() == 1)
    return ex;
  return new_strand(ex);
}

// The text of an exception that escaped: what() of a std::exception,
// "unknown exception" for anything else.
inline std::string exception_text(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// An exception that escaped the coroutine `where` names, as an Error.
inline Error escaped_error(std::string_view where, const std::exception_ptr& ep) {
  return Error::msg(std::string(where) + ": " + exception_text(ep));
}

// The completion handler of a co_spawn whose outcome nobody owns: an
// exception that escaped is logged as escaped_error gives it.
struct LogEscape {
  std::string_view where;
  void operator()(const std::exception_ptr& ep) const {
    if (ep) log_line(escaped_error(where, ep).text());
  }
};
inline LogEscape log_escape(std::string_view where) { return LogEscape{where}; }

namespace async_detail {
using Strand = asio::any_io_executor;  // made by new_strand
}  // namespace async_detail

// Coroutines parked on slots. A parked coroutine is its completion handler,
// type-erased, with the work it keeps counted on its executor (so the loop
// runs on while it waits, as with any pending operation). Every parked one
// is listed with the execution context's ParkService, which destroys those
// never woken when the context shuts down, as Asio does with the operations
// its own services hold.
namespace async_detail {

class Parked {
 public:
  virtual ~Parked() = default;
  // Hands the handler to its executor: queued behind what is ready there,
  // or, with `here`, run at once when this thread already runs that
  // executor.
  virtual void resume(bool here) = 0;
  // Destroys the handler without running it.
  virtual void drop() = 0;

 private:
  friend class ParkService;
  Parked* prev_ = nullptr;
  Parked* next_ = nullptr;
};

template <class Handler>
class ParkedHandler final : public Parked {
 public:
  ParkedHandler(Handler h, const asio::any_io_executor& fallback)
      : work_(asio::prefer(asio::get_associated_executor(h, fallback), asio::execution::outstanding_work.tracked)),
        handler_(std::move(h)) {}
  void resume(bool here) override {
    if (here) {
      asio::dispatch(work_, std::move(*handler_));
    } else {
      // Queued on the loop itself, behind every completion already there,
      // as a timer's or a socket's would be (posting to the waiter's strand
      // from inside that strand would run it before them), and dispatched
      // to the waiter's executor from there.
      asio::post(under_strand(work_).value_or(work_), [h = std::move(*handler_), ex = work_]() mutable {
        asio::dispatch(ex, std::move(h));
      });
    }
    handler_.reset();
    work_ = asio::any_io_executor();
  }
  void drop() override {
    handler_.reset();
    work_ = asio::any_io_executor();
  }

 private:
  asio::any_io_executor work_;
  std::optional<Handler> handler_;
};

class ParkService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ParkService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  ~ParkService() override { epoch().fetch_add(1, std::memory_order_acq_rel); }

  // The service of the context `ex` belongs to. A thread remembers the last
  // one it looked up; a service's end makes every thread look again.
  static ParkService& of(const asio::any_io_executor& ex) {
    asio::execution_context& ctx = asio::query(ex, asio::execution::context);
    thread_local asio::execution_context* last_ctx = nullptr;
    thread_local ParkService* last = nullptr;
    thread_local uint64_t last_epoch = 0;
    const uint64_t now = epoch().load(std::memory_order_acquire);
    if (last_ctx != &ctx || last_epoch != now) {
      last = &asio::use_service<ParkService>(ctx);
      last_ctx = &ctx;
      last_epoch = now;
    }
    return *last;
  }

  void add(Parked* p) {
    std::lock_guard lock(mu_);
    p->prev_ = nullptr;
    p->next_ = head_;
    if (head_) head_->prev_ = p;
    head_ = p;
  }
  // Takes `p` off the list and hands it back to its owner, who resumes it;
  // null when shutdown has destroyed it already.
  std::unique_ptr<Parked> take(Parked* p) {
    std::lock_guard lock(mu_);
    if (shut_) return nullptr;
    unlink(p);
    return std::unique_ptr<Parked>(p);
  }

  void shutdown() override {
    for (;;) {
      Parked* p;
      {
        std::lock_guard lock(mu_);
        shut_ = true;
        p = head_;
        if (!p) return;
        unlink(p);
      }
      // Destroying a coroutine's handler may end slots with parked ones of
      // their own; the list is not held meanwhile.
      p->drop();
      delete p;
    }
  }

 private:
  static std::atomic<uint64_t>& epoch() {
    static std::atomic<uint64_t> e{1};
    return e;
  }
  void unlink(Parked* p) {
    (p->prev_ ? p->prev_->next_ : head_) = p->next_;
    if (p->next_) p->next_->prev_ = p->prev_;
    p->prev_ = p->next_ = nullptr;
  }

  std::mutex mu_;
  Parked* head_ = nullptr;
  bool shut_ = false;
};

// A slot's waiters: most slots have one (a call's answer, a task's end).
using ParkedList = boost::container::small_vector<Parked*, 2>;

}  // namespace async_detail

// How Slot::set() resumes the waiters: queued on their executors behind what
// is ready there (the default), or run at once, inside set(), where Asio can
// dispatch to them (this thread runs their loop and their strand is free).
// `Here` is for a setter with nothing left to do afterwards that a waiter
// could disturb (the last step of a task), and saves a turn of the event
// loop for each such wake-up.
enum class SlotResume { Queued, Here };

template <class T>
class Slot {
 public:
  using Resume = SlotResume;

  explicit Slot(asio::any_io_executor ex) : s_(std::make_shared<State>(ex)) {}

  // Stores the value unless one is already stored; wakes every waiter. From
  // any thread: the first caller wins at once, and the value reaches the
  // slot's strand before any waiter sees it.
  bool set(T value, Resume how = Resume::Queued) const {
    if (s_->claimed.exchange(true, std::memory_order_acq_rel)) return false;
    asio::dispatch(s_->strand, [s = s_, v = std::move(value), how]() mutable {
      s->value.emplace(std::move(v));
      s->stored.store(true, std::memory_order_release);
      async_detail::ParkedList waiters;
      waiters.swap(s->waiters);
      for (async_detail::Parked* p : waiters) {
        if (auto mine = s->parks.take(p)) mine->resume(how == Resume::Here);
      }
    });
    return true;
  }

  // Whether set() has been called (its value may still be on its way).
  bool ready() const { return s_->claimed.load(std::memory_order_acquire); }

  // Waits for the value and returns a copy of it.
  asio::awaitable<T> wait() const {
    auto s = s_;
    co_await arrive(s);
    co_return *s->value;
  }

  // Waits for the value and moves it out, for a slot with exactly one waiter
  // (a call's answer, say): nothing is copied. Another wait afterwards sees a
  // moved-from value.
  asio::awaitable<T> take() const {
    auto s = s_;
    co_await arrive(s);
    co_return std::move(*s->value);
  }

  const asio::any_io_executor& executor() const { return s_->ex; }

 private:
  struct State {
    explicit State(asio::any_io_executor e)
        : ex(e), strand(own_strand(e)), parks(async_detail::ParkService::of(e)) {}
    // A slot made on a strand lives on that strand, not on another one on
    // top of it: waiters and setters that run there then need no hop.
    static async_detail::Strand own_strand(const asio::any_io_executor& e) {
      return is_strand(e) ? e : new_strand(e);
    }
    asio::any_io_executor ex;
    async_detail::Strand strand;
    async_detail::ParkService& parks;
    std::atomic<bool> claimed{false};  // set() was called
    std::atomic<bool> stored{false};   // the value is in place (written on the strand)
    std::optional<T> value;            // written once, on the strand, before `stored`
    async_detail::ParkedList waiters;  // parked until the value comes; owned by the strand
  };

  // Parks a waiting coroutine's handler. The check and the parking run on
  // the slot's strand (at once when the waiter runs there), where set()
  // stores the value: no wake-up is lost.
  struct Park {
    template <class Handler>
    void operator()(Handler handler, std::shared_ptr<State> s) const {
      auto parked = std::make_unique<async_detail::ParkedHandler<Handler>>(std::move(handler), s->ex);
      auto strand = s->strand;
      asio::dispatch(strand, [s = std::move(s), parked = std::move(parked)]() mutable {
        if (s->value.has_value()) {
          parked->resume(false);
          return;
        }
        s->parks.add(parked.get());
        s->waiters.push_back(parked.release());
      });
    }
  };

  // Waits until the value is in place. (The initiation is an object without
  // state and the slot an argument: g++ 12 destroys a capturing lambda
  // made inside a co_await expression twice.)
  static asio::awaitable<void> arrive(const std::shared_ptr<State>& s) {
    if (s->stored.load(std::memory_order_acquire)) co_return;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(Park{}, asio::use_awaitable, s);
  }

  std::shared_ptr<State> s_;
};

// Awaits `slot`, whose only waiter this is; if `ctx` ends first, returns the
// context's error at once. The value is moved out, not copied.
template <class T>
asio::awaitable<Result<T>> wait_or_end(const Context::Ptr& ctx, Slot<Result<T>> slot) {
  auto reg = ctx->on_done([slot, ctx_raw = ctx.get()] { slot.set(Result<T>(ctx_raw->err())); });
  co_return co_await slot.take();
}


}  // namespace zof
