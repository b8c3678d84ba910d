// The client's session store over session.json: what a store writes from a
// session and its config, what a load gives back, and the error texts the
// client wraps.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "crypto/crypto.h"
#include "session/session_store.h"

namespace zof::session {
namespace {

namespace fs = std::filesystem;

// Optional fields are set only when they apply: ipv6 stays absent rather than false, and secret is
// absent for nullopt. The stored text must then show "Ipv6":false and "Secret":null for them.
tl::ObjPtr dcOption(int32_t id, std::string ip, int32_t port, bool ipv6, std::optional<std::string> secret) {
  auto o = tl::Object::make("dcOption");
  if (ipv6) o->set("ipv6", true);
  o->set("static", true);
  o->set("id", id);
  o->set("ip_address", std::move(ip));
  o->set("port", port);
  if (secret) o->set("secret", *secret);
  return o;
}

// A config as a connection would have decoded it (flag words included).
tl::ObjPtr decoded_config() {
  auto c = tl::Object::make("config");
  // Gives each plain int field that hangs on no flag a value of zero. It has to run before the
  // sets below, or it would put date, expires and this_dc back to 0.
  for (auto& f : c->combinator().fields)
    if (f.flag_field < 0 && f.type_text == "int") c->set(f.name, int32_t{0});
  c->set("blocked_mode", true);
  c->set("date", int32_t{1700000000});
  c->set("expires", int32_t{1700003600});
  c->set("test_mode", false);
  c->set("this_dc", int32_t{4});
  // The two entries differ in each optional part: one is IPv4 without a secret, the other IPv6
  // with a two-byte secret, 01 fe, which is "Af4=" in base64.
  c->set("dc_options", tl::Vector{tl::Value(dcOption(1, "127.0.0.1", 4001, false, std::nullopt)),
                                  tl::Value(dcOption(4, "::1", 4004, true, std::string("\x01\xfe", 2)))});
  c->set("dc_txt_domain_name", std::string("apv3.stel.com"));
  c->set("tmp_sessions", int32_t{3});
  c->set("webfile_dc_id", int32_t{4});
  c->set("me_url_prefix", std::string("https://t.me/"));
  // The trip through bytes is what fills in the flag words; the objects built above never set
  // them, yet the stored text is expected to carry them as "Flags".
  auto bytes = tl::encode(*c);
  EXPECT_TRUE(bytes.ok()) << bytes.error().text();
  auto back = tl::decode_object(*bytes);
  EXPECT_TRUE(back.ok()) << back.error().text();
  return *back;
}

// Each test gets a fresh directory, so no session.json exists until the test calls write() or a
// store creates it.
class JsonSessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zof-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/session.json";
  }
  // Removal is recursive, which also covers the test that puts a directory where the file belongs.
  void TearDown() override { fs::remove_all(dir_); }
  std::string read() {
    std::ifstream f(path_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and
  // closed before a store opens the file. Former content is truncated.
  void write(const std::string& s) { std::ofstream(path_, std::ios::binary) << s; }

  // Key bytes run 255, 254, down to 0, and the id is computed from them. Only the salt varies
  // between calls, so tests can tell stores apart by salt and compare keys with any other session.
  static mtproto::StoredSession session(int64_t salt) {
    mtproto::StoredSession s;
    s.dc = 4;
    for (size_t i = 0; i < s.auth_key.size(); ++i) s.auth_key[i] = static_cast<uint8_t>(255 - i);
    s.auth_key_id = crypto::auth_key_id_bytes(s.auth_key);
    s.salt = salt;
    return s;
  }

  std::string dir_, path_;
};

// For plain TEST bodies, which have no fixture: session() is protected, so a local derived struct
// reaches it. The struct is never instantiated; only its static function is called.
mtproto::StoredSession JsonSessionStoreTest_session(int64_t salt) {
  struct Access : JsonSessionStoreTest {
    static mtproto::StoredSession make(int64_t s) { return session(s); }
  };
  return Access::make(salt);
}

TEST_F(JsonSessionStoreTest, StoreWritesTheDocumentFromSessionAndConfig) {
  JsonSessionStore store(path_);
  // This is -1152921504606846977, one past a power of two and too wide for a double, so a salt
  // written by way of floating point would come out rounded.
  auto s = session(-(int64_t{1} << 60) - 1);
  ASSERT_FALSE(store.store(s, *decoded_config()).is_error());
  std::string key = base64::encode(std::span<const uint8_t>(s.auth_key));
  std::string id = base64::encode(std::span<const uint8_t>(s.auth_key_id));
  // Bits 0, 4 and 10 stand for ipv6, static and secret: 1 + 16 + 1024 = 1041. The first option has
  // only static, hence 16.
  uint32_t flags_v6 = (1u << 0) | (1u << 4) | (1u << 10);
  // The whole text is compared, so key order and the lack of white space count too. Addr is empty
  // because there was no earlier file, and me_url_prefix, though set in the config, does not
  // appear.
  EXPECT_EQ(read(),
            R"({"Version":1,"Data":{"Config":{"BlockedMode":true,"ForceTryIpv6":false,"Date":1700000000,)"
            R"("Expires":1700003600,"TestMode":false,"ThisDC":4,"DCOptions":[)"
            R"({"Flags":16,"Ipv6":false,"MediaOnly":false,"TCPObfuscatedOnly":false,"CDN":false,"Static":true,)"
            R"("ThisPortOnly":false,"ID":1,"IPAddress":"127.0.0.1","Port":4001,"Secret":null},)"
            R"({"Flags":)" + std::to_string(flags_v6) +
                R"(,"Ipv6":true,"MediaOnly":false,"TCPObfuscatedOnly":false,"CDN":false,"Static":true,)"
                R"("ThisPortOnly":false,"ID":4,"IPAddress":"::1","Port":4004,"Secret":"Af4="}],)"
                R"("DCTxtDomainName":"apv3.stel.com","TmpSessions":3,"WebfileDCID":4},"DC":4,"Addr":"",)"
                R"("AuthKey":")" + key + R"(","AuthKeyID":")" + id + R"(","Salt":-1152921504606846977}})");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must be
  // exactly read and write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(JsonSessionStoreTest, LoadGivesBackWhatWasStored) {
  JsonSessionStore store(path_);
  // 9007199254740993 is the first positive integer a double cannot hold; parsed as one it would
  // come back ending in 992.
  auto s = session((int64_t{1} << 53) + 1);
  ASSERT_FALSE(store.store(s, *decoded_config()).is_error());
  auto got = store.load();
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->dc, 4);
  EXPECT_EQ((*got)->auth_key, s.auth_key);
  EXPECT_EQ((*got)->auth_key_id, s.auth_key_id);
  EXPECT_EQ((*got)->salt, s.salt);
}

TEST_F(JsonSessionStoreTest, AddrIsKeptThroughStores) {
  write(R"({"Version":1,"Data":{"Addr":"10.0.0.1:443","DC":2}})");
  JsonSessionStore store(path_);
  ASSERT_FALSE(store.store(session(1), *decoded_config()).is_error());
  // The second store reads a file the first one wrote, so the address has to survive being
  // rewritten as well as being read from the original text.
  ASSERT_FALSE(store.store(session(2), *decoded_config()).is_error());
  EXPECT_NE(read().find(R"("DC":4,"Addr":"10.0.0.1:443","AuthKey")"), std::string::npos) << read();
}

// A three-byte key is filled up with zeros to 256 bytes, and a ten-byte id keeps its first eight,
// "01234567". A DC of 0 and a negative salt still count as a session.
TEST_F(JsonSessionStoreTest, ShortAndLongKeysArePaddedOrCut) {
  std::string short_key = base64::encode(std::string_view("\x01\x02\x03", 3));
  std::string long_id = base64::encode(std::string_view("0123456789", 10));
  write(R"({"Version":1,"Data":{"DC":0,"AuthKey":")" + short_key + R"(","AuthKeyID":")" + long_id +
        R"(","Salt":-3}})");
  JsonSessionStore store(path_);
  auto got = store.load();
  ASSERT_TRUE(got.ok() && got->has_value());
  std::array<uint8_t, 256> key{};
  key[0] = 1, key[1] = 2, key[2] = 3;
  EXPECT_EQ((*got)->auth_key, key);
  std::array<uint8_t, 8> id;
  std::copy_n("01234567", 8, id.begin());
  EXPECT_EQ((*got)->auth_key_id, id);
  EXPECT_EQ((*got)->dc, 0);
  EXPECT_EQ((*got)->salt, -3);
}

