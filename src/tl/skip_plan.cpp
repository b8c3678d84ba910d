// Compiles each combinator's fields into a skip plan (see internal.h for
// the encoding). FastSkip (fast_skip.h) runs them.
#include <algorithm>
#include <unordered_map>

#include "tl/internal.h"

namespace zof::tl {

namespace {

using K = TypeRef::Kind;
using namespace plan;

uint32_t make_op(uint32_t code, uint32_t arg = 0) { return code | arg << kArgShift; }

class PlanBuilder {
 public:
  explicit PlanBuilder(Schema::Impl& s) : s_(s) {}

  // A builder of marked plans for a table already built: it only reads the
  // table, so that readers running plans meanwhile are safe.
  PlanBuilder(const Schema::Impl& s, const std::vector<int>& marks)
      : s_(const_cast<Schema::Impl&>(s)), marks_(&marks) {}

  // The ops of `c`'s plan with a Mark op in front of each marked field's
  // value, ending in End; empty when the table's plans cannot serve it.
  std::vector<uint32_t> marked(const Combinator& c) {
    std::vector<uint32_t> ops;
    std::vector<PendingBare> pending;
    std::vector<uint16_t> info, resume;
    compile(c, ops, pending, info, resume);
    for (const PendingBare& p : pending) {
      const uint32_t* plan = s_.plan_of(*p.c);
      const auto off = plan ? static_cast<uint32_t>(plan - s_.plans.data()) : kMaxArg + 1;
      if (off > kMaxArg) failed_ = true;
      else ops[p.at] = (ops[p.at] & ((1u << kArgShift) - 1)) | off << kArgShift;
    }
    if (failed_ || too_large_) ops.clear();
    return ops;
  }

  // Every combinator gets a plan (a function too: it may be read as "any
  // object"), so that nothing is left to a walk over Fields and TypeRefs.
  Error build() {
    s_.plans.clear();
    s_.field_info.clear();
    for (const Combinator* c : s_.all) plan(*c);
    // Bare types name constructors of the table; any other (none today)
    // gets its plan here.
    for (size_t i = 0; i < bare_refs_.size(); ++i)
      if (!offsets_.count(bare_refs_[i].c)) plan(*bare_refs_[i].c);
    for (const BareRef& r : bare_refs_) {
      const uint32_t off = offsets_.at(r.c);
      uint32_t& word = s_.plans[r.at];
      if (off > kMaxArg) too_large_ = true;
      else word = (word & ((1u << kArgShift) - 1)) | off << kArgShift;
    }
    for (auto& slot : s_.id_slots) {
      if (!slot.c) continue;
      const uint32_t off = offsets_.at(slot.c);
      if (off > Schema::Impl::kPlanMask) too_large_ = true;
      slot.plan = off;
    }
    // Every argument (type numbers, plan offsets) must fit an op; a table
    // past that (hundreds of thousands of combinators, none real) is refused.
    if (too_large_) return Error::msg("schema too large for its skip plans");
    s_.plans.shrink_to_fit();
    s_.field_info.shrink_to_fit();
    s_.vector_pairs.assign(pairs_.begin(), pairs_.end());
    std::sort(s_.vector_pairs.begin(), s_.vector_pairs.end());
    return Error();
  }

 private:
  struct BareRef {
    size_t at;  // the word in s_.plans whose argument is the plan's offset
    const Combinator* c;
  };
  // A word of a plan being built that names a bare constructor's plan.
  struct PendingBare {
    size_t at;  // index within the plan being built
    const Combinator* c;
  };

  static uint32_t fixed_size(const TypeRef& t) {
    switch (t.kind) {
      case K::Int:
      case K::Flags: return 4;
      case K::Long:
      case K::Double: return 8;
      case K::Int128: return 16;
      case K::Int256: return 32;
      default: return 0;
    }
  }

