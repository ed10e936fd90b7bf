include(CMakePackageConfigHelpers)

install(TARGETS kestrin EXPORT KestrinTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(KESTRIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrin)
install(EXPORT KestrinTargets NAMESPACE Kestrin:: DESTINATION ${KESTRIN_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KestrinConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KestrinConfig.cmake INSTALL_DESTINATION ${KESTRIN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KestrinConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KestrinConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/KestrinConfigVersion.cmake
  DESTINATION ${KESTRIN_CMAKE_DIR})

# The .pc file finds the prefix relative to itself, so the install can move.
file(RELATIVE_PATH KESTRIN_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kestrin.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kestrin.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kestrin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
