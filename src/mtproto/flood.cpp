/*
 * Keeps one deadline per method under a mutex: note() sets or extends it from an answer, while
 * check() and active() compare it with the caller's time and skip ended waits, which stay in the
 * map.
 */
#include "mtproto/flood.h"

namespace zof::mtproto {

bool FloodGuard::is_flood_wait(const RpcError& r) {
  return r.arg && *r.arg > 0 &&
         (r.type == "FLOOD_WAIT" || r.type == "FLOOD_PREMIUM_WAIT" || r.type == "SLOWMODE_WAIT");
}

int64_t FloodGuard::seconds_left(Clock::time_point until, Clock::time_point now) {
  auto left = until - now;
  // Rounded up, so 12.3 s gives 13, and a wait still running never shows as 0.
  auto whole = std::chrono::ceil<std::chrono::seconds>(left);
  return whole.count();
}

std::optional<Error> FloodGuard::check(std::string_view method, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = waits_.find(method);
  if (it == waits_.end() || now >= it->second.until) return std::nullopt;
  int64_t left = seconds_left(it->second.until, now);
  return Error::rpc(it->second.code, it->second.type + "_" + std::to_string(left));
}

std::optional<int32_t> FloodGuard::note(std::string_view method, const Error& answer, Clock::time_point now) {
  const RpcError* r = answer.rpc();
  if (!r || !is_flood_wait(*r)) return std::nullopt;
  auto until = now + std::chrono::seconds(*r->arg);
  std::lock_guard lock(mu_);
  auto it = waits_.find(method);
  // A wait ending at 100 s stays when an answer at 90 s asks for 5 more, as 95 is earlier. An
  // equal end changes nothing either.
  if (it != waits_.end() && it->second.until >= until) return std::nullopt;
  Wait w{until, r->code, r->type};
  if (it == waits_.end()) {
    waits_.emplace(std::string(method), std::move(w));
  } else {
    it->second = std::move(w);
  }
  return *r->arg;
}

std::vector<std::pair<std::string, int64_t>> FloodGuard::active(Clock::time_point now) const {
  std::vector<std::pair<std::string, int64_t>> out;
  std::lock_guard lock(mu_);
  for (const auto& [method, w] : waits_) {
    if (now < w.until) out.emplace_back(method, seconds_left(w.until, now));
  }
  return out;
}

}  // namespace zof::mtproto
