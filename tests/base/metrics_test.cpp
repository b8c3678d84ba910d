#include "base/metrics.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zof::metrics {
namespace {

using namespace std::chrono_literals;

// The sample lines of `text` whose name and labels start with `prefix`.
std::vector<std::string> lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // On a last line without a newline, end is npos and end - pos is a huge count, which substr
    // cuts to what is left of the text. The step below then sets pos to the text's size, which
    // ends the loop.
    std::string line = text.substr(pos, end - pos);
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

TEST(Metrics, DurationHistogramIsCumulativeWithSumAndCount) {
  Registry reg;
  // 3 ms, exactly 5 ms (on a bound: counted in it), 70 ms, 2 min (above every bound).
  for (std::chrono::microseconds d : {3000us, 5000us, 70000us, 120000000us}) reg.http.record("/zofp", 200, d);
  std::string text = render(reg, {});
  auto got = lines(text, "zof_http_request_duration_seconds_bucket{route=\"/zofp\"");
  // One line for each bound, plus the closing +Inf line.
  ASSERT_EQ(got.size(), kDurationBuckets.size() + 1);
  // A bucket counts every duration up to its bound, so the values never fall from one line to the
  // next. The 3 ms and 5 ms requests give 2 at 0.005 and still 2 at 0.01, the 70 ms one makes it 3
  // by 0.1, and the 120 s one shows up only in +Inf, making 4.
  struct Case {
    size_t i;
    std::string line;
  } cases[] = {
      {0, "zof_http_request_duration_seconds_bucket{route=\"/zofp\",le=\"0.005\"} 2"},
      {1, "zof_http_request_duration_seconds_bucket{route=\"/zofp\",le=\"0.01\"} 2"},
      {4, "zof_http_request_duration_seconds_bucket{route=\"/zofp\",le=\"0.1\"} 3"},
      {12, "zof_http_request_duration_seconds_bucket{route=\"/zofp\",le=\"60\"} 3"},
      {13, "zof_http_request_duration_seconds_bucket{route=\"/zofp\",le=\"+Inf\"} 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(got[c.i], c.line);
  EXPECT_EQ(lines(text, "zof_http_request_duration_seconds_count{route=\"/zofp\"}"),
            std::vector<std::string>{"zof_http_request_duration_seconds_count{route=\"/zofp\"} 4"});
  // Recorded in microseconds but rendered in seconds: 0.003 + 0.005 + 0.07 + 120 = 120.078.
  EXPECT_EQ(lines(text, "zof_http_request_duration_seconds_sum{route=\"/zofp\"}"),
            std::vector<std::string>{"zof_http_request_duration_seconds_sum{route=\"/zofp\"} 120.078"});
  // Other routes are listed with zero counts.
  EXPECT_EQ(lines(text, "zof_http_request_duration_seconds_count{route=\"/search\"}"),
            std::vector<std::string>{"zof_http_request_duration_seconds_count{route=\"/search\"} 0"});
}

TEST(Metrics, RequestsByRouteAndStatus) {
  Registry reg;
  struct Case {
    const char* path;
    int status;
  } cases[] = {{"/search", 200}, {"/search", 200}, {"/zofz", 400}, {"/search/", 404},
               {"/metrics", 404}, {"//search", 301}, {"/zofp", 42}};
  for (const auto& c : cases) reg.http.record(c.path, c.status, 1ms);
  std::string text = render(reg, {});
  // The output is ordered by route and then status, not by time of recording: 301 precedes 404
  // under "other" although it was recorded last of the three. "/search/" and "/metrics" share one
  // line with count 2, because neither is a known route here. Statuses that were not seen print no
  // line, unlike the histogram, which lists unused routes with zeros.
  EXPECT_EQ(lines(text, "zof_http_requests_total{"),
            (std::vector<std::string>{
                "zof_http_requests_total{route=\"/search\",status=\"200\"} 2",
                "zof_http_requests_total{route=\"/zofz\",status=\"400\"} 1",
                "zof_http_requests_total{route=\"/zofp\",status=\"500\"} 1",  // a status out of range
                "zof_http_requests_total{route=\"other\",status=\"301\"} 1",
                "zof_http_requests_total{route=\"other\",status=\"404\"} 2",
            }));
}

TEST(Metrics, CallsSearchesAndSnapshot) {
  Registry reg;
  // Both labels come from fixed sets. Code 420 has a result of its own, while 418 falls into
  // rpc_other, and help.getNearestDc is counted under the method "other". FloodRefused is kept
  // apart from rpc_420, so the two do not add up in one line.
  reg.call("contacts.resolveUsername", CallResult::Ok);
  reg.call("contacts.resolveUsername", rpc_result(420));
  reg.call("contacts.resolveUsername", CallResult::FloodRefused);
  reg.call("help.getNearestDc", rpc_result(418));
  reg.search(SearchOutcome::NotChannel);
  Snapshot snap;
  snap.version = "1.2.3";
  snap.telegram_connected = true;
  snap.flood_waits = {{"contacts.resolveUsername", 27}};
  std::string text = render(reg, snap);
  EXPECT_EQ(lines(text, "zof_telegram_calls_total{"),
            (std::vector<std::string>{
                "zof_telegram_calls_total{method=\"contacts.resolveUsername\",result=\"ok\"} 1",
                "zof_telegram_calls_total{method=\"contacts.resolveUsername\",result=\"rpc_420\"} 1",
                "zof_telegram_calls_total{method=\"contacts.resolveUsername\",result=\"flood_refused\"} 1",
                "zof_telegram_calls_total{method=\"other\",result=\"rpc_other\"} 1",
            }));
  EXPECT_EQ(lines(text, "zof_channel_searches_total{outcome=\"not_channel\"}"),
            std::vector<std::string>{"zof_channel_searches_total{outcome=\"not_channel\"} 1"});
  EXPECT_EQ(lines(text, "zof_telegram_flood_wait_seconds{"),
            std::vector<std::string>{"zof_telegram_flood_wait_seconds{method=\"contacts.resolveUsername\"} 27"});
  EXPECT_EQ(lines(text, "zof_build_info"), (std::vector<std::string>{"zof_build_info{version=\"1.2.3\"} 1"}));
  // The space at the end of the prefix closes the metric name, so a longer name with the same
  // beginning would not match.
  EXPECT_EQ(lines(text, "zof_telegram_connected "), std::vector<std::string>{"zof_telegram_connected 1"});
  // Every family is introduced once by its HELP and TYPE lines.
  EXPECT_EQ(lines(text, "# TYPE zof_http_request_duration_seconds histogram").size(), 1u);
  EXPECT_EQ(lines(text, "# TYPE zof_telegram_calls_total counter").size(), 1u);
  // These values differ from run to run, so only the presence of the lines is checked.
  EXPECT_FALSE(lines(text, "zof_process_resident_memory_bytes ").empty());
  EXPECT_FALSE(lines(text, "zof_process_open_fds ").empty());
}

TEST(Metrics, TransportErrorsByCode) {
  Registry reg;
  reg.transport_error(-429);
  reg.transport_error(-429);
  reg.transport_error(-404);
  reg.transport_error(-1);  // not one of Telegram's known codes
  reg.transport_error(-503);
  EXPECT_EQ(lines(render(reg, Snapshot{}), "zof_telegram_transport_errors_total{"),
            (std::vector<std::string>{
                "zof_telegram_transport_errors_total{code=\"-404\"} 1",
                "zof_telegram_transport_errors_total{code=\"-429\"} 2",
                "zof_telegram_transport_errors_total{code=\"-444\"} 0",
                "zof_telegram_transport_errors_total{code=\"other\"} 2",
            }));
}

TEST(Metrics, ProxyFailuresByReason) {
  Registry reg;
  add(reg.proxy_failures[0]);
  add(reg.proxy_failures[0]);
  add(reg.proxy_failures[5]);
  std::string text = render(reg, {});
  EXPECT_EQ(lines(text, "zof_telegram_proxy_failures_total{"),
            (std::vector<std::string>{
                "zof_telegram_proxy_failures_total{reason=\"unreachable\"} 2",
                "zof_telegram_proxy_failures_total{reason=\"credentials\"} 0",
                "zof_telegram_proxy_failures_total{reason=\"refused\"} 0",
                "zof_telegram_proxy_failures_total{reason=\"protocol\"} 0",
                "zof_telegram_proxy_failures_total{reason=\"closed\"} 0",
                "zof_telegram_proxy_failures_total{reason=\"timeout\"} 1",
            }));
}

TEST(Metrics, LabelValuesAreEscaped) {
  // The expected texts hold a backslash followed by a character: a real newline turns into a
  // backslash and the letter n, which keeps the label on one line.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"plain", "plain"}, {"a\"b", "a\\\"b"}, {"a\\b", "a\\\\b"}, {"a\nb", "a\\nb"}};
  for (const auto& c : cases) EXPECT_EQ(escape_label(c.in), c.out);
}

TEST(Metrics, CountsFromManyThreadsAddUp) {
  Registry reg;
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        reg.http.record("/search", 200, 1ms);
        reg.call("messages.search", CallResult::Ok);
      }
    });
  }
  // Joining first makes all the increments visible to the reads below; a lost update would leave a
  // count under 4 * 20000 = 80000.
  for (auto& t : ts) t.join();
  // The status counters start at kMinStatus, so status 200 sits at index 200 - kMinStatus.
  EXPECT_EQ(reg.http.requests[size_t(Route::Search)][200 - Http::kMinStatus].load(), uint64_t(kThreads * kEach));
  EXPECT_EQ(reg.http.duration[size_t(Route::Search)].count.load(), uint64_t(kThreads * kEach));
  EXPECT_EQ(reg.calls[method_index("messages.search")][size_t(CallResult::Ok)].load(), uint64_t(kThreads * kEach));
}

}  // namespace
}  // namespace zof::metrics