TEST_F(JsonSessionStoreTest, LoadOutcomesAndTheirTexts) {
  JsonSessionStore store(path_);
  auto got = store.load();  // missing
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());

  // Another version reads as no session, the same outcome as a missing file, and not as an error.
  write(R"({"Version":2})");
  got = store.load();
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());

  write(" ");
  got = store.load();
  ASSERT_FALSE(got.ok());
  // rfind with position 0 tests for a prefix; the parser's own wording after it is left open.
  EXPECT_EQ(got.error().text().rfind("unmarshal: ", 0), 0u) << got.error().text();

  // The file has to go first, since a directory cannot be created over it. Opening a directory for
  // reading succeeds and the read itself fails, which is why the text names "read".
  fs::remove(path_);
  fs::create_directory(path_);
  got = store.load();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "load: read: Is a directory");
}

TEST_F(JsonSessionStoreTest, StoreOverABadFileWritesNothing) {
  // Valid JSON, but Salt has the wrong type. A store loads the old file first, so its failure
  // carries "load: " in front of "unmarshal: ", and the old bytes must stay as they were.
  write(R"({"Version":1,"Data":{"Salt":"x"}})");
  JsonSessionStore store(path_);
  Error err = store.store(session(1), *decoded_config());
  ASSERT_TRUE(err.is_error());
  EXPECT_EQ(err.text().rfind("load: unmarshal: ", 0), 0u) << err.text();
  EXPECT_EQ(read(), R"({"Version":1,"Data":{"Salt":"x"}})");
}

