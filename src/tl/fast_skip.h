// The fast skip, for Reader (reader.cpp) and the test entry points of
// skip.cpp. Not part of the interface.
// Binary form: https://core.telegram.org/mtproto/serialize
#pragma once

#include <algorithm>
#include <cstring>

#include "tl/internal.h"
#include "tl/reader.h"

namespace zof::tl {

// Skips values exactly as the Decoder reads them (the same bytes are
// accepted, and it stops at the same place) but says nothing about why it
// refuses: Reader then runs the Decoder from the same place for the error
// text. Without error values to build and pass up at every step it is the
// fast path for the large parts of an answer that nobody reads.
//
// Objects are skipped by the generated code where it has their constructor
// and by their compiled plans (skip_plan.cpp) everywhere else: every
// combinator of the table has one. A type expression given at the entry
// (value()) is taken apart here down to its objects; no object's fields
// are ever walked by Fields and TypeRefs.
class FastSkip {
  using K = TypeRef::Kind;

 public:
  static constexpr size_t kMaxMarks = 8;

  FastSkip(const Schema::Impl& s, const uint8_t* p, const uint8_t* end, size_t max_depth,
           const uint8_t** marks = nullptr)
      : s_(s),
        plans_(s.plans.data()),
        slots_(s.id_slots.data()),
        slot_mask_(s.id_slots.size() - 1),
        slot_shift_(s.id_shift),
        gen_(s.gen_skip.data()),
        p_(p),
        end_(end),
        max_depth_(max_depth),
        marks_(marks),
        x_{end, max_depth, s.vector_id, s.bool_true_id, s.bool_false_id, s.gen_types.data(), &from_generated, this} {}
  FastSkip(const FastSkip&) = delete;
  FastSkip& operator=(const FastSkip&) = delete;

  const uint8_t* pos() const { return p_; }

  bool value(const TypeRef& t, size_t depth) { return moved(value(p_, t, depth)); }
  bool fields(const Combinator& c, size_t depth) { return moved(fields(p_, c, depth)); }
  // Runs the ops of a plan from `op` on, the flag words read so far in
  // `words`: the rest of an object whose first fields were read by
  // Reader::Fields, or a whole object by a marked plan, at that object's
  // depth.
  bool run_ops(const uint32_t* op, uint32_t* words, size_t depth) { return moved(ops(p_, op, words, depth)); }
  // A whole object's fields (its id read) by a generated second form,
  // noting where each field starts in at[].
  bool record(gen::SkipFn fn, const uint8_t** at, size_t depth) { return moved(fn(x_, p_, depth, at)); }

  // Reader::pick_elements: `n` elements of type `elem` (boxed or any), each
  // at `depth`; those with constructor id `pick_id` run the marked plan
  // `pick` (the marks given when built, at most kMaxMarks), each done one
  // handed to `on`.
  // Gives how many were read; the position stays after the last of them.
  // With `second` (the picked constructor's generated second form, whose
  // field i is the marks' fields[i]) that runs in place of the plan.
  [[gnu::noinline]] int32_t elements(const TypeRef& elem, int32_t n, uint32_t pick_id, const uint32_t* pick, gen::SkipFn second,
                   const std::vector<int>& fields, size_t depth, void* ctx, Reader::PickedFn on) {
    const bool typed = elem.kind == K::Boxed;
    Pos p = p_;
    for (int32_t k = 0; k < n; ++k) {
      if (end_ - p < 4) return k;
      Pos q;
      if (le32(p) == pick_id) {
        if (depth >= max_depth_) return k;
        if (second) {
          Pos at[gen::kMaxRecorded];
          for (int i : fields) at[i] = nullptr;
          if (!(q = second(x_, p + 4, depth, at))) return k;
          for (size_t m = 0; m < fields.size(); ++m) marks_[m] = at[fields[m]];
        } else {
          std::fill_n(marks_, kMaxMarks, nullptr);
          uint32_t words[8];  // each flag word is read before the ops that test it
          if (!(q = ops(p + 4, pick, words, depth))) return k;
        }
        on(ctx, marks_);
      } else if (!(q = object(p, typed, elem.type_index, depth))) {
        return k;
      }
      p_ = p = q;
    }
    return n;
  }

 private:
  // Every step below takes the position of a value and gives the position
  // after it, or nullptr when it refuses: the position stays in a register
  // through the whole walk.
  using Pos = const uint8_t*;

  bool moved(Pos p) {
    if (!p) return false;
    p_ = p;
    return true;
  }

  static uint32_t le32(Pos p) { return gen::Context::le32(p); }
  Pos bytes(Pos p, size_t n) const { return static_cast<size_t>(end_ - p) >= n ? p + n : nullptr; }
  [[gnu::always_inline]] Pos string(Pos p) const { return gen::Context::string(p, end_); }
  Pos boolean(Pos p) const { return x_.boolean(p, end_); }

