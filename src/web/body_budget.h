// The memory the server gives request bodies, process-wide. Each body is
// granted its room before it is read and keeps it until its handler has
// returned (the handler's copies of it come out of the same room). When the
// room is taken, the next body is not read until some is given back: its
// client waits, its bytes stay in the kernel's buffers and on the network,
// and the process takes no more memory for it.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async.h"
#include "base/error.h"

namespace zof::web {

class BodyBudget;

// Room held for one body; given back when destroyed or reset.
class BodyGrant {
 public:
  BodyGrant() = default;
  BodyGrant(BodyGrant&& o) noexcept : budget_(std::move(o.budget_)), bytes_(o.bytes_) { o.bytes_ = 0; }
  BodyGrant& operator=(BodyGrant&& o) noexcept;
  BodyGrant(const BodyGrant&) = delete;
  BodyGrant& operator=(const BodyGrant&) = delete;
  ~BodyGrant() { reset(); }

  // Gives back all but `bytes` (no more than is held).
  void shrink(size_t bytes);
  void reset() { shrink(0); }
  size_t bytes() const { return bytes_; }

 private:
  friend class BodyBudget;
  BodyGrant(std::shared_ptr<BodyBudget> b, size_t bytes) : budget_(std::move(b)), bytes_(bytes) {}
  std::shared_ptr<BodyBudget> budget_;
  size_t bytes_ = 0;
};

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  static constexpr size_t kDefaultMiB = 64;

  explicit BodyBudget(size_t capacity_bytes) : capacity_(capacity_bytes) {}

  // Waits until `bytes` fit beside what is held, first come first served,
  // and grants them. A body larger than the whole budget is granted when
  // nothing else is held, so it is never refused for good.
  boost::asio::awaitable<BodyGrant> reserve(size_t bytes);

  size_t capacity() const { return capacity_; }
  size_t held() const;
  size_t waiting() const;

 private:
  friend class BodyGrant;
  void give_back(size_t bytes);
  bool fits(size_t bytes) const { return held_ == 0 || held_ + bytes <= capacity_; }

  struct Waiter {
    size_t bytes;
    Slot<bool> granted;
  };
  const size_t capacity_;
  mutable std::mutex mu_;
  size_t held_ = 0;
  std::deque<Waiter> waiters_;
};

// ZOF_BODY_BUDGET_MIB: unset or empty gives the default (64); else a whole
// number of MiB from 1 to 65536 (to 4095 on a 32-bit system).
Result<size_t> body_budget_setting(const char* value);

}  // namespace zof::web
