// TL: Telegram's type language, driven by the embedded schemas
// (schema/api.tl at layer 201 and schema/mtproto.tl).
// Language: https://core.telegram.org/mtproto/TL
// Binary form: https://core.telegram.org/mtproto/serialize
// Combinators, flag words and optional fields: https://core.telegram.org/mtproto/TL-combinators
//
// A decoded or built object is an Object: its combinator (constructor or
// function from the schema table) and one Value per schema field, in schema
// order. Flag words ("#" fields) are computed when encoding from which
// optional fields are present; after decoding they hold the word received.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zof::tl {

constexpr int32_t kLayer = 201;

// ---- schema table -----------------------------------------------------------

struct TypeRef;  // parsed type expression: "int", "Vector<User>", "%Message", "!X", "#", "true"

// Names and type texts point into the schema text, which the table keeps
// (the embedded texts are static), and the type into the table's own
// interned types: a field costs no allocation of its own.
struct Field {
  std::string_view name;
  std::string_view type_text;    // as written after the colon, without "flags.N?"
  const TypeRef* type = nullptr;
  int flag_field = -1;           // index of the "#" field guarding this one, or -1
  int flag_bit = -1;             // bit number within that word
};

struct Combinator {
  uint32_t id = 0;
  std::string name;              // "messages.search", "inputPeerChannel"
  std::string result_type;       // "messages.Messages", "InputPeer", "X" for generic queries
  bool is_function = false;
  std::vector<Field> fields;
  uint32_t type_index = 0;       // result_type's number in the schema (fast type checks)
  int field_index(std::string_view field_name) const;  // -1 when unknown
};

class Schema {
 public:
  // The table built from both embedded schema files, parsed once.
  static const Schema& get();
  // Builds a table from schema text (used by tests and by get()).
  static Result<std::shared_ptr<Schema>> parse(std::string_view api_tl, std::string_view mtproto_tl);

  const Combinator* by_id(uint32_t id) const;
  const Combinator* by_name(std::string_view name) const;  // constructors and functions
  size_t size() const;
  const std::vector<const Combinator*>& all() const;
  // ... implementation details private
  struct Impl;
 private:
  friend struct SchemaAccess;
  std::shared_ptr<Impl> impl_;
};

// ---- values -----------------------------------------------------------------

struct Int128 { std::array<uint8_t, 16> b{}; bool operator==(const Int128&) const = default; };
struct Int256 { std::array<uint8_t, 32> b{}; bool operator==(const Int256&) const = default; };

class Object;
using ObjPtr = std::shared_ptr<const Object>;
struct Value;
using Vector = std::vector<Value>;

// monostate: absent optional field (or a field skipped while decoding).
// bool: Bool and "true" flag fields. std::string: both `string` and `bytes`.
struct Value {
  std::variant<std::monostate, bool, int32_t, int64_t, double, Int128, Int256, std::string, Vector, ObjPtr> v;

  Value() = default;
  template <class T>
  Value(T x) : v(std::move(x)) {}
  Value(const char* s) : v(std::string(s)) {}

  bool absent() const { return v.index() == 0; }
  bool operator==(const Value& o) const;
};

class Object {
 public:
  explicit Object(const Combinator* c);
  // Builds an empty object of the named constructor or function; aborts on an
  // unknown name (names in code are checked by tests).
  static std::shared_ptr<Object> make(std::string_view name);

  const Combinator& combinator() const { return *c_; }
  std::string_view name() const { return c_->name; }
  uint32_t id() const { return c_->id; }

  // Sets a field by name (aborts on an unknown field name).
  Object& set(std::string_view field, Value v);