  // The generated skips' way back for constructors they have no code for.
  static Pos from_generated(gen::Context& x, Pos p, uint32_t type, size_t depth) {
    return static_cast<FastSkip*>(x.owner)->object(p, true, type, depth);
  }

  // Schema::Impl::find_slot with the table's shape held here.
  const Schema::Impl::Slot* find_slot(uint32_t id) const {
    for (size_t i = (id * 0x9e3779b1u) >> slot_shift_;; i = (i + 1) & slot_mask_) {
      const Schema::Impl::Slot& s = slots_[i];
      // An empty slot has id 0 and ends the probe: the id is not in the table.
      if (s.id == id) [[likely]] return s.c ? &s : nullptr;
      if (s.c == nullptr) return nullptr;
    }
  }

  Pos value(Pos p, const TypeRef& t, size_t depth) {
    switch (t.kind) {
      case K::Int: return bytes(p, 4);
      case K::Long:
      case K::Double: return bytes(p, 8);
      case K::Int128: return bytes(p, 16);
      case K::Int256: return bytes(p, 32);
      case K::String:
      case K::Bytes: return string(p);
      case K::Bool: return boolean(p);
      case K::True: return p;
      case K::Flags: return bytes(p, 4);
      case K::Vector:
      case K::BareVector: return vector(p, t, depth);
      case K::Boxed: return object(p, true, t.type_index, depth);
      case K::Any: return object(p, false, 0, depth);
      case K::Bare:
        if (!t.bare) return nullptr;
        return fields(p, *t.bare, depth);
    }
    return nullptr;
  }

  // (A combinator of another table has no plan here: refused.)
  Pos fields(Pos p, const Combinator& c, size_t depth) {
    const uint32_t* plan = s_.plan_of(c);
    return plan ? run(p, plan, depth) : nullptr;
  }

  // The ops of a plan. The common ops (strings, Bools, boxed objects) are
  // taken here rather than through element(), so that a nested object
  // costs one call.
  Pos ops(Pos p, const uint32_t* op, uint32_t* words, size_t depth) {
    // Threaded dispatch on the code and the condition bit together: each
    // op ends by jumping straight to the next one's work; an optional op
    // tests its bit first. (Labels as values: a GCC and Clang extension.)
    static void* const kOps[32] = {
        &&end,  &&fixed,    &&flag_word, &&string,   &&other,  &&boxed,  &&other,  &&other,
        &&vector, &&vector, &&other,     &&other,    &&other,  &&guard,  &&mark,   &&other,
        &&cond, &&fixed_c,  &&cond,      &&string_c, &&cond,   &&boxed_c, &&cond,  &&cond,
        &&vector_c, &&vector_c, &&cond,  &&cond,     &&cond,   &&cond,   &&mark_c, &&cond,
    };
    static_assert(plan::kCond == 16 && plan::Guard == 13 && plan::Mark == 14);
    auto absent = [words](uint32_t w) { return !((words[plan::slot(w)] >> plan::bit(w)) & 1); };
    uint32_t w;
#define ZOF_NEXT_OP()          \
  do {                         \
    w = *op++;                 \
    goto* kOps[w & 31];        \
  } while (0)

    ZOF_NEXT_OP();
  end:
    return p;
  fixed_c:
    if (absent(w)) ZOF_NEXT_OP();
  fixed:
    if (static_cast<size_t>(end_ - p) < plan::arg(w)) return nullptr;
    p += plan::arg(w);
    ZOF_NEXT_OP();
  flag_word:
    if (end_ - p < 4) return nullptr;
    words[plan::slot(w)] = le32(p);
    p += 4;
    ZOF_NEXT_OP();
  guard:
    if (!(words[plan::slot(w)] & *op)) op += plan::arg(w);
    ++op;
    ZOF_NEXT_OP();
  string_c:
    if (absent(w)) ZOF_NEXT_OP();
  string:
    if (!(p = string(p))) return nullptr;
    ZOF_NEXT_OP();
  boxed_c:
    if (absent(w)) ZOF_NEXT_OP();
  boxed:
    if (!(p = object(p, true, plan::arg(w), depth + 1))) return nullptr;
    ZOF_NEXT_OP();
  vector_c:
    if (absent(w)) {
      ++op;  // its element word
      ZOF_NEXT_OP();
    }
  vector:
    if (!(p = vector(p, w, *op++, depth + 1))) return nullptr;
    ZOF_NEXT_OP();
  mark_c:
    if (absent(w)) ZOF_NEXT_OP();
  mark:
    marks_[plan::arg(w)] = p;
    ZOF_NEXT_OP();
  cond:  // any other optional op
    if (absent(w)) ZOF_NEXT_OP();
    goto* kOps[w & 15];
  other:
    if (!(p = element(p, w, depth + 1))) return nullptr;
    ZOF_NEXT_OP();
#undef ZOF_NEXT_OP
  }

