// The fast skip runs compiled plans of the schema's constructors, and
// generated code for those that fill a search's answer; it must accept
// exactly the bytes the general decoder accepts, stop where it stops
// and refuse everything else. Random valid objects of every constructor,
// built with the real encoder, are skipped whole, cut short at every byte,
// damaged, nested past the depth limit and given constructors of the wrong
// type, and both ways of skipping must agree on each.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "tl/internal.h"
#include "tl/reader.h"
#include "tl/schema_text.h"
#include "tl/tl.h"

namespace zof::tl {
namespace {

using K = TypeRef::Kind;

const Schema::Impl& impl() { return SchemaAccess::impl(Schema::get()); }

const TypeRef& type_of(std::string_view text, const Schema::Impl& s = impl()) {
  auto t = s.type(text);
  if (!t) ADD_FAILURE() << text << ": " << t.error().text();
  return **t;
}

// Random valid values of the schema's types, small enough to cut at every
// byte. Optional fields, vector lengths and constructors are chosen at
// random; deeper down the choices lean to small objects.
class Generator {
 public:
  explicit Generator(uint32_t seed, const Schema& schema = Schema::get()) : schema_(schema), rng_(seed) {
    for (const Combinator* c : schema.all()) {
      if (c->is_function) continue;
      ctors_[c->type_index].push_back(c);
      any_.push_back(c);
    }
    for (auto& [type, list] : ctors_) {
      const Combinator* small = list[0];
      for (const Combinator* c : list)
        if (c->fields.size() < small->fields.size()) small = c;
      smallest_[type] = small;
    }
  }

  // An object of `c`; nullptr when the choices nested too deep.
  std::shared_ptr<Object> object(const Combinator& c, int depth) {
    if (depth > 12) return nullptr;
    auto o = std::make_shared<Object>(&c);
    std::map<std::pair<int, int>, bool> bits;  // fields sharing a bit are present together
    const double chance = depth > 3 ? 0.1 : 0.5;
    for (size_t i = 0; i < c.fields.size(); ++i) {
      const Field& f = c.fields[i];
      if (f.flag_field >= 0) {
        auto [it, added] = bits.try_emplace({f.flag_field, f.flag_bit}, false);
        if (added) it->second = std::bernoulli_distribution(chance)(rng_);
        if (!it->second) continue;
      }
      if (!value(*f.type, depth + 1, &o->fields()[i])) return nullptr;
    }
    return o;
  }

  bool value(const TypeRef& t, int depth, Value* out) {
    switch (t.kind) {
      case K::Int: out->v = static_cast<int32_t>(rng_()); return true;
      case K::Long: out->v = static_cast<int64_t>(uint64_t(rng_()) << 32 | rng_()); return true;
      case K::Double: out->v = double(rng_() % 1000) / 7; return true;
      case K::Int128: {
        Int128 v;
        for (auto& b : v.b) b = static_cast<uint8_t>(rng_());
        out->v = v;
        return true;
      }
      case K::Int256: {
        Int256 v;
        for (auto& b : v.b) b = static_cast<uint8_t>(rng_());
        out->v = v;
        return true;
      }
      case K::String:
      case K::Bytes: {
        // Mostly short; now and then past 253 bytes, for the long prefix.
        const size_t n = rng_() % 8 == 0 ? 250 + rng_() % 20 : rng_() % 9;
        std::string s(n, 'a');
        for (auto& ch : s) ch = static_cast<char>(rng_());
        out->v = std::move(s);
        return true;
      }
      case K::Bool: out->v = rng_() % 2 == 0; return true;
      case K::True: out->v = true; return true;
      case K::Flags: out->v = int32_t{0}; return true;  // the encoder computes it
      case K::Vector:
      case K::BareVector: {
        Vector v(depth > 3 ? 0 : rng_() % 3);
        for (auto& e : v)
          if (!value(*t.elem, depth + 1, &e)) return false;
        out->v = std::move(v);
        return true;
      }
      case K::Boxed: {
        auto it = ctors_.find(t.type_index);
        if (it == ctors_.end()) return false;
        const Combinator* c = depth > 3 ? smallest_[t.type_index] : it->second[rng_() % it->second.size()];
        auto o = object(*c, depth);
        if (!o) return false;
        out->v = ObjPtr(std::move(o));
        return true;
      }
      case K::Any: {
        const Combinator* c = depth > 3 ? schema_.by_name("boolTrue") : any_[rng_() % any_.size()];
        auto o = object(*c, depth);
        if (!o) return false;
        out->v = ObjPtr(std::move(o));
        return true;
      }
      case K::Bare: {
        if (!t.bare) return false;
        auto o = object(*t.bare, depth);
        if (!o) return false;
        out->v = ObjPtr(std::move(o));
        return true;
      }
    }
    return false;
  }

