# project_add_gtest(<name> SOURCES ... LIBS ... LABELS ... [NOSAN])
#
# Adds a set of GoogleTest tests whose cases are discovered when ctest runs:
# one ctest entry per test, carrying the labels. A test's process-wide state is
# put back by the platform test reset, so a binary also passes run whole and
# shuffled, as CI runs it (tools/whole-binaries.py). LABELS are the subsystem
# folder (or "platform" plus the module); tests that spawn appsim add "e2e".
# NOSAN tests (crash-time behaviour) exist only in plain builds and carry the
# "nosan" label.
#
# The calls of one folder that share a label set are linked into one
# executable, made once at the end of the folder (a deferred call): one link
# and one test listing per folder instead of one per source file. <name> is an
# INTERFACE target holding the sources and libraries, so `add_dependencies`
# on it still works. Every test executable reuses one precompiled header
# (GoogleTest, GoogleMock, nlohmann-json, heavy standard headers), built with
# the same flags. No test includes the HTTP server library: the fakes hide it
# behind their own request and response types.
include(GoogleTest)

# Flags every test translation unit and the shared precompiled header agree on.
function(_project_test_flags target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE GTest::gmock GTest::gtest Threads::Threads)
  project_warnings(${target})
  if(PROJECT_SANITIZE OR PROJECT_TSAN)
    # Test sources compile at -O0 in the sanitizer trees, still under the
    # sanitizers: they are mostly assertion macros, which cost twice the
    # compile time at -O1 and do little work at run time. The code under test
    # keeps -O1.
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(PROJECT_SANITIZE)
    # The test sources' own pointer dereferences go unchecked for null and
    # alignment: those two checks double the compile time of a test file, and
    # a null dereference in a test still faults. The code under test keeps
    # every check.
    target_compile_options(${target} PRIVATE -fno-sanitize=null,alignment)
  endif()
endfunction()

# project_test_reset(<name> <alias> FOR <product library> SOURCES ... [DEPS ...])
#
# A test-only library holding the test reset of <product library> and its
# static registration with the platform's test reset; it is recorded as that
# library's companion (global property PROJECT_TEST_RESET_<product>).
function(project_test_reset name alias)
  cmake_parse_arguments(R "" "FOR" "SOURCES;DEPS" ${ARGN})
  project_library(${name} ${alias} SOURCES ${R_SOURCES} DEPS ${R_FOR} platform::testing ${R_DEPS})
  set_property(GLOBAL PROPERTY PROJECT_TEST_RESET_${R_FOR} ${name})
  set_property(GLOBAL APPEND PROPERTY PROJECT_TEST_RESETS ${name})
endfunction()

# project_link_test_resets(<executable>)
#
# The registrations of the companions run only if their objects are linked:
# an executable that links platform::testing (directly or not) links, whole,
# the companion of every product library in the closure of what it links.
# Call once the executable's libraries are set.
function(project_link_test_resets target)
  get_target_property(queue ${target} LINK_LIBRARIES)
  set(seen "")
  set(companions "")
  set(has_platform_testing OFF)
  while(queue)
    list(POP_FRONT queue item)
    # A private dependency of a static library is listed as $<LINK_ONLY:...>.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(NOT TARGET "${item}")
      continue()
    endif()
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      set(item ${aliased})
    endif()
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(imported ${item} IMPORTED)
    if(imported)
      continue()
    endif()
    if(item STREQUAL "platform_testing")
      set(has_platform_testing ON)
    endif()
    get_property(companion GLOBAL PROPERTY PROJECT_TEST_RESET_${item})
    if(companion)
      list(APPEND companions ${companion})
    endif()
    get_target_property(type ${item} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${item} LINK_LIBRARIES)
      if(direct)
        list(APPEND queue ${direct})
      endif()
    endif()
    get_target_property(interface ${item} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND queue ${interface})
    endif()
  endwhile()
  if(NOT has_platform_testing)
    return()
  endif()
  foreach(companion IN LISTS companions)
    target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${companion}>")
  endforeach()
endfunction()

