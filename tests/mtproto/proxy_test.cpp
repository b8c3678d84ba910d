#include "mtproto/proxy.h"

#include <string>

#include <gtest/gtest.h>

#include "mtproto/tunnel.h"

namespace zof::mtproto {
namespace {

const std::string kHex = "0123456789abcdef0123456789abcdef";
const Bytes kKey{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// The secrets above as base64url: 16 bytes, dd + 16, ee + 16 + "example.com".
const std::string kB64Classic = "ASNFZ4mrze8BI0VniavN7w";        // unpadded
const std::string kB64Padded = "3QEjRWeJq83vASNFZ4mrze8=";       // padded
const std::string kB64Tls = "7gEjRWeJq83vASNFZ4mrze9leGFtcGxlLmNvbQ";

TEST(ProxySetting, EveryFormUsersAreGiven) {
  struct Case {
    std::string in;
    ProxyKind kind;
    std::string host;
    uint16_t port;
    std::string user, password;
    SecretKind secret = SecretKind::Classic;
    std::string domain;
    std::string described;
  };
  const std::string tls_hex = "ee" + kHex + "6578616d706c652e636f6d";  // + "example.com"
  const Case cases[] = {
      {"", ProxyKind::None, "", 0, "", "", SecretKind::Classic, "", "direct"},
      {"socks5://127.0.0.1:1080", ProxyKind::Socks5, "127.0.0.1", 1080, "", "", {}, "", "socks5://127.0.0.1:1080"},
      {"SOCKS5://proxy.lan:1080/", ProxyKind::Socks5, "proxy.lan", 1080, "", "", {}, "", "socks5://proxy.lan:1080"},
      {"socks5://me:s%40cr%3At@[::1]:9050", ProxyKind::Socks5, "::1", 9050, "me", "s@cr:t", {}, "", "socks5://[::1]:9050"},
      {"socks5://me:pa:ss@h:1", ProxyKind::Socks5, "h", 1, "me", "pa:ss", {}, "", "socks5://h:1"},
      {"socks5://me@h:1", ProxyKind::Socks5, "h", 1, "me", "", {}, "", "socks5://h:1"},
      {"http://10.0.0.1:3128", ProxyKind::Http, "10.0.0.1", 3128, "", "", {}, "", "http://10.0.0.1:3128"},
      {"http://u%20x:p@proxy:8080", ProxyKind::Http, "proxy", 8080, "u x", "p", {}, "", "http://proxy:8080"},
      {"tg://proxy?server=mt.example&port=443&secret=" + kHex, ProxyKind::MtProxy, "mt.example", 443, "", "",
       SecretKind::Classic, "", "mtproxy://mt.example:443"},
      {"tg://proxy?secret=dd" + kHex + "&port=8443&server=1.2.3.4", ProxyKind::MtProxy, "1.2.3.4", 8443, "", "",
       SecretKind::Padded, "", "mtproxy://1.2.3.4:8443"},
      {"https://t.me/proxy?server=1.2.3.4&port=443&secret=" + tls_hex, ProxyKind::MtProxy, "1.2.3.4", 443, "", "",
       SecretKind::FakeTls, "example.com", "mtproxy://1.2.3.4:443"},
      {"http://t.me/proxy?server=h&port=1&secret=" + kB64Classic, ProxyKind::MtProxy, "h", 1, "", "", SecretKind::Classic,
       "", "mtproxy://h:1"},
      {"t.me/proxy?server=h&port=2&secret=" + kB64Padded, ProxyKind::MtProxy, "h", 2, "", "", SecretKind::Padded, "",
       "mtproxy://h:2"},
      {"https://telegram.me/proxy?server=h&port=3&secret=" + kB64Tls + "&utm=x", ProxyKind::MtProxy, "h", 3, "", "",
       SecretKind::FakeTls, "example.com", "mtproxy://h:3"},
      {"tg://proxy?server=%5B2001%3Adb8%3A%3A1%5D&port=443&secret=" + kHex, ProxyKind::MtProxy, "2001:db8::1", 443, "",
       "", SecretKind::Classic, "", "mtproxy://[2001:db8::1]:443"},
  };
  for (const auto& c : cases) {
    auto r = parse_proxy(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
    EXPECT_EQ(r->kind, c.kind) << c.in;
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
    EXPECT_EQ(r->user, c.user) << c.in;
    EXPECT_EQ(r->password, c.password) << c.in;
    EXPECT_EQ(r->describe(), c.described) << c.in;
    if (c.kind == ProxyKind::MtProxy) {
      EXPECT_EQ(r->secret_kind, c.secret) << c.in;
      EXPECT_EQ(r->secret, kKey) << c.in;
      EXPECT_EQ(r->domain, c.domain) << c.in;
    }
  }
}

TEST(ProxySetting, MalformedValuesAreRefusedWithoutQuotingThem) {
  const std::string secret_part = "0123456789abcdef";
  const std::string cases[] = {
      "ftp://h:1",                                   // unknown scheme
      "socks4://h:1",
      "https://h:1",                                 // https is for t.me links only
      "h:1080",                                      // no scheme
      "socks5://h",                                  // no port
      "socks5://h:",                                 // empty port
      "socks5://h:0",                                // out of range
      "socks5://h:65536",
      "socks5://h:port",
      "socks5://:1080",                              // no host
      "socks5://:pw@h:1",                            // empty user
      "socks5://u:p@h:1/path",
      "socks5://u:%zz@h:1",                          // a broken escape
      "socks5://" + std::string(256, 'u') + ":p@h:1",  // longer than SOCKS5 allows
      "http://::1:8080",                             // IPv6 without brackets
      "tg://proxy?server=h&port=1",                  // no secret
      "tg://proxy?port=1&secret=" + kHex,            // no server
      "tg://proxy?server=h&secret=" + kHex,          // no port
      "tg://proxy?server=h&port=70000&secret=" + kHex,
      "tg://proxy?server=h&port=1&secret=" + secret_part,             // 8 bytes
      "tg://proxy?server=h&port=1&secret=dd" + kHex + "00",           // dd + 17 bytes
      "tg://proxy?server=h&port=1&secret=ee" + kHex,                  // ee without a domain
      "tg://proxy?server=h&port=1&secret=ee" + kHex + "2f2f3b",       // a domain that is not one ("//;")
      "tg://proxy?server=h&port=1&secret=ab" + kHex,                  // 17 bytes, not dd
      "tg://proxy?server=h&port=1&secret=not*base64",
      "tg://proxy?server=h&port=1&port=2&secret=" + kHex,             // twice
  };
  for (const auto& c : cases) {
    auto r = parse_proxy(c);
    ASSERT_FALSE(r.ok()) << c;
    const std::string text = r.error().text();
    EXPECT_EQ(text.find(secret_part), std::string::npos) << text;
    EXPECT_EQ(text.find("pw"), std::string::npos) << text;
  }
}

TEST(ReachSettings, EachSettingNamesItselfWhenMalformed) {
  auto ok = parse_reach_settings(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(ok->proxy.enabled());
  EXPECT_FALSE(ok->obfuscated);
  EXPECT_FALSE(ok->prefer_ipv6);
  auto set = parse_reach_settings("socks5://u:pw@h:1", "obfuscated", "1");
  ASSERT_TRUE(set.ok());
  EXPECT_TRUE(set->obfuscated && set->prefer_ipv6 && set->obfuscated_stream());
  EXPECT_TRUE(parse_reach_settings("", "intermediate", "0").ok());
  struct Case {
    std::optional<std::string_view> proxy, transport, ipv6;
    std::string prefix;
  };
  const Case cases[] = {
      {"socks5://u:pw@h", std::nullopt, std::nullopt, "ZOF_PROXY: "},
      {std::nullopt, "abridged", std::nullopt, "ZOF_TG_TRANSPORT: "},
      {std::nullopt, "Obfuscated", std::nullopt, "ZOF_TG_TRANSPORT: "},
      {std::nullopt, std::nullopt, "yes", "ZOF_TG_IPV6: "},
      {std::nullopt, std::nullopt, "2", "ZOF_TG_IPV6: "},
  };
  for (const auto& c : cases) {
    auto r = parse_reach_settings(c.proxy, c.transport, c.ipv6);
    ASSERT_FALSE(r.ok()) << c.prefix;
    EXPECT_EQ(r.error().text().rfind(c.prefix, 0), 0u) << r.error().text();
    EXPECT_EQ(r.error().text().find("pw"), std::string::npos);
  }
}

// ---- the tunnels' exchanges ---------------------------------------------------

ProxySetting proxy_of(const std::string& text) {
  auto r = parse_proxy(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : ProxySetting{};
}

// Feeds the proxy's bytes one at a time: an exchange must not care how they come.
Result<ProxyTunnel::Step> feed(ProxyTunnel& t, const Bytes& in) {
  ProxyTunnel::Step all;
  for (size_t i = 0; i < in.size(); ++i) {
    auto s = t.on_data(BytesView(&in[i], 1));
    if (!s) return s.error();
    all.send.insert(all.send.end(), s->send.begin(), s->send.end());
    all.open = s->open;
    if (s->open) {
      // The rest is the far end's.
      if (i + 1 < in.size()) {
        auto more = t.on_data(BytesView(in).subspan(i + 1));
        if (!more) return more.error();
      }
      break;
    }
  }
  return all;
}

TEST(Socks5Tunnel, ConnectsWithoutAndWithCredentials) {
  // No credentials, an IPv4 data centre.
  auto t = ProxyTunnel::make(proxy_of("socks5://p:1"), "149.154.167.51", 443);
  EXPECT_EQ(t->start(), (Bytes{0x05, 0x01, 0x00}));
  auto s = feed(*t, {0x05, 0x00});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->send, (Bytes{0x05, 0x01, 0x00, 0x01, 149, 154, 167, 51, 0x01, 0xbb}));
  EXPECT_FALSE(s->open);
  s = feed(*t, {0x05, 0x00, 0x00, 0x01, 10, 0, 0, 1, 0x12, 0x34, 0xde, 0xad});
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->open);
  EXPECT_EQ(Bytes(t->leftover().begin(), t->leftover().end()), (Bytes{0xde, 0xad}));

  // User and password (RFC 1929), an IPv6 data centre, a reply with a domain.
  t = ProxyTunnel::make(proxy_of("socks5://al%69ce:pw@p:1"), "2001:67c:4e8:f002::a", 443);
  EXPECT_EQ(t->start(), (Bytes{0x05, 0x02, 0x00, 0x02}));
  s = feed(*t, {0x05, 0x02});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->send, (Bytes{0x01, 5, 'a', 'l', 'i', 'c', 'e', 2, 'p', 'w'}));
  s = feed(*t, {0x01, 0x00});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->send, (Bytes{0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x06, 0x7c, 0x04, 0xe8, 0xf0, 0x02, 0, 0, 0, 0, 0, 0, 0,
                            0x0a, 0x01, 0xbb}));
  s = feed(*t, {0x05, 0x00, 0x00, 0x03, 3, 'a', 'b', 'c', 0x00, 0x50});
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->open);
  EXPECT_TRUE(t->leftover().empty());

