// Every constructor and function of both schemas survives encode -> decode
// with a generated value that fills all of its fields, optional ones included.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>

#include "tl/tl.h"
#include "tl_test_util.h"

namespace zof::tl {
namespace {

// Builds values from type expressions as the schema writes them.
class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {
    for (const Combinator* c : Schema::get().all())
      if (!c->is_function) ctors_[c->result_type].push_back(c);
  }

  // nullopt when no value of the type can be built (a bare type with no
  // single constructor, or recursion with no way out).
  std::optional<Value> value(std::string_view type, int depth) {
    if (type == "int") return Value(static_cast<int32_t>(rng_()));
    if (type == "long") return Value(static_cast<int64_t>(rng_()));
    if (type == "double") return Value(static_cast<double>(static_cast<int32_t>(rng_())) / 8);
    if (type == "int128") return Value(fill<Int128>());
    if (type == "int256") return Value(fill<Int256>());
    if (type == "string" || type == "bytes") return Value(text());
    if (type == "Bool") return Value(rng_() % 2 == 0);
    if (type == "true") return Value(true);
    if (type == "#") return Value();
    if (type == "Object") return object("pong", depth);
    if (!type.empty() && type[0] == '!') return object("help.getConfig", depth);
    auto lt = type.find('<');
    if (lt != std::string_view::npos) {
      std::string_view elem = type.substr(lt + 1, type.size() - lt - 2);
      Vector v;
      size_t n = depth < 4 ? 1 + rng_() % 2 : 0;
      for (size_t i = 0; i < n; ++i) {
        auto e = value(elem, depth + 1);
        if (!e) break;
        v.push_back(std::move(*e));
      }
      return Value(std::move(v));
    }
    bool bare = type[0] == '%';
    if (bare) type.remove_prefix(1);
    auto dot = type.rfind('.');
    char first = type[dot == std::string_view::npos ? 0 : dot + 1];
    if (!bare && std::islower(static_cast<unsigned char>(first))) return object(type, depth);
    auto it = ctors_.find(std::string(type));
    if (it == ctors_.end() || (bare && it->second.size() != 1)) return std::nullopt;
    return object(pick(it->second, depth)->name, depth);
  }

  std::optional<Value> object(std::string_view name, int depth) {
    if (depth > 24) return std::nullopt;
    auto o = Object::make(name);
    const auto& fields = o->combinator().fields;
    for (size_t i = 0; i < fields.size(); ++i) {
      const Field& f = fields[i];
      if (f.flag_field >= 0 && depth >= 4) continue;  // leave optional fields out deep down
      auto v = value(f.type_text, depth + 1);
      if (!v) {
        if (f.flag_field >= 0) continue;
        return std::nullopt;
      }
      o->fields()[i] = std::move(*v);
    }
    return Value(ObjPtr(std::move(o)));
  }

 private:
  template <class T>
  T fill() {
    T x;
    for (auto& b : x.b) b = static_cast<uint8_t>(rng_());
    return x;
  }

  std::string text() {
    static const size_t lengths[] = {0, 1, 2, 3, 4, 5, 17, 253, 254, 300};
    std::string s(lengths[rng_() % std::size(lengths)], '\0');
    for (auto& ch : s) ch = static_cast<char>(rng_());
    return s;
  }

  // Near the top any constructor; deeper down the one with the fewest
  // required fields, so that recursive types end.
  const Combinator* pick(const std::vector<const Combinator*>& cs, int depth) {
    if (depth < 3) return cs[rng_() % cs.size()];
    const Combinator* best = cs[0];
    size_t best_n = SIZE_MAX;
    for (const Combinator* c : cs) {
      size_t n = 0;
      for (const Field& f : c->fields)
        if (f.flag_field < 0 && f.type_text != "#") ++n;
      if (n < best_n) best = c, best_n = n;
    }
    return best;
  }

