// SPDX-License-Identifier: LGPL-2.1-or-later
// The steps of pool creation, for the pool code that builds on them and for tests.
#pragma once

#include "kavari.h"

#include <cstdint>
#include <string>

namespace kv {

// How a pool's disks are grouped into arrays.  RAID 50 and 60 pools are several RAID 5 or RAID 6 arrays
// with btrfs data striped across them; every other level is one array over all disks.
struct ArrayPlan {
    bool valid = false;     // false: too few disks for the groups
    bool striped = false;   // data striped across the arrays
    unsigned int level = 0; // level code of each array
    int groups = 1;         // number of arrays
    int used = 0;           // disks taken into account (the first ones of the list)
    int members = 0;        // members of each array; disks from groups x members on become hot spares
};

// The plan for LEVEL over DISKS disks; REQUESTED_GROUPS is the number of RAID 50/60 arrays asked for (0:
// one per 5 or 15 disks, at least 2).
ArrayPlan plan_arrays(unsigned int level, int disks, int64_t requested_groups) noexcept;

// The smallest data partition a pool member gets (256 MiB): below it btrfs and the md metadata leave
// nothing worth a pool.
constexpr int64_t min_member_sectors = 524288;

// Why LEVEL over DISKS disks (REQUESTED_GROUPS arrays for RAID 50 and 60) cannot be a pool, in words
// ("RAID 5 needs at least 3 disks (1 given)"); "" when it can.  Each level's fewest disks and the count
// they come in: RAID 0 two, RAID 1 one, RAID 5 three, RAID 6 four, RAID 10 four in pairs, RAID 50 and 60
// three and four per array.  JBOD and unknown codes are no array level.
std::string level_refusal(unsigned int level, int disks, int64_t requested_groups);

// The name of what holds the disk or one of its partitions, other than the root and swap arrays; nullptr
// when nothing does.  The text lives until the thread's next call.
const char *foreign_holder(const char *disk) noexcept;

// The common data partition size: the running minimum of the disks' free space, where a running value of 0
// takes the next disk's free space.
int64_t common_partition_size(disk_entry *const *disks) noexcept;

// Partitions the disks, sets the leftover disks aside as hot spares and creates the arrays (and their
// containers) into the pool's array list.  0, or the first failing step's result.
int build_arrays(pool_entry *pool, int64_t size) noexcept;

// Makes the btrfs file system over the pool's arrays (or, without arrays, its disks' partitions), records
// it in /etc/fstab and mounts it at /NAME.  The mount's result, or the failing step's.
int make_btrfs_pool(pool_entry *pool) noexcept;

// The file-system label of a pool of this machine: "HOSTID:NAME", the host id as eight hex digits.
std::string pool_label(const char *name);

} // namespace kv
