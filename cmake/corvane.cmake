# Helpers that keep one directory = one library, one test binary per library.
include(GoogleTest)
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

# Precompiled headers: the standard library, Asio's coroutine parts and Boost.JSON, which most
# files include, are parsed once per build instead of once per file. GCC takes a precompiled
# header only into a compile with the same code model and sanitizers, so libraries (-fPIC),
# test binaries and other programs (-fPIE) each reuse the header of one small host target
# below. The headers are named as <...>: the generated header then holds no checkout path,
# and the compile cache can share it between checkouts.
# The test binaries' own files leave out UBSan's alignment and null checks, which take a third
# of their compile time: the code under test is compiled in the libraries with every check, and
# AddressSanitizer still covers the tests' files.
set(CORVANE_TEST_SANITIZE "")
if(CORVANE_SANITIZE)
  set(CORVANE_TEST_SANITIZE -fno-sanitize=alignment,null)
endif()
option(CORVANE_PCH "precompile the headers most files include" ON)
if(CORVANE_FUZZ)
  # The fuzz build compiles its coroutine files without sanitizers (see corvane_library), and
  # clang refuses a precompiled header made with other sanitizer flags.
  set(CORVANE_PCH OFF)
endif()
set(CORVANE_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <deque> <functional> <map>
  <memory> <mutex> <optional> <set> <span> <sstream> <string> <string_view> <thread>
  <unordered_map> <utility> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/bind_cancellation_slot.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/redirect_error.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/write.hpp> <boost/json/value.hpp>
  <boost/system/system_error.hpp>)
