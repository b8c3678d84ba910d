// The faults armed on the server, from the fixture or at run time, and the
// count of messages sent unasked with their acknowledgements. Thread-safe:
// tests change and read them from their own thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal.h"

namespace zof::fake {

// The faults the encrypted session applies to each packet.
struct SessionFaults {
  int drop_after = 0;           // close on the Nth encrypted packet (0: off)
  bool bad_salt_first = false;  // a new session's first message gets bad_server_salt
  size_t gzip_above = 0;        // results larger than this go gzip_packed (0: off)
};

class Faults {
 public:
  explicit Faults(const FxFaults& f);

  // The fault armed for `method`, taken (its count goes down): the exact
  // name first, then "*".
  std::optional<FxFail> take_fail(const std::string& method);
  void fail_next(FxFail f);
  // The latency of `method`: its own, else that of "*", else 0.
  int latency_of(const std::string& method) const;
  void set_latency(const std::string& method, int ms);
  void set_drop_after(int n);
  void set_bad_salt_first(bool on);
  void set_gzip_above(size_t bytes);
  SessionFaults session() const;
  // Faults armed for the next `times` calls of a method ("*" for any):
  // ForgetInit, the call finds its session's initialisation forgotten, as if
  // Telegram had lost it; Revoke, it revokes the login of the key that made
  // it, as when the account's owner ends the session from another app.
  enum class Counted { ForgetInit, Revoke, Count };
  void arm(Counted kind, const std::string& method, int times);
  // Takes one armed for `method`: its exact name first, then "*".
  bool take(Counted kind, const std::string& method);
  // The next `n` connections are answered transport error -429 (too many
  // connections from this address) and closed.
  void flood_connects(int n);
  bool take_flood_connect();

  // Messages sent unasked that need an acknowledgement.
  void sent_unasked(int64_t msg_id);
  void acknowledged(int64_t msg_id);  // ignored unless sent unasked
  size_t unasked_sent() const;
  size_t unasked_acked() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> latency_;
  std::vector<FxFail> fails_;
  SessionFaults session_;
  std::map<int64_t, bool> pushed_;  // msg_id -> acknowledged
  std::array<std::map<std::string, int>, size_t(Counted::Count)> counted_;  // method -> calls left
  int flood_connects_ = 0;
};

}  // namespace zof::fake
