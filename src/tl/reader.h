// Reading TL bytes in place: the fast path for answers of which only a few
// fields are read. The general decoder (tl.h) builds Objects; this reads
// values where they lie and lets the schema skip the rest.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tl/tl.h"

namespace zof::tl {

namespace gen {
struct Context;
}

// ---- reading in place ----------------------------------------------------------

// A few fields of one constructor, read in a single pass: Reader::pick skips
// the whole object by the constructor's compiled plan and notes on the way
// where each chosen field's value starts. Built once (it compiles a plan of
// its own); any number of readers use it at once.
class Picker {
 public:
  // `fields`: indexes into c.fields. A field without bytes of its own (a
  // "true" flag) is never noted.
  Picker(const Combinator& c, std::initializer_list<int> fields);
  // The same for the fields of a struct of tl/picks.h (its kFields).
  Picker(const Combinator& c, std::span<const int> fields);
  const Combinator& combinator() const { return *c_; }
  size_t size() const { return fields_.size(); }

 private:
  friend class Reader;
  const Combinator* c_;
  std::vector<int> fields_;
  // The plan with the marks; empty when the constructor has none in the
  // table the reader uses, and then pick() walks it field by field.
  std::vector<uint32_t> ops_;
  // The constructor's generated skip that notes where each field starts,
  // when the table has one: it runs in place of ops_.
  const uint8_t* (*record_)(gen::Context&, const uint8_t*, size_t, const uint8_t**) = nullptr;
};

// Reads TL bytes where they lie, for code that takes a few fields of a large
// answer and lets the schema skip everything else without building Objects.
// Every read is bounds-checked like decode(); the first failure is kept
// (error(), with the same texts as decode()) and every later read gives zero
// or empty.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in, size_t max_depth = 64);

  bool ok() const { return err_.ok(); }
  const Error& error() const { return err_; }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }

  int32_t i32();
  int64_t i64();
  // A string or bytes value, pointing into the input.
  std::string_view string();
  // A constructor id that must name a constructor of the boxed type `type`
  // ("messages.Messages"); nullptr after a failure.
  const Combinator* boxed(std::string_view type);
  // The element count of a value of the vector field `f` (its vector id
  // first when boxed), bounded by the bytes left.
  int32_t vector(const Field& f);
  // A constructor id for one element of the vector field `f` whose elements
  // are boxed objects; nullptr after a failure.
  const Combinator* element(const Field& f);
  // Skips one value of field `f`'s type, checking it as decode() would.
  void skip(const Field& f);
  // Skips the fields of `c` (its constructor id already read).
  void skip_fields(const Combinator& c);
  class Fields;
  // Skips every field of the object `f` walks that next() has not given
  // yet, checking them as skip() would; next() then gives -1. Returns true
  // when the constructor's plan did it in one go, false when it went field
  // by field (no plan resumes there, the bytes were refused, or an earlier
  // failure is kept).
  bool skip_rest(Fields& f);
  // Reads one object of `p`'s constructor (its constructor id read),
  // checking all of it as skip_fields() would, and sets at[k] to where the
  // value of p's k-th field starts, nullptr when it is absent. at has
  // p.size() entries. False after a failure (at[] then means nothing).
  bool pick(const Picker& p, const uint8_t** at);
  // Reads up to `n` elements of the vector field `f` (its count read by
  // vector()) in one pass while they are sound: each element of p's
  // constructor is picked as pick() does and handed to on(ctx, at), any
  // other is skipped as skip_fields() does after element(). Returns how many
  // it read; it stops before an element it refuses (or when nesting is too
  // deep for pick()), which the caller then reads one at a time with
  // element(), pick() and skip_fields() for the error.
  using PickedFn = void (*)(void* ctx, const uint8_t* const* at);
  int32_t pick_elements(const Field& f, int32_t n, const Picker& p, void* ctx, PickedFn on);
  // Values at places pick() noted, which it has checked: an int, a long, a string.
  static int32_t int_at(const uint8_t* at) {
    return static_cast<int32_t>(uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 |
                                uint32_t(at[3]) << 24);
  }
  static int64_t long_at(const uint8_t* at) {
    return static_cast<int64_t>(uint64_t(static_cast<uint32_t>(int_at(at))) |
                                uint64_t(static_cast<uint32_t>(int_at(at + 4))) << 32);
  }
  static std::string_view string_at(const uint8_t* at) {
    if (at[0] < 254) return {reinterpret_cast<const char*>(at + 1), at[0]};
    return {reinterpret_cast<const char*>(at + 4), size_t(at[1]) | size_t(at[2]) << 8 | size_t(at[3]) << 16};
  }
  // Records a failure (when none is kept yet) and stops reading.
  void fail(Error e);
  // Puts a phrase in front of the kept failure, if any.
  void wrap(const std::string& phrase);

  // Walks the fields of one object whose constructor id has been read:
  // next() reads the flag words on the way and gives the index of the next
  // field whose value comes next in the input, or -1 after the last one.
  // Fields whose flag bit is clear, and "true" flags, are passed over. The
  // caller reads or skips each value it is given before calling next()
  // again. Nesting is bounded like decode()'s.
  class Fields {
   public:
    Fields(Reader& r, const Combinator& c);
    ~Fields();
    int next();
    // Whether the "true" flag field `index` is set (valid once next() has
    // passed its flag word).
    bool flag(int index) const;

   private:
    friend class Reader;
    bool bit(const Field& f) const;
    int next_by_fields();
    Reader& r_;
    const Combinator& c_;
    // The combinator's compiled plan (nullptr for combinators of another
    // table and for those with more than eight flag words, walked field by
    // field) and its field info (nullptr when no field is a flag word or
    // optional).
    const uint32_t* plan_ = nullptr;
    const uint16_t* info_ = nullptr;
    size_t i_ = 0;
    int last_ = -1;
    bool wrapped_ = false;
    // With a plan, flag words by their slot; without, in the order met.
    uint32_t words_[8] = {};
    int word_field_[8] = {};
    int nwords_ = 0;
    bool entered_ = false;
  };

 private:
  friend class Fields;
  const Schema::Impl* s_;  // the table of Schema::get()
  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
  size_t depth_ = 0;
  size_t max_depth_;
  Error err_;
};