  std::mt19937& rng() { return rng_; }
  const std::vector<const Combinator*>& constructors() const { return any_; }

 private:
  const Schema& schema_;
  std::mt19937 rng_;
  std::map<uint32_t, std::vector<const Combinator*>> ctors_;
  std::map<uint32_t, const Combinator*> smallest_;
  std::vector<const Combinator*> any_;
};

// Holds the fast skip to the decoder over one input; counts the checks and
// reports the first few disagreements.
class Agreement {
 public:
  explicit Agreement(const Schema::Impl& s = impl()) : s_(s) {}
  void check(const TypeRef& t, const std::vector<uint8_t>& in, size_t depth, size_t max_depth,
             const std::string& what) {
    ++checks_;
    size_t fast_at = 0, slow_at = 0;
    const bool fast = fast_skip_value(s_, t, in, depth, max_depth, &fast_at);
    const Error slow = decoder_read_value(s_, t, in, depth, max_depth, &slow_at);
    accepted_ += fast;
    if (fast == slow.ok() && (!fast || fast_at == slow_at)) return;
    if (++failures_ > 10) return;
    ADD_FAILURE() << what << " as " << t.text << " (depth " << depth << " of " << max_depth << "): fast skip "
                  << (fast ? "accepts, ending at " + std::to_string(fast_at) : std::string("refuses"))
                  << "; decoder " << (slow.ok() ? "accepts, ending at " + std::to_string(slow_at) : slow.text());
  }
  size_t checks() const { return checks_; }
  size_t accepted() const { return accepted_; }

