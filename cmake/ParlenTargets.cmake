# Helpers shared by every module's CMakeLists.txt.

# The build is warning-free with these. One check of -Wextra is off: -Wmissing-field-initializers
# reports every record initialiser that leaves members to their default member initialisers, the
# idiom of every options record here (InMemoryAppHandle::Options{.data_dir = ...}); GCC 12 reports
# designated initialisers too, so there is no line to silence it at.
set(PARLEN_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wno-missing-field-initializers)
# GCC 12 at -O3 reports impossible overlaps (-Wrestrict) inside libstdc++'s inlined string
# concatenation (GCC bug 105329), in code that is correct; the check stays on elsewhere.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND PARLEN_WARNINGS -Wno-restrict)
endif()
# Clang (the fuzz build) with GCC 12's libstdc++ reports libstdc++'s own call of the deprecated
# std::get_temporary_buffer inside std::stable_sort as ours; the GCC builds still report our
# own uses of deprecated declarations.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND PARLEN_WARNINGS -Wno-deprecated-declarations)
endif()
# The test command builds with PARLEN_WERROR=ON, so a warning fails it.
option(PARLEN_WERROR "Treat compiler warnings as errors" OFF)
if(PARLEN_WERROR)
  list(APPEND PARLEN_WARNINGS -Werror)
endif()
# GCC 12 at -O3 also reports members of std::optional<std::variant<...>> values as maybe
# uninitialised where every path sets them (its -Wmaybe-uninitialized is known to misjudge these).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND PARLEN_WARNINGS -Wno-maybe-uninitialized)
endif()
set(PARLEN_RESOURCES_DIR ${CMAKE_SOURCE_DIR}/resources)

