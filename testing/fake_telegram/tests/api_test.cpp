// The API answers without sockets: channel search (matching, order, limit,
// peer checks, what the items look like), username resolution and contacts.
#include <gtest/gtest.h>

#include "fake_telegram.h"
#include "internal.h"

namespace zof::fake {
namespace {

const char* kFixture = R"({
  "dcs": [2],
  "accounts": [{"phone": "15550001111", "code": "22222", "user_id": 100, "home_dc": 2}],
  "users": [{"id": 100, "access_hash": 5, "first_name": "Ann", "username": "ann", "phone": "15550001111"},
            {"id": 200, "access_hash": 6, "first_name": "Bea", "phone": "15550002222"}],
  "contacts": {"+1 555 000 1111": [200]},
  "chats": [{"id": 55, "title": "Group", "username": "grp"}],
  "channels": [{"id": 1001, "access_hash": 777, "username": "News", "title": "News",
    "messages": [
      {"id": 1, "date": 1700000000, "text": "see https://a.example"},
      {"id": 2, "service": true},
      {"id": 3, "empty": true},
      {"id": 4, "date": 1700000100, "text": "HTTP in capitals", "media": "webpage",
       "entities": [{"type": "url", "offset": 0, "length": 4}], "reactions": true, "views": 10},
      {"id": 5, "date": 1700000200, "text": "nothing here"},
      {"id": 6, "date": 1700000300, "text": "more http://b.example"}]}]
})";

constexpr uint64_t kKey = 0x1234;

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fx = parse_fixture(kFixture);
    ASSERT_TRUE(fx.ok()) << fx.error().text();
    api_ = std::make_unique<Api>(*fx);
  }

  void login() {
    auto send = tl::Object::make("auth.sendCode");
    send->set("phone_number", "15550001111");
    send->set("api_id", int32_t(1));
    send->set("api_hash", "h");
    send->set("settings", tl::ObjPtr(tl::Object::make("codeSettings")));
    Answer a = api_->handle(2, kKey, *send);
    ASSERT_FALSE(a.is_error()) << a.error_message;
    auto sent = *tl::decode_object(a.result);
    auto in = tl::Object::make("auth.signIn");
    in->set("phone_number", "15550001111");
    in->set("phone_code_hash", sent->str("phone_code_hash"));
    in->set("phone_code", "22222");
    a = api_->handle(2, kKey, *in);
    ASSERT_FALSE(a.is_error()) << a.error_message;
    ASSERT_EQ(api_->authorized_user(2, kKey), 100);
  }

  Answer search(const std::string& q, int32_t limit, int64_t channel = 1001, int64_t hash = 777) {
    auto peer = tl::Object::make("inputPeerChannel");
    peer->set("channel_id", channel);
    peer->set("access_hash", hash);
    auto s = tl::Object::make("messages.search");
    s->set("peer", tl::ObjPtr(peer));
    s->set("q", q);
    s->set("filter", tl::ObjPtr(tl::Object::make("inputMessagesFilterEmpty")));
    for (const char* f : {"min_date", "max_date", "offset_id", "add_offset", "max_id", "min_id"}) s->set(f, int32_t(0));
    s->set("limit", limit);
    s->set("hash", int64_t(0));
    return api_->handle(2, kKey, *s);
  }

  // Ids of the messages of a search answer, in order, with a kind mark.
  static std::vector<std::string> items(const Answer& a) {
    auto obj = tl::decode_object(a.result);
    EXPECT_TRUE(obj.ok()) << obj.error().text();
    if (!obj.ok()) return {};
    EXPECT_EQ((*obj)->name(), "messages.channelMessages");
    std::vector<std::string> out;
    for (auto& v : (*obj)->vec("messages")) {
      const tl::Object* m = tl::as_obj(v);
      std::string kind = m->name() == "message" ? "" : m->name() == "messageService" ? "s" : "e";
      out.push_back(std::to_string(m->i32("id")) + kind);
    }
    return out;
  }

  std::unique_ptr<Api> api_;
};

TEST_F(ApiTest, SearchNeedsALoggedInKey) {
  Answer a = search("", 10);
  EXPECT_EQ(a.error_code, 401);
  EXPECT_EQ(a.error_message, "AUTH_KEY_UNREGISTERED");
}

TEST_F(ApiTest, SearchMatchesCaseInsensitivelyNewestFirstWithinLimit) {
  login();
  struct Case {
    std::string q;
    int32_t limit;
    std::vector<std::string> want;
  };
  // Service and empty items are listed whatever the query, as items the
  // client must skip. The second pass is answered from the answers kept by
  // the first: each case must still get its own.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : std::vector<Case>{
             {"", 100, {"6", "5", "4", "3e", "2s", "1"}},
             {"HTTP", 100, {"6", "4", "3e", "2s", "1"}},
             {"https://A.EXAMPLE", 100, {"3e", "2s", "1"}},
             {"absent", 100, {"3e", "2s"}},
             {"", 2, {"6", "5"}},
             {"", 0, {"6", "5", "4", "3e", "2s", "1"}},    // 0: the default page of 20
             {"", -5, {"6", "5", "4", "3e", "2s", "1"}},
         }) {
      Answer a = search(c.q, c.limit);
      ASSERT_FALSE(a.is_error()) << a.error_message;
      EXPECT_EQ(items(a), c.want) << "q=" << c.q << " limit=" << c.limit << " pass " << pass;
    }
  }
}

