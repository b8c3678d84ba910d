// The service's counters for the operator: plain atomics in one process-wide
// registry, so that a count point costs one relaxed atomic add and takes no
// lock. The label sets are fixed (known routes, Telegram methods, result
// kinds), so every series has its own slot from the start. render() writes
// the registry in Prometheus' text exposition format (version 0.0.4).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zof::metrics {

using Counter = std::atomic<uint64_t>;

inline void add(Counter& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

// ---- HTTP -------------------------------------------------------------------

// Public routes by path; everything else (404s, redirects) is "other".
enum class Route : uint8_t { Search, Zofz, Zofp, Other, Count };
Route route_of(std::string_view path);
std::string_view route_label(Route r);

inline constexpr std::array<double, 13> kDurationBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                         1,     2.5,  5,     10,   30,  60};

struct Histogram {
  std::array<Counter, kDurationBuckets.size()> buckets{};  // not cumulative: one bucket per observation
  Counter count{0};
  Counter sum_us{0};
  void observe(std::chrono::steady_clock::duration d);
};

struct Http {
  static constexpr int kMinStatus = 100;
  static constexpr int kMaxStatus = 599;
  // requests[route][status - 100]
  std::array<std::array<Counter, kMaxStatus - kMinStatus + 1>, size_t(Route::Count)> requests{};
  std::array<Histogram, size_t(Route::Count)> duration{};
  std::atomic<int64_t> in_flight{0};

  void record(std::string_view path, int status, std::chrono::steady_clock::duration took);
};

// ---- channel searches -------------------------------------------------------

enum class SearchOutcome : uint8_t { Ok, ResolveError, SearchError, NotChannel, Deadline, Canceled, Count };
std::string_view outcome_label(SearchOutcome o);

// ---- Telegram calls ---------------------------------------------------------

// The methods zof calls, and "other".
inline constexpr std::array<std::string_view, 9> kMethods{
    "contacts.resolveUsername", "contacts.getContacts", "messages.search",    "users.getUsers",
    "auth.sendCode",            "auth.signIn",          "account.getPassword", "auth.checkPassword",
    "other"};
size_t method_index(std::string_view method);

// ok; rpc_<code> for Telegram's error codes (rpc_other for an unusual one);
// flood_refused for a call refused here during a flood wait; transport_error
// for a call that failed on the way; context_end when its caller gave up.
enum class CallResult : uint8_t {
  Ok,
  Rpc303,
  Rpc400,
  Rpc401,
  Rpc403,
  Rpc406,
  Rpc420,
  Rpc500,
  RpcOther,
  FloodRefused,
  TransportError,
  ContextEnd,
  Count
};
CallResult rpc_result(int32_t code);
std::string_view result_label(CallResult r);

// Transport errors Telegram sent (a 4-byte negative packet): -404 (auth key
// not found), -429 (too many connections or transport flood), -444 (invalid
// data centre), and every other code together.
inline constexpr std::array<int32_t, 3> kTransportErrors{-404, -429, -444};
size_t transport_error_index(int32_t code);  // kTransportErrors.size() for another code

// ---- the registry -----------------------------------------------------------

// The reasons of zof_telegram_proxy_failures_total, in the order of
// Registry::proxy_failures.
inline constexpr std::array<std::string_view, 6> kProxyFailureReasons{"unreachable", "credentials", "refused",
                                                                      "protocol", "closed", "timeout"};

struct Registry {
  Http http;
  std::array<Counter, size_t(SearchOutcome::Count)> searches{};
  std::array<std::array<Counter, size_t(CallResult::Count)>, kMethods.size()> calls{};
  Counter reconnects{0};
  Counter key_exchanges{0};
  Counter session_stores_ok{0};
  Counter session_stores_failed{0};
  Counter peer_cache_hits{0};
  Counter peer_cache_misses{0};
  Counter flood_waits_started{0};
  std::array<Counter, kTransportErrors.size() + 1> transport_errors{};
  // Connections a proxy gave no way through, by reason (kProxyFailureReasons).
  std::array<Counter, 6> proxy_failures{};
  std::atomic<bool> logged_in{false};

  void call(std::string_view method, CallResult r) { add(calls[method_index(method)][size_t(r)]); }
  void search(SearchOutcome o) { add(searches[size_t(o)]); }
  void transport_error(int32_t code) { add(transport_errors[transport_error_index(code)]); }
};

// The one registry of the process.
Registry& registry();

// What render() adds that lives elsewhere, read at scrape time.
struct Snapshot {
  std::string version;                                         // zof_build_info
  bool telegram_connected = false;                             // the primary connection is ready
  std::vector<std::pair<std::string, int64_t>> flood_waits;    // method, seconds left
};

// The registry and the snapshot in the text exposition format, with the
// process' resident memory and open descriptors.
std::string render(const Registry& reg, const Snapshot& snap);

// The process's resident memory in bytes, from /proc/self/statm; -1 when unreadable.
int64_t resident_bytes();

// Escapes a label value: backslash, double quote and line feed.
std::string escape_label(std::string_view v);

}  // namespace zof::metrics
