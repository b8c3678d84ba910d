// The fake server over real sockets, driven by the small protocol-page client
// of mini_client.h: key exchange, encrypted calls, per-DC login state, the
// service messages and the injected faults.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "fake_telegram.h"
#include "mini_client.h"

namespace zof::fake {
namespace {

using testing::InMsg;
using testing::MiniClient;
using testing::Reply;

// The tests lean on how these two accounts differ. User 100 lives on DC 4 and has a password, so a
// login on DC 2 is sent elsewhere and one on DC 4 needs a second step. User 300 lives on DC 2
// without a password and is logged in by the code alone.
const char* kFixture = R"({
  "dcs": [1, 2, 4],
  "accounts": [
    {"phone": "15550001111", "code": "22222", "password": "secret", "user_id": 100, "home_dc": 4},
    {"phone": "15550003333", "code": "33333", "user_id": 300, "home_dc": 2}
  ],
  "users": [
    {"id": 100, "access_hash": 5, "first_name": "Ann", "username": "ann", "phone": "15550001111"},
    {"id": 300, "access_hash": 7, "first_name": "Cy", "phone": "15550003333"}
  ],
  "channels": [{"id": 1001, "access_hash": 777, "username": "news", "title": "News",
                "messages": [{"id": 1, "date": 1700000000, "text": "see https://a.example"}]}]
})";

// A server on its own io_context thread for one test.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fx = parse_fixture(kFixture);
    ASSERT_TRUE(fx.ok()) << fx.error().text();
    server_ = std::make_unique<FakeTelegram>(io_.get_executor(), *fx, FakeTelegram::test_key());
    before_start(*server_);
    ASSERT_FALSE(server_->start().is_error());
    thread_ = std::thread([this] { io_.run(); });
  }
  virtual void before_start(FakeTelegram&) {}
  void TearDown() override {
    server_->stop();
    work_.reset();
    thread_.join();
    server_.reset();
  }

  // A client with a fresh key on `dc`.
  std::unique_ptr<MiniClient> client(int32_t dc) {
    // Each client makes its own key and a random session id, and its key starts logged out.
    auto c = std::make_unique<MiniClient>();
    c->connect(server_->port(dc));
    c->handshake(dc, FakeTelegram::test_key().public_key());
    return c;
  }

  static std::vector<uint8_t> enc(const tl::Object& o) { return *tl::encode(o); }

  // invokeWithLayer(201, initConnection(..., invokeWithoutUpdates? no: query))
  static std::vector<uint8_t> wrapped(const tl::Object& q) {
    std::vector<uint8_t> b;
    // The wrappers go from the outside in: invokeWithoutUpdates, invokeWithLayer with its number,
    // initConnection, then q. Each has its query as the last field, so writing them one after
    // another is enough to nest them.
    put_u32(b, 0xbf9459b7);  // invokeWithoutUpdates
    put_u32(b, 0xda9b0d0d);  // invokeWithLayer
    put_u32(b, uint32_t(tl::kLayer));
    auto init = tl::Object::make("initConnection");
    init->set("api_id", int32_t(12345));
    for (const char* f : {"device_model", "system_version", "app_version", "system_lang_code", "lang_pack", "lang_code"})
      init->set(f, std::string("x-") + f);
    init->set("query", tl::ObjPtr(tl::Object::make("help.getConfig")));
    auto body = enc(*init);
    auto inner = enc(q);
    // help.getConfig has no fields, so it takes up just the 4 bytes of its constructor id at the
    // end. A placeholder with fields would leave some of its bytes in front of `q`.
    body.resize(body.size() - 4);  // replace the placeholder query by `q`
    b.insert(b.end(), body.begin(), body.end());
    b.insert(b.end(), inner.begin(), inner.end());
    return b;
  }

  // Sends auth.sendCode and then auth.signIn, and returns the first error. The caller therefore
  // sees PHONE_MIGRATE_4 from the first call, or SESSION_PASSWORD_NEEDED from the second, in the
  // same Reply.
  Reply login_code(MiniClient& c, const std::string& phone, const std::string& code) {
    auto send = tl::Object::make("auth.sendCode");
    send->set("phone_number", phone);
    send->set("api_id", int32_t(12345));
    send->set("api_hash", "0123456789abcdef");
    send->set("settings", tl::ObjPtr(tl::Object::make("codeSettings")));
    Reply sent = c.call(*send);
    if (sent.error_code) return sent;
    auto in = tl::Object::make("auth.signIn");
    in->set("phone_number", phone);
    // Ties the sign-in to the code request just made, so a login can't skip auth.sendCode.
    in->set("phone_code_hash", sent.result->str("phone_code_hash"));
    in->set("phone_code", code);
    return c.call(*in);
  }

  // Asks for the SRP parameters anew on every try, so a wrong password can be followed by another
  // attempt with its own srp_B and srp_id.
  Reply check_password(MiniClient& c, const std::string& password) {
    Reply pw = c.call(*tl::Object::make("account.getPassword"));
    EXPECT_EQ(pw.error_code, 0) << pw.error_message;
    const tl::Object* algo = pw.result->obj("current_algo");
    EXPECT_NE(algo, nullptr);
    auto bytes = [](const std::string& s) { return crypto::Bytes(s.begin(), s.end()); };
    crypto::SrpParams p{bytes(algo->str("salt1")), bytes(algo->str("salt2")), algo->i32("g"), bytes(algo->str("p")),
                        bytes(pw.result->str("srp_B")), pw.result->i64("srp_id")};
    // A and M1 prove that the client knows the password, which itself is not sent. srp_id goes
    // back with them to name the srp_B they were computed for.
    auto ans = crypto::srp_client(password, p);
    EXPECT_TRUE(ans.ok());
    auto in = tl::Object::make("inputCheckPasswordSRP");
    in->set("srp_id", p.srp_id);
    in->set("A", std::string(ans->A.begin(), ans->A.end()));
    in->set("M1", std::string(ans->M1.begin(), ans->M1.end()));
    auto check = tl::Object::make("auth.checkPassword");
    check->set("password", tl::ObjPtr(in));
    return c.call(*check);
  }

  // Serves the tests as a login check: a key that is logged out gets AUTH_KEY_UNREGISTERED, one
  // that is logged in gets its own user.
  static tl::ObjPtr get_users_self() {
    auto q = tl::Object::make("users.getUsers");
    q->set("id", tl::Vector{tl::ObjPtr(tl::Object::make("inputUserSelf"))});
    return q;
  }

  boost::asio::io_context io_;
  // Keeps io_.run() from returning while the server has nothing to do; TearDown() resets it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<FakeTelegram> server_;
  std::thread thread_;
};