TEST_F(ApiTest, SearchRejectsUnknownChannelOrWrongHash) {
  login();
  ASSERT_FALSE(search("", 10).is_error());  // an answer kept for the channel changes nothing below
  EXPECT_EQ(search("", 10, 1001, 778).error_message, "CHANNEL_INVALID");
  EXPECT_EQ(search("", 10, 9999, 777).error_message, "CHANNEL_INVALID");
}

TEST_F(ApiTest, SearchItemsCarryMediaEntitiesAndReactions) {
  login();
  Answer a = search("capitals", 10);
  auto res = *tl::decode_object(a.result);
  EXPECT_EQ(res->i32("count"), 3);
  ASSERT_EQ(res->vec("chats").size(), 1u);
  EXPECT_EQ(tl::as_obj(res->vec("chats")[0])->i64("access_hash"), 777);
  const tl::Object* m = tl::as_obj(res->vec("messages")[0]);
  EXPECT_EQ(m->str("message"), "HTTP in capitals");
  EXPECT_EQ(m->obj("peer_id")->i64("channel_id"), 1001);
  ASSERT_NE(m->obj("media"), nullptr);
  EXPECT_EQ(m->obj("media")->name(), "messageMediaWebPage");
  EXPECT_EQ(m->obj("media")->obj("webpage")->name(), "webPage");
  ASSERT_EQ(m->vec("entities").size(), 1u);
  EXPECT_EQ(tl::as_obj(m->vec("entities")[0])->name(), "messageEntityUrl");
  ASSERT_NE(m->obj("reactions"), nullptr);
  EXPECT_EQ(m->obj("reactions")->vec("results").size(), 2u);
  EXPECT_EQ(m->i32("views"), 10);
}

TEST_F(ApiTest, ResolveUsernameFindsEachKindCaseInsensitively) {
  login();
  struct Case {
    std::string name, peer;
    size_t chats, users;
  };
  for (const Case& c : std::vector<Case>{{"news", "peerChannel", 1, 0},
                                         {"NEWS", "peerChannel", 1, 0},
                                         {"Ann", "peerUser", 0, 1},
                                         {"grp", "peerChat", 1, 0}}) {
    auto q = tl::Object::make("contacts.resolveUsername");
    q->set("username", c.name);
    Answer a = api_->handle(2, kKey, *q);
    ASSERT_FALSE(a.is_error()) << c.name << ": " << a.error_message;
    auto r = *tl::decode_object(a.result);
    EXPECT_EQ(r->obj("peer")->name(), c.peer) << c.name;
    EXPECT_EQ(r->vec("chats").size(), c.chats) << c.name;
    EXPECT_EQ(r->vec("users").size(), c.users) << c.name;
  }
  for (auto [name, err] : std::vector<std::pair<std::string, std::string>>{
           {"nobody", "USERNAME_NOT_OCCUPIED"}, {"bad name", "USERNAME_INVALID"}, {"", "USERNAME_INVALID"}}) {
    auto q = tl::Object::make("contacts.resolveUsername");
    q->set("username", name);
    EXPECT_EQ(api_->handle(2, kKey, *q).error_message, err) << name;
  }
}

TEST_F(ApiTest, ContactsOfTheLoggedInAccount) {
  login();
  auto q = tl::Object::make("contacts.getContacts");
  q->set("hash", int64_t(0));
  Answer a = api_->handle(2, kKey, *q);
  ASSERT_FALSE(a.is_error()) << a.error_message;
  auto r = *tl::decode_object(a.result);
  ASSERT_EQ(r->vec("users").size(), 1u);
  EXPECT_EQ(tl::as_obj(r->vec("users")[0])->str("phone"), "15550002222");
  EXPECT_EQ(tl::as_obj(r->vec("contacts")[0])->i64("user_id"), 200);
}

TEST_F(ApiTest, SendCodeChecksItsInput) {
  struct Case {
    std::string phone;
    int32_t api_id;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"12", 1, "PHONE_NUMBER_INVALID"},
                                         {"phone", 1, "PHONE_NUMBER_INVALID"},
                                         {"15550001111", 0, "API_ID_INVALID"}}) {
    auto send = tl::Object::make("auth.sendCode");
    send->set("phone_number", c.phone);
    send->set("api_id", c.api_id);
    send->set("api_hash", "h");
    send->set("settings", tl::ObjPtr(tl::Object::make("codeSettings")));
    EXPECT_EQ(api_->handle(2, kKey, *send).error_message, c.want) << c.phone;
  }
  EXPECT_EQ(api_->handle(2, kKey, *tl::Object::make("updates.getState")).error_message, "METHOD_INVALID");
}

}  // namespace
}  // namespace zof::fake