  // Typed reads by field name. Absent or mismatched fields give zero/empty.
  // A name the combinator does not have aborts in debug builds (a misspelt
  // name is a fault in the caller) and reads as absent otherwise. Code that
  // reads a known kind of object uses the typed views of tl/views.h instead.
  const Value* get(std::string_view field) const;  // nullptr when unknown or absent
  bool has(std::string_view field) const;
  int32_t i32(std::string_view field) const;
  int64_t i64(std::string_view field) const;
  double f64(std::string_view field) const;
  bool flag(std::string_view field) const;         // a "true" flag or a Bool
  const std::string& str(std::string_view field) const;  // string or bytes
  const Object* obj(std::string_view field) const; // nullptr when absent
  const Vector& vec(std::string_view field) const; // empty when absent
  const Int128* i128(std::string_view field) const;
  const Int256* i256(std::string_view field) const;

  // The same reads by field index (Combinator::fields order), as the
  // generated views make them. An index out of range reads as absent.
  const Value* at(int index) const;  // nullptr when out of range or absent
  bool has_at(int index) const;
  int32_t i32_at(int index) const;
  int64_t i64_at(int index) const;
  double f64_at(int index) const;
  bool flag_at(int index) const;
  const std::string& str_at(int index) const;
  const Object* obj_at(int index) const;
  const Vector& vec_at(int index) const;
  const Int128* i128_at(int index) const;
  const Int256* i256_at(int index) const;

  std::vector<Value>& fields() { return fields_; }
  const std::vector<Value>& fields() const { return fields_; }
  // Same combinator and same field values. Flag words take no part (they
  // are derived from which fields are present when encoding), and a "true"
  // flag set to false equals an absent one.
  bool operator==(const Object& o) const;

 private:
  int index_of(std::string_view field) const;
  const Combinator* c_;
  std::vector<Value> fields_;
};

// Helpers for reading elements of a Vector.
inline const Object* as_obj(const Value& v) {
  auto p = std::get_if<ObjPtr>(&v.v);
  return p ? p->get() : nullptr;
}

// ---- encoding ---------------------------------------------------------------

class Writer {
 public:
  void i32(int32_t v);
  void u32(uint32_t v);
  void i64(int64_t v);
  void f64(double v);
  void raw(std::span<const uint8_t> bytes);
  // TL string/bytes with length prefix and padding. A string of 2^24 bytes
  // or more has no TL form: nothing is written and the answer is false.
  [[nodiscard]] bool bytes(std::string_view b);
  [[nodiscard]] bool bytes(std::span<const uint8_t> b);
  std::vector<uint8_t>& buffer() { return buf_; }
  std::vector<uint8_t> take() { return std::move(buf_); }

 private:
  std::vector<uint8_t> buf_;
};

// Encodes a boxed object (constructor id first). Errors: a missing required
// field, a value of the wrong kind.
Result<std::vector<uint8_t>> encode(const Object& obj);
Error encode_to(const Object& obj, Writer& w);
// Encodes a value of a given type expression ("Vector<long>", "InputPeer", "%Message").
Error encode_value(const Value& v, std::string_view type, Writer& w);

// ---- decoding ---------------------------------------------------------------

struct DecodeOptions {
  // Values of these types (bare or boxed type names, e.g. "MessageMedia",
  // "MessageEntity", "Vector<User>") are checked and skipped without building
  // anything; the field reads as absent. Names are type expressions as the
  // schema writes them in fields. A vector whose element type is skipped is
  // skipped whole.
  std::unordered_set<std::string> skip_types;
  size_t max_depth = 64;
};

// Decodes one value of the given type expression from the start of `in`.
// "Object" (or an empty type) means any boxed object, read by its id.
// Errors name what was wrong ("truncated", "unknown constructor 0x...", ...).
// `consumed` receives the number of bytes read when not null.
Result<Value> decode(std::span<const uint8_t> in, std::string_view type,
                     const DecodeOptions* opts = nullptr, size_t* consumed = nullptr);
// Decodes one boxed object of any type.
Result<ObjPtr> decode_object(std::span<const uint8_t> in, const DecodeOptions* opts = nullptr,
                             size_t* consumed = nullptr);

// A short text of a value for debugging and "%T"-style kind names.
std::string kind_name(const Value& v);

}  // namespace zof::tl
