# Third-party libraries. Everything comes from Debian packages except the
# header-only USearch and the SQLite amalgamation, which npm carries.
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(date REQUIRED)
find_package(Threads REQUIRED)
include(cmake/SQLite.cmake)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(XAPIAN REQUIRED IMPORTED_TARGET xapian-core)
# Regular expressions of =~ (libpcre2-dev).
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
find_package(flatbuffers CONFIG QUIET)
if(NOT flatbuffers_FOUND)
  find_path(FLATBUFFERS_INCLUDE_DIR flatbuffers/flatbuffers.h REQUIRED)
endif()

# --- USearch: npm pack usearch@2.26.2, verified by SHA-1, headers extracted ---
set(DALQ_USEARCH_VERSION 2.26.2)
set(DALQ_USEARCH_SHA1 b36a28604809bb26b060d5bc7623d507e99afcbf)
set(DALQ_USEARCH_DIR "${CMAKE_BINARY_DIR}/_deps/usearch")
set(DALQ_USEARCH_INCLUDE "${DALQ_USEARCH_DIR}/package/include")
if(NOT EXISTS "${DALQ_USEARCH_INCLUDE}/usearch/index_dense.hpp")
  find_program(NPM_PROGRAM npm)
  if(NOT NPM_PROGRAM)
    message(FATAL_ERROR "npm not found: it is needed to fetch the USearch headers (run scripts/install-deps.sh)")
  endif()
  file(MAKE_DIRECTORY "${DALQ_USEARCH_DIR}")
  set(_tgz "${DALQ_USEARCH_DIR}/usearch-${DALQ_USEARCH_VERSION}.tgz")
  if(NOT EXISTS "${_tgz}")
    execute_process(
      COMMAND "${NPM_PROGRAM}" pack "usearch@${DALQ_USEARCH_VERSION}" --silent
      WORKING_DIRECTORY "${DALQ_USEARCH_DIR}"
      RESULT_VARIABLE _npm_rc OUTPUT_VARIABLE _npm_out ERROR_VARIABLE _npm_err)
    if(NOT _npm_rc EQUAL 0 OR NOT EXISTS "${_tgz}")
      message(FATAL_ERROR "could not fetch usearch@${DALQ_USEARCH_VERSION} with npm pack (exit ${_npm_rc}): ${_npm_err}")
    endif()
  endif()
  file(SHA1 "${_tgz}" _sha1)
  if(NOT _sha1 STREQUAL DALQ_USEARCH_SHA1)
    file(REMOVE "${_tgz}")
    message(FATAL_ERROR "usearch-${DALQ_USEARCH_VERSION}.tgz has SHA-1 ${_sha1}, expected ${DALQ_USEARCH_SHA1}")
  endif()
  file(ARCHIVE_EXTRACT INPUT "${_tgz}" DESTINATION "${DALQ_USEARCH_DIR}" PATTERNS "package/include")
  if(NOT EXISTS "${DALQ_USEARCH_INCLUDE}/usearch/index_dense.hpp")
    message(FATAL_ERROR "usearch package has no include/usearch/index_dense.hpp")
  endif()
endif()
add_library(dalq_usearch INTERFACE)
target_include_directories(dalq_usearch SYSTEM INTERFACE "${DALQ_USEARCH_INCLUDE}")
target_compile_definitions(dalq_usearch INTERFACE USEARCH_USE_NUMKONG=0 USEARCH_USE_OPENMP=0)

# One interface target with every library dependency, so each subsystem
# library links the same set.
add_library(dalq_deps INTERFACE)
target_link_libraries(dalq_deps INTERFACE
  dalq_sqlite fmt::fmt nlohmann_json::nlohmann_json date::date-tz
  PkgConfig::UTF8PROC PkgConfig::XAPIAN PkgConfig::PCRE2 dalq_usearch Threads::Threads)
target_compile_definitions(dalq_deps INTERFACE USE_OS_TZDB=1)
if(flatbuffers_FOUND)
  target_link_libraries(dalq_deps INTERFACE flatbuffers::flatbuffers)
else()
  target_include_directories(dalq_deps SYSTEM INTERFACE "${FLATBUFFERS_INCLUDE_DIR}")
endif()
