// The two endpoints over a stub search service.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/base64.h"
#include "stub_search.h"
#include "web/endpoints.h"
#include "support/run_coroutine.h"
#include "web_testutil.h"

namespace zof::web {
namespace {

using testing::Canned;
using testing::make_request;
using testing::msg;
using testsupport::run_coroutine;
using testing::StubSearch;

// What one handler call leaves behind: the reply, and the text it wrote to stderr as its log.
struct Outcome {
  BufferedResponse w;
  std::string log;
};

// The capture has to surround the whole coroutine, as log lines may come at any point of the
// request. The handler is called directly, so no routing or path check takes place.
void run(const Handler& h, Request& r, Outcome& out) {
  ::testing::internal::CaptureStderr();
  run_coroutine(h(out.w, r));
  out.log = ::testing::internal::GetCapturedStderr();
}

// Channels are searched concurrently and may be called in any order; sorting makes the list
// comparable. Duplicates are kept, so repeated calls still show.
std::vector<std::string> refs_called(const StubSearch& s) {
  std::vector<std::string> v;
  for (const auto& c : s.calls) v.push_back(c.reference);
  std::sort(v.begin(), v.end());
  return v;
}

// ---------------------------------------------------------------- JSON

class JsonEndpoint : public ::testing::Test {
 protected:
  // stub is declared before h because members are initialised in that order and h is built from
  // it. Every test gets a new fixture, so calls and counters start empty.
  std::shared_ptr<StubSearch> stub = std::make_shared<StubSearch>();
  Handler h = searchHandler(stub);
};

// Four ways to end up without channels: the name is absent, its value is empty, a ";" drops the
// whole pair, or the name has no "=". All are refused before a search is set up.
TEST_F(JsonEndpoint, MissingChannelsIs400WithoutLogOrSearch) {
  for (std::string target : {"/search", "/search?channels=", "/search?channels=a;b", "/search?query=x&channels"}) {
    Request r = make_request(target, "POST");
    r.body = "channels=a";  // a form body is never read
    Outcome out;
    run(h, r, out);
    EXPECT_EQ(out.w.status(), 400) << target;
    EXPECT_EQ(out.w.body(), "channels parameter is required\n");
    EXPECT_EQ(out.w.sent_header()[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(out.log, "") << target;
  }
  // Checked after the loop, since the four targets share one stub; a single request to it from any
  // of them would show here.
  EXPECT_EQ(stub->requests, 0);
}

TEST_F(JsonEndpoint, SearchesTrimmedChannelsAndWritesTheDocument) {
  stub->answers["a"] = {{msg(1, "see https://a.example <&>", 1700000000), msg(2, "http://b", 1700000100)}};
  stub->answers["b"] = {{msg(9, "http://c", 1)}};
  // The first channels value decodes to " a , b ", which gives the references "a" and "b" after
  // trimming. The second channels value, zzz, is ignored.
  Request r = make_request("/search?channels=%20a%20,%20b%20&channels=zzz&query=pan+x&size=7");
  Outcome out;
  run(h, r, out);
  EXPECT_EQ(out.w.status(), 200);
  EXPECT_EQ(out.w.sent_header()[http::field::content_type], "application/json");
  // The log shows the parameter as received, before trimming, hence the two blanks in front of
  // "a".
  EXPECT_NE(out.log.find(" search pan x from channels  a , b \n"), std::string::npos) << out.log;
  EXPECT_EQ(refs_called(*stub), (std::vector<std::string>{"a", "b"}));
  for (const auto& c : stub->calls) {
    EXPECT_EQ(c.query, "pan x");
    EXPECT_EQ(c.limit, 7);
  }
  const std::string a =
      "{\"id\":1,\"content\":\"see https://a.example \\u003c\\u0026\\u003e\",\"channel\":\"a\",\"time\":1700000000},"
      "{\"id\":2,\"content\":\"http://b\",\"channel\":\"a\",\"time\":1700000100}";
  const std::string b = "{\"id\":9,\"content\":\"http://c\",\"channel\":\"b\",\"time\":1}";
  // Channels in completion order; each channel's batch together.
  const std::string ab = "{\"messages\":[" + a + "," + b + "],\"total\":3}\n";
  const std::string ba = "{\"messages\":[" + b + "," + a + "],\"total\":3}\n";
  EXPECT_TRUE(out.w.body() == ab || out.w.body() == ba) << out.w.body();
}

TEST_F(JsonEndpoint, OnlyBlankEntries) {
  // The value decodes to ", ,", which is not empty and so passes the 400 check, but every entry in
  // it is blank and no channel is left to search.
  Request r = make_request("/zofz?channels=,%20,");
  Outcome out;
  run(h, r, out);
  EXPECT_EQ(out.w.status(), 200);
  EXPECT_EQ(out.w.body(), "{\"messages\":[],\"total\":0}\n");
  // An empty query leaves two blanks between "search" and "from".
  EXPECT_NE(out.log.find("search  from channels , ,\n"), std::string::npos) << out.log;
  EXPECT_TRUE(stub->calls.empty());
}

TEST_F(JsonEndpoint, FailingChannelAndDuplicates) {
  stub->answers["a"] = {{msg(1, "http://x", 5)}};
  // Repeated channels are not merged: "a" is searched twice and its one message counts twice,
  // which gives a total of 2 and three calls. A negative size falls back to 100.
  Request r = make_request("/search?channels=a,nochan,a&size=-5");
  Outcome out;
  run(h, r, out);
  EXPECT_EQ(out.w.status(), 200);
  const std::string& body = out.w.body();
  // One failing channel is reported in the errors list, while the status stays 200 and the other
  // channels' messages are kept.
  EXPECT_NE(body.find("\"total\":2,\"errors\":[\"nochan: nochan is not a channel\"]}\n"), std::string::npos) << body;
  EXPECT_EQ(stub->calls.size(), 3u);
  for (const auto& c : stub->calls) EXPECT_EQ(c.limit, 100);
}

TEST_F(JsonEndpoint, DeadlinePassesWithOneChannelSlow) {
  stub->answers["fast"] = {{msg(1, "http://x", 5)}};
  // The delay of 60 seconds is far above the 10-second bound checked below, so the test can pass
  // only if the deadline cuts this call short.
  stub->answers["slow"] = {{msg(2, "http://y", 5)}, "", std::chrono::milliseconds(60000)};
  // 600 is just above the 500 ms that parseTimeout replaces with its default of 5000, so the
  // deadline is really 600 ms and the test stays quick.
  Request r = make_request("/search?channels=fast,slow&timeout=600");
  Outcome out;
  auto t0 = std::chrono::steady_clock::now();
  run(h, r, out);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  const std::string& body = out.w.body();
  EXPECT_NE(body.find("\"channel\":\"fast\""), std::string::npos) << body;
  EXPECT_EQ(body.find("\"channel\":\"slow\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"total\":1,"), std::string::npos) << body;
  // The time-out text comes last in the errors list. It is the same here with timeout=600 as in
  // the next test with 60000.
  EXPECT_NE(body.find("\"request timed out after 3 seconds\"]}\n"), std::string::npos) << body;
  // The slow call was ended by the request context.
  auto slow = std::find_if(stub->calls.begin(), stub->calls.end(), [](auto& c) { return c.reference == "slow"; });
  // The iterator must be valid before the two checks below read through it.
  ASSERT_NE(slow, stub->calls.end());
  EXPECT_TRUE(slow->ended_by_context);
  EXPECT_EQ(slow->context_error, "context deadline exceeded");
}

TEST_F(JsonEndpoint, ClientGoneEndsTheWaitAndCancelsCalls) {
  stub->answers["slow"] = {{}, "", std::chrono::milliseconds(60000)};
  // The long timeout keeps the request's own deadline out of the way, so the cancellation after 50
  // ms is what ends the wait.
  Request r = make_request("/search?channels=slow&timeout=60000");
  // The test owns the io_context because the timer has to run on the same loop as the handler; the
  // other tests use the overload of run_coroutine that takes none.
  boost::asio::io_context io;
  BufferedResponse w;
  boost::asio::steady_timer t(io, std::chrono::milliseconds(50));
  t.async_wait([&](auto) { r.ctx->cancel(); });  // what the connection does on EOF
  ::testing::internal::CaptureStderr();
  run_coroutine(io, h(w, r));
  ::testing::internal::GetCapturedStderr();
  // The cancelled call may or may not have recorded its error before the
  // reply was written; the time-out text is always last.
  const std::string& body = w.body();
  EXPECT_TRUE(body == "{\"messages\":[],\"total\":0,\"errors\":[\"request timed out after 3 seconds\"]}\n" ||
              body == "{\"messages\":[],\"total\":0,\"errors\":[\"slow: context canceled\","
                      "\"request timed out after 3 seconds\"]}\n")
      << body;
  ASSERT_EQ(stub->calls.size(), 1u);
  // "context canceled", and not "context deadline exceeded", shows that the call was ended by the
  // client leaving and not by the clock.
  EXPECT_EQ(stub->calls[0].context_error, "context canceled");
}

// ---------------------------------------------------------------- lines

class LineEndpoint : public ::testing::Test {
 protected:
  std::shared_ptr<StubSearch> stub = std::make_shared<StubSearch>();
  Handler h = SearchPgPost(stub);

  // Encodes the JSON the way the endpoint expects its body. The default target has no query, so
  // the parameters can come from the body alone.
  Request post(const std::string& json, std::string target = "/zofp") {
    Request r = make_request(std::move(target), "POST");
    r.body = base64::encode(json);
    return r;
  }
};

TEST_F(LineEndpoint, UnreadableBody) {
  Request r = make_request("/zofp", "POST");
  // Stands for a body that could not be read. The client gets a fixed text, and the detail goes to
  // the log only.
  r.body_error = Error::msg("http: request body too large");
  Outcome out;
  run(h, r, out);
  EXPECT_EQ(out.w.status(), 400);
  EXPECT_EQ(out.w.body(), "Error reading request body\n");
  EXPECT_EQ(out.w.sent_header()[http::field::server], "hypercorn-h11");
  EXPECT_NE(out.log.find(" failed to read body: http: request body too large\n"), std::string::npos) << out.log;
}

// A body that does not decode ends the request. The channelUsername in the target is not used as a
// fallback, unlike for a body that decodes but holds JSON that does not fit.
TEST_F(LineEndpoint, BodyThatIsNotBase64) {
  Request r = make_request("/zofp?channelUsername=a", "POST");
  // Raw JSON fails at its first character, as "{" is not in the base64 alphabet; hence "byte 0" in
  // the log.
  r.body = "{\"keyword\":\"x\"}";
  Outcome out;
  run(h, r, out);
  EXPECT_EQ(out.w.status(), 400);
  EXPECT_EQ(out.w.body(), "Error decoding base64\n");
  EXPECT_EQ(out.w.sent_header()[http::field::server], "hypercorn-h11");
  EXPECT_EQ(out.w.sent_header()["X-Content-Type-Options"], "nosniff");
  EXPECT_NE(out.log.find(" failed to base64 decode body: illegal base64 data at input byte 0\n"), std::string::npos)
      << out.log;
  EXPECT_EQ(stub->requests, 0);
}

TEST_F(LineEndpoint, PageTwoIsAnEmptyReply) {
  // Page is the string "2" here. The request ends before the log line and the search, with an
  // empty body and status 200.
  Request r = post(R"({"keyword":"x","channelUsername":"a","page":"2"})");
  Outcome out;
  run(h, r, out);
  EXPECT_EQ(out.w.status(), 200);
  EXPECT_EQ(out.w.body(), "");
  EXPECT_EQ(out.w.sent_header()[http::field::server], "hypercorn-h11");
  EXPECT_EQ(out.log, "");
  EXPECT_EQ(stub->requests, 0);
  // A query parameter page=2 has no such effect.
  Request q = make_request("/zofp?channelUsername=a&keyword=x&page=2");
  Outcome out2;
  run(h, q, out2);
  // The log line proves that this request went on to the search.
  EXPECT_NE(out2.log.find("search x from channels a"), std::string::npos);
}

TEST_F(LineEndpoint, QueryFallback) {
  stub->answers["a"] = {{msg(1, "http://1", 0)}};
  stub->answers["b"] = {{msg(2, "http://2", 0)}};
  struct Case {
    std::string body;  // sent as is
    std::string target;
  };
  // No body, a JSON number page, a JSON array: all take the query.
  const std::vector<Case> cases = {
      {"", "/zofp?channelUsername=a,b&keyword=x&Keyword=no"},
      {base64::encode(std::string(R"({"keyword":"json","channelUsername":"zz","page":2})")),
       "/zofp?channelUsername=a,b&keyword=x"},
      {base64::encode(std::string("[]")), "/zofp?channelUsername=a,b&keyword=x"},
  };
  for (const auto& c : cases) {
    // The stub is shared by the rows, so calls left from the previous row would add to this row's
    // list.
    stub->calls.clear();
    Request r = make_request(c.target, "POST");
    r.body = c.body;
    Outcome out;
    run(h, r, out);
    // The second row's body names channel "zz" and keyword "json". Finding "a", "b" and "x"
    // instead shows that nothing decoded before the failure at the numeric page is kept.
    EXPECT_EQ(refs_called(*stub), (std::vector<std::string>{"a", "b"})) << c.target;
    for (const auto& call : stub->calls) {
      EXPECT_EQ(call.query, "x");
      EXPECT_EQ(call.limit, 100);
    }
    EXPECT_NE(out.log.find(" search x from channels a,b\n"), std::string::npos) << out.log;
  }
}

TEST_F(LineEndpoint, RecordsJoinedByLineFeeds) {
  stub->answers["a"] = {{msg(1, "http://1\nmore", 0), msg(2, "http://2", 86401)}};
  stub->answers["b"] = {{msg(3, "http://3", 0), msg(4, "http://4", 0)}};
  // A reference is the part before "|", so "a|x" searches "a". The value "true" does not turn
  // encoding on; the next test does that with "1".
  Request r = post(R"({"keyword":"k","channelUsername":"a|x, b","encode":"true"})");
  Outcome out;
  run(h, r, out);
  EXPECT_EQ(out.w.status(), 200);
  // The line feed inside the first message becomes a blank, so each record stays on one line.
  // 86401 seconds is one day and one second after the epoch.
  const std::string a = "1970-01-01T00:00:00\ta\thttp://1 more\t1\n1970-01-02T00:00:01\ta\thttp://2\t2";
  const std::string b = "1970-01-01T00:00:00\tb\thttp://3\t3\n1970-01-01T00:00:00\tb\thttp://4\t4";
  // The channels may come in either order, but each one's records stay together. Line feeds stand
  // between records and not after the last one.
  EXPECT_TRUE(out.w.body() == a + "\n" + b || out.w.body() == b + "\n" + a) << out.w.body();
  EXPECT_EQ(out.w.sent_header().count(http::field::content_type), 0u);  // the server decides
}

TEST_F(LineEndpoint, EncodeOneEncodesEachRecord) {
  stub->answers["a"] = {{msg(1, "http://1", 0), msg(2, "http://2", 0)}};
  Request r = post(R"({"keyword":"k","channelUsername":"a","encode":"1"})");
  Outcome out;
  run(h, r, out);
  // Each record is encoded on its own and the line feed between them stays plain, so a client
  // splits the lines first and then decodes each.
  EXPECT_EQ(out.w.body(), base64::encode(std::string("1970-01-01T00:00:00\ta\thttp://1\t1")) + "\n" +
                              base64::encode(std::string("1970-01-01T00:00:00\ta\thttp://2\t2")));
}

TEST_F(LineEndpoint, EntriesAndFailures) {
  // Split at commas, this gives " a | x ", " ", "b|y|z" and "|c". The blank entry is dropped, and
  // the others become "a ", "b" and "": trimming comes before the cut at "|", so the blank after
  // "a" survives and "|c" leaves an empty reference that is still searched.
  Request r = post(R"({"keyword":"k","channelUsername":" a | x , ,b|y|z,|c"})");
  Outcome out;
  run(h, r, out);
  EXPECT_EQ(refs_called(*stub), (std::vector<std::string>{"", "a ", "b"}));
  EXPECT_EQ(out.w.status(), 200);
  // Failures on this endpoint go to the log only; the client sees 200 and an empty body.
  EXPECT_EQ(out.w.body(), "");
  // The line holds the reference, a blank, and then the error, which starts with the reference
  // again. As that is "a " with its blank, two blanks follow each "a".
  EXPECT_NE(out.log.find(" search failed: a  a  is not a channel\n"), std::string::npos) << out.log;
  EXPECT_NE(out.log.find(" search failed:   is not a channel\n"), std::string::npos) << out.log;
}

TEST_F(LineEndpoint, NullDocumentIsAnEmptyRequest) {
  // "null" is valid JSON for an empty request, so the body counts as read and the channelUsername
  // in the query is not used.
  Request r = post("null", "/zofp?channelUsername=a");
  Outcome out;
  run(h, r, out);
  EXPECT_EQ(out.w.status(), 200);
  EXPECT_EQ(out.w.body(), "");
  EXPECT_NE(out.log.find(" search  from channels \n"), std::string::npos) << out.log;
  EXPECT_TRUE(stub->calls.empty());
}

// ---------------------------------------------------------------- fan-out

// Both endpoints run the search layer's fan-out: every channel is searched,
// never more than five at once, and a deadline that passes while channels
// still wait for a turn ends the request with what has come.
TEST(EndpointFanOut, AtMostFiveChannelsAtOnce) {
  struct Case {
    std::string name;
    bool line;
  };
  for (const auto& c : {Case{"json", false}, Case{"lines", true}}) {
    auto stub = std::make_shared<StubSearch>();
    std::string list;
    for (int i = 0; i < 12; ++i) {
      const std::string ref = "c" + std::to_string(i);
      // The 20 ms delay makes the calls overlap; if they returned at once, the limit might never
      // be reached.
      stub->answers[ref] = {{msg(i, "http://" + ref, 0)}, "", std::chrono::milliseconds(20)};
      list += (i ? "," : "") + ref;
    }
    Request r = c.line ? make_request("/zofp?channelUsername=" + list + "&keyword=k", "POST")
                       : make_request("/search?channels=" + list + "&timeout=60000");
    Outcome out;
    run(c.line ? SearchPgPost(stub) : searchHandler(stub), r, out);
    EXPECT_EQ(stub->calls.size(), 12u) << c.name;
    // An exact 5 checks both sides: the limit is not exceeded, and the channels do not run in turn
    // either.
    EXPECT_EQ(stub->max_running, 5) << c.name;
    // No call may still be running once the handler has returned.
    EXPECT_EQ(stub->running, 0) << c.name;
    EXPECT_EQ(stub->requests, 1) << c.name;  // one searcher shared by the request's tasks
    // The character after the number is part of the match, so "c1" is not found inside "c10" or
    // "c11".
    for (int i = 0; i < 12; ++i)
      EXPECT_NE(out.w.body().find("http://c" + std::to_string(i) + (c.line ? "\t" : "\"")), std::string::npos)
          << c.name << " " << i << "\n" << out.w.body();
  }
}

// Every channel's call carries the keyword: a long one goes to fewer
// channels at once, so the calls on their way never hold many copies of it.
TEST(EndpointFanOut, ALongKeywordGoesToFewerChannelsAtOnce) {
  struct Case {
    size_t keyword_bytes;
    int at_once;
  };
  for (const auto& c : {Case{1, 5}, Case{50 * 1024, 5}, Case{60 * 1024, 4}, Case{128 * 1024, 2},
                        Case{300 * 1024, 1}}) {
    auto stub = std::make_shared<StubSearch>();
    std::string list;
    for (int i = 0; i < 8; ++i) {
      const std::string ref = "c" + std::to_string(i);
      stub->answers[ref] = {{msg(i, "http://" + ref, 0)}, "", std::chrono::milliseconds(20)};
      list += (i ? "," : "") + ref;
    }
    const std::string keyword(c.keyword_bytes, 'k');
    Request r = make_request("/zofp", "POST");
    r.body = base64::encode("{\"keyword\":\"" + keyword + "\",\"channelUsername\":\"" + list + "\"}");
    Outcome out;
    run(SearchPgPost(stub), r, out);
    EXPECT_EQ(stub->max_running, c.at_once) << c.keyword_bytes;
    ASSERT_EQ(stub->calls.size(), 8u) << c.keyword_bytes;
    for (const auto& call : stub->calls) EXPECT_EQ(call.query, keyword);
    EXPECT_EQ(std::count(out.w.body().begin(), out.w.body().end(), '\n'), 7) << c.keyword_bytes;
  }
}

TEST(EndpointFanOut, DeadlineWhileChannelsWaitForATurn) {
  auto stub = std::make_shared<StubSearch>();
  std::string list;
  // Seven channels fill the five places and leave two waiting, and no call can finish before the
  // deadline of 600 ms.
  for (int i = 0; i < 7; ++i) {
    const std::string ref = "s" + std::to_string(i);
    stub->answers[ref] = {{msg(i, "http://" + ref, 0)}, "", std::chrono::milliseconds(60000)};
    list += (i ? "," : "") + ref;
  }
  Request r = make_request("/search?channels=" + list + "&timeout=600");
  Outcome out;
  const auto t0 = std::chrono::steady_clock::now();
  run(searchHandler(stub), r, out);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(stub->max_running, 5);
  // The five that ran were ended by the deadline; the two that waited ran
  // on the ended context and ended at once.
  ASSERT_EQ(stub->calls.size(), 7u);
  // All seven report the deadline, including the two that got their turn only after it had passed.
  for (const auto& call : stub->calls) EXPECT_EQ(call.context_error, "context deadline exceeded") << call.reference;
  // No channel delivered anything, so the reply has a total of 0 and is still a complete document.
  EXPECT_NE(out.w.body().find("\"total\":0,"), std::string::npos) << out.w.body();
  EXPECT_NE(out.w.body().find("\"request timed out after 3 seconds\"]}\n"), std::string::npos) << out.w.body();
}

}  // namespace
}  // namespace zof::web
