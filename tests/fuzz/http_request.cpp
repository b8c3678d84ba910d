// The HTTP request side: raw request bytes through a Beast parser set up as
// the server sets it up, the server's own checks (Host, target, body size),
// then the real routes over a canned search.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/base64.h"
#include "targets.h"
#include "web/endpoints.h"
#include "web/http_server.h"
#include "web/path.h"
#include "web/query.h"
#include "web/stub_search.h"

namespace zof::fuzz {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

const web::ServerLimits kLimits;

std::shared_ptr<web::testing::StubSearch> canned_search() {
  auto s = std::make_shared<web::testing::StubSearch>();
  search::Message m;
  m.ID = 7;
  m.Time = 1700000000;
  m.Content = "see https://a.example/\n and\ttabs \"quoted\" \xe2\x80\xa8";
  s->answers["news"] = {{m}, "", {}};
  s->answers["@news"] = {{m, m}, "", {}};
  return s;
}

// Strict and lenient integer settings of the two endpoints.
void check_settings(const web::QueryValues& q) {
  for (const auto& [name, value] : q) {
    const int32_t t = web::parseTimeout(value);
    ZOF_FUZZ_CHECK(t > 500 || t == 5000, "timeout out of range: " + std::to_string(t) + " from " + value);
    const int32_t s = web::parseSize(value);
    ZOF_FUZZ_CHECK(s >= 0, "negative size from " + value);
    // A part that is only "|..." is cut to an empty reference after blanks
    // were dropped; the search then fails it by name, which is intended.
    for (const auto& ref : web::line_references(value)) {
      ZOF_FUZZ_CHECK(ref.find('|') == std::string::npos && ref.find(',') == std::string::npos,
                     "a line reference that holds a separator: " + ref);
    }
  }
}

// One request handed to the routes as the server hands it over.
void serve(const web::Router& router, web::Request& r) {
  asio::io_context io;
  web::BufferedResponse w;
  bool threw = false;
  r.ctx = Context::with_cancel(Context::background());
  asio::co_spawn(io, router.serve(w, r), [&](std::exception_ptr e) { threw = e != nullptr; });
  io.run();
  r.ctx->cancel();
  ZOF_FUZZ_CHECK(!threw, "a handler threw for target " + r.target);

  const int status = w.status();
  ZOF_FUZZ_CHECK(status >= 200 && status <= 599, "status out of range: " + std::to_string(status));
  const std::string head = web::response_head(w, r.method == "HEAD", 11, true, "Mon, 02 Jan 2006 15:04:05 GMT");
  ZOF_FUZZ_CHECK(head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0, "reply head not ended");
  ZOF_FUZZ_CHECK(head.find("\r\n\r\n") == head.size() - 4, "a header value broke the reply head:\n" + head);

  if (status == 301) {
    // The redirect names a clean path: following it is not redirected again.
    auto loc = w.sent_header().find(http::field::location);
    ZOF_FUZZ_CHECK(loc != w.sent_header().end(), "a redirect without Location");
    auto next = web::split_target(std::string(loc->value()));
    ZOF_FUZZ_CHECK(next.has_value(), "a redirect to a target the server rejects: " + std::string(loc->value()));
    ZOF_FUZZ_CHECK(web::canonical_path(next->path) == next->path,
                   "a redirect to an unclean path (a loop): " + std::string(loc->value()));
  }
}

}  // namespace

void http_request(const uint8_t* data, size_t size) {
  static const auto search = canned_search();
  static const auto routes = web::make_routes(search);
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // Up to a few pipelined requests, as on one connection.
  for (int n = 0; n < 4 && !in.empty(); ++n) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kLimits.header_bytes));
    parser.body_limit(boost::none);
    parser.eager(false);
    boost::system::error_code ec;
    size_t used = parser.put(asio::buffer(in.data(), in.size()), ec);
    if (ec == http::error::need_more) {
      parser.put_eof(ec);
      if (!parser.is_header_done()) return;
      ec = {};
    }
    if (ec) return;
    in.remove_prefix(used);
    if (!parser.is_header_done()) return;

    const auto& hreq = parser.get();
    web::Request r;
    r.method = std::string(hreq.method_string());
    r.target = std::string(hreq.target());
    r.headers = static_cast<const http::fields&>(hreq);
    auto target = web::split_target(r.target);
    if (!target) return;  // the server answers 400 itself
    r.path = std::move(target->path);
    r.raw_query = std::move(target->raw_query);
    check_settings(web::parse_query(r.raw_query));

    if (!parser.is_done()) {
      auto len = parser.content_length();
      if (len && *len > kLimits.body_bytes) {
        r.body_error = Error::msg("http: request body too large");
        in = {};
      } else {
        parser.body_limit(kLimits.body_bytes);
        parser.eager(true);
        while (!ec && !parser.is_done() && !in.empty()) {
          used = parser.put(asio::buffer(in.data(), in.size()), ec);
          in.remove_prefix(used);
          if (used == 0 && !ec) break;
        }
        if (!ec && !parser.is_done()) parser.put_eof(ec);
        else if (ec == http::error::need_more) parser.put_eof(ec);
        if (ec || !parser.is_done()) {
          r.body_error = Error::msg(ec == http::error::body_limit ? "http: request body too large" : "unexpected EOF");
          in = {};
        } else {
          r.body = parser.get().body();
        }
      }
    }
    ZOF_FUZZ_CHECK(r.body.size() <= kLimits.body_bytes, "a body over the limit was read");

    // The line endpoint's body: base64 of a JSON request.
    if (auto decoded = base64::decode(r.body)) {
      web::SearchRequest req;
      if (web::decode_search_request(*decoded, req)) check_settings({{"ChannelUsername", req.ChannelUsername}});
    }
    serve(*routes, r);
    // The stub keeps a record of every call for the tests that look at it;
    // here nothing does, and kept across millions of inputs (each call with
    // its own copy of the query) it grew without bound.
    ZOF_FUZZ_CHECK(search->running == 0, "a channel search still running after its request");
    search->calls.clear();
  }
}

}  // namespace zof::fuzz
