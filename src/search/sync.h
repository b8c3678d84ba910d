// Coroutine synchronisation for the fan-out, built on zof::Slot: a counting
// semaphore whose waiters are served in FIFO order, and a wait group. Both
// are safe to use from several threads (a mutex guards the counts, never held
// across an await); waiters resume on the executor they were given.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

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
    std::optional<Slot<bool>> granted;
    {
      std::lock_guard lock(mu_);
      if (free_ > 0 && waiters_.empty()) {
        --free_;
        co_return;
      }
      granted.emplace(ex_);
      waiters_.push_back(*granted);
    }
    co_await granted->wait();
  }

  void release() {
    std::optional<Slot<bool>> next;
    {
      std::lock_guard lock(mu_);
      if (waiters_.empty()) {
        ++free_;
        return;
      }
      next = waiters_.front();
      waiters_.pop_front();
    }
    next->set(true);
  }

  size_t available() const {
    std::lock_guard lock(mu_);
    return free_;
  }

 private:
  boost::asio::any_io_executor ex_;
  mutable std::mutex mu_;
  size_t free_;
  std::deque<Slot<bool>> waiters_;
};

class WaitGroup {
 public:
  explicit WaitGroup(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  void add() {
    std::lock_guard lock(mu_);
    ++count_;
  }

  void done() {
    std::vector<Slot<bool>> wake;
    {
      std::lock_guard lock(mu_);
      if (count_ == 0) return;
      if (--count_ == 0) wake.swap(waiters_);
    }
    for (auto& w : wake) w.set(true);
  }

  // Returns once the count is zero.
  boost::asio::awaitable<void> wait() {
    for (;;) {
      std::optional<Slot<bool>> zero;
      {
        std::lock_guard lock(mu_);
        if (count_ == 0) co_return;
        zero.emplace(ex_);
        waiters_.push_back(*zero);
      }
      co_await zero->wait();
    }
  }

  size_t count() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  boost::asio::any_io_executor ex_;
  mutable std::mutex mu_;
  size_t count_ = 0;
  std::vector<Slot<bool>> waiters_;
};

}  // namespace zof::search
