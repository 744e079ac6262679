# Shared build rules: warnings, sanitizers, dependency lookups and the
# one-static-library-per-layer helper.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_library(XXHASH_LIB xxhash REQUIRED)
find_library(B2_LIB b2 REQUIRED)

set(ZOR_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

add_library(zor_options INTERFACE)
target_compile_options(zor_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:${ZOR_WARNINGS}>
  $<$<COMPILE_LANGUAGE:CXX>:-fvisibility=hidden -fvisibility-inlines-hidden>)
# Asio keeps a few freed blocks per thread for each use (coroutine frames,
# handlers, cancellation slots) and falls back to malloc beyond them. Two, its
# default, is less than one timed await frees at a time (the operation's
# frame, rt::timeout's and the inline child's), so eight. Every translation
# unit must agree: it changes Asio's per-thread block layout.
target_compile_definitions(zor_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)
target_include_directories(zor_options INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(zor_options INTERFACE Threads::Threads)

# Unity (jumbo) builds: each target compiles its sources in batches, one
# translation unit per batch. The headers a batch shares (Asio, the coroutine
# types, the node) are parsed and their inline code optimised and emitted once
# per batch instead of once per file, which is most of a cold build. A batch
# is small enough that touching one file recompiles only a few of its
# neighbours. Sources of one target must therefore not define clashing
# file-local names. ZOR_UNITY=OFF builds file by file (useful to check that
# every file includes what it uses).
option(ZOR_UNITY "Compile each target's sources in batches (unity build)" ON)
set(ZOR_UNITY_BATCH 8 CACHE STRING "Source files per unity batch of a library")
set(ZOR_UNITY_TEST_BATCH 8 CACHE STRING "Source files per unity batch of a test suite")

# zor_unity(<target> <batch>): turns on batched compilation for a target.
function(zor_unity target batch)
  if(NOT ZOR_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  # In a batch the .cpp files are included into one file, so g++ counts the
  # types of their anonymous namespaces as declared in a header and warns
  # about every class that holds one.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  # g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
  # pair (a known false positive: both sides are awaitable_frame_base's own
  # operators). File by file, the files that raise it turn it off with a
  # pragma; in a batch such a pragma reaches the files after it anyway, and
  # which coroutines raise it changes with what a batch inlines together.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
endfunction()

if(ZOR_SANITIZE STREQUAL "address")
  target_compile_options(zor_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(zor_options INTERFACE -fsanitize=address,undefined)
elseif(ZOR_SANITIZE STREQUAL "thread")
  # g++ 12 warns that TSan does not model atomic_thread_fence; the fences we
  # use sit beside real atomics, so the warning is noise under -Werror.
  target_compile_options(zor_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(zor_options INTERFACE -fsanitize=thread)
endif()
if(ZOR_SANITIZE)
  # With a sanitizer's instrumentation inlined, g++ 12 raises its known false
  # bounds reports on std::vector<uint8_t> growth (the default build keeps
  # these warnings; the sanitizer itself checks every access at run time).
  target_compile_options(zor_options INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread>)
endif()

# zor_layer(<name> [DEPS targets...] [PCH headers...])
# Builds src/<name>/**.cpp into the static library zor_<name>. A layer links
# only the layers below it, so a wrong include shows up as a link error.
function(zor_layer name)
  cmake_parse_arguments(L "" "" "DEPS;PCH" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    # A layer whose first sources are still to come: headers only.
    add_library(zor_${name} INTERFACE)
    target_link_libraries(zor_${name} INTERFACE zor_options ${L_DEPS})
    return()
  endif()
  add_library(zor_${name} STATIC ${srcs})
  target_link_libraries(zor_${name} PUBLIC zor_options ${L_DEPS})
  if(L_PCH)
    target_precompile_headers(zor_${name} PRIVATE ${L_PCH})
  endif()
  zor_unity(zor_${name} ${ZOR_UNITY_BATCH})
endfunction()

# zor_test(<layer> [DEPS targets...]): tests/<layer>/*_test.cpp -> one gtest executable.
function(zor_test layer)
  cmake_parse_arguments(T "" "" "DEPS;PCH" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${layer} ${srcs})
  target_link_libraries(test_${layer} PRIVATE zor_${layer} ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(test_${layer} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # Every test file includes GoogleTest; parsing it once per suite instead of
  # once per file is a large share of a cold build.
  target_precompile_headers(test_${layer} PRIVATE <gtest/gtest.h> ${T_PCH})
  # With GoogleTest precompiled, g++ 12 inlines std::string copies in test
  # code differently and raises its known false bounds and string-operation warnings on them.
  target_compile_options(test_${layer} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  # Test code is compiled at -O1: most of a test file's compile time is
  # optimising inlined coroutine and Asio code that runs once, and -O1 takes
  # about 30 % less of it. The libraries under test keep the preset's level.
  # At -O1 g++ 12 also raises false maybe-uninitialized warnings on moves out
  # of std::expected<std::optional<...>>; the libraries keep that warning.
  target_compile_options(test_${layer} PRIVATE -O1 -Wno-maybe-uninitialized)
  zor_unity(test_${layer} ${ZOR_UNITY_TEST_BATCH})
  # Test names start with their layer ("bus.RingBuffer.Wraps"), so `ctest -R bus\.` runs one layer.
  gtest_discover_tests(test_${layer} TEST_PREFIX "${layer}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
