// The TL encoder and decoder, driven by the schema table.
//
// Decoding reads untrusted bytes: every read is bounds-checked, vector counts
// are bounded by the bytes left before anything is allocated, nesting is
// bounded by DecodeOptions::max_depth, and every failure is an Error naming
// what was wrong and where (the path of constructor.field names leading to it).
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "tl/internal.h"
#include "tl/reader.h"

namespace zof::tl {

namespace {

using K = TypeRef::Kind;

// Padded to eight digits so that ids line up with the schema's full width: 0x1a becomes
// 0x0000001a.
std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08" PRIx32, v);
  return buf;
}

const Schema::Impl& schema_impl() { return SchemaAccess::impl(Schema::get()); }

// The switch has no default, so a compiler can warn when a new kind is added without a name here.
const char* kind_text(K k) {
  switch (k) {
    case K::Int: return "int";
    case K::Long: return "long";
    case K::Double: return "double";
    case K::Int128: return "int128";
    case K::Int256: return "int256";
    case K::String: return "string";
    case K::Bytes: return "bytes";
    case K::Bool: return "Bool";
    case K::True: return "true";
    case K::Flags: return "#";
    case K::Vector: return "Vector";
    case K::BareVector: return "vector";
    case K::Boxed: return "object";
    case K::Bare: return "bare object";
    case K::Any: return "object";
  }
  return "?";
}

}  // namespace

// ---- Writer ------------------------------------------------------------------

void Writer::u32(uint32_t v) {
  // Built by shifts, so the output is little-endian on any host: 0x01020304 is written as 04 03 02
  // 01.
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  buf_.insert(buf_.end(), b, b + 4);
}

void Writer::i32(int32_t v) { u32(static_cast<uint32_t>(v)); }

// The low half goes first, which makes the eight bytes one little-endian number.
void Writer::i64(int64_t v) {
  auto u = static_cast<uint64_t>(v);
  u32(static_cast<uint32_t>(u));
  u32(static_cast<uint32_t>(u >> 32));
}

// The bit pattern is copied unchanged, so NaN payloads and negative zero survive the trip.
void Writer::f64(double v) {
  uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  i64(static_cast<int64_t>(u));
}

void Writer::raw(std::span<const uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }

// A TL string has a header, the bytes, and zero padding up to a multiple of four. Below 254 bytes
// the header is the length in one byte; from 254 on it is the marker 254 and a three-byte
// little-endian length.
void Writer::bytes(std::string_view b) {
  size_t n = b.size();
  size_t head;
  if (n < 254) {
    buf_.push_back(static_cast<uint8_t>(n));
    head = 1;
  } else {
    if (n > 0xffffff) {
      // Callers check lengths first (encode_value returns an error); a
      // silently truncated length would corrupt the stream.
      std::fprintf(stderr, "zof tl: string of %zu bytes is too long to encode\n", n);
      std::abort();
    }
    uint8_t h[4] = {254, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16)};
    buf_.insert(buf_.end(), h, h + 4);
    head = 4;
  }
  buf_.insert(buf_.end(), b.begin(), b.end());
  // The header counts towards the alignment. Five bytes make 1 + 5 = 6 and need 2 of padding;
  // three bytes make exactly 4, where the outer % 4 turns a padding of 4 into 0.
  size_t pad = (4 - (head + n) % 4) % 4;
  buf_.insert(buf_.end(), pad, uint8_t{0});
}

// ---- encoder -----------------------------------------------------------------

namespace {

// Bounds the recursion, so an object graph that is very deep, or that points back to itself, ends
// in an error and not in a stack overflow. Objects and vectors both count as levels.
constexpr size_t kMaxEncodeDepth = 512;

// Walks a value and its schema type side by side and appends the bytes to the Writer. Nothing is
// rolled back on an error: what was written before the failing part stays in the Writer.
class Encoder {
 public:
  Encoder(const Schema::Impl& s, Writer& w) : s_(s), w_(w) {}

