// SPDX-License-Identifier: LGPL-2.1-or-later
// What every way of growing a pool shares: the eligibility tests on pools, disks and arrays, the in-place
// growth steps (member partitions, array size, file system), the syslog identity of the expansion entries
// and adding arrays or disks to a pool's btrfs file system.
#pragma once

#include "kavari.h"

#include <cstdint>

namespace kv {

// Disks with no more free sectors than this have no room worth growing onto.
constexpr int64_t min_expand_free = 1999999;

// Opens syslog under the expansion identity "kv-expand" (LOG_PID, LOG_LOCAL1).
void open_expand_log() noexcept;

// Mounted, healthy or without redundancy but not degraded, and not a system pool.
bool pool_is_healthy(const pool_entry *pool) noexcept;
// Healthy, and no array of the pool is frozen, checking, repairing, resyncing, recovering or reshaping.
bool pool_is_idle(const pool_entry *pool) noexcept;
// The pool's disks are all in one chassis group, and that group lists its disks.
bool pool_single_chassis(const pool_entry *pool) noexcept;
// Not a global hot spare, and every data pool already on the disk is this pool (same uuid).
bool disk_fits_pool(const disk_entry *disk, const pool_entry *pool) noexcept;
// 1 the disk record is a member of the array, 0 it is not, -1 disk or array missing or no member list.
int disk_in_raid(const disk_entry *disk, const raid_entry *raid) noexcept;
// The disk's free sectors when its data partition (last_part) is a member of the array and the free space
// is large enough to grow onto; else 0.
int64_t member_expandable_space(const raid_entry *raid, const disk_entry *disk) noexcept;
// Every member disk of a redundant or striped array has expandable space for it.
bool raid_fully_expandable(const raid_entry *raid) noexcept;
// Fully expandable arrays of the pool; a pool striped across its arrays needs at least two of them.
int count_expandable_raids(const pool_entry *pool) noexcept;
// Enlarges the disk's data partition by N sectors (free shrinks by N).  0, or -1 with errno, or the failing
// partition step's result.
int grow_member_partition(disk_entry *disk, int64_t n) noexcept;
// Grows every member of the array by the common free space of its disks (a multiple of 64 sectors) and then
// the array itself.  0, or -1 with errno, or the failing mdadm status.
int grow_md_array(raid_entry *raid) noexcept;
// Grows each fully expandable array of the pool and then its file system.  The OR of the failures.
int expand_pool_in_place(pool_entry *pool) noexcept;
// Removes spare members from arrays that hold more members than they have slots.
void remove_extra_spares(const pool_entry *pool) noexcept;

// A mount point that may go into a command line: absolute, every component a valid name.
bool valid_mount_path(const char *mount) noexcept;

// The kernel knows the disk (its sysfs size) and it has its device node.
bool disk_present(const char *disk) noexcept;

// After a failed growth step: removes partition PART that this call made on the disk for pool POOL, and
// logs by name that it went, or that it stays and why.
void take_back_partition(const char *pool, const char *disk, int part) noexcept;

// Adds the arrays (with no array list, the disks' data partitions) to the pool's btrfs file system in one
// command; arrays of an encrypted pool are opened through dm-crypt with the pool's key first.  The command's
// status, or -1 with errno.
int btrfs_add_devices(pool_entry *pool, raid_entry *const *arrays, disk_entry *const *disks) noexcept;

} // namespace kv