 private:
  const Schema::Impl& s_;
  size_t checks_ = 0, failures_ = 0, accepted_ = 0;
};

// How deep an encoded object nests: its decoded form's objects and vectors.
size_t nesting(const Value& v) {
  if (auto o = std::get_if<ObjPtr>(&v.v)) {
    size_t d = 0;
    for (const Value& f : (*o)->fields()) d = std::max(d, nesting(f));
    return d + 1;
  }
  if (auto vec = std::get_if<Vector>(&v.v)) {
    size_t d = 0;
    for (const Value& e : *vec) d = std::max(d, nesting(e));
    return d + 1;
  }
  return 0;
}

TEST(TlFastSkip, AgreesWithTheDecoderOnEveryConstructor) {
  Generator gen(20261216);
  Agreement agree;
  auto& rng = gen.rng();
  const TypeRef& any = type_of("Object");
  const auto& ctors = gen.constructors();
  size_t built = 0;
  for (const Combinator* c : ctors) {
    const TypeRef& typed = type_of(c->result_type);
    for (int sample = 0; sample < 3; ++sample) {
      auto o = gen.object(*c, 0);
      if (!o) continue;
      auto enc = encode(*o);
      ASSERT_TRUE(enc.ok()) << c->name << ": " << enc.error().text();
      ++built;
      const std::vector<uint8_t>& bytes = *enc;
      const std::string what = c->name + " #" + std::to_string(sample);

      // Whole, with bytes after it, and read as its own type.
      size_t at = 0;
      ASSERT_TRUE(fast_skip_value(impl(), any, bytes, 0, 64, &at)) << what;
      EXPECT_EQ(at, bytes.size()) << what;
      std::vector<uint8_t> longer = bytes;
      longer.insert(longer.end(), {1, 2, 3, 4, 5});
      agree.check(any, longer, 0, 64, what + " with bytes after it");
      agree.check(typed, bytes, 0, 64, what);

      // Cut short at every byte (every sample of small objects, the first of the others).
      if (sample == 0 || bytes.size() < 64)
        for (size_t n = 0; n < bytes.size(); ++n)
          agree.check(any, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(n)), 0, 64,
                      what + " cut at " + std::to_string(n));

      // Around the depth limit: every limit up to past the object's own nesting,
      // and the same from deeper starting points.
      const size_t deep = nesting(Value(ObjPtr(o)));
      for (size_t max = 0; max <= deep + 1; ++max) {
        agree.check(any, bytes, 0, max, what + " nesting " + std::to_string(deep));
        if (max > 0) agree.check(typed, bytes, max - 1, max, what + " nesting " + std::to_string(deep));
      }

      // Damaged: single bits, whole bytes, 0xfe/0xff length prefixes, a
      // vector's or a Bool's id byte, and ids of other constructors.
      for (int round = 0; round < 12; ++round) {
        std::vector<uint8_t> damaged = bytes;
        const size_t i = rng() % damaged.size();
        switch (rng() % 5) {
          case 0: damaged[i] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
          case 1: damaged[i] = static_cast<uint8_t>(rng()); break;
          case 2: damaged[i] = rng() % 2 ? 0xff : 0xfe; break;
          case 3: damaged[i & ~size_t{3}] = 0x15; break;
          default: {
            const uint32_t id = ctors[rng() % ctors.size()]->id;
            const size_t w = i & ~size_t{3};
            if (w + 4 <= damaged.size())
              for (int k = 0; k < 4; ++k) damaged[w + k] = static_cast<uint8_t>(id >> (8 * k));
          }
        }
        agree.check(any, damaged, 0, 64, what + " damaged round " + std::to_string(round));
        agree.check(typed, damaged, 0, 64, what + " damaged round " + std::to_string(round));
      }

      // A constructor of another type, or a function, where this type is expected.
      for (const char* other : {"boolTrue", "inputPeerEmpty", "messages.search", "vector", "peerUser"}) {
        std::vector<uint8_t> wrong = bytes;
        const Combinator* oc = Schema::get().by_name(other);
        const uint32_t id = oc ? oc->id : impl().vector_id;
        for (int k = 0; k < 4; ++k) wrong[k] = static_cast<uint8_t>(id >> (8 * k));
        agree.check(typed, wrong, 0, 64, what + " as " + other);
        agree.check(any, wrong, 0, 64, what + " as " + other);
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(built, ctors.size() * 2) << "most constructors give random objects";
  RecordProperty("checks", static_cast<int>(agree.checks()));
}

// A function read as "any object" (an answer's rpc_result may hold one, and
// Reader::boxed("Object") returns one) is skipped by its plan like any
// constructor, and refused where a boxed type is expected; the Reader's
// error for damaged bytes is the decoder's own.
TEST(TlFastSkip, FunctionsAsAnyObjectAgreeWithTheDecoder) {
  Generator gen(20270104);
  Agreement agree;
  const TypeRef& any = type_of("Object");
  size_t functions = 0;
  for (const Combinator* c : Schema::get().all()) {
    if (!c->is_function) continue;
    auto o = gen.object(*c, 2);
    if (!o) continue;
    auto enc = encode(*o);
    if (!enc) continue;
    ++functions;
    const std::vector<uint8_t>& bytes = *enc;
    size_t at = 0;
    ASSERT_TRUE(fast_skip_value(impl(), any, bytes, 0, 64, &at)) << c->name;
    EXPECT_EQ(at, bytes.size()) << c->name;
    agree.check(type_of(c->result_type), bytes, 0, 64, c->name + " as its result type");
    for (size_t max = 0; max < 4; ++max) agree.check(any, bytes, 0, max, c->name + " at a depth limit");
    for (size_t n = 0; n < bytes.size(); ++n) {
      const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
      agree.check(any, cut, 0, 64, c->name + " cut at " + std::to_string(n));
      Reader r(cut);
      if (const Combinator* read = r.boxed("Object")) r.skip_fields(*read);
      auto decoded = decode(cut, "Object");
      ASSERT_FALSE(decoded.ok()) << c->name << " cut at " << n;
      EXPECT_EQ(r.error().text(), decoded.error().text()) << c->name << " cut at " << n;
    }
    Reader whole(bytes);
    if (const Combinator* read = whole.boxed("Object")) whole.skip_fields(*read);
    EXPECT_TRUE(whole.ok() && whole.offset() == bytes.size()) << c->name << ": " << whole.error().text();
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(functions, 100u);
}

// A table with what the real schema lacks: more than eight flag words (the
// ninth and later are read but never kept, so the fields they guard read as
// clear), an optional flag word, vectors of "true" and of bare constructors
// without fields (zero bytes each: only the count check bounds them), a bare
// type naming no constructor, and fixed-size fields between optional ones.
constexpr std::string_view kOddSchema = R"(
boolFalse#bc799737 = Bool;
boolTrue#997275b5 = Bool;
vector#1cb5c415 {t:Type} # [ t ] = Vector t;
empty#10000001 = Empty;
many#10000002 f0:# f1:# f2:# f3:# f4:# f5:# f6:# f7:# f8:# f9:# a:f0.0?int b:f7.1?long c:f8.0?int d:f9.3?string e:int g:f0.1?int h:f0.1?long = Many;
nested#10000003 flags:# more:flags.0?# x:more.1?int y:flags.1?true z:int w:flags.2?int = Nested;
trues#10000004 flags:# list:flags.0?Vector<true> empties:vector<empty> n:int boxes:Vector<Empty> = Trues;
wrap#10000005 flags:# inner:flags.2?Wrap e:%Empty bad:flags.3?%Nowhere many:flags.4?Many n:flags.5?nested ok:Bool = Wrap;
fixed#10000006 a:int b:long c:int128 d:int256 e:double flags:# f:flags.0?int g:int h:flags.0?long i:flags.1?int = Fixed;
lists#10000007 a:Vector<long> b:Vector<Vector<int>> c:vector<int128> d:Vector<Bool> e:Vector<string> f:Vector<Object> = Lists;
)";

// Random words from the few that mean something to that table: its ids, the
// vector and Bool ids, small counts and flag words with bits set.
std::vector<uint8_t> odd_input(std::mt19937& rng, const Schema& schema) {
  std::vector<uint32_t> ids;
  for (const Combinator* c : schema.all()) ids.push_back(c->id);
  const uint32_t specials[] = {0x1cb5c415, 0x997275b5, 0xbc799737, 0, 1, 2, 3, 0xffffffff, 0x7fffffff, 0xfe};
  std::vector<uint8_t> out;
  const size_t n = 1 + rng() % 24;
  for (size_t i = 0; i < n; ++i) {
    uint32_t w;
    switch (rng() % 4) {
      case 0: w = ids[rng() % ids.size()]; break;
      case 1: w = specials[rng() % std::size(specials)]; break;
      case 2: w = rng() & 0x3f; break;
      default: w = rng(); break;
    }
    if (i == 0) w = ids[rng() % ids.size()];
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(w >> (8 * k)));
  }
  if (rng() % 3 == 0) out.resize(out.size() - rng() % 4);
  return out;
}

TEST(TlFastSkip, AgreesWithTheDecoderOnAnOddTable) {
  auto parsed = Schema::parse(kOddSchema, "");
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  const Schema& schema = **parsed;
  const Schema::Impl& s = SchemaAccess::impl(schema);
  Agreement agree(s);
  const TypeRef& any = type_of("Object", s);
  std::mt19937 rng(20261219);
  for (int round = 0; round < 30000; ++round) {
    const auto in = odd_input(rng, schema);
    for (size_t max : {size_t{64}, size_t{1}, size_t{2}, size_t{3}})
      agree.check(any, in, 0, max, "random words round " + std::to_string(round));
    if (::testing::Test::HasFailure()) return;
  }
  // Valid objects, where the encoder can make them.
  Generator gen(7, schema);
  for (const Combinator* c : schema.all()) {
    if (c->is_function) continue;
    for (int sample = 0; sample < 40; ++sample) {
      auto o = gen.object(*c, 0);
      if (!o) continue;
      auto enc = encode(*o);
      if (!enc) continue;
      for (size_t n = 0; n <= enc->size(); ++n)
        agree.check(any, std::vector<uint8_t>(enc->begin(), enc->begin() + static_cast<long>(n)), 0, 64,
                    c->name + " cut at " + std::to_string(n));
      for (size_t max = 0; max < 5; ++max) agree.check(any, *enc, 0, max, c->name + " at depth limit");
    }
  }
  EXPECT_GT(agree.accepted(), 1000u) << "of " << agree.checks() << " inputs";
}

// Values read on their own, as Reader::skip meets a field's type: vectors of
// fixed-size elements, of Bools and of vectors, bare constructors.
TEST(TlFastSkip, AgreesOnVectorsAndBareValues) {
  struct Case {
    const char* type;
    std::vector<uint32_t> words;
  };
  const uint32_t vec = impl().vector_id;
  const uint32_t yes = impl().bool_true_id, no = impl().bool_false_id;
  const std::vector<Case> cases = {
      {"Vector<long>", {vec, 2, 1, 2, 3, 4}},
      {"Vector<long>", {vec, 2, 1, 2, 3}},          // one word short
      {"Vector<long>", {vec, 0x40000000, 1, 2}},    // a count past the end
      {"Vector<long>", {vec, 0xffffffff}},          // a negative count
      {"Vector<int>", {vec + 1, 0}},                // not the vector id
      {"Vector<int>", {vec, 3, 1, 2, 3}},
      {"Vector<Bool>", {vec, 2, yes, no}},
      {"Vector<Bool>", {vec, 2, yes, 0x15}},        // not a Bool
      {"Vector<Vector<long>>", {vec, 2, vec, 1, 7, 7, vec, 0}},
      {"Vector<Vector<long>>", {vec, 2, vec, 1, 7, 7, vec}},
      {"Vector<int128>", {vec, 1, 1, 2, 3, 4}},
      {"Vector<int128>", {vec, 1, 1, 2, 3}},
      {"vector<%DcOption>", {0}},
      {"Vector<double>", {vec, 1, 0, 0}},
  };
  Agreement agree;
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes;
    for (uint32_t w : c.words)
      for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(w >> (8 * k)));
    const TypeRef& t = type_of(c.type);
    for (size_t depth = 0; depth < 4; ++depth)
      for (size_t max = depth; max < depth + 4; ++max) agree.check(t, bytes, depth, max, c.type);
    for (size_t n = 0; n < bytes.size(); ++n)
      agree.check(t, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(n)), 0, 64,
                  std::string(c.type) + " cut at " + std::to_string(n));
  }
}