  // Each case writes the kinds it can represent and returns through a comma expression: the write,
  // then an empty Error for success. A value of another kind breaks out of the switch to the
  // mismatch message at the end.
  Error value(const Value& v, const TypeRef& t, size_t depth) {
    switch (t.kind) {
      case K::Int:
        if (auto x = std::get_if<int32_t>(&v.v)) return w_.i32(*x), Error();
        if (auto x = std::get_if<int64_t>(&v.v)) {
          // A long is accepted for an int only if no bits are lost: 2147483647 is written,
          // 2147483648 is an error.
          if (*x < std::numeric_limits<int32_t>::min() || *x > std::numeric_limits<int32_t>::max())
            return Error::msg("value " + std::to_string(*x) + " does not fit an int");
          return w_.i32(static_cast<int32_t>(*x)), Error();
        }
        break;
      case K::Long:
        if (auto x = std::get_if<int64_t>(&v.v)) return w_.i64(*x), Error();
        if (auto x = std::get_if<int32_t>(&v.v)) return w_.i64(*x), Error();
        break;
      case K::Double:
        if (auto x = std::get_if<double>(&v.v)) return w_.f64(*x), Error();
        if (auto x = std::get_if<int32_t>(&v.v)) return w_.f64(*x), Error();
        if (auto x = std::get_if<int64_t>(&v.v)) return w_.f64(static_cast<double>(*x)), Error();
        break;
      case K::Int128:
        if (auto x = std::get_if<Int128>(&v.v)) return w_.raw(x->b), Error();
        break;
      case K::Int256:
        if (auto x = std::get_if<Int256>(&v.v)) return w_.raw(x->b), Error();
        break;
      case K::String:
      case K::Bytes:
        if (auto x = std::get_if<std::string>(&v.v)) {
          // Has to be tested before the call, because Writer::bytes aborts the process on a longer
          // string.
          if (x->size() > 0xffffff)
            return Error::msg("string of " + std::to_string(x->size()) + " bytes is too long");
          return w_.bytes(*x), Error();
        }
        break;
      case K::Bool:
        if (auto x = std::get_if<bool>(&v.v))
          return w_.u32(*x ? s_.bool_true_id : s_.bool_false_id), Error();
        break;
      // Takes no bytes: the bit in the flag word is the whole encoding, so only the value's kind
      // is checked.
      case K::True:
        if (std::holds_alternative<bool>(v.v)) return Error();
        break;
      // An object's own flag words do not come through here; fields() computes and writes those
      // itself.
      case K::Flags:
        if (std::holds_alternative<int32_t>(v.v))
          return w_.i32(std::get<int32_t>(v.v)), Error();
        break;
      case K::Vector:
      case K::BareVector:
        if (auto x = std::get_if<Vector>(&v.v)) {
          if (depth > kMaxEncodeDepth) return Error::msg("nesting too deep");
          if (x->size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
            return Error::msg("vector too long");
          // The boxed form carries the vector id before the count; the bare form starts with the
          // count.
          if (t.kind == K::Vector) w_.u32(s_.vector_id);
          w_.i32(static_cast<int32_t>(x->size()));
          for (size_t i = 0; i < x->size(); ++i)
            if (auto e = value((*x)[i], *t.elem, depth + 1); e.is_error())
              return e.wrap("element " + std::to_string(i));
          return Error();
        }
        break;
      case K::Boxed:
      case K::Bare:
      case K::Any:
        if (auto x = std::get_if<ObjPtr>(&v.v)) {
          if (!*x) return Error::msg("null object");
          return object(**x, t, depth);
        }
        break;
    }
    return Error::msg(std::string("a ") + kind_name(v) + " where " + kind_text(t.kind) + " " +
                      t.text + " was expected");
  }

  // How much is checked follows from how much the reader will know. A bare object has no id on the
  // wire, so it must be exactly the constructor the type names. A boxed one writes its id and must
  // belong to the expected type, which no function does. For K::Any the id alone identifies the
  // object, so functions pass too.
  Error object(const Object& o, const TypeRef& t, size_t depth) {
    if (depth > kMaxEncodeDepth) return Error::msg("nesting too deep");
    const Combinator& c = o.combinator();
    if (t.kind == K::Bare) {
      if (!t.bare) return Error::msg("bare type " + t.text + " names no single constructor");
      // Compares addresses, not names: the combinator must be the very entry the type refers to.
      if (t.bare != &c)
        return Error::msg(c.name + " where bare " + t.bare->name + " was expected");
      return fields(o, depth);
    }
    if (t.kind == K::Boxed && (c.is_function || c.type_index != t.type_index))
      return Error::msg(c.name + " (type " + c.result_type + ") where " + t.name + " was expected");
    w_.u32(c.id);
    return fields(o, depth);
  }

  // Works in two passes, because a flag word is written before the optional fields it announces.
  // The first pass collects the bits from the fields that are present, the second writes the
  // fields in order.
  Error fields(const Object& o, size_t depth) {
    const Combinator& c = o.combinator();
    const auto& vals = o.fields();
    if (vals.size() != c.fields.size())
      return Error::msg(c.name + ": field count changed");
    // Flag words come from which optional fields are present.
    uint32_t words[8] = {};
    int word_field[8];
    int nwords = 0;
    // Finds the word belonging to a flags field, or allots a zeroed slot on first use, so a flags
    // field with no optional field present is still written as 0. A ninth distinct flags field
    // gets nullptr.
    auto word_slot = [&](int field) -> uint32_t* {
      for (int i = 0; i < nwords; ++i)
        if (word_field[i] == field) return &words[i];
      if (nwords == 8) return nullptr;
      word_field[nwords] = field;
      return &words[nwords++];
    };
    for (size_t i = 0; i < c.fields.size(); ++i) {
      const Field& f = c.fields[i];
      if (f.flag_field < 0 || !present(vals[i], *f.type)) continue;
      uint32_t* w = word_slot(f.flag_field);
      if (!w) return Error::msg(c.name + ": too many flag words");
      *w |= 1u << f.flag_bit;
    }
    for (size_t i = 0; i < c.fields.size(); ++i) {
      const Field& f = c.fields[i];
      const TypeRef& t = *f.type;
      // The word comes from the first pass and the value stored in the field is ignored, so
      // setting flags by hand has no effect on the output. With only the fields at bits 0 and 3
      // present, 1 | 8 = 9 is written.
      if (t.kind == K::Flags) {
        uint32_t* w = word_slot(static_cast<int>(i));
        if (!w) return Error::msg(c.name + ": too many flag words");
        w_.u32(*w);
        continue;
      }
      if (f.flag_field >= 0) {
        if (!present(vals[i], t)) {
          // Another field set the same bit: the reader will expect this one too.
          uint32_t* w = word_slot(f.flag_field);
          if (w && ((*w >> f.flag_bit) & 1) && t.kind != K::True)
            return Error::msg(c.name + "." + std::string(f.name) + ": missing (" +
                              std::string(c.fields[f.flag_field].name) + "." + std::to_string(f.flag_bit) +
                              " is set by another field)");
          continue;
        }
        // Its bit is already in the flag word, and there are no bytes to add.
        if (t.kind == K::True) continue;
      } else if (vals[i].absent()) {
        return Error::msg(c.name + "." + std::string(f.name) + ": missing");
      }
      if (auto e = value(vals[i], t, depth + 1); e.is_error()) return e.wrap(c.name + "." + std::string(f.name));
    }
    return Error();
  }

  // Decides whether a field sets its flag bit. For a true flag, an explicit false counts as not
  // present, so the bit stays clear.
  static bool present(const Value& v, const TypeRef& t) {
    if (v.absent()) return false;
    if (t.kind == K::True) {
      auto b = std::get_if<bool>(&v.v);
      return !b || *b;  // a non-bool is reported as the wrong kind when written
    }
    return true;
  }

 private:
  const Schema::Impl& s_;
  Writer& w_;
};

}  // namespace

Result<std::vector<uint8_t>> encode(const Object& obj) {
  Writer w;
  if (auto e = encode_to(obj, w); e.is_error()) return e;
  return w.take();
}

// Appends to what the Writer already holds. On an error the bytes written up to that point remain,
// so the caller should then discard the Writer's content.
Error encode_to(const Object& obj, Writer& w) {
  const auto& s = schema_impl();
  auto any = s.type("Object");
  Encoder enc(s, w);
  return enc.object(obj, **any, 0);
}

// Takes the type by name, so a lone value such as a vector can be written; a name the schema
// cannot resolve returns its error with nothing written.
Error encode_value(const Value& v, std::string_view type, Writer& w) {
  const auto& s = schema_impl();
  auto t = s.type(type);
  if (!t) return t.error();
  Encoder enc(s, w);
  return enc.value(v, **t, 0);
}

// ---- decoder -----------------------------------------------------------------

namespace {

// A cursor p_ over [begin_, end_) that follows the schema. The Build parameter selects between
// building Values and only checking and passing over the bytes, so both modes share one set of
// rules. Error offsets count from begin_, also when reading starts in the middle for Reader.
class Decoder {
 public:
  Decoder(const Schema::Impl& s, std::span<const uint8_t> in, const DecodeOptions* opts)
      : s_(s), begin_(in.data()), p_(in.data()), end_(in.data() + in.size()) {
    if (opts) {
      max_depth_ = opts->max_depth;
      // Names are resolved to type numbers once, so the test at each value is a plain comparison.
      // A name the schema does not know is ignored.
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

  Error skip(const TypeRef& t, size_t depth) { return read<false>(t, nullptr, depth); }
  Error skip_fields(const Combinator& c, size_t depth) { return fields<false>(c, nullptr, depth); }

  // Reads a constructor id for a value of the boxed type `t`.
  Error ctor(const TypeRef* t, const Combinator** out) {
    if (auto e = need(4, "constructor id"); e.is_error()) return e;
    // The id is consumed before it is judged, so the errors below pass -4 to point at where it
    // began.
    uint32_t id = u32();
    const Combinator* found = s_.find_id(id);
    if (!found) {
      // The vector id has no combinator of its own, so the lookup fails for it too; it gets a
      // message that says why it cannot be read here.
      if (id == s_.vector_id)
        return at(-4, "a vector where an object was expected (its element type is unknown)");
      return at(-4, "unknown constructor " + hex32(id));
    }
    const Combinator& c = *found;
    // Both checks apply to K::Boxed only. Where any object is expected, functions and constructors
    // of every type are accepted.
    if (t->kind == K::Boxed && c.is_function)
      return at(-4, "function " + c.name + " where a constructor of " + t->name + " was expected");
    if (t->kind == K::Boxed && c.type_index != t->type_index)
      return at(-4, "constructor " + c.name + " (type " + c.result_type + ") where " + t->name +
                        " was expected");
    *out = found;
    return Error();
  }

  // Reads the head of a vector and leaves the position at its first element. Callers may allocate
  // and loop by *n, because the count has been checked against the input by then.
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
    // Each element is taken as at least one byte, which also bounds loops over elements that
    // occupy none. The product is 64 bits wide and cannot overflow. A count of 1000 with min_size
    // 4 needs 4000 bytes, so with 100 left it is refused before any allocation.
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

  // The skipping form of string() checks the header and moves past the padding; the header is then
  // read again from the saved start to build the view. The view points into the input and is valid
  // only as long as that is.
  Error str(std::string_view* out) {
    const uint8_t* start = p_;
    if (auto e = string<false>(nullptr); e.is_error()) return e;
    size_t head = start[0] < 254 ? 1 : 4;
    size_t len = head == 1 ? start[0] : (size_t(start[1]) | size_t(start[2]) << 8 | size_t(start[3]) << 16);
    *out = std::string_view(reinterpret_cast<const char*>(start + head), len);
    return Error();
  }

  // With Build false, `out` is null and is not touched. Both forms consume the same bytes and fail
  // on the same input, which is why one template serves reading and skipping.
  template <bool Build>
  Error read(const TypeRef& t, Value* out, size_t depth) {
    if constexpr (Build) {
      // A type to be skipped is still parsed and checked in full, since its length is known only
      // by walking it; `out` just stays as it was. The whole subtree then runs in the non-building
      // form.
      if (!skip_.empty() && skipped(t)) return read<false>(t, nullptr, depth);
    }
    switch (t.kind) {
      case K::Int: {
        if (auto e = need(4, "int"); e.is_error()) return e;
        int32_t v = static_cast<int32_t>(u32());
        if constexpr (Build) out->v = v;
        return Error();
      }
      case K::Long: {
        if (auto e = need(8, "long"); e.is_error()) return e;
        int64_t v = static_cast<int64_t>(u64());
        if constexpr (Build) out->v = v;
        return Error();
      }
      case K::Double: {
        if (auto e = need(8, "double"); e.is_error()) return e;
        uint64_t u = u64();
        if constexpr (Build) {
          double d;
          std::memcpy(&d, &u, sizeof d);
          out->v = d;
        }
        return Error();
      }
      case K::Int128: return fixed<Int128, Build>(out, "int128");
      case K::Int256: return fixed<Int256, Build>(out, "int256");
      case K::String:
      case K::Bytes: return string<Build>(out);
      case K::Bool: {
        if (auto e = need(4, "Bool"); e.is_error()) return e;
        uint32_t id = u32();
        bool v;
        if (id == s_.bool_true_id) v = true;
        else if (id == s_.bool_false_id) v = false;
        else return at(-4, "expected Bool, got " + hex32(id));
        if constexpr (Build) out->v = v;
        return Error();
      }
      // No bytes are read: being reached at all means the value is there.
      case K::True:
        if constexpr (Build) out->v = true;
        return Error();
      case K::Flags: {
        if (auto e = need(4, "flags"); e.is_error()) return e;
        int32_t v = static_cast<int32_t>(u32());
        if constexpr (Build) out->v = v;
        return Error();
      }
      case K::Vector:
      case K::BareVector: return vector<Build>(t, out, depth);
      case K::Boxed:
      case K::Any: return boxed<Build>(t, out, depth);
      case K::Bare:
        if (!t.bare) return Error::msg("bare type " + t.text + " names no single constructor");
        return fields<Build>(*t.bare, out, depth);
    }
    return Error::msg("unhandled type " + t.text);
  }

 private:
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }

  // `delta` shifts the reported place back over bytes already consumed, such as -4 after an id.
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

  // Does no bounds check of its own; each caller must have passed need() for these four bytes.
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

  // Also matches a vector whose direct elements have a skipped type, so that the vector is dropped
  // whole and not built as a list of absent values. Only one level of nesting is looked through.
  bool skipped(const TypeRef& t) const {
    for (uint32_t u : skip_) {
      if (u == t.uid) return true;
      if (t.elem && u == t.elem->uid) return true;
    }
    return false;
  }

  template <class T, bool Build>
  Error fixed(Value* out, const char* what) {
    T v;
    if (auto e = need(v.b.size(), what); e.is_error()) return e;
    if constexpr (Build) {
      std::memcpy(v.b.data(), p_, v.b.size());
      out->v = v;
    }
    p_ += v.b.size();
    return Error();
  }

  template <bool Build>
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
    // Header plus bytes rounded up to a multiple of four: length 5 gives (1 + 5 + 3) & ~3 = 8.
    // Comparing the rounded size means a string whose padding is cut off is refused as well. The
    // padding's content is not checked.
    size_t total = (head + len + 3) & ~size_t{3};
    if (total > left())
      return at(0, "string length " + std::to_string(len) + " past the end (" +
                       std::to_string(left()) + " bytes left)");
    if constexpr (Build) out->v = std::string(reinterpret_cast<const char*>(p_ + head), len);
    p_ += total;
    return Error();
  }

