# Typed views of the TL objects the service reads, generated into tl/views.h
# from the same schema texts as tl/ids.h. Each view names its fields as
# methods and indices (zof::tl::view::message{...}.date(),
# zof::tl::view::message::f::date), so a misspelt field is a compile error
# and no read compares strings. A field whose name is a C++ keyword, the
# view's own name or one of the view's helper names gains a trailing "_".
#
# Inputs: ZOF_TL_VIEWS (combinator names), ZOF_TL_API_TEXT, ZOF_TL_MTPROTO_TEXT;
# the functions of declarations.cmake.
# Output: ${CMAKE_CURRENT_BINARY_DIR}/generated/tl/views.h

set(ZOF_TL_CXX_RESERVED
  alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t
  char16_t char32_t class compl concept const consteval constexpr constinit const_cast
  continue co_await co_return co_yield decltype default delete do double dynamic_cast
  else enum explicit export extern false float for friend goto if inline int long
  mutable namespace new noexcept not not_eq nullptr operator or or_eq private
  protected public register reinterpret_cast requires return short signed sizeof
  static static_assert static_cast struct switch template this thread_local throw
  true try typedef typeid typename union unsigned using virtual void volatile wchar_t
  while xor xor_eq
  # the views' own members
  f of object kId kName kInfo)

set(ZOF_TL_VIEW_CLASSES "")
set(ZOF_TL_VIEW_TABLE "")
foreach(name IN LISTS ZOF_TL_VIEWS)
  zof_tl_declaration("${name}" "TL view" decl)
  string(REGEX MATCHALL "[^ \t]+" toks "${decl}")
  list(POP_FRONT toks head)
  string(REGEX REPLACE ".*#" "" hex "${head}")
  string(REPLACE "." "_" cname "${name}")

  set(field_names "")   # schema names, in order
  set(members "")       # method bodies
  set(indices "")       # f:: constants
  set(table "")         # rows of the field table
  set(index 0)
  foreach(tok IN LISTS toks)
    if(tok STREQUAL "=")
      break()
    endif()
    if(tok MATCHES "^{")
      continue()      # generic parameter, not a field
    endif()
    zof_tl_field("${name}" "TL view" "${tok}" field_names)

    set(mname "${fname}")
    list(FIND ZOF_TL_CXX_RESERVED "${fname}" reserved)
    if(NOT reserved EQUAL -1 OR fname STREQUAL cname)
      set(mname "${fname}_")
    endif()

    if(ftype STREQUAL "#")
      set(ret "uint32_t")
      set(read "static_cast<uint32_t>(object().i32_at(${index}))")
    elseif(ftype STREQUAL "int")
      set(ret "int32_t")
      set(read "object().i32_at(${index})")
    elseif(ftype STREQUAL "long")
      set(ret "int64_t")
      set(read "object().i64_at(${index})")
    elseif(ftype STREQUAL "double")
      set(ret "double")
      set(read "object().f64_at(${index})")
    elseif(ftype STREQUAL "string" OR ftype STREQUAL "bytes")
      set(ret "const std::string&")
      set(read "object().str_at(${index})")
    elseif(ftype STREQUAL "true" OR ftype STREQUAL "Bool")
      set(ret "bool")
      set(read "object().flag_at(${index})")
    elseif(ftype STREQUAL "int128")
      set(ret "const Int128*")
      set(read "object().i128_at(${index})")
    elseif(ftype STREQUAL "int256")
      set(ret "const Int256*")
      set(read "object().i256_at(${index})")
    elseif(ftype MATCHES "^%?[Vv]ector<")
      set(ret "const Vector&")
      set(read "object().vec_at(${index})")
    else()
      set(ret "const Object*")
      set(read "object().obj_at(${index})")
    endif()
    string(APPEND indices "    static constexpr int ${mname} = ${index};\n")
    string(APPEND members "  ${ret} ${mname}() const { return ${read}; }\n")
    if(NOT flag_field EQUAL -1 AND NOT ftype STREQUAL "true")
      string(APPEND members "  bool has_${fname}() const { return object().has_at(${index}); }\n")
    endif()
    string(APPEND table "      {\"${fname}\", \"${ftype}\", ${flag_field}, ${flag_bit}},\n")
    math(EXPR index "${index} + 1")
  endforeach()

  string(APPEND ZOF_TL_VIEW_CLASSES
"// ${name}#${hex}
class ${cname} : public ViewBase {
 public:
  static constexpr uint32_t kId = 0x${hex};
  static constexpr std::string_view kName = \"${name}\";
  // Field indices in schema order (Object::fields()).
  struct f {
${indices}  };
  // A view of `o` when it is a ${name}; nothing for another constructor,
  // a value that is no object, or null.
  static std::optional<${cname}> of(const Object* o) {
    if (!o || o->id() != kId) return std::nullopt;
    return ${cname}(*o);
  }
  static std::optional<${cname}> of(const Value& v) { return of(as_obj(v)); }
${members}
 private:
  explicit ${cname}(const Object& o) : ViewBase(o) {}
};

")
  string(APPEND ZOF_TL_VIEW_TABLE
"    {\"${name}\", 0x${hex}, {
${table}    }},
")
endforeach()

file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/tl/views.h CONTENT
"// Generated from schema/mtproto.tl and schema/api.tl; do not edit.
// Typed views of the TL objects the service reads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include \"tl/tl.h\"

namespace zof::tl::view {

// What every view holds: the object it reads, which outlives the view.
class ViewBase {
 public:
  const Object& object() const { return *o_; }

 protected:
  explicit ViewBase(const Object& o) : o_(&o) {}

 private:
  const Object* o_;
};

@ZOF_TL_VIEW_CLASSES@
// The layout each view was generated with, for checking it against the
// schema table the decoder uses.
struct FieldLayout {
  std::string_view name;
  std::string_view type;  // without the flag condition
  int flag_field;         // index of the guarding flag word, or -1
  int flag_bit;
};
struct ViewLayout {
  std::string_view name;
  uint32_t id;
  std::vector<FieldLayout> fields;
};
inline const std::vector<ViewLayout>& layouts() {
  static const std::vector<ViewLayout> all = {
@ZOF_TL_VIEW_TABLE@  };
  return all;
}

}  // namespace zof::tl::view
" @ONLY)
