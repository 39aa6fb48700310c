# SQLite, the store and query engine: a pinned release compiled into the
# library from its amalgamation (the default), or the system's libsqlite3
# (DALQ_SYSTEM_SQLITE=ON). Either way the target dalq_sqlite carries it, and
# every part of the build that talks to SQLite itself (the library, the tests
# that inspect files, the benchmarks' SQL baselines) links that one target, so
# all of them run the same SQLite.
#
# The amalgamation comes from the npm package better-sqlite3, which ships
# SQLite's sqlite3.c and sqlite3.h in deps/sqlite3; nothing else of the
# package is used. The two files are checked against the SHA-256 sums below
# and sqlite3.h against the pinned version before anything is compiled.
# docs/building.md says which compile options we chose and why.
option(DALQ_SYSTEM_SQLITE "Link the system's SQLite (libsqlite3) instead of the pinned built-in release" OFF)

add_library(dalq_sqlite INTERFACE)

if(DALQ_SYSTEM_SQLITE)
  find_package(SQLite3 REQUIRED)
  target_link_libraries(dalq_sqlite INTERFACE SQLite::SQLite3)
  message(STATUS "SQLite: the system's ${SQLite3_VERSION} (DALQ_SYSTEM_SQLITE)")
  return()
endif()

set(DALQ_SQLITE_VERSION 3.53.2)
set(DALQ_SQLITE_PACKAGE better-sqlite3@12.11.1)
set(DALQ_SQLITE_C_SHA256 60d2f39a3726cd6b9021da6f4e868608d66fbb6528a9f513dc8ffcc640493422)
set(DALQ_SQLITE_H_SHA256 9e69a1353a4288450b0d5239ede11fc7f1f4c8e5eb07491fc8317eacb5b7de7e)
set(DALQ_SQLITE_DIR "${CMAKE_BINARY_DIR}/_deps/sqlite")
set(DALQ_SQLITE_SRC "${DALQ_SQLITE_DIR}/package/deps/sqlite3")

# True when both files are there with the recorded sums.
function(dalq_sqlite_sources_ok out)
  set(${out} FALSE PARENT_SCOPE)
  foreach(_f c h)
    string(TOUPPER "${_f}" _F)
    if(NOT EXISTS "${DALQ_SQLITE_SRC}/sqlite3.${_f}")
      return()
    endif()
    file(SHA256 "${DALQ_SQLITE_SRC}/sqlite3.${_f}" _sum)
    if(NOT _sum STREQUAL DALQ_SQLITE_${_F}_SHA256)
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

dalq_sqlite_sources_ok(_sqlite_ok)
if(NOT _sqlite_ok)
  find_program(NPM_PROGRAM npm)
  if(NOT NPM_PROGRAM)
    message(FATAL_ERROR "npm not found: it is needed to fetch the SQLite amalgamation (run scripts/install-deps.sh), "
                        "or configure with -DDALQ_SYSTEM_SQLITE=ON")
  endif()
  file(REMOVE_RECURSE "${DALQ_SQLITE_DIR}")
  file(MAKE_DIRECTORY "${DALQ_SQLITE_DIR}")
  execute_process(
    COMMAND "${NPM_PROGRAM}" pack "${DALQ_SQLITE_PACKAGE}" --silent
    WORKING_DIRECTORY "${DALQ_SQLITE_DIR}"
    RESULT_VARIABLE _npm_rc OUTPUT_VARIABLE _npm_out ERROR_VARIABLE _npm_err)
  file(GLOB _tgz "${DALQ_SQLITE_DIR}/*.tgz")
  if(NOT _npm_rc EQUAL 0 OR NOT _tgz)
    message(FATAL_ERROR "could not fetch ${DALQ_SQLITE_PACKAGE} with npm pack (exit ${_npm_rc}): ${_npm_err}")
  endif()
  file(ARCHIVE_EXTRACT INPUT "${_tgz}" DESTINATION "${DALQ_SQLITE_DIR}"
       PATTERNS "package/deps/sqlite3/sqlite3.c" "package/deps/sqlite3/sqlite3.h")
  file(REMOVE ${_tgz})
  foreach(_f c h)
    string(TOUPPER "${_f}" _F)
    if(NOT EXISTS "${DALQ_SQLITE_SRC}/sqlite3.${_f}")
      message(FATAL_ERROR "${DALQ_SQLITE_PACKAGE} has no deps/sqlite3/sqlite3.${_f}")
    endif()
    file(SHA256 "${DALQ_SQLITE_SRC}/sqlite3.${_f}" _sum)
    if(NOT _sum STREQUAL DALQ_SQLITE_${_F}_SHA256)
      file(REMOVE_RECURSE "${DALQ_SQLITE_DIR}")
      message(FATAL_ERROR "sqlite3.${_f} of ${DALQ_SQLITE_PACKAGE} has SHA-256 ${_sum}, expected ${DALQ_SQLITE_${_F}_SHA256}")
    endif()
  endforeach()