  // The outermost value has depth 0, so a limit of 64 admits depths 0 to 63.
  Error deeper(size_t depth) const {
    if (depth < max_depth_) return Error();
    return Error::msg("nesting deeper than " + std::to_string(max_depth_) + " levels");
  }

  template <bool Build>
  Error vector(const TypeRef& t, Value* out, size_t depth) {
    if (auto e = deeper(depth); e.is_error()) return e;
    int32_t n = 0;
    // Has to succeed before the resize below, as it is what keeps the count within the size of the
    // input.
    if (auto e = count(t, &n); e.is_error()) return e;
    Vector* vec = nullptr;
    if constexpr (Build) {
      out->v = Vector();
      vec = &std::get<Vector>(out->v);
      vec->resize(static_cast<size_t>(n));
    }
    for (int32_t i = 0; i < n; ++i) {
      Error e;
      if constexpr (Build) e = read<true>(*t.elem, &(*vec)[i], depth + 1);
      else e = read<false>(*t.elem, nullptr, depth + 1);
      if (e.is_error()) return e.wrap("element " + std::to_string(i));
    }
    return Error();
  }

  template <bool Build>
  Error boxed(const TypeRef& t, Value* out, size_t depth) {
    const Combinator* c = nullptr;
    if (auto e = ctor(&t, &c); e.is_error()) return e;
    // The depth stays the same: the id and the fields after it are one level.
    return fields<Build>(*c, out, depth);
  }