  // The word for one value of `t` as a vector element or a field. A bare
  // constructor's word is recorded in `pending` (when building a plan) or
  // as a bare reference at `at` in the table (an element word written there).
  uint32_t value_word(const TypeRef& t, std::vector<PendingBare>* pending, size_t at) {
    if (uint32_t n = fixed_size(t)) return make_op(Fixed, n);
    switch (t.kind) {
      case K::String:
      case K::Bytes: return make_op(String);
      case K::Bool: return make_op(Bool);
      case K::True: return make_op(None);
      case K::Any: return make_op(Any);
      case K::Boxed:
        // A type no combinator has (number UINT32_MAX) takes no value.
        if (t.type_index == UINT32_MAX) return make_op(Refuse);
        if (t.type_index > kMaxArg) too_large_ = true;
        return make_op(Boxed, t.type_index);
      case K::Bare:
        if (!t.bare) return make_op(Refuse);
        if (pending) pending->push_back({at, t.bare});
        else bare_refs_.push_back({at, t.bare});
        return make_op(Bare);
      case K::Vector:
      case K::BareVector: {
        const uint32_t off = vector_pair(t);
        if (off > kMaxArg) too_large_ = true;
        return make_op(VectorAt, off);
      }
      default: return make_op(Refuse);  // (every kind is taken above)
    }
  }

  uint32_t vector_op(const TypeRef& t) {
    const uint32_t min = std::max<uint32_t>(t.elem->min_size, 1);
    return make_op(t.kind == K::Vector ? plan::Vector : plan::BareVector, min);
  }

  // A [vector op, element word] pair in the table for vectors of vectors.
  uint32_t vector_pair(const TypeRef& t) {
    if (marks_) {
      const std::pair<const TypeRef*, uint32_t> key{&t, 0};
      auto it = std::lower_bound(s_.vector_pairs.begin(), s_.vector_pairs.end(), key);
      if (it != s_.vector_pairs.end() && it->first == &t) return it->second;
      failed_ = true;
      return 0;
    }
    if (auto it = pairs_.find(&t); it != pairs_.end()) return it->second;
    // The element's own pair (if any) goes in first; then this one.
    const size_t at = s_.plans.size();
    s_.plans.push_back(vector_op(t));
    s_.plans.push_back(0);
    s_.plans[at + 1] = value_word(*t.elem, nullptr, at + 1);
    const auto off = static_cast<uint32_t>(at);
    pairs_.emplace(&t, off);
    return off;
  }

  // Optional ops under one flag word, a few at a time, get a Guard in front:
  // when none of their bits is set (the common case in large objects), one
  // test passes over them all. Resume points and bare references move with
  // their ops.
  static constexpr size_t kGuardRun = 4;
  static void add_guards(std::vector<uint32_t>& ops, std::vector<uint16_t>& resume,
                         std::vector<PendingBare>& pending) {
    std::vector<uint32_t> out;
    std::vector<size_t> moved(ops.size() + 1);  // old word index -> new
    auto width = [&](size_t k) -> size_t {
      const uint32_t c = code(ops[k]);
      return c == plan::Vector || c == plan::BareVector ? 2 : 1;
    };
    size_t i = 0;
    while (i < ops.size()) {
      size_t j = i;
      if (ops[i] & kCond) {
        size_t n = 0;
        uint32_t mask = 0;
        while (j < ops.size() && n < kGuardRun && (ops[j] & kCond) && slot(ops[j]) == slot(ops[i])) {
          mask |= 1u << bit(ops[j]);
          j += width(j);
          ++n;
        }
        if (n >= 2) {
          out.push_back(make_op(Guard, static_cast<uint32_t>(j - i)) | slot(ops[i]) << 5);
          out.push_back(mask);
        }
      } else {
        j += width(i);
      }
      for (; i < j; ++i) {
        moved[i] = out.size();
        out.push_back(ops[i]);
      }
    }
    moved[ops.size()] = out.size();
    for (uint16_t& r : resume)
      if (r != kNoResume) r = moved[r] < kNoResume ? static_cast<uint16_t>(moved[r]) : kNoResume;
    for (PendingBare& p : pending) p.at = moved[p.at];
    ops = std::move(out);
  }

