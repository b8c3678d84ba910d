# Reading one-line TL declarations out of the schema texts, for the
# generators of tl/views.h and tl/skip_gen.cpp.
#
# Inputs: ZOF_TL_API_TEXT, ZOF_TL_MTPROTO_TEXT.

# The declaration of combinator `name` (without its ';') in `out`; `what`
# names the generator in the error when there is not exactly one.
function(zof_tl_declaration name what out)
  string(REPLACE "." "\\." name_re "${name}")
  set(decls "")
  foreach(text ZOF_TL_API_TEXT ZOF_TL_MTPROTO_TEXT)
    string(REGEX MATCHALL "\n${name_re}#[0-9a-f]+[ \t][^;\n]*;" found "\n${${text}}")
    list(APPEND decls ${found})
  endforeach()
  list(LENGTH decls n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "${what} ${name}: ${n} one-line declarations in the schema, want 1")
  endif()
  string(STRIP "${decls}" decl)
  string(REGEX REPLACE ";$" "" decl "${decl}")
  set(${out} "${decl}" PARENT_SCOPE)
endfunction()

# One field token `tok` ("name:flags.3?Type") of combinator `name`, whose
# earlier fields are listed in the variable named by `names_var` (the field
# is appended to it). Sets fname, ftype (without its condition), flag_field
# (the index of its flag word, -1 when plain) and flag_bit in the caller.
function(zof_tl_field name what tok names_var)
  if(NOT tok MATCHES "^([a-zA-Z0-9_]+):(.+)$")
    message(FATAL_ERROR "${what} ${name}: bad field ${tok}")
  endif()
  set(fname "${CMAKE_MATCH_1}")
  set(ftype "${CMAKE_MATCH_2}")
  set(flag_field -1)
  set(flag_bit -1)
  if(ftype MATCHES "^([a-zA-Z0-9_]+)\\.([0-9]+)\\?(.+)$")
    set(word "${CMAKE_MATCH_1}")
    set(flag_bit "${CMAKE_MATCH_2}")
    set(ftype "${CMAKE_MATCH_3}")
    list(FIND ${names_var} "${word}" flag_field)
    if(flag_field EQUAL -1)
      message(FATAL_ERROR "${what} ${name}: ${tok} names no earlier flag word")
    endif()
  endif()
  set(names "${${names_var}}")
  list(APPEND names "${fname}")
  set(${names_var} "${names}" PARENT_SCOPE)
  set(fname "${fname}" PARENT_SCOPE)
  set(ftype "${ftype}" PARENT_SCOPE)
  set(flag_field "${flag_field}" PARENT_SCOPE)
  set(flag_bit "${flag_bit}" PARENT_SCOPE)
endfunction()