  template <bool Build>
  Error fields(const Combinator& c, Value* out, size_t depth) {
    if (auto e = deeper(depth); e.is_error()) return e;
    std::shared_ptr<Object> o;
    Value* vals = nullptr;
    if constexpr (Build) {
      o = std::make_shared<Object>(&c);
      vals = o->fields().data();
    }
    uint32_t words[8];
    int word_field[8];
    int nwords = 0;
    const size_t n = c.fields.size();
    for (size_t i = 0; i < n; ++i) {
      const Field& f = c.fields[i];
      const TypeRef& t = *f.type;
      if (f.flag_field >= 0) {
        // Stays 0 when the flag word was not recorded, and the optional field is then taken as
        // absent.
        uint32_t w = 0;
        for (int k = 0; k < nwords; ++k)
          if (word_field[k] == f.flag_field) w = words[k];
        if (!((w >> f.flag_bit) & 1)) continue;
        if (t.kind == K::True) {
          if constexpr (Build) vals[i].v = true;
          continue;
        }
        Error e = read<Build>(t, Build ? &vals[i] : nullptr, depth + 1);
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
        if constexpr (Build) vals[i].v = static_cast<int32_t>(w);
        continue;
      }
      Error e = read<Build>(t, Build ? &vals[i] : nullptr, depth + 1);
      if (e.is_error()) return e.wrap(c.name + "." + std::string(f.name));
    }
    // Assigned only after the last field was read, so a failure does not leave a half-filled
    // object in `out`.
    if constexpr (Build) out->v = ObjPtr(std::move(o));
    return Error();
  }

