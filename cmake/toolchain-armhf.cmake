# Cross-builds for 32-bit ARM Linux (armhf: EABI, hard float) with Debian's
# arm-linux-gnueabihf cross compiler. ctest runs the programs under qemu-arm.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# KESTRIN_ARMHF_PREFIX (default: armhf-prefix in the build directory) holds
# what the target needs besides the cross C library: GoogleTest built with
# this toolchain (scripts/test-armhf.sh builds it from /usr/src/googletest)
# and boost-include/ and cli11-include/, which hold only links to the host's
# Boost and CLI11 headers. Both are header-only, so the host's headers serve
# every target, but /usr/include itself must stay out of the path: it holds
# the host's C library headers.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(KESTRIN_ARMHF_TRIPLE arm-linux-gnueabihf)
set(KESTRIN_ARMHF_SYSROOT /usr/${KESTRIN_ARMHF_TRIPLE})
set(CMAKE_C_COMPILER ${KESTRIN_ARMHF_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KESTRIN_ARMHF_TRIPLE}-g++)

if(NOT KESTRIN_ARMHF_PREFIX)
  set(KESTRIN_ARMHF_PREFIX ${CMAKE_BINARY_DIR}/armhf-prefix CACHE PATH
    "Prefix of the target's own dependencies (GoogleTest, the Boost header link)")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRIN_ARMHF_PREFIX)

# The C library, libstdc++ and the loader of the target come from the cross
# packages; programs (compilers, qemu) from the host.
set(CMAKE_FIND_ROOT_PATH ${KESTRIN_ARMHF_SYSROOT} ${KESTRIN_ARMHF_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(KESTRIN_QEMU_ARM qemu-arm)
if(KESTRIN_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRIN_QEMU_ARM} -L ${KESTRIN_ARMHF_SYSROOT})
endif()

get_property(kestrin_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT kestrin_in_try_compile)
  if(NOT KESTRIN_QEMU_ARM)
    message(WARNING "qemu-arm not found (Debian package qemu-user): the armhf tests cannot run")
  endif()

  set(kestrin_boost_include ${KESTRIN_ARMHF_PREFIX}/boost-include)
  if(NOT EXISTS ${kestrin_boost_include}/boost/version.hpp)
    file(MAKE_DIRECTORY ${kestrin_boost_include})
    file(CREATE_LINK /usr/include/boost ${kestrin_boost_include}/boost SYMBOLIC)
  endif()
  set(Boost_INCLUDE_DIR ${kestrin_boost_include} CACHE PATH "Boost headers for the target")
  # CLI11 is header-only too, linked in the same way.
  set(kestrin_cli11_include ${KESTRIN_ARMHF_PREFIX}/cli11-include)
  if(NOT EXISTS ${kestrin_cli11_include}/CLI/CLI.hpp)
    file(MAKE_DIRECTORY ${kestrin_cli11_include})
    file(CREATE_LINK /usr/include/CLI ${kestrin_cli11_include}/CLI SYMBOLIC)
  endif()
  set(CLI11_INCLUDE_DIR ${kestrin_cli11_include} CACHE PATH "CLI11 headers for the target")
  # The host's BoostConfig.cmake describes the host's libraries, not the target's.
  set(Boost_NO_BOOST_CMAKE ON)

  if(NOT EXISTS ${KESTRIN_ARMHF_PREFIX}/lib/cmake/GTest/GTestConfig.cmake)
    message(STATUS "No armhf GoogleTest in ${KESTRIN_ARMHF_PREFIX}: scripts/test-armhf.sh builds it there")
  endif()
endif()
