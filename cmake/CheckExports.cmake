# Checks that a shared library exports every function its public headers
# declare with the export macro, and no C++ symbols of its own.
#   cmake -DLIB=<library> -DHEADER=<header>[|<header>...] -P CheckExports.cmake
execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
set(header "")
string(REPLACE "|" ";" header_files "${HEADER}")
foreach(h IN LISTS header_files)
  file(READ ${h} text)
  string(APPEND header "${text}\n")
endforeach()
string(REGEX MATCHALL "[A-Z]+_API[^;(]*[ *]([A-Za-z_0-9]+)\\(" decls "${header}")
set(missing "")
foreach(d IN LISTS decls)
  string(REGEX REPLACE ".*[ *]([A-Za-z_0-9]+)\\($" "\\1" name "${d}")
  if(name MATCHES "^__")
    continue()
  endif()
  # A C++ function of the public interface (in a namespace of its own, such
  # as vexa_profile) is exported under its mangled name: _ZN<n>ns<len>nameE...
  # (an ABI tag such as B5cxx11 may follow the name).
  string(LENGTH "${name}" name_length)
  # One at namespace scope that takes C++ types (the scene functions) by
  # its mangled name as well: _Z<len>name<parameters>.
  if(NOT symbols MATCHES "[ \n]${name}\n" AND NOT symbols MATCHES "[ \n]_ZN[0-9]+[A-Za-z_0-9]+${name_length}${name}(B[0-9]+[A-Za-z_0-9]+)?E"
     AND NOT symbols MATCHES "[ \n]_Z${name_length}${name}[A-Za-z]")
    list(APPEND missing ${name})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "not exported by ${LIB}: ${missing}")
endif()
# Our C++ code lives in the varelto namespace; none of it may leak out.
string(REGEX MATCHALL "_ZN7varelto[A-Za-z_0-9]*" leaked "${symbols}")
if(leaked)
  list(LENGTH leaked n)
  message(FATAL_ERROR "${n} internal C++ symbols are exported by ${LIB}")
endif()
list(LENGTH decls count)
message(STATUS "${count} exported functions checked")