  const Schema::Impl& s_;
  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
  size_t max_depth_ = 64;
  std::vector<uint32_t> skip_;
};

}  // namespace

// Bytes after the value are not an error here; a caller that expects none must compare `consumed`
// with the input's size. `consumed` is written only on success.
Result<Value> decode(std::span<const uint8_t> in, std::string_view type, const DecodeOptions* opts,
                     size_t* consumed) {
  const auto& s = schema_impl();
  auto t = s.type(type);
  if (!t) return t.error();
  Decoder d(s, in, opts);
  Value out;
  if (auto e = d.read<true>(**t, &out, 0); e.is_error()) return e;
  if (consumed) *consumed = d.consumed();
  return out;
}

Result<ObjPtr> decode_object(std::span<const uint8_t> in, const DecodeOptions* opts, size_t* consumed) {
  auto v = decode(in, "Object", opts, consumed);
  if (!v) return v.error();
  // With the root's own type among the skipped ones, decode() succeeds but leaves an absent value,
  // which is reported as an error below.
  if (auto p = std::get_if<ObjPtr>(&v->v)) return std::move(*p);
  return Error::msg("no object decoded (its type is skipped)");
}

// ---- Reader ------------------------------------------------------------------

Reader::Reader(std::span<const uint8_t> in, size_t max_depth)
    : s_(&schema_impl()), begin_(in.data()), p_(in.data()), end_(in.data() + in.size()), max_depth_(max_depth) {}

namespace {

// Skips values exactly as Decoder::read<false> does (the same bytes are
// accepted, and it stops at the same place) but says nothing about why it
// refuses: Reader then runs the Decoder from the same place for the error
// text. Without error values to build and pass up at every step it is the
// fast path for the large parts of an answer that nobody reads.
//
// Constructors are skipped by their compiled plans (skip_plan.cpp); the
// walk over Fields and TypeRefs below serves what has no plan: functions
// read as "any object", and combinators of another table.
class FastSkip {
 public:
  // elements() clears this many entries before each picked object, so the array passed as marks
  // must have room for all of them, even when fewer fields are picked.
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
  int32_t elements(const TypeRef& elem, int32_t n, uint32_t pick_id, const uint32_t* pick, gen::SkipFn second,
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

  // Commits a position only on success. After a refusal pos() is unchanged, which lets Reader run
  // the Decoder from the same place for the error text.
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
    // Open addressing with linear probing: the product wraps at 32 bits, the shift picks the first
    // slot, and the mask wraps the walk round the table. That needs a slot count that is a power
    // of two and at least one empty slot, or an unknown id would probe for ever.
    for (size_t i = (id * 0x9e3779b1u) >> slot_shift_;; i = (i + 1) & slot_mask_) {
      const Schema::Impl::Slot& s = slots_[i];
      // An empty slot has id 0 and ends the probe: the id is not in the table.
      if (s.id == id) [[likely]] return s.c ? &s : nullptr;
      if (s.c == nullptr) return nullptr;
    }
  }

  // Must accept exactly what Decoder::read<false> accepts. Where this refuses bytes the Decoder
  // takes, Reader::skip() ends in an internal error, so a change to one needs the same change in
  // the other.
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

