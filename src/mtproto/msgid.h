// Time and message identifiers. A msg_id is the Unix time in seconds in its
// upper 32 bits and the fraction of the second in its lower 32 bits; client
// msg_ids are divisible by 4, server msg_ids are odd.
// https://core.telegram.org/mtproto/description#message-identifier-msg-id
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace zof::mtproto {

// The current Unix time in nanoseconds (replaceable in tests).
using Clock = std::function<int64_t()>;

inline int64_t system_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline uint64_t msg_id_at(int64_t unix_ns) {
  if (unix_ns < 0) unix_ns = 0;
  uint64_t secs = static_cast<uint64_t>(unix_ns / 1000000000);
  uint64_t frac = static_cast<uint64_t>(unix_ns % 1000000000);
  uint64_t id = secs << 32 | ((frac << 32) / 1000000000);
  return id & ~uint64_t(3);
}

// The time a msg_id stands for, in Unix nanoseconds.
inline int64_t msg_id_time_ns(uint64_t msg_id) {
  uint64_t secs = msg_id >> 32;
  uint64_t frac = msg_id & 0xffffffffu;
  return static_cast<int64_t>(secs * 1000000000 + ((frac * 1000000000) >> 32));
}

}  // namespace zof::mtproto
