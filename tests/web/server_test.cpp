// The server over real loopback sockets, with the stub search behind the
// routes: keep-alive, pipelining, HEAD, 404/301, limits, malformed requests,
// and a client that goes away while its search runs.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include <future>
#include <regex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

#include "base/async.h"
#include "base/base64.h"
#include "base/scope_exit.h"
#include "stub_search.h"
#include "web/endpoints.h"
#include "web/http_server.h"
#include "web_testutil.h"

namespace zof::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::msg;
using testing::StubSearch;

struct Reply {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string get(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (boost::beast::iequals(k, name)) return v;
    return "<none>";
  }
  bool has(std::string_view name) const { return get(name) != "<none>"; }
};

class Client {
 public:
  explicit Client(unsigned short port) : sock_(io_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(std::string_view data) { asio::write(sock_, asio::buffer(data.data(), data.size())); }
  // The same, telling instead of throwing whether every byte went out.
  bool try_send(std::string_view data) {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }
  // Reads one reply; `head` when it answers a HEAD request.
  Reply read(bool head = false) {
    Reply r;
    size_t n = asio::read_until(sock_, asio::dynamic_buffer(buf_), "\r\n\r\n");
    std::string text = buf_.substr(0, n);
    buf_.erase(0, n);
    size_t eol = text.find("\r\n");
    r.status_line = text.substr(0, eol);
    size_t at = eol + 2;
    while (at < text.size() - 2) {
      size_t e = text.find("\r\n", at);
      std::string line = text.substr(at, e - at);
      size_t colon = line.find(':');
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      at = e + 2;
    }
    if (!head && r.has("Content-Length")) {
      size_t len = std::stoul(r.get("Content-Length"));
      if (buf_.size() < len) asio::read(sock_, asio::dynamic_buffer(buf_), asio::transfer_exactly(len - buf_.size()));
      r.body = buf_.substr(0, len);
      buf_.erase(0, len);
    } else if (!head && r.get("Connection") == "close") {
      boost::system::error_code ec;
      asio::read(sock_, asio::dynamic_buffer(buf_), ec);
      r.body = buf_;
      buf_.clear();
    }
    return r;
  }
  // True when the server has closed the connection (after what it sent).
  bool closed_by_peer() {
    boost::system::error_code ec;
    char c;
    size_t n = sock_.read_some(asio::buffer(&c, 1), ec);
    return n == 0 && ec;
  }
  void close() { sock_.close(); }

 private:
  asio::io_context io_;
  tcp::socket sock_;
  std::string buf_;
};

class Server : public ::testing::Test {
 protected:
  void start(ServerLimits limits = {}) {
    auto acc = listen_all(io_.get_executor(), "0");
    ASSERT_TRUE(acc.ok()) << acc.error().text();
    port_ = (*acc)->local_endpoint().port();
    asio::co_spawn(io_, accept_loop(*acc, make_routes(stub_), limits), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Runs fn on the server's thread and gives its result.
  template <class F>
  auto on_server(F fn) {
    std::promise<decltype(fn())> p;
    asio::post(io_, [&] { p.set_value(fn()); });
    return p.get_future().get();
  }

  asio::io_context io_;
  std::thread thread_;
  std::shared_ptr<StubSearch> stub_ = std::make_shared<StubSearch>();
  unsigned short port_ = 0;
};

TEST_F(Server, KeepAliveRoutesHeadAndRedirects) {
  stub_->answers["a"] = {{msg(1, "http://x", 0)}};
  start();
  Client c(port_);
  // One connection, several requests.
  c.send("GET /search?channels=a HTTP/1.1\r\nHost: x\r\n\r\n");
  Reply get = c.read();
  EXPECT_EQ(get.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(get.get("Content-Type"), "application/json");
  EXPECT_EQ(get.body, "{\"messages\":[{\"id\":1,\"content\":\"http://x\",\"channel\":\"a\",\"time\":0}],\"total\":1}\n");
  EXPECT_TRUE(get.has("Date"));

  c.send("HEAD /search?channels=a HTTP/1.1\r\nHost: x\r\n\r\n");
  Reply head = c.read(true);
  EXPECT_EQ(head.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.get("Content-Length"), get.get("Content-Length"));
  EXPECT_EQ(head.get("Content-Type"), "application/json");

  for (std::string method : {"POST", "PUT", "DELETE", "PATCH"}) {
    c.send(method + " /zofz?channels=a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(c.read().body, get.body) << method;
  }

  for (std::string path : {"/search/", "/Search", "/other", "/", "/zofp/x"}) {
    c.send("GET " + path + " HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n");
    Reply r = c.read();
    EXPECT_EQ(r.status_line, "HTTP/1.1 404 Not Found") << path;
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(r.has("Content-Encoding"));
  }

  c.send("GET //search?channels=a&x=%3C HTTP/1.1\r\nHost: x\r\n\r\n");
  Reply redirect = c.read();
  EXPECT_EQ(redirect.status_line, "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(redirect.get("Location"), "/search?channels=a&x=%3C");
  EXPECT_EQ(redirect.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(redirect.body, "<a href=\"/search?channels=a&amp;x=%3C\">Moved Permanently</a>.\n\n");
  c.send("POST /x/../zofp HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  Reply redirect2 = c.read();
  EXPECT_EQ(redirect2.get("Location"), "/zofp");
  EXPECT_EQ(redirect2.body, "");
  EXPECT_FALSE(redirect2.has("Content-Type"));
}

// Requests pipelined behind a slow search are answered in order, whether
// they came with it or while it ran (read by the connection's watch into a
// buffer that gave its room back once the slow request was parsed).
TEST_F(Server, PipelinedRequestsAnswerInOrder) {
  stub_->answers["a"] = {{msg(1, "http://x", 0)}};
  stub_->answers["slow"] = {{msg(2, "http://y", 0)}, "", std::chrono::milliseconds(300)};
  start();
  const std::string first = "GET /search?channels=slow HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string rest =
      "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /search?channels=a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (const bool during : {false, true}) {
    SCOPED_TRACE(during ? "sent while the slow search runs" : "sent together");
    Client c(port_);
    if (during) {
      c.send(first);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      c.send(rest);
    } else {
      c.send(first + rest);
    }
    EXPECT_NE(c.read().body.find("\"channel\":\"slow\""), std::string::npos);
    EXPECT_EQ(c.read().status_line, "HTTP/1.1 404 Not Found");
    Reply last = c.read();
    EXPECT_NE(last.body.find("\"channel\":\"a\""), std::string::npos);
    EXPECT_EQ(last.get("Connection"), "close");
    EXPECT_TRUE(c.closed_by_peer());
  }
}

// A kept-alive connection whose requests arrive in pieces, with pauses
// inside the request line and the headers, and whose replies alternate
// between large and small: each reply is whole and exactly its own, and the
// headers reach the handler (Accept-Encoding turns gzip on).
TEST_F(Server, RequestsInPiecesAndLargeThenSmallReplies) {
  std::vector<search::Message> many;
  for (int i = 0; i < 400; ++i) many.push_back(msg(i, "http://example.org/" + std::string(200, 'x') + std::to_string(i), i));
  stub_->answers["big"] = {many};
  stub_->answers["a"] = {{msg(1, "http://x", 0)}};
  start();
  Client c(port_);
  const std::string small_body = "{\"messages\":[{\"id\":1,\"content\":\"http://x\",\"channel\":\"a\",\"time\":0}],\"total\":1}\n";
  for (int round = 0; round < 3; ++round) {
    const std::string big = "GET /search?channels=big HTTP/1.1\r\nHost: x\r\n\r\n";
    c.send(big.substr(0, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.send(big.substr(1, 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.send(big.substr(21));
    Reply r = c.read();
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << round;
    EXPECT_GT(r.body.size(), 80000u) << round;
    EXPECT_EQ(r.body.substr(r.body.size() - 15), "],\"total\":400}\n") << round;

    c.send("GET /search?channels=a HTTP/1.1\r\nHo");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.send("st: x\r\n\r\n");
    Reply small = c.read();
    EXPECT_EQ(small.body, small_body) << round;
    EXPECT_EQ(small.get("Content-Length"), std::to_string(small_body.size())) << round;

    c.send("GET /search?channels=a HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n");
    Reply zipped = c.read();
    EXPECT_EQ(zipped.get("Content-Encoding"), "gzip") << round;
    EXPECT_EQ(zipped.get("Vary"), "Accept-Encoding") << round;
  }
}

TEST_F(Server, ClientGoingAwayCancelsItsSearch) {
  stub_->answers["slow"] = {{}, "", std::chrono::milliseconds(60000)};
  start();
  {
    Client c(port_);
    c.send("GET /search?channels=slow&timeout=60000 HTTP/1.1\r\nHost: x\r\n\r\n");
    // Wait until the search is under way, then leave.
    for (int i = 0; i < 500 && on_server([&] { return stub_->calls.size(); }) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c.close();
  }
  std::string err;
  for (int i = 0; i < 500; ++i) {
    err = on_server([&] { return stub_->calls.empty() ? std::string() : stub_->calls[0].context_error; });
    if (!err.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(err, "context canceled");
}

TEST_F(Server, MalformedAndOversizedRequests) {
  ServerLimits limits;
  limits.header_bytes = 2048;
  limits.body_bytes = 1024;
  start(limits);
  {
    Client c(port_);
    c.send("GARBAGE\r\n\r\n");
    Reply r = c.read();
    EXPECT_EQ(r.status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(r.get("Connection"), "close");
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    Client c(port_);
    c.send("GET /search%zz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.read().status_line, "HTTP/1.1 400 Bad Request");
  }
  {
    Client c(port_);
    c.send("GET /search?channels=a HTTP/1.1\r\n\r\n");
    Reply r = c.read();
    EXPECT_EQ(r.status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(r.body, "400 Bad Request: missing required Host header\n");
  }
  {
    Client c(port_);
    c.send("GET /search HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n");
    EXPECT_EQ(c.read().status_line, "HTTP/1.1 431 Request Header Fields Too Large");
  }
  for (bool chunked : {false, true}) {
    // A body over the bound: the line endpoint's 400, then the connection closes.
    Client c(port_);
    const std::string body(2000, 'A');
    if (chunked) {
      c.send("POST /zofp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + body + "\r\n0\r\n\r\n");
    } else {
      c.send("POST /zofp HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + body);
    }
    Reply r = c.read();
    EXPECT_EQ(r.status_line, "HTTP/1.1 400 Bad Request") << chunked;
    EXPECT_EQ(r.body, "Error reading request body\n");
    EXPECT_EQ(r.get("Server"), "hypercorn-h11");
    EXPECT_EQ(r.get("Connection"), "close");
  }
}

// A client that sends a whole over-long body before it reads its reply (as
// many do) still gets the reply: the server drains the body it refused
// instead of resetting the connection over unread bytes, however far the
// body runs past the bound.
TEST_F(Server, OverLongBodySentBeforeTheReplyIsReadStillGetsTheReply) {
  ServerLimits limits;
  limits.body_bytes = 1024;
  start(limits);
  Client c(port_);
  const size_t total = 3 * 1024 * 1024;
  ASSERT_TRUE(c.try_send("POST /zofp HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n"));
  // The reply goes out before most of the body arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string piece(64 * 1024, 'A');
  for (size_t sent = 0; sent < total; sent += piece.size()) {
    ASSERT_TRUE(c.try_send(piece)) << "reset after " << sent << " body bytes";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Reply r = c.read();
  EXPECT_EQ(r.status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(r.body, "Error reading request body\n");
  EXPECT_EQ(r.get("Connection"), "close");
}

// Requests the server refuses before any handler runs. Each is followed on
// the same connection by a whole search request, which must never be
// answered: the refusal is the only reply, and the connection closes. The
// refusal has the shape of every other plain-text error.
TEST_F(Server, RefusedRequestsGetOneCompleteReplyAndTheConnectionCloses) {
  ServerLimits limits;
  limits.header_bytes = 2048;
  stub_->answers["a"] = {{msg(1, "http://x", 0)}};
  start(limits);
  const std::string kFramingBody = "400 Bad Request: invalid Transfer-Encoding\n";
  struct Case {
    std::string request, status, body;
  } cases[] = {
      // Transfer-Encoding that does not delimit the body.
      {"POST /zofp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "400 Bad Request", kFramingBody},
      {"POST /zofp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "400 Bad Request",
       kFramingBody},
      {"POST /zofp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", "400 Bad Request", kFramingBody},
      {"POST /zofp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n\r\n", "400 Bad Request", kFramingBody},
      {"POST /zofp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       "400 Bad Request", kFramingBody},
      {"POST /zofp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       "400 Bad Request", kFramingBody},
      {"POST /zofp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       "400 Bad Request", kFramingBody},
      {"POST /zofp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       "400 Bad Request", "400 Bad Request\n"},
      {"POST /zofp HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400 Bad Request", kFramingBody},
      {"GET /search?channels=a HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       "400 Bad Request", kFramingBody},
      // Malformed requests and Host errors.
      {"GARBAGE\r\n\r\n", "400 Bad Request", "400 Bad Request\n"},
      {"GET /search%zz HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request", "400 Bad Request\n"},
      {"GET /search?channels=a HTTP/1.1\r\n\r\n", "400 Bad Request",
       "400 Bad Request: missing required Host header\n"},
      {"GET /search?channels=a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400 Bad Request",
       "400 Bad Request: too many Host headers\n"},
      {"GET /search HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n",
       "431 Request Header Fields Too Large", "431 Request Header Fields Too Large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 120));
    Client cl(port_);
    cl.send(c.request + "GET /search?channels=a HTTP/1.1\r\nHost: x\r\n\r\n");
    Reply r = cl.read();
    EXPECT_EQ(r.status_line, "HTTP/1.1 " + c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.get("Content-Length"), std::to_string(c.body.size()));
    EXPECT_TRUE(r.has("Date"));
    EXPECT_EQ(r.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.get("Connection"), "close");
    EXPECT_TRUE(cl.closed_by_peer()) << "a second reply followed";
  }
  EXPECT_TRUE(on_server([&] { return stub_->calls.empty(); })) << "a refused connection reached a search";

  // "chunked" as the final coding, in any letter case, frames the body.
  Client ok(port_);
  for (std::string te : {"chunked", "Chunked", "gzip, chunked"}) {
    ok.send("POST /zofp?channelUsername=a&keyword=k HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + te +
            "\r\n\r\n0\r\n\r\n");
    Reply r = ok.read();
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << te;
    EXPECT_EQ(r.body, "1970-01-01T00:00:00\ta\thttp://x\t1") << te;
  }
}

// A HEAD reply announces the length of the body the same GET gets, also
// when that body is empty and for the router's own answers.
TEST_F(Server, HeadRepliesCarryTheGetLength) {
  stub_->answers["a"] = {{msg(1, "http://x", 0)}};
  stub_->answers["none"] = {{}};
  start();
  const char* targets[] = {
      "/search?channels=a",
      "/zofp?channelUsername=none&keyword=k",  // empty body
      "/zofp?channelUsername=a&keyword=k",
      "//search?channels=a",                   // 301
      "/x/../zofp",                            // 301
      "/other",                                // 404
      "/search",                               // the endpoint's 400
  };
  Client c(port_);
  for (std::string target : targets) {
    for (std::string ae : {"", "Accept-Encoding: gzip\r\n"}) {
      SCOPED_TRACE(target + " " + ae);
      c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n" + ae + "\r\n");
      Reply get = c.read();
      ASSERT_TRUE(get.has("Content-Length"));
      ASSERT_EQ(get.get("Content-Length"), std::to_string(get.body.size()));
      c.send("HEAD " + target + " HTTP/1.1\r\nHost: x\r\n" + ae + "\r\n");
      Reply head = c.read(true);
      EXPECT_EQ(head.status_line, get.status_line);
      EXPECT_EQ(head.get("Content-Length"), get.get("Content-Length"));
      EXPECT_EQ(head.get("Content-Type"), get.get("Content-Type"));
      EXPECT_EQ(head.get("Location"), get.get("Location"));
    }
  }
  // Nothing of a HEAD body was sent: the next reply starts right away.
  c.send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read().status_line, "HTTP/1.1 404 Not Found");
}

// At the connection limit, connections that wait idle for a request are
// closed, oldest first, so a new client is served.
TEST_F(Server, IdleConnectionsMakeRoomOldestFirst) {
  stub_->answers["a"] = {{msg(1, "http://x", 0)}};
  ServerLimits limits;
  limits.max_connections = 3;
  start(limits);
  const std::string search = "GET /search?channels=a HTTP/1.1\r\nHost: x\r\n\r\n";
  auto served = [&](Client& c) {
    c.send(search);
    return c.read().status_line == "HTTP/1.1 200 OK";
  };
  // Three kept-alive connections, idle after one request each, c1 longest.
  Client c1(port_), c2(port_), c3(port_);
  for (Client* c : {&c1, &c2, &c3}) ASSERT_TRUE(served(*c));
  Client c4(port_);
  EXPECT_TRUE(served(c4));
  EXPECT_TRUE(c1.closed_by_peer());
  EXPECT_TRUE(served(c2));
  EXPECT_TRUE(served(c3));

  // Connections that never send anything are idle too: a crowd of them
  // does not lock a client out.
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(std::make_unique<Client>(port_));
  Client last(port_);
  EXPECT_TRUE(served(last));
  EXPECT_TRUE(silent.front()->closed_by_peer());
}

// Connections with a request in progress are never closed to make room:
// the next client waits until one of them is done, then is served.
TEST_F(Server, BusyConnectionsAreNotClosedToMakeRoom) {
  stub_->answers["a"] = {{msg(1, "http://x", 0)}};
  stub_->answers["slow"] = {{msg(2, "http://y", 0)}, "", std::chrono::milliseconds(300)};
  ServerLimits limits;
  limits.max_connections = 2;
  start(limits);
  Client s1(port_), s2(port_);
  for (Client* c : {&s1, &s2}) c->send("GET /search?channels=slow HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 500 && on_server([&] { return stub_->calls.size(); }) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Client c(port_);
  c.send("GET /search?channels=a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.read().body.find("\"channel\":\"a\""), std::string::npos);
  for (Client* s : {&s1, &s2}) EXPECT_NE(s->read().body.find("\"channel\":\"slow\""), std::string::npos);
}

// The highest descriptor number the process holds.
int highest_descriptor() {
  int high = -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    high = std::max(high, std::stoi(e.path().filename().string()));
  return high;
}

int raw_socket() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool raw_connect(int fd, unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Reads one reply with a Content-Length; the status line, or "" on failure.
std::string raw_read_status(int fd) {
  std::string in;
  char buf[4096];
  for (;;) {
    auto end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto cl = in.find("Content-Length: ");
      size_t len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
      if (in.size() >= end + 4 + len) return in.substr(0, in.find("\r\n"));
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    in.append(buf, static_cast<size_t>(n));
  }
}

// A connection that waits for a request longer than the idle limit is
// closed; the wait starts afresh after every reply, and a request that takes
// longer than the limit to answer is not cut off.
TEST_F(Server, IdleLimitEndsOnlyWaitsThatOutlastIt) {
  stub_->answers["a"] = {{msg(1, "http://x", 0)}};
  stub_->answers["slow"] = {{msg(2, "http://y", 0)}, "", std::chrono::milliseconds(1500)};
  ServerLimits limits;
  limits.idle = std::chrono::seconds(1);
  start(limits);
  auto open = [&] {
    int fd = raw_socket();
    EXPECT_TRUE(raw_connect(fd, port_));
    return fd;
  };
  auto send = [](int fd, const std::string& s) { return ::send(fd, s.data(), s.size(), 0) == ssize_t(s.size()); };
  const std::string search = "GET /search?channels=a HTTP/1.1\r\nHost: x\r\n\r\n";
  const int silent = open();  // never sends anything
  const int kept = open();    // one request, then nothing
  ASSERT_TRUE(send(kept, search));
  EXPECT_EQ(raw_read_status(kept), "HTTP/1.1 200 OK");
  const int slow = open();  // its answer takes longer than the limit
  ASSERT_TRUE(send(slow, "GET /search?channels=slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  char c;
  EXPECT_EQ(::recv(silent, &c, 1, MSG_DONTWAIT), -1) << "closed before its limit";
  // A connection asking again and again, never idle for as long as the limit.
  const int busy = open();
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(send(busy, search));
    EXPECT_EQ(raw_read_status(busy), "HTTP/1.1 200 OK") << "request " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(raw_read_status(slow), "HTTP/1.1 200 OK");
  EXPECT_EQ(::recv(silent, &c, 1, 0), 0) << "the silent connection is still open";
  EXPECT_EQ(::recv(kept, &c, 1, 0), 0) << "the kept-alive connection is still open";
  for (int fd : {silent, kept, slow, busy}) ::close(fd);
}

// When accept finds no descriptor left (the process's limit is reached by
// other means than the connection budget), an idle connection is closed to
// free one and the waiting client is served.
TEST_F(Server, OutOfDescriptorsClosesAnIdleConnection) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer runtimes open descriptors of their own while checking,
  // and take a failure to do so for a fault; this test runs the whole
  // process without a free descriptor, so it runs in unsanitized builds.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  stub_->answers["a"] = {{msg(1, "http://x", 0)}};
  ServerLimits limits;
  limits.max_connections = 100000;  // only the descriptor limit counts here
  start(limits);
  const std::string req = "GET /search?channels=a HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> fds;
  ScopeExit close_all([&fds] {
    for (int fd : fds) ::close(fd);
  });

  const int client = raw_socket();  // made now, connected once no descriptor is left
  fds.push_back(client);
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(raw_socket());
    fds.push_back(idle.back());
    ASSERT_TRUE(raw_connect(idle.back(), port_));
  }
  // A request served after them: the server has taken the idle connections,
  // and nothing on the serving path meets the limit for the first time (the
  // sanitizers' own checks need a descriptor on first use).
  const int warm = raw_socket();
  fds.push_back(warm);
  ASSERT_TRUE(raw_connect(warm, port_));
  ASSERT_EQ(::send(warm, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  ASSERT_EQ(raw_read_status(warm), "HTTP/1.1 200 OK");

  // Every descriptor number below the limit in use: the next accept fails.
  const int high = highest_descriptor();
  for (;;) {
    int d = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(d, 0);
    if (d > high) {
      ::close(d);
      break;
    }
    fds.push_back(d);
  }
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  ScopeExit restore([&saved] { setrlimit(RLIMIT_NOFILE, &saved); });
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(high + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  ASSERT_TRUE(raw_connect(client, port_));
  ASSERT_EQ(::send(client, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  char c;
  EXPECT_EQ(::recv(idle.front(), &c, 1, 0), 0) << "the oldest idle connection stays open";
  setrlimit(RLIMIT_NOFILE, &saved);
  restore.release();
  EXPECT_EQ(raw_read_status(client), "HTTP/1.1 200 OK");
  EXPECT_EQ(::send(idle[1], req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  EXPECT_EQ(raw_read_status(idle[1]), "HTTP/1.1 200 OK") << "a younger idle connection was closed";
}

// A crowd of clients that connect at once, more than one wake of the
// acceptor takes, with nobody after them: every one is taken and served.
TEST_F(Server, EveryClientOfABurstIsServed) {
  stub_->answers["a"] = {{msg(1, "http://x", 0)}};
  start();
  const std::string req = "GET /search?channels=a HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> fds;
  ScopeExit close_all([&fds] {
    for (int fd : fds) ::close(fd);
  });
  for (int i = 0; i < 150; ++i) {
    fds.push_back(raw_socket());
    ASSERT_TRUE(raw_connect(fds.back(), port_));
  }
  for (int fd : fds) ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  for (size_t i = 0; i < fds.size(); ++i) EXPECT_EQ(raw_read_status(fds[i]), "HTTP/1.1 200 OK") << "client " << i;
}

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  if (lowered.rlim_cur == saved.rlim_max) lowered.rlim_cur -= 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const uint64_t got = raise_descriptor_limit();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(got, static_cast<uint64_t>(now.rlim_cur));
  if (saved.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  } else {
    EXPECT_GT(now.rlim_cur, lowered.rlim_cur);
  }
}

TEST_F(Server, LineEndpointBodiesAndSniffing) {
  stub_->answers["a"] = {{msg(1, "http://x", 0)}};
  start();
  Client c(port_);
  const std::string body = base64::encode(std::string(R"({"keyword":"k","channelUsername":"a"})"));
  // Chunked, and announced with 100-continue.
  c.send("POST /zofp HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n");
  Reply cont = c.read(true);
  EXPECT_EQ(cont.status_line, "HTTP/1.1 100 Continue");
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  c.send(std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n");
  Reply r = c.read();
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "1970-01-01T00:00:00\ta\thttp://x\t1");
  EXPECT_EQ(r.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.get("Server"), "hypercorn-h11");

  // Compressed: no Content-Type at all.
  c.send("POST /zofp HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
  Reply z = c.read();
  EXPECT_EQ(z.get("Content-Encoding"), "gzip");
  EXPECT_EQ(z.get("Vary"), "Accept-Encoding");
  EXPECT_FALSE(z.has("Content-Type"));
  EXPECT_EQ(testing::gunzip(z.body), "1970-01-01T00:00:00\ta\thttp://x\t1");
}

// The exact bytes of each kind of reply on the wire (the Date value
// masked): handler replies, HEAD, the interim 100 Continue, and the
// server's own refusals all leave through the one reply writer.
TEST_F(Server, ExactReplyBytes) {
  stub_->answers["a"] = {{msg(1, "http://x", 0)}};
  start();
  struct Case {
    std::string name, request, want;
  };
  const std::string json = "{\"messages\":[{\"id\":1,\"content\":\"http://x\",\"channel\":\"a\",\"time\":0}],\"total\":1}\n";
  const std::string lines = "1970-01-01T00:00:00\ta\thttp://x\t1";
  const std::string zofp = base64::encode(std::string(R"({"keyword":"k","channelUsername":"a"})"));
  const std::vector<Case> cases = {
      {"json", "GET /search?channels=a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: D\r\nContent-Length: " +
           std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n" + json},
      {"head", "HEAD /zofz?channels=a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: D\r\nContent-Length: " +
           std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n"},
      {"lines, HTTP/1.0 kept open",
       "POST /zofp HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: " + std::to_string(zofp.size()) +
           "\r\n\r\n" + zofp,
       "HTTP/1.1 200 OK\r\nServer: hypercorn-h11\r\nDate: D\r\nContent-Length: " + std::to_string(lines.size()) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n\r\n" + lines},
      {"continue", "POST /zofp HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nConnection: close\r\nContent-Length: " +
           std::to_string(zofp.size()) + "\r\n\r\n" + zofp,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nServer: hypercorn-h11\r\nDate: D\r\nContent-Length: " +
           std::to_string(lines.size()) + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
           lines},
      {"404", "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
       "Date: D\r\nContent-Length: 19\r\nConnection: close\r\n\r\n404 page not found\n"},
      {"refused: no Host", "GET /search HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
       "Date: D\r\nContent-Length: 46\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host header\n"},
      {"refused: header too large", "GET /search HTTP/1.1\r\nHost: x\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nDate: D\r\nContent-Length: 36\r\nConnection: close\r\n\r\n"
       "431 Request Header Fields Too Large\n"},
  };
  const std::regex date("\r\nDate: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  for (const auto& c : cases) {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    asio::write(sock, asio::buffer(c.request));
    std::string got;
    boost::system::error_code ec;
    // The expected reply with a real date is 28 bytes longer than with "D".
    while (!ec && got.size() < c.want.size() + 28) {
      char buf[4096];
      got.append(buf, sock.read_some(asio::buffer(buf), ec));
    }
    if (c.name.find("kept open") == std::string::npos) {
      // Nothing follows: the server closes.
      char b;
      sock.read_some(asio::buffer(&b, 1), ec);
      EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << c.name << ": " << ec.message();
    }
    EXPECT_EQ(std::regex_replace(got, date, "\r\nDate: D\r\n"), c.want) << c.name;
  }
}

TEST(Listen, Errors) {
  asio::io_context io;
  struct Case {
    std::string port, want;
  };
  const std::vector<Case> cases = {
      {"99999", "listen tcp: address 99999: invalid port"},
      {"-1", "listen tcp: address -1: invalid port"},
      {"no-such-service-zz", "listen tcp: lookup tcp/no-such-service-zz: unknown port"},
      {"1:2", "listen tcp: address :1:2: too many colons in address"},
  };
  for (const auto& c : cases) {
    auto r = listen_all(io.get_executor(), c.port);
    ASSERT_FALSE(r.ok()) << c.port;
    EXPECT_EQ(r.error().text(), c.want);
  }
  auto first = listen_all(io.get_executor(), "0");
  ASSERT_TRUE(first.ok());
  const std::string port = std::to_string((*first)->local_endpoint().port());
  auto second = listen_all(io.get_executor(), port);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "listen tcp :" + port + ": bind: address already in use");
}


TEST(Listen, HostParsing) {
  struct Case {
    std::string in;
    std::string want;  // the address; "" = every local address; "error"
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"192.168.1.20", "192.168.1.20"},
      {"localhost", "127.0.0.1"},
      {"[::1]", "::1"},
      {"[::]", "::"},
      {"[2001:db8::7]", "2001:db8::7"},
      {"[::ffff:127.0.0.1]", "::ffff:127.0.0.1"},
      {"::1", "error"},
      {"[::1", "error"},
      {"::1]", "error"},
      {"[]", "error"},
      {"[127.0.0.1]", "error"},
      {"[fe80::1%lo]", "error"},
      {"256.0.0.1", "error"},
      {"1.2.3", "error"},
      {"01.2.3.4", "error"},
      {"127.0.0.1:7856", "error"},
      {" 127.0.0.1", "error"},
      {"127.0.0.1 ", "error"},
      {"LOCALHOST", "error"},
      {"example.org", "error"},
      {"*", "error"},
  };
  for (const auto& c : cases) {
    auto r = parse_listen_host(c.in);
    if (c.want == "error") {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().text(), "not an IPv4 address, an IPv6 address in brackets or localhost");
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
    EXPECT_EQ(*r ? (*r)->to_string() : "", c.want) << c.in;
  }
}

// On one address the socket takes connections there and nowhere else, and
// an error names the address.
TEST(Listen, OnOneAddress) {
  asio::io_context io;
  auto v4 = listen_all(io.get_executor(), "0", asio::ip::make_address("127.0.0.1"));
  ASSERT_TRUE(v4.ok()) << v4.error().text();
  const auto ep = (*v4)->local_endpoint();
  EXPECT_EQ(ep.address().to_string(), "127.0.0.1");
  const std::string port = std::to_string(ep.port());
  {
    // 127.0.0.2 is loopback too, but not the address listened on.
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.2"), ep.port()), ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
  }
  auto again = listen_all(io.get_executor(), port, asio::ip::make_address("127.0.0.1"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
  auto foreign = listen_all(io.get_executor(), "0", asio::ip::make_address("192.0.2.1"));
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().text(), "listen tcp 192.0.2.1:0: bind: cannot assign requested address");

  auto v6 = listen_all(io.get_executor(), "0", asio::ip::make_address("::1"));
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback: " << v6.error().text();
  const auto ep6 = (*v6)->local_endpoint();
  EXPECT_EQ(ep6.address().to_string(), "::1");
  // An IPv6 address takes no IPv4 client on its port.
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), ep6.port()), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

// An exception that escapes a connection's coroutine (here its handler)
// ends that connection alone, is logged once with its place, and the
// listener serves on.
TEST(ServerEscapes, ExceptionInAConnectionEndsItAloneAndIsLogged) {
  struct Case {
    std::function<void()> thrower;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[] { throw std::runtime_error("handler on fire"); }, "http connection: handler on fire"},
      {[] { throw 42; }, "http connection: unknown exception"},
  };
  for (const auto& c : cases) {
    auto router = std::make_shared<Router>();
    router->handle("/boom", [&c](ResponseWriter&, Request&) -> asio::awaitable<void> {
      c.thrower();
      co_return;
    });
    router->handle("/ok", [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      w.write("ok");
      co_return;
    });
    asio::io_context io(1);
    auto acc = listen_all(io.get_executor(), "0");
    ASSERT_TRUE(acc.ok()) << acc.error().text();
    const unsigned short port = (*acc)->local_endpoint().port();
    asio::co_spawn(io, accept_loop(*acc, router, ServerLimits{}), asio::detached);
    ::testing::internal::CaptureStderr();
    std::thread server([&io] { io.run(); });
    {
      Client boom(port);
      boom.send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_TRUE(boom.closed_by_peer()) << c.want;
      Client ok(port);
      ok.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(ok.read().body, "ok") << c.want;
    }
    io.stop();
    server.join();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(" " + c.want + "\n"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
}

// The listener on an io_context run by two threads. Its connections, the
// table that counts them and closes idle ones, and their handlers all run
// on the listener's strand: no two handlers of it ever run at once (the
// handler holds the strand a while to give an overlap every chance), every
// request is answered once its connection is, and with room for only a few
// connections, the idle ones are closed to let new ones in without losing a
// request of a busy one.
//
// (Idle connections are closed oldest first; a client's current one can be
// the oldest idle when another client runs ahead, and a request sent just
// then is lost with it: the client sends it again on a new connection.)
TEST(ServerThreads, ConnectionsOfOneListenerShareItsStrandOnTwoThreads) {
  constexpr int kClients = 4;
  constexpr int kConnectionsEach = 25;
  constexpr int kRequestsEach = 3;
  std::atomic<int> inside{0}, overlaps{0}, off_strand{0}, served{0};
  auto router = std::make_shared<Router>();
  router->handle("/t", [&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    if (!is_strand(ex)) ++off_strand;
    for (int round = 0; round < 2; ++round) {
      if (++inside != 1) ++overlaps;
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
      while (std::chrono::steady_clock::now() < until) {
      }
      --inside;
      co_await asio::post(ex, asio::use_awaitable);
    }
    ++served;
    w.write("ok");
  });
  asio::io_context io;
  auto acc = listen_all(io.get_executor(), "0");
  ASSERT_TRUE(acc.ok()) << acc.error().text();
  const unsigned short port = (*acc)->local_endpoint().port();
  ServerLimits limits;
  limits.max_connections = 6;
  asio::co_spawn(io, accept_loop(*acc, router, limits), asio::detached);
  auto work = asio::make_work_guard(io);
  std::thread a([&io] { io.run(); });
  std::thread b([&io] { io.run(); });
  ScopeExit stop([&] {
    work.reset();
    io.stop();
    a.join();
    b.join();
  });

  std::atomic<int> answered{0}, lost{0};
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&] {
      // Every connection is left open once its requests are answered: it
      // waits idle until the table closes it for a newer one.
      std::vector<std::unique_ptr<Client>> left_open;
      for (int i = 0; i < kConnectionsEach; ++i) {
        auto c = std::make_unique<Client>(port);
        for (int r = 0; r < kRequestsEach; ++r) {
          for (;;) {
            try {
              c->send("GET /t HTTP/1.1\r\nHost: x\r\n\r\n");
              if (c->read().body == "ok") ++answered;
              break;
            } catch (const std::exception&) {
              ++lost;  // closed as idle: the request goes again on a new connection
              c = std::make_unique<Client>(port);
            }
          }
        }
        left_open.push_back(std::move(c));
      }
    });
  }
  for (auto& t : clients) t.join();

  EXPECT_EQ(off_strand.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  // Every request was served once and its reply reached the client.
  EXPECT_EQ(answered.load(), kClients * kConnectionsEach * kRequestsEach);
  EXPECT_EQ(served.load(), answered.load());
  // The table counted every connection out again: a fresh one is served.
  Client last(port);
  last.send("GET /t HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(last.read().body, "ok");
}

}  // namespace
}  // namespace zof::web
