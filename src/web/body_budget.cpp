#include "web/body_budget.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

namespace zof::web {

namespace asio = boost::asio;

BodyGrant& BodyGrant::operator=(BodyGrant&& o) noexcept {
  if (this != &o) {
    reset();
    budget_ = std::move(o.budget_);
    bytes_ = o.bytes_;
    o.bytes_ = 0;
  }
  return *this;
}

void BodyGrant::shrink(size_t bytes) {
  if (!budget_ || bytes >= bytes_) return;
  const size_t back = bytes_ - bytes;
  bytes_ = bytes;
  budget_->give_back(back);
}

asio::awaitable<BodyGrant> BodyBudget::reserve(size_t bytes) {
  bool granted_now = false;
  Slot<bool> wait(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty() && fits(bytes)) {
      held_ += bytes;
      granted_now = true;
    } else {
      waiters_.push_back({bytes, wait});
    }
  }
  if (granted_now) co_return BodyGrant(shared_from_this(), bytes);
  // give_back() has counted the bytes as held by the time it wakes us.
  co_await wait.wait();
  co_return BodyGrant(shared_from_this(), bytes);
}

void BodyBudget::give_back(size_t bytes) {
  std::deque<Slot<bool>> wake;
  {
    std::lock_guard lock(mu_);
    held_ -= bytes;
    // In order of arrival: the first waiter that does not fit stops the
    // rest, so a large body is never overtaken for good by small ones.
    while (!waiters_.empty() && fits(waiters_.front().bytes)) {
      held_ += waiters_.front().bytes;
      wake.push_back(waiters_.front().granted);
      waiters_.pop_front();
    }
  }
  for (auto& s : wake) s.set(true);
}

size_t BodyBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

size_t BodyBudget::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

Result<size_t> body_budget_setting(const char* value) {
  // 65536 MiB, or on a 32-bit system the most MiB a size_t holds (4095):
  // more would wrap to a budget of a few MiB or none at all.
  constexpr size_t kMaxMiB = std::min<size_t>(65536, SIZE_MAX >> 20);
  if (!value || !*value) return BodyBudget::kDefaultMiB << 20;
  const std::string_view v(value);
  size_t mib = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), mib);
  if (ec != std::errc() || end != v.data() + v.size() || mib < 1 || mib > kMaxMiB)
    return Error::msg("ZOF_BODY_BUDGET_MIB must be a whole number of MiB from 1 to " + std::to_string(kMaxMiB) +
                      " (the memory for request bodies being read and held at once; default " +
                      std::to_string(BodyBudget::kDefaultMiB) + ")");
  return mib << 20;
}

}  // namespace zof::web
