// Internals shared by the schema reader and the codec: parsed type
// expressions and the schema table's storage. Not part of the interface.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tl/tl.h"

namespace zof::tl {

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
  Kind kind = Kind::Any;
  std::string text;                   // the expression as written: "Vector<User>"
  std::string name;                   // Boxed: type name; Bare: the name as written
  const TypeRef* elem = nullptr;      // vectors: element type
  const Combinator* bare = nullptr;   // Bare: the constructor, when it resolves to one
  uint32_t uid = 0;                   // index among the schema's interned types
  uint32_t type_index = UINT32_MAX;   // Boxed: the type's number (Combinator::type_index)
  uint32_t min_size = 4;              // fewest bytes an encoded value takes
};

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
  struct Slot { uint32_t id; const Combinator* c; };
  std::vector<Slot> id_slots;
  uint32_t id_shift = 32;
  void build_id_slots();
  const Combinator* find_id(uint32_t id) const {
    size_t mask = id_slots.size() - 1;
    for (size_t i = (id * 0x9e3779b1u) >> id_shift;; i = (i + 1) & mask) {
      const Slot& s = id_slots[i];
      if (s.c == nullptr) return nullptr;
      if (s.id == id) return s.c;
    }
  }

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

struct SchemaAccess {
  static const Schema::Impl& impl(const Schema& s) { return *s.impl_; }
  static std::shared_ptr<Schema> make(std::shared_ptr<Schema::Impl> impl) {
    auto s = std::shared_ptr<Schema>(new Schema());
    s->impl_ = std::move(impl);
    return s;
  }
};

}  // namespace zof::tl
