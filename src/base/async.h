// Small coroutine primitives on Boost.Asio.
//
// Slot<T>: a value set once and awaited by any number of coroutines. set() may
// be called from any thread; waiters resume on the slot's executor.
// wait_or_end(): awaits a slot, or the end of a context, whichever is first.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context.h"
#include "base/error.h"

namespace zof {

namespace asio = boost::asio;

template <class T>
class Slot {
 public:
  explicit Slot(asio::any_io_executor ex) : s_(std::make_shared<State>(ex)) {}

  // Stores the value unless one is already stored; wakes every waiter.
  bool set(T value) const {
    {
      std::lock_guard lock(s_->mu);
      if (s_->value) return false;
      s_->value.emplace(std::move(value));
    }
    asio::post(s_->timer.get_executor(), [s = s_] { s->timer.cancel(); });
    return true;
  }

  bool ready() const {
    std::lock_guard lock(s_->mu);
    return s_->value.has_value();
  }

  // Waits for the value and returns a copy of it.
  asio::awaitable<T> wait() const {
    auto s = s_;
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        if (s->value) co_return *s->value;
      }
      boost::system::error_code ec;
      co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  const asio::any_io_executor& executor() const { return s_->ex; }

 private:
  struct State {
    explicit State(asio::any_io_executor e) : ex(e), timer(e) {
      timer.expires_at(std::chrono::steady_clock::time_point::max());
    }
    std::mutex mu;
    std::optional<T> value;
    asio::any_io_executor ex;
    asio::steady_timer timer;
  };
  std::shared_ptr<State> s_;
};

// Awaits `slot`; if `ctx` ends first, returns the context's error at once.
template <class T>
asio::awaitable<Result<T>> wait_or_end(const Context::Ptr& ctx, Slot<Result<T>> slot) {
  auto reg = ctx->on_done([slot, ctx_raw = ctx.get()] { slot.set(Result<T>(ctx_raw->err())); });
  co_return co_await slot.wait();
}

// Sleeps for `d`; returns false early when `ctx` ends.
inline asio::awaitable<bool> sleep_for(const Context::Ptr& ctx, std::chrono::steady_clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<asio::steady_timer>(ex, d);
  auto reg = ctx->on_done([t, ex] { asio::post(ex, [t] { t->cancel(); }); });
  boost::system::error_code ec;
  co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ctx->done();
}

}  // namespace zof
