// Flood waits: when Telegram answers a call of a method with FLOOD_WAIT_X
// (or FLOOD_PREMIUM_WAIT_X, SLOWMODE_WAIT_X), further calls of that method
// during the next X seconds only make the wait grow, up to hours. The guard
// remembers until when each method is blocked and refuses new calls of it at
// once, without sending them, with the error Telegram itself would give and
// the seconds still left. Pure: the caller passes the time in.
// https://core.telegram.org/api/errors#420-flood
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zof::mtproto {

class FloodGuard {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether an answer of this kind blocks its method for a while.
  static bool is_flood_wait(const RpcError& r);

  // The refusal for a call of `method` made at `now`, or none when the method
  // is not blocked: "rpc error code 420: FLOOD_WAIT (n)", n the seconds left
  // rounded up.
  std::optional<Error> check(std::string_view method, Clock::time_point now) const;

  // Looks at an answer to a call of `method`. A flood wait of X > 0 seconds
  // blocks the method until now + X (an existing later end stays); returns X
  // when the wait was started or pushed further, so the caller can log it.
  std::optional<int32_t> note(std::string_view method, const Error& answer, Clock::time_point now);

  // The methods blocked at `now` and the seconds left for each (rounded up),
  // by method name. Ended waits are left out.
  std::vector<std::pair<std::string, int64_t>> active(Clock::time_point now) const;

 private:
  struct Wait {
    Clock::time_point until;
    int32_t code = 420;
    std::string type;
  };
  static int64_t seconds_left(Clock::time_point until, Clock::time_point now);

  mutable std::mutex mu_;  // the client's calls and the metrics scrape read it
  std::map<std::string, Wait, std::less<>> waits_;
};

}  // namespace zof::mtproto