// ---- what the generated readers (tl/readers.h) build on -------------------------

namespace read {

// Handed to a reader's visitor, besides the picked objects (the structs of
// tl/picks.h): the element count of a vector field it reads, before its
// elements; and the object of a single field it reads whose constructor has
// no pick (checked and skipped).
struct Count {
  int field;  // index among the constructor's fields
  int32_t n;
};
struct Unlisted {
  int field;
  const Combinator* c;
};

// Hands `x` to `on` when on takes it; a visitor takes only what it wants.
template <class On, class T>
inline void give(On& on, const T& x) {
  if constexpr (std::is_invocable_v<On&, const T&>) on(x);
}

// One object of P's constructor (its id read), picked and handed on.
template <class P, class On>
inline void pick_one(Reader& r, const Picker& p, On& on) {
  const uint8_t* at[P::kFields.size()];
  if (r.pick(p, at)) give(on, P::from(at));
}

// Picks an object of the constructor `c` when it is one of P... (whose
// pickers are `p`, in order) and gives true; false for another constructor.
template <class... P, class On, size_t... I>
inline bool pick_if_listed(Reader& r, const Combinator* c, const std::array<const Picker*, sizeof...(P)>& p,
                           On& on, std::index_sequence<I...>) {
  return ((c == &p[I]->combinator() ? (pick_one<P>(r, *p[I], on), true) : false) || ...);
}

// A vector field `f` (index `field`) of boxed objects: the elements of P...
// picked and handed on in order, any other checked and skipped. With one
// listed constructor the elements go in one pass while they are sound;
// from the first the pass refuses (if any) they go one at a time, which
// says what is wrong and at which element.
template <class... P, class On>
void vector_of(Reader& r, const Field& f, int field, const std::array<const Picker*, sizeof...(P)>& p, On& on) {
  const int32_t n = r.vector(f);
  give(on, Count{field, n});
  int32_t k = 0;
  if constexpr (sizeof...(P) == 1) {
    using One = std::tuple_element_t<0, std::tuple<P...>>;
    k = r.pick_elements(f, n, *p[0], &on,
                        [](void* ctx, const uint8_t* const* at) { give(*static_cast<On*>(ctx), One::from(at)); });
  }
  for (; k < n && r.ok(); ++k) {
    const Combinator* item = r.element(f);
    if (item && !pick_if_listed<P...>(r, item, p, on, std::index_sequence_for<P...>{})) r.skip_fields(*item);
    if (!r.ok()) r.wrap("element " + std::to_string(k));
  }
}

// A single field (index `field`) of the boxed type `type`: an object of one
// of P... picked and handed on, any other checked, skipped and handed on as
// Unlisted.
template <class... P, class On>
void object_of(Reader& r, std::string_view type, int field, const std::array<const Picker*, sizeof...(P)>& p,
               On& on) {
  const Combinator* c = r.boxed(type);
  if (!c || pick_if_listed<P...>(r, c, p, on, std::index_sequence_for<P...>{})) return;
  r.skip_fields(*c);
  if (r.ok()) give(on, Unlisted{field, c});
}

}  // namespace read

}  // namespace zof::tl