  Pos fields(Pos p, const Combinator& c, size_t depth) {
    if (const uint32_t* plan = s_.plan_of(c)) return run(p, plan, depth);
    return walk(p, c, depth);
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
        &&vector, &&vector, &&other,     &&other,    &&other,  &&other,  &&guard,  &&mark,
        &&cond, &&fixed_c,  &&cond,      &&string_c, &&cond,   &&boxed_c, &&cond,  &&cond,
        &&vector_c, &&vector_c, &&cond,  &&cond,     &&cond,   &&cond,   &&cond,   &&mark_c,
    };
    // The jump table relies on this: w & 31 is the code plus 16 for an optional op, so the table's
    // second half holds the conditional entry of each code.
    static_assert(plan::kCond == 16);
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
  // A label ending in _c tests the condition first: if the flag bit is clear the op is passed
  // over, otherwise control falls through into the unconditional form below it.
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
  // Jumps over a run of optional ops with one test. The word after the op is a mask; if none of
  // its bits is set in the flag word, arg further words are skipped along with the mask. With arg
  // 6, seven words are passed.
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
      // A vector op occupies two words. Leaving the second one in place would have it executed as
      // an op.
      ++op;  // its element word
      ZOF_NEXT_OP();
    }
  vector:
    if (!(p = vector(p, w, *op++, depth + 1))) return nullptr;
    ZOF_NEXT_OP();
  // Notes where the next field begins and consumes nothing. When the field is absent its entry
  // keeps the value it had, so callers set the entries to null beforehand.
  mark_c:
    if (absent(w)) ZOF_NEXT_OP();
  mark:
    marks_[plan::arg(w)] = p;
    ZOF_NEXT_OP();
  cond:  // any other optional op
    if (absent(w)) ZOF_NEXT_OP();
    // The bit was set, so w & 15 drops the condition and dispatches to the plain form of the same
    // code.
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
    if (slot->plan != Schema::Impl::kNoPlan) [[likely]] {
      const uint32_t* plan = plans_ + slot->plan_offset();  // a constructor: its type's number first
      if (typed && plan[0] != type_index) return nullptr;
      if (const uint32_t g = slot->generated()) return gen_[g - 1](x_, p, depth, nullptr);
      return run(p, plan, depth);
    }
    const Combinator& c = *slot->c;
    if (typed && (c.is_function || c.type_index != type_index)) return nullptr;
    return walk(p, c, depth);
  }

  // The fields of a constructor by its plan, as Decoder::fields does.
  [[gnu::always_inline]] Pos run(Pos p, const uint32_t* plan, size_t depth) {
    // A plan starts with two header words: the type's number in plan[0] and a word for
    // Reader::Fields in plan[1]. The ops begin at plan[2]. The depth test comes first, so an
    // object without fields is refused at the limit too, as in Decoder::fields.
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
    // Compares the whole op word and not just its code, so it matches only the op that fills slot
    // 0. That op is done here, and the rest of the plan starts at plan + 3.
    if (first == plan::FlagWord) {  // most objects open with their flag word: read here
      if (end_ - p < 4) return nullptr;
      words[0] = le32(p);
      return ops(p + 4, plan + 3, words, depth);
    }
    return ops(p, plan + 2, words, depth);
  }

  // One value of an element word (or of a field's op without its condition).
  Pos element(Pos p, uint32_t w, size_t depth) {
    // The depth is passed on unchanged, since callers have already added the level.
    switch (plan::code(w)) {
      case plan::Fixed: return bytes(p, plan::arg(w));
      case plan::String: return string(p);
      case plan::Bool: return boolean(p);
      case plan::Boxed: return object(p, true, plan::arg(w), depth);
      case plan::Any: return object(p, false, 0, depth);
      case plan::Bare: return run(p, plans_ + plan::arg(w), depth);
      // A vector as an element does not fit in one word: the argument is the offset of its own op
      // and element word in the plan array.
      case plan::VectorAt: {
        const uint32_t* v = plans_ + plan::arg(w);
        return vector(p, v[0], v[1], depth);
      }
      case plan::None: return p;
      // Falls back to the walk by TypeRef for a type that has no compact element word.
      case plan::General: return value(p, *s_.plan_types[plan::arg(w)], depth);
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
      // Needs no loop: 1000 elements of 8 bytes are one comparison of 8000 with the bytes left.
      case plan::Fixed: {
        // Elements of one size: checked against the bytes left at once.
        const uint64_t total = uint64_t(n) * plan::arg(elem);
        return total <= static_cast<uint64_t>(end_ - p) ? p + total : nullptr;
      }
      // Elements without bytes: the position after the count is already the end of the vector.
      case plan::None: return p;
      case plan::Boxed:
        // A refused element makes p null, which ends the loop and is returned as the refusal of
        // the whole vector.
        for (int32_t i = 0; i < n && p; ++i) p = object(p, true, plan::arg(elem), depth + 1);
        return p;
      default:
        for (int32_t i = 0; i < n && p; ++i) p = element(p, elem, depth + 1);
        return p;
    }
  }

  // The general walk over a combinator's fields, for what has no plan.
  Pos walk(Pos p, const Combinator& c, size_t depth) {
    // Follows the same steps as Decoder::fields, flag words included, so that both stop at the
    // same byte.
    if (depth >= max_depth_) return nullptr;
    uint32_t words[8];
    int word_field[8];
    int nwords = 0;
    const Field* f = c.fields.data();
    const size_t n = c.fields.size();
    for (size_t i = 0; i < n; ++i) {
      if (f[i].flag_field >= 0) {
        uint32_t w = 0;
        for (int k = 0; k < nwords; ++k)
          if (word_field[k] == f[i].flag_field) w = words[k];
        if (!((w >> f[i].flag_bit) & 1)) continue;
        if (f[i].type->kind == K::True) continue;
      } else if (f[i].type->kind == K::Flags) {
        if (end_ - p < 4) return nullptr;
        const uint32_t w = le32(p);
        p += 4;
        if (nwords < 8) {
          word_field[nwords] = static_cast<int>(i);
          words[nwords++] = w;
        }
        continue;
      }
      // Reached by required fields and by optional ones whose bit is set; true flags and flag
      // words have been dealt with above.
      if (!(p = value(p, *f[i].type, depth + 1))) return nullptr;
    }
    return p;
  }

