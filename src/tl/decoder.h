// The general TL decoder, driven by the schema table, for decode.cpp and for
// Reader (reader.cpp), which runs it where its fast paths refuse, for the
// error text. Not part of the interface.
//
// It decodes and never skips by itself: the types DecodeOptions::skip names
// are skipped by FastSkip (the generated code and the plans), and only
// where that refuses are their bytes decoded here, and dropped, for the
// error text.
//
// Decoding reads untrusted bytes: every read is bounds-checked, vector counts
// are bounded by the bytes left before anything is allocated, nesting is
// bounded by DecodeOptions::max_depth, and every failure is an Error naming
// what was wrong and where (the path of constructor.field names leading to it).
#pragma once

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "tl/fast_skip.h"
#include "tl/internal.h"

namespace zof::tl {

namespace decoder_detail {

using K = TypeRef::Kind;

inline std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08" PRIx32, v);
  return buf;
}

}  // namespace decoder_detail

class Decoder {
  using K = TypeRef::Kind;
  static std::string hex32(uint32_t v) { return decoder_detail::hex32(v); }

 public:
  Decoder(const Schema::Impl& s, std::span<const uint8_t> in, const DecodeOptions* opts)
      : s_(s), begin_(in.data()), p_(in.data()), end_(in.data() + in.size()) {
    if (opts) {
      max_depth_ = opts->max_depth;
      for (const auto& name : opts->skip_types) {
        auto it = s.types.find(name);
        if (it != s.types.end()) skip_.push_back(it->second->uid);
      }
    }
  }

  // A decoder that reads in place for Reader: no options, positioned at `p`
  // within [begin, end).
  Decoder(const Schema::Impl& s, const uint8_t* begin, const uint8_t* p, const uint8_t* end, size_t max_depth)
      : s_(s), begin_(begin), p_(p), end_(end), max_depth_(max_depth) {}

  size_t consumed() const { return static_cast<size_t>(p_ - begin_); }
  const uint8_t* pos() const { return p_; }

  // A value of `t` (or an object's fields) decoded and dropped: where the
  // fast skip refuses, the error it meets, worded as decoding words it.
  Error check(const TypeRef& t, size_t depth) {
    Value dropped;
    return read(t, &dropped, depth);
  }
  Error check_fields(const Combinator& c, size_t depth) {
    Value dropped;
    return fields(c, &dropped, depth);
  }

  // Reads a constructor id for a value of the boxed type `t`.
  Error ctor(const TypeRef* t, const Combinator** out) {
    if (auto e = need(4, "constructor id"); e.is_error()) return e;
    uint32_t id = u32();
    const Combinator* found = s_.find_id(id);
    if (!found) {
      if (id == s_.vector_id)
        return at(-4, "a vector where an object was expected (its element type is unknown)");
      return at(-4, "unknown constructor " + hex32(id));
    }
    const Combinator& c = *found;
    if (t->kind == K::Boxed && c.is_function)
      return at(-4, "function " + c.name + " where a constructor of " + t->name + " was expected");
    if (t->kind == K::Boxed && c.type_index != t->type_index)
      return at(-4, "constructor " + c.name + " (type " + c.result_type + ") where " + t->name +
                        " was expected");
    *out = found;
    return Error();
  }

  Error count(const TypeRef& t, int32_t* n) {
    if (t.kind != K::Vector && t.kind != K::BareVector) return Error::msg(t.text + " is not a vector");
    if (t.kind == K::Vector) {
      if (auto e = need(4, "vector id"); e.is_error()) return e;
      uint32_t id = u32();
      if (id != s_.vector_id)
        return at(-4, "expected vector id " + hex32(s_.vector_id) + ", got " + hex32(id));
    }
    if (auto e = need(4, "vector count"); e.is_error()) return e;
    int32_t v = static_cast<int32_t>(u32());
    if (v < 0) return at(-4, "negative vector count " + std::to_string(v));
    uint64_t min_bytes = uint64_t(v) * std::max<uint32_t>(t.elem->min_size, 1);
    if (min_bytes > left())
      return at(-4, "vector count " + std::to_string(v) + " past the end (" + std::to_string(left()) +
                        " bytes left)");
    *n = v;
    return Error();
  }

