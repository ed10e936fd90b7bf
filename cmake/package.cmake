# The Debian package: `cpack -G DEB` in a build configured for /usr
# (scripts/package.sh). One package holds the library, its headers, the CMake
# package and pkg-config files, the tool with its man page and completion,
# and the Python module.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "Kestrin gives the processes of one host a common key/value store in POSIX
shared memory, with no server: a C++17 library with a C interface, a Python
module and the kestrin command-line tool.")
set(CPACK_PACKAGE_CONTACT "Kestrin developers <kestrin@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# The C and C++ run-time libraries come from dpkg-shlibdeps. The header needs
# the Boost headers of the release the library was built with (a store's
# layout depends on it), and the module needs the Python it was built for.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(kestrin_depends "libboost${Boost_VERSION_MAJOR}.${Boost_VERSION_MINOR}-dev")
if(KESTRIN_PYTHON_VERSION)
  string(REPLACE "." ";" kestrin_python ${KESTRIN_PYTHON_VERSION})
  list(GET kestrin_python 0 major)
  list(GET kestrin_python 1 minor)
  math(EXPR next "${minor} + 1")
  string(APPEND kestrin_depends ", python3 (>= ${major}.${minor}~), python3 (<< ${major}.${next})")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${kestrin_depends}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "g++, pkg-config")
include(CPack)
