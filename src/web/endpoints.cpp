#include "web/endpoints.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"
#include "base/base64.h"
#include "base/json_out.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "web/gzip.h"
#include "web/http_server.h"
#include "web/query.h"

namespace zof::web {

namespace asio = boost::asio;

namespace {

// Runs a request's search on a strand of its own, the request's strand, and
// hands the finished reply back to the handler's executor. The channel tasks
// run there too and record into the reply being built with no lock; the
// reply is read there, since tasks that outlive the deadline may still
// record after the fan-out has returned.
asio::awaitable<std::string> on_request_strand(asio::awaitable<std::string> search) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = new_strand(ex);
  // Calling json_search or line_search only creates the coroutine; its body first runs here, on
  // the strand. An exception thrown in it comes back out of this co_await.
  co_return co_await asio::co_spawn(strand, std::move(search), asio::use_awaitable);
}

}  // namespace

// Writes out only on success, so a caller's earlier value survives a refusal.
bool parse_int32(std::string_view s, int32_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // The limit is one above INT32_MAX so that the digits of -2147483648 get through; the sign is
    // settled after the loop. Checking at each digit also keeps v from overflowing, however long
    // the text.
    if (v > int64_t(INT32_MAX) + 1) return false;
  }
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  out = static_cast<int32_t>(v);
  return true;
}

int32_t parseTimeout(std::string_view text) {
  int32_t v = 0;
  if (text.empty() || !parse_int32(text, v)) return 5000;
  // The bound itself is excluded: "501" gives 501, while "500" and "-1" give 5000.
  return v > 500 ? v : 5000;
}

int32_t parseSize(std::string_view text) {
  int32_t v = 0;
  if (text.empty() || !parse_int32(text, v)) return 100;
  return v >= 0 ? v : 100;
}

// The entries are views into the caller's text, which must outlive them. "a,,b" gives "a", "" and
// "b", and a trailing separator gives a last empty entry.
std::vector<std::string_view> split_all(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t p = s.find(sep);
    if (p == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, p));
    s.remove_prefix(p + 1);
  }
}

// ---------------------------------------------------------------- JSON search

std::string encode_link_response(const LinkResponse& r) {
  // Room for the whole document at once (escapes aside), instead of
  // growing it step by step while writing.
  size_t estimate = 64;
  for (const auto& m : r.Messages) estimate += m.Content.size() + m.Channel.size() + 64;
  std::string out;
  out.reserve(estimate);
  out.append("{\"messages\":[");
  // The fixed parts and the numbers around each pair of strings go in
  // through a small buffer, one append each.
  char buf[32 + json::kMaxIntChars];
  auto put = [](char* at, std::string_view s) {
    std::memcpy(at, s.data(), s.size());
    return at + s.size();
  };
  auto flush = [&](const char* end) { out.append(buf, static_cast<size_t>(end - buf)); };
  // A channel's messages come together: the text between a message's
  // content and its time, its channel escaped, is made once for each run.
  std::string between;
  std::string_view between_of;
  for (size_t i = 0; i < r.Messages.size(); ++i) {
    const auto& m = r.Messages[i];
    char* at = buf;
    if (i) *at++ = ',';
    at = put(at, "{\"id\":");
    at = json::write_int(at, m.ID);
    flush(put(at, ",\"content\":"));
    json::append_string(out, m.Content);
    const std::string_view channel = m.Channel;
    if (between.empty() || channel != between_of) {
      between.assign(",\"channel\":");
      json::append_string(between, channel);
      between.append(",\"time\":");
      between_of = channel;
    }
    out.append(between);
    at = json::write_int(buf, m.Time);
    *at++ = '}';
    flush(at);
  }
  out.append("],\"total\":");
  json::append_int(out, r.Total);
  if (!r.Errors.empty()) {
    out.append(",\"errors\":[");
    for (size_t i = 0; i < r.Errors.size(); ++i) {
      if (i) out.push_back(',');
      json::append_string(out, r.Errors[i]);
    }
    out.push_back(']');
  }
  out.append("}\n");
  return out;
}