  Error fixed_int(size_t n, const char* what, uint64_t* v) {
    if (auto e = need(n, what); e.is_error()) return e;
    *v = n == 4 ? u32() : u64();
    return Error();
  }

  Error str(std::string_view* out) {
    const uint8_t* start = p_;
    if (auto e = string<false>(nullptr); e.is_error()) return e;
    size_t head = start[0] < 254 ? 1 : 4;
    size_t len = head == 1 ? start[0] : (size_t(start[1]) | size_t(start[2]) << 8 | size_t(start[3]) << 16);
    *out = std::string_view(reinterpret_cast<const char*>(start + head), len);
    return Error();
  }

  Error read(const TypeRef& t, Value* out, size_t depth) {
    if (!skip_.empty() && skipped(t)) [[unlikely]] {
      if (&t != decoding_skipped_) return skip(t, depth);
      decoding_skipped_ = nullptr;  // this value is the one skip() decodes
    }
    switch (t.kind) {
      case K::Int: {
        if (auto e = need(4, "int"); e.is_error()) return e;
        out->v = static_cast<int32_t>(u32());
        return Error();
      }
      case K::Long: {
        if (auto e = need(8, "long"); e.is_error()) return e;
        out->v = static_cast<int64_t>(u64());
        return Error();
      }
      case K::Double: {
        if (auto e = need(8, "double"); e.is_error()) return e;
        uint64_t u = u64();
        double d;
        std::memcpy(&d, &u, sizeof d);
        out->v = d;
        return Error();
      }
      case K::Int128: return fixed<Int128>(out, "int128");
      case K::Int256: return fixed<Int256>(out, "int256");
      case K::String:
      case K::Bytes: return string<true>(out);
      case K::Bool: {
        if (auto e = need(4, "Bool"); e.is_error()) return e;
        uint32_t id = u32();
        bool v;
        if (id == s_.bool_true_id) v = true;
        else if (id == s_.bool_false_id) v = false;
        else return at(-4, "expected Bool, got " + hex32(id));
        out->v = v;
        return Error();
      }
      case K::True:
        out->v = true;
        return Error();
      case K::Flags: {
        if (auto e = need(4, "flags"); e.is_error()) return e;
        out->v = static_cast<int32_t>(u32());
        return Error();
      }
      case K::Vector:
      case K::BareVector: return vector(t, out, depth);
      case K::Boxed:
      case K::Any: return boxed(t, out, depth);
      case K::Bare:
        if (!t.bare) return Error::msg("bare type " + t.text + " names no single constructor");
        return fields(*t.bare, out, depth);
    }
    return Error::msg("unhandled type " + t.text);
  }

 private:
  // A value of a type the options skip: passed over, `out` left absent.
  [[gnu::noinline]] Error skip(const TypeRef& t, size_t depth) {
    FastSkip fast(s_, p_, end_, max_depth_);
    if (fast.value(t, depth)) {
      p_ = fast.pos();
      return Error();
    }
    // Refused: the same bytes decoded (and dropped), for the error text.
    decoding_skipped_ = &t;
    if (Error e = check(t, depth); e.is_error()) return e;
    return Error::msg("internal: the fast skip refused bytes the decoder accepts");
  }