  // A name (the development setting may give one) goes as a domain.
  t = ProxyTunnel::make(proxy_of("socks5://p:1"), "localhost", 8443);
  t->start();
  s = feed(*t, {0x05, 0x00});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->send, (Bytes{0x05, 0x01, 0x00, 0x03, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0x20, 0xfb}));
}

TEST(Socks5Tunnel, RefusalsAreToldApart) {
  struct Case {
    std::string proxy;
    std::vector<Bytes> answers;
    ProxyFailure failure;
  };
  const Case cases[] = {
      {"socks5://u:p@h:1", {{0x05, 0xff}}, ProxyFailure::Credentials},
      {"socks5://h:1", {{0x05, 0xff}}, ProxyFailure::Credentials},        // wants credentials, none given
      {"socks5://h:1", {{0x05, 0x02}}, ProxyFailure::Credentials},
      {"socks5://u:p@h:1", {{0x05, 0x02}, {0x01, 0x01}}, ProxyFailure::Credentials},
      {"socks5://h:1", {{0x05, 0x00}, {0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}}, ProxyFailure::Refused},
      {"socks5://h:1", {{0x05, 0x00}, {0x05, 0x02, 0x00, 0x01, 0, 0, 0, 0, 0, 0}}, ProxyFailure::Refused},
      {"socks5://h:1", {{0x04, 0x5a}}, ProxyFailure::Protocol},
      {"socks5://h:1", {{'H', 'T'}}, ProxyFailure::Protocol},
      {"socks5://h:1", {{0x05, 0x00}, {0x05, 0x00, 0x00, 0x07, 0, 0}}, ProxyFailure::Protocol},
  };
  for (const auto& c : cases) {
    auto t = ProxyTunnel::make(proxy_of(c.proxy), "1.2.3.4", 443);
    t->start();
    Error last;
    for (const auto& a : c.answers) {
      auto s = feed(*t, a);
      if (!s) {
        last = s.error();
        break;
      }
    }
    EXPECT_TRUE(last.is_error()) << c.proxy;
    EXPECT_EQ(t->failure(), c.failure) << c.proxy << ": " << last.text();
  }
}

