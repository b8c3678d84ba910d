// A Picker runs a constructor's plan with marks in front of chosen fields:
// one pass skips the whole object and notes where those fields' values
// start. It must accept exactly what the general decoder accepts, stop where
// it stops, and note the same places a field-by-field walk finds, whole, cut
// short, damaged and under tight depth limits; Reader::pick_elements must
// read a vector of objects as element() and pick() do one at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <tuple>

#include "tl/internal.h"
#include "tl/reader.h"
#include "tl/tl.h"

namespace zof::tl {
namespace {

using K = TypeRef::Kind;

const Schema::Impl& impl() { return SchemaAccess::impl(Schema::get()); }

// What a walk over one object's fields gives: accepted or not, where it
// stopped, and the offset of each picked field's value (-1: absent).
struct Walked {
  bool ok = false;
  size_t end = 0;
  std::vector<long> at;
  bool operator==(const Walked&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Walked& w) {
  os << (w.ok ? "accepted, end " + std::to_string(w.end) : std::string("refused")) << ", at";
  for (long a : w.at) os << " " << a;
  return os;
}

// The fields of `c` walked by the format's rules, every value skipped by
// the general decoder: the reference for the marked plans. (Like the
// decoder, it keeps the first eight unconditional flag words only.)
Walked by_decoder(const Schema::Impl& s, const Combinator& c, const std::vector<uint8_t>& in, size_t depth,
                  size_t max_depth, const std::vector<int>& picks) {
  Walked w;
  w.at.assign(picks.size(), -1);
  if (depth >= max_depth) return w;
  std::vector<std::pair<int, uint32_t>> words;
  size_t off = 0;
  for (size_t i = 0; i < c.fields.size(); ++i) {
    const Field& f = c.fields[i];
    if (f.flag_field >= 0) {
      uint32_t word = 0;
      for (const auto& [field, value] : words)
        if (field == f.flag_field) word = value;
      if (!((word >> f.flag_bit) & 1) || f.type->kind == K::True) continue;
    }
    for (size_t k = 0; k < picks.size(); ++k)
      if (picks[k] == static_cast<int>(i)) w.at[k] = static_cast<long>(off);
    if (f.flag_field < 0 && f.type->kind == K::Flags) {
      if (in.size() - off < 4) return Walked{false, 0, std::vector<long>(picks.size(), -1)};
      uint32_t word = 0;
      for (int b = 0; b < 4; ++b) word |= uint32_t(in[off + b]) << (8 * b);
      if (words.size() < 8) words.emplace_back(static_cast<int>(i), word);
      off += 4;
      continue;
    }
    size_t used = 0;
    const std::span<const uint8_t> rest(in.data() + off, in.size() - off);
    if (decoder_read_value(s, *f.type, rest, depth + 1, max_depth, &used).is_error())
      return Walked{false, 0, std::vector<long>(picks.size(), -1)};
    off += used;
  }
  w.ok = true;
  w.end = off;
  return w;
}

Walked by_marked_plan(const Schema::Impl& s, const std::vector<uint32_t>& ops, const std::vector<uint8_t>& in,
                      size_t depth, size_t max_depth, size_t picks) {
  Walked w;
  std::vector<const uint8_t*> at(picks);
  size_t end = 0;
  w.ok = fast_pick(s, ops, in, depth, max_depth, at.data(), picks, &end);
  w.at.assign(picks, -1);
  if (!w.ok) return w;
  w.end = end;
  for (size_t k = 0; k < picks; ++k)
    if (at[k]) w.at[k] = at[k] - in.data();
  return w;
}

// The same by the constructor's generated skip, which notes where every
// field starts (only the picked entries are cleared first, as Reader does).
Walked by_generated(const Schema::Impl& s, gen::SkipFn record, const std::vector<uint8_t>& in, size_t depth,
                    size_t max_depth, const std::vector<int>& picks) {
  Walked w;
  std::vector<const uint8_t*> at(gen::kMaxRecorded, reinterpret_cast<const uint8_t*>(1));
  for (int i : picks) at[static_cast<size_t>(i)] = nullptr;
  size_t end = 0;
  w.ok = fast_record(s, record, in, depth, max_depth, at.data(), &end);
  w.at.assign(picks.size(), -1);
  if (!w.ok) return w;
  w.end = end;
  for (size_t k = 0; k < picks.size(); ++k)
    if (const uint8_t* a = at[static_cast<size_t>(picks[k])]) w.at[k] = a - in.data();
  return w;
}

std::vector<uint32_t> plan_marking(const Schema::Impl& s, const Combinator& c, const std::vector<int>& picks) {
  std::vector<int> marks(c.fields.size(), -1);
  for (size_t k = 0; k < picks.size(); ++k) marks[static_cast<size_t>(picks[k])] = static_cast<int>(k);
  return s.marked_plan(c, marks);
}

int field(const Combinator& c, std::string_view name) {
  for (size_t i = 0; i < c.fields.size(); ++i)
    if (c.fields[i].name == name) return static_cast<int>(i);
  ADD_FAILURE() << c.name << " has no field " << name;
  return 0;
}

// The object's encoding without its constructor id.
std::vector<uint8_t> fields_of(const ObjPtr& o) {
  auto b = encode(*o);
  EXPECT_TRUE(b.ok()) << b.error().text();
  if (!b.ok() || b->size() < 4) return {};
  return std::vector<uint8_t>(b->begin() + 4, b->end());
}

void put_id(std::vector<uint8_t>& bytes, size_t at, uint32_t id) {
  for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<uint8_t>(id >> (8 * k));
}

// Every way over `in` (the marked plan, and the generated skip when the
// table has one) for every pick set and depth limit.
void expect_agree(const Schema::Impl& s, const Combinator& c, const std::vector<std::vector<int>>& pick_sets,
                  const std::vector<uint8_t>& in, const std::string& what, size_t* accepted = nullptr) {
  const gen::SkipFn record = s.gen_record_of(c);
  for (const auto& picks : pick_sets) {
    const auto ops = plan_marking(s, c, picks);
    ASSERT_FALSE(ops.empty()) << c.name << " has a marked plan";
    for (size_t max : {size_t{64}, size_t{2}, size_t{3}, size_t{4}}) {
      const Walked want = by_decoder(s, c, in, 1, max, picks);
      ASSERT_EQ(by_marked_plan(s, ops, in, 1, max, picks.size()), want) << what << ", depth limit " << max;
      if (record) {
        ASSERT_EQ(by_generated(s, record, in, 1, max, picks), want) << what << ", generated, depth limit " << max;
      }
      if (accepted && want.ok && max == 64) ++*accepted;
    }
  }
}

ObjPtr peer(const char* kind, const char* id_field, int64_t id) {
  auto p = Object::make(kind);
  p->set(id_field, id);
  return p;
}

// Channel posts from bare to rich: every optional part of a message the
// search meets, in both flag words, and texts around the long length form.
std::vector<std::pair<std::string, ObjPtr>> messages() {
  std::vector<std::pair<std::string, ObjPtr>> out;
  auto bare = Object::make("message");
  bare->set("id", int32_t{1}).set("peer_id", peer("peerChannel", "channel_id", 5)).set("date", int32_t{2})
      .set("message", "");
  out.emplace_back("bare", bare);

  auto page = Object::make("webPage");
  page->set("id", int64_t{9}).set("url", "https://e.org/").set("display_url", "e.org").set("hash", int32_t{0})
      .set("title", "t").set("description", std::string(300, 'd'));
  auto media = Object::make("messageMediaWebPage");
  media->set("webpage", ObjPtr(page));
  auto url = Object::make("messageEntityUrl");
  url->set("offset", int32_t{1}).set("length", int32_t{5});
  auto bold = Object::make("messageEntityBold");
  bold->set("offset", int32_t{0}).set("length", int32_t{2});
  auto emoji = Object::make("reactionEmoji");
  emoji->set("emoticon", "\xf0\x9f\x94\xa5");
  auto count = Object::make("reactionCount");
  count->set("chosen_order", int32_t{1}).set("reaction", ObjPtr(emoji)).set("count", int32_t{3});
  auto reactions = Object::make("messageReactions");
  reactions->set("results", Vector{ObjPtr(count), ObjPtr(count)});
  auto fwd = Object::make("messageFwdHeader");
  fwd->set("from_id", peer("peerUser", "user_id", 7)).set("date", int32_t{4});
  auto reply = Object::make("messageReplyHeader");
  reply->set("reply_to_msg_id", int32_t{3}).set("quote_entities", Vector{ObjPtr(url)});
  auto reason = Object::make("restrictionReason");
  reason->set("platform", "all").set("reason", "r").set("text", "x");

  auto rich = Object::make("message");
  rich->set("post", true).set("id", int32_t{100}).set("from_id", peer("peerChat", "chat_id", 3))
      .set("peer_id", peer("peerChannel", "channel_id", 5)).set("fwd_from", ObjPtr(fwd))
      .set("via_business_bot_id", int64_t{8}).set("reply_to", ObjPtr(reply)).set("date", int32_t{1700000000})
      .set("message", "see https://e.org/" + std::string(250, 'x')).set("media", ObjPtr(media))
      .set("entities", Vector{ObjPtr(url), ObjPtr(bold)}).set("views", int32_t{10}).set("forwards", int32_t{2})
      .set("edit_date", int32_t{5}).set("post_author", "me").set("grouped_id", int64_t{6})
      .set("reactions", ObjPtr(reactions)).set("restriction_reason", Vector{ObjPtr(reason)})
      .set("effect", int64_t{1}).set("paid_message_stars", int64_t{2});
  out.emplace_back("rich", rich);

  // Only the second flag word's fields, and a text of exactly 253 and 254
  // bytes (the last short and the first long length form).
  auto second = Object::make("message");
  second->set("offline", true).set("id", int32_t{3}).set("peer_id", peer("peerUser", "user_id", 1))
      .set("via_business_bot_id", int64_t{4}).set("date", int32_t{5}).set("message", std::string(253, 'h'))
      .set("effect", int64_t{6}).set("report_delivery_until_date", int32_t{7});
  out.emplace_back("second flag word", second);
  auto long_text = Object::make("message");
  long_text->set("id", int32_t{3}).set("peer_id", peer("peerUser", "user_id", 1)).set("date", int32_t{5})
      .set("message", std::string(254, 'h')).set("views", int32_t{1}).set("forwards", int32_t{0});
  out.emplace_back("long text", long_text);
  return out;
}

TEST(TlPicker, MarkedMessagePlanAgreesWithTheDecoder) {
  const Combinator& m = *Schema::get().by_name("message");
  ASSERT_NE(impl().gen_record_of(m), nullptr) << "the generated skip is held to the decoder too";
  auto f = [&](std::string_view name) { return field(m, name); };
  // What the search reads; optional fields of both words; a "true" flag
  // (never noted); the two fields views and forwards share one op; the
  // flag words themselves; the last field.
  const std::vector<std::vector<int>> pick_sets = {
      {f("id"), f("date"), f("message")},
      {f("forwards"), f("views"), f("post"), f("media"), f("entities")},
      {f("flags"), f("flags2"), f("via_business_bot_id"), f("reply_to"), f("paid_message_stars")},
      {},
  };
  size_t accepted = 0;
  for (const auto& [name, obj] : messages()) {
    const std::vector<uint8_t> whole = fields_of(obj);
    expect_agree(impl(), m, pick_sets, whole, name, &accepted);
    std::vector<uint8_t> longer = whole;
    longer.insert(longer.end(), {1, 2, 3, 4});
    expect_agree(impl(), m, pick_sets, longer, name + " with bytes after it");
    for (size_t n = 0; n < whole.size(); ++n)
      expect_agree(impl(), m, pick_sets, std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(n)),
                   name + " cut at " + std::to_string(n));
    // Every word in turn replaced: an unknown constructor id, a constructor
    // of another type, a flag word with every bit set, a huge count.
    for (size_t w = 0; w + 4 <= whole.size(); w += 4)
      for (uint32_t id : {0xdeadbeefu, Schema::get().by_name("boolTrue")->id, 0xffffffffu, 0x7ffffff0u}) {
        std::vector<uint8_t> damaged = whole;
        put_id(damaged, w, id);
        expect_agree(impl(), m, pick_sets, damaged, name + " word " + std::to_string(w / 4) + " damaged");
      }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_EQ(accepted, messages().size() * pick_sets.size()) << "whole messages are accepted";
}

// The chats and users beside a resolved peer are picked for their ids and
// hashes by generated code too: rich and bare ones, cut short and damaged.
TEST(TlPicker, PeersAgreeWithTheDecoder) {
  const Schema& schema = Schema::get();
  auto photo = Object::make("chatPhoto");
  photo->set("photo_id", int64_t{11}).set("stripped_thumb", std::string(3, 's')).set("dc_id", int32_t{2});
  auto reason = Object::make("restrictionReason");
  reason->set("platform", "ios").set("reason", "porn").set("text", "t");
  auto channel = Object::make("channel");
  channel->set("broadcast", true).set("id", int64_t{5}).set("access_hash", int64_t{-6}).set("title", "News")
      .set("username", "news").set("photo", ObjPtr(photo)).set("date", int32_t{7})
      .set("restriction_reason", Vector{ObjPtr(reason)}).set("participants_count", int32_t{9})
      .set("stories_max_id", int32_t{1}).set("send_paid_messages_stars", int64_t{3});
  auto bare_channel = Object::make("channel");
  bare_channel->set("id", int64_t{5}).set("title", "").set("photo", ObjPtr(Object::make("chatPhotoEmpty")))
      .set("date", int32_t{0});
  auto chat = Object::make("chat");
  chat->set("id", int64_t{3}).set("title", "Chat").set("photo", ObjPtr(photo)).set("participants_count", int32_t{2})
      .set("date", int32_t{1}).set("version", int32_t{1});
  auto user = Object::make("user");
  user->set("bot", true).set("id", int64_t{8}).set("access_hash", int64_t{9}).set("first_name", "A")
      .set("username", "a_bot").set("bot_info_version", int32_t{2}).set("restriction_reason", Vector{ObjPtr(reason)})
      .set("lang_code", "en").set("bot_active_users", int32_t{4});
  const std::vector<std::tuple<std::string, ObjPtr, std::vector<std::string_view>>> cases = {
      {"channel", channel, {"id", "access_hash"}},
      {"bare channel", bare_channel, {"id", "access_hash", "username"}},
      {"chat", chat, {"id"}},
      {"user", user, {"id", "access_hash", "first_name", "phone"}},
  };
  for (const auto& [name, obj, wanted] : cases) {
    const Combinator& c = obj->combinator();
    ASSERT_NE(impl().gen_record_of(c), nullptr) << c.name << " is picked by generated code";
    std::vector<int> picks;
    for (std::string_view w : wanted) picks.push_back(field(c, w));
    const std::vector<std::vector<int>> pick_sets = {picks, {}};
    const std::vector<uint8_t> whole = fields_of(obj);
    size_t accepted = 0;
    expect_agree(impl(), c, pick_sets, whole, name, &accepted);
    EXPECT_EQ(accepted, pick_sets.size()) << name << " is accepted whole";
    for (size_t n = 0; n < whole.size(); ++n)
      expect_agree(impl(), c, pick_sets, std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(n)),
                   name + " cut at " + std::to_string(n));
    for (size_t w = 0; w + 4 <= whole.size(); w += 4)
      for (uint32_t id : {0xdeadbeefu, schema.by_name("chatPhotoEmpty")->id, 0xffffffffu, impl().vector_id}) {
        std::vector<uint8_t> damaged = whole;
        put_id(damaged, w, id);
        expect_agree(impl(), c, pick_sets, damaged, name + " word " + std::to_string(w / 4) + " damaged");
      }
    if (::testing::Test::HasFailure()) return;
  }
}

// A table with what the real schema lacks around marks: more than eight
// flag words, a flag word that is itself optional (the fields it guards
// read as clear), fixed-size fields merged into one op, vectors of vectors,
// bare constructors and "true" flags.
constexpr std::string_view kMarkSchema = R"(
boolFalse#bc799737 = Bool;
boolTrue#997275b5 = Bool;
vector#1cb5c415 {t:Type} # [ t ] = Vector t;
point#20000001 x:int y:int = Point;
shape#20000002 flags:# a:int b:long c:flags.0?int d:flags.0?long e:flags.1?true f:flags.2?string g:int h:int lists:flags.3?Vector<Vector<int>> p:flags.4?Point q:Vector<Point> more:flags.5?# r:more.0?int s:flags.6?%Point ok:flags.7?Bool = Shape;
wide#20000003 f0:# f1:# f2:# f3:# f4:# f5:# f6:# f7:# f8:# a:f0.0?int b:f8.0?int c:int d:f7.2?string = Wide;
)";

TEST(TlPicker, MarkedPlansAgreeWithTheDecoderOnAnOddTable) {
  auto parsed = Schema::parse(kMarkSchema, "");
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  const Schema& schema = **parsed;
  const Schema::Impl& s = SchemaAccess::impl(schema);
  const Combinator& shape = *schema.by_name("shape");
  const Combinator& wide = *schema.by_name("wide");
  auto all = [](const Combinator& c) {
    std::vector<int> v(c.fields.size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int>(i);
    return v;
  };
  const std::vector<std::vector<int>> shape_picks = {
      all(shape), {field(shape, "b")}, {field(shape, "d"), field(shape, "h")}, {field(shape, "r"), field(shape, "s")}};
  const std::vector<std::vector<int>> wide_picks = {all(wide), {field(wide, "b"), field(wide, "d")}};

  auto point = [&](int32_t x) {
    auto p = std::make_shared<Object>(schema.by_name("point"));
    p->set("x", x).set("y", int32_t{2});
    return ObjPtr(p);
  };
  auto encoded = [](const Object& o) {
    auto b = encode(o);
    EXPECT_TRUE(b.ok()) << b.error().text();
    return b.ok() ? std::vector<uint8_t>(b->begin() + 4, b->end()) : std::vector<uint8_t>{};
  };
  std::vector<std::pair<std::string, std::vector<uint8_t>>> inputs;
  for (uint32_t flags : {0u, 0xffu, 0x5u, 0x1au, 0x48u}) {
    auto o = std::make_shared<Object>(&shape);
    o->set("a", int32_t{1}).set("b", int64_t{2}).set("g", int32_t{3}).set("h", int32_t{4})
        .set("q", Vector{point(1), point(2)});
    if (flags & 1) o->set("c", int32_t{5}).set("d", int64_t{6});
    if (flags & 2) o->set("e", true);
    if (flags & 4) o->set("f", std::string(300, 'f'));
    if (flags & 8) o->set("lists", Vector{Vector{int32_t{1}, int32_t{2}}, Vector{}, Vector{int32_t{3}}});
    if (flags & 16) o->set("p", point(7));
    if (flags & 32) o->set("more", int32_t{1}).set("r", int32_t{8});
    if (flags & 64) o->set("s", point(9));
    if (flags & 128) o->set("ok", true);
    inputs.emplace_back("shape flags " + std::to_string(flags), encoded(*o));
  }
  // The encoder refuses nine flag words: these are written by hand. The
  // ninth word's bit is set, but the field it guards reads as clear.
  auto words = [](std::vector<uint32_t> ws) {
    std::vector<uint8_t> out;
    for (uint32_t v : ws)
      for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
    return out;
  };
  inputs.emplace_back("wide clear", words({0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  inputs.emplace_back("wide set", words({1, 0, 0, 0, 0, 0, 0, 4, 1, 2, 1, 0x64646403}));
  inputs.emplace_back("wide set, b written", words({1, 0, 0, 0, 0, 0, 0, 4, 1, 2, 3, 1, 0x64646403}));
  size_t accepted = 0;
  for (const auto& [name, whole] : inputs) {
    const Combinator& c = name.starts_with("shape") ? shape : wide;
    const auto& picks = &c == &shape ? shape_picks : wide_picks;
    for (size_t n = 0; n <= whole.size(); ++n)
      expect_agree(s, c, picks, std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(n)),
                   name + " cut at " + std::to_string(n), &accepted);
    for (size_t w = 0; w + 4 <= whole.size(); w += 4)
      for (uint32_t v : {0xffffffffu, 0u, 0x1cb5c415u, 0x20000001u, 0xfeu}) {
        std::vector<uint8_t> damaged = whole;
        put_id(damaged, w, v);
        expect_agree(s, c, picks, damaged, name + " word " + std::to_string(w / 4) + " damaged");
      }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GE(accepted, inputs.size() * 2) << "whole objects are accepted";
}

// A vector of messages read in one pass by pick_elements, then (from where
// it stopped) one element at a time, against every element read one at a
// time: the same picked messages with the same places, the same end, the
// same error.
struct Read {
  std::vector<std::vector<long>> picked;
  std::string end;
  bool operator==(const Read&) const = default;
};

Read read_vector(const std::vector<uint8_t>& bytes, const Field& f, const Picker& p, bool one_pass, size_t max_depth) {
  Read out;
  Reader r(bytes, max_depth);
  struct Ctx {
    const uint8_t* base;
    Read* out;
  } ctx{bytes.data(), &out};
  auto note = [](void* v, const uint8_t* const* at) {
    auto* c = static_cast<Ctx*>(v);
    std::vector<long> places;
    for (size_t k = 0; k < 3; ++k) places.push_back(at[k] ? at[k] - c->base : -1);
    c->out->picked.push_back(places);
  };
  const int32_t n = r.vector(f);
  int32_t k = one_pass ? r.pick_elements(f, n, p, &ctx, note) : 0;
  for (; k < n && r.ok(); ++k) {
    const Combinator* item = r.element(f);
    const uint8_t* at[3];
    if (item == &p.combinator()) {
      if (r.pick(p, at)) note(&ctx, at);
    } else if (item) {
      r.skip_fields(*item);
    }
    if (!r.ok()) r.wrap("element " + std::to_string(k));
  }
  out.end = r.ok() ? "end " + std::to_string(r.offset()) : r.error().text();
  return out;
}

TEST(TlPicker, PickElementsReadsAsOneAtATime) {
  const Combinator& m = *Schema::get().by_name("message");
  const Combinator& answer = *Schema::get().by_name("messages.channelMessages");
  const Field& f = answer.fields[static_cast<size_t>(field(answer, "messages"))];
  const Picker picker(m, {field(m, "id"), field(m, "date"), field(m, "message")});

  auto service = Object::make("messageService");
  service->set("id", int32_t{4}).set("peer_id", peer("peerChannel", "channel_id", 5)).set("date", int32_t{1})
      .set("action", ObjPtr(Object::make("messageActionHistoryClear")));
  auto empty = Object::make("messageEmpty");
  empty->set("id", int32_t{2});
  Vector items;
  for (const auto& [name, obj] : messages()) items.push_back(obj);
  items.insert(items.begin() + 1, ObjPtr(service));
  items.insert(items.begin() + 3, ObjPtr(empty));
  Writer w;
  ASSERT_FALSE(encode_value(Value(items), "Vector<Message>", w).is_error());
  const std::vector<uint8_t> whole = w.take();

  std::mt19937 rng(20261216);
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> bytes = whole;
    std::string what = "whole";
    if (round % 4 == 1) {
      bytes.resize(rng() % whole.size());
      what = "cut at " + std::to_string(bytes.size());
    } else if (round % 4 >= 2) {
      const size_t at = (rng() % (whole.size() / 4)) * 4;
      const uint32_t words[] = {0xdeadbeef, Schema::get().by_name("peerUser")->id, 0xffffffff, 0};
      put_id(bytes, at, words[rng() % 4]);
      what = "word " + std::to_string(at / 4) + " damaged";
    }
    for (size_t max : {size_t{64}, size_t{1}, size_t{2}, size_t{3}}) {
      const Read one = read_vector(bytes, f, picker, false, max);
      ASSERT_EQ(read_vector(bytes, f, picker, true, max), one) << what << ", depth limit " << max;
      if (round == 0 && max == 64) {
        EXPECT_EQ(one.picked.size(), messages().size()) << "every message picked";
        EXPECT_EQ(one.end, "end " + std::to_string(whole.size()));
      }
    }
  }
}

}  // namespace
}  // namespace zof::tl
