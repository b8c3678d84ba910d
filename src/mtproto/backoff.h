// Pauses between connection attempts: 100 ms at first, growing by 1.5 per
// failed attempt up to 5 s, each varied at random by up to 50 % either way;
// back to 100 ms once a connection has become ready. Transport error -429
// makes the next pause the longest one at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

namespace zof::mtproto {

class Backoff {
 public:
  static constexpr std::chrono::milliseconds kStart{100};
  static constexpr std::chrono::milliseconds kMax{5000};

  explicit Backoff(uint64_t seed = std::random_device{}()) : rng_(seed) {}

  // The pause before the next attempt; the following one will be longer.
  std::chrono::milliseconds next() {
    std::uniform_real_distribution<double> jitter(0.5, 1.5);
    auto pause = std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(base_.count()) * jitter(rng_)));
    base_ = std::min(std::chrono::milliseconds(base_.count() * 3 / 2), kMax);
    return pause;
  }
  void reset() { base_ = kStart; }
  // Telegram says there are too many connections from this address
  // (transport error -429): the next pause is the longest at once, and
  // later ones grow from there as usual (so stay at the longest).
  void flooded() { base_ = kMax; }
  // The pause before jitter.
  std::chrono::milliseconds base() const { return base_; }

 private:
  std::chrono::milliseconds base_ = kStart;
  std::mt19937_64 rng_;
};

}  // namespace zof::mtproto
