// The TL encoder, driven by the schema table: objects and values of a type
// expression to their bytes. Errors name the field and what was wrong.
#include <string>

#include "tl/internal.h"

namespace zof::tl {

namespace {

using K = TypeRef::Kind;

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

namespace {

constexpr size_t kMaxEncodeDepth = 512;

class Encoder {
 public:
  Encoder(const Schema::Impl& s, Writer& w) : s_(s), w_(w) {}

  Error value(const Value& v, const TypeRef& t, size_t depth) {
    switch (t.kind) {
      case K::Int:
        if (auto x = std::get_if<int32_t>(&v.v)) return w_.i32(*x), Error();
        if (auto x = std::get_if<int64_t>(&v.v)) {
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
          if (!w_.bytes(*x)) return Error::msg("string of " + std::to_string(x->size()) + " bytes is too long");
          return Error();
        }
        break;
      case K::Bool:
        if (auto x = std::get_if<bool>(&v.v))
          return w_.u32(*x ? s_.bool_true_id : s_.bool_false_id), Error();
        break;
      case K::True:
        if (std::holds_alternative<bool>(v.v)) return Error();
        break;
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

  Error object(const Object& o, const TypeRef& t, size_t depth) {
    if (depth > kMaxEncodeDepth) return Error::msg("nesting too deep");
    const Combinator& c = o.combinator();
    if (t.kind == K::Bare) {
      if (!t.bare) return Error::msg("bare type " + t.text + " names no single constructor");
      if (t.bare != &c)
        return Error::msg(c.name + " where bare " + t.bare->name + " was expected");
      return fields(o, depth);
    }
    if (t.kind == K::Boxed && (c.is_function || c.type_index != t.type_index))
      return Error::msg(c.name + " (type " + c.result_type + ") where " + t.name + " was expected");
    w_.u32(c.id);
    return fields(o, depth);
  }

  Error fields(const Object& o, size_t depth) {
    const Combinator& c = o.combinator();
    const auto& vals = o.fields();
    if (vals.size() != c.fields.size())
      return Error::msg(c.name + ": field count changed");
    // Flag words come from which optional fields are present.
    uint32_t words[8] = {};
    int word_field[8];
    int nwords = 0;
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
        if (t.kind == K::True) continue;
      } else if (vals[i].absent()) {
        return Error::msg(c.name + "." + std::string(f.name) + ": missing");
      }
      if (auto e = value(vals[i], t, depth + 1); e.is_error()) return e.wrap(c.name + "." + std::string(f.name));
    }
    return Error();
  }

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

Error encode_to(const Object& obj, Writer& w) {
  const auto& s = schema_impl();
  auto any = s.type("Object");
  Encoder enc(s, w);
  return enc.object(obj, **any, 0);
}

Error encode_value(const Value& v, std::string_view type, Writer& w) {
  const auto& s = schema_impl();
  auto t = s.type(type);
  if (!t) return t.error();
  Encoder enc(s, w);
  return enc.value(v, **t, 0);
}

}  // namespace zof::tl