  size_t left() const { return static_cast<size_t>(end_ - p_); }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }

  Error at(long delta, const std::string& what) const {
    return Error::msg(what + " at offset " + std::to_string(static_cast<long>(offset()) + delta));
  }

  // The check is inline; the error is built out of line, on failure only.
  Error need(size_t n, const char* what) const {
    if (left() >= n) [[likely]] return Error();
    return truncated(n, what);
  }
  [[gnu::noinline, gnu::cold]] Error truncated(size_t n, const char* what) const {
    return Error::msg("truncated: " + std::string(what) + " needs " + std::to_string(n) +
                      " bytes at offset " + std::to_string(offset()) + ", " +
                      std::to_string(left()) + " left");
  }

  uint32_t u32() {
    uint32_t v = uint32_t(p_[0]) | uint32_t(p_[1]) << 8 | uint32_t(p_[2]) << 16 | uint32_t(p_[3]) << 24;
    p_ += 4;
    return v;
  }
  uint64_t u64() {
    uint64_t lo = u32();
    uint64_t hi = u32();
    return lo | hi << 32;
  }

  bool skipped(const TypeRef& t) const {
    for (uint32_t u : skip_) {
      if (u == t.uid) return true;
      if (t.elem && u == t.elem->uid) return true;
    }
    return false;
  }

  template <class T>
  Error fixed(Value* out, const char* what) {
    T v;
    if (auto e = need(v.b.size(), what); e.is_error()) return e;
    std::memcpy(v.b.data(), p_, v.b.size());
    out->v = v;
    p_ += v.b.size();
    return Error();
  }

  // A string or bytes, into `out` when `Keep`.
  template <bool Keep>
  Error string(Value* out) {
    if (auto e = need(1, "string"); e.is_error()) return e;
    size_t head, len;
    if (p_[0] < 254) {
      head = 1;
      len = p_[0];
    } else if (p_[0] == 254) {
      if (auto e = need(4, "string length"); e.is_error()) return e;
      head = 4;
      len = size_t(p_[1]) | size_t(p_[2]) << 8 | size_t(p_[3]) << 16;
    } else {
      return at(0, "bad string length prefix 0xff");
    }
    size_t total = (head + len + 3) & ~size_t{3};
    if (total > left())
      return at(0, "string length " + std::to_string(len) + " past the end (" +
                       std::to_string(left()) + " bytes left)");
    if constexpr (Keep) out->v = std::string(reinterpret_cast<const char*>(p_ + head), len);
    p_ += total;
    return Error();
  }

  Error deeper(size_t depth) const {
    if (depth < max_depth_) return Error();
    return Error::msg("nesting deeper than " + std::to_string(max_depth_) + " levels");
  }

  Error vector(const TypeRef& t, Value* out, size_t depth) {
    if (auto e = deeper(depth); e.is_error()) return e;
    int32_t n = 0;
    if (auto e = count(t, &n); e.is_error()) return e;
    out->v = Vector();
    Vector& vec = std::get<Vector>(out->v);
    vec.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      Error e = read(*t.elem, &vec[static_cast<size_t>(i)], depth + 1);
      if (e.is_error()) return e.wrap("element " + std::to_string(i));
    }
    return Error();
  }

  Error boxed(const TypeRef& t, Value* out, size_t depth) {
    const Combinator* c = nullptr;
    if (auto e = ctor(&t, &c); e.is_error()) return e;
    return fields(*c, out, depth);
  }

  Error fields(const Combinator& c, Value* out, size_t depth) {
    if (auto e = deeper(depth); e.is_error()) return e;
    auto o = std::make_shared<Object>(&c);
    Value* vals = o->fields().data();
    uint32_t words[8];
    int word_field[8];
    int nwords = 0;
    const size_t n = c.fields.size();
    for (size_t i = 0; i < n; ++i) {
      const Field& f = c.fields[i];
      const TypeRef& t = *f.type;
      if (f.flag_field >= 0) {
        uint32_t w = 0;
        for (int k = 0; k < nwords; ++k)
          if (word_field[k] == f.flag_field) w = words[k];
        if (!((w >> f.flag_bit) & 1)) continue;
        if (t.kind == K::True) {
          vals[i].v = true;
          continue;
        }
        Error e = read(t, &vals[i], depth + 1);
        if (e.is_error())
          return e.wrap(c.name + "." + std::string(f.name) + " (" + std::string(c.fields[f.flag_field].name) + "." +
                        std::to_string(f.flag_bit) + " set)");
        continue;
      }
      if (t.kind == K::Flags) {
        if (auto e = need(4, "flags"); e.is_error()) return e.wrap(c.name + "." + std::string(f.name));
        uint32_t w = u32();
        if (nwords < 8) {
          word_field[nwords] = static_cast<int>(i);
          words[nwords++] = w;
        }
        vals[i].v = static_cast<int32_t>(w);
        continue;
      }
      Error e = read(t, &vals[i], depth + 1);
      if (e.is_error()) return e.wrap(c.name + "." + std::string(f.name));
    }
    out->v = ObjPtr(std::move(o));
    return Error();
  }

  const Schema::Impl& s_;
  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
  size_t max_depth_ = 64;
  std::vector<uint32_t> skip_;
  const TypeRef* decoding_skipped_ = nullptr;  // see skip()
};

}  // namespace zof::tl
