// Internals shared by the schema reader and the codec: parsed type
// expressions and the schema table's storage. Not part of the interface.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tl/tl.h"

namespace zof::tl {

// g++ 12 reports the enumerator Vector as shadowing the type tl::Vector,
// although a scoped enumerator is only ever named as Kind::Vector.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
struct TypeRef {
  enum class Kind : uint8_t {
    Int,         // int
    Long,        // long
    Double,      // double
    Int128,      // int128
    Int256,      // int256
    String,      // string
    Bytes,       // bytes
    Bool,        // Bool: boolTrue / boolFalse, read as a bool
    True,        // true: no bytes, only a flag bit
    Flags,       // #
    Vector,      // Vector<T>: vector id, count, elements
    BareVector,  // vector<T>: count, elements
    Boxed,       // a named boxed type: constructor id then fields
    Bare,        // %T or a constructor name: fields only
    Any,         // Object, !X: any boxed object
  };
#pragma GCC diagnostic pop
  Kind kind = Kind::Any;
  std::string text;                   // the expression as written: "Vector<User>"
  std::string name;                   // Boxed: type name; Bare: the name as written
  const TypeRef* elem = nullptr;      // vectors: element type
  const Combinator* bare = nullptr;   // Bare: the constructor, when it resolves to one
  uint32_t uid = 0;                   // index among the schema's interned types
  uint32_t type_index = UINT32_MAX;   // Boxed: the type's number (Combinator::type_index)
  uint32_t min_size = 4;              // fewest bytes an encoded value takes
};

// ---- generated skips --------------------------------------------------------
//
// Straight-line code (generated/tl/skip_gen.cpp, from tlgen.py) that
// skips the constructors filling most of a search's answer exactly as their
// plans do: the same bytes accepted, the same end, the same nesting limit.
namespace gen {
using Pos = const uint8_t*;

// What a generated skip reads: the end of the input, the nesting limit, the
// table's special ids, and the way back into the table's own skip for any
// constructor it has no code for.
struct Context {
  Pos end;
  size_t max_depth;
  uint32_t vector_id, bool_true_id, bool_false_id;
  const uint32_t* types;  // the numbers of type_names(), in order
  // A boxed value of type number `type` at p (its id not yet read).
  Pos (*object)(Context& x, Pos p, uint32_t type, size_t depth);
  void* owner;  // for object()

  static uint32_t le32(Pos p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  // The helpers take the end from the caller, which keeps it in a register:
  // the generated code stores positions, which could alias the member.
  [[gnu::always_inline]] static Pos string(Pos p, Pos stop) {
    const auto left = static_cast<size_t>(stop - p);
    if (left == 0) return nullptr;
    size_t total;
    if (p[0] < 254) [[likely]] {
      total = (size_t{p[0]} + 4) & ~size_t{3};
    } else if (p[0] == 254) {
      if (left < 4) return nullptr;
      total = ((size_t(p[1]) | size_t(p[2]) << 8 | size_t(p[3]) << 16) + 7) & ~size_t{3};
    } else {
      return nullptr;
    }
    return total <= left ? p + total : nullptr;
  }
  Pos boolean(Pos p, Pos stop) const {
    if (stop - p < 4) return nullptr;
    const uint32_t id = le32(p);
    return id == bool_true_id || id == bool_false_id ? p + 4 : nullptr;
  }
  // A vector's count after its id (when boxed), checked against the bytes
  // left at `min` bytes an element; -1 when refused.
  int32_t count(Pos& p, Pos stop, bool boxed, uint64_t min) const {
    if (boxed) {
      if (stop - p < 4 || le32(p) != vector_id) return -1;
      p += 4;
    }
    if (stop - p < 4) return -1;
    const auto n = static_cast<int32_t>(le32(p));
    p += 4;
    if (n < 0 || uint64_t(n) * min > static_cast<uint64_t>(stop - p)) return -1;
    return n;
  }
  // A boxed vector of `size`-byte elements.
  Pos fixed_vector(Pos p, Pos stop, uint32_t size) const {
    const int32_t n = count(p, stop, true, size);
    return n < 0 ? nullptr : p + uint64_t(n) * size;
  }
};

// Skips one object's fields (its id read) at nesting `depth`; the second
// form of a picked constructor also notes in at[i] where field i's value
// starts, writing only the entries of fields present with bytes of their
// own: the caller clears those it reads.
using SkipFn = Pos (*)(Context& x, Pos p, size_t depth, Pos* at);
struct Entry {
  uint32_t id;
  std::string_view name, result;
  // Each field as "name:type:flag field:flag bit;", for checking the code
  // against the table that attaches it.
  std::string_view signature;
  SkipFn skip;
  SkipFn record;  // nullptr unless picked
};
std::span<const Entry> entries();
std::span<const std::string_view> type_names();
// The most fields a picked constructor may have for its second form.
constexpr size_t kMaxRecorded = 64;
}  // namespace gen

struct TransparentHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, TransparentHash, std::equal_to<>>;

template <class V>
using ViewMap = std::unordered_map<std::string_view, V, TransparentHash, std::equal_to<>>;

struct Schema::Impl {
  // The schema texts that fields point into: empty for the embedded texts
  // (static), copies for texts given to Schema::parse. A declaration that
  // spans lines is joined into `joined`.
  std::string api_text, mtproto_text;
  std::deque<std::string> joined;

