// Dynamic TL values: objects built by name, typed reads by field name.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tl/internal.h"

namespace zof::tl {

namespace {

// Takes the whole process down, so it is kept for wrong names written in code; a kind mismatch in
// a typed read gives zero, empty or null instead.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "zof tl: %s\n", what.c_str());
  std::abort();
}

// Compares bit patterns, so a NaN equals an identical NaN, while 0.0 and -0.0 differ.
bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// The held kinds must match before the contents count: an int32_t 5 and an int64_t 5 are unequal.
// Objects are compared by content, not by address.
bool Value::operator==(const Value& o) const {
  if (v.index() != o.v.index()) return false;
  if (auto a = std::get_if<ObjPtr>(&v)) {
    const auto& b = std::get<ObjPtr>(o.v);
    // A null pointer equals only another null one; this also guards the dereferences below.
    if (!*a || !b) return a->get() == b.get();
    return **a == *b;
  }
  if (auto a = std::get_if<double>(&v)) return same_double(*a, std::get<double>(o.v));
  // For a Vector this compares element by element through this same operator, so nested doubles
  // and objects follow the rules above.
  return v == o.v;
}

// Every field starts absent, with one slot per schema field, so an index from field_index() fits
// fields_. The combinator is kept by pointer and must outlive the object.
Object::Object(const Combinator* c) : c_(c), fields_(c->fields.size()) {}

std::shared_ptr<Object> Object::make(std::string_view name) {
  const Combinator* c = Schema::get().by_name(name);
  if (!c) die("unknown TL constructor or function \"" + std::string(name) + "\"");
  return std::make_shared<Object>(c);
}

// The value's kind is not checked against the field's type here. Setting a default Value makes the
// field absent again.
Object& Object::set(std::string_view field, Value v) {
  int i = c_->field_index(field);
  if (i < 0) die("TL " + c_->name + " has no field \"" + std::string(field) + "\"");
  fields_[i] = std::move(v);
  return *this;
}

// With NDEBUG defined, -1 passes through and at() turns it into nullptr, which the typed reads
// report as zero, empty or null.
int Object::index_of(std::string_view field) const {
  int i = c_->field_index(field);
#ifndef NDEBUG
  if (i < 0) die("TL " + c_->name + " has no field \"" + std::string(field) + "\" to read");
#endif
  return i;
}

const Value* Object::at(int index) const {
  // The range tests must come before absent(), which indexes fields_; the negative test must
  // precede the cast to size_t.
  if (index < 0 || static_cast<size_t>(index) >= fields_.size() || fields_[index].absent()) return nullptr;
  return &fields_[index];
}

bool Object::has_at(int index) const {
  const Value* v = at(index);
  if (!v) return false;
  // A "true" flag set to false reads as absent.
  if (auto b = std::get_if<bool>(&v->v)) {
    // The schema type decides: a Bool field holding false is still present, though at() returns
    // non-null for both.
    const TypeRef* t = c_->fields[index].type;
    if (t && t->kind == TypeRef::Kind::True) return *b;
  }
  return true;
}

int32_t Object::i32_at(int index) const {
  const Value* v = at(index);
  if (!v) return 0;
  if (auto x = std::get_if<int32_t>(&v->v)) return *x;
  return 0;
}

int64_t Object::i64_at(int index) const {
  const Value* v = at(index);
  if (!v) return 0;
  if (auto x = std::get_if<int64_t>(&v->v)) return *x;
  // Widens a stored int32_t, keeping its sign. i32_at() does no narrowing, so a stored int64_t
  // reads there as 0.
  if (auto x = std::get_if<int32_t>(&v->v)) return *x;
  return 0;
}

double Object::f64_at(int index) const {
  const Value* v = at(index);
  if (!v) return 0;
  if (auto x = std::get_if<double>(&v->v)) return *x;
  return 0;
}

bool Object::flag_at(int index) const {
  const Value* v = at(index);
  if (!v) return false;
  if (auto x = std::get_if<bool>(&v->v)) return *x;
  return false;
}

const std::string& Object::str_at(int index) const {
  // Static, so the returned reference stays valid when there is no string to refer to.
  static const std::string empty;
  const Value* v = at(index);
  if (!v) return empty;
  if (auto x = std::get_if<std::string>(&v->v)) return *x;
  return empty;
}

// The pointer is borrowed from the ObjPtr in the field, so it must not be used after that last
// owner is gone.
const Object* Object::obj_at(int index) const {
  const Value* v = at(index);
  return v ? as_obj(*v) : nullptr;
}

const Vector& Object::vec_at(int index) const {
  static const Vector empty;
  const Value* v = at(index);
  if (!v) return empty;
  if (auto x = std::get_if<Vector>(&v->v)) return *x;
  return empty;
}

const Int128* Object::i128_at(int index) const {
  const Value* v = at(index);
  return v ? std::get_if<Int128>(&v->v) : nullptr;
}

const Int256* Object::i256_at(int index) const {
  const Value* v = at(index);
  return v ? std::get_if<Int256>(&v->v) : nullptr;
}

const Value* Object::get(std::string_view field) const { return at(index_of(field)); }
bool Object::has(std::string_view field) const { return has_at(index_of(field)); }
int32_t Object::i32(std::string_view field) const { return i32_at(index_of(field)); }
int64_t Object::i64(std::string_view field) const { return i64_at(index_of(field)); }
double Object::f64(std::string_view field) const { return f64_at(index_of(field)); }
bool Object::flag(std::string_view field) const { return flag_at(index_of(field)); }
const std::string& Object::str(std::string_view field) const { return str_at(index_of(field)); }
const Object* Object::obj(std::string_view field) const { return obj_at(index_of(field)); }
const Vector& Object::vec(std::string_view field) const { return vec_at(index_of(field)); }
const Int128* Object::i128(std::string_view field) const { return i128_at(index_of(field)); }
const Int256* Object::i256(std::string_view field) const { return i256_at(index_of(field)); }

// Flag words are derived from which optional fields are present, so they
// take no part in equality; a "true" flag set to false equals an absent one.
bool Object::operator==(const Object& o) const {
  // Compares addresses, so equal names from two separate schema tables do not match. Past this
  // point field i has the same type on both sides.
  if (c_ != o.c_) return false;
  for (size_t i = 0; i < fields_.size(); ++i) {
    const TypeRef* t = c_->fields[i].type;
    // Without this, a built object whose word is still absent would differ from its decoded copy,
    // which holds the received word.
    if (t && t->kind == TypeRef::Kind::Flags) continue;
    if (t && t->kind == TypeRef::Kind::True) {
      auto on = [](const Value& v) {
        auto b = std::get_if<bool>(&v.v);
        return b && *b;
      };
      if (on(fields_[i]) != on(o.fields_[i])) return false;
      continue;
    }
    if (!(fields_[i] == o.fields_[i])) return false;
  }
  return true;
}

}  // namespace zof::tl
