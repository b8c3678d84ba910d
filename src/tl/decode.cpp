// Decoding values and objects from their bytes, and the decoder's reading of
// one value alone (held to the fast skip by tests).
#include "tl/decoder.h"

namespace zof::tl {

Result<Value> decode(std::span<const uint8_t> in, std::string_view type, const DecodeOptions* opts,
                     size_t* consumed) {
  const auto& s = schema_impl();
  auto t = s.type(type);
  if (!t) return t.error();
  Decoder d(s, in, opts);
  Value out;
  if (auto e = d.read(**t, &out, 0); e.is_error()) return e;
  if (consumed) *consumed = d.consumed();
  return out;
}

Result<ObjPtr> decode_object(std::span<const uint8_t> in, const DecodeOptions* opts, size_t* consumed) {
  auto v = decode(in, "Object", opts, consumed);
  if (!v) return v.error();
  if (auto p = std::get_if<ObjPtr>(&v->v)) return std::move(*p);
  return Error::msg("no object decoded (its type is skipped)");
}

Error decoder_read_value(const Schema::Impl& s, const TypeRef& t, std::span<const uint8_t> in, size_t depth,
                         size_t max_depth, size_t* consumed) {
  Decoder d(s, in.data(), in.data(), in.data() + in.size(), max_depth);
  if (Error e = d.check(t, depth); e.is_error()) return e;
  *consumed = d.consumed();
  return Error();
}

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
