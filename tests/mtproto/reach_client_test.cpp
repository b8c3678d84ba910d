// The client through proxies that the test runs itself on loopback: a small
// SOCKS5 server and a small HTTP CONNECT server in front of the fake
// Telegram server. Every connection goes through the proxy (the proxy counts
// them), migration follows the account there too, refused credentials end
// the run with a line that names ZOF_PROXY, and a proxy that is down is
// waited for without end. Then the obfuscated transport and the fake
// server's MTProxy fronts (classic, dd, ee), whose record shows how every
// connection came, and a wrong MTProxy secret, which is silence.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/metrics.h"
#include "client_fixture.h"
#include "fake_telegram.h"
#include "mtproto/client.h"
#include "mtproto/settings.h"
#include "support/run_coroutine.h"

namespace zof::mtproto {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using fake::FakeTelegram;

struct NoStore : SessionStore {
  Result<std::optional<StoredSession>> load() override { return std::optional<StoredSession>(); }
  Error store(const StoredSession&, const tl::Object&) override { return {}; }
};

// A SOCKS5 (RFC 1928/1929) or HTTP CONNECT proxy, as small as a test needs:
// it checks the credentials when it has some, records every tunnel's
// target and copies bytes both ways.
class LoopbackProxy {
 public:
  enum class Kind { Socks5, Http };
  LoopbackProxy(asio::io_context& io, Kind kind, std::string user = "", std::string password = "")
      : io_(io), kind_(kind), user_(std::move(user)), password_(std::move(password)),
        acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
  }
  ~LoopbackProxy() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  std::vector<std::string> targets;  // "host:port" of each tunnel opened
  int refused = 0;                   // connections turned away for their credentials

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::make_shared<tcp::socket>(std::move(s))), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> c) {
    try {
      // (Two statements: g++ 12 mishandles co_await in both arms of ?:.)
      std::optional<std::pair<std::string, uint16_t>> target;
      if (kind_ == Kind::Socks5) target = co_await socks5(*c);
      else target = co_await http(*c);
      if (!target) co_return;
      auto up = std::make_shared<tcp::socket>(io_);
      co_await up->async_connect(tcp::endpoint(asio::ip::make_address(target->first), target->second), asio::use_awaitable);
      targets.push_back(target->first + ":" + std::to_string(target->second));
      if (kind_ == Kind::Socks5) {
        const uint8_t ok[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
        co_await asio::async_write(*c, asio::buffer(ok), asio::use_awaitable);
      } else {
        const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        co_await asio::async_write(*c, asio::buffer(ok), asio::use_awaitable);
      }
      asio::co_spawn(io_, pipe(c, up), asio::detached);
      co_await pipe(up, c);
    } catch (const std::exception&) {
    }
  }

  static asio::awaitable<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<uint8_t, 8192> buf;
    boost::system::error_code ec;
    for (;;) {
      size_t n = co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    from->close(ec);
    to->close(ec);
  }

  asio::awaitable<std::optional<std::pair<std::string, uint16_t>>> socks5(tcp::socket& c) {
    uint8_t head[2];
    co_await asio::async_read(c, asio::buffer(head), asio::use_awaitable);
    std::vector<uint8_t> methods(head[1]);
    co_await asio::async_read(c, asio::buffer(methods), asio::use_awaitable);
    const bool wants = !user_.empty();
    const bool offered = std::find(methods.begin(), methods.end(), wants ? 2 : 0) != methods.end();
    uint8_t choice[2] = {5, static_cast<uint8_t>(offered ? (wants ? 2 : 0) : 0xff)};
    co_await asio::async_write(c, asio::buffer(choice), asio::use_awaitable);
    if (!offered) {
      ++refused;
      co_return std::nullopt;
    }
    if (wants) {
      uint8_t ver_len[2];
      co_await asio::async_read(c, asio::buffer(ver_len), asio::use_awaitable);
      std::string user(ver_len[1], '\0');
      co_await asio::async_read(c, asio::buffer(user), asio::use_awaitable);
      uint8_t plen;
      co_await asio::async_read(c, asio::buffer(&plen, 1), asio::use_awaitable);
      std::string pass(plen, '\0');
      co_await asio::async_read(c, asio::buffer(pass), asio::use_awaitable);
      const bool good = user == user_ && pass == password_;
      uint8_t status[2] = {1, static_cast<uint8_t>(good ? 0 : 1)};
      co_await asio::async_write(c, asio::buffer(status), asio::use_awaitable);
      if (!good) {
        ++refused;
        co_return std::nullopt;
      }
    }
    uint8_t req[4];
    co_await asio::async_read(c, asio::buffer(req), asio::use_awaitable);
    if (req[3] != 1) co_return std::nullopt;  // the fake server is on IPv4 loopback
    std::array<uint8_t, 4> ip;
    uint8_t port[2];
    co_await asio::async_read(c, asio::buffer(ip), asio::use_awaitable);
    co_await asio::async_read(c, asio::buffer(port), asio::use_awaitable);
    co_return std::make_pair(asio::ip::address_v4(ip).to_string(), static_cast<uint16_t>(port[0] << 8 | port[1]));
  }

  asio::awaitable<std::optional<std::pair<std::string, uint16_t>>> http(tcp::socket& c) {
    asio::streambuf buf;
    co_await asio::async_read_until(c, buf, "\r\n\r\n", asio::use_awaitable);
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    if (!user_.empty() &&
        head.find("\r\nProxy-Authorization: Basic " + base64::encode(user_ + ":" + password_) + "\r\n") == std::string::npos) {
      ++refused;
      const std::string no = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n";
      co_await asio::async_write(c, asio::buffer(no), asio::use_awaitable);
      co_return std::nullopt;
    }
    // "CONNECT 127.0.0.1:1234 HTTP/1.1"
    auto sp = head.find(' ', 8);
    std::string target = head.substr(8, sp - 8);
    auto colon = target.rfind(':');
    co_return std::make_pair(target.substr(0, colon), static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
  }

  asio::io_context& io_;
  Kind kind_;
  std::string user_, password_;
  tcp::acceptor acceptor_;
};

class ReachClientTest : public clienttest::FakeTelegramTest {
 protected:
  // The fake server's settings, reached the way ZOF_PROXY=`proxy` says.
  ClientConfig config(const std::string& proxy) {
    ClientConfig c = server_config();
    auto reach = parse_reach_settings(proxy, std::nullopt, std::nullopt);
    EXPECT_TRUE(reach.ok()) << reach.error().text();
    if (reach.ok()) c.reach = *reach;
    return c;
  }

  // Logs in far enough to be moved to the account's data centre (4), and
  // calls there: gives the run's error.
  std::optional<Error> run_with_migration(const ClientConfig& cfg) {
    Client client(io_.get_executor(), cfg, std::make_shared<NoStore>());
    auto ready = [&](Context::Ptr ctx) -> asio::awaitable<Error> {
      auto sent = co_await mtproto::invoke(client, ctx, clienttest::send_code("15550004444"));
      if (!sent.ok()) co_return sent.error();
      auto c = co_await mtproto::invoke(client, ctx, tl::Object::make("help.getConfig"));
      if (!c.ok()) co_return c.error();
      EXPECT_EQ(tl::as_obj(*c)->i32("this_dc"), 4);
      co_return Error{};
    };
    try {
      return testsupport::run_coroutine(io_, client.run(Context::background(), ready), 20s);
    } catch (const testsupport::CoroutineHung&) {
      return std::nullopt;
    }
  }
};

TEST_F(ReachClientTest, EveryConnectionGoesThroughTheProxyMigrationIncluded) {
  struct Case {
    LoopbackProxy::Kind kind;
    std::string user, password, scheme;
  };
  const Case cases[] = {
      {LoopbackProxy::Kind::Socks5, "", "", "socks5://"},
      {LoopbackProxy::Kind::Socks5, "zof", "p@ss:word", "socks5://zof:p%40ss%3Aword@"},
      {LoopbackProxy::Kind::Http, "", "", "http://"},
      {LoopbackProxy::Kind::Http, "zof", "secret", "http://zof:secret@"},
  };
  for (const auto& c : cases) {
    LoopbackProxy proxy(io_, c.kind, c.user, c.password);
    const uint64_t reconnects = metrics::registry().reconnects.load();
    auto r = run_with_migration(config(c.scheme + "127.0.0.1:" + std::to_string(proxy.port())));
    ASSERT_TRUE(r) << c.scheme << ": the run did not end in time";
    EXPECT_FALSE(r->is_error()) << c.scheme << ": " << r->text();
    // One tunnel per connection the client made, none made past the proxy.
    const uint64_t connections = metrics::registry().reconnects.load() - reconnects + 1;
    EXPECT_EQ(proxy.targets.size(), connections) << c.scheme;
    const std::string dc2 = "127.0.0.1:" + std::to_string(tg_->port(2));
    const std::string dc4 = "127.0.0.1:" + std::to_string(tg_->port(4));
    ASSERT_FALSE(proxy.targets.empty());
    EXPECT_EQ(proxy.targets.front(), dc2) << c.scheme;
    EXPECT_EQ(proxy.targets.back(), dc4) << c.scheme;
    EXPECT_EQ(proxy.refused, 0) << c.scheme;
  }
}

TEST_F(ReachClientTest, RefusedCredentialsEndTheRunNamingTheSetting) {
  struct Case {
    LoopbackProxy::Kind kind;
    std::string scheme;
  };
  const Case cases[] = {
      {LoopbackProxy::Kind::Socks5, "socks5://zof:wrong-pass@"},
      {LoopbackProxy::Kind::Socks5, "socks5://"},  // it wants credentials, none given
      {LoopbackProxy::Kind::Http, "http://zof:wrong-pass@"},
      {LoopbackProxy::Kind::Http, "http://"},
  };
  for (const auto& c : cases) {
    LoopbackProxy proxy(io_, c.kind, "zof", "right");
    const std::string hp = "127.0.0.1:" + std::to_string(proxy.port());
    const uint64_t before = metrics::registry().proxy_failures[1].load();
    auto r = run_with_migration(config(c.scheme + hp));
    ASSERT_TRUE(r) << c.scheme << ": the run did not end";
    const std::string text = r->text();
    const std::string scheme = c.kind == LoopbackProxy::Kind::Socks5 ? "socks5://" : "http://";
    EXPECT_EQ(text.rfind("the proxy in ZOF_PROXY (" + scheme + hp + ") refused the credentials", 0), 0u) << text;
    EXPECT_EQ(text.find("wrong-pass"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(proxy.refused, 1) << c.scheme;  // not retried
    EXPECT_EQ(metrics::registry().proxy_failures[1].load(), before + 1);
    EXPECT_TRUE(proxy.targets.empty());
  }
}

TEST_F(ReachClientTest, AProxyThatIsDownIsWaitedForAndShownAsTheReason) {
  // A port nothing listens on: take one and let it go.
  uint16_t port;
  {
    tcp::acceptor a(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  const uint64_t before = metrics::registry().proxy_failures[0].load();
  auto cfg = config("socks5://zof:hidden-pass@127.0.0.1:" + std::to_string(port));
  auto ctx = Context::with_cancel(Context::background());
  Client client(io_.get_executor(), cfg, std::make_shared<NoStore>());
  std::optional<Error> result;
  start_idle_run(client, ctx, result);
  io_.run_for(1500ms);
  EXPECT_FALSE(result);  // still trying, silently
  EXPECT_GT(metrics::registry().proxy_failures[0].load(), before + 1);  // "unreachable", again and again
  const std::string status = client.proxy_status();
  EXPECT_EQ(status.rfind("connecting through proxy 127.0.0.1:" + std::to_string(port) + " (last attempt: ", 0), 0u)
      << status;
  EXPECT_EQ(status.find("hidden-pass"), std::string::npos);
  EXPECT_EQ(status.find("zof"), std::string::npos);
  cancel_run(ctx, result);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text(), "context canceled");
}

TEST_F(ReachClientTest, TheObfuscatedTransportAndEveryKindOfMtproxyWithMigration) {
  const std::string key = "00112233445566778899aabbccddeeff";
  const std::string domain_hex = "7777772e6578616d706c652e636f6d";  // www.example.com
  struct Case {
    std::string secret;  // empty: ZOF_TG_TRANSPORT=obfuscated, no proxy
    std::string kind, transport;
  };
  const Case cases[] = {
      {"", "", "obfuscated2/padded_intermediate"},
      {key, "classic", "obfuscated2/intermediate"},
      {"dd" + key, "dd", "obfuscated2/padded_intermediate"},
      {"ee" + key + domain_hex, "ee", "fake-tls/obfuscated2/padded_intermediate"},
  };
  for (const auto& c : cases) {
    const size_t before = tg_->connections().size();
    ClientConfig cfg;
    if (c.secret.empty()) {
      cfg = config("");
      cfg.reach.obfuscated = true;
    } else {
      auto port = tg_->add_mtproxy(c.secret);
      ASSERT_TRUE(port.ok()) << port.error().text();
      cfg = config("tg://proxy?server=127.0.0.1&port=" + std::to_string(*port) + "&secret=" + c.secret);
    }
    auto r = run_with_migration(cfg);
    ASSERT_TRUE(r) << c.kind << ": the run did not end in time";
    EXPECT_FALSE(r->is_error()) << c.kind << ": " << r->text();
    auto all = tg_->connections();
    ASSERT_GT(all.size(), before + 1) << c.kind;
    std::vector<int32_t> dcs;
    for (size_t i = before; i < all.size(); ++i) {
      const auto& conn = all[i];
      EXPECT_EQ(conn.via, c.secret.empty() ? "direct" : "mtproxy") << c.kind;
      EXPECT_EQ(conn.secret_kind, c.kind);
      EXPECT_EQ(conn.transport, c.transport) << c.kind;
      EXPECT_TRUE(conn.refused.empty()) << c.kind << ": " << conn.refused;
      EXPECT_EQ(conn.header_dc, conn.dc) << c.kind;  // the header names the data centre reached
      if (c.kind == "ee") {
        EXPECT_GE(conn.tls_hello_size, 517u);
      }
      dcs.push_back(conn.dc);
    }
    EXPECT_EQ(dcs.front(), 2) << c.kind;
    EXPECT_EQ(dcs.back(), 4) << c.kind;  // the migration went the same way
  }
}

TEST_F(ReachClientTest, AWrongMtproxySecretIsASilentWaitCountedAsAProxyFailure) {
  const std::string key = "00112233445566778899aabbccddeeff";
  auto port = tg_->add_mtproxy("dd" + key);
  ASSERT_TRUE(port.ok());
  tg_->set_refused_close_after(100ms);
  const uint64_t closed_before = metrics::registry().proxy_failures[4].load();
  auto cfg = config("tg://proxy?server=127.0.0.1&port=" + std::to_string(*port) +
                    "&secret=ddffeeddccbbaa99887766554433221100");
  auto ctx = Context::with_cancel(Context::background());
  Client client(io_.get_executor(), cfg, std::make_shared<NoStore>());
  std::optional<Error> result;
  start_idle_run(client, ctx, result);
  io_.run_for(1500ms);
  EXPECT_FALSE(result);  // no end: it may be a proxy that comes right later
  EXPECT_GT(metrics::registry().proxy_failures[4].load(), closed_before);  // "closed"
  const std::string status = client.proxy_status();
  EXPECT_EQ(status.rfind("connecting through proxy 127.0.0.1:" + std::to_string(*port) + " (last attempt: ", 0), 0u)
      << status;
  EXPECT_EQ(status.find("ffeedd"), std::string::npos);
  for (const auto& conn : tg_->connections()) EXPECT_FALSE(conn.refused.empty());
  cancel_run(ctx, result);
  ASSERT_TRUE(result);
}

}  // namespace
}  // namespace zof::mtproto