TEST(HttpTunnel, ConnectWithBasicAuthenticationAndAnyTwoHundred) {
  auto t = ProxyTunnel::make(proxy_of("http://aladdin:open%20sesame@p:3128"), "149.154.167.51", 443);
  const std::string want =
      "CONNECT 149.154.167.51:443 HTTP/1.1\r\nHost: 149.154.167.51:443\r\n"
      "Proxy-Authorization: Basic YWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n";
  Bytes start = t->start();
  EXPECT_EQ(std::string(start.begin(), start.end()), want);
  std::string answer = "HTTP/1.1 200 Connection established\r\nProxy-Agent: x\r\n\r\n\x01\x02";
  auto s = feed(*t, Bytes(answer.begin(), answer.end()));
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_TRUE(s->open);
  EXPECT_EQ(Bytes(t->leftover().begin(), t->leftover().end()), (Bytes{1, 2}));

  t = ProxyTunnel::make(proxy_of("http://p:3128"), "2001:67c:4e8:f002::a", 443);
  start = t->start();
  EXPECT_EQ(std::string(start.begin(), start.end()),
            "CONNECT [2001:67c:4e8:f002::a]:443 HTTP/1.1\r\nHost: [2001:67c:4e8:f002::a]:443\r\n\r\n");
  answer = "HTTP/1.0 204 No Content\r\n\r\n";
  s = feed(*t, Bytes(answer.begin(), answer.end()));
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->open);
}

TEST(HttpTunnel, RefusalsAreToldApart) {
  struct Case {
    std::string answer;
    ProxyFailure failure;
  };
  const Case cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", ProxyFailure::Credentials},
      {"HTTP/1.0 401 Unauthorized\r\n\r\n", ProxyFailure::Credentials},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", ProxyFailure::Refused},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", ProxyFailure::Refused},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n", ProxyFailure::Refused},
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", ProxyFailure::Protocol},
      {"HTTP/1.1 2x0 OK\r\n\r\n", ProxyFailure::Protocol},
      {"HTTP/1.1 200 OK\r\n" + std::string(17000, 'x'), ProxyFailure::Protocol},  // a head without end
  };
  for (const auto& c : cases) {
    auto t = ProxyTunnel::make(proxy_of("http://u:pw@p:1"), "1.2.3.4", 443);
    t->start();
    auto s = t->on_data(Bytes(c.answer.begin(), c.answer.end()));
    ASSERT_FALSE(s.ok()) << c.answer.substr(0, 20);
    EXPECT_EQ(t->failure(), c.failure) << c.answer.substr(0, 20);
    EXPECT_EQ(s.error().text().find("pw"), std::string::npos);
  }
}

}  // namespace
}  // namespace zof::mtproto