  // A boxed value: its constructor id, checked against the type `type_index`
  // when `typed` (functions never match), then its fields.
  [[gnu::always_inline]] Pos object(Pos p, bool typed, uint32_t type_index, size_t depth) {
    if (end_ - p < 4) return nullptr;
    const Schema::Impl::Slot* slot = find_slot(le32(p));
    p += 4;
    if (!slot) return nullptr;
    // Every combinator has a plan: its type's number first (kNoType for a
    // function).
    const uint32_t* plan = plans_ + slot->plan_offset();
    if (typed && plan[0] != type_index) return nullptr;
    if (const uint32_t g = slot->generated()) return gen_[g - 1](x_, p, depth, nullptr);
    return run(p, plan, depth);
  }

  // The fields of a constructor by its plan, as Decoder::fields does.
  [[gnu::always_inline]] Pos run(Pos p, const uint32_t* plan, size_t depth) {
    if (depth >= max_depth_) return nullptr;
    // Small objects (peers, entities, emoji) are one op: taken directly.
    const uint32_t first = plan[2];
    if (plan::code(first) == plan::End) return p;
    if (plan::code(plan[3]) == plan::End) {  // first is neither optional nor a vector here
      if (plan::code(first) == plan::Fixed) return bytes(p, plan::arg(first));
      if (plan::code(first) == plan::String) return string(p);
    }
    // Every flag word is read before the ops that test it.
    uint32_t words[8];
    if (first == plan::FlagWord) {  // most objects open with their flag word: read here
      if (end_ - p < 4) return nullptr;
      words[0] = le32(p);
      return ops(p + 4, plan + 3, words, depth);
    }
    return ops(p, plan + 2, words, depth);
  }

  // One value of an element word (or of a field's op without its condition).
  Pos element(Pos p, uint32_t w, size_t depth) {
    switch (plan::code(w)) {
      case plan::Fixed: return bytes(p, plan::arg(w));
      case plan::String: return string(p);
      case plan::Bool: return boolean(p);
      case plan::Boxed: return object(p, true, plan::arg(w), depth);
      case plan::Any: return object(p, false, 0, depth);
      case plan::Bare: return run(p, plans_ + plan::arg(w), depth);
      case plan::VectorAt: {
        const uint32_t* v = plans_ + plan::arg(w);
        return vector(p, v[0], v[1], depth);
      }
      case plan::None: return p;
      default: return nullptr;  // Refuse
    }
  }

  int32_t count(Pos& p, bool boxed, uint64_t min) const { return x_.count(p, end_, boxed, min); }

  // A vector by its op (arg: the elements' smallest size) and element word.
  [[gnu::always_inline]] Pos vector(Pos p, uint32_t op, uint32_t elem, size_t depth) {
    if (depth >= max_depth_) return nullptr;
    const int32_t n = count(p, plan::code(op) == plan::Vector, plan::arg(op));
    if (n < 0) return nullptr;
    switch (plan::code(elem)) {
      case plan::Fixed: {
        // Elements of one size: checked against the bytes left at once.
        const uint64_t total = uint64_t(n) * plan::arg(elem);
        return total <= static_cast<uint64_t>(end_ - p) ? p + total : nullptr;
      }
      case plan::None: return p;
      case plan::Boxed:
        for (int32_t i = 0; i < n && p; ++i) p = object(p, true, plan::arg(elem), depth + 1);
        return p;
      default:
        for (int32_t i = 0; i < n && p; ++i) p = element(p, elem, depth + 1);
        return p;
    }
  }

  // A vector given as a type expression at the entry.
  Pos vector(Pos p, const TypeRef& t, size_t depth) {
    if (depth >= max_depth_) return nullptr;
    const int32_t n = count(p, t.kind == K::Vector, std::max<uint32_t>(t.elem->min_size, 1));
    if (n < 0) return nullptr;
    const TypeRef& elem = *t.elem;
    for (int32_t i = 0; i < n && p; ++i) p = value(p, elem, depth + 1);
    return p;
  }

  const Schema::Impl& s_;
  const uint32_t* plans_;
  const Schema::Impl::Slot* slots_;
  size_t slot_mask_;
  uint32_t slot_shift_;
  const gen::SkipFn* gen_;
  const uint8_t* p_;
  const uint8_t* end_;
  size_t max_depth_;
  const uint8_t** marks_;  // where Mark ops note places
  gen::Context x_;         // what the generated skips read
};


}  // namespace zof::tl
