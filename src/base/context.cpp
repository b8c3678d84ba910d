#include "base/context.h"

#include <vector>

namespace zof {

Context::Ptr Context::background() {
  static Ptr bg(new Context());
  return bg;
}

Context::Ptr Context::with_cancel(const Ptr& parent) {
  Ptr c(new Context());
  if (parent) {
    std::weak_ptr<Context> weak = c;
    c->parent_reg_ = parent->on_done([weak, parent_raw = parent.get()] {
      if (auto self = weak.lock()) self->end(parent_raw->err());
    });
  }
  return c;
}

Context::Ptr Context::with_timeout(boost::asio::any_io_executor ex, const Ptr& parent,
                                   std::chrono::nanoseconds timeout) {
  Ptr c = with_cancel(parent);
  if (c->done()) return c;
  c->timer_ = std::make_unique<boost::asio::steady_timer>(ex);
  c->timer_->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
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

void Context::cancel() { end(Error::canceled()); }

bool Context::done() const {
  std::lock_guard lock(mu_);
  return ended_;
}

Error Context::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Context::end(Error err) {
  std::map<uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    err_ = std::move(err);
    cbs.swap(callbacks_);
  }
  if (timer_) timer_->cancel();
  for (auto& [id, fn] : cbs) fn();
}

Context::Registration Context::on_done(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!ended_) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return Registration(weak_from_this(), id);
    }
  }
  fn();
  return {};
}

void Context::unregister(uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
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