// ---- stores off the caller's thread ----------------------------------------------------

// Records the salts it is given to store, and on which thread.
struct RecordingStore : mtproto::SessionStore {
  // Guards both vectors, which the worker fills while the test thread may look at them.
  std::mutex mu;
  std::vector<int64_t> salts;
  std::vector<std::thread::id> threads;
  Result<std::optional<mtproto::StoredSession>> load() override { return std::optional<mtproto::StoredSession>(); }
  Error store(const mtproto::StoredSession& s, const tl::Object& config) override {
    std::lock_guard lock(mu);
    EXPECT_EQ(config.i32("this_dc"), 4);
    salts.push_back(s.salt);
    threads.push_back(std::this_thread::get_id());
    return {};
  }
};

TEST(BackgroundSessionStore, StoresRunOnTheWorkerInOrder) {
  auto inner = std::make_shared<RecordingStore>();
  auto worker = std::make_shared<SerialWorker>();
  BackgroundSessionStore store(inner, worker);
  // The worker is held up (a slow disk): store() must not wait for it.
  std::promise<void> disk;
  // share() makes the captured future copyable, and the lambda with it; a plain std::future can
  // only be moved.
  worker->post([f = disk.get_future().share()] { f.wait(); });
  std::vector<int64_t> want;
  for (int64_t salt = 1; salt <= 50; ++salt) {
    EXPECT_FALSE(store.store(JsonSessionStoreTest_session(salt), *decoded_config()).is_error());  // config dies here
    want.push_back(salt);
  }
  {
    // The lock is confined to this block: held across drain(), it would block the worker inside
    // RecordingStore::store and neither side could go on.
    std::lock_guard lock(inner->mu);
    EXPECT_TRUE(inner->salts.empty());  // nothing was done on the caller's thread
  }
  // Must come before drain(), which would otherwise wait behind a job that never ends.
  disk.set_value();
  store.drain();
  std::lock_guard lock(inner->mu);
  // Equality with 1 to 50 shows that no store was dropped, merged or reordered.
  EXPECT_EQ(inner->salts, want);
  for (auto id : inner->threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(JsonSessionStoreTest, BackgroundStoresReachTheFileAndALoadWaitsForThem) {
  write(R"({"Version":1,"Data":{"Addr":"kept","DC":2}})");
  BackgroundSessionStore store(std::make_shared<JsonSessionStore>(path_));
  for (int64_t salt = 1; salt <= 20; ++salt) ASSERT_FALSE(store.store(session(salt), *decoded_config()).is_error());
  // No drain() here: load() itself has to wait for the queued stores, so it sees salt 20, the last
  // one.
  auto got = store.load();  // after every store made before it
  ASSERT_TRUE(got.ok() && got->has_value()) << (got.ok() ? "not found" : got.error().text());
  EXPECT_EQ((*got)->salt, 20);
  EXPECT_EQ((*got)->auth_key, session(1).auth_key);
  EXPECT_NE(read().find(R"("DC":4,"Addr":"kept")"), std::string::npos) << read();
}

}  // namespace
}  // namespace zof::session
