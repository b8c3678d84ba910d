# Straight-line skip code for the constructors that fill most of a search's
# answer (messages, their peers, entities, web pages, reactions), generated
# into generated/tl/skip_gen.cpp from the same schema texts as tl/ids.h.
# Each listed constructor gets a function that skips its fields with the
# flag tests and bounds checks written out, in place of the plan interpreter's
# op-by-op dispatch. A field of a boxed type jumps straight to the function
# of a listed constructor of that type; any other constructor is handed back
# to the table's own skip. The table attaches the functions (checking each
# against its own fields) only when it is built from the embedded texts.
#
# Inputs: ZOF_TL_FAST_SKIP (constructor names), ZOF_TL_FAST_PICK (those of
# them that Reader::pick also reads through a generated function: these get a
# second form that notes where each field's value starts), ZOF_TL_API_TEXT,
# ZOF_TL_MTPROTO_TEXT; the functions of declarations.cmake.
# Output: ${CMAKE_CURRENT_BINARY_DIR}/generated/tl/skip_gen.cpp

# Bytes of a fixed-size type; empty for the others.
function(zof_tl_fixed_size type out)
  set(n "")
  if(type STREQUAL "int" OR type STREQUAL "#")
    set(n 4)
  elseif(type STREQUAL "long" OR type STREQUAL "double")
    set(n 8)
  elseif(type STREQUAL "int128")
    set(n 16)
  elseif(type STREQUAL "int256")
    set(n 32)
  endif()
  set(${out} "${n}" PARENT_SCOPE)
endfunction()

# TRUE when some constructor of the schema texts has `type` as its result.
function(zof_tl_is_boxed type out)
  set(found FALSE)
  foreach(text ZOF_TL_API_TEXT ZOF_TL_MTPROTO_TEXT)
    string(FIND "${${text}}" "= ${type};" pos)
    if(NOT pos EQUAL -1)
      set(found TRUE)
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(zof_tl_cname name out)
  string(REPLACE "." "_" c "${name}")
  set(${out} "${c}" PARENT_SCOPE)
endfunction()

# Pass 1: each listed constructor's declaration, result type and C++ name.
foreach(name IN LISTS ZOF_TL_FAST_SKIP)
  zof_tl_declaration("${name}" "TL fast skip" decl)
  if(NOT decl MATCHES "^[^#]+#([0-9a-f]+) (.*)= *([A-Za-z0-9_.]+)$")
    if(NOT decl MATCHES "^[^#]+#([0-9a-f]+)() *= *([A-Za-z0-9_.]+)$")
      message(FATAL_ERROR "TL fast skip ${name}: cannot read ${decl}")
    endif()
  endif()
  set(ZOF_GEN_HEX_${name} "${CMAKE_MATCH_1}")
  string(STRIP "${CMAKE_MATCH_2}" fields)
  set(ZOF_GEN_FIELDS_${name} "${fields}")
  set(ZOF_GEN_RESULT_${name} "${CMAKE_MATCH_3}")
  set(result "${CMAKE_MATCH_3}")
  if(NOT DEFINED ZOF_GEN_CTORS_${result})
    set(ZOF_GEN_CTORS_${result} "")
  endif()
  list(APPEND ZOF_GEN_CTORS_${result} "${name}")
endforeach()

# The boxed types the generated code names, in order: the table gives each
# its number for handing other constructors back.
set(ZOF_GEN_TYPES "")
function(zof_tl_note_type type)
  list(FIND ZOF_GEN_TYPES "${type}" k)
  if(k EQUAL -1)
    list(APPEND ZOF_GEN_TYPES "${type}")
    set(ZOF_GEN_TYPES "${ZOF_GEN_TYPES}" PARENT_SCOPE)
  endif()
endfunction()