# Adds every folder below ROOT that holds a CMakeLists.txt. Module lists never call
# add_subdirectory themselves, so nesting needs no bookkeeping. EXCLUDE_FROM_ALL leaves the
# folders' targets out of the default build (a target can take itself back in).
function(parlen_add_module_tree root)
  set(exclude "")
  if(ARGV1 STREQUAL "EXCLUDE_FROM_ALL")
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS
    RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${root}/CMakeLists.txt ${CMAKE_SOURCE_DIR}/${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list_file IN LISTS lists)
    if(list_file MATCHES "(^|/)node_modules/")
      continue()
    endif()
    get_filename_component(dir ${list_file} DIRECTORY)
    add_subdirectory(${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/${dir} ${exclude})
  endforeach()
endfunction()

# parlen_library(NAME [STATIC|SHARED|OBJECT] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Include paths are rooted at the repository, so headers read as "src/settings/settings.h".
function(parlen_library name)
  cmake_parse_arguments(ARG "STATIC;SHARED;OBJECT" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  set(kind STATIC)
  if(ARG_SHARED)
    set(kind SHARED)
  elseif(ARG_OBJECT)
    set(kind OBJECT)
  endif()
  add_library(${name} ${kind} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${PARLEN_WARNINGS}>)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# Seconds one test may take; the sanitizer build, several times slower, sets more.
set(PARLEN_TEST_TIMEOUT 300 CACHE STRING "Timeout of one CTest test in seconds")

# Compile settings of every test program's own sources. They are compiled with -Og in every build:
# the code under test keeps the build's level (its libraries, the test kit and the fixtures are
# compiled as the build says), while the tests' bodies, assertion macros expanded by the thousand,
# took half again as long to compile at -O2 (and at -O1 under the sanitizers, which check -Og code
# all the same) for no gain when they run.
set(PARLEN_TEST_SOURCE_FLAGS -Og CACHE STRING "Optimisation of the test programs' own sources")
function(parlen_test_compile_setup name)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  # -pthread (which the GTK tests get from pkg-config, defining _REENTRANT) in every test program,
  # so that all of them can take the one precompiled header below.
  target_compile_options(${name} PRIVATE ${PARLEN_WARNINGS}
    $<$<COMPILE_LANGUAGE:CXX>:${PARLEN_TEST_SOURCE_FLAGS} -pthread>)
  target_compile_definitions(${name} PRIVATE
    PARLEN_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data"
    PARLEN_RESOURCES_DIR="${PARLEN_RESOURCES_DIR}"
    PARLEN_DEPS_DIR="${PARLEN_DEPS_CACHE}")
endfunction()

# GoogleTest and the standard headers most tests include, compiled once per build and used by
# every test program (the sources compiled the same headers two hundred times). A test program
# with different settings would make GCC refuse the header; -Winvalid-pch (added by CMake) with
# -Werror makes that a build failure rather than a silent slow path. GCC's precompiled headers
# differ from one compile to the next, so the compiler cache cannot serve test objects built
# on them to another build folder: PARLEN_TEST_PCH=OFF when many fresh build folders share a cache.
option(PARLEN_TEST_PCH "Precompile GoogleTest and the standard headers for the test programs" ON)
if(PARLEN_BUILD_TESTS AND PARLEN_TEST_PCH)
  set(parlen_test_headers_main ${CMAKE_BINARY_DIR}/parlen_test_headers_main.cpp)
  file(CONFIGURE OUTPUT ${parlen_test_headers_main}
    CONTENT "// The owner of the tests' precompiled headers; it is not a test.\nint main() { return 0; }\n")
  add_executable(parlen_test_headers ${parlen_test_headers_main})
  parlen_test_compile_setup(parlen_test_headers)
  target_link_libraries(parlen_test_headers PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_precompile_headers(parlen_test_headers PRIVATE
    <gtest/gtest.h> <algorithm> <atomic> <chrono> <cmath> <cstdint> <cstdio> <cstdlib> <cstring>
    <filesystem> <fstream> <functional> <map> <memory> <optional> <random> <sstream> <string>
    <thread> <vector>)
endif()

# parlen_test(NAME [SERIAL|DESKTOP] [FULL_LEAK_STACKS] SOURCES ... LIBS ... [ENVIRONMENT VAR=value ...]):
# one GoogleTest executable registered with CTest. SERIAL keeps its tests from running beside others:
# for tests whose compute threads would otherwise fight the parallel test run for the cores.
# DESKTOP is for tests that start a private desktop (Xvfb or a headless sway) and the programs on it:
# they spend most of their time waiting for windows, keys and sounds, so other tests run beside them,
# but no more than two such programs' tests at a time (each program's tests one after another), so
# the desktops' start-ups do not pile up on a machine with few cores.
# FULL_LEAK_STACKS is for tests whose processes run GTK, GLib's D-Bus or libsecret: the sanitizer
# build's fast unwinder stops at the first system library built without frame pointers, so their
# leak reports would show no more than g_malloc, and no suppression could tell a library's own
# memory from ours; the slow unwinder, too slow for the whole suite, records their whole stacks.
# ENVIRONMENT is set for every test of the executable.
function(parlen_test name)
  cmake_parse_arguments(ARG "SERIAL;DESKTOP;FULL_LEAK_STACKS" "" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  if(ARG_FULL_LEAK_STACKS)
    list(APPEND ARG_ENVIRONMENT "ASAN_OPTIONS=fast_unwind_on_malloc=0")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  parlen_test_compile_setup(${name})
  if(PARLEN_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM parlen_test_headers)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(run_serial FALSE)
  if(ARG_SERIAL)
    set(run_serial TRUE)
  endif()
  set(lock "")
  if(ARG_DESKTOP)
    # Two locks, taken in turn by the desktop test programs in the order they are declared.
    get_property(desktop_programs GLOBAL PROPERTY PARLEN_DESKTOP_TEST_PROGRAMS)
    if(NOT desktop_programs)
      set(desktop_programs 0)
    endif()
    math(EXPR slot "${desktop_programs} % 2")
    math(EXPR desktop_programs "${desktop_programs} + 1")
    set_property(GLOBAL PROPERTY PARLEN_DESKTOP_TEST_PROGRAMS ${desktop_programs})
    set(lock parlen_desktop_${slot})
  endif()
  # Registered once the folder's list is read: whether the test starts the real executable
  # (add_dependencies(<test> parlen)) is only known then.
  cmake_language(EVAL CODE
    "cmake_language(DEFER CALL parlen_test_register [[${name}]] [[${run_serial}]] [[${lock}]] [[${ARG_ENVIRONMENT}]])")
endfunction()

# The test command runs the whole suite once, in the sanitizer tree; the regular tree is
# configured with PARLEN_BINARY_TESTS_ONLY=ON and builds and runs only what needs the release
# build: the tests that start the real parlen, the install and package tests, the stress test and
# the crafted-number table in one process. Every other test program is left out of its build.
option(PARLEN_BINARY_TESTS_ONLY
  "Build and run only the tests of the real executable (the sanitizer tree runs the whole suite)" OFF)

# True when TEST starts the real executable, so that the regular tree runs it as well.
function(parlen_test_starts_parlen test out)
  get_target_property(deps ${test} MANUALLY_ADDED_DEPENDENCIES)
  if(deps AND "parlen" IN_LIST deps)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Keeps TARGET in the regular tree's build when PARLEN_BINARY_TESTS_ONLY leaves its folder out.
function(parlen_keep_in_binary_tests target)
  set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL OFF)
endfunction()

function(parlen_test_register name run_serial lock environment)
  if(PARLEN_BINARY_TESTS_ONLY)
    parlen_test_starts_parlen(${name} starts_parlen)
    if(NOT starts_parlen)
      return()
    endif()
    parlen_keep_in_binary_tests(${name})
  endif()
  set(lock_property "")
  if(lock)
    set(lock_property RESOURCE_LOCK ${lock})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${PARLEN_TEST_TIMEOUT} RUN_SERIAL ${run_serial} ${lock_property} ENVIRONMENT "${environment}")
endfunction()

# parlen_benchmark(NAME SOURCES ... LIBS ...): a Google Benchmark executable (not a test).
function(parlen_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${PARLEN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
