# SPDX-License-Identifier: LGPL-2.1-or-later
# Cross build for Debian arm64 (64-bit ARM): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
set(KAVARI_CROSS_TRIPLET aarch64-linux-gnu)
set(KAVARI_CROSS_PROCESSOR aarch64)
set(KAVARI_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-cross.cmake)
