# One static library per source folder. Files ending in _windows.cpp build only
# for Windows, files ending in _linux.cpp only for Linux.
function(kestrune_platform_sources out)
  set(kept)
  foreach(file IN LISTS ARGN)
    if(WIN32 AND file MATCHES "_linux\\.cpp$")
      continue()
    endif()
    if(NOT WIN32 AND file MATCHES "_windows\\.cpp$")
      continue()
    endif()
    list(APPEND kept ${file})
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# The JSON library and GoogleTest are most of what a translation unit here
# parses; compiling them once per target instead of once per file roughly
# halves a clean build, which is what CI does four times over.
function(kestrune_precompiled_headers target)
  target_precompile_headers(${target} PRIVATE
    <algorithm> <chrono> <functional> <map> <memory> <optional> <string>
    <string_view> <vector> <nlohmann/json.hpp> ${ARGN})
endfunction()

# The base folder sits below the JSON library: its headers only.
function(kestrune_standard_precompiled_headers target)
  target_precompile_headers(${target} PRIVATE
    <algorithm> <chrono> <functional> <map> <memory> <optional> <string>
    <string_view> <vector>)
endfunction()

# KESTRUNE_UNITY compiles each library's sources in batches (CMake's unity
# build): the Asio, Beast and JSON templates a batch shares are instantiated
# once, which takes minutes off each of the clean builds CI makes. Only the
# libraries: test files reuse helper names across files. The release and
# package builds leave it off, so a missing include still shows there.
option(KESTRUNE_UNITY "compile each library's sources in batches" OFF)

# KESTRUNE_FUZZ builds the libFuzzer targets (tests/fuzz) into the
# AddressSanitizer build, beside its suites: the libraries the targets drive
# are compiled with the fuzzer's coverage hooks (-fsanitize=fuzzer-no-link),
# which the sanitizer runtime answers with empty defaults in every other
# executable, so one build serves both and CI pays for one more link per
# target instead of a second build of every library. The engine and the
# program's wiring hold no reader of outside input; their Asio templates are
# left as they are. The instrumented libraries and the targets are compiled
# with -O1: at -O0 the JSON library's templates alone hold a fuzz target
# below a tenth of the inputs per second it reaches optimised, and the
# sanitizers' reports stay as exact (their own advice is -O1).
# The WebSocket facility and the lean HTTP transport hold no parser of their
# own (Beast reads what they receive), and their Beast templates, hooked and
# optimised, would take five minutes of one core: they are compiled apart
# from their library's batch, as the rest of the build compiles them.
set(KESTRUNE_FUZZ_UNINSTRUMENTED engine agent)
set(KESTRUNE_FUZZ_UNINSTRUMENTED_FILES "/(websocket|http_beast_transport|beast_stream)_linux\\.cpp$")
function(kestrune_fuzz_instrumentation target name sources)
  if(NOT KESTRUNE_FUZZ OR name IN_LIST KESTRUNE_FUZZ_UNINSTRUMENTED)
    return()
  endif()
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link -O1)
  set(plain ${sources})
  list(FILTER plain INCLUDE REGEX "${KESTRUNE_FUZZ_UNINSTRUMENTED_FILES}")
  set_source_files_properties(${plain} PROPERTIES
    SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON
    COMPILE_OPTIONS "-fno-sanitize=fuzzer-no-link;-O0")
endfunction()

# kestrune_module(name DEPS dep...)
function(kestrune_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  kestrune_platform_sources(sources ${sources})
  if(NOT sources)
    add_library(kestrune_${name} INTERFACE)
    target_include_directories(kestrune_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kestrune_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(kestrune_${name} STATIC ${sources})
  target_include_directories(kestrune_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kestrune_${name} PUBLIC ${ARG_DEPS})
  kestrune_warnings(kestrune_${name})
  if(KESTRUNE_UNITY)
    set_target_properties(kestrune_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  endif()
  kestrune_fuzz_instrumentation(kestrune_${name} ${name} "${sources}")
  if(name STREQUAL "base")
    kestrune_standard_precompiled_headers(kestrune_${name})
  else()
    kestrune_precompiled_headers(kestrune_${name})
  endif()
endfunction()

# kestrune_test_suite(module LIBS lib...): tests/<module>/*_test.cpp in one
# executable, each test registered with CTest when the suite runs.
#
# KESTRUNE_SKIP_SUITES names suites a build leaves out: the ThreadSanitizer
# build skips the ones whose code starts no thread (parsers and encoders),
# where it could find nothing and would only cost CI minutes.
set(KESTRUNE_SKIP_SUITES "" CACHE STRING "test suites this build leaves out")
function(kestrune_test_suite module)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(module IN_LIST KESTRUNE_SKIP_SUITES)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${module}/*_test.cpp)
  list(FILTER sources EXCLUDE REGEX "_windows_test\\.cpp$|_linux_test\\.cpp$")
  file(GLOB windows_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${module}/*_windows_test.cpp)
  file(GLOB linux_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${module}/*_linux_test.cpp)
  if(WIN32)
    list(APPEND sources ${windows_sources})
  else()
    list(APPEND sources ${linux_sources})
  endif()
  if(NOT sources)
    return()
  endif()
  set(target kestrune_${module}_tests)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} kestrune_testing GTest::gmock GTest::gtest_main)
  kestrune_warnings(${target})
  kestrune_precompiled_headers(${target} <gtest/gtest.h> <gmock/gmock.h>)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 60 LABELS ${module})
endfunction()
