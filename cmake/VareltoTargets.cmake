# Helpers that give every target of the project the same flags and lay out
# sources, tests and benchmarks by file name:
#   foo.cpp        -> part of the library
#   foo_test.cpp   -> part of the folder's GoogleTest program
#   foo_bench.cpp  -> part of the folder's benchmark program

# VARELTO_SANITIZE turns them on; VARELTO_SANITIZERS picks which (the test
# build uses address,undefined; a data-race check build uses thread).
set(VARELTO_SANITIZERS "address,undefined" CACHE STRING "Sanitizers of a VARELTO_SANITIZE build")
set(VARELTO_SANITIZER_FLAGS -fsanitize=${VARELTO_SANITIZERS} -fno-omit-frame-pointer)
if(VARELTO_SANITIZERS MATCHES "undefined")
  list(APPEND VARELTO_SANITIZER_FLAGS -fno-sanitize-recover=undefined)
endif()

# A sanitizer build links with lld where it is installed (install-deps.sh
# installs it): every test program holds the whole instrumented engine, and
# ld takes about three times as long over them.
if(VARELTO_SANITIZE)
  find_program(VARELTO_LLD ld.lld)
  if(VARELTO_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
  # Programs and libraries record only the shared libraries they use: the
  # toolkits' link lines name every library of the toolkit (wxWidgets' web
  # view pulls in WebKit), and an instrumented program spends most of its
  # start relocating what it loads. A sanitizer run starts a test program a
  # thousand times.
  add_link_options(LINKER:--as-needed)
endif()

# varelto_test_flags(<target>): a sanitizer build compiles test code (test
# programs and their helpers) unoptimised: it is most of the build's sources
# and little of the tests' run time, which the libraries at -O1 take.
function(varelto_test_flags target)
  if(VARELTO_SANITIZE)
    target_compile_options(${target} PRIVATE $<$<AND:$<CONFIG:Debug>,$<COMPILE_LANGUAGE:C,CXX>>:-O0>)
  endif()
endfunction()

function(varelto_target_flags target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-unused-parameter>
    $<$<COMPILE_LANGUAGE:C>:-Wall>)
  if(VARELTO_SANITIZE)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:${VARELTO_SANITIZER_FLAGS}>)
    target_link_options(${target} PRIVATE ${VARELTO_SANITIZER_FLAGS})
  endif()
endfunction()

# varelto_uninstrumented([OPTIONS <option>...] SOURCES <source>...): the
# address-checking build compiles the sources without sanitizers. Headers see
# __SANITIZE_ADDRESS__ and may configure inline code by it, while the linker
# keeps one copy of each inline function for the whole program: Eigen aligns
# its heap blocks by hand under ASan and takes malloc's blocks as they are
# otherwise, so a matrix allocated on one side and freed on the other is a bad
# free. These units get the instrumented units' Eigen configuration, and the
# test varelto_uninstrumented_units checks that every such unit preprocesses
# to the same code with and without the sanitizers.
set(VARELTO_UNINSTRUMENTED_DEFINITIONS EIGEN_MALLOC_ALREADY_ALIGNED=0)
function(varelto_uninstrumented)
  cmake_parse_arguments(A "" "" "OPTIONS;SOURCES" ${ARGN})
  set_source_files_properties(${A_SOURCES} PROPERTIES
    COMPILE_OPTIONS "${A_OPTIONS};-fno-sanitize=all"
    COMPILE_DEFINITIONS "${VARELTO_UNINSTRUMENTED_DEFINITIONS}")
  foreach(src IN LISTS A_SOURCES)
    get_filename_component(src "${src}" ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY VARELTO_UNINSTRUMENTED_SOURCES "${src}")
  endforeach()
endfunction()

# varelto_hot_kernels(<source>...): numeric inner loops that take most of the
# tests' time when instrumented at -O1. The address-checking build compiles
# them optimised and uninstrumented; their callers stay instrumented and check
# the sizes of the buffers they hand in, and ASan's allocator still guards
# those buffers. The data-race build keeps them instrumented. Call it in the
# folder whose targets compile the sources, with a line on each file.
function(varelto_hot_kernels)
  if(VARELTO_SANITIZE AND VARELTO_SANITIZERS MATCHES "address")
    varelto_uninstrumented(OPTIONS -O2 SOURCES ${ARGN})
  endif()