  std::vector<std::unique_ptr<Combinator>> store;
  std::vector<const Combinator*> all;
  // The tables below marked "while reading" are emptied once the table is
  // built: the process keeps the schema for its whole life, and the compact
  // forms after them answer every later lookup.
  std::unordered_map<uint32_t, const Combinator*> by_id;  // while reading; then id_slots
  ViewMap<const Combinator*> by_name;                     // while reading; then names
  StringMap<std::vector<const Combinator*>> ctors_of_type;  // while reading: constructors only
  StringMap<uint32_t> type_numbers;                        // while reading: boxed type name -> number
  // Interned type expressions, keyed by their own text.
  ViewMap<std::unique_ptr<TypeRef>> types;
  uint32_t vector_id = 0, bool_true_id = 0, bool_false_id = 0;

  // Every combinator sorted by name, for lookups by name.
  std::vector<const Combinator*> names;
  void build_names();
  const Combinator* find_name(std::string_view name) const;
  // A boxed type's number (UINT32_MAX when no combinator has that type),
  // and the single constructor of a type (nullptr unless exactly one).
  uint32_t type_number(std::string_view type) const;
  const Combinator* single_constructor(std::string_view type) const;

  // The id table for every lookup by id: a power-of-two table, at most
  // 60% full, probed linearly from a multiplicative hash of the id.
  // A slot also holds the combinator's skip plan (its offset in `plans`;
  // functions have one too, read as "any object"), in what would otherwise
  // be padding.
  // `plan`: the plan's offset in its low kPlanBits bits, and above them
  // the number (from 1) of the constructor's generated skip, 0 for none.
  struct Slot {
    uint32_t id;
    uint32_t plan;
    const Combinator* c;
    uint32_t plan_offset() const { return plan & kPlanMask; }
    uint32_t generated() const { return plan == kNoPlan ? 0 : plan >> kPlanBits; }
  };
  static constexpr uint32_t kPlanBits = 24;
  static constexpr uint32_t kPlanMask = (1u << kPlanBits) - 1;
  std::vector<Slot> id_slots;
  uint32_t id_shift = 32;
  void build_id_slots();
  const Slot* find_slot(uint32_t id) const {
    size_t mask = id_slots.size() - 1;
    for (size_t i = (id * 0x9e3779b1u) >> id_shift;; i = (i + 1) & mask) {
      const Slot& s = id_slots[i];
      if (s.c == nullptr) return nullptr;
      if (s.id == id) return &s;
    }
  }
  const Combinator* find_id(uint32_t id) const {
    const Slot* s = find_slot(id);
    return s ? s->c : nullptr;
  }
  // The plan of a combinator of this table (nullptr for combinators of
  // another table).
  const uint32_t* plan_of(const Combinator& c) const {
    const Slot* s = find_slot(c.id);
    return s && s->c == &c && s->plan != kNoPlan ? plans.data() + s->plan_offset() : nullptr;
  }
  // The generated skips attached to this table, by their number less one,
  // and the numbers of the types they name (gen::type_names()).
  std::vector<gen::SkipFn> gen_skip, gen_record;
  std::vector<uint32_t> gen_types;
  // Attaches every generated skip when each one's constructor has the same
  // name, type and fields here; none otherwise. Before the reading tables go.
  void attach_generated();
  // The generated second form of `c`, nullptr when it has none here.
  gen::SkipFn gen_record_of(const Combinator& c) const {
    const Slot* s = find_slot(c.id);
    const uint32_t g = s && s->c == &c ? s->generated() : 0;
    return g ? gen_record[g - 1] : nullptr;
  }

