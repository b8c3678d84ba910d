#include "base/metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace zof::metrics {

namespace {

uint64_t load(const Counter& c) { return c.load(std::memory_order_relaxed); }

// A float as Prometheus reads it: the shortest text that keeps the value.
std::string num(double v) {
  // Whole numbers leave here because the %g loop below would accept an exponent form: 10 would
  // come out as "1e+01" instead of "10".
  if (v == static_cast<double>(static_cast<int64_t>(v)) && v > -1e15 && v < 1e15)
    return std::to_string(static_cast<int64_t>(v));
  // Seventeen significant digits are enough to read any double back unchanged, so this text is the
  // fallback when no shorter one does.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  // Prefer a short form when it is exact.
  for (int prec = 1; prec < 17; ++prec) {
    char shorter[32];
    std::snprintf(shorter, sizeof shorter, "%.*g", prec, v);
    // For 2.5, one digit does not read back as the same value but two digits do, so "2.5" is
    // returned.
    if (std::strtod(shorter, nullptr) == v) return shorter;
  }
  return buf;
}

void head(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// `labels` is written as given: it must already be escaped and joined with commas, as label()
// pieces are. When it is empty the braces are left out.
void sample(std::string& out, std::string_view name, std::string_view labels, std::string_view value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(value).append("\n");
}

// Only the value is escaped; the key must be a valid label name as it stands.
std::string label(std::string_view key, std::string_view value) {
  return std::string(key) + "=\"" + escape_label(value) + "\"";
}

// Entries of /proc/self/fd, less the one this count holds open.
int64_t open_descriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int64_t n = 0;
  while (dirent* e = readdir(d)) {
    // Leaves out the "." and ".." entries, which are not descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;
}

}  // namespace

// The match is exact, so "/search/" or a path that still carries its query string counts as Other.
Route route_of(std::string_view path) {
  if (path == "/search") return Route::Search;
  if (path == "/zofz") return Route::Zofz;
  if (path == "/zofp") return Route::Zofp;
  return Route::Other;
}

std::string_view route_label(Route r) {
  switch (r) {
    case Route::Search: return "/search";
    case Route::Zofz: return "/zofz";
    case Route::Zofp: return "/zofp";
    default: return "other";
  }
}

void Histogram::observe(std::chrono::steady_clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  const double s = static_cast<double>(us) / 1e6;
  for (size_t i = 0; i < kDurationBuckets.size(); ++i) {
    if (s <= kDurationBuckets[i]) {
      add(buckets[i]);
      break;
    }
  }
  add(count);
  // The sum is unsigned, so a negative duration adds nothing instead of wrapping to a huge number.
  add(sum_us, us > 0 ? static_cast<uint64_t>(us) : 0);
}

void Http::record(std::string_view path, int status, std::chrono::steady_clock::duration took) {
  const size_t route = size_t(route_of(path));
  // Keeps the index inside the row: statuses 100 to 599 map to slots 0 to 499 (404 to slot 304),
  // and a status outside that range is counted as 500.
  if (status < kMinStatus || status > kMaxStatus) status = 500;
  add(requests[route][size_t(status - kMinStatus)]);
  duration[route].observe(took);
}

std::string_view outcome_label(SearchOutcome o) {
  switch (o) {
    case SearchOutcome::Ok: return "ok";
    case SearchOutcome::ResolveError: return "resolve_error";
    case SearchOutcome::SearchError: return "search_error";
    case SearchOutcome::NotChannel: return "not_channel";
    case SearchOutcome::Deadline: return "deadline";
    case SearchOutcome::Canceled: return "canceled";
    default: return "unknown";
  }
}

size_t method_index(std::string_view method) {
  // Stops before the last entry, "other", which is the answer for a name not found. A new method
  // must therefore be added ahead of it.
  for (size_t i = 0; i + 1 < kMethods.size(); ++i) {
    if (kMethods[i] == method) return i;
  }
  return kMethods.size() - 1;
}

// Codes without a case of their own, zero and negative ones included, share RpcOther, which keeps
// the set of label values fixed.
CallResult rpc_result(int32_t code) {
  switch (code) {
    case 303: return CallResult::Rpc303;
    case 400: return CallResult::Rpc400;
    case 401: return CallResult::Rpc401;
    case 403: return CallResult::Rpc403;
    case 406: return CallResult::Rpc406;
    case 420: return CallResult::Rpc420;
    case 500: return CallResult::Rpc500;
    default: return CallResult::RpcOther;
  }
}

std::string_view result_label(CallResult r) {
  switch (r) {
    case CallResult::Ok: return "ok";
    case CallResult::Rpc303: return "rpc_303";
    case CallResult::Rpc400: return "rpc_400";
    case CallResult::Rpc401: return "rpc_401";
    case CallResult::Rpc403: return "rpc_403";
    case CallResult::Rpc406: return "rpc_406";
    case CallResult::Rpc420: return "rpc_420";
    case CallResult::Rpc500: return "rpc_500";
    case CallResult::RpcOther: return "rpc_other";
    case CallResult::FloodRefused: return "flood_refused";
    case CallResult::TransportError: return "transport_error";
    case CallResult::ContextEnd: return "context_end";
    default: return "unknown";
  }
}

Registry& registry() {
  // Built on the first call; the language makes that initialisation happen once even when threads
  // race to it.
  static Registry r;
  return r;
}

std::string escape_label(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  // One pass over the input, so a backslash added for a quote or line feed is not itself escaped
  // again.
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Resident memory from /proc/self/statm (pages), -1 when unreadable.
int64_t resident_bytes() {
  std::ifstream f("/proc/self/statm");
  int64_t size = 0, resident = 0;
  if (!(f >> size >> resident)) return -1;
  return resident * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
}

size_t transport_error_index(int32_t code) {
  for (size_t i = 0; i < kTransportErrors.size(); ++i)
    if (kTransportErrors[i] == code) return i;
  return kTransportErrors.size();
}

std::string render(const Registry& reg, const Snapshot& snap) {
  std::string out;
  out.reserve(16 * 1024);

  head(out, "zof_build_info", "gauge", "Build of the running zof; the value is always 1.");
  sample(out, "zof_build_info", label("version", snap.version), "1");

  head(out, "zof_logged_in", "gauge", "1 once the Telegram account is logged in.");
  sample(out, "zof_logged_in", "", reg.logged_in.load() ? "1" : "0");

  head(out, "zof_telegram_connected", "gauge", "1 while the primary Telegram connection is ready.");
  sample(out, "zof_telegram_connected", "", snap.telegram_connected ? "1" : "0");

  head(out, "zof_http_requests_total", "counter", "HTTP requests answered, by route and status.");
  for (size_t r = 0; r < size_t(Route::Count); ++r) {
    for (size_t s = 0; s < reg.http.requests[r].size(); ++s) {
      uint64_t n = load(reg.http.requests[r][s]);
      if (n == 0) continue;
      sample(out, "zof_http_requests_total",
             label("route", route_label(Route(r))) + "," + label("status", std::to_string(s + Http::kMinStatus)),
             std::to_string(n));
    }
  }

  head(out, "zof_http_request_duration_seconds", "histogram", "Time from a request's arrival to its reply, by route.");
  for (size_t r = 0; r < size_t(Route::Count); ++r) {
    const Histogram& h = reg.http.duration[r];
    const std::string route_l = label("route", route_label(Route(r)));
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kDurationBuckets.size(); ++i) {
      cumulative += load(h.buckets[i]);
      sample(out, "zof_http_request_duration_seconds_bucket", route_l + "," + label("le", num(kDurationBuckets[i])),
             std::to_string(cumulative));
    }
    const uint64_t count = load(h.count);
    sample(out, "zof_http_request_duration_seconds_bucket", route_l + ",le=\"+Inf\"",
           std::to_string(std::max(count, cumulative)));
    sample(out, "zof_http_request_duration_seconds_sum", route_l, num(static_cast<double>(load(h.sum_us)) / 1e6));
    sample(out, "zof_http_request_duration_seconds_count", route_l, std::to_string(std::max(count, cumulative)));
  }

  head(out, "zof_http_requests_in_flight", "gauge", "HTTP requests being handled now.");
  sample(out, "zof_http_requests_in_flight", "", std::to_string(reg.http.in_flight.load(std::memory_order_relaxed)));

  head(out, "zof_channel_searches_total", "counter", "Channel searches, by outcome.");
  for (size_t o = 0; o < size_t(SearchOutcome::Count); ++o) {
    sample(out, "zof_channel_searches_total", label("outcome", outcome_label(SearchOutcome(o))),
           std::to_string(load(reg.searches[o])));
  }

  head(out, "zof_telegram_calls_total", "counter", "Telegram API calls, by method and result.");
  for (size_t m = 0; m < kMethods.size(); ++m) {
    for (size_t r = 0; r < size_t(CallResult::Count); ++r) {
      uint64_t n = load(reg.calls[m][r]);
      if (n == 0) continue;
      sample(out, "zof_telegram_calls_total",
             label("method", kMethods[m]) + "," + label("result", result_label(CallResult(r))), std::to_string(n));
    }
  }

  head(out, "zof_telegram_flood_wait_seconds", "gauge",
       "Seconds left of each current flood wait, by method; calls of the method are refused until then.");
  for (const auto& [method, left] : snap.flood_waits) {
    sample(out, "zof_telegram_flood_wait_seconds", label("method", method), std::to_string(left));
  }

  head(out, "zof_telegram_flood_waits_total", "counter", "Flood waits started or lengthened by Telegram.");
  sample(out, "zof_telegram_flood_waits_total", "", std::to_string(load(reg.flood_waits_started)));

  head(out, "zof_telegram_transport_errors_total", "counter",
       "Transport errors Telegram sent, by code (-429: too many connections from this address).");
  for (size_t i = 0; i <= kTransportErrors.size(); ++i) {
    const std::string code = i < kTransportErrors.size() ? std::to_string(kTransportErrors[i]) : "other";
    sample(out, "zof_telegram_transport_errors_total", label("code", code), std::to_string(load(reg.transport_errors[i])));
  }

  head(out, "zof_telegram_proxy_failures_total", "counter",
       "Connections to Telegram the proxy in ZOF_PROXY gave no way through, by reason.");
  for (size_t i = 0; i < kProxyFailureReasons.size(); ++i)
    sample(out, "zof_telegram_proxy_failures_total", label("reason", kProxyFailureReasons[i]),
           std::to_string(load(reg.proxy_failures[i])));

  head(out, "zof_telegram_reconnects_total", "counter", "Attempts to connect to Telegram after the first one.");
  sample(out, "zof_telegram_reconnects_total", "", std::to_string(load(reg.reconnects)));

  head(out, "zof_telegram_key_exchanges_total", "counter", "Authorization keys created with Telegram.");
  sample(out, "zof_telegram_key_exchanges_total", "", std::to_string(load(reg.key_exchanges)));

  head(out, "zof_session_stores_total", "counter", "Writes of the session file, by result.");
  sample(out, "zof_session_stores_total", label("result", "ok"), std::to_string(load(reg.session_stores_ok)));
  sample(out, "zof_session_stores_total", label("result", "failed"), std::to_string(load(reg.session_stores_failed)));

  head(out, "zof_peer_cache_hits_total", "counter", "Channel lookups answered by the process-wide peer cache.");
  sample(out, "zof_peer_cache_hits_total", "", std::to_string(load(reg.peer_cache_hits)));
  head(out, "zof_peer_cache_misses_total", "counter", "Channel lookups the process-wide peer cache could not answer.");
  sample(out, "zof_peer_cache_misses_total", "", std::to_string(load(reg.peer_cache_misses)));

  if (int64_t rss = resident_bytes(); rss >= 0) {
    head(out, "zof_process_resident_memory_bytes", "gauge", "Resident memory of the process.");
    sample(out, "zof_process_resident_memory_bytes", "", std::to_string(rss));
  }
  if (int64_t fds = open_descriptors(); fds >= 0) {
    head(out, "zof_process_open_fds", "gauge", "Open file descriptors of the process.");
    sample(out, "zof_process_open_fds", "", std::to_string(fds));
  }
  return out;
}

}  // namespace zof::metrics