endfunction()

# varelto_uninstrumented_templates(<source>...): units that only instantiate a
# third-party library's heavy templates (CGAL's mesh algorithms) behind a
# small interface of ours. Instrumented, they take minutes each to compile
# and check nothing of ours; the address-checking build compiles them without
# sanitizers, at the build's own optimisation, and their callers stay
# instrumented. The data-race build keeps them instrumented: libstdc++'s
# shared pointers and CGAL's handles count references differently under
# ThreadSanitizer. Call it in the folder whose targets compile the sources.
function(varelto_uninstrumented_templates)
  if(VARELTO_SANITIZE AND VARELTO_SANITIZERS MATCHES "address")
    varelto_uninstrumented(SOURCES ${ARGN})
  endif()
endfunction()

# varelto_uninstrumented_check(): after every folder, a test that the units
# compiled without sanitizers preprocess to the same code as when instrumented
# (cmake/check_uninstrumented.py).
function(varelto_uninstrumented_check)
  get_property(srcs GLOBAL PROPERTY VARELTO_UNINSTRUMENTED_SOURCES)
  if(NOT VARELTO_TESTS OR NOT srcs)
    return()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  list(TRANSFORM VARELTO_UNINSTRUMENTED_DEFINITIONS PREPEND -D OUTPUT_VARIABLE defs)
  add_test(NAME varelto_uninstrumented_units
           COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/check_uninstrumented.py
                   ${PROJECT_BINARY_DIR}/compile_commands.json "${srcs}" "-O2;-fno-sanitize=all;${defs}")
endfunction()

