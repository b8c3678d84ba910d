// The typed encoders of tl/requests.h write the bytes the schema-driven
// encoder writes for the same request object: flag words from the optional
// fields set, nested objects, vectors, and a wrapper around its query's bytes.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tl/requests.h"
#include "tl/tl.h"
#include "tl_test_util.h"

namespace zof::tl {
namespace {

using testing::hex;

template <class R>
std::vector<uint8_t> typed(const R& r) {
  Writer w;
  Error e = r.encode(w);
  EXPECT_FALSE(e.is_error()) << e.text();
  EXPECT_LE(w.buffer().size(), r.size_hint() + 16) << R::kName << ": the size hint is far off";
  return w.take();
}

std::vector<uint8_t> dynamic(const std::shared_ptr<Object>& o) {
  auto b = encode(*o);
  EXPECT_TRUE(b.ok()) << b.error().text();
  return b.ok() ? *b : std::vector<uint8_t>{};
}

ObjPtr input_channel(int64_t id, int64_t hash) {
  auto p = Object::make("inputPeerChannel");
  p->set("channel_id", id);
  p->set("access_hash", hash);
  return p;
}

TEST(Requests, WriteTheBytesOfTheSchemaEncoder) {
  const std::vector<uint8_t> A(256, 0xa5), M1(32, 0x5a);
  struct Case {
    std::string name;
    std::function<std::vector<uint8_t>()> typed, dynamic;
  };
  const std::vector<Case> cases = {
      {"messages.search, optional fields unset",
       [] {
         return typed(req::messages_search{.peer = {.channel_id = 7, .access_hash = -9}, .q = "http", .limit = 100});
       },
       [] {
         auto o = Object::make("messages.search");
         o->set("peer", input_channel(7, -9)).set("q", "http").set("filter", ObjPtr(Object::make("inputMessagesFilterEmpty")));
         for (const char* f : {"min_date", "max_date", "offset_id", "add_offset", "max_id", "min_id"}) o->set(f, int32_t{0});
         o->set("limit", int32_t{100}).set("hash", int64_t{0});
         return dynamic(o);
       }},
      {"messages.search, optional fields set",
       [] {
         return typed(req::messages_search{.peer = {.channel_id = 1, .access_hash = 2},
                                           .q = std::string(300, 'q'),
                                           .from_id = req::inputPeerChannel{.channel_id = 3, .access_hash = 4},
                                           .top_msg_id = 5,
                                           .max_id = 6,
                                           .hash = 7});
       },
       [] {
         auto o = Object::make("messages.search");
         o->set("peer", input_channel(1, 2)).set("q", std::string(300, 'q')).set("from_id", input_channel(3, 4));
         o->set("top_msg_id", int32_t{5}).set("filter", ObjPtr(Object::make("inputMessagesFilterEmpty")));
         for (const char* f : {"min_date", "max_date", "offset_id", "add_offset", "limit", "min_id"}) o->set(f, int32_t{0});
         o->set("max_id", int32_t{6}).set("hash", int64_t{7});
         return dynamic(o);
       }},
      {"users.getUsers, a vector of objects",
       [] {
         req::users_getUsers r;
         r.id.resize(2);
         return typed(r);
       },
       [] {
         auto o = Object::make("users.getUsers");
         o->set("id", Vector{ObjPtr(Object::make("inputUserSelf")), ObjPtr(Object::make("inputUserSelf"))});
         return dynamic(o);
       }},
      {"auth.sendCode with true flags and a shared bit set",
       [] {
         return typed(req::auth_sendCode{.phone_number = "+1555",
                                         .api_id = 42,
                                         .api_hash = "h",
                                         .settings = {.allow_flashcall = true, .unknown_number = true,
                                                      .token = "t", .app_sandbox = false}});
       },
       [] {
         auto s = Object::make("codeSettings");
         s->set("allow_flashcall", true).set("unknown_number", true).set("token", "t").set("app_sandbox", false);
         auto o = Object::make("auth.sendCode");
         o->set("phone_number", "+1555").set("api_id", int32_t{42}).set("api_hash", "h").set("settings", ObjPtr(s));
         return dynamic(o);
       }},
      {"auth.checkPassword with bytes",
       [&] { return typed(req::auth_checkPassword{.password = {.srp_id = -1, .A = A, .M1 = M1}}); },
       [&] {
         auto c = Object::make("inputCheckPasswordSRP");
         c->set("srp_id", int64_t{-1}).set("A", std::string(A.begin(), A.end())).set("M1", std::string(M1.begin(), M1.end()));
         auto o = Object::make("auth.checkPassword");
         o->set("password", ObjPtr(c));
         return dynamic(o);
       }},
      {"wrappers around their query's bytes",
       [] {
         const auto config = typed(req::help_getConfig{});
         const auto init = typed(req::initConnection{.api_id = 1, .device_model = "d", .system_version = "s",
                                                     .app_version = "a", .system_lang_code = "en",
                                                     .lang_pack = "", .lang_code = "en", .query = config});
         const auto layer = typed(req::invokeWithLayer{.layer = kLayer, .query = init});
         return typed(req::invokeWithoutUpdates{.query = layer});
       },
       [] {
         auto init = Object::make("initConnection");
         init->set("api_id", int32_t{1}).set("device_model", "d").set("system_version", "s").set("app_version", "a");
         init->set("system_lang_code", "en").set("lang_pack", "").set("lang_code", "en");
         init->set("query", ObjPtr(Object::make("help.getConfig")));
         auto layer = Object::make("invokeWithLayer");
         layer->set("layer", kLayer).set("query", ObjPtr(init));
         auto outer = Object::make("invokeWithoutUpdates");
         outer->set("query", ObjPtr(layer));
         return dynamic(outer);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.typed()), hex(c.dynamic()));
  }
}

TEST(Requests, RefuseWhatHasNoTlForm) {
  Writer w;
  const std::string huge(size_t{1} << 24, 'x');
  EXPECT_EQ(req::contacts_resolveUsername{.username = huge}.encode(w).text(),
            "contacts.resolveUsername.username: string of 16777216 bytes is too long");
  // Two fields under one flag bit go together.
  EXPECT_EQ(req::codeSettings{.token = "t"}.encode(w).text(), "codeSettings: token and app_sandbox go together");
}

}  // namespace
}  // namespace zof::tl
