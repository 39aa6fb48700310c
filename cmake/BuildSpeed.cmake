# What keeps a cold build affordable on a 2-core machine (docs/building.md has
# the measurements behind each choice):
#   - precompiled headers of the heavy third-party and standard headers on the
#     library layers and the test executables (DALQ_PCH);
#   - line tables only as the debug information of RelWithDebInfo builds
#     (DALQ_DEBUG_INFO=lines, -g1): a backtrace still names functions, files
#     and lines, and each compile takes about 30% less than with -g; set it
#     to full for a build to debug in;
#   - test code compiled with -Og (DALQ_TEST_FLAGS): cheaper to compile than
#     -O0, which emits every small function of std::variant and the other
#     templates a test touches, and still fine to step through; the library
#     under test keeps its own flags. A sanitized build compiles its tests at
#     -O0, so that no check of theirs is optimised away;
#   - lld as the linker where the compiler can use it (DALQ_LLD);
#   - the test executables' sources compiled in batches, several to one
#     translation unit (DALQ_UNITY_TESTS): the headers, GoogleTest's and the
#     JSON's templates and the fixtures' inline code are then compiled once
#     a batch instead of once a source;
#   - the library's sources compiled in batches, each batch the sources of
#     one folder (DALQ_UNITY): the project headers they share are parsed,
#     and the inline and template code they share compiled, once per batch
#     instead of once per source.
option(DALQ_PCH "Precompile the heavy headers of the library and the tests" ON)
set(DALQ_TEST_FLAGS "" CACHE STRING "Compile flags of test code in RelWithDebInfo builds (after the build type's); empty: -Og;-g1, or -O0;-g1 in a sanitized build")
if(DALQ_TEST_FLAGS STREQUAL "-O0;-g1")
  # The default of build directories configured before -Og: let them follow
  # the default as a new directory does.
  set_property(CACHE DALQ_TEST_FLAGS PROPERTY VALUE "")
endif()
if(DALQ_TEST_FLAGS STREQUAL "")
  if(DALQ_SANITIZE)
    set(_dalq_test_flags -O0 -g1)
  else()
    set(_dalq_test_flags -Og -g1)
  endif()
else()
  set(_dalq_test_flags ${DALQ_TEST_FLAGS})
endif()
option(DALQ_LLD "Link with lld when the compiler can" ON)
option(DALQ_UNITY_TESTS "Compile the sources of each test executable in batches (unity build)" ON)
# Sources a batch, per test executable: picked so that no batch takes much
# more than 30 s of CPU (docs/building.md has the figures).
set(DALQ_UNITY_BATCH_test_capi 8)
set(DALQ_UNITY_BATCH_test_core 4)
set(DALQ_UNITY_BATCH_test_ql 8)
set(DALQ_UNITY_BATCH_test_types 8)
set(DALQ_DEBUG_INFO lines CACHE STRING "Debug information of RelWithDebInfo builds: lines (-g1) or full (-g)")
set_property(CACHE DALQ_DEBUG_INFO PROPERTY STRINGS lines full)
if(DALQ_DEBUG_INFO STREQUAL "lines")
  # After the build type's -g on the command line, so it wins.
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)
elseif(NOT DALQ_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "DALQ_DEBUG_INFO is lines or full, not ${DALQ_DEBUG_INFO}")
endif()

