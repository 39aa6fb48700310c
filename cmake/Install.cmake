# What `cmake --install` puts under the prefix: the C header, the shared
# library with its SONAME links, a pkg-config file and a CMake package whose
# target is dalq::dalq, and (from shell/) the shell bin/dalq. Nothing else (no
# static layers, no internal headers) is installed: a host sees the C
# interface only.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS dalq EXPORT dalqTargets
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/include/dalq.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

set(_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/dalq")
install(EXPORT dalqTargets NAMESPACE dalq:: DESTINATION "${_cmake_dir}")
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/package/dalqConfig.cmake.in"
                              "${PROJECT_BINARY_DIR}/package/dalqConfig.cmake" INSTALL_DESTINATION "${_cmake_dir}")
# 0.x releases promise nothing across minor versions.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/package/dalqConfigVersion.cmake"
                                 COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/package/dalqConfig.cmake" "${PROJECT_BINARY_DIR}/package/dalqConfigVersion.cmake"
        DESTINATION "${_cmake_dir}")

# The pkg-config file finds the prefix from its own place (${pcfiledir}), so
# `cmake --install --prefix DIR` and a prefix moved as a whole both work.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(DALQ_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _up "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  set(DALQ_PC_PREFIX "\${pcfiledir}/${_up}")
endif()
foreach(_kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_kind}}")
    set(DALQ_PC_${_kind} "${CMAKE_INSTALL_${_kind}}")
  else()
    set(DALQ_PC_${_kind} "\${prefix}/${CMAKE_INSTALL_${_kind}}")
  endif()
endforeach()
configure_file("${PROJECT_SOURCE_DIR}/cmake/package/dalq.pc.in" "${PROJECT_BINARY_DIR}/package/dalq.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/package/dalq.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
