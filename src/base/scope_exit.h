// Runs a callable when the scope it was made in ends, however it ends
// (return, co_return, exception, a coroutine frame destroyed mid-await).
#pragma once

#include <utility>

namespace zof {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) f_();
  }
  // The callable will not run.
  void release() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace zof