namespace {

// The reply being built; owned by the request's strand.
struct JsonShared {
  LinkResponse resp;
};

asio::awaitable<void> json_task(std::shared_ptr<JsonShared> sh, std::shared_ptr<RequestSearcher> searcher,
                               Context::Ptr ctx, std::string query, int32_t size, std::string ref) {
  auto res = co_await searcher->search(ctx, ref, query, size);
  if (!res.ok()) {
    sh->resp.Errors.push_back(ref + ": " + res.error().text());
    co_return;
  }
  auto& msgs = sh->resp.Messages;
  if (msgs.empty()) msgs = std::move(*res);  // the first channel's answer is taken whole
  else msgs.insert(msgs.end(), std::make_move_iterator(res->begin()), std::make_move_iterator(res->end()));
}

// The JSON document of one search; runs on the request's strand.
asio::awaitable<std::string> json_search(Context::Ptr ctx, std::shared_ptr<RequestSearcher> searcher,
                                        std::vector<std::string> refs, std::string query, int32_t size) {
  auto sh = std::make_shared<JsonShared>();
  // The lambda is no coroutine itself: it copies its captures into json_task's parameters, so a
  // running task does not depend on the lambda's lifetime.
  search::TaskBody body = [sh, searcher, ctx, query, size](std::string ref) {
    return json_task(sh, searcher, ctx, query, size, std::move(ref));
  };
  const bool ended = co_await search::fanOutChannels(ctx, std::move(refs), std::move(body));
  if (ended) sh->resp.Errors.push_back("request timed out after 3 seconds");
  // Nothing suspends between this count and the encoding, so no late task can record in between
  // and the total matches the messages written.
  sh->resp.Total = static_cast<int32_t>(sh->resp.Messages.size());
  co_return encode_link_response(sh->resp);
}

}  // namespace

Handler searchHandler(std::shared_ptr<SearchService> svc) {
  return [svc](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    const QueryValues q = parse_query(r.raw_query);
    const std::string channels = first_value(q, "channels");
    const std::string query = first_value(q, "query");
    const int32_t size = parseSize(first_value(q, "size"));
    const int32_t timeout = parseTimeout(first_value(q, "timeout"));
    if (channels.empty()) {
      http_error(w, "channels parameter is required", 400);
      co_return;
    }
    const auto entries = split_all(channels, ',');
    log_line("search " + query + " from channels " + channels);

    auto ex = co_await asio::this_coro::executor;
    // The product is taken in 64 bits: the largest timeout, 2147483647 ms, is about 2.1e15 ns, far
    // beyond int32.
    auto ctx = Context::with_timeout(ex, r.ctx, std::chrono::nanoseconds(int64_t(timeout) * 1000000));
    // The request context ends on every way out of the handler.
    ScopeExit cancel([ctx] {
      if (ctx) ctx->cancel();
    });
    auto searcher = svc->new_request();
    std::vector<std::string> refs;
    for (auto e : entries) {
      auto t = trim_space(e);
      // Blank entries are dropped only here, so a channels value of "," passes the check for an
      // empty parameter and still yields no references.
      if (!t.empty()) refs.emplace_back(t);
    }
    std::string doc = co_await on_request_strand(json_search(ctx, searcher, std::move(refs), query, size));
    // The type must be set before the write, because the first body bytes fix the headers that are
    // sent.
    w.header().set(http::field::content_type, "application/json");
    w.write_owned(std::move(doc));
  };
}

// ---------------------------------------------------------------- line search

std::string ToPgString(const search::Message& m) {
  // Days since the epoch to a civil date (proleptic Gregorian, UTC).
  int64_t secs = m.Time;
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t mo = mp < 10 ? mp + 3 : mp - 9;
  if (mo <= 2) ++y;

  // v in at least `width` digits, zeros in front (a minus sign before them).
  auto pad = [](std::string& out, int64_t v, int width) {
    if (v < 0) {
      out.push_back('-');
      v = -v;
    }
    char digits[20];
    const int n = static_cast<int>(json::write_int(digits, v) - digits);
    if (n < width) out.append(static_cast<size_t>(width - n), '0');
    out.append(digits, static_cast<size_t>(n));
  };
  const std::string_view content = m.Content;
  std::string out;
  // The stamp (19 bytes for years 0 to 9999), three tabs and the id.
  out.reserve(19 + 3 + m.Channel.size() + content.size() + 11);
  pad(out, y, 4);
  out.push_back('-');
  pad(out, mo, 2);
  out.push_back('-');
  pad(out, d, 2);
  out.push_back('T');
  pad(out, rem / 3600, 2);
  out.push_back(':');
  pad(out, rem / 60 % 60, 2);
  out.push_back(':');
  pad(out, rem % 60, 2);
  out.push_back('\t');
  out.append(m.Channel);
  out.push_back('\t');
  // The text on one line: each line feed becomes a space.
  for (size_t at = 0;;) {
    const size_t nl = content.find('\n', at);
    if (nl == std::string_view::npos) {
      out.append(content.substr(at));
      break;
    }
    out.append(content.substr(at, nl - at));
    out.push_back(' ');
    at = nl + 1;
  }
  out.push_back('\t');
  char id[12];
  out.append(id, static_cast<size_t>(json::write_int(id, m.ID) - id));
  return out;
}

