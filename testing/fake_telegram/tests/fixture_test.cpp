// Fixture files: the shipped ones load, and each kind of mistake is reported
// with the path of the value at fault.
#include <cstdlib>

#include <gtest/gtest.h>

#include "fake_telegram.h"
#include "internal.h"

namespace zof::fake {
namespace {

std::string source_dir() {
  const char* d = std::getenv("ZOF_SOURCE_DIR");
  return d ? d : ".";
}

TEST(Fixture, ShippedFixturesLoad) {
  for (std::string path : {"/demo/fixture.json", "/testing/fake_telegram/fixtures/basic.json"}) {
    auto fx = load_fixture(source_dir() + path);
    ASSERT_TRUE(fx.ok()) << fx.error().text();
    EXPECT_FALSE((*fx)->channels.empty()) << path;
  }
}

TEST(Fixture, DefaultsAndNormalisation) {
  auto fx = parse_fixture(R"({
    // comments are allowed
    "accounts": [{"phone": "+1 (555) 000-1111", "code": "1", "user_id": 1}],
    "users": [{"id": 1}],
    "channels": [{"id": 9, "access_hash": -3, "messages": [{"id": 1, "text": "héllo 👋 x", "entities": [{"type": "bold", "offset": 9, "length": 1}]}]}]
  })");
  ASSERT_TRUE(fx.ok()) << fx.error().text();
  EXPECT_EQ((*fx)->dcs, (std::vector<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ((*fx)->accounts[0].phone, "15550001111");
  EXPECT_EQ((*fx)->accounts[0].home_dc, 2);
  EXPECT_EQ((*fx)->channels[0].access_hash, -3);
}

TEST(Fixture, EntityPastTheTextIsAWarning) {
  auto fx = parse_fixture(R"({"channels": [{"id": 1, "access_hash": 1, "messages": [
    {"id": 1, "text": "a\u00e9\ud83d\udc4b", "entities": [{"type": "url", "offset": 0, "length": 4}]},
    {"id": 2, "text": "a\u00e9\ud83d\udc4b", "entities": [{"type": "url", "offset": 1, "length": 4}]}]}]})");
  ASSERT_TRUE(fx.ok()) << fx.error().text();
  // "aé👋" is 4 UTF-16 units: the first entity fits, the second does not.
  ASSERT_EQ((*fx)->warnings.size(), 1u);
  EXPECT_NE((*fx)->warnings[0].find("channels[0].messages[1].entities[0]: offset + length runs past"), std::string::npos);
}

TEST(Fixture, MistakesNameTheirPlace) {
  struct Case {
    const char* json;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"[1]", "fixture: must be an object"},
           {"{\"dsc\": [1]}", "unknown key \"dsc\""},
           {"{\"dcs\": []}", "dcs: must be a non-empty array"},
           {"{\"dcs\": [1, 1]}", "dcs[1]: duplicate data centre"},
           {"{\"users\": [{\"id\": 1}], \"accounts\": [{\"phone\": \"1\", \"code\": \"1\", \"user_id\": 2}]}",
            "accounts[0].user_id: no user with id 2"},
           {"{\"dcs\": [2], \"users\": [{\"id\": 1}], \"accounts\": [{\"phone\": \"1\", \"code\": \"1\", \"user_id\": 1, \"home_dc\": 4}]}",
            "accounts[0].home_dc: data centre 4 is not served"},
           {"{\"channels\": [{\"id\": 1, \"access_hash\": 1, \"messages\": [{\"id\": 1}, {\"id\": 1}]}]}",
            "channels[0].messages[1].id: duplicate message id"},
           {"{\"channels\": [{\"id\": 1, \"access_hash\": \"x\"}]}", "channels[0].access_hash: must be an integer"},
           {"{\"channels\": [{\"id\": 1, \"access_hash\": 1, \"username\": \"a\"}], \"chats\": [{\"id\": 2, \"username\": \"A\"}]}",
            "chats[0].username: username \"A\" is already used by channels[0].username"},
           {"{\"channels\": [{\"id\": 1, \"access_hash\": 1, \"messages\": [{\"id\": 1, \"media\": \"photo\"}]}]}",
            "channels[0].messages[0].media: only \"webpage\""},
           {"{\"contacts\": {\"123\": [1]}}", "contacts[\"123\"]: no account with this phone"},
           {"{\"faults\": {\"fail\": [{\"method\": \"x\", \"code\": 0, \"message\": \"E\"}]}}", "faults.fail[0].code: must not be 0"},
           {"{\"faults\": {\"latency\": {}}}", "faults: unknown key \"latency\""},
           {"{\"users\": [", "not valid JSON"},
       }) {
    auto fx = parse_fixture(c.json);
    ASSERT_FALSE(fx.ok()) << c.json;
    EXPECT_NE(fx.error().text().find(c.want), std::string::npos) << fx.error().text();
  }
}

}  // namespace
}  // namespace zof::fake