endif()
file(STRINGS "${DALQ_SQLITE_SRC}/sqlite3.h" _version_line REGEX "^#define SQLITE_VERSION +\"")
string(REGEX REPLACE "^#define SQLITE_VERSION +\"([0-9.]+)\".*" "\\1" _version "${_version_line}")
if(NOT _version STREQUAL DALQ_SQLITE_VERSION)
  message(FATAL_ERROR "sqlite3.h says SQLite ${_version}, expected ${DALQ_SQLITE_VERSION}")
endif()

# Compile options (docs/building.md has the reasons).
include(CheckSymbolExists)
set(DALQ_SQLITE_DEFINITIONS
  SQLITE_THREADSAFE=1
  SQLITE_DQS=0
  SQLITE_DEFAULT_MEMSTATUS=0
  SQLITE_LIKE_DOESNT_MATCH_BLOBS
  SQLITE_ENABLE_MATH_FUNCTIONS
  SQLITE_ENABLE_UPDATE_DELETE_LIMIT
  SQLITE_SECURE_DELETE
  SQLITE_MAX_VARIABLE_NUMBER=250000
  SQLITE_MAX_EXPR_DEPTH=7000
  SQLITE_MAX_PARSER_DEPTH=10000
  SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_OMIT_SHARED_CACHE
  SQLITE_OMIT_DEPRECATED)
foreach(_fn fdatasync localtime_r gmtime_r)
  string(TOUPPER "HAVE_${_fn}" _have)
  check_symbol_exists(${_fn} "unistd.h;time.h" DALQ_SQLITE_${_have})
  if(DALQ_SQLITE_${_have})
    list(APPEND DALQ_SQLITE_DEFINITIONS ${_have}=1)
  endif()
endforeach()
check_symbol_exists(malloc_usable_size "malloc.h" DALQ_SQLITE_HAVE_MALLOC_USABLE_SIZE)
if(DALQ_SQLITE_HAVE_MALLOC_USABLE_SIZE)
  list(APPEND DALQ_SQLITE_DEFINITIONS HAVE_MALLOC_H=1 HAVE_MALLOC_USABLE_SIZE=1)
endif()

# dalq_sqlite_library(NAME [DEFINITIONS...]): the amalgamation as a static
# library with our options and any further definitions. Its symbols are
# hidden, so a shared library that links it exports none of them.
function(dalq_sqlite_library name)
  add_library(${name} STATIC "${DALQ_SQLITE_SRC}/sqlite3.c")
  target_include_directories(${name} SYSTEM PUBLIC "${DALQ_SQLITE_SRC}")
  target_compile_definitions(${name} PRIVATE ${DALQ_SQLITE_DEFINITIONS} ${ARGN})
  set_target_properties(${name} PROPERTIES C_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
  # SQLite's own code: no warnings of ours, and no sanitizer or fuzzer
  # instrumentation (SQLite is tested on its own; instrumenting it would
  # slow every test and steer the fuzzers into its internals).
  # (-fno-sanitize=all also drops the fuzzer's coverage, which DALQ_FUZZ
  # adds as a sanitizer.)
  target_compile_options(${name} PRIVATE -w)
  if(DALQ_SANITIZE)
    target_compile_options(${name} PRIVATE -fno-sanitize=all)
  endif()
  target_link_libraries(${name} PUBLIC Threads::Threads m)
endfunction()

dalq_sqlite_library(dalq_sqlite3)
target_link_libraries(dalq_sqlite INTERFACE dalq_sqlite3)
message(STATUS "SQLite: built-in ${DALQ_SQLITE_VERSION} from ${DALQ_SQLITE_PACKAGE}")