// The index of the field next() would look at after giving `given` fields of
// a whole `c` in `bytes` (its constructor id first).
size_t fields_before_rest(const Combinator& c, const std::vector<uint8_t>& bytes, int given) {
  Reader r(bytes);
  r.i32();
  Reader::Fields fields(r, c);
  int last = -1;
  for (int k = 0; k < given; ++k) {
    const int i = fields.next();
    if (i < 0) break;
    last = i;
    r.skip(c.fields[static_cast<size_t>(i)]);
  }
  return static_cast<size_t>(last + 1);
}

// Where the plan of a constructor of the table resumes at field `i`.
uint16_t resume_point(const Combinator& c, size_t i) {
  const uint32_t* plan = impl().plan_of(c);
  if (!plan || plan[1] >= plan::kWalkFields || i >= c.fields.size()) return plan::kNoResume;
  return impl().field_info[plan[1] + 2 * i + 1];
}

// The table built from the embedded texts runs generated code for the
// constructors listed at build time, each checked against the table's own
// fields when attached; a table parsed from the same texts again runs its
// plans only. (The tests around this one hold both to the decoder.)
TEST(TlFastSkip, TheEmbeddedTableAttachesEveryGeneratedSkip) {
  const auto entries = gen::entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(impl().gen_skip.size(), entries.size());
  for (const gen::Entry& e : entries) {
    const Combinator* c = Schema::get().by_id(e.id);
    ASSERT_NE(c, nullptr) << e.name;
    EXPECT_EQ(c->name, e.name);
    EXPECT_EQ(impl().gen_record_of(*c) != nullptr, e.record != nullptr) << e.name;
  }
  for (const char* picked : {"message", "channel", "chat", "user"})
    EXPECT_NE(impl().gen_record_of(*Schema::get().by_name(picked)), nullptr) << picked;
  auto other = Schema::parse(embedded_api_tl(), embedded_mtproto_tl());
  ASSERT_TRUE(other.ok()) << other.error().text();
  EXPECT_TRUE(SchemaAccess::impl(**other).gen_skip.empty());
  EXPECT_EQ(SchemaAccess::impl(**other).gen_record_of(*(*other)->by_name("message")), nullptr);
}