# The code that skips one value of `type` at p, at nesting `depth` (a C++
# expression), for constructor `owner`; refusing returns nullptr.
function(zof_tl_value_code owner type depth indent out)
  zof_tl_fixed_size("${type}" n)
  if(NOT n STREQUAL "")
    set(code "${indent}if (end - p < ${n}) return nullptr;\n${indent}p += ${n};\n")
  elseif(type STREQUAL "string" OR type STREQUAL "bytes")
    set(code "${indent}if (!(p = Context::string(p, end))) return nullptr;\n")
  elseif(type STREQUAL "Bool")
    set(code "${indent}if (!(p = x.boolean(p, end))) return nullptr;\n")
  elseif(type MATCHES "^Vector<(.+)>$")
    set(elem "${CMAKE_MATCH_1}")
    if(elem MATCHES "^[Vv]ector<")
      message(FATAL_ERROR "TL fast skip ${owner}: no generated skip for ${type}")
    endif()
    zof_tl_fixed_size("${elem}" en)
    set(code "${indent}if (${depth} >= x.max_depth) return nullptr;\n")
    if(NOT en STREQUAL "")
      string(APPEND code "${indent}if (!(p = x.fixed_vector(p, end, ${en}))) return nullptr;\n")
    else()
      # Strings, Bools and boxed values (the only other elements written
      # here; the element's own code refuses the rest) take 4 bytes at least.
      zof_tl_value_code("${owner}" "${elem}" "${depth} + 1" "${indent}    " inner)
      string(APPEND code "${indent}if (const int32_t n = x.count(p, end, true, 4); n < 0) {\n")
      string(APPEND code "${indent}  return nullptr;\n${indent}} else {\n")
      string(APPEND code "${indent}  for (int32_t i = 0; i < n; ++i) {\n${inner}${indent}  }\n${indent}}\n")
    endif()
  else()
    zof_tl_is_boxed("${type}" boxed)
    if(NOT boxed)
      message(FATAL_ERROR "TL fast skip ${owner}: no generated skip for ${type}")
    endif()
    zof_tl_note_type("${type}")
    zof_tl_cname("${type}" ct)
    set(code "${indent}if (!(p = box_${ct}(x, p, end, ${depth}))) return nullptr;\n")
  endif()
  set(ZOF_GEN_TYPES "${ZOF_GEN_TYPES}" PARENT_SCOPE)
  set(${out} "${code}" PARENT_SCOPE)
endfunction()

# Pass 2: the functions. Consecutive fixed-size fields under one condition
# are checked against the bytes left at once.
set(ZOF_GEN_DECLS "")
set(ZOF_GEN_FUNCS "")
set(ZOF_GEN_ENTRIES "")
# Appends the pending run of fixed-size fields (run_cond, run_bytes,
# run_notes) to `body`, and clears it.
macro(zof_tl_flush_run)
  if(run_bytes GREATER 0)
    set(run_code "${run_notes}  if (end - p < ${run_bytes}) return nullptr;\n  p += ${run_bytes};\n")
    if(run_cond STREQUAL "")
      string(APPEND body "${run_code}")
    else()
      string(REPLACE "\n  " "\n    " run_code "\n${run_code}")
      string(REGEX REPLACE "^\n" "" run_code "${run_code}")
      string(APPEND body "  if (${run_cond}) {\n${run_code}  }\n")
    endif()
  endif()
  set(run_cond "")
  set(run_bytes 0)
  set(run_notes "")
