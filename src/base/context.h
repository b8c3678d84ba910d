// Request context: a cancellation token with an optional deadline. A context
// ends once, either when its deadline passes ("context deadline exceeded") or
// when it or its parent is cancelled ("context canceled"); children end with
// their parent. Callbacks registered with on_done run once, when it ends.
//
// Contexts are safe to use from several threads; callbacks run on the thread
// that ends the context (the deadline timer fires on the executor given).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"

namespace zof {

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Ptr = std::shared_ptr<Context>;

  // The process-wide context that never ends (cancel() leaves it as it is).
  // Its children end only by their own cancel() or deadline.
  static Ptr background();
  // A child that ends with its parent or when cancel() is called.
  static Ptr with_cancel(const Ptr& parent);
  // A child that also ends with "context deadline exceeded" after `timeout`.
  static Ptr with_timeout(boost::asio::any_io_executor ex, const Ptr& parent,
                          std::chrono::nanoseconds timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context with "context canceled" unless it has already ended.
  void cancel();
  bool done() const;
  // The reason it ended; no error while it is still active.
  Error err() const;

  // Unregisters its callback when destroyed (or reset()).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void reset();

   private:
    friend class Context;
    Registration(std::weak_ptr<Context> c, uint64_t id) : ctx_(std::move(c)), id_(id) {}
    std::weak_ptr<Context> ctx_;
    uint64_t id_ = 0;
  };

  // Runs fn once when the context ends; at once (on this thread) if it already has.
  [[nodiscard]] Registration on_done(std::function<void()> fn);

 private:
  // What runs when the context ends, in order of registration: a callback,
  // or a child context to end with the same error (a child costs no
  // callback object of its own).
  struct Waiter {
    uint64_t id = 0;
    std::function<void()> fn;
    std::weak_ptr<Context> child;
  };
  // Most contexts have a waiter or two; they live inside the context.
  using Waiters = boost::container::small_vector<Waiter, 2>;
  struct Made;  // makes a context and its shared count in one allocation

  Context() = default;
  static Ptr make();
  void end(Error err);
  // Registers `w` (moved from) and gives its id; 0, leaving `w` as it was,
  // when the context has ended.
  uint64_t add_waiter(Waiter& w);
  void unregister(uint64_t id);

  mutable std::mutex mu_;
  Error err_;
  bool ended_ = false;
  bool never_ends_ = false;  // background(): set once, before it is shared
  uint64_t next_id_ = 1;
  Waiters waiters_;
  Registration parent_reg_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
};

}  // namespace zof
