/*
 * Checks how replies are compressed and how their heads are built, with BufferedResponse as an
 * in-memory sink that tests read back. Bytes go through GzipWriter, either directly or through the
 * middleware's wrapper, into that sink, and gunzip turns the result back for comparison. The
 * stream is complete only after close, so a test that drives the writer itself closes it before
 * reading the body. The later tests render the status line and headers for set inputs and compare
 * them as exact text, the last one against Beast's own output.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <sstream>

#include <boost/beast/http/write.hpp>

#include "web/gzip.h"
#include "support/run_coroutine.h"
#include "web_testutil.h"

namespace zof::web {
namespace {

using testing::gunzip;
using testing::make_request;
using testsupport::run_coroutine;

// The length is passed because the fourth byte is zero; without it the string would end after
// three bytes. Comparing all ten bytes pins the whole header, not just its opening marker.
const std::string kGzipHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);

// Reads four bytes, least significant first, by shifting from the last one down: 01 02 00 00 gives
// 0x0201, or 513. The cast to uint8_t keeps a negative char from being sign-extended into the
// higher bits. There is no bounds check, so at + 4 must not exceed the size.
uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

// The payload is 148,890 bytes, written in 192 pieces of at most 777 bytes, so the compressor has
// to carry its state and its running checksum from one write to the next.
TEST(Gzip, StreamHeaderTrailerAndContent) {
  std::string payload;
  for (int i = 0; i < 5000; ++i) payload += "line " + std::to_string(i) + " https://example.org\n";
  BufferedResponse w;
  GzipWriter gz(w);
  // Written in pieces, as a handler may.
  for (size_t at = 0; at < payload.size(); at += 777) gz.write(std::string_view(payload).substr(at, 777));
  EXPECT_FALSE(gz.close().is_error());
  const std::string& body = w.body();
  // A header of 10 bytes and a trailer of 8 are the least a stream can hold; this must pass before
  // the offsets counted back from the end are used.
  ASSERT_GT(body.size(), 18u);
  EXPECT_EQ(body.substr(0, 10), kGzipHeader);
  EXPECT_LT(body.size(), payload.size() / 4);  // it did compress
  EXPECT_EQ(gunzip(body), payload);
  // The trailer's checksum covers the uncompressed bytes, so it is computed here from the payload
  // and not from the body.
  const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size()));
  EXPECT_EQ(le32(body, body.size() - 8), crc);
  EXPECT_EQ(le32(body, body.size() - 4), payload.size());
  // Writes after close fail.
  EXPECT_TRUE(gz.write("x").second.is_error());
}

TEST(Gzip, EmptyBodyIsACompleteStream) {
  BufferedResponse w;
  GzipWriter gz(w);
  ASSERT_TRUE(gz.close().ok());
  const std::string& body = w.body();
  ASSERT_EQ(body.size(), 20u);  // header, empty final block, trailer
  EXPECT_EQ(body.substr(0, 10), kGzipHeader);
  EXPECT_EQ(gunzip(body), "");
  // The header takes bytes 0 to 9 and the empty block bytes 10 and 11, so the trailer starts at
  // 12. Both of its fields are zero, as the CRC and the length of no data are 0.
  EXPECT_EQ(body.substr(12), std::string(8, '\0'));
}

struct AcceptCase {
  std::vector<std::string> accept;  // header lines, in order
  bool compressed;
};

// The rows fit a case-sensitive search for "gzip" in the first Accept-Encoding line: "x-gzip"
// matches, "GZIP" does not, and a second line is not looked at.
TEST(Gzip, MiddlewareDecision) {
  const std::vector<AcceptCase> cases = {
      {{"gzip, deflate, br"}, true},
      {{"gzip;q=0"}, true},
      {{"x-gzip"}, true},
      {{"GZIP"}, false},
      {{"deflate"}, false},
      {{}, false},
      {{"identity", "gzip"}, false},  // only the first line counts
      {{"gzip", "identity"}, true},
  };
  Handler inner = [](ResponseWriter& w, Request&) -> boost::asio::awaitable<void> {
    w.header().set(http::field::content_type, "application/json");
    w.write("{\"a\":1}\n");
    co_return;
  };
  Handler h = gzipMiddleware(inner);
  for (const auto& c : cases) {
    Request r = make_request("/search");
    // insert keeps repeated lines as separate fields in their order; set would leave just the last
    // one and spoil the two-line rows.
    for (const auto& v : c.accept) r.headers.insert(http::field::accept_encoding, v);
    BufferedResponse w;
    // An earlier Vary value shows that the middleware adds its own line and does not replace this
    // one.
    w.header().insert(http::field::vary, "Origin");
    run_coroutine(h(w, r));
    SCOPED_TRACE(c.accept.empty() ? "(none)" : c.accept[0]);
    if (c.compressed) {
      EXPECT_EQ(testing::header(w, "Content-Encoding"), "gzip");
      // Vary is added after what was there.
      std::vector<std::string> vary;
      for (const auto& f : w.header())
        if (f.name() == http::field::vary) vary.emplace_back(f.value());
      EXPECT_EQ(vary, (std::vector<std::string>{"Origin", "Accept-Encoding"}));
      EXPECT_EQ(w.body().substr(0, 10), kGzipHeader);
      EXPECT_EQ(gunzip(w.body()), "{\"a\":1}\n");
    } else {
      EXPECT_EQ(testing::header(w, "Content-Encoding"), "<none>");
      // Only the "Origin" line set above remains, so an uncompressed reply gets no Vary from the
      // middleware.
      EXPECT_EQ(w.header().count(http::field::vary), 1u);
      EXPECT_EQ(w.body(), "{\"a\":1}\n");
    }
  }
}

TEST(Gzip, ErrorReplyAndSilentHandlerUnderCompression) {
  Handler err = gzipMiddleware([](ResponseWriter& w, Request&) -> boost::asio::awaitable<void> {
    // A length set for the plain text would be wrong for the compressed body, so this deliberate
    // 99 must be gone from the head that is sent.
    w.header().set(http::field::content_length, "99");
    http_error(w, "channels parameter is required", 400);
    co_return;
  });
  Request r = make_request("/search");
  r.headers.insert(http::field::accept_encoding, "gzip");
  BufferedResponse w;
  run_coroutine(err(w, r));
  EXPECT_EQ(w.status(), 400);
  const auto& h = w.sent_header();
  EXPECT_EQ(h[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(h["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(h[http::field::content_encoding], "gzip");
  EXPECT_EQ(h[http::field::vary], "Accept-Encoding");
  EXPECT_EQ(h.count(http::field::content_length), 0u);
  EXPECT_EQ(gunzip(w.body()), "channels parameter is required\n");

  // A handler that writes nothing still ends in status 200 and a complete, empty gzip stream, so a
  // client that was promised gzip can decode the reply.
  Handler silent = gzipMiddleware([](ResponseWriter&, Request&) -> boost::asio::awaitable<void> { co_return; });
  BufferedResponse w2;
  run_coroutine(silent(w2, r));
  EXPECT_EQ(w2.status(), 200);
  EXPECT_EQ(w2.body().substr(0, 10), kGzipHeader);
  EXPECT_EQ(gunzip(w2.body()), "");
}

// A body handed over whole is taken as it is when it comes first, appended
// after bytes already written, and compressed like any other write when the
// reply is gzipped.
TEST(ResponseBody, OwnedWritesTakeOverAppendOrCompress) {
  struct Step {
    bool owned;
    std::string bytes;
  };
  struct Case {
    std::vector<Step> steps;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{true, "{\"messages\":[]}"}}, "{\"messages\":[]}"},
      {{{false, "head "}, {true, "tail"}}, "head tail"},
      {{{true, "first "}, {true, "second "}, {false, "third"}}, "first second third"},
      {{{true, ""}, {true, "after empty"}}, "after empty"},
  };
  // Each row runs the same steps against a plain and a compressed response, so both must end with
  // the same content.
  for (const auto& c : cases) {
    BufferedResponse plain;
    BufferedResponse zipped;
    GzipWriter gz(zipped);
    gzipResponseWriter zw(gz, zipped);
    for (const auto& step : c.steps) {
      // write_owned consumes its argument, so each response gets its own copy, and step.bytes
      // stays intact for the size checks.
      std::string a = step.bytes, b = step.bytes;
      if (step.owned) {
        EXPECT_EQ(plain.write_owned(std::move(a)).first, step.bytes.size());
        EXPECT_EQ(zw.write_owned(std::move(b)).first, step.bytes.size());
      } else {
        plain.write(a);
        zw.write(b);
      }
    }
    // zw writes through gz, so closing gz is what completes the stream in zipped.
    ASSERT_TRUE(gz.close().ok());
    EXPECT_EQ(plain.body(), c.want);
    EXPECT_EQ(plain.status(), 200);
    EXPECT_EQ(zipped.body().substr(0, 10), kGzipHeader);
    EXPECT_EQ(gunzip(zipped.body()), c.want);
  }
}

TEST(ResponseHead, ContentTypeChoice) {
  // Declared type: kept; none with Content-Encoding; sniffed otherwise;
  // none for an empty body.
  struct Case {
    std::string type, encoding, body;
    std::string want;  // the Content-Type line, or "" for none
  };
  const std::vector<Case> cases = {
      {"application/json", "", "{}", "Content-Type: application/json\r\n"},
      {"", "gzip", "\x1f\x8b\x08", ""},
      {"", "", "2023-11-14T22:13:20\tc\tx\t1", "Content-Type: text/plain; charset=utf-8\r\n"},
      {"", "", std::string("\x00\x01", 2), "Content-Type: application/octet-stream\r\n"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    BufferedResponse w;
    if (!c.type.empty()) w.header().set(http::field::content_type, c.type);
    if (!c.encoding.empty()) w.header().set(http::field::content_encoding, c.encoding);
    w.write(c.body);
    const std::string head = response_head(w, false, 11, true, "Mon, 02 Jan 2006 15:04:05 GMT");
    const auto pos = head.find("Content-Type: ");
    // An empty want means that the head has no Content-Type line at all, not one with an empty
    // value.
    if (c.want.empty()) {
      EXPECT_EQ(pos, std::string::npos) << head;
    } else {
      ASSERT_NE(pos, std::string::npos) << head;
      // The compared text includes the line end, so extra parameters after the type would fail
      // too.
      EXPECT_EQ(head.substr(pos, c.want.size()), c.want);
    }
  }
}

TEST(ResponseHead, LayoutAndHeadRequests) {
  BufferedResponse w;
  w.header().set(http::field::server, "hypercorn-h11");
  w.header().set(http::field::content_encoding, "gzip");
  w.header().insert(http::field::vary, "Accept-Encoding");
  // The headers are fixed here, which is why the later X-Late does not appear. Server was set
  // before Content-Encoding but is expected after it, as the handler's fields go out sorted by
  // name.
  w.write_header(400);
  w.header().set("X-Late", "ignored");  // after the status: not sent
  w.write("abc");
  EXPECT_EQ(response_head(w, false, 11, true, "D"),
            "HTTP/1.1 400 Bad Request\r\nContent-Encoding: gzip\r\nServer: hypercorn-h11\r\n"
            "Vary: Accept-Encoding\r\nDate: D\r\nContent-Length: 3\r\n\r\n");
  // HEAD: the same head as GET; closing and HTTP/1.0 keep-alive are marked.
  EXPECT_EQ(response_head(w, true, 11, true, "D"), response_head(w, false, 11, true, "D"));
  BufferedResponse empty;
  EXPECT_EQ(response_head(empty, false, 11, false, "D"),
            "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // Version 10 stands for an HTTP/1.0 request: the status line still says HTTP/1.1, but keep-alive
  // has to be spelled out.
  EXPECT_EQ(response_head(empty, true, 10, true, "D"),
            "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
}

// The head goes on the wire as serialize_head writes it; it must be byte
// for byte what Beast's own serializer writes for the same reply.
TEST(ResponseHead, SameBytesAsBeastsSerializer) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    bool head, keep;
    int version;
  };
  const std::vector<Case> cases = {
      {"plain 200", 200, {}, "hello", false, true, 11},
      {"handler fields sorted, HEAD", 200, {{"Server", "hypercorn-h11"}, {"Content-Type", "text/plain"}}, "x", true,
       true, 11},
      {"empty value, repeated name", 404, {{"X-Empty", ""}, {"Vary", "a"}, {"Vary", "b"}}, "", false, false, 11},
      {"1xx: no body, no length", 103, {{"Link", "</a>; rel=preload"}}, "", false, true, 11},
      {"no content", 204, {}, "", false, true, 11},
      {"unknown status", 299, {}, "body", false, true, 10},
      {"refusal, closing", 431, {{"Content-Type", "text/plain; charset=utf-8"}}, "431\n", false, false, 11},
  };
  for (const auto& c : cases) {
    BufferedResponse w;
    // insert lets the repeated Vary row keep both of its lines.
    for (const auto& [n, v] : c.fields) w.header().insert(n, v);
    w.write_header(c.status);
    if (!c.body.empty()) w.write(c.body);
    const Reply reply = build_reply(w, c.head, c.version, c.keep, "Mon, 02 Jan 2006 15:04:05 GMT");
    std::ostringstream beast_head;
    // Streaming the base part of the reply makes Beast write the head alone, without the body.
    beast_head << reply.base();
    EXPECT_EQ(serialize_head(reply), beast_head.str()) << c.name;
  }
}

}  // namespace
}  // namespace zof::web