if(NOT PROJECT_FUZZ AND NOT TARGET project_test_pch)
  # Compiles the header once; test executables take it through REUSE_FROM.
  # Written only when its text changes, so a new configure rebuilds nothing.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/project_test_pch.cpp
    CONTENT "// Carrier of the tests' precompiled header.\n")
  add_library(project_test_pch OBJECT ${CMAKE_BINARY_DIR}/project_test_pch.cpp)
  _project_test_flags(project_test_pch)
  target_link_libraries(project_test_pch PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(project_test_pch PRIVATE
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <regex> <set> <sstream>
    <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>)
endif()

function(project_add_gtest name)
  cmake_parse_arguments(T "NOSAN" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(T_NOSAN)
    if(PROJECT_SANITIZE OR PROJECT_TSAN)
      return()
    endif()
    list(APPEND T_LABELS nosan)
  endif()
  add_library(${name} INTERFACE)
  target_sources(${name} INTERFACE ${T_SOURCES})
  target_link_libraries(${name} INTERFACE ${T_LIBS})

  # Group by label set within this folder.
  string(REPLACE ";" " " key "${T_LABELS}")
  get_directory_property(groups PROJECT_GTEST_GROUPS)
  list(FIND groups "${key}" index)
  if(index EQUAL -1)
    list(LENGTH groups index)
    list(APPEND groups "${key}")
    set_directory_properties(PROPERTIES PROJECT_GTEST_GROUPS "${groups}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY PROJECT_GTEST_GROUP_${index} ${name})
  get_directory_property(deferred PROJECT_GTEST_DEFERRED)
  if(NOT deferred)
    set_directory_properties(PROPERTIES PROJECT_GTEST_DEFERRED ON)
    cmake_language(DEFER CALL _project_gtest_finish)
  endif()
endfunction()

# project_long_tests(<regex>): tests of this folder whose names match are long
# by nature (real child processes killed at random points, whole app launches
# whose time grows with the load): they start first in a parallel run and may
# take up to 600 s instead of 120 s.
function(project_long_tests regex)
  get_directory_property(existing PROJECT_LONG_TESTS)
  if(existing)
    set(regex "${existing}|${regex}")
  endif()
  set_directory_properties(PROPERTIES PROJECT_LONG_TESTS "${regex}")
endfunction()

# project_tsan_leave_out(<gtest patterns> <reason>): tests of this folder that
# match (gtest filter patterns, ':'-separated) are not registered in the thread
# sanitizer tree, nor run there when a binary runs whole (GTEST_FILTER), so a
# plain ctest there runs exactly what must pass. The reason is for the reader.
function(project_tsan_leave_out patterns reason)
  get_directory_property(existing PROJECT_TSAN_LEAVE_OUT)
  if(existing)
    set(patterns "${existing}:${patterns}")
  endif()
  set_directory_properties(PROPERTIES PROJECT_TSAN_LEAVE_OUT "${patterns}")
endfunction()

# The thread sanitizer gate CI runs: every test executable but those with
# one of these labels (the appsim-driven e2e tests, which drive whole app
# processes and are covered by the sanitizer tree);
# `cmake --build build-tsan --target tsan_gate` builds the gate's executables.
set(PROJECT_TSAN_GATE_SKIP_LABELS e2e)

# Makes one executable per label set of the current folder, named after the
# folder (plus the label set when the folder has several).
function(_project_gtest_finish)
  get_directory_property(groups PROJECT_GTEST_GROUPS)
  list(LENGTH groups count)
  file(RELATIVE_PATH area ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "[/ ]" "_" area "${area}")
  set(index 0)
  foreach(key IN LISTS groups)
    get_directory_property(parts PROJECT_GTEST_GROUP_${index})
    set(exe ${area})
    if(count GREATER 1)
      string(REGEX REPLACE "[/ ]" "_" suffix "${key}")
      set(exe ${area}__${suffix})
    endif()
    add_executable(${exe})
    target_link_libraries(${exe} PRIVATE ${parts} GTest::gtest_main)
    if(PROJECT_UNITY)
      set_target_properties(${exe} PROPERTIES UNITY_BUILD ON
        UNITY_BUILD_BATCH_SIZE ${PROJECT_UNITY_TEST_BATCH})
    endif()
    _project_test_flags(${exe})
    target_precompile_headers(${exe} REUSE_FROM project_test_pch)
    project_link_test_resets(${exe})
    # Not position independent: the loader then has no relocations to apply
    # to the executable at every start (a large share of a short sanitizer
    # test's time went there, as every test is a process of its own).
    target_link_options(${exe} PRIVATE -no-pie)
    string(REPLACE " " ";" labels "${key}")
    set(environment "")
    set(filter "")
    if(PROJECT_TSAN)
      # A race report fails the test; third-party code is silenced by the
      # suppressions file.
      set(tsan_env "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
      set(environment ENVIRONMENT "${tsan_env}")
      get_directory_property(leave_out PROJECT_TSAN_LEAVE_OUT)
      if(leave_out)
        # Left out of discovery, and of a whole run through GTEST_FILTER (set
        # by the labels script below: a list does not survive PROPERTIES).
        set(filter TEST_FILTER "-${leave_out}")
        set(tsan_env "${tsan_env};GTEST_FILTER=-${leave_out}")
      endif()
      set(in_gate TRUE)
      foreach(label IN LISTS labels)
        if(label IN_LIST PROJECT_TSAN_GATE_SKIP_LABELS)
          set(in_gate FALSE)
        endif()
      endforeach()
      if(in_gate)
        set_property(GLOBAL APPEND PROPERTY PROJECT_TSAN_GATE ${exe})
      endif()
    endif()
    gtest_discover_tests(${exe}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      TEST_LIST ${exe}_TESTS
      DISCOVERY_TIMEOUT 60
      ${filter}
      PROPERTIES TIMEOUT 120 ${environment})
    # gtest_discover_tests flattens a list of labels into separate properties,
    # so the labels are set by a script that ctest includes after discovery.
    # The end-to-end tests (an appsim child each, seconds long) start first,
    # so none of them is left for the end of a parallel run.
    set(cost "")
    if("e2e" IN_LIST labels)
      set(cost " COST 100")
    endif()
    # Tests whose work is long by nature (project_long_tests) start first and
    # get a deadline with room for a loaded machine.
    get_directory_property(long_tests PROJECT_LONG_TESTS)
    set(long "")
    if(long_tests)
      set(long "  if(t MATCHES [=[${long_tests}]=])\n"
               "    set_tests_properties(\"\${t}\" PROPERTIES COST 1000 TIMEOUT 600)\n"
               "  endif()\n")
    endif()
    set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${exe}_labels.cmake)
    set(tsan_filter_env "")
    if(PROJECT_TSAN AND leave_out)
      set(tsan_filter_env "  set_tests_properties(\"\${t}\" PROPERTIES ENVIRONMENT \"${tsan_env}\")\n")
    endif()
    file(WRITE ${labels_script}
      "foreach(t IN LISTS ${exe}_TESTS)\n"
      "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\"${cost})\n"
      ${long}
      "${tsan_filter_env}"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
    math(EXPR index "${index} + 1")
  endforeach()
endfunction()
