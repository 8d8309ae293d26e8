# Run at ctest time (from a test program's include file, see
# varelto_test_suites in VareltoTargets.cmake): registers one CTest test per
# GoogleTest suite of a program, "<Suite>.*", run as --gtest_filter=<Suite>.*.
#
# One process per suite instead of one per test: the start of an instrumented
# test program (loading a few hundred libraries, relocating the program, the
# leak check at its end) costs more than most of its tests. A failing test
# still fails its suite, and --output-on-failure shows which one failed.
#
# The listing of the program's tests is kept next to it and made again when
# the program is newer.
#
# Expects: _vs_program, _vs_emulator (list, may be empty), _vs_workdir,
# _vs_listing (file), _vs_timeout (seconds of the listing), _vs_properties
# (list of CTest properties of every suite).

if(NOT EXISTS "${_vs_program}")
  get_filename_component(_vs_name "${_vs_program}" NAME)
  add_test("${_vs_name}_NOT_BUILT" "${_vs_name}_NOT_BUILT")
  return()
endif()

if(NOT EXISTS "${_vs_listing}" OR NOT "${_vs_listing}" IS_NEWER_THAN "${_vs_program}")
  execute_process(COMMAND ${_vs_emulator} "${_vs_program}" --gtest_list_tests
                  WORKING_DIRECTORY "${_vs_workdir}" TIMEOUT ${_vs_timeout}
                  OUTPUT_VARIABLE _vs_out ERROR_VARIABLE _vs_err RESULT_VARIABLE _vs_rc)
  if(NOT _vs_rc EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${_vs_program} failed (${_vs_rc}):\n${_vs_out}\n${_vs_err}")
  endif()
  file(WRITE "${_vs_listing}" "${_vs_out}")
endif()
file(STRINGS "${_vs_listing}" _vs_lines)

# A suite whose tests were all skipped counts as skipped; a suite where some
# ran, or one failed, does not (the summary then ends otherwise).
set(_vs_nl "\n")
set(_vs_skipped "\\[  PASSED  \\] 0 tests\\.${_vs_nl}\\[  SKIPPED \\] [0-9]+ tests?, listed below:${_vs_nl}(\\[  SKIPPED \\] [^${_vs_nl}]*${_vs_nl})*(${_vs_nl}  YOU HAVE [0-9]+ DISABLED TESTS?${_vs_nl}${_vs_nl})?$")

# A suite may take as long as three of its tests (the limit of one test).
set(_vs_limit 0)
list(FIND _vs_properties TIMEOUT _vs_at)
while(_vs_at GREATER -1)
  math(EXPR _vs_at "${_vs_at} + 1")
  list(GET _vs_properties ${_vs_at} _vs_limit)
  list(SUBLIST _vs_properties ${_vs_at} -1 _vs_rest)
  list(FIND _vs_rest TIMEOUT _vs_next)
  if(_vs_next GREATER -1)
    math(EXPR _vs_at "${_vs_at} + ${_vs_next}")
  else()
    set(_vs_at -1)
  endif()
endwhile()

# _vs_add(<suite> <tests> <disabled tests>)
macro(_vs_add suite count disabled)
  if(NOT "${suite}" STREQUAL "" AND ${count} GREATER 0)
    add_test("${suite}.*" ${_vs_emulator} "${_vs_program}" "--gtest_filter=${suite}.*")
    set_tests_properties("${suite}.*" PROPERTIES WORKING_DIRECTORY "${_vs_workdir}"
                         SKIP_REGULAR_EXPRESSION "${_vs_skipped}" ${_vs_properties})
    if(_vs_limit GREATER 0)
      set(_vs_n ${count})
      if(_vs_n GREATER 3)
        set(_vs_n 3)
      endif()
      math(EXPR _vs_n "${_vs_limit} * ${_vs_n}")
      set_tests_properties("${suite}.*" PROPERTIES TIMEOUT ${_vs_n})
    endif()
    if("${suite}" MATCHES "^DISABLED_" OR ${disabled} EQUAL ${count})
      set_tests_properties("${suite}.*" PROPERTIES DISABLED TRUE)
    endif()
  endif()
endmacro()

set(_vs_suite "")
set(_vs_count 0)
set(_vs_disabled 0)
foreach(_vs_line IN LISTS _vs_lines)
  string(REGEX REPLACE " *#.*$" "" _vs_line "${_vs_line}")
  if(_vs_line MATCHES "^([^ ].*)\\.$")
    set(_vs_next "${CMAKE_MATCH_1}")
    _vs_add("${_vs_suite}" ${_vs_count} ${_vs_disabled})
    set(_vs_suite "${_vs_next}")
    set(_vs_count 0)
    set(_vs_disabled 0)
  elseif(_vs_line MATCHES "^  ([^ ]+)$")
    math(EXPR _vs_count "${_vs_count} + 1")
    if(CMAKE_MATCH_1 MATCHES "^DISABLED_")
      math(EXPR _vs_disabled "${_vs_disabled} + 1")
    endif()
  endif()
endforeach()
_vs_add("${_vs_suite}" ${_vs_count} ${_vs_disabled})