  std::mt19937_64 rng_;
  std::map<std::string, std::vector<const Combinator*>> ctors_;
};

TEST(TlRoundTrip, EveryCombinatorOfBothSchemas) {
  Generator gen(20240601);
  std::vector<std::string> not_generated;
  size_t checked = 0;
  for (const Combinator* c : Schema::get().all()) {
    SCOPED_TRACE(c->name);
    auto v = gen.object(c->name, 0);
    if (!v) {
      not_generated.push_back(c->name);
      continue;
    }
    const Object& obj = *as_obj(*v);
    auto bytes = encode(obj);
    ASSERT_TRUE(bytes.ok()) << bytes.error().text();
    size_t used = 0;
    auto back = decode_object(*bytes, nullptr, &used);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(used, bytes->size());
    EXPECT_TRUE(**back == obj);
    auto again = encode(**back);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(*again, *bytes);
    ++checked;
  }
  EXPECT_TRUE(not_generated.empty()) << ::testing::PrintToString(not_generated);
  EXPECT_GT(checked, 2000u);
}

// Fields that a "true" flag, an optional Bool and flags2 guard come back as
// they were set, with the flag words as computed on encode.
TEST(TlRoundTrip, FlagWordsAreComputedFromPresentFields) {
  auto ch = Object::make("channel");
  ch->set("broadcast", true)                       // flags.5
      .set("stories_hidden_min", true)             // flags2.2
      .set("id", int64_t{1001})
      .set("access_hash", int64_t{777})               // flags.13
      .set("title", "News")
      .set("username", "news")                     // flags.6
      .set("photo", ObjPtr(Object::make("chatPhotoEmpty")))
      .set("date", 1700000000);
  auto bytes = encode(*ch);
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  auto back = decode(*bytes, "Chat");
  ASSERT_TRUE(back.ok()) << back.error().text();
  const Object* o = as_obj(*back);
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(*o == *ch);
  EXPECT_EQ(o->i32("flags"), (1 << 5) | (1 << 6) | (1 << 13));
  EXPECT_EQ(o->i32("flags2"), 1 << 2);
  EXPECT_TRUE(o->flag("broadcast"));
  EXPECT_FALSE(o->flag("megagroup"));
  EXPECT_EQ(o->str("username"), "news");
  EXPECT_EQ(o->i64("access_hash"), 777);
}

// A channel search answer: 100 messages with media, entities and reactions.
std::vector<uint8_t> big_channel_messages() {
  Vector messages;
  for (int i = 0; i < 100; ++i) {
    auto peer = Object::make("peerChannel");
    peer->set("channel_id", int64_t{1001});
    auto url = Object::make("messageEntityUrl");
    url->set("offset", 0).set("length", 19);
    auto webpage = Object::make("webPage");
    webpage->set("id", int64_t{i}).set("url", "https://a.example/" + std::to_string(i))
        .set("display_url", "a.example").set("hash", 0).set("title", "A page");
    auto media = Object::make("messageMediaWebPage");
    media->set("webpage", ObjPtr(webpage));
    auto count = Object::make("reactionCount");
    auto emoji = Object::make("reactionEmoji");
    emoji->set("emoticon", "\xf0\x9f\x91\x8d");
    count->set("reaction", ObjPtr(emoji)).set("count", 3);
    auto reactions = Object::make("messageReactions");
    reactions->set("results", Vector{ObjPtr(count)});
    auto m = Object::make("message");
    m->set("id", i + 1).set("peer_id", ObjPtr(peer)).set("date", 1700000000 + i)
        .set("message", "see https://a.example/" + std::to_string(i))
        .set("media", ObjPtr(media)).set("entities", Vector{ObjPtr(url)})
        .set("reactions", ObjPtr(reactions));
    messages.push_back(ObjPtr(m));
  }
  auto answer = Object::make("messages.channelMessages");
  answer->set("pts", 5).set("count", 100).set("messages", std::move(messages))
      .set("topics", Vector{}).set("chats", Vector{}).set("users", Vector{});
  auto bytes = encode(*answer);
  EXPECT_TRUE(bytes.ok()) << bytes.error().text();
  return bytes.ok() ? *bytes : std::vector<uint8_t>{};
}

TEST(TlRoundTrip, SkipTypesLeavesThemOutButChecksThem) {
  auto bytes = big_channel_messages();
  ASSERT_FALSE(bytes.empty());
  DecodeOptions opts;
  opts.skip_types = {"MessageMedia", "Vector<MessageEntity>", "MessageReactions"};
  size_t used = 0;
  auto v = decode(bytes, "messages.Messages", &opts, &used);
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(used, bytes.size());
  const Object* answer = as_obj(*v);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(kind_name(*v), "messages.channelMessages");
  ASSERT_EQ(answer->vec("messages").size(), 100u);
  const Object* m = as_obj(answer->vec("messages")[7]);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->i32("id"), 8);
  EXPECT_EQ(m->str("message"), "see https://a.example/7");
  EXPECT_FALSE(m->has("media"));
  EXPECT_FALSE(m->has("entities"));
  EXPECT_FALSE(m->has("reactions"));
  EXPECT_EQ(m->i32("flags") & (1 << 9), 1 << 9);  // the word still says media was sent

  // Without skipping, the same bytes give the full objects.
  auto full = decode(bytes, "messages.Messages");
  ASSERT_TRUE(full.ok()) << full.error().text();
  const Object* fm = as_obj(as_obj(*full)->vec("messages")[7]);
  ASSERT_NE(fm->obj("media"), nullptr);
  EXPECT_EQ(fm->obj("media")->obj("webpage")->str("url"), "https://a.example/7");
  EXPECT_EQ(fm->vec("entities").size(), 1u);

  // A skipped part is still checked: a broken constructor id inside the
  // webpage of the last message is an error even though media is skipped.
  std::vector<uint8_t> broken = bytes;
  auto wp = Schema::get().by_name("webPage")->id;
  uint8_t id_bytes[4] = {uint8_t(wp), uint8_t(wp >> 8), uint8_t(wp >> 16), uint8_t(wp >> 24)};
  auto pos = std::find_end(broken.begin(), broken.end(), id_bytes, id_bytes + 4);
  ASSERT_NE(pos, broken.end());
  pos[0] ^= 0x55;
  auto bad = decode(broken, "messages.Messages", &opts);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("unknown constructor"), std::string::npos) << bad.error().text();
}

}  // namespace
}  // namespace zof::tl
