// The client's rules for calls, without sockets: which errors move the account
// or end the run, the answer type of wrapped queries, the bytes of the init
// request, and the data centre addresses read from a config.
#include "mtproto/rpc_policy.h"
#include "mtproto/api.h"

#include <gtest/gtest.h>

namespace zof::mtproto {
namespace {

using tl::ObjPtr;

// A request object as it goes on the wire: encoded as the client's callers
// encode it, then wrapped.
Result<std::vector<uint8_t>> encode_call(const ObjPtr& request) {
  auto call = encode_request(*request);
  if (!call) return call.error();
  return mtproto::encode_call(std::move(call->bytes));
}

// The limit is exclusive: with kMaxMigrations - 1 moves behind it a call may still move, with
// kMaxMigrations it may not. Code and text must both fit. 303 alone is not enough, since
// FILE_MIGRATE_3 and STATS_MIGRATE_2 carry it too, and the number must follow a known prefix, so
// MIGRATE_ME_4 gives no target.
TEST(RpcPolicy, MigrationFollowsOnlyAccountMovesAndStopsAtTheLimit) {
  struct Case {
    int32_t code;
    const char* message;
    int migrations;
    std::optional<int32_t> target;
  };
  const Case cases[] = {
      {303, "PHONE_MIGRATE_4", 0, 4},
      {303, "USER_MIGRATE_2", 0, 2},
      {303, "NETWORK_MIGRATE_1", kMaxMigrations - 1, 1},
      {303, "USER_MIGRATE_2", kMaxMigrations, std::nullopt},  // the call has moved enough
      {303, "FILE_MIGRATE_3", 0, std::nullopt},               // one call's matter
      {303, "STATS_MIGRATE_2", 0, std::nullopt},
      {303, "PHONE_MIGRATE_0", 0, std::nullopt},              // no data centre 0
      {303, "PHONE_MIGRATE", 0, std::nullopt},                // no number at all
      {420, "FLOOD_WAIT_5", 0, std::nullopt},
      {400, "MIGRATE_ME_4", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // The error is wrapped first, so migration_target has to find the code and message beneath
    // added context instead of matching the outermost text.
    Error e = Error::rpc(c.code, c.message).wrap("call");
    EXPECT_EQ(migration_target(e, c.migrations), c.target) << c.message << " after " << c.migrations;
  }
  EXPECT_EQ(migration_target(Error::msg("PHONE_MIGRATE_4"), 0), std::nullopt);  // not Telegram's answer
  EXPECT_EQ(migration_target(Error{}, 0), std::nullopt);
}

// What decides is the kind of error, not its words: AUTH_KEY_UNREGISTERED is permanent as an rpc
// answer with code 401 and not permanent as a plain message. For 406 the table pins down only
// AUTH_KEY_DUPLICATED. A false positive here would end the run over something that passes, such as
// a flood wait or a timeout.
TEST(RpcPolicy, OnlyAKeyOrSessionTheServerRejectsEndsTheRun) {
  struct Case {
    Error error;
    bool permanent;
  };
  const Case cases[] = {
      {Error::rpc(401, "AUTH_KEY_UNREGISTERED"), true},
      {Error::rpc(401, "SESSION_REVOKED"), true},  // any 401
      {Error::rpc(406, "AUTH_KEY_DUPLICATED"), true},
      {Error::rpc(401, "SESSION_EXPIRED").wrap("init"), true},
      {Error::rpc(500, "INTERNAL"), false},
      {Error::rpc(420, "FLOOD_WAIT_3"), false},
      {Error::rpc(303, "USER_MIGRATE_2"), false},
      {Error::msg("AUTH_KEY_UNREGISTERED"), false},  // a text, not an answer
      {Error::deadline_exceeded(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_permanent_init_error(c.error), c.permanent) << c.error.text();
}

TEST(RpcPolicy, SessionEndedOnlyByTheFive401sAboutTheSession) {
  struct Case {
    Error error;
    bool ended;
    bool init_again;
  };
  const Case cases[] = {
      {Error::rpc(401, "AUTH_KEY_UNREGISTERED"), true, false},
      {Error::rpc(401, "SESSION_REVOKED").wrap("search"), true, false},
      {Error::rpc(401, "SESSION_EXPIRED"), true, false},
      {Error::rpc(401, "USER_DEACTIVATED"), true, false},
      {Error::rpc(401, "USER_DEACTIVATED_BAN"), true, false},
      // Other 401s are about the login in progress, not the session.
      {Error::rpc(401, "SESSION_PASSWORD_NEEDED"), false, false},
      {Error::rpc(401, "PASSWORD_HASH_INVALID"), false, false},
      {Error::rpc(401, "AUTH_KEY_PERM_EMPTY"), false, false},
      {Error::rpc(400, "SESSION_REVOKED"), false, false},  // the type alone is not enough
      {Error::rpc(403, "CHANNEL_PRIVATE"), false, false},
      {Error::rpc(420, "FLOOD_WAIT_30"), false, false},
      {Error::rpc(400, "USERNAME_INVALID"), false, false},
      {Error::msg("rpc error code 401: SESSION_REVOKED"), false, false},  // a text, not an answer
      {Error::rpc(400, "CONNECTION_NOT_INITED"), false, true},
      {Error::rpc(400, "CONNECTION_LAYER_INVALID").wrap("call"), false, true},
      {Error::rpc(400, "CONNECTION_API_ID_INVALID"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_session_ended(c.error), c.ended) << c.error.text();
    EXPECT_EQ(needs_init_again(c.error), c.init_again) << c.error.text();
  }
}

// Sets `query` and nothing else. That is enough for invokeWithoutUpdates; a wrapper with more
// required fields, such as invokeWithLayer with its layer, would need them set before it could be
// encoded.
ObjPtr wrap(const char* wrapper, ObjPtr query) {
  auto o = tl::Object::make(wrapper);
  o->set("query", query);
  return o;
}

// The lookup has to descend through any depth of wrapping: two invokeWithoutUpdates around
// help.getConfig still give "Config". The requests are never encoded here, so messages.search can
// stay without its required fields.
TEST(RpcPolicy, WrappersAnswerWithTheTypeOfTheQueryTheyCarry) {
  auto get_config = ObjPtr(tl::Object::make("help.getConfig"));
  auto search = ObjPtr(tl::Object::make("messages.search"));
  struct Case {
    ObjPtr request;
    const char* type;
  };
  const Case cases[] = {
      {get_config, "Config"},
      {search, "messages.Messages"},
      {wrap("invokeWithoutUpdates", search), "messages.Messages"},
      {wrap("invokeWithoutUpdates", wrap("invokeWithoutUpdates", get_config)), "Config"},
      {ObjPtr(tl::Object::make("invokeWithoutUpdates")), "X"},  // nothing inside: the generic type
  };
  for (const auto& c : cases) EXPECT_EQ(result_type_of(*c.request), c.type) << c.request->name();
}

// Unwraps the `query` fields from the outside in, giving each level's name.
std::vector<std::string> chain(const ObjPtr& outer) {
  std::vector<std::string> names;
  // The walk uses plain pointers into the tree that `outer` owns; the names are copied out, so the
  // result may outlive it.
  for (const tl::Object* o = outer.get(); o;) {
    names.emplace_back(o->name());
    // The innermost call has no `query` field, so its index is negative and the loop ends after
    // its name was added. help.getConfig is therefore the last entry of an init request's chain.
    o = o->combinator().field_index("query") < 0 ? nullptr : o->obj("query");
  }
  return names;
}

TEST(RpcPolicy, InitRequestCarriesTheDeviceFieldsAndTheLayer) {
  ClientConfig cfg;
  cfg.api_id = 12345;
  cfg.device_model = "box";
  cfg.system_version = "linux 6";
  cfg.app_version = "1.2";
  cfg.lang_code = "de";
  auto bytes = init_request(cfg);
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  auto outer = tl::decode_object(*bytes);
  ASSERT_TRUE(outer.ok()) << outer.error().text();
  EXPECT_EQ(chain(*outer), (std::vector<std::string>{"invokeWithoutUpdates", "invokeWithLayer", "initConnection",
                                                     "invokeWithoutUpdates", "help.getConfig"}));
  const tl::Object* layer = (*outer)->obj("query");
  EXPECT_EQ(layer->i32("layer"), tl::kLayer);
  const tl::Object* init = layer->obj("query");
  EXPECT_EQ(init->i32("api_id"), 12345);
  EXPECT_EQ(init->str("device_model"), "box");
  EXPECT_EQ(init->str("system_version"), "linux 6");
  EXPECT_EQ(init->str("app_version"), "1.2");
  EXPECT_EQ(init->str("system_lang_code"), "en");
  EXPECT_EQ(init->str("lang_code"), "de");
  // The set-up any query can carry is the same request up to its query.
  auto prefix = init_prefix(cfg);
  ASSERT_TRUE(prefix.ok());
  auto get_config = encode_call(tl::Object::make("help.getConfig"));
  prefix->insert(prefix->end(), get_config->begin(), get_config->end());
  EXPECT_EQ(*prefix, *bytes);
}

TEST(RpcPolicy, CallsGoOutWithoutUpdates) {
  auto req = tl::Object::make("contacts.resolveUsername");
  req->set("username", "durov");
  auto bytes = encode_call(req);
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  auto outer = tl::decode_object(*bytes);
  ASSERT_TRUE(outer.ok()) << outer.error().text();
  EXPECT_EQ(chain(*outer), (std::vector<std::string>{"invokeWithoutUpdates", "contacts.resolveUsername"}));
  EXPECT_EQ((*outer)->obj("query")->str("username"), "durov");

  // A call given as its bytes goes out exactly as the same call given as an object.
  auto plain = tl::encode(*req);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(mtproto::encode_call(std::move(*plain)), *bytes);

  // A query missing a required field is refused with its name.
  auto bad = encode_call(tl::Object::make("messages.search"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("encode messages.search: ", 0), 0u) << bad.error().text();
}

// `flag` names the boolean field to set, such as "ipv6"; with null the option stays plain, the
// only kind dc_address may use.
ObjPtr dc_option(int32_t id, const char* ip, int32_t port, const char* flag = nullptr) {
  auto o = tl::Object::make("dcOption");
  if (flag) o->set(flag, true);
  o->set("id", id);
  o->set("ip_address", ip);
  o->set("port", port);
  return o;
}

// A config with every required field, `dc_options` as given.
std::shared_ptr<tl::Object> config_with(tl::Vector options, int32_t this_dc) {
  auto c = tl::Object::make("config");
  c->set("date", int32_t{1}).set("expires", int32_t{2}).set("test_mode", false).set("this_dc", this_dc);
  c->set("dc_options", std::move(options)).set("dc_txt_domain_name", "d").set("me_url_prefix", "https://t.me/");
  for (const char* f : {"chat_size_max", "megagroup_size_max", "forwarded_count_max", "online_update_period_ms",
                        "offline_blur_timeout_ms", "offline_idle_timeout_ms", "online_cloud_timeout_ms",
                        "notify_cloud_delay_ms", "notify_default_delay_ms", "push_chat_period_ms", "push_chat_limit",
                        "edit_time_limit", "revoke_time_limit", "revoke_pm_time_limit", "rating_e_decay",
                        "stickers_recent_limit", "channels_read_media_period", "call_receive_timeout_ms",
                        "call_ring_timeout_ms", "call_connect_timeout_ms", "call_packet_timeout_ms",
                        "caption_length_max", "message_length_max", "webfile_dc_id"})
    c->set(f, int32_t{1});
  return c;
}

// The first IPv4 address of `dc` for the plain transport, as "host:port".
std::optional<std::string> first_ipv4(const tl::Object* config, int32_t dc, const std::map<int32_t, std::string>& fallback) {
  for (const auto& a : dc_addresses(config, dc, fallback, {}, false))
    if (!a.ipv6) return a.host + ":" + std::to_string(a.port);
  return std::nullopt;
}

TEST(RpcPolicy, DataCentreAddressesComeFromPlainIpv4OptionsThenTheFallback) {
  tl::Vector options{dc_option(2, "::1", 1, "ipv6"),         dc_option(2, "10.0.0.1", 1, "media_only"),
                     dc_option(2, "10.0.0.2", 1, "cdn"),      dc_option(2, "10.0.0.3", 1, "tcpo_only"),
                     dc_option(2, "10.0.0.9", 443),           dc_option(2, "10.0.0.10", 80),
                     dc_option(4, "10.0.0.4", 1, "media_only")};
  auto config = config_with(options, 2);
  const std::map<int32_t, std::string> fallback{{3, "127.0.0.1:3"}, {4, "127.0.0.1:4"}};
  struct Case {
    const tl::Object* config;
    int32_t dc;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {config.get(), 2, "10.0.0.9:443"},   // the first usable option
      {config.get(), 3, "127.0.0.1:3"},    // not in the config
      {config.get(), 4, "127.0.0.1:4"},    // only an option that must not be used
      {config.get(), 5, std::nullopt},
      {nullptr, 2, std::nullopt},          // no config yet, no fallback
      {nullptr, 3, "127.0.0.1:3"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_ipv4(c.config, c.dc, fallback), c.address) << "DC " << c.dc;
}

ObjPtr dc_option_flags(int32_t id, const char* ip, std::initializer_list<const char*> flags,
                       const char* secret = nullptr) {
  auto o = tl::Object::make("dcOption");
  for (const char* f : flags) o->set(f, true);
  o->set("id", id);
  o->set("ip_address", ip);
  o->set("port", int32_t{443});
  if (secret) o->set("secret", std::string(secret));
  return o;
}

TEST(RpcPolicy, EveryAddressOfADataCentreNonStaticFirst) {
  auto with_secret = dc_option_flags(2, "10.0.0.8", {"tcpo_only"}, "kkkkkkkkkkkkkkkk");
  tl::Vector options{dc_option_flags(2, "10.0.0.1", {"static"}),     dc_option_flags(2, "10.0.0.2", {}),
                     dc_option_flags(2, "::2", {"ipv6", "static"}),  dc_option_flags(2, "::3", {"ipv6"}),
                     dc_option_flags(2, "10.0.0.4", {"tcpo_only"}),  dc_option_flags(2, "10.0.0.5", {"media_only"}),
                     dc_option_flags(2, "10.0.0.6", {"cdn"}),        with_secret,
                     dc_option_flags(3, "10.0.0.7", {})};
  auto config = config_with(options, 2);
  auto hosts = [](const std::vector<DcAddress>& all) {
    std::vector<std::string> out;
    for (const auto& a : all) out.push_back(a.host);
    return out;
  };
  EXPECT_EQ(hosts(dc_addresses(config.get(), 2, {}, {}, false)), (std::vector<std::string>{"10.0.0.2", "::3", "10.0.0.1", "::2"}));
  EXPECT_EQ(hosts(dc_addresses(config.get(), 2, {}, {}, true)),
            (std::vector<std::string>{"10.0.0.2", "::3", "10.0.0.4", "10.0.0.1", "::2"}));
  // A data centre the config does not list: the built-in table and its further addresses.
  const std::map<int32_t, std::string> fallback{{5, "1.1.1.5:443"}};
  const std::map<int32_t, std::vector<std::string>> more{{5, {"1.1.1.6:443", "[2001:db8::5]:443"}}};
  auto five = dc_addresses(config.get(), 5, fallback, more, false);
  ASSERT_EQ(five.size(), 3u);
  EXPECT_EQ(hosts(five), (std::vector<std::string>{"1.1.1.5", "1.1.1.6", "2001:db8::5"}));
  EXPECT_TRUE(five[2].ipv6);
  EXPECT_EQ(five[2].port, 443);
}

// The addresses tried, connection after connection, when every one fails.
std::vector<std::string> tries(AddressRotation& r, const std::vector<DcAddress>& all, bool prefer_v6, bool route, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    auto a = r.pick(all, prefer_v6, route && r.ipv4_exhausted());
    out.push_back(a ? a->host : "-");
    r.failed();
  }
  return out;
}

TEST(AddressRotation, NextAddressAfterRepeatedFailuresRoundAndRound) {
  const std::vector<DcAddress> all{{"a4", 1, false}, {"b4", 1, false}, {"a6", 1, true}};
  static_assert(AddressRotation::kFailuresPerAddress == 3);
  {
    AddressRotation r;  // no IPv6 route: IPv4 only, round and round
    EXPECT_EQ(tries(r, all, false, false, 9),
              (std::vector<std::string>{"a4", "a4", "a4", "b4", "b4", "b4", "a4", "a4", "a4"}));
  }
  {
    AddressRotation r;  // a route: IPv6 joins once every IPv4 address failed
    EXPECT_EQ(tries(r, all, false, true, 12), (std::vector<std::string>{"a4", "a4", "a4", "b4", "b4", "b4", "a6", "a6",
                                                                        "a6", "a4", "a4", "a4"}));
  }
  {
    AddressRotation r;  // IPv6 first when asked
    EXPECT_EQ(tries(r, all, true, false, 7), (std::vector<std::string>{"a6", "a6", "a6", "a4", "a4", "a4", "b4"}));
  }
  {
    AddressRotation r;  // a connection that got through starts the count again
    r.pick(all, false, false);
    r.failed();
    r.failed();
    r.connected();
    EXPECT_EQ(tries(r, all, false, false, 4), (std::vector<std::string>{"a4", "a4", "a4", "b4"}));
  }
  {
    AddressRotation r;  // only IPv6 addresses known: they are used
    const std::vector<DcAddress> v6{{"x6", 1, true}};
    EXPECT_EQ(tries(r, v6, false, false, 2), (std::vector<std::string>{"x6", "x6"}));
    EXPECT_FALSE(r.pick({}, false, false));
  }
  {
    // The list changes (a config arrives) while an address is in use: it stays.
    AddressRotation r;
    r.pick(all, false, false);
    for (int i = 0; i < 3; ++i) r.failed();
    EXPECT_EQ(r.pick(all, false, false)->host, "b4");
    const std::vector<DcAddress> fresh{{"c4", 1, false}, {"b4", 1, false}};
    EXPECT_EQ(r.pick(fresh, false, false)->host, "b4");
  }
}

TEST(RpcPolicy, TheInitAnswerMustBeAConfig) {
  auto config = config_with({dc_option(4, "127.0.0.1", 4444)}, 4);
  auto bytes = tl::encode(*config);
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  auto decoded = decode_config(*bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text();
  EXPECT_EQ(config_this_dc(**decoded), 4);

  // boolTrue encodes and decodes well as an object, so this refusal can only come from its type.
  auto other = tl::encode(*tl::Object::make("boolTrue"));
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(decode_config(*other).ok());
  // Twelve bytes keep the 4-byte constructor id and cut off within the fields, so this input fails
  // for missing data and not for being another type.
  std::vector<uint8_t> cut(bytes->begin(), bytes->begin() + 12);
  EXPECT_FALSE(decode_config(cut).ok());
}

}  // namespace
}  // namespace zof::mtproto