endmacro()
foreach(name IN LISTS ZOF_TL_FAST_SKIP)
  zof_tl_cname("${name}" cname)
  string(REGEX MATCHALL "[^ \t]+" toks "${ZOF_GEN_FIELDS_${name}}")
  set(field_names "")
  set(signature "")
  set(body "")
  set(index 0)
  set(run_cond "")
  set(run_bytes 0)
  set(run_notes "")
  foreach(tok IN LISTS toks)
    zof_tl_field("${name}" "TL fast skip" "${tok}" field_names)
    set(cond "")
    if(NOT flag_field EQUAL -1)
      set(cond "w${flag_field} >> ${flag_bit} & 1")
    endif()
    string(APPEND signature "${fname}:${ftype}:${flag_field}:${flag_bit};")
    zof_tl_fixed_size("${ftype}" n)
    if(ftype STREQUAL "true")
      if(cond STREQUAL "")
        message(FATAL_ERROR "TL fast skip ${name}: plain true field ${fname}")
      endif()
    elseif(ftype STREQUAL "#")
      if(NOT cond STREQUAL "")
        message(FATAL_ERROR "TL fast skip ${name}: optional flag word ${fname}")
      endif()
      zof_tl_flush_run()
      string(APPEND body "  if constexpr (kRecord) at[${index}] = p;\n")
      string(APPEND body "  if (end - p < 4) return nullptr;\n")
      string(APPEND body "  [[maybe_unused]] const uint32_t w${index} = Context::le32(p);\n  p += 4;\n")
    elseif(NOT n STREQUAL "")
      if(NOT run_cond STREQUAL cond)
        zof_tl_flush_run()
        set(run_cond "${cond}")
      endif()
      if(run_bytes EQUAL 0)
        string(APPEND run_notes "  if constexpr (kRecord) at[${index}] = p;\n")
      else()
        string(APPEND run_notes "  if constexpr (kRecord) at[${index}] = p + ${run_bytes};\n")
      endif()
      math(EXPR run_bytes "${run_bytes} + ${n}")
    else()
      zof_tl_flush_run()
      if(cond STREQUAL "")
        zof_tl_value_code("${name}" "${ftype}" "depth + 1" "  " code)
        string(APPEND body "  if constexpr (kRecord) at[${index}] = p;\n${code}")
      else()
        zof_tl_value_code("${name}" "${ftype}" "depth + 1" "    " code)
        string(APPEND body "  if (${cond}) {\n    if constexpr (kRecord) at[${index}] = p;\n${code}  }\n")
      endif()
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  zof_tl_flush_run()
  string(APPEND ZOF_GEN_DECLS "template <bool kRecord> Pos skip_${cname}(Context& x, Pos p, size_t depth, Pos* at);\n")
  string(APPEND ZOF_GEN_FUNCS
"// ${name}#${ZOF_GEN_HEX_${name}}
template <bool kRecord>
Pos skip_${cname}([[maybe_unused]] Context& x, Pos p, size_t depth, [[maybe_unused]] Pos* at) {
  if (depth >= x.max_depth) return nullptr;
  [[maybe_unused]] const Pos end = x.end;
${body}  return p;
}

")
  list(FIND ZOF_TL_FAST_PICK "${name}" picked)
  if(picked EQUAL -1)
    set(record "nullptr")
  else()
    set(record "&skip_${cname}<true>")
  endif()
  string(APPEND ZOF_GEN_ENTRIES
    "    {0x${ZOF_GEN_HEX_${name}}, \"${name}\", \"${ZOF_GEN_RESULT_${name}}\", \"${signature}\", &skip_${cname}<false>, ${record}},\n")
endforeach()

# The per-type jumps, written after every type in use is known.
set(ZOF_GEN_BOXES "")
set(ZOF_GEN_TYPE_NAMES "")
set(k 0)
foreach(type IN LISTS ZOF_GEN_TYPES)
  zof_tl_cname("${type}" ct)
  set(cases "")
  if(DEFINED ZOF_GEN_CTORS_${type})
    foreach(c IN LISTS ZOF_GEN_CTORS_${type})
      zof_tl_cname("${c}" cc)
      string(APPEND cases "    case 0x${ZOF_GEN_HEX_${c}}: return skip_${cc}<false>(x, p + 4, depth, nullptr);\n")
    endforeach()
  endif()
  string(APPEND ZOF_GEN_BOXES
"// A boxed ${type}.
[[gnu::always_inline]] inline Pos box_${ct}(Context& x, Pos p, Pos end, size_t depth) {
  if (end - p < 4) return nullptr;
  switch (Context::le32(p)) {
${cases}    default: return x.object(x, p, x.types[${k}], depth);
  }
}

")
  string(APPEND ZOF_GEN_TYPE_NAMES "    \"${type}\",\n")
  math(EXPR k "${k} + 1")
endforeach()

file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/tl/skip_gen.cpp CONTENT
"// Generated from schema/mtproto.tl and schema/api.tl by src/tl/skip_gen.cmake;
// do not edit.
#include \"tl/internal.h\"

namespace zof::tl::gen {
namespace {

@ZOF_GEN_DECLS@
@ZOF_GEN_BOXES@
@ZOF_GEN_FUNCS@
}  // namespace

std::span<const Entry> entries() {
  static const Entry all[] = {
@ZOF_GEN_ENTRIES@  };
  return all;
}

std::span<const std::string_view> type_names() {
  static const std::string_view all[] = {
@ZOF_GEN_TYPE_NAMES@  };
  return all;
}

}  // namespace zof::tl::gen
" @ONLY)
