#include "base/context.h"

#include <vector>

namespace zof {

struct Context::Made : Context {};

Context::Ptr Context::make() { return std::make_shared<Made>(); }

Context::Ptr Context::background() {
  static Ptr bg = [] {
    Ptr c = make();
    c->never_ends_ = true;
    return c;
  }();
  return bg;
}

Context::Ptr Context::with_cancel(const Ptr& parent) {
  Ptr c = make();
  // A parent that never ends has nothing to pass on: its children are not
  // listed with it, so making and dropping one costs the same however many
  // others are open (every connection is such a child).
  if (parent && !parent->never_ends_) {
    Waiter w;
    w.child = c;
    if (uint64_t id = parent->add_waiter(w)) {
      c->parent_reg_ = Registration(parent, id);
    } else {
      c->end(parent->err());
    }
  }
  return c;
}

Context::Ptr Context::with_timeout(boost::asio::any_io_executor ex, const Ptr& parent,
                                   std::chrono::nanoseconds timeout) {
  Ptr c = with_cancel(parent);
  if (c->done()) return c;
  c->timer_ = std::make_unique<boost::asio::steady_timer>(ex);
  c->timer_->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  // Held weakly, so a pending timer does not keep alive a context that its users have dropped.
  std::weak_ptr<Context> weak = c;
  c->timer_->async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->end(Error::deadline_exceeded());
  });
  return c;
}

Context::~Context() {
  parent_reg_.reset();
  if (timer_) timer_->cancel();
}

void Context::cancel() {
  if (!never_ends_) end(Error::canceled());
}

bool Context::done() const {
  std::lock_guard lock(mu_);
  return ended_;
}

Error Context::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Context::end(Error err) {
  Waiters ws;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    err_ = err;
    // The list is moved out and run after the lock is released: a callback may call err(), as the
    // one in wait_or_end() does, and mu_ is not recursive.
    ws.swap(waiters_);
  }
  if (timer_) timer_->cancel();
  for (auto& w : ws) {
    if (w.fn) w.fn();
    else if (auto child = w.child.lock()) child->end(err);
  }
}

uint64_t Context::add_waiter(Waiter& w) {
  std::lock_guard lock(mu_);
  if (ended_) return 0;
  w.id = next_id_++;
  waiters_.push_back(std::move(w));
  return waiters_.back().id;
}

Context::Registration Context::on_done(std::function<void()> fn) {
  Waiter w;
  w.fn = std::move(fn);
  if (uint64_t id = add_waiter(w)) return Registration(weak_from_this(), id);
  w.fn();  // ended already: add_waiter left it here
  return {};
}

// Finds nothing once end() has taken the list, so a callback already due there still runs.
void Context::unregister(uint64_t id) {
  std::lock_guard lock(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->id == id) {
      waiters_.erase(it);
      return;
    }
  }
}

Context::Registration::Registration(Registration&& o) noexcept
    : ctx_(std::move(o.ctx_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (id_ != 0) {
    if (auto c = ctx_.lock()) c->unregister(id_);
  }
  id_ = 0;
  ctx_.reset();
}

}  // namespace zof
