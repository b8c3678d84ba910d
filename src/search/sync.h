// Coroutine synchronisation for the fan-out, built on zof::Slot: a counting
// semaphore whose waiters are served in FIFO order.
//
// Each belongs to one request and is used only by coroutines running on that
// request's strand (the executor it was made with), so its counts need no
// lock whatever number of threads runs the io_context. Waiters resume on
// that executor.
#pragma once

#include <cstddef>
#include <deque>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async.h"

namespace zof::search {

class Semaphore {
 public:
  Semaphore(boost::asio::any_io_executor ex, size_t permits) : ex_(std::move(ex)), free_(permits) {}

  // Takes a permit, waiting for one when none is free. A released permit is
  // handed straight to the longest waiter, so no waiter can be overtaken.
  boost::asio::awaitable<void> acquire() {
    if (free_ > 0 && waiters_.empty()) {
      --free_;
      co_return;
    }
    Slot<bool> granted(ex_);
    waiters_.push_back(granted);
    co_await granted.wait();
  }

  void release() {
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    Slot<bool> next = waiters_.front();
    waiters_.pop_front();
    next.set(true);
  }

  size_t available() const { return free_; }

 private:
  boost::asio::any_io_executor ex_;
  size_t free_;
  std::deque<Slot<bool>> waiters_;
};

}  // namespace zof::search
