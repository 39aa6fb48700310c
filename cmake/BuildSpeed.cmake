# What keeps a build affordable on a small machine (docs/building.md):
#   - the compiler cache, when ccache is installed; a launcher given on the
#     command line wins;
#   - lld as the linker where the compiler can use it (DALQ_LLD): the test
#     executables and the library link in a fraction of GNU ld's time.
option(DALQ_LLD "Link with lld when the compiler can" ON)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

if(DALQ_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" DALQ_HAVE_LLD)
  if(DALQ_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
