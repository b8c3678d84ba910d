// Test support: a sleep that a context's end cuts short.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"
#include "base/context.h"

namespace zof {

namespace sleep_detail {

using async_detail::Strand;

// Waits on `timer` until `done()` holds. Runs as a coroutine of its own on
// `strand`, which owns the timer and whatever `done` reads, so the check and
// the wait cannot be split by a wakeup (done() made true, then the timer
// cancelled, on that strand): no wakeup is lost. The caller resumes on its
// own executor; `keep` holds the owner of the timer.
template <class Keep, class Done>
asio::awaitable<void> wait_on(Strand strand, std::shared_ptr<Keep> keep, asio::steady_timer& timer, Done done) {
  auto on_strand = [](std::shared_ptr<Keep> /*keep*/, asio::steady_timer& t,
                      Done holds) -> asio::awaitable<void> {
    while (!holds()) {
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec != asio::error::operation_aborted && !holds()) co_return;  // the timer ran out
    }
  };
  co_await asio::co_spawn(strand, on_strand(std::move(keep), timer, std::move(done)), asio::use_awaitable);
}

}  // namespace sleep_detail

// Sleeps for `d`; returns false early when `ctx` ends.
inline asio::awaitable<bool> sleep_for(const Context::Ptr& ctx, std::chrono::steady_clock::duration d) {
  struct Sleep {
    Sleep(asio::any_io_executor ex, std::chrono::steady_clock::duration d)
        : strand(new_strand(ex)), timer(strand, d) {}
    async_detail::Strand strand;
    asio::steady_timer timer;  // owned by the strand
    bool woken = false;        // the context ended; owned by the strand
  };
  if (ctx->done()) co_return false;
  auto st = std::make_shared<Sleep>(co_await asio::this_coro::executor, d);
  auto reg = ctx->on_done([st] {
    asio::dispatch(st->strand, [st] {
      st->woken = true;
      st->timer.cancel();
    });
  });
  Sleep* raw = st.get();
  co_await sleep_detail::wait_on(st->strand, st, st->timer, [raw] { return raw->woken; });
  co_return !ctx->done();
}

}  // namespace zof