TEST_F(ServerTest, HandshakeThenWrappedGetConfigPointsAtOwnPorts) {
  auto c = client(2);
  std::vector<InMsg> other;
  Reply r = c->call_raw(wrapped(*tl::Object::make("help.getConfig")), &other);
  ASSERT_EQ(r.error_code, 0) << r.error_message;
  ASSERT_EQ(r.result->name(), "config");
  EXPECT_EQ(r.result->i32("this_dc"), 2);
  EXPECT_EQ(c->sessions_created, 1);

  // Exactly one usable option per DC, and it is the DC's own port.
  std::map<int32_t, int32_t> usable;
  for (auto& v : r.result->vec("dc_options")) {
    const tl::Object* o = tl::as_obj(v);
    if (o->flag("ipv6") || o->flag("media_only") || o->flag("cdn")) continue;
    EXPECT_EQ(usable.count(o->i32("id")), 0u);
    usable[o->i32("id")] = o->i32("port");
  }
  EXPECT_EQ(usable, (std::map<int32_t, int32_t>{{1, server_->port(1)}, {2, server_->port(2)}, {4, server_->port(4)}}));

  auto calls = server_->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The log names the inner method. What the wrappers around it said is kept beside it, in layer,
  // without_updates and init_connection.
  EXPECT_EQ(calls[0].method, "help.getConfig");
  EXPECT_EQ(calls[0].dc, 2);
  EXPECT_EQ(calls[0].layer, tl::kLayer);
  EXPECT_TRUE(calls[0].without_updates);
  ASSERT_TRUE(calls[0].init_connection);
  EXPECT_EQ(calls[0].init_connection->i32("api_id"), 12345);
  EXPECT_EQ(calls[0].init_connection->str("device_model"), "x-device_model");
}

// ---- obfuscated transports and MTProxy fronts ----------------------------------------

// The key exchange and a call over `c`, which has connected to reach `dc`.
void expect_served_as(MiniClient& c, int32_t dc) {
  c.handshake(dc, FakeTelegram::test_key().public_key());  // the server checks the DC in p_q_inner_data_dc
  Reply r = c.call(*tl::Object::make("help.getConfig"));
  ASSERT_EQ(r.error_code, 0) << r.error_message;
  EXPECT_EQ(r.result->i32("this_dc"), dc);
}

TEST_F(ServerTest, DataCentrePortsTakeObfuscatedConnections) {
  for (uint32_t tag : {testing::kTagIntermediate, testing::kTagPadded}) {
    MiniClient c;
    c.connect_obfuscated(server_->port(2), 2, tag);
    expect_served_as(c, 2);
  }
  auto conns = server_->connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].via, "direct");
  EXPECT_EQ(conns[0].dc, 2);
  EXPECT_EQ(conns[0].transport, "obfuscated2/intermediate");
  EXPECT_EQ(conns[1].transport, "obfuscated2/padded_intermediate");
  EXPECT_EQ(conns[1].peer, "127.0.0.1");
  EXPECT_EQ(conns[1].port, server_->port(2));
}

TEST_F(ServerTest, MtproxyFrontsRouteByTheHeadersDcNumber) {
  struct Front {
    std::string hex;
    uint32_t tag;
    std::string domain;
    std::string kind, transport;
  } fronts[] = {
      {"00112233445566778899aabbccddeeff", testing::kTagIntermediate, "", "classic", "obfuscated2/intermediate"},
      {"dd00112233445566778899aabbccddeeff", testing::kTagPadded, "", "dd", "obfuscated2/padded_intermediate"},
      {"ee00112233445566778899aabbccddeeff" "7777772e676f6f676c652e636f6d", testing::kTagPadded, "www.google.com",
       "ee", "fake-tls/obfuscated2/padded_intermediate"},
  };
  Bytes key = testing::Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  // Each header's number and the data centre that must answer it: a test
  // DC's number is 10000 more, a media DC's negative.
  std::pair<int16_t, int32_t> routes[] = {{2, 2}, {4, 4}, {10001, 1}, {-2, 2}};
  size_t served = 0;
  for (auto& f : fronts) {
    SCOPED_TRACE(f.kind);
    auto port = server_->add_mtproxy(f.hex);
    ASSERT_TRUE(port.ok()) << port.error().text();
    for (auto [header_dc, dc] : routes) {
      MiniClient c;
      c.connect_obfuscated(*port, header_dc, f.tag, key, f.domain);
      expect_served_as(c, dc);
      ++served;
    }
    auto conns = server_->connections();
    ASSERT_EQ(conns.size(), served);
    for (size_t i = served - std::size(routes); i < served; ++i) {
      EXPECT_EQ(conns[i].via, "mtproxy");
      EXPECT_EQ(conns[i].port, *port);
      EXPECT_EQ(conns[i].secret_kind, f.kind);
      EXPECT_EQ(conns[i].transport, f.transport);
      EXPECT_EQ(conns[i].refused, "");
      EXPECT_EQ(conns[i].tls_hello_size, f.domain.empty() ? 0u : 517u);
    }
  }
  EXPECT_EQ(server_->count("help.getConfig"), served);
}

