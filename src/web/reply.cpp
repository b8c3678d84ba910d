#include "web/reply.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include "web/sniff.h"

namespace zof::web {

namespace beast = boost::beast;

void http_error(ResponseWriter& w, std::string_view message, int status) {
  auto& h = w.header();
  h.erase(http::field::content_length);
  h.set(http::field::content_type, "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.write_header(status);
  std::string body(message);
  body.push_back('\n');
  w.write(body);
}

void BufferedResponse::write_header(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_ = header_;
}

std::pair<size_t, Error> BufferedResponse::write(std::string_view data) {
  if (status_ == 0) write_header(200);
  body_.append(data);
  return {data.size(), {}};
}

std::pair<size_t, Error> BufferedResponse::write_owned(std::string&& data) {
  if (!body_.empty()) return write(std::string_view(data));
  if (status_ == 0) write_header(200);
  body_ = std::move(data);
  return {body_.size(), {}};
}

std::string http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Every reply carries the date; it changes once a second, so the text is
  // made once a second (per thread) rather than per reply.
  thread_local std::time_t made_for = -1;
  thread_local char text[32];
  const std::time_t now = std::time(nullptr);
  if (now != made_for) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    made_for = now;
  }
  return text;
}

namespace {

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    default: {
      auto r = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
      return r;
    }
  }
}

bool body_allowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

}  // namespace

Reply build_reply(const BufferedResponse& w, bool head_request, int version, bool keep_alive, std::string_view date) {
  const int status = w.status();
  const auto& h = w.sent_header();
  const std::string& body = w.body();
  Reply reply;
  reply.version(11);
  reply.result(static_cast<unsigned>(status));
  reply.reason(reason_phrase(status));

  std::vector<std::pair<std::string_view, std::string_view>> fields;
  bool has_type = false, has_date = false, has_length = false;
  std::string_view encoding;
  for (const auto& f : h) {
    std::string_view name = f.name_string();
    fields.emplace_back(name, f.value());
    if (beast::iequals(name, "Content-Type")) has_type = true;
    if (beast::iequals(name, "Date")) has_date = true;
    if (beast::iequals(name, "Content-Length")) has_length = true;
    if (beast::iequals(name, "Content-Encoding") && encoding.empty()) encoding = f.value();
  }
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [n, v] : fields) reply.insert(n, v);
  if (!has_date) reply.insert(http::field::date, date);
  const bool allowed = body_allowed(status);
  if (allowed) reply.body() = {body.data(), body.size()};
  // A HEAD reply announces the length the GET's body would have, empty or
  // not; the body itself is never sent.
  if (!has_length && allowed) reply.prepare_payload();
  if (!has_type && encoding.empty() && !body.empty() && allowed)
    reply.insert(http::field::content_type, detect_content_type(body));
  if (!keep_alive) {
    reply.insert(http::field::connection, "close");
  } else if (version < 11) {
    reply.insert(http::field::connection, "keep-alive");
  }
  if (head_request) reply.body() = {};
  return reply;
}

std::string serialize_head(const Reply& reply) {
  size_t size = 32 + reply.reason().size();
  for (const auto& f : reply) size += f.name_string().size() + f.value().size() + 4;
  std::string out;
  out.reserve(size);
  out.append("HTTP/1.1 ");
  out.append(std::to_string(reply.result_int()));
  out.push_back(' ');
  out.append(reply.reason());
  out.append("\r\n");
  for (const auto& f : reply) {
    out.append(f.name_string());
    out.append(": ");
    out.append(f.value());
    out.append("\r\n");
  }
  out.append("\r\n");
  return out;
}

std::string response_head(const BufferedResponse& w, bool head_request, int version, bool keep_alive,
                         std::string_view date) {
  return serialize_head(build_reply(w, head_request, version, keep_alive, date));
}


}  // namespace zof::web
