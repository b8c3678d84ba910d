// Armed faults and the acknowledgement count of unasked messages.
#include "faults.h"

#include <algorithm>

namespace zof::fake {

Faults::Faults(const FxFaults& f) : latency_(f.latency_ms), fails_(f.fail) {
  session_.drop_after = f.drop_after;
  session_.bad_salt_first = f.bad_salt_first;
  session_.gzip_above = f.gzip_above;
}

std::optional<FxFail> Faults::take_fail(const std::string& method) {
  std::lock_guard lock(mu_);
  for (const std::string& name : {method, std::string("*")}) {
    for (auto it = fails_.begin(); it != fails_.end(); ++it) {
      if (it->method != name) continue;
      FxFail f = *it;
      if (--it->times <= 0) fails_.erase(it);
      return f;
    }
  }
  return std::nullopt;
}

void Faults::fail_next(FxFail f) {
  if (f.times <= 0) return;
  std::lock_guard lock(mu_);
  fails_.push_back(std::move(f));
}

int Faults::latency_of(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = latency_.find(method);
  if (it != latency_.end()) return it->second;
  it = latency_.find("*");
  return it == latency_.end() ? 0 : it->second;
}

void Faults::set_latency(const std::string& method, int ms) {
  std::lock_guard lock(mu_);
  latency_[method] = ms;
}

void Faults::set_drop_after(int n) {
  std::lock_guard lock(mu_);
  session_.drop_after = std::max(n, 0);
}

void Faults::set_bad_salt_first(bool on) {
  std::lock_guard lock(mu_);
  session_.bad_salt_first = on;
}

void Faults::set_gzip_above(size_t bytes) {
  std::lock_guard lock(mu_);
  session_.gzip_above = bytes;
}

SessionFaults Faults::session() const {
  std::lock_guard lock(mu_);
  return session_;
}

void Faults::arm(Counted kind, const std::string& method, int times) {
  std::lock_guard lock(mu_);
  if (times > 0) counted_[size_t(kind)][method] += times;
}

bool Faults::take(Counted kind, const std::string& method) {
  std::lock_guard lock(mu_);
  auto& armed = counted_[size_t(kind)];
  for (const std::string& name : {method, std::string("*")}) {
    auto it = armed.find(name);
    if (it == armed.end()) continue;
    if (--it->second <= 0) armed.erase(it);
    return true;
  }
  return false;
}

void Faults::flood_connects(int n) {
  std::lock_guard lock(mu_);
  flood_connects_ = std::max(n, 0);
}

bool Faults::take_flood_connect() {
  std::lock_guard lock(mu_);
  if (flood_connects_ <= 0) return false;
  --flood_connects_;
  return true;
}

void Faults::sent_unasked(int64_t msg_id) {
  std::lock_guard lock(mu_);
  pushed_[msg_id] = false;
}

void Faults::acknowledged(int64_t msg_id) {
  std::lock_guard lock(mu_);
  auto it = pushed_.find(msg_id);
  if (it != pushed_.end()) it->second = true;
}

size_t Faults::unasked_sent() const {
  std::lock_guard lock(mu_);
  return pushed_.size();
}

size_t Faults::unasked_acked() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto& [id, acked] : pushed_) n += acked;
  return n;
}

}  // namespace zof::fake
