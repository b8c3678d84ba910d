// tl::Reader: answers read in place. Its steps take the fast paths and fall
// back to the general decoder, from the same place, for the error text.
#include <algorithm>
#include <cstring>

#include "tl/decoder.h"
#include "tl/fast_skip.h"
#include "tl/reader.h"

namespace zof::tl {

using K = TypeRef::Kind;

Reader::Reader(std::span<const uint8_t> in, size_t max_depth)
    : s_(&schema_impl()), begin_(in.data()), p_(in.data()), end_(in.data() + in.size()), max_depth_(max_depth) {}

namespace {

// Runs one decoder step at the reader's position and moves the reader on.
template <class F>
void step(const uint8_t* begin, const uint8_t*& p, const uint8_t* end, size_t max_depth, Error& err, F f) {
  Decoder d(schema_impl(), begin, p, end, max_depth);
  if (Error e = f(d); e.is_error()) {
    err = std::move(e);
    p = end;
    return;
  }
  p = d.pos();
}

}  // namespace

int32_t Reader::i32() {
  if (ok() && end_ - p_ >= 4) [[likely]] {
    const uint32_t v = uint32_t(p_[0]) | uint32_t(p_[1]) << 8 | uint32_t(p_[2]) << 16 | uint32_t(p_[3]) << 24;
    p_ += 4;
    return static_cast<int32_t>(v);
  }
  uint64_t v = 0;
  if (ok()) step(begin_, p_, end_, max_depth_, err_, [&](Decoder& d) { return d.fixed_int(4, "int", &v); });
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

int64_t Reader::i64() {
  uint64_t v = 0;
  if (ok()) step(begin_, p_, end_, max_depth_, err_, [&](Decoder& d) { return d.fixed_int(8, "long", &v); });
  return static_cast<int64_t>(v);
}

std::string_view Reader::string() {
  // Strings whole within the input: read in place.
  if (ok() && end_ - p_ >= 4 && p_[0] <= 254) [[likely]] {
    const size_t head = p_[0] < 254 ? 1 : 4;
    const size_t len = head == 1 ? p_[0] : (size_t(p_[1]) | size_t(p_[2]) << 8 | size_t(p_[3]) << 16);
    const size_t total = (head + len + 3) & ~size_t{3};
    if (total <= static_cast<size_t>(end_ - p_)) {
      std::string_view v(reinterpret_cast<const char*>(p_ + head), len);
      p_ += total;
      return v;
    }
  }
  std::string_view v;
  if (ok()) step(begin_, p_, end_, max_depth_, err_, [&](Decoder& d) { return d.str(&v); });
  return ok() ? v : std::string_view();
}

const Combinator* Reader::boxed(std::string_view type) {
  const Combinator* c = nullptr;
  if (!ok()) return nullptr;
  auto t = s_->type(type);
  if (!t) {
    fail(t.error());
    return nullptr;
  }
  if ((*t)->kind != K::Boxed && (*t)->kind != K::Any) {
    fail(Error::msg(std::string(type) + " is not a boxed type"));
    return nullptr;
  }
  step(begin_, p_, end_, max_depth_, err_, [&](Decoder& d) { return d.ctor(*t, &c); });
  return ok() ? c : nullptr;
}

int32_t Reader::vector(const Field& f) {
  int32_t n = 0;
  if (ok()) step(begin_, p_, end_, max_depth_, err_, [&](Decoder& d) { return d.count(*f.type, &n); });
  return ok() ? n : 0;
}

const Combinator* Reader::element(const Field& f) {
  const Combinator* c = nullptr;
  if (!ok()) return nullptr;
  const TypeRef* elem = f.type->elem;
  if (!elem || (elem->kind != K::Boxed && elem->kind != K::Any)) {
    fail(Error::msg(std::string(f.name) + ": elements of " + f.type->text + " are not boxed objects"));
    return nullptr;
  }
  // A constructor of the element type: taken directly; anything else goes
  // through the decoder for its error text.
  if (end_ - p_ >= 4) [[likely]] {
    const uint32_t id = uint32_t(p_[0]) | uint32_t(p_[1]) << 8 | uint32_t(p_[2]) << 16 | uint32_t(p_[3]) << 24;
    if (const Combinator* found = s_->find_id(id);
        found && (elem->kind == K::Any || (!found->is_function && found->type_index == elem->type_index))) {
      p_ += 4;
      return found;
    }
  }
  step(begin_, p_, end_, max_depth_, err_, [&](Decoder& d) { return d.ctor(elem, &c); });
  return ok() ? c : nullptr;
}

// Skips take the fast path; only bytes it refuses go through the Decoder
// again, from the same place, for the error text.
void Reader::skip(const Field& f) {
  if (!ok()) return;
  FastSkip fast(*s_, p_, end_, max_depth_);
  if (fast.value(*f.type, depth_ + 1)) {
    p_ = fast.pos();
    return;
  }
  step(begin_, p_, end_, max_depth_, err_, [&](Decoder& d) { return d.check(*f.type, depth_ + 1); });
  if (ok()) fail(Error::msg("internal: the fast skip refused bytes the decoder accepts"));
}

void Reader::skip_fields(const Combinator& c) {
  if (!ok()) return;
  FastSkip fast(*s_, p_, end_, max_depth_);
  if (fast.fields(c, depth_ + 1)) {
    p_ = fast.pos();
    return;
  }
  step(begin_, p_, end_, max_depth_, err_, [&](Decoder& d) { return d.check_fields(c, depth_ + 1); });
  if (ok()) fail(Error::msg("internal: the fast skip refused bytes the decoder accepts"));
}

bool Reader::skip_rest(Fields& f) {
  if (!ok()) return false;
  // One run of the constructor's plan from the next field on, with the flag
  // words read so far; refused bytes go the field-by-field way below, which
  // names the field and the fault.
  if (f.info_ && f.i_ < f.c_.fields.size()) {
    const uint16_t at = f.info_[2 * f.i_ + 1];
    if (at != plan::kNoResume) {
      FastSkip fast(*s_, p_, end_, max_depth_);
      if (fast.run_ops(f.plan_ + 2 + at, f.words_, depth_)) {
        p_ = fast.pos();
        f.i_ = f.c_.fields.size();
        return true;
      }
    }
  }
  for (int i; (i = f.next()) >= 0;) skip(f.c_.fields[static_cast<size_t>(i)]);
  return false;
}

Picker::Picker(const Combinator& c, std::initializer_list<int> fields)
    : Picker(c, std::span<const int>(fields.begin(), fields.size())) {}

Picker::Picker(const Combinator& c, std::span<const int> fields) : c_(&c), fields_(fields.begin(), fields.end()) {
  std::vector<int> marks(c.fields.size(), -1);
  bool valid = true;
  for (size_t k = 0; k < fields_.size(); ++k) {
    const int i = fields_[k];
    if (i < 0 || static_cast<size_t>(i) >= marks.size() || marks[static_cast<size_t>(i)] >= 0) valid = false;
    else marks[static_cast<size_t>(i)] = static_cast<int>(k);
  }
  if (!valid) return;
  const Schema::Impl& s = schema_impl();
  ops_ = s.marked_plan(c, marks);
  if (!ops_.empty() && c.fields.size() <= gen::kMaxRecorded) record_ = s.gen_record_of(c);
}

int32_t Reader::pick_elements(const Field& f, int32_t n, const Picker& p, void* ctx, PickedFn on) {
  if (!ok() || p.ops_.empty() || p.fields_.size() > FastSkip::kMaxMarks) return 0;
  const TypeRef* elem = f.type->elem;
  if (!elem || (elem->kind != K::Boxed && elem->kind != K::Any)) return 0;
  // The picked constructor must be one element() takes.
  const Combinator& c = *p.c_;
  if (elem->kind == K::Boxed && (c.is_function || c.type_index != elem->type_index)) return 0;
  const uint8_t* at[FastSkip::kMaxMarks];
  FastSkip fast(*s_, p_, end_, max_depth_, at);
  const int32_t done = fast.elements(*elem, n, c.id, p.ops_.data(), p.record_, p.fields_, depth_ + 1, ctx, on);
  p_ = fast.pos();
  return done;
}

bool Reader::pick(const Picker& p, const uint8_t** at) {
  if (!ok()) return false;
  const size_t n = p.fields_.size();
  for (size_t k = 0; k < n; ++k) at[k] = nullptr;
  if (!p.ops_.empty() && depth_ + 1 < max_depth_) [[likely]] {
    FastSkip fast(*s_, p_, end_, max_depth_, at);
    if (p.record_) {
      const uint8_t* fields[gen::kMaxRecorded];
      for (int i : p.fields_) fields[i] = nullptr;
      if (fast.record(p.record_, fields, depth_ + 1)) [[likely]] {
        for (size_t k = 0; k < n; ++k) at[k] = fields[p.fields_[k]];
        p_ = fast.pos();
        return true;
      }
    } else {
      uint32_t words[8];  // each flag word is read before the ops that test it
      if (fast.run_ops(p.ops_.data(), words, depth_ + 1)) [[likely]] {
        p_ = fast.pos();
        return true;
      }
      for (size_t k = 0; k < n; ++k) at[k] = nullptr;
    }
  }
  // Field by field: the error names the field and the fault.
  Fields fields(*this, *p.c_);
  for (int i; (i = fields.next()) >= 0;) {
    for (size_t k = 0; k < n; ++k)
      if (p.fields_[k] == i) at[k] = p_;
    skip(p.c_->fields[static_cast<size_t>(i)]);
  }
  return ok();
}

void Reader::fail(Error e) {
  if (ok()) err_ = std::move(e);
  p_ = end_;
}

void Reader::wrap(const std::string& phrase) {
  if (!ok()) err_ = err_.wrap(phrase);
}

Reader::Fields::Fields(Reader& r, const Combinator& c) : r_(r), c_(c) {
  if (r_.depth_ + 1 >= r_.max_depth_) {
    r_.fail(Error::msg("nesting deeper than " + std::to_string(r_.max_depth_) + " levels"));
    return;
  }
  ++r_.depth_;
  entered_ = true;
  const Schema::Impl& s = *r_.s_;
  plan_ = s.plan_of(c);
  if (plan_ && plan_[1] == plan::kWalkFields) plan_ = nullptr;
  if (plan_ && plan_[1] != Schema::Impl::kNoPlan) info_ = s.field_info.data() + plan_[1];
}

Reader::Fields::~Fields() {
  if (entered_) --r_.depth_;
}

int Reader::Fields::next() {
  if (last_ >= 0 && !r_.ok() && !wrapped_) {
    wrapped_ = true;
    r_.wrap(c_.name + "." + std::string(c_.fields[static_cast<size_t>(last_)].name));
  }
  last_ = -1;
  if (!r_.ok()) return -1;
  if (!plan_) return next_by_fields();
  const size_t n = c_.fields.size();
  if (!info_) {
    // Neither flag words nor optional fields: every field in turn.
    if (i_ >= n) return -1;
    last_ = static_cast<int>(i_++);
    return last_;
  }
  // Each field's info says what to do with it: no search for its flag word.
  const uint16_t* info = info_;
  size_t i = i_;
  while (i < n) {
    const uint16_t x = info[2 * i++];
    const unsigned kind = x >> 14;
    if (kind == plan::Optional) {
      if (!((words_[(x >> 5) & 7] >> (x & 31)) & 1)) continue;
    } else if (kind == plan::Word) {
      if (r_.end_ - r_.p_ < 4) {
        i_ = i;
        r_.i32();  // records the truncation as the decoder words it
        r_.wrap(c_.name + "." + std::string(c_.fields[i - 1].name));
        return -1;
      }
      const uint8_t* p = r_.p_;
      const uint32_t w = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
      r_.p_ += 4;
      words_[(x >> 5) & 7] = w;
      continue;
    } else if (kind == plan::Never) {
      continue;
    }
    i_ = i;
    last_ = static_cast<int>(i - 1);
    return last_;
  }
  i_ = i;
  return -1;
}

// The walk for combinators without a plan, by the fields' own flag data.
int Reader::Fields::next_by_fields() {
  const Field* fields = c_.fields.data();
  const size_t n = c_.fields.size();
  while (i_ < n) {
    const int index = static_cast<int>(i_++);
    const Field& f = fields[index];
    if (f.flag_field >= 0) {
      if (!bit(f) || f.type->kind == K::True) continue;
    } else if (f.type->kind == K::Flags) {
      if (r_.end_ - r_.p_ < 4) {
        r_.i32();  // records the truncation as the decoder words it
        r_.wrap(c_.name + "." + std::string(f.name));
        return -1;
      }
      const uint8_t* p = r_.p_;
      const uint32_t w = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
      r_.p_ += 4;
      if (nwords_ < 8) {
        word_field_[nwords_] = index;
        words_[nwords_++] = w;
      }
      continue;
    }
    last_ = index;
    return index;
  }
  return -1;
}

bool Reader::Fields::bit(const Field& f) const {
  if (f.flag_field < 0) return false;
  for (int k = 0; k < nwords_; ++k)
    if (word_field_[k] == f.flag_field) return (words_[k] >> f.flag_bit) & 1;
  return false;
}

bool Reader::Fields::flag(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= c_.fields.size()) return false;
  if (!plan_) return bit(c_.fields[static_cast<size_t>(index)]);
  if (!info_) return false;
  const uint16_t x = info_[2 * static_cast<size_t>(index)];
  const unsigned kind = x >> 14;
  if (kind != plan::Optional && !(kind == plan::Never && (x & plan::kTrueFlag))) return false;
  return (words_[(x >> 5) & 7] >> (x & 31)) & 1;
}

}  // namespace zof::tl