# varelto_sources(DIR <dir> OUT_SOURCES v OUT_TESTS v OUT_BENCHES v)
function(varelto_sources)
  cmake_parse_arguments(A "" "DIR;OUT_SOURCES;OUT_TESTS;OUT_BENCHES" "" ${ARGN})
  # A subsystem folder may hold one folder per concept; all of them count.
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${A_DIR}/*.cpp" "${A_DIR}/*.c")
  set(srcs "")
  set(tests "")
  set(benches "")
  foreach(f IN LISTS all)
    if(f MATCHES "_chain_test\\.cpp$")
      # a step of the block-small chain: a program of its own (varelto_chain_step)
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(f MATCHES "_bench\\.cpp$")
      list(APPEND benches ${f})
    else()
      list(APPEND srcs ${f})
    endif()
  endforeach()
  set(${A_OUT_SOURCES} ${srcs} PARENT_SCOPE)
  set(${A_OUT_TESTS} ${tests} PARENT_SCOPE)
  set(${A_OUT_BENCHES} ${benches} PARENT_SCOPE)
endfunction()

# The data-race build runs only the threaded tests: VARELTO_THREAD_TESTS, a
# regular expression of test names ("Suite.Name", the expression that ctest -R
# gets), keeps in each test program only the sources holding a matching test
# and those that hold no test at all (shared helpers).
set(VARELTO_THREAD_TESTS "" CACHE STRING "Data-race build: tests (ctest -R expression) whose sources the test programs keep")

# varelto_thread_test_sources(<out> <source>...)
function(varelto_thread_test_sources out)
  set(kept "")
  foreach(f IN LISTS ARGN)
    file(STRINGS ${f} lines REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
    set(keep TRUE)
    foreach(line IN LISTS lines)
      set(keep FALSE)
      if(line MATCHES "\\([ \t]*([A-Za-z0-9_]+)[ \t]*,[ \t]*([A-Za-z0-9_]+)")
        if("${CMAKE_MATCH_1}.${CMAKE_MATCH_2}" MATCHES "${VARELTO_THREAD_TESTS}")
          set(keep TRUE)
          break()
        endif()
      endif()
    endforeach()
    if(keep)
      list(APPEND kept ${f})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# Test programs compile their sources in batches of VARELTO_TEST_UNITY_BATCH
# (CMake's unity build): most of a test source's compile time goes to the
# headers it shares with its neighbours (GoogleTest, the engine's interface,
# the fixtures). Names at file scope must therefore be unique within a test
# program, anonymous namespaces included. 0 or 1 compiles every source alone.
set(VARELTO_TEST_UNITY_BATCH 16 CACHE STRING "Test sources compiled together in one unit (0: each alone)")

# varelto_test_program(<name> SOURCES ... LINK ...)
function(varelto_test_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LINK" ${ARGN})
  if(VARELTO_SANITIZE AND VARELTO_SANITIZERS STREQUAL "thread" AND VARELTO_THREAD_TESTS)
    varelto_thread_test_sources(A_SOURCES ${A_SOURCES})
  endif()
  if(NOT VARELTO_TESTS OR NOT A_SOURCES)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  varelto_target_flags(${name})
  varelto_test_flags(${name})
  if(VARELTO_TEST_UNITY_BATCH GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VARELTO_TEST_UNITY_BATCH})
  endif()
  target_link_libraries(${name} PRIVATE ${A_LINK} varelto_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # A hung test fails after five minutes instead of holding the run.
  # VARELTO_TEST_PROPERTIES_<name> adds CTest properties for one program.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ${VARELTO_TEST_PROPERTIES_${name}})
  if(NOT VARELTO_TEST_EACH_${name})
    varelto_test_suites(${name} TIMEOUT 300 ${VARELTO_TEST_PROPERTIES_${name}})
  endif()
endfunction()

# varelto_tests_need_fixtures(<program> <fixture>...): every test of the
# program, registered one by one, requires all the fixtures. A property given
# through VARELTO_TEST_PROPERTIES_<program> holds one word, so a script run
# after the tests' listing sets the whole list.
function(varelto_tests_need_fixtures name)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_fixtures.cmake)
  file(WRITE ${script} "foreach(t IN LISTS ${name}_TESTS)\n"
       "  set_tests_properties(\"\${t}\" PROPERTIES FIXTURES_REQUIRED \"${ARGN}\")\n"
       "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# varelto_test_suites(<program> <CTest properties>...): with VARELTO_TEST_SUITES=1
# in ctest's environment, the program's tests are registered one per
# GoogleTest suite ("<Suite>.*", cmake/gtest_suites.cmake) instead of one per
# test ("<Suite>.<Name>"): the whole run (scripts/test.sh without arguments)
# starts each program once per suite. Call it right after the program's
# gtest_discover_tests, whose registration it keeps for the per-test mode.
# VARELTO_TEST_EACH_<program> keeps a program's tests one by one in both modes.
function(varelto_test_suites name)
  get_property(includes DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  list(POP_BACK includes per_test)
  if(NOT per_test MATCHES "${name}\\[[0-9]+\\]_include\\.cmake$")
    message(FATAL_ERROR "varelto_test_suites: no test listing of ${name} to wrap (${per_test})")
  endif()
  set(wrapper "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake")
  list(APPEND includes "${wrapper}")
  set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES "${includes}")
  file(GENERATE OUTPUT "${wrapper}" CONTENT
"if(\"\$ENV{VARELTO_TEST_SUITES}\" STREQUAL \"1\")
  set(_vs_program [==[$<TARGET_FILE:${name}>]==])
  set(_vs_emulator [==[$<TARGET_PROPERTY:${name},CROSSCOMPILING_EMULATOR>]==])
  set(_vs_workdir [==[${CMAKE_CURRENT_BINARY_DIR}]==])
  set(_vs_listing [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_listing.txt]==])
  set(_vs_timeout 60)
  set(_vs_properties [==[${ARGN}]==])
  include([==[${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake]==])
else()
  include([==[${per_test}]==])
endif()
")
endfunction()

# varelto_link_for_header(<target> <header> <library>...): links the libraries
# into the program when one of its sources includes "<header>": the data-race
# build keeps only some of a test program's sources, and a helper library that
# none of them needs is not built there.
function(varelto_link_for_header target header)
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  foreach(f IN LISTS srcs)
    file(STRINGS ${f} hit REGEX "#include \"${header}\"")
    if(hit)
      target_link_libraries(${target} PRIVATE ${ARGN})
      return()
    endif()
  endforeach()
endfunction()

# varelto_bench_program(<name> SOURCES ... LINK ...)
function(varelto_bench_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LINK" ${ARGN})
  if(NOT VARELTO_BENCHMARKS OR NOT A_SOURCES)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  varelto_target_flags(${name})
  target_link_libraries(${name} PRIVATE ${A_LINK} varelto_test_support benchmark::benchmark benchmark::benchmark_main)
endfunction()

# varelto_folder(<dir> OBJECTS <object-library> TEST <test-name> BENCH <bench-name> LINK ...)
# Adds the folder's sources to an object library and builds its tests and
# benchmarks against LINK.
function(varelto_folder dir)
  cmake_parse_arguments(A "" "OBJECTS;TEST;BENCH" "LINK" ${ARGN})
  varelto_sources(DIR ${dir} OUT_SOURCES srcs OUT_TESTS tests OUT_BENCHES benches)
  if(srcs)
    target_sources(${A_OBJECTS} PRIVATE ${srcs})
  endif()
  if(A_TEST)
    varelto_test_program(${A_TEST} SOURCES ${tests} LINK ${A_LINK})
  endif()
  if(A_BENCH)
    varelto_bench_program(${A_BENCH} SOURCES ${benches} LINK ${A_LINK})
  endif()
endfunction()

# The block-small chain: end-to-end tests that continue from one another's
# projects instead of each orienting the block again. A step is a file named
# *_chain_test.cpp (left out of its folder's test program) built into a test
# program of its own and run as one CTest test: SETUP names the fixture (and
# build-tree folder) that it leaves, REQUIRES those it continues from. The
# folders are ${VARELTO_CHAIN_DIR}/<fixture>; testing/chain.h reads them.
set(VARELTO_CHAIN_DIR ${CMAKE_BINARY_DIR}/chain)
set(VARELTO_CHAIN_ORIENTED block-small-oriented)  # after the batch and the adjustment (jobs 5)
set(VARELTO_CHAIN_DENSE block-small-dense)        # after the dense job (job 6) at level 2
set(VARELTO_CHAIN_TIN block-small-tin)            # after the TIN job (job 7)
set(VARELTO_CHAIN_TEX block-small-tex)            # after the texture job (job 8) on the TIN project
set(VARELTO_CHAIN_FEATURES block-small-features)  # the photos with up to 1024 features each, nothing else
set(VARELTO_CHAIN_ORTHO block-small-ortho)        # after the DSM and the orthophoto of the dense project

# The steps' time limits are multiplied by this factor: a larger block in the
# data set's place (VARELTO_SHARED_DATA pointing at a folder whose
# "block-small" is another block) takes longer than block-small.
set(VARELTO_CHAIN_TIMEOUT_FACTOR 1 CACHE STRING "Factor on the chain steps' time limits")

# varelto_chain_step(<name> SOURCES ... LINK ... [SETUP fixture] [REQUIRES fixture...] [TIMEOUT s] [COST c] [SERIAL])
# SERIAL: the step runs alone (its parallel loops get the machine's cores).
# ctest then holds it back until no other test is left, with the steps after
# it behind it: on CI's two cores a long step is better off beside one other
# test.
# Every step gets a high COST: ctest starts it as soon as the steps it
# requires are done, ahead of the single tests, so that the chain (the longest
# path through a run) does not wait in the queue and the steps after it
# do not end the run on one core. The steps on the longest path (the
# orientation, the dense job and the products after it) get a higher COST
# still, so that of the steps ready at one time they start first.
function(varelto_chain_step name)
  cmake_parse_arguments(A "SERIAL" "SETUP;TIMEOUT;COST" "SOURCES;LINK;REQUIRES" ${ARGN})
  if(NOT VARELTO_TESTS)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  math(EXPR A_TIMEOUT "${A_TIMEOUT} * ${VARELTO_CHAIN_TIMEOUT_FACTOR}")
  if(NOT A_COST)
    set(A_COST 1000)
  endif()
  add_executable(${name} ${A_SOURCES})
  varelto_target_flags(${name})
  varelto_test_flags(${name})
  target_link_libraries(${name} PRIVATE ${A_LINK} varelto_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  # Every step runs its parallel loops on two threads, as CI's machine has.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS chain ENVIRONMENT OMP_NUM_THREADS=2
                                           COST ${A_COST})
  if(A_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(A_SETUP)
    set_tests_properties(${name} PROPERTIES FIXTURES_SETUP ${A_SETUP})
  endif()
  if(A_REQUIRES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${A_REQUIRES}")
  endif()
endfunction()