  // Skip plans: each combinator's fields compiled, once, when the table is
  // built, into a few 32-bit ops that skip a value without walking Fields
  // and TypeRefs (see skip_plan.cpp for the encoding). Read-only afterwards,
  // so any number of threads run them without a lock.
  static constexpr uint32_t kNoPlan = UINT32_MAX;
  // A function's plan starts with this in place of a type number: no boxed
  // type matches it, as a function is never a value of one.
  static constexpr uint32_t kNoType = UINT32_MAX;
  std::vector<uint32_t> plans;
  // Per field of a constructor with flag words, what Reader::Fields does
  // with it and where its plan resumes (plan word 1 holds the offset,
  // kNoPlan when every field is plain).
  std::vector<uint16_t> field_info;
  // The [vector op, element word] pairs in `plans` of vectors of vectors,
  // by their type, sorted.
  std::vector<std::pair<const TypeRef*, uint32_t>> vector_pairs;
  // Fails only for a table too large for the plans' 19-bit arguments.
  Error build_plans();
  // The ops of constructor `c`'s plan (ending in End, to run from its first
  // op) with a Mark op in front of the value of each field whose entry of
  // `marks` (one per field) is not negative, carrying that entry; fields
  // without bytes (true flags) get none. Empty when `c` has no plan here.
  // Only reads the table.
  std::vector<uint32_t> marked_plan(const Combinator& c, const std::vector<int>& marks) const;

  // Type expressions first met through encode_value/decode (not in the
  // schema's fields) are parsed once and kept here.
  mutable std::mutex extra_mu;
  mutable ViewMap<std::unique_ptr<TypeRef>> extra_types;