  void plan(const Combinator& c) {
    std::vector<uint32_t> ops;
    std::vector<PendingBare> pending;
    std::vector<uint16_t> info, resume;
    const bool need_info = compile(c, ops, pending, info, resume);

    const auto off = static_cast<uint32_t>(s_.plans.size());
    offsets_.emplace(&c, off);
    s_.plans.push_back(c.is_function ? Schema::Impl::kNoType : c.type_index);
    uint32_t info_off = Schema::Impl::kNoPlan;
    if (info.empty() && need_info) {
      info_off = kWalkFields;
    } else if (need_info) {
      info_off = static_cast<uint32_t>(s_.field_info.size());
      for (size_t i = 0; i < info.size(); ++i) {
        s_.field_info.push_back(info[i]);
        s_.field_info.push_back(resume[i]);
      }
    }
    s_.plans.push_back(info_off);
    const size_t base = s_.plans.size();
    s_.plans.insert(s_.plans.end(), ops.begin(), ops.end());
    for (const PendingBare& p : pending) bare_refs_.push_back({base + p.at, p.c});
  }

  // The ops of `c` (ending in End), the bare constructors they name, and
  // per field its info and resume point (both emptied when the constructor
  // has more flag words than slots). True when any field is a flag word or
  // optional.
  bool compile(const Combinator& c, std::vector<uint32_t>& ops, std::vector<PendingBare>& pending,
               std::vector<uint16_t>& info, std::vector<uint16_t>& resume) {
    info.assign(c.fields.size(), 0);
    // Where the ops resume for each field (Reader::skip_rest): the op of the
    // first field from it on that has one, unless that field's bytes were
    // merged into an earlier field's op.
    resume.assign(c.fields.size(), kNoResume);
    size_t unplaced = 0;  // fields before this one all have their resume point
    auto place = [&](size_t upto, uint16_t at) {
      for (; unplaced <= upto; ++unplaced) resume[unplaced] = at;
    };
    auto placed_at = [&](size_t i, size_t before) {
      place(i, before < kNoResume ? static_cast<uint16_t>(before) : kNoResume);
    };
    bool need_info = false, many_words = false;
    std::vector<int> slots(c.fields.size(), -1);  // a flag word's slot, -1 when it is not kept
    int nslots = 0;
    // Consecutive fixed-size fields under the same condition become one op
    // (never a vector's element word, which also reads Fixed).
    size_t last_fixed = SIZE_MAX;
    auto fixed = [&](size_t i, uint32_t cond, uint32_t n) {
      if (!ops.empty() && last_fixed == ops.size() - 1 && (ops.back() & ((1u << kArgShift) - 1) & ~15u) == cond &&
          arg(ops.back()) + n <= kMaxArg) {
        ops.back() += n << kArgShift;
        place(i, kNoResume);
        return;
      }
      last_fixed = ops.size();
      placed_at(i, ops.size());
      ops.push_back(cond | make_op(Fixed, n));
    };
    // A marked field's value starts an op of its own, behind its Mark.
    auto mark = [&](size_t i, uint32_t cond) {
      if (!marks_ || (*marks_)[i] < 0) return;
      placed_at(i, ops.size());
      ops.push_back(cond | make_op(Mark, static_cast<uint32_t>((*marks_)[i])));
      last_fixed = SIZE_MAX;
    };
    for (size_t i = 0; i < c.fields.size(); ++i) {
      const Field& f = c.fields[i];
      const TypeRef& t = *f.type;
      uint32_t cond = 0;
      if (f.flag_field >= 0) {
        need_info = true;
        const int slot = slots[static_cast<size_t>(f.flag_field)];
        if (slot < 0) {
          info[i] = static_cast<uint16_t>(Never << 14);
          continue;  // its word is never kept: always clear
        }
        const auto b = static_cast<uint32_t>(f.flag_bit);
        const uint32_t where = static_cast<uint32_t>(slot) << 5 | b;
        if (t.kind == K::True) {
          info[i] = static_cast<uint16_t>(Never << 14 | kTrueFlag | where);
          continue;  // no bytes
        }
        info[i] = static_cast<uint16_t>(Optional << 14 | where);
        cond = kCond | static_cast<uint32_t>(slot) << 5 | b << 8;
      } else if (t.kind == K::Flags) {
        need_info = true;
        mark(i, 0);
        if (nslots < 8) {
          slots[i] = nslots;
          info[i] = static_cast<uint16_t>(Word << 14 | nslots << 5);
          placed_at(i, ops.size());
          ops.push_back(make_op(FlagWord) | static_cast<uint32_t>(nslots) << 5);
          ++nslots;
        } else {
          many_words = true;
          fixed(i, 0, 4);
        }
        continue;
      }
      mark(i, cond);
      if (uint32_t n = fixed_size(t)) {
        fixed(i, cond, n);
        continue;
      }
      placed_at(i, ops.size());
      if (t.kind == K::Vector || t.kind == K::BareVector) {
        ops.push_back(cond | vector_op(t));
        const size_t at = ops.size();
        ops.push_back(0);
        ops[at] = value_word(*t.elem, &pending, at);
      } else {
        const size_t at = ops.size();
        ops.push_back(0);
        ops[at] = cond | value_word(t, &pending, at);
      }
    }
    if (!c.fields.empty()) placed_at(c.fields.size() - 1, ops.size());
    add_guards(ops, resume, pending);
    ops.push_back(make_op(End));
    if (many_words) {
      info.clear();
      resume.clear();
    }
    return need_info;
  }

