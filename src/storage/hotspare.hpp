// SPDX-License-Identifier: LGPL-2.1-or-later
// The global hot-spare mark of a whole disk: written by the pool code when a blank disk is set aside as
// the spare for every pool, read by discovery when the system's blkid has no prober for it.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace kv {

// "QUENTRAGHS" and its terminating zero byte, at byte offset 448 of the whole disk.
inline constexpr char hot_spare_mark[] = "QUENTRAGHS";
inline constexpr size_t hot_spare_mark_size = sizeof hot_spare_mark; // 11 bytes with the zero
inline constexpr off_t hot_spare_mark_offset = 448;

// The whole disk /dev/NAME carries the mark.  False when it does not or cannot be read.
bool has_hot_spare_mark(const char *name) noexcept;

} // namespace kv