  Pos vector(Pos p, const TypeRef& t, size_t depth) {
    if (depth >= max_depth_) return nullptr;
    // The same lower bound of one byte per element as in Decoder::count, so both refuse the same
    // counts.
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

}  // namespace

// Answers only whether the bytes are acceptable; on false *consumed is not written, and
// decoder_skip_value with the same arguments gives the reason.
bool fast_skip_value(const Schema::Impl& s, const TypeRef& t, std::span<const uint8_t> in, size_t depth,
                     size_t max_depth, size_t* consumed) {
  FastSkip fast(s, in.data(), in.data() + in.size(), max_depth);
  if (!fast.value(t, depth)) return false;
  *consumed = static_cast<size_t>(fast.pos() - in.data());
  return true;
}

// `at` receives the start of each marked field, null for one not met, and must have an entry for
// every mark in `ops`. After a false result some entries may already be filled, so they mean
// nothing then.
bool fast_pick(const Schema::Impl& s, const std::vector<uint32_t>& ops, std::span<const uint8_t> in, size_t depth,
               size_t max_depth, const uint8_t** at, size_t n, size_t* consumed) {
  std::fill_n(at, n, nullptr);
  if (ops.empty() || depth >= max_depth) return false;
  FastSkip fast(s, in.data(), in.data() + in.size(), max_depth, at);
  uint32_t words[8];
  if (!fast.run_ops(ops.data(), words, depth)) return false;
  *consumed = static_cast<size_t>(fast.pos() - in.data());
  return true;
}

bool fast_record(const Schema::Impl& s, gen::SkipFn record, std::span<const uint8_t> in, size_t depth,
                 size_t max_depth, const uint8_t** at, size_t* consumed) {
  FastSkip fast(s, in.data(), in.data() + in.size(), max_depth);
  if (!fast.record(record, at, depth)) return false;
  *consumed = static_cast<size_t>(fast.pos() - in.data());
  return true;
}

Error decoder_skip_value(const Schema::Impl& s, const TypeRef& t, std::span<const uint8_t> in, size_t depth,
                         size_t max_depth, size_t* consumed) {
  Decoder d(s, in.data(), in.data(), in.data() + in.size(), max_depth);
  if (Error e = d.skip(t, depth); e.is_error()) return e;
  *consumed = d.consumed();
  return Error();
}

namespace {

// Runs one decoder step at the reader's position and moves the reader on.
template <class F>
void step(const uint8_t* begin, const uint8_t*& p, const uint8_t* end, size_t max_depth, Error& err, F f) {
  // Built with the real start of the input, so that offsets in an error count from there and not
  // from the current position.
  Decoder d(schema_impl(), begin, p, end, max_depth);
  if (Error e = f(d); e.is_error()) {
    err = std::move(e);
    // Moving to the end leaves nothing for later reads to consume; the error kept in err is what
    // ok() goes by.
    p = end;
    return;
  }
  p = d.pos();
}

}  // namespace

// Four bytes available are read without a Decoder. Too few go through step(), which records the
// truncation; the result is then 0, as it is for each call after a failure.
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

// Gives a view into the input, without a copy, so it must not outlive those bytes. After a failure
// the view is empty, which only ok() tells apart from an empty string.
std::string_view Reader::string() {
  // Strings whole within the input: read in place.
  if (ok() && end_ - p_ >= 4 && p_[0] <= 254) [[likely]] {
    // Four bytes are known to be there, so the long header can be read without another check. A
    // whole string never takes fewer, as even an empty one is padded to four.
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

// Reads the constructor id only and leaves the position at the first field. nullptr means the
// reader has failed, or that `type` is not a boxed type, which is made a failure here.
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

// Gives 0 after a failure, so a caller's loop over the elements simply does not run.
int32_t Reader::vector(const Field& f) {
  int32_t n = 0;
  if (ok()) step(begin_, p_, end_, max_depth_, err_, [&](Decoder& d) { return d.count(*f.type, &n); });
  return ok() ? n : 0;
}

// To be called once per element, at its start. The fields that follow the id still have to be read
// or skipped before the next call.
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
  step(begin_, p_, end_, max_depth_, err_, [&](Decoder& d) { return d.skip(*f.type, depth_ + 1); });
  // The Decoder accepted what the fast path refused, so the two walks disagree. This is made a
  // failure so that the difference shows instead of passing as a slower skip.
  if (ok()) fail(Error::msg("internal: the fast skip refused bytes the decoder accepts"));
}

void Reader::skip_fields(const Combinator& c) {
  if (!ok()) return;
  FastSkip fast(*s_, p_, end_, max_depth_);
  if (fast.fields(c, depth_ + 1)) {
    p_ = fast.pos();
    return;
  }
  step(begin_, p_, end_, max_depth_, err_, [&](Decoder& d) { return d.skip_fields(c, depth_ + 1); });
  if (ok()) fail(Error::msg("internal: the fast skip refused bytes the decoder accepts"));
}

// True only when the plan took all the remaining fields in one run. False covers both a
// field-by-field skip that succeeded and a failure, so the outcome must be read from ok().
bool Reader::skip_rest(Fields& f) {
  if (!ok()) return false;
  // One run of the constructor's plan from the next field on, with the flag
  // words read so far; refused bytes go the field-by-field way below, which
  // names the field and the fault.
  if (f.info_ && f.i_ < f.c_.fields.size()) {
    // field_info holds two numbers per field: what next() does with it, and where in the ops a run
    // can resume at it. For field 3 these are entries 6 and 7.
    const uint16_t at = f.info_[2 * f.i_ + 1];
    if (at != plan::kNoResume) {
      FastSkip fast(*s_, p_, end_, max_depth_);
      // The two header words come before the ops, hence + 2. The depth is not raised, because
      // Fields has already entered this object.
      if (fast.run_ops(f.plan_ + 2 + at, f.words_, depth_)) {
        p_ = fast.pos();
        // Marks the fields as used up, so that a later next() gives -1 and does not read past the
        // object.
        f.i_ = f.c_.fields.size();
        return true;
      }
    }
  }
  for (int i; (i = f.next()) >= 0;) skip(f.c_.fields[static_cast<size_t>(i)]);
  return false;
}

Picker::Picker(const Combinator& c, std::initializer_list<int> fields) : c_(&c), fields_(fields) {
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

// Keeps the first error, since later ones are usually its consequences. The position goes to the
// end in either case.
void Reader::fail(Error e) {
  if (ok()) err_ = std::move(e);
  p_ = end_;
}

// Does nothing while the reader is fine, so it can be called without a test.
void Reader::wrap(const std::string& phrase) {
  if (!ok()) err_ = err_.wrap(phrase);
}

Reader::Fields::Fields(Reader& r, const Combinator& c) : r_(r), c_(c) {
  if (r_.depth_ + 1 >= r_.max_depth_) {
    r_.fail(Error::msg("nesting deeper than " + std::to_string(r_.max_depth_) + " levels"));
    return;
  }
  // Counted only after the limit check has passed; entered_ records that, so the destructor takes
  // back exactly what was added.
  ++r_.depth_;
  entered_ = true;
  const Schema::Impl& s = *r_.s_;
  plan_ = s.plan_of(c);
  // Two special values in the plan's second word: kWalkFields sends next() to the walk by field
  // data, and kNoPlan leaves info_ null for a constructor whose fields can be handed out in turn.
  if (plan_ && plan_[1] == plan::kWalkFields) plan_ = nullptr;
  if (plan_ && plan_[1] != Schema::Impl::kNoPlan) info_ = s.field_info.data() + plan_[1];
}

Reader::Fields::~Fields() {
  if (entered_) --r_.depth_;
}

// Gives the index of the next field whose bytes are in the input, or -1 at the end or after a
// failure. The caller must read or skip that field completely before calling again, as the
// position is taken to be the start of the next one.
int Reader::Fields::next() {
  // The caller's reading of the previous field failed in between, so its name is added to the
  // error here, once only.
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
    // The entry packs three things: the kind in the top two bits, the flag word's slot in bits 5
    // to 7 and the bit number in the low five. Slot 1, bit 3 has the low byte 32 + 3 = 35.
    const uint16_t x = info[2 * i++];
    const unsigned kind = x >> 14;
    if (kind == plan::Optional) {
      if (!((words_[(x >> 5) & 7] >> (x & 31)) & 1)) continue;
    } else if (kind == plan::Word) {
      if (r_.end_ - r_.p_ < 4) {
        i_ = i;
        r_.i32();  // records the truncation as the decoder words it
        // Wrapped here and not by the next call, because last_ is still -1 and that call adds
        // nothing.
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
    // i was already advanced past the field, so it is the resume point and i - 1 is the field to
    // hand out.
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

// False for a required field, and for one whose flag word has not been recorded yet.
bool Reader::Fields::bit(const Field& f) const {
  if (f.flag_field < 0) return false;
  for (int k = 0; k < nwords_; ++k)
    if (word_field_[k] == f.flag_field) return (words_[k] >> f.flag_bit) & 1;
  return false;
}

// Tells whether an optional field or true flag is set. The answer counts only once next() has
// moved past the flag word concerned; an index out of range gives false.
bool Reader::Fields::flag(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= c_.fields.size()) return false;
  if (!plan_) return bit(c_.fields[static_cast<size_t>(index)]);
  // A plan without field info means a constructor without optional fields, so there is no flag to
  // report.
  if (!info_) return false;
  const uint16_t x = info_[2 * static_cast<size_t>(index)];
  const unsigned kind = x >> 14;
  // next() does not hand out true flags, so they are stored under the kind Never, with kTrueFlag
  // marking those that do have a bit to test.
  if (kind != plan::Optional && !(kind == plan::Never && (x & plan::kTrueFlag))) return false;
  return (words_[(x >> 5) & 7] >> (x & 31)) & 1;
}

// Names what a value holds for error messages. An object gives its constructor's name, so a
// mismatch reads as, for instance, "a string where int" followed by the type's text.
std::string kind_name(const Value& v) {
  struct Visit {
    std::string operator()(std::monostate) const { return "absent"; }
    std::string operator()(bool) const { return "bool"; }
    std::string operator()(int32_t) const { return "int"; }
    std::string operator()(int64_t) const { return "long"; }
    std::string operator()(double) const { return "double"; }
    std::string operator()(const Int128&) const { return "int128"; }
    std::string operator()(const Int256&) const { return "int256"; }
    std::string operator()(const std::string&) const { return "string"; }
    std::string operator()(const Vector&) const { return "Vector"; }
    std::string operator()(const ObjPtr& o) const { return o ? o->combinator().name : "null"; }
  };
  return std::visit(Visit{}, v.v);
}

}  // namespace zof::tl
