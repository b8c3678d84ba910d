// Runs one awaitable to its end from a plain (non-coroutine) test body and
// gives back its result. A coroutine that does not end within the bound, or
// that waits on something nothing will ever deliver, throws instead of
// hanging the test; an exception the coroutine throws is rethrown here.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace zof::testsupport {

inline constexpr std::chrono::milliseconds kCoroutineLimit{30000};

// Thrown when the coroutine has not ended by the bound.
struct CoroutineHung : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace detail {

template <class T>
struct Outcome {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;
  bool ended = false;
};

template <class T>
boost::asio::awaitable<void> keep(boost::asio::awaitable<T> aw, Outcome<T>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(aw);
    out.value.emplace(true);
  } else {
    out.value.emplace(co_await std::move(aw));
  }
}

}  // namespace detail

// Runs `aw` on `io` (which may carry other work: timers, servers, helpers
// spawned by the test) until `aw` ends, `io` runs out of work, or `limit`
// passes. `io` is left ready to run again.
template <class T>
T run_coroutine(boost::asio::io_context& io, boost::asio::awaitable<T> aw,
               std::chrono::milliseconds limit = kCoroutineLimit) {
  // Shared with the completion handler: when the coroutine is abandoned its
  // handler may still be destroyed (never called) along with `io` later.
  auto out = std::make_shared<detail::Outcome<T>>();
  if (io.stopped()) io.restart();
  boost::asio::co_spawn(io, detail::keep<T>(std::move(aw), *out), [out](std::exception_ptr e) {
    out->error = e;
    out->ended = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!out->ended && std::chrono::steady_clock::now() < deadline) {
    if (io.run_one_until(deadline) == 0) break;  // stopped, or nothing left to run
  }
  const bool timed_out = std::chrono::steady_clock::now() >= deadline;
  if (io.stopped()) io.restart();
  if (!out->ended) {
    throw CoroutineHung(timed_out ? "the coroutine did not end within " + std::to_string(limit.count()) + " ms"
                                 : "the coroutine waits on something that never comes");
  }
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

// The same on a fresh io_context of its own; whatever the coroutine left
// unfinished is destroyed with it.
template <class T>
T run_coroutine(boost::asio::awaitable<T> aw, std::chrono::milliseconds limit = kCoroutineLimit) {
  boost::asio::io_context io;
  return run_coroutine(io, std::move(aw), limit);
}

}  // namespace zof::testsupport