# The compiler cache. Precompiled headers need two relaxations for ccache to
# serve the sources that use them: the header's macros and __TIME__ are not
# hashed (pch_defines,time_macros), and GCC must name the .gch in its
# preprocessed output (-fpch-preprocess); Clang needs PCH files without
# timestamps. A launcher given on the command line wins.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  if(DALQ_PCH)
    find_program(ENV_PROGRAM env REQUIRED)
    set(_launcher "${ENV_PROGRAM}" "CCACHE_SLOPPINESS=pch_defines,time_macros" "${CCACHE_PROGRAM}")
  else()
    set(_launcher "${CCACHE_PROGRAM}")
  endif()
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
  if(DALQ_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
  endif()
endif()
if(DALQ_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Xclang> $<$<COMPILE_LANGUAGE:CXX>:-fno-pch-timestamp>)
endif()

if(DALQ_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" DALQ_HAVE_LLD)
  if(DALQ_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Headers that nearly every source of a target includes, parsed once per
# target. The library's leave nlohmann-json out: only a tenth of its sources
# use it, and a header that carries it (113 MB against 77 MB) made a source
# without it slower to compile than no precompiled header at all (database.cpp:
# 9.4 s against 5.7 s of CPU; 3.8 s to 5.0 s with the standard headers and fmt).
# Every test includes GoogleTest; the C-interface tests also the JSON, through
# their fixtures.
set(DALQ_PCH_STD <algorithm> <cstdint> <cstring> <functional> <map> <memory> <optional> <set> <string>
                 <string_view> <unordered_map> <unordered_set> <utility> <variant> <vector>)
set(DALQ_PCH_LIBRARY ${DALQ_PCH_STD} <fmt/format.h>)
set(DALQ_PCH_TESTS ${DALQ_PCH_STD} <gtest/gtest.h>)

option(DALQ_UNITY "Compile the library core and the parser in batches of sources, one folder at a time" ON)
set(DALQ_UNITY_BATCH 6 CACHE STRING "Most sources of one batch (DALQ_UNITY)")

# A library layer.
function(dalq_speed_library target)
  if(DALQ_PCH)
    target_precompile_headers(${target} PRIVATE ${DALQ_PCH_LIBRARY})
  endif()
endfunction()

# A library layer compiled in batches (DALQ_UNITY): the sources of one
# folder, in name order, cut into the fewest batches of at most
# DALQ_UNITY_BATCH sources, of sizes as even as can be. A source whose
# SKIP_UNITY_BUILD_INCLUSION is set, and the only source of its folder,
# compile alone.
function(dalq_speed_batches target)
  if(NOT DALQ_UNITY)
    return()
  endif()
  get_target_property(_srcs ${target} SOURCES)
  get_target_property(_dir ${target} SOURCE_DIR)
  set(_folders "")
  foreach(_src IN LISTS _srcs)
    if(NOT _src MATCHES "\\.cpp$")
      continue()
    endif()
    get_source_file_property(_skip "${_src}" TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    if(_skip)
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH _src BASE_DIRECTORY "${_dir}" OUTPUT_VARIABLE _abs)
    cmake_path(RELATIVE_PATH _abs BASE_DIRECTORY "${_dir}" OUTPUT_VARIABLE _rel)
    cmake_path(GET _rel PARENT_PATH _folder)
    if(_folder STREQUAL "")
      set(_folder ${target})
    endif()
    string(MAKE_C_IDENTIFIER "${_folder}" _key)
    list(APPEND _folders ${_key})
    list(APPEND _in_${_key} "${_src}")
  endforeach()
  list(REMOVE_DUPLICATES _folders)
  foreach(_key IN LISTS _folders)
    list(SORT _in_${_key})
    list(LENGTH _in_${_key} _n)
    if(_n LESS 2)
      continue()
    endif()
    math(EXPR _batches "(${_n} + ${DALQ_UNITY_BATCH} - 1) / ${DALQ_UNITY_BATCH}")
    set(_i 0)
    foreach(_src IN LISTS _in_${_key})
      math(EXPR _b "${_i} * ${_batches} / ${_n}")
      set_property(SOURCE "${_src}" TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP "${_key}_${_b}")
      math(EXPR _i "${_i} + 1")
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

# A test executable; further headers to precompile may follow the name.
function(dalq_speed_test target)
  if(DALQ_PCH)
    target_precompile_headers(${target} PRIVATE ${DALQ_PCH_TESTS} ${ARGN})
  endif()
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:${_dalq_test_flags}>")
  # A source with definitions of its own (a path of this checkout) is left
  # out of the batches by CMake and compiled alone.
  if(DALQ_UNITY_TESTS AND DEFINED DALQ_UNITY_BATCH_${target})
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${DALQ_UNITY_BATCH_${target}})
  endif()
endfunction()