// Reader::Fields walks a constructor of the table by its precomputed field
// info, and skip_rest runs its plan from the next field on; a combinator of
// another table (the same texts, parsed again) is walked and skipped field
// by field. Both must give the same fields, flags, offsets and errors, whole
// and cut short.
TEST(TlFastSkip, FieldWalkByPlanAgreesWithTheWalkByFields) {
  auto other = Schema::parse(embedded_api_tl(), embedded_mtproto_tl());
  ASSERT_TRUE(other.ok()) << other.error().text();
  Generator gen(20261218);
  size_t compared = 0;
  for (const char* name : {"message", "messages.channelMessages", "channel", "user", "webPage", "messageReactions",
                           "messageReplyHeader", "messageFwdHeader", "peerNotifySettings", "config", "dcOption",
                           "messageService", "inputPeerChannel", "chatFull", "channelFull", "stickerSet"}) {
    const Combinator* mine = Schema::get().by_name(name);
    ASSERT_NE(mine, nullptr) << name;
    const Combinator* theirs = (*other)->by_name(name);
    ASSERT_NE(theirs, nullptr) << name;
    for (int sample = 0; sample < 4; ++sample) {
      auto o = gen.object(*mine, 0);
      if (!o) continue;
      auto enc = encode(*o);
      ASSERT_TRUE(enc.ok()) << name << ": " << enc.error().text();
      // Every cut of the first bytes (the flag words and what follows
      // them), every few bytes further on.
      for (size_t n = 0; n <= enc->size(); n = n < 64 || n == enc->size() ? n + 1 : std::min(n + 11, enc->size())) {
        const std::vector<uint8_t> bytes(enc->begin(), enc->begin() + static_cast<long>(n));
        // `rest_after`: after that many fields, skip_rest takes the rest
        // in one go (-1: never).
        auto walk = [&](const Combinator& c, int rest_after, size_t max_depth) {
          std::vector<std::string> seen;
          Reader r(bytes, max_depth);
          r.i32();
          Reader::Fields fields(r, c);
          int given = 0;
          auto rest = [&] {
            // Where the plan can resume it must take in one go whatever the
            // field-by-field way accepts.
            const bool resumes = resume_point(c, fields_before_rest(c, bytes, rest_after)) != plan::kNoResume;
            const bool one_go = r.skip_rest(fields);
            if (&c == mine && resumes && !one_go && r.ok())
              ADD_FAILURE() << name << " cut at " << n << ": the plan refused what the fields accept after "
                            << rest_after << " fields, depth limit " << max_depth;
          };
          for (int i; (given == rest_after ? rest() : void()), (i = fields.next()) >= 0; ++given) {
            std::string step = std::to_string(i) + "@" + std::to_string(r.offset());
            for (size_t k = 0; k < c.fields.size(); ++k)
              if (fields.flag(static_cast<int>(k))) step += " " + std::to_string(k);
            seen.push_back(step);
            r.skip(c.fields[static_cast<size_t>(i)]);
          }
          for (size_t k = 0; k < c.fields.size(); ++k)
            seen.push_back(std::string("flag ") + (fields.flag(static_cast<int>(k)) ? "1" : "0"));
          seen.push_back(r.ok() ? "end " + std::to_string(r.offset()) : r.error().text());
          return seen;
        };
        // Whole objects have the rest skipped after every field; cut ones
        // after a few, and under tight depth limits.
        const int fields_given = static_cast<int>(walk(*mine, -1, 64).size() - mine->fields.size() - 1);
        std::vector<int> rests = {-1, 0, 2, 5};
        if (n == enc->size())
          for (int k = 1; k <= fields_given; ++k) rests.push_back(k);
        for (size_t max_depth : {size_t{64}, size_t{3}, size_t{4}})
          for (int rest_after : rests)
            ASSERT_EQ(walk(*mine, rest_after, max_depth), walk(*theirs, rest_after, max_depth))
                << name << " #" << sample << " cut at " << n << ", the rest skipped after " << rest_after
                << " fields, depth limit " << max_depth;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 100u);
}

}  // namespace
}  // namespace zof::tl
