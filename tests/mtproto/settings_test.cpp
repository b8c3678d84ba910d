#include "mtproto/settings.h"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

namespace zof::mtproto {
namespace {

TEST(ParseDcAddrs, AcceptsListsAndAPlainAddress) {
  struct Case {
    const char* in;
    // An address with no id is filed under data centre 2. Spaces around entries, ids and addresses
    // are dropped: " 4 = localhost:99 " gives {4, "localhost:99"}.
    std::map<int32_t, std::string> want;
  } cases[] = {
      {"127.0.0.1:4000", {{2, "127.0.0.1:4000"}}},
      {"1=127.0.0.1:4001,2=127.0.0.1:4002", {{1, "127.0.0.1:4001"}, {2, "127.0.0.1:4002"}}},
      {" 4 = localhost:99 , 5=[::1]:100 ", {{4, "localhost:99"}, {5, "[::1]:100"}}},
  };
  for (const auto& c : cases) {
    auto r = parse_dc_addrs(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(ParseDcAddrs, RejectsMalformedValuesWithClearErrors) {
  struct Case {
    const char* in;
    // Compared whole, so rewording a message breaks the case. A plain address passes alone but not
    // inside a list: "1=host:1,host:2" fails on its second entry.
    const char* err;
  } cases[] = {
      {"", "empty address list"},
      {"localhost", "bad address \"localhost\": want host:port"},
      {"host:0", "bad port in \"host:0\""},
      {"host:70000", "bad port in \"host:70000\""},
      {"x=host:1", "bad data centre id \"x\""},
      {"0=host:1", "bad data centre id \"0\""},
      {"1=host:1,,2=host:2", "empty entry in address list"},
      {"1=host:1,host:2", "bad entry \"host:2\": want id=host:port"},
      {"1=a:1,1=b:2", "data centre 1 listed twice"},
      {"2=::1:443", "bad address \"::1:443\": put an IPv6 host in brackets"},
  };
  for (const auto& c : cases) {
    auto r = parse_dc_addrs(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().text(), c.err);
  }
}

TEST(Settings, ProductionDefaults) {
  auto cfg = production_config(12345, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(cfg.dc_addrs.at(2), "149.154.167.51:443");
  EXPECT_EQ(cfg.dc_addrs.size(), 5u);
  // DC 2's second address and every data centre's IPv6 one, as Telegram lists them.
  EXPECT_EQ(cfg.more_dc_addrs.at(2), (std::vector<std::string>{"95.161.76.100:443", "[2001:67c:4e8:f002::a]:443"}));
  EXPECT_EQ(cfg.more_dc_addrs.at(1), (std::vector<std::string>{"[2001:b28:f23d:f001::a]:443"}));
  EXPECT_EQ(cfg.more_dc_addrs.at(3), (std::vector<std::string>{"[2001:b28:f23d:f003::a]:443"}));
  EXPECT_EQ(cfg.more_dc_addrs.at(4), (std::vector<std::string>{"[2001:67c:4e8:f004::a]:443"}));
  EXPECT_EQ(cfg.more_dc_addrs.at(5), (std::vector<std::string>{"[2001:b28:f23f:f005::a]:443"}));
  ASSERT_EQ(cfg.server_keys.size(), 1u);
  EXPECT_EQ(cfg.server_keys[0].fingerprint(), 0xd09d1d85de64fd85ull);
  EXPECT_EQ(cfg.system_version, "linux");
  EXPECT_EQ(cfg.app_version, "n/a");
  EXPECT_EQ(cfg.lang_code, "en");
  EXPECT_EQ(cfg.system_lang_code, "en");
  EXPECT_TRUE(cfg.lang_pack.empty());
  EXPECT_FALSE(cfg.device_model.empty());
}

TEST(Settings, DevelopmentSettings) {
  auto cfg = production_config(1, "x");
  EXPECT_FALSE(apply_development_settings(cfg, std::nullopt, std::nullopt).is_error());
  EXPECT_EQ(cfg.dc_addrs.size(), 5u);

  EXPECT_FALSE(apply_development_settings(cfg, "127.0.0.1:5555", std::nullopt).is_error());
  EXPECT_EQ(cfg.dc_addrs, (std::map<int32_t, std::string>{{2, "127.0.0.1:5555"}}));
  EXPECT_TRUE(cfg.more_dc_addrs.empty());  // Telegram's other addresses go with its table

  auto bad = apply_development_settings(cfg, "nonsense", std::nullopt);
  EXPECT_EQ(bad.text(), "ZOF_TG_ADDR: bad address \"nonsense\": want host:port");

  auto missing = apply_development_settings(cfg, std::nullopt, "/nonexistent/key.pem");
  EXPECT_EQ(missing.text(), "ZOF_TG_PUBLIC_KEY: cannot read /nonexistent/key.pem");

  auto key = crypto::RsaPrivateKey::generate(2048);
  ASSERT_TRUE(key.ok());
  std::string path = ::testing::TempDir() + "/zof_settings_key.pem";
  std::ofstream(path) << key->public_pem();
  ASSERT_FALSE(apply_development_settings(cfg, std::nullopt, path).is_error());
  ASSERT_EQ(cfg.server_keys.size(), 2u);
  EXPECT_EQ(cfg.server_keys[1].fingerprint(), key->public_key().fingerprint());
  std::remove(path.c_str());
}

TEST(Settings, DevelopmentKeyMustBe2048Bits) {
  // Any other size makes every key exchange fail: refused at start.
  for (int bits : {1024, 2040, 3072}) {
    SCOPED_TRACE(bits);
    auto key = crypto::RsaPrivateKey::generate(bits);
    ASSERT_TRUE(key.ok());
    std::string path = ::testing::TempDir() + "/zof_settings_key_" + std::to_string(bits) + ".pem";
    std::ofstream(path) << key->public_pem();
    // A fresh configuration for each size, so a count of one below shows that the refused key was
    // not added.
    auto cfg = production_config(1, "x");
    Error err = apply_development_settings(cfg, std::nullopt, path);
    EXPECT_EQ(err.text(), "ZOF_TG_PUBLIC_KEY: want a 2048-bit RSA key, got " + std::to_string(bits) + " bits");
    EXPECT_EQ(cfg.server_keys.size(), 1u);
    std::remove(path.c_str());
  }
}

}  // namespace
}  // namespace zof::mtproto
