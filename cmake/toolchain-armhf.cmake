# SPDX-License-Identifier: LGPL-2.1-or-later
# Cross build for Debian armhf (32-bit ARM, hard float): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(KAVARI_CROSS_TRIPLET arm-linux-gnueabihf)
set(KAVARI_CROSS_PROCESSOR arm)
set(KAVARI_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-cross.cmake)
