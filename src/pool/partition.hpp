// SPDX-License-Identifier: LGPL-2.1-or-later
// Partitioning of internal disks beyond the exported calls: the swap partition, array membership of a disk,
// and the names and sizes that every partition step shares.
#pragma once

#include "kavari.h"

#include <cstdint>
#include <string>

namespace kv {

// The fixed layout of every internal disk, in 512-byte sectors.
constexpr int64_t root_part_start = 64;
constexpr int64_t root_part_sectors = 8388608; // 4 GiB, member of md0
constexpr int64_t swap_part_start = 8388672;
constexpr int64_t swap_part_sectors = 1048576; // 512 MiB, member of md1
constexpr int first_data_part = 3;

// Gives a disk of the main unit a fresh partition 2 for the swap array (an old one is removed first); a
// disk of an expansion unit gets none.  0, or the failing step's result (-1 when the disk's directory cannot
// be read or the old partition not removed).  Joining md1 is left to swap optimisation.
int add_swap_partition(disk_entry *disk) noexcept;

// Whether a partition of DISK is a member of the running array MD ("md0"): 0 member, 1 not a member, -1 the
// array is absent.
int is_md_member(const char *disk, const char *md) noexcept;

// One partition request to the kernel (BLKPG_ADD_PARTITION, BLKPG_DEL_PARTITION, BLKPG_RESIZE_PARTITION)
// on the disk's descriptor: partition N, start and length in bytes. The ioctl's result, errno set.
int blkpg(int fd, int op, int n, long long start, long long length);

// The kernel's name of partition N of a disk: sda3, or nvme0n1p3 / loop0p3 for a disk whose name ends in a
// digit.
std::string partition_name(const char *disk, int n);

// The name is a partition of DISK ("sda3" of "sda", "loop0p1" of "loop0"): the disk name followed by the
// partition number.
bool is_partition_of(const char *entry, const char *disk) noexcept;

} // namespace kv