if(CORVANE_PCH)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/pch_host.cpp CONTENT "int main() { return 0; }\n")
  # Object libraries: nothing is linked. The programs' hosts compile as programs do.
  add_library(corvane_pch_lib OBJECT ${PROJECT_BINARY_DIR}/pch_host.cpp)
  add_library(corvane_pch_exe OBJECT EXCLUDE_FROM_ALL ${PROJECT_BINARY_DIR}/pch_host.cpp)
  add_library(corvane_pch_test OBJECT EXCLUDE_FROM_ALL ${PROJECT_BINARY_DIR}/pch_host.cpp)
  set_target_properties(corvane_pch_exe corvane_pch_test PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(corvane_pch_exe PRIVATE -fPIE)
  target_compile_options(corvane_pch_test PRIVATE -fPIE)
  foreach(host corvane_pch_lib corvane_pch_exe corvane_pch_test)
    # Boost.JSON's definitions, which nearly every target has: a header precompiled without
    # them is not taken.
    target_link_libraries(${host} PRIVATE Boost::headers Boost::json)
    target_precompile_headers(${host} PRIVATE ${CORVANE_PCH_HEADERS})
  endforeach()
  target_link_libraries(corvane_pch_test PRIVATE GTest::gmock)
  target_compile_options(corvane_pch_test PRIVATE ${CORVANE_TEST_SANITIZE})
  target_precompile_headers(corvane_pch_test PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endif()

# corvane_use_pch(<target> lib|exe|test): compile the target with the host's precompiled header.
function(corvane_use_pch target kind)
  if(CORVANE_PCH)
    target_precompile_headers(${target} REUSE_FROM corvane_pch_${kind})
  endif()
endfunction()

# Unity builds: each library's and test binary's files are compiled in batches of
# CORVANE_UNITY_BATCH, one compile per batch. The headers, inline functions and templates that
# files of one library share (Asio's coroutine machinery, gtest's and the project's own) are
# then parsed and instantiated once per batch instead of once per file. -DCORVANE_UNITY=OFF
# compiles file by file (e.g. to check a file's own includes). A file whose names clash with
# another's in the same batch (helpers of the same name in the anonymous namespaces of two
# files, a macro) is compiled on its own: it is listed in cmake/unity-skip.cmake.
# The batch files are written here rather than by CMake's UNITY_BUILD, which includes each
# file by its absolute path: that path would reach the compile cache's key, and a checkout in
# another folder (CI's fresh clone) would find nothing there in its direct mode. These include
# the files by paths under an include root, as the cache sees every other path of the tree.
# Batches of twelve were no faster cold than six, within the spread of runs (the optimised
# programs on two processors about 2 % faster, the test build's heavy targets 3-5 % slower),
# and take a quarter more memory per compile; an edit recompiles twice as many files.
option(CORVANE_UNITY "compile each target's files in batches (unity build)" ON)
set(CORVANE_UNITY_BATCH 6 CACHE STRING "files per unity batch")
include(${CMAKE_CURRENT_LIST_DIR}/unity-skip.cmake)
function(corvane_unity target)
  # The fuzz build gives files of their own compile options, which a batch cannot keep.
  if(NOT CORVANE_UNITY OR CORVANE_FUZZ)
    return()
  endif()
  # At the end of the directory, when every source of the target is known.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL corvane_unity_batches [[${target}]])")
endfunction()
function(corvane_unity_batches target)
  get_target_property(sources ${target} SOURCES)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/unity/${target})
  set(batches "")
  set(members "")
  set(text "")
  set(count 0)
  list(APPEND sources "")  # flushes the last batch
  foreach(src IN LISTS sources)
    if(src)
      get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
      if(abs MATCHES "\\.cpp$" AND NOT rel IN_LIST CORVANE_UNITY_SKIP)
        # Through the include root that the target searches first (src/ for a library,
        # tests/ for a test binary), so that messages name the file as they do without
        # batches; otherwise relative to the batch.
        if(target MATCHES "^corvane_" AND rel MATCHES "^src/(.*)")
          set(inc ${CMAKE_MATCH_1})
        elseif(target MATCHES "^test_" AND rel MATCHES "^tests/(.*)")
          set(inc ${CMAKE_MATCH_1})
        else()
          file(RELATIVE_PATH inc ${dir} ${abs})
        endif()
        string(APPEND text "#include \"${inc}\"\n")
        list(APPEND members ${src})
        math(EXPR count "${count} + 1")
      endif()
    endif()
    if((NOT src AND count GREATER 1) OR count EQUAL CORVANE_UNITY_BATCH)
      list(LENGTH batches n)
      file(CONFIGURE OUTPUT ${dir}/unity_${n}.cpp CONTENT "// Generated (cmake/corvane.cmake).\n${text}")
      list(APPEND batches ${dir}/unity_${n}.cpp)
      set_source_files_properties(${members} PROPERTIES HEADER_FILE_ONLY ON)
      # GCC takes every file after a batch's first for a header, and warns of a type there
      # holding one from an anonymous namespace: that is only a fault in a real header.
      set_source_files_properties(${dir}/unity_${n}.cpp PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
      set(members "")
      set(text "")
      set(count 0)
    endif()
  endforeach()
  if(batches)
    target_sources(${target} PRIVATE ${batches})
  endif()
endfunction()

# corvane_library(<name> [DEPS <targets>...]): a static library from every .cpp in the
# calling directory, named corvane_<name>, with src/ as its include root.
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(corvane_${name} STATIC ${sources})
  if(CORVANE_FUZZ)
    # clang 14 cannot assemble instrumented coroutines ("difference across sections"): such
    # files are built plain in the fuzz build.
    foreach(src IN LISTS sources)
      file(STRINGS ${src} coroutine REGEX "co_await|co_return|co_yield" LIMIT_COUNT 1)
      if(coroutine)
        set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-fno-sanitize=all")
      endif()
    endforeach()
  endif()
  target_include_directories(corvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(corvane_${name} PUBLIC ${ARG_DEPS})
  corvane_unity(corvane_${name})
  if(ARG_DEPS)
    # Without base it lacks Boost.JSON's definitions, and GCC would refuse the header.
    corvane_use_pch(corvane_${name} lib)
  endif()
  set_property(GLOBAL APPEND PROPERTY CORVANE_LIBRARIES corvane_${name})
endfunction()

# corvane_test(<name> [DEPS <targets>...] [LABELS <label>] [NO_TSAN]): one GoogleTest binary
# from every .cpp in the calling directory; tests are discovered when CTest runs. NO_TSAN leaves
# it out of the ThreadSanitizer build, for tests of libraries whose own threads the sanitizer
# cannot see synchronise (it is not built with them). With CORVANE_UNIT_TESTS off the binary is
# still defined (so that the test directory's own settings apply) but neither built by default
# nor registered with CTest.
function(corvane_test name)
  cmake_parse_arguments(ARG "NO_TSAN" "" "DEPS;LABELS" ${ARGN})
  if(ARG_NO_TSAN AND CORVANE_TSAN)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  set(skip FALSE)
  if("unit" IN_LIST ARG_LABELS AND NOT CORVANE_UNIT_TESTS)
    set(skip TRUE)
  endif()
  if(skip)
    add_executable(test_${name} EXCLUDE_FROM_ALL ${sources})
  else()
    add_executable(test_${name} ${sources})
  endif()
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} corvane_testing GTest::gmock GTest::gtest_main)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(test_${name} PRIVATE ${CORVANE_TEST_SANITIZE})
  corvane_use_pch(test_${name} test)
  corvane_unity(test_${name})
  if("unit" IN_LIST ARG_LABELS)
    add_dependencies(unit_tests test_${name})
  endif()
  if(skip)
    return()
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${name}." PROPERTIES LABELS "${ARG_LABELS}"
    ENVIRONMENT "CORVANE_SRC=${PROJECT_SOURCE_DIR}")
endfunction()

# corvane_pytest(<name> <file> [LABELS ...] [TIMEOUT s] [COST s]): a pytest module run by CTest
# with the build's programs on CORVANE_BIN. Debian's interpreter: another python3 may shadow it
# on PATH. COST, about how long the module runs, starts the long ones first in a parallel run so
# that the run does not end waiting for one of them.
function(corvane_pytest name file)
  cmake_parse_arguments(ARG "" "TIMEOUT;COST" "LABELS" ${ARGN})
  if(NOT ARG_COST)
    set(ARG_COST 10)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS integration)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name}
    COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} COST ${ARG_COST}
    ENVIRONMENT "CORVANE_BIN=${PROJECT_BINARY_DIR}/bin;CORVANE_SRC=${PROJECT_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1")
endfunction()