  Schema::Impl& s_;
  const std::vector<int>* marks_ = nullptr;  // per field: its mark's number, -1 for none
  bool failed_ = false;
  bool too_large_ = false;  // an argument past what an op holds
  std::unordered_map<const Combinator*, uint32_t> offsets_;
  std::unordered_map<const TypeRef*, uint32_t> pairs_;
  std::vector<BareRef> bare_refs_;
};

}  // namespace

Error Schema::Impl::build_plans() { return PlanBuilder(*this).build(); }

void Schema::Impl::attach_generated() {
  const std::span<const gen::Entry> entries = gen::entries();
  if (entries.size() >= 255) return;  // numbers must fit above the plan offset
  std::vector<uint32_t> numbers;
  for (std::string_view name : gen::type_names()) {
    const uint32_t n = type_number(name);
    if (n == UINT32_MAX) return;
    numbers.push_back(n);
  }
  std::vector<size_t> slots;  // indexes into id_slots
  for (const gen::Entry& e : entries) {
    const Slot* found = find_slot(e.id);
    if (!found || !found->c || found->plan == kNoPlan || found->generated()) return;
    const Combinator& c = *found->c;
    if (c.is_function || c.name != e.name || c.result_type != e.result) return;
    std::string sig;
    for (const Field& f : c.fields) {
      sig.append(f.name).append(":").append(f.type_text).append(":");
      sig.append(std::to_string(f.flag_field)).append(":").append(std::to_string(f.flag_bit)).append(";");
    }
    if (sig != e.signature) return;
    slots.push_back(static_cast<size_t>(found - id_slots.data()));
  }
  gen_types = std::move(numbers);
  for (size_t i = 0; i < entries.size(); ++i) {
    gen_skip.push_back(entries[i].skip);
    gen_record.push_back(entries[i].record);
    id_slots[slots[i]].plan |= static_cast<uint32_t>(i + 1) << kPlanBits;
  }
}

std::vector<uint32_t> Schema::Impl::marked_plan(const Combinator& c, const std::vector<int>& marks) const {
  if (!plan_of(c) || marks.size() != c.fields.size()) return {};
  return PlanBuilder(*this, marks).marked(c);
}

}  // namespace zof::tl
