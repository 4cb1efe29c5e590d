# Shared build helpers: warnings, component libraries and tests.

set(GV_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wno-psabi -Wno-missing-field-initializers)
if(GV_WERROR)
  list(APPEND GV_WARNINGS -Werror)
  # GCC 12 reports std::optional and std::variant members as maybe-uninitialized
  # at -O2 where they are not; the sanitizer builds check for the real thing.
  list(APPEND GV_WARNINGS -Wno-error=maybe-uninitialized)
endif()

# Test code (the test programs and their helper libraries) compiles at -Og in
# the optimised builds: its own speed matters little, and a batch compiles in
# about three quarters of the time it takes at -O1 (three fifths of -O2). The
# code under test keeps the build's level. -Og's flow analysis is weaker, and
# its maybe-uninitialized warnings about the standard library (std::regex,
# std::function) are false, so that warning is off for test code. Every test
# compiles with -pthread, so that all can use one precompiled header
# (tests/support/CMakeLists.txt).
set(GV_TEST_OPTIONS ${GV_WARNINGS} $<$<CONFIG:Release,RelWithDebInfo>:-Og -Wno-maybe-uninitialized> -pthread)

# Targets compile their sources in unity batches: a batch parses the JSON
# library, Asio and the standard headers once, and emits the inline functions
# its files share once, instead of once per file. -DGV_UNITY=OFF compiles
# file by file (to check that each file includes what it uses).
option(GV_UNITY "Compile the targets in unity batches" ON)
# The precompiled headers (the tests', the programs') would hide a missing
# include just as a batch does, so they go with the batches.
if(NOT GV_UNITY)
  set(CMAKE_DISABLE_PRECOMPILE_HEADERS ON)
endif()

# gv_unity(TARGET BATCH_SIZE [ALONE FILE...]): TARGET's sources compile
# BATCH_SIZE to an object (0: all in one). A batch is one translation unit, so
# two of its files may not both define a file-local name (an anonymous-namespace
# helper, a constant) that the other sees, and a class of a file that is not the
# batch's main file may not hold a member of an anonymous-namespace type
# (GCC's -Wsubobject-linkage). The files named after ALONE still do one or the
# other and compile on their own. A file with options, definitions or include
# folders of its own (the audio code's -O3 files) always compiles on its own,
# with them.
function(gv_unity target batch)
  cmake_parse_arguments(ARG "" "" "ALONE" ${ARGN})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${GV_UNITY} UNITY_BUILD_BATCH_SIZE ${batch})
  if(ARG_ALONE)
    set_source_files_properties(${ARG_ALONE} TARGET_DIRECTORY ${target}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# gv_program(TARGET): compiles the program TARGET as the command-line
# programs and benchmarks compile (warnings, -pthread) with the precompiled
# header they share (tools/program_pch). For programs whose files parse the
# JSON library; a program of a few lines without it compiles faster alone.
function(gv_program target)
  target_compile_options(${target} PRIVATE ${GV_WARNINGS} -pthread)
  target_precompile_headers(${target} REUSE_FROM gv_program_pch)
endfunction()

# Headers the build writes (common/version.h). Only the targets that include
# one add this folder (target_include_directories), and every test does.
set(GV_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)

# gv_add_component(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per component directory. Headers are included as
# "<component>/<file>.h" from src/.
function(gv_add_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${GV_WARNINGS})
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden
                                           VISIBILITY_INLINES_HIDDEN ON)
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  if(ARG_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
endfunction()

# Test time limits are multiplied by GV_TEST_TIMEOUT_SCALE (the sanitizer
# presets set it: code under ThreadSanitizer runs 5-15 times slower).
set(GV_TEST_TIMEOUT_SCALE 1 CACHE STRING "Factor applied to every test's time limit")
function(gv_scaled_timeout out seconds)
  math(EXPR _scaled "${seconds} * ${GV_TEST_TIMEOUT_SCALE}")
  set(${out} ${_scaled} PARENT_SCOPE)
endfunction()

# gv_add_test(NAME SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s] [ALONE FILE...])
# A GoogleTest executable registered with CTest test by test. Its files compile
# in unity batches of eight (see gv_unity; the GoogleTest and JSON templates
# each file instantiates are then emitted once a batch); those after ALONE
# compile on their own.
function(gv_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ALONE" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  gv_unity(${name} 8 ALONE ${ARG_ALONE})
  target_precompile_headers(${name} REUSE_FROM gv_test_pch)
  target_compile_options(${name} PRIVATE ${GV_TEST_OPTIONS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests ${GV_GENERATED_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} gv_test_support GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    GV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    GV_BINARY_DIR="${PROJECT_BINARY_DIR}"
    GV_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/testdata")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gv_scaled_timeout(ARG_TIMEOUT ${ARG_TIMEOUT})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()