TEST_F(ServerTest, AFrontMeetsAWrongSecretWithSilenceThenHangsUp) {
  server_->set_refused_close_after(std::chrono::milliseconds(200));
  auto classic = server_->add_mtproxy("00112233445566778899aabbccddeeff");
  auto ee = server_->add_mtproxy("ee00112233445566778899aabbccddeeff" "6578616d706c652e636f6d");
  ASSERT_TRUE(classic.ok() && ee.ok());
  Bytes wrong(16, 0x42), right = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  {
    MiniClient c;  // not a byte back, then the end of the stream
    c.connect_obfuscated(*classic, 2, testing::kTagIntermediate, wrong);
    EXPECT_TRUE(c.closed_by_server());
  }
  {
    MiniClient c;
    EXPECT_THROW(c.connect_obfuscated(*ee, 2, testing::kTagPadded, wrong, "example.com"), std::runtime_error);
  }
  {
    MiniClient c;  // the right secret, but a data centre this server does not have
    c.connect_obfuscated(*classic, 3, testing::kTagIntermediate, right);
    EXPECT_TRUE(c.closed_by_server());
  }
  {
    // The right secret and a server name that is not UTF-8: refused, and
    // the record file still gets a line for it.
    char path[] = "/tmp/fake-conns-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_FALSE(server_->record_connections_to(path).is_error());
    MiniClient c;
    EXPECT_THROW(c.connect_obfuscated(*ee, 2, testing::kTagPadded, right, "\xff\xfe.example"), std::runtime_error);
    std::FILE* f = std::fopen(path, "r");
    ASSERT_TRUE(f);
    char line[512] = {};
    EXPECT_TRUE(std::fgets(line, sizeof line, f));
    std::fclose(f);
    std::remove(path);
    EXPECT_NE(std::string(line).find("\"refused\":\"server name"), std::string::npos) << line;
  }
  auto conns = server_->connections();
  ASSERT_EQ(conns.size(), 4u);
  for (auto& c : conns) {
    EXPECT_EQ(c.via, "mtproxy");
    EXPECT_NE(c.refused, "");
  }
  EXPECT_NE(conns[1].refused.find("HMAC"), std::string::npos);
  EXPECT_NE(conns[2].refused.find("no data centre 3"), std::string::npos);
  EXPECT_EQ(server_->calls().size(), 0u);
}

// More addresses for DC 4 in the config, and every DC on [::1] too.
class ServerWithAddresses : public ServerTest {
 protected:
  void before_start(FakeTelegram& s) override {
    s.add_dc_option({4, "127.0.0.1", 9, true, false});
    s.add_dc_option({4, "::1", 10, false, true});
    s.listen_ipv6_on("::1");
  }
};

TEST_F(ServerWithAddresses, ConfigListsEveryAddressInOrderWithItsFlags) {
  auto c = client(2);
  Reply r = c->call(*tl::Object::make("help.getConfig"));
  ASSERT_EQ(r.error_code, 0) << r.error_message;
  using O = std::tuple<std::string, int32_t, bool, bool, bool>;  // ip, port, static, tcpo_only, ipv6
  std::vector<O> dc4;
  for (auto& v : r.result->vec("dc_options")) {
    const tl::Object* o = tl::as_obj(v);
    if (o->i32("id") != 4 || o->i32("port") == 1) continue;  // port 1: the options nobody may use
    dc4.emplace_back(o->str("ip_address"), o->i32("port"), o->flag("static"), o->flag("tcpo_only"), o->flag("ipv6"));
  }
  // The DC's own IPv6 listener, the two added options, the real IPv4 address.
  ASSERT_EQ(dc4.size(), 4u);
  auto [ip6, port6, static6, tcpo6, is_v6] = dc4[0];
  EXPECT_EQ(ip6, "::1");
  EXPECT_TRUE(is_v6 && !static6 && !tcpo6);
  EXPECT_EQ(std::vector<O>(dc4.begin() + 1, dc4.end()),
            (std::vector<O>{O{"127.0.0.1", 9, true, false, false}, O{"::1", 10, false, true, true},
                            O{"127.0.0.1", server_->port(4), false, false, false}}));

  // That IPv6 address serves DC 4 like its IPv4 one.
  MiniClient six;
  six.connect(uint16_t(port6), "::1");
  six.handshake(4, FakeTelegram::test_key().public_key());
  auto conns = server_->connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[1].peer, "::1");
  EXPECT_EQ(conns[1].dc, 4);
}

TEST_F(ServerTest, UnknownKeyGetsTransportError404) {
  MiniClient c;
  c.connect(server_->port(2));
  // No handshake made this key, so the server can't know its id.
  crypto::random_bytes(c.key);
  c.session_id = 1;
  c.send(enc(*tl::Object::make("help.getConfig")));
  // Reads the bare frame, because recv() would throw on a 4-byte transport error.
  auto frame = c.recv_frame();
  ASSERT_EQ(frame.size(), 4u);
  EXPECT_EQ(int32_t(get_u32(frame.data())), -404);
  EXPECT_TRUE(c.closed_by_server());
}