std::vector<std::string> line_references(std::string_view channel_username) {
  std::vector<std::string> refs;
  for (auto e : split_all(channel_username, ',')) {
    auto t = trim_space(e);
    if (t.empty()) continue;
    refs.emplace_back(t.substr(0, t.find('|')));
  }
  return refs;
}

namespace {

// The keyword bytes a line search's calls carry at once, about: a keyword
// up to a fifth of this goes out to five channels at once, a longer one to
// fewer, one past this to one at a time.
constexpr size_t kKeywordBytesInFlight = 256 * 1024;

// The reply being built; owned by the request's strand.
struct LineShared {
  std::string buf;
};

asio::awaitable<void> line_task(std::shared_ptr<LineShared> sh, std::shared_ptr<RequestSearcher> searcher,
                               Context::Ptr ctx, SharedText keyword, bool encode, std::string ref) {
  auto res = co_await searcher->search(ctx, ref, keyword, 100);
  if (!res.ok()) {
    log_parts({"search failed: ", ref, " ", res.error().text()});
    co_return;
  }
  for (const auto& m : *res) {
    std::string rec = ToPgString(m);
    if (encode) rec = base64::encode(rec);
    if (!sh->buf.empty()) sh->buf.push_back('\n');
    sh->buf.append(rec);
  }
}

// The lines of one search; runs on the request's strand.
asio::awaitable<std::string> line_search(Context::Ptr ctx, std::shared_ptr<RequestSearcher> searcher,
                                        std::vector<std::string> refs, SharedText keyword, bool encode) {
  auto sh = std::make_shared<LineShared>();
  // Every channel's call carries the keyword: with a long one, fewer run at
  // once, so that the calls on their way hold about one keyword's bytes
  // whatever the number of channels.
  const size_t at_once = kKeywordBytesInFlight / std::max<size_t>(keyword.size(), 1);
  // The tasks share the keyword's one copy.
  search::TaskBody body = [sh, searcher, ctx, keyword, encode](std::string ref) {
    return line_task(sh, searcher, ctx, keyword, encode, std::move(ref));
  };
  co_await search::fanOutChannels(ctx, std::move(refs), std::move(body), at_once);
  co_return sh->buf;
}

}  // namespace

Handler SearchPgPost(std::shared_ptr<SearchService> svc) {
  return [svc](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    w.header().set(http::field::server, "hypercorn-h11");
    if (r.body_error.is_error()) {
      log_line("failed to read body: " + r.body_error.text());
      http_error(w, "Error reading request body", 400);
      co_return;
    }
    // A request holds one form of its body at a time: the text is let go
    // once decoded, the decoding once parsed, the channel list once split.
    auto decoded = base64::decode(r.body);
    std::string().swap(r.body);
    if (!decoded.ok()) {
      log_line("failed to base64 decode body: " + decoded.error().text());
      http_error(w, "Error decoding base64", 400);
      co_return;
    }
    SearchRequest req;
    if (!decode_search_request(*decoded, req)) {
      const QueryValues q = parse_query(r.raw_query);
      req = SearchRequest{};
      req.ChannelUsername = first_value(q, "channelUsername");
      req.Keyword = first_value(q, "keyword");
      req.Encode = first_value(q, "encode");
      req.Page = "1";
    }
    if (decoded.ok()) std::string().swap(*decoded);
    if (req.Page == "2") {
      w.write_header(200);
      co_return;
    }
    log_parts({"search ", req.Keyword, " from channels ", req.ChannelUsername});

    auto ex = co_await asio::this_coro::executor;
    auto ctx = Context::with_timeout(ex, r.ctx, std::chrono::seconds(5));
    // The request context ends on every way out of the handler.
    ScopeExit cancel([ctx] {
      if (ctx) ctx->cancel();
    });
    auto searcher = svc->new_request();
    const bool encode = req.Encode == "1";
    std::vector<std::string> refs = line_references(req.ChannelUsername);
    std::string().swap(req.ChannelUsername);
    std::string lines = co_await on_request_strand(
        line_search(ctx, searcher, std::move(refs), SharedText(std::move(req.Keyword)), encode));

    w.write_header(200);
    w.write_owned(std::move(lines));
  };
}

// The table is filled before it is returned as const, so connections share it read-only. The three
// handlers hold the same service.
std::shared_ptr<const Router> make_routes(std::shared_ptr<SearchService> svc) {
  auto router = std::make_shared<Router>();
  router->handle("/search", gzipMiddleware(searchHandler(svc)));
  router->handle("/zofp", gzipMiddleware(SearchPgPost(svc)));
  router->handle("/zofz", gzipMiddleware(searchHandler(svc)));
  router->count_requests(true);
  return router;
}

}  // namespace zof::web
