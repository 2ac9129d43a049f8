# SPDX-License-Identifier: LGPL-2.1-or-later
# The part of a cross build that every Debian architecture shares; cmake/toolchain-ARCH.cmake sets
# KAVARI_CROSS_TRIPLET and KAVARI_CROSS_PROCESSOR and includes this file.
#
# Debian's cross compilers (crossbuild-essential-ARCH) and the target's libraries installed side by side with
# the machine's own (multiarch: libblkid-dev:ARCH and the like, under /usr/lib/TRIPLET) make the whole build: the
# headers are the same files as the machine's, the libraries are found in the target's multiarch directory.
# The test programs run through qemu-user (qemu-user-static), which finds the target's dynamic loader and
# libraries in the same multiarch directories of this machine's root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KAVARI_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${KAVARI_CROSS_TRIPLET})

set(CMAKE_C_COMPILER ${KAVARI_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KAVARI_CROSS_TRIPLET}-g++)
# objdump reads the SONAMEs of the target's libblkid and libsgutils2.
find_program(CMAKE_OBJDUMP ${KAVARI_CROSS_TRIPLET}-objdump REQUIRED)
find_program(CMAKE_NM ${KAVARI_CROSS_TRIPLET}-nm REQUIRED)

# Libraries and headers come from this machine's /usr, the target's libraries only from its multiarch
# directory; programs (the tools the build runs) are the machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

# pkg-config of the machine, reading the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KAVARI_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The test programs, the fake tools and kvutil run under the user-mode emulator.
find_program(KAVARI_CROSS_EMULATOR ${KAVARI_CROSS_QEMU})
if(KAVARI_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KAVARI_CROSS_EMULATOR})
endif()