TEST_F(ServerTest, KeysBelongToTheirDataCentre) {
  auto c = client(2);
  c->close();
  MiniClient other;
  other.connect(server_->port(4));
  // Takes over key, salt and session id alike, so that the data centre is the only thing that
  // differs from a working client.
  other.key = c->key;
  other.salt = c->salt;
  other.session_id = c->session_id;
  other.send(enc(*tl::Object::make("help.getConfig")));
  auto frame = other.recv_frame();
  ASSERT_EQ(frame.size(), 4u);
  EXPECT_EQ(int32_t(get_u32(frame.data())), -404);
}

TEST_F(ServerTest, LoginWithMigrationCodeAndPasswordAuthorizesOnlyThatDc) {
  auto c2 = client(2);
  EXPECT_EQ(c2->call(*get_users_self()).error_message, "AUTH_KEY_UNREGISTERED");
  // The plus sign and the spaces have to be ignored: only as 15550001111 is the number an account
  // whose home DC can be named.
  Reply r = login_code(*c2, "+1 555 000 1111", "22222");
  EXPECT_EQ(r.error_code, 303);
  EXPECT_EQ(r.error_message, "PHONE_MIGRATE_4");

  auto c4 = client(4);
  EXPECT_EQ(login_code(*c4, "15550001111", "00000").error_message, "PHONE_CODE_INVALID");
  r = login_code(*c4, "15550001111", "22222");
  EXPECT_EQ(r.error_code, 401);
  // The code was right, yet the key is not logged in before check_password() succeeds on the same
  // connection.
  EXPECT_EQ(r.error_message, "SESSION_PASSWORD_NEEDED");
  EXPECT_EQ(check_password(*c4, "wrong").error_message, "PASSWORD_HASH_INVALID");
  r = check_password(*c4, "secret");
  ASSERT_EQ(r.error_code, 0) << r.error_message;
  EXPECT_EQ(r.result->name(), "auth.authorization");
  EXPECT_EQ(r.result->obj("user")->i64("id"), 100);

  Reply users = c4->call(*get_users_self());
  ASSERT_EQ(users.error_code, 0) << users.error_message;
  // The answer is a vector and not an object, so it is decoded from the raw bytes with its type
  // given.
  auto v = tl::decode(users.raw, "Vector<User>");
  ASSERT_TRUE(v.ok()) << v.error().text();
  auto& list = std::get<tl::Vector>(v->v);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(tl::as_obj(list[0])->flag("self"));
  EXPECT_EQ(server_->authorized_user(4, crypto::auth_key_id(c4->key)), 100);
  // The DC 2 key stays logged out.
  EXPECT_EQ(c2->call(*get_users_self()).error_message, "AUTH_KEY_UNREGISTERED");
}

TEST_F(ServerTest, SessionsAnswerOnlyOnceInitialisedAndForgetItOnDemand) {
  auto c = client(2);
  const auto get_config = enc(*tl::Object::make("help.getConfig"));
  const auto get_self = enc(*get_users_self());
  // A session's calls are answered only from one inside initConnection on.
  EXPECT_EQ(c->call_raw(get_config).error_message, "CONNECTION_NOT_INITED");
  EXPECT_EQ(c->call_raw(get_self).error_message, "CONNECTION_NOT_INITED");
  EXPECT_EQ(c->call_raw(MiniClient::with_init(get_config)).error_code, 0);
  EXPECT_EQ(c->call_raw(get_config).error_code, 0);
  // Another session on the same key starts uninitialised.
  c->session_id += 1;
  EXPECT_EQ(c->call_raw(get_config).error_message, "CONNECTION_NOT_INITED");
  EXPECT_EQ(c->call_raw(MiniClient::with_init(get_config)).error_code, 0);

  // Forgotten at the next call of a method: other methods go on until then;
  // that call and the session's later ones are refused until one comes
  // inside initConnection again.
  server_->forget_init_next("help.getConfig");
  EXPECT_EQ(c->call_raw(get_self).error_message, "AUTH_KEY_UNREGISTERED");
  EXPECT_EQ(c->call_raw(get_config).error_message, "CONNECTION_NOT_INITED");
  EXPECT_EQ(c->call_raw(get_self).error_message, "CONNECTION_NOT_INITED");
  EXPECT_EQ(c->call_raw(MiniClient::with_init(get_self)).error_message, "AUTH_KEY_UNREGISTERED");
  EXPECT_EQ(c->call_raw(get_config).error_code, 0);
}