  // Interns (parsing and resolving as needed) a type expression. Not
  // thread-safe: used while building the table.
  Result<const TypeRef*> intern(std::string_view text);
  // Looks a type expression up, parsing it on first use; thread-safe.
  Result<const TypeRef*> type(std::string_view text) const;
  void resolve(TypeRef& t) const;
};

// ---- skip plans -------------------------------------------------------------
//
// A plan is [type number][field info offset][ops...][End]. An op is one
// 32-bit word: the code in bits 0-3; bit 4 set when the field is optional,
// its flag word's slot (0-7, the order of the constructor's first eight
// unconditional "#" fields) in bits 5-7 and its bit in bits 8-12; the
// argument in bits 13-31. The vector ops are followed by one element word
// (an op without condition bits).
namespace plan {
enum Code : uint32_t {
  End = 0,
  Fixed,       // arg: bytes (consecutive fixed-size fields under one condition, merged)
  FlagWord,    // reads a flag word into its slot
  String,      // string or bytes
  Bool,        // boolTrue or boolFalse
  Boxed,       // arg: the type's number; a constructor id, checked, then its plan
  Any,         // any boxed object
  Bare,        // arg: offset of the constructor's plan
  Vector,      // arg: the elements' smallest size (at least 1); vector id, count, elements
  BareVector,  // the same without the vector id
  VectorAt,    // element word only: arg is the offset of a [Vector op, element word] pair
  None,        // element word only: a "true" element, no bytes
  Refuse,      // a bare type naming no single constructor, a boxed type no constructor has
  Guard,       // arg: words; followed by a mask word: when no bit of the mask is set in
               // its slot's flag word, the next `arg` words (optional ops under that
               // word) are passed over at once
  Mark,        // arg: a number; notes where the next field's value starts (marked plans only)
};
constexpr uint32_t kCond = 1u << 4;
constexpr uint32_t kArgShift = 13;
constexpr uint32_t kMaxArg = (1u << (32 - kArgShift)) - 1;
inline uint32_t code(uint32_t op) { return op & 15; }
inline uint32_t slot(uint32_t op) { return (op >> 5) & 7; }
inline uint32_t bit(uint32_t op) { return (op >> 8) & 31; }
inline uint32_t arg(uint32_t op) { return op >> kArgShift; }

// Field info for Reader::Fields: the bit in bits 0-4, the slot in bits 5-7,
// a flag in bit 13 and the kind in bits 14-15. A constructor with more than
// eight flag words (none in the real schema) has none: plan word 1 is
// kWalkFields and Fields walks it by the fields' own flag data.
enum FieldKind : uint16_t {
  Plain = 0,     // always present
  Word = 1,      // a flag word: read into its slot
  Optional = 2,  // present when its bit is set
  Never = 3,     // no value: a "true" flag (bit 13: its slot and bit are valid), or
                 // guarded by a word that is never kept (always clear)
};
constexpr uint16_t kTrueFlag = 1u << 13;
constexpr uint32_t kWalkFields = UINT32_MAX - 1;
// Each field has two words of info: the one above, then the index of the op
// (from the plan's first op) where skipping resumes when this field is the
// next to read, kNoResume when its bytes share an earlier field's op.
constexpr uint16_t kNoResume = UINT16_MAX;
}  // namespace plan

// One value of `t` (a type of table `s`) from the start of `in` at nesting
// `depth` (of at most `max_depth`), alone, for tests that hold the two to
// each other: skipped by the fast skip (false when it refuses), and decoded
// (and dropped) by the general decoder. `consumed` receives where each
// stopped.
bool fast_skip_value(const Schema::Impl& s, const TypeRef& t, std::span<const uint8_t> in, size_t depth,
                     size_t max_depth, size_t* consumed);
Error decoder_read_value(const Schema::Impl& s, const TypeRef& t, std::span<const uint8_t> in, size_t depth,
                         size_t max_depth, size_t* consumed);

// A marked plan (Schema::Impl::marked_plan) of table `s` run alone over the
// fields of one object at the start of `in`, as Reader::pick runs it at
// nesting `depth` (of at most `max_depth`), for tests: false when it
// refuses; at[0..n) receive the marks (nullptr when absent), `consumed`
// where it stopped.
bool fast_pick(const Schema::Impl& s, const std::vector<uint32_t>& ops, std::span<const uint8_t> in, size_t depth,
               size_t max_depth, const uint8_t** at, size_t n, size_t* consumed);

// A generated second form (Schema::Impl::gen_record_of) run alone over the
// fields of one object at the start of `in`, as Reader::pick runs it, for
// tests: false when it refuses; `consumed` receives where it stopped.
bool fast_record(const Schema::Impl& s, gen::SkipFn record, std::span<const uint8_t> in, size_t depth,
                 size_t max_depth, const uint8_t** at, size_t* consumed);

struct SchemaAccess {
  static const Schema::Impl& impl(const Schema& s) { return *s.impl_; }
  static std::shared_ptr<Schema> make(std::shared_ptr<Schema::Impl> impl) {
    auto s = std::shared_ptr<Schema>(new Schema());
    s->impl_ = std::move(impl);
    return s;
  }
};

// The table of the embedded schemas.
inline const Schema::Impl& schema_impl() { return SchemaAccess::impl(Schema::get()); }

}  // namespace zof::tl
