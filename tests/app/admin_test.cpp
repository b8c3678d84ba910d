#include "app/admin.h"

#include <gtest/gtest.h>

#include "support/run_coroutine.h"

namespace zof::app {
namespace {

TEST(AdminAddr, Parsing) {
  struct Case {
    const char* in;
    const char* want;  // AdminAddress::text(); "" = off; nullptr = error
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {"127.0.0.1:7857", "127.0.0.1:7857"},
      {"0.0.0.0:9100", "0.0.0.0:9100"},
      {"localhost:7857", "127.0.0.1:7857"},
      {"[::1]:7857", "[::1]:7857"},
      {"[::]:1", "[::]:1"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:0", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1", nullptr},
      {"7857", nullptr},
      {":7857", nullptr},
      {"127.0.0.1:78 57", nullptr},
      {"127.0.0.1:+7857", nullptr},
      {"127.0.0.1:http", nullptr},
      {"example.org:7857", nullptr},
      {"::1:7857", nullptr},
      {"[::1]7857", nullptr},
      {"[127.0.0.1]:7857", nullptr},
      {"256.0.0.1:7857", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_admin_addr(c.in);
    const char* label = c.in ? c.in : "(unset)";
    if (!c.want) {
      ASSERT_FALSE(r.ok()) << label;
      // rfind with position 0 is a starts-with test: only the opening of the message is pinned,
      // and what follows it may differ from row to row.
      EXPECT_EQ(r.error().text().rfind("ZOF_ADMIN_ADDR must be host:port", 0), 0u) << r.error().text();
      continue;
    }
    ASSERT_TRUE(r.ok()) << label << ": " << r.error().text();
    EXPECT_EQ(*r ? (*r)->text() : std::string(), c.want) << label;
  }
}

TEST(AdminHealth, ReadyOnlyWhenLoggedInAndConnected) {
  using mtproto::LinkState;
  struct Case {
    bool logged_in;
    LinkState link;
    int status;
    const char* reason;
    const char* end_reason = "";
  } cases[] = {
      {true, LinkState::Ready, 200, "ok"},
      {false, LinkState::Ready, 503, "not logged in yet"},
      {false, LinkState::Connecting, 503, "not logged in yet"},
      {true, LinkState::Connecting, 503, "telegram: connecting"},
      {true, LinkState::Backoff, 503, "telegram: connection lost, waiting to reconnect"},
      {true, LinkState::Ended, 503, "telegram: client stopped"},
      // A run that ended with an error says which, logged in or not.
      {true, LinkState::Ended, 503, "telegram: Telegram has ended this session (x)", "Telegram has ended this session (x)"},
      {false, LinkState::Ended, 503, "telegram: corrupted key", "corrupted key"},
      {true, LinkState::Ready, 503, "telegram: x", "x"},  // ending, the connection not yet closed
  };
  for (const auto& c : cases) {
    Health h = health(c.logged_in, c.link, c.end_reason);
    EXPECT_EQ(h.status, c.status) << c.reason;
    EXPECT_EQ(h.reason, c.reason);
  }
}

TEST(AdminHealth, AProxyIsNamedWhileTheConnectionIsNotReady) {
  using mtproto::LinkState;
  const std::string via = "connecting through proxy 127.0.0.1:1080 (last attempt: connect to proxy socks5://127.0.0.1:1080: Connection refused)";
  struct Case {
    bool logged_in;
    LinkState link;
    int status;
    std::string reason;
  } cases[] = {
      {false, LinkState::Connecting, 503, "telegram: " + via},
      {false, LinkState::Backoff, 503, "telegram: " + via},
      {true, LinkState::Backoff, 503, "telegram: " + via},
      {false, LinkState::Ready, 503, "not logged in yet"},
      {true, LinkState::Ready, 200, "ok"},
      {true, LinkState::Ended, 503, "telegram: client stopped"},
  };
  for (const auto& c : cases) {
    Health h = health(c.logged_in, c.link, {}, via);
    EXPECT_EQ(h.status, c.status) << c.reason;
    EXPECT_EQ(h.reason, c.reason);
  }
}

struct Reply {
  int status;
  std::string type;
  std::string body;
};

// Runs one GET through the router to completion and copies out what was written. The type is ""
// when no content type header was sent.
Reply serve(const web::Router& router, const std::string& path) {
  web::BufferedResponse w;
  web::Request r;
  r.method = "GET";
  r.target = path;
  r.path = path;
  r.ctx = Context::with_cancel(Context::background());
  testsupport::run_coroutine(router.serve(w, r));
  auto it = w.sent_header().find(web::http::field::content_type);
  return {w.status(), it == w.sent_header().end() ? "" : std::string(it->value()), w.body()};
}

TEST(AdminRoutes, HealthzMetricsOpenApiAndNothingElse) {
  Health current{503, "telegram: connecting"};
  AdminSources src;
  src.health = [&] { return current; };
  src.snapshot = [] {
    metrics::Snapshot s;
    s.version = std::string(version());
    return s;
  };
  auto router = admin_routes(src);
  EXPECT_FALSE(router->counted()) << "the operator's own requests are not counted as traffic";

  auto h = serve(*router, "/healthz");
  EXPECT_EQ(h.status, 503);
  EXPECT_EQ(h.body, "telegram: connecting\n");
  EXPECT_EQ(h.type, "text/plain; charset=utf-8");
  current = {200, "ok"};
  h = serve(*router, "/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "ok\n");

  auto m = serve(*router, "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(m.body.find("zof_build_info{version=\"" + std::string(version()) + "\"} 1\n"), std::string::npos);

  // The API's description, as built in; the end-to-end tests compare it
  // with docs/openapi.yaml byte for byte.
  auto d = serve(*router, "/openapi.yaml");
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.type, "application/yaml; charset=utf-8");
  EXPECT_EQ(d.body, openapi_document());
  EXPECT_EQ(d.body.rfind("openapi: 3.1.", 0), 0u) << d.body.substr(0, 40);
  EXPECT_NE(d.body.find("\n  /healthz:\n"), std::string::npos);

  for (const char* p : {"/search", "/zofp", "/metrics/", "/openapi.json", "/"})
    EXPECT_EQ(serve(*router, p).status, 404) << p;
}

TEST(AdminVersion, IsTheProjectVersion) {
  // Three dot-separated numbers, as project(VERSION) gives them.
  std::string v(version());
  int dots = 0;
  for (char c : v) {
    if (c == '.') ++dots;
    else EXPECT_TRUE(c >= '0' && c <= '9') << v;
  }
  EXPECT_EQ(dots, 2) << v;
}

}  // namespace
}  // namespace zof::app