TEST_F(ServerTest, RevokedSessionAndFloodedConnections) {
  auto c = client(2);
  ASSERT_EQ(login_code(*c, "15550003333", "33333").error_code, 0);
  uint64_t key_id = crypto::auth_key_id(c->key);
  ASSERT_NE(server_->authorized_user(2, key_id), 0);
  // Another method's call does not revoke; the armed one does, once.
  server_->revoke_next("users.getUsers");
  EXPECT_EQ(c->call(*tl::Object::make("help.getConfig")).error_code, 0);
  Reply revoked = c->call(*get_users_self());
  EXPECT_EQ(revoked.error_code, 401);
  EXPECT_EQ(revoked.error_message, "SESSION_REVOKED");
  EXPECT_EQ(server_->authorized_user(2, key_id), 0);
  EXPECT_EQ(c->call(*get_users_self()).error_message, "AUTH_KEY_UNREGISTERED");

  // The next two connections get -429 to their first packet, whatever it
  // is; the third is served.
  server_->flood_connects(2);
  for (int i = 0; i < 2; ++i) {
    MiniClient flooded;
    flooded.connect(server_->port(2));
    flooded.key = c->key;
    flooded.salt = c->salt;
    flooded.session_id = c->session_id;
    if (i == 1) {
      EXPECT_THROW(flooded.handshake(2, FakeTelegram::test_key().public_key()), std::runtime_error);
      continue;
    }
    flooded.send(enc(*tl::Object::make("help.getConfig")));
    auto frame = flooded.recv_frame();
    ASSERT_EQ(frame.size(), 4u);
    EXPECT_EQ(int32_t(get_u32(frame.data())), -429);
    EXPECT_TRUE(flooded.closed_by_server());
  }
  auto served = client(2);
  EXPECT_EQ(served->call(*tl::Object::make("help.getConfig")).error_code, 0);
}

TEST_F(ServerTest, UnknownNumberNeedsSignUp) {
  auto c = client(2);
  // The fixture has no account with this number. That is no error: auth.signIn answers with a
  // result that asks for a sign-up, and DC 2 sends the client nowhere else.
  Reply r = login_code(*c, "15559999999", "12345");
  ASSERT_EQ(r.error_code, 0) << r.error_message;
  EXPECT_EQ(r.result->name(), "auth.authorizationSignUpRequired");
}

TEST_F(ServerTest, FaultsInjectedAtRunTime) {
  auto c = client(2);
  ASSERT_EQ(login_code(*c, "15550003333", "33333").error_code, 0);

  // "*" stands for whatever method comes next, and the count of 1 is used up by that call, so the
  // same call after it succeeds.
  server_->fail_next("*", 420, "FLOOD_WAIT_3", 1);
  EXPECT_EQ(c->call(*get_users_self()).error_message, "FLOOD_WAIT_3");
  EXPECT_EQ(c->call(*get_users_self()).error_code, 0);

  server_->gzip_above(16);
  // The config is longer than 16 bytes and comes packed. reply_of() unpacks it, so the result must
  // still decode.
  Reply big = c->call(*tl::Object::make("help.getConfig"));
  EXPECT_TRUE(big.was_gzipped);
  ASSERT_TRUE(big.result);
  EXPECT_EQ(big.result->name(), "config");
  server_->gzip_above(0);

  // A slow call does not hold back a fast one sent after it.
  server_->set_latency("help.getConfig", std::chrono::milliseconds(300));
  int64_t slow = c->send(enc(*tl::Object::make("help.getConfig")));
  int64_t fast = c->send(enc(*get_users_self()));
  std::vector<int64_t> order;
  while (order.size() < 2)
    for (auto& m : c->recv())
      if (m.id() == 0xf35c6d01) order.push_back(int64_t(get_u64(m.body.data() + 4)));
  // An rpc_result names the call it answers, which is why the answers may come in another order
  // than the calls.
  EXPECT_EQ(order, (std::vector<int64_t>{fast, slow}));

  // rpc_drop_answer of a running call: both answers are rpc_answer_dropped_running.
  slow = c->send(enc(*tl::Object::make("help.getConfig")));
  // The 300 ms latency set above still holds, so the call is running when this request to drop it
  // arrives.
  auto drop = tl::Object::make("rpc_drop_answer");
  drop->set("req_msg_id", slow);
  Reply dropped = c->call(*drop);
  EXPECT_EQ(dropped.result->name(), "rpc_answer_dropped_running");
  bool got = false;
  while (!got)
    for (auto& m : c->recv())
      if (m.id() == 0xf35c6d01 && int64_t(get_u64(m.body.data() + 4)) == slow) {
        EXPECT_EQ(MiniClient::reply_of(m).result->name(), "rpc_answer_dropped_running");
        got = true;
      }
  EXPECT_EQ(server_->count("rpc_drop_answer"), 1u);
}

TEST_F(ServerTest, BadSaltAndMsgIdChecks) {
  // Switched on before the client exists, so that the first encrypted message of its session is
  // the one refused.
  server_->bad_salt_first(true);
  auto c = client(2);
  int64_t first_salt = c->salt;
  // One call() covers the refusal as well: recv() stores the new salt, call_raw() sends the query
  // again, and no error reaches the test.
  Reply r = c->call(*tl::Object::make("help.getConfig"));
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(c->bad_salts, 1);  // the first message of the session only
  EXPECT_NE(c->salt, first_salt);  // a new salt: a client that kept the old one would fail
  EXPECT_EQ(c->sessions_created, 1);

  int64_t good_salt = c->salt;
  // Changing the lowest bit gives a salt that is surely wrong. The server then names the one in
  // force, so the client ends up with good_salt again.
  c->salt = good_salt ^ 1;
  r = c->call(*tl::Object::make("help.getConfig"));
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(c->bad_salts, 2);
  EXPECT_EQ(c->salt, good_salt);

  struct Case {
    int64_t skew_s;
    int32_t code;
  };
  // Code 16 means a msg_id that is too low, 17 one that is too high. MTProto takes ids up to 300 s
  // old and 30 s ahead, so both of these fall outside.
  for (Case k : {Case{-400, 16}, Case{+60, 17}}) {
    MiniClient& cl = *c;
    // Seconds go in the upper half, as in new_msg_id(). The lower half is zero, so the id is
    // divisible by 4 and wrong only in its time.
    int64_t id = (int64_t(std::time(nullptr)) + k.skew_s) << 32;
    cl.send(enc(*tl::Object::make("help.getConfig")), true, id);
    bool seen = false;
    while (!seen)
      for (auto& m : cl.recv())
        if (m.id() == 0xa7eff811) {
          EXPECT_EQ(int64_t(get_u64(m.body.data() + 4)), id);
          // In bad_msg_notification the refused msg_id is at byte 4, its seqno at 12 and the code
          // at 16.
          EXPECT_EQ(int32_t(get_u32(m.body.data() + 16)), k.code);
          seen = true;
        }
  }
}

