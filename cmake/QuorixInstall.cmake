# SPDX-License-Identifier: BSD-2-Clause
include(CMakePackageConfigHelpers)

# Installed programs find the installed library next to them: bin/../lib (whatever the libdir is).
file(RELATIVE_PATH _quorix_bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
function(quorix_install_program target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${_quorix_bin_to_lib}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/quorix DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS quorix EXPORT quorixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT quorixTargets NAMESPACE quorix:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quorix)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quorixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quorixConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quorix)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quorixConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quorixConfig.cmake ${PROJECT_BINARY_DIR}/quorixConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quorix)

# Relative to the .pc file, so an install under any --prefix finds its own headers and library.
file(RELATIVE_PATH QUORIX_PC_PREFIX_REL "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" QUORIX_PC_PREFIX_REL "${QUORIX_PC_PREFIX_REL}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/quorix.pc.in ${PROJECT_BINARY_DIR}/quorix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
