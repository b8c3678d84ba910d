// The connections of one listener and the descriptors they may take: the
// budget under the process's descriptor limit, the table of open and idle
// connections, and the closing of idle ones to make room or at the idle
// limit.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zof::web {

// Raises the soft RLIMIT_NOFILE to the hard limit (or as close to it as the
// system allows) and returns the soft limit in force afterwards.
uint64_t raise_descriptor_limit();

// How many connections fit under the soft descriptor limit beside what is
// open now and the reserve; at least one.
size_t connection_budget(size_t reserve);

// The connections of one acceptor: how many hold a descriptor, and which of
// them wait idle for a request, in the order they began to wait. Owned by
// the listener's owner executor (base/async.h owner_executor: a strand, or
// an io_context made for one thread): the accept loop, every connection it
// serves and the table's timers run there, so the table needs no lock
// however many threads run the io_context.
//
// It also ends the idle waits that outlast the idle limit: one timer for all
// of them, set for the oldest wait's end, instead of a timer armed and
// cancelled around every request's first read (each cancellation a turn of
// the event loop). A wait that ends first is merely unlinked; the timer, when
// it comes, closes what has run out and is set again for the oldest left.
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    boost::asio::ip::tcp::socket* socket = nullptr;
    bool counted = false;
    bool idle = false;
    Clock::time_point idle_until;  // while idle: when the wait runs out
    Entry* prev = nullptr;         // the idle list, oldest first
    Entry* next = nullptr;
  };

  ConnectionTable(boost::asio::any_io_executor ex, size_t max)
      : max_(std::max<size_t>(max, 1)), wake_(ex), sweep_(std::move(ex)) {}

  bool full() const { return open_ >= max_; }

  void add(Entry& e) {
    e.counted = true;
    ++open_;
  }
  // The connection waits for a request until `until`, when it is closed.
  void set_idle(Entry& e, Clock::time_point until) {
    if (e.idle) return;
    e.idle = true;
    e.idle_until = until;
    e.prev = tail_;
    e.next = nullptr;
    (tail_ ? tail_->next : head_) = &e;
    tail_ = &e;
    if (!sweep_armed_) arm_sweep(until);
  }
  void set_busy(Entry& e) {
    if (!e.idle) return;
    e.idle = false;
    (e.prev ? e.prev->next : head_) = e.next;
    (e.next ? e.next->prev : tail_) = e.prev;
    e.prev = e.next = nullptr;
  }
  // The connection's descriptor is gone (or about to go): it counts no more.
  void release(Entry& e) {
    set_busy(e);
    if (!e.counted) return;
    e.counted = false;
    --open_;
    wake_.cancel();
  }
  // Closes the connection that has waited idle longest, which frees its
  // descriptor at once and ends its wait; false when none waits.
  bool close_oldest_idle() {
    if (!head_) return false;
    close(*head_);
    return true;
  }
  // Waits until a connection ends or a short while has passed.
  boost::asio::awaitable<void> pause() {
    wake_.expires_after(std::chrono::milliseconds(100));
    boost::system::error_code ec;
    co_await wake_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }

 private:
  void close(Entry& e) {
    boost::system::error_code ec;
    e.socket->close(ec);
    release(e);
  }

  // Idle waits all last as long, so the oldest ends first: the list is in
  // the order of their ends too.
  void arm_sweep(Clock::time_point at) {
    sweep_armed_ = true;
    sweep_.expires_at(at);
    sweep_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self) return;
      self->sweep_armed_ = false;
      if (ec) return;
      const auto now = Clock::now();
      while (self->head_ && self->head_->idle_until <= now) self->close(*self->head_);
      if (self->head_) self->arm_sweep(self->head_->idle_until);
    });
  }

  size_t max_;
  size_t open_ = 0;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  boost::asio::steady_timer wake_;
  boost::asio::steady_timer sweep_;
  bool sweep_armed_ = false;
};

}  // namespace zof::web