TEST_F(ServerTest, PingAndContainer) {
  auto c = client(2);
  // A container with a ping and a call: both answered.
  auto ping = tl::Object::make("ping");
  ping->set("ping_id", int64_t(77));
  auto p = enc(*ping), q = enc(*tl::Object::make("help.getConfig"));
  // Both ids are drawn before send() draws the container's, because messages in a container must
  // have lower ids than the container.
  int64_t id1 = c->new_msg_id(), id2 = c->new_msg_id();
  std::vector<uint8_t> box;
  put_u32(box, 0x73f1f8dc);
  put_u32(box, 2);
  put_u64(box, uint64_t(id1));
  // The inner seqnos are written by hand, 1 and 3, odd as for any content message. The container
  // itself goes out with content = false and gets an even one.
  put_u32(box, 1);
  put_u32(box, uint32_t(p.size()));
  box.insert(box.end(), p.begin(), p.end());
  put_u64(box, uint64_t(id2));
  put_u32(box, 3);
  put_u32(box, uint32_t(q.size()));
  box.insert(box.end(), q.begin(), q.end());
  c->send(box, false);
  // The two answers may come together or apart and in either order, so the loop waits for both
  // flags.
  bool pong = false, result = false;
  while (!pong || !result)
    for (auto& m : c->recv()) {
      if (m.id() == 0x347773c5) {
        EXPECT_EQ(int64_t(get_u64(m.body.data() + 4)), id1);
        EXPECT_EQ(int64_t(get_u64(m.body.data() + 12)), 77);
        pong = true;
      }
      if (m.id() == 0xf35c6d01 && int64_t(get_u64(m.body.data() + 4)) == id2) result = true;
    }
}

// Length and count fields near 2^32 from the wire: `len + header` or
// `count * 8` wraps where size_t is 32 bits (ARMv7), so the checks must not
// add or multiply them. Each one is refused, not read past the packet.
TEST_F(ServerTest, WireLengthsThatWouldWrapASizeAreRefused) {
  {  // unencrypted message whose length is 2^32 - 16: the connection is closed
    MiniClient c;
    c.connect(server_->port(2));
    std::vector<uint8_t> p;
    put_u64(p, 0);
    put_u64(p, uint64_t(c.new_msg_id()));
    // In 32 bits, 0xfffffff0 plus the 20 bytes of header wraps to 4, which would pass for a length
    // that fits in the packet.
    put_u32(p, 0xfffffff0u);
    put_u32(p, 0x60469778);  // req_pq_multi, cut short
    c.send_frame(p);
    EXPECT_TRUE(c.closed_by_server());
  }
  auto c = client(2);
  {  // container whose first inner length sends the position back into its
     // own header, from where a second, well-formed entry ends the container
    int64_t box_id = c->new_msg_id();
    std::vector<uint8_t> box;
    put_u32(box, 0x73f1f8dc);
    put_u32(box, 2);
    put_u64(box, uint64_t(box_id - 4));  // entry 1 at 8: id, seq, length
    put_u32(box, 1);
    put_u32(box, 0xfffffff4u);  // 24 + this wraps to 12
    auto ping = tl::Object::make("ping");
    ping->set("ping_id", int64_t(5));
    auto body = enc(*ping);
    // A reader that wrapped to 12 would take the msg_id from 12, the seqno from 20 and this length
    // from 24. The ping at 28 would then fill the container exactly, and nothing else would look
    // wrong.
    put_u32(box, uint32_t(body.size()));  // entry 2's length, read at 24
    box.insert(box.end(), body.begin(), body.end());
    // Sent under the id drawn above, because entry 1 was built to lie just below it and the
    // refusal has to name it.
    c->send(box, false, box_id);
    bool refused = false;
    while (!refused)
      for (auto& m : c->recv()) {
        ASSERT_NE(m.id(), 0x347773c5u) << "a pong: the container was taken apart";
        if (m.id() == 0xa7eff811) {  // bad_msg_notification
          EXPECT_EQ(int64_t(get_u64(m.body.data() + 4)), box_id);
          // 64 is MTProto's code for an invalid container.
          EXPECT_EQ(int32_t(get_u32(m.body.data() + 16)), 64);
          refused = true;
        }
      }
  }
  {  // msgs_state_req claiming 2^29 ids and carrying none: no answer to it
    std::vector<uint8_t> req;
    put_u32(req, 0xda69fb52);  // msgs_state_req
    put_u32(req, 0x1cb5c415);  // vector
    // 2^29 ids of 8 bytes make 2^32, which wraps to 0 in 32 bits, so an empty list would seem long
    // enough.
    put_u32(req, 0x20000000u);
    c->send(req, false);
    // Silence can't be waited for, so a ping follows the request, and its pong ends the loop
    // below.
    auto ping = tl::Object::make("ping");
    ping->set("ping_id", int64_t(6));
    c->send(enc(*ping));
    bool pong = false;
    while (!pong)
      for (auto& m : c->recv()) {
        EXPECT_NE(m.id(), 0x04deb57du) << "msgs_state_info for a request with a false count";
        if (m.id() == 0x347773c5) pong = true;
      }
  }
  // The connection still serves calls.
  EXPECT_EQ(c->call(*tl::Object::make("help.getConfig")).error_code, 0);
}

TEST_F(ServerTest, DropAfterClosesTheConnectionWithoutAnswering) {
  auto c = client(2);
  // Counts from here: the first call is answered, and the second one closes the connection.
  server_->drop_after(2);
  EXPECT_EQ(c->call(*tl::Object::make("help.getConfig")).error_code, 0);
  c->send(enc(*tl::Object::make("help.getConfig")));
  EXPECT_TRUE(c->closed_by_server());
  // The call that closed the connection is not in the log, so it was not run.
  EXPECT_EQ(server_->count("help.getConfig"), 1u);
}

// Waits for a bad_msg_notification naming `id`; gives its code (0: none
// before the answer to `answer_of`, when that is given).
int32_t bad_msg_code(MiniClient& c, int64_t id, std::vector<InMsg>* seen = nullptr) {
  // Only the notification ends this loop. If the server falls silent instead, recv() throws after
  // 10 s and the test fails.
  for (;;)
    for (auto& m : c.recv()) {
      if (m.id() == 0xa7eff811 && int64_t(get_u64(m.body.data() + 4)) == id) return int32_t(get_u32(m.body.data() + 16));
      if (seen) seen->push_back(m);
    }
}

TEST_F(ServerTest, ClientMsgIdsThatDoNotGrowAreRefused) {
  // Within a session each client msg_id must be above every one taken
  // before: one that is not gets bad_msg_notification 16 and is not run.
  struct Case {
    const char* name;
    int64_t back;     // how far below the last msg_id taken (0: the same)
    bool container;   // the old msg_id travels inside a container with a new one
  } cases[] = {
      {"the same msg_id again", 0, false},
      {"a lower msg_id", 4 * 1000, false},
      {"a lower msg_id inside a container", 4 * 1000, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new client for each case brings a new session, so the ids taken in one case don't count in
    // the next.
    auto c = client(2);
    ASSERT_EQ(c->call(*tl::Object::make("help.getConfig")).error_code, 0);
    // Forgets the first call, so that the count checked below covers only what is sent from here
    // on.
    server_->clear_calls();
    int64_t last = c->new_msg_id();  // above everything sent so far
    int64_t taken = c->send(enc(*tl::Object::make("help.getConfig")), true, last);
    for (bool got = false; !got;)
      for (auto& m : c->recv()) got = got || (m.id() == 0xf35c6d01 && int64_t(get_u64(m.body.data() + 4)) == taken);
    auto q = enc(*tl::Object::make("help.getConfig"));
    // 4 * 1000 keeps the id divisible by 4 and puts it less than a microsecond back (4000 / 2^32
    // s), so it is refused for its order and not for its age.
    int64_t bad = taken - k.back;
    int64_t named = bad;
    if (k.container) {
      std::vector<uint8_t> box;
      put_u32(box, 0x73f1f8dc);
      put_u32(box, 2);
      // Drawn after the old id and before the container's own, so the old one alone breaks the
      // rule.
      int64_t fresh = c->new_msg_id();
      for (int64_t id : {bad, fresh}) {
        put_u64(box, uint64_t(id));
        put_u32(box, 5);
        put_u32(box, uint32_t(q.size()));
        box.insert(box.end(), q.begin(), q.end());
      }
      // The server refuses the container as a whole, so the notification names its msg_id and not
      // that of the old message inside.
      named = c->send(box, false, c->new_msg_id());
    } else {
      c->send(q, true, bad);
    }
    EXPECT_EQ(bad_msg_code(*c, named), 16);
    // For the container this also shows that the new message next to the old one was not run.
    EXPECT_EQ(server_->count("help.getConfig"), 1u);  // only the one taken
    // A msg_id above them all is taken again.
    EXPECT_EQ(c->call(*tl::Object::make("help.getConfig")).error_code, 0);
  }
}

TEST_F(ServerTest, RotatedSaltsAreRefusedWithTheNewOne) {
  auto c = client(2);
  ASSERT_EQ(c->call(*tl::Object::make("help.getConfig")).error_code, 0);
  int64_t old_salt = c->salt;
  // The counter covers the client's whole life, so the test compares it with its value before the
  // rotation.
  int bad = c->bad_salts;
  server_->rotate_salts();
  ASSERT_EQ(c->call(*tl::Object::make("help.getConfig")).error_code, 0);
  EXPECT_EQ(c->bad_salts, bad + 1);
  EXPECT_NE(c->salt, old_salt);
}

TEST_F(ServerTest, ForgottenSessionStartsAgainAndNeverAnswersWhatWasRunning) {
  auto c = client(2);
  ASSERT_EQ(c->call(*tl::Object::make("help.getConfig")).error_code, 0);
  EXPECT_EQ(c->sessions_created, 1);
  server_->set_latency("help.getConfig", std::chrono::milliseconds(300));
  int64_t running = c->send(enc(*tl::Object::make("help.getConfig")));
  for (;;) {  // the server has it once it is acknowledged
    bool acked = false;
    for (auto& m : c->recv()) acked = acked || m.id() == 0x62d6b459;
    if (acked) break;
  }
  server_->forget_sessions();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<InMsg> seen;
  Reply r = c->call(*get_users_self(), &seen);
  // The new session has not been initialised: its set-up went with the old one.
  EXPECT_EQ(r.error_message, "CONNECTION_NOT_INITED");
  int64_t first_msg_id = 0;
  for (auto& m : seen)
    if (m.id() == 0x9ec20908) first_msg_id = int64_t(get_u64(m.body.data() + 4));
  EXPECT_EQ(c->sessions_created, 2);
  EXPECT_GT(first_msg_id, running);
  // The running call is never answered, even after its latency.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  c->send(enc(*tl::Object::make("help.getConfig")));  // something to answer, so that recv() returns
  bool answered_running = false;
  for (bool done = false; !done;)
    for (auto& m : c->recv()) {
      if (m.id() != 0xf35c6d01) continue;
      if (int64_t(get_u64(m.body.data() + 4)) == running) answered_running = true;
      else done = true;
    }
  EXPECT_FALSE(answered_running);
}

TEST_F(ServerTest, MessagesSentUnaskedAndTheirAcknowledgements) {
  auto c = client(2);
  ASSERT_EQ(c->call(*tl::Object::make("help.getConfig")).error_code, 0);
  struct Case {
    FakeTelegram::Push what;
    uint32_t ctor;
    bool content;
  } cases[] = {
      {FakeTelegram::Push::Updates, 0x74ae4240, true},
      {FakeTelegram::Push::UpdateShort, 0x78d4dec1, true},
      {FakeTelegram::Push::MsgsStateReq, 0xda69fb52, true},
      {FakeTelegram::Push::FutureSalts, 0xae500895, false},
  };
  std::vector<int64_t> to_ack;
  for (const auto& k : cases) {
    server_->push(k.what);
    bool got = false;
    while (!got)
      for (auto& m : c->recv())
        if (m.id() == k.ctor) {
          got = true;
          // An odd seqno asks for an acknowledgement. The future salts ask for none, so theirs is
          // even and their msg_id is not collected.
          EXPECT_EQ(m.seqno % 2 == 1, k.content);
          if (k.content) to_ack.push_back(m.msg_id);
        }
  }
  // Four messages were pushed, but the count covers only the three that need an acknowledgement.
  EXPECT_EQ(server_->push_stats().sent, 3u);
  EXPECT_EQ(server_->push_stats().acked, 0u);
  std::vector<uint8_t> ack;
  put_u32(ack, 0x62d6b459);
  put_u32(ack, 0x1cb5c415);
  // Two of the three ids are acknowledged, so the count below shows that each is matched by its
  // msg_id and that one msgs_ack does not settle them all.
  put_u32(ack, uint32_t(to_ack.size() - 1));  // all but the last
  for (size_t i = 0; i + 1 < to_ack.size(); ++i) put_u64(ack, uint64_t(to_ack[i]));
  c->send(ack, false);
  ASSERT_EQ(c->call(*tl::Object::make("help.getConfig")).error_code, 0);  // the ack has been read
  EXPECT_EQ(server_->push_stats().acked, 2u);
}

TEST_F(ServerTest, KeysAndLoginsOutliveARestartWithAStateFile) {
  std::string path = ::testing::TempDir() + "fake_state_" + std::to_string(::getpid()) + ".json";
  // A file left by an earlier process with the same id would bring old keys into the first server.
  std::remove(path.c_str());
  auto fx = *parse_fixture(kFixture);
  auto first = std::make_unique<FakeTelegram>(io_.get_executor(), fx, FakeTelegram::test_key());
  ASSERT_FALSE(first->keep_state_in(path).is_error());
  ASSERT_FALSE(first->start().is_error());
  // The first server chose its own port. The later ones are told to use it, so they stand in the
  // same place for a client.
  std::map<int32_t, uint16_t> ports{{2, first->port(2)}};
  MiniClient c;
  c.connect(first->port(2));
  c.handshake(2, FakeTelegram::test_key().public_key());
  ASSERT_EQ(login_code(c, "15550003333", "33333").error_code, 0);
  first->stop();
  // The server's handlers run on the other thread, so the stop gets time to take effect before the
  // next server binds the same port.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // A new server on the same port and state file: the key and its login are known.
  auto second = std::make_unique<FakeTelegram>(io_.get_executor(), fx, FakeTelegram::test_key());
  ASSERT_FALSE(second->keep_state_in(path).is_error());
  ASSERT_FALSE(second->start("127.0.0.1", ports).is_error());
  // Checked before any client connects, so the login can only come from the state file.
  EXPECT_EQ(second->authorized_user(2, crypto::auth_key_id(c.key)), 300);
  MiniClient again;
  again.connect(second->port(2));
  again.key = c.key;
  again.salt = c.salt;
  // Another session under the old key: the login belongs to the key, so the call must work all the
  // same.
  again.session_id = c.session_id + 1;
  Reply r = again.call(*get_users_self());
  EXPECT_EQ(r.error_code, 0) << r.error_message;
  second->stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Without the state file the key is unknown: transport error -404.
  auto third = std::make_unique<FakeTelegram>(io_.get_executor(), fx, FakeTelegram::test_key());
  ASSERT_FALSE(third->start("127.0.0.1", ports).is_error());
  MiniClient lost;
  lost.connect(third->port(2));
  lost.key = c.key;
  lost.session_id = 7;
  // recv() turns the 4-byte error frame into the runtime_error expected here.
  EXPECT_THROW(lost.call(*get_users_self()), std::runtime_error);
  third->stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::remove(path.c_str());
}

}  // namespace
}  // namespace zof::fake
