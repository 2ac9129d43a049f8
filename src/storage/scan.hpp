// SPDX-License-Identifier: LGPL-2.1-or-later
// The second half of a storage scan: completing the pools the device walk made (levels, tiers, layout and
// discard flags, btrfs usage, balance progress), adding the pools that only /etc/fstab knows, and applying
// pool settings to the kernel.
#pragma once

#include "kavari.h"

namespace kv {

// Completes every pool of the volume: JBOD and tiered levels, discard and tier flags of its arrays, balance
// progress and btrfs usage, the split and layered layout flags, and failed RAID 0 arrays.
void complete_pools(volume *vol) noexcept;

// Adds a pool (state 5, not present) for every "LABEL=HOSTID:NAME" line of /etc/fstab that no scanned pool
// stands for.
void add_fstab_pools(volume *vol) noexcept;

// Pushes the btrfs device types of every non-system pool and tunes the root array.
void apply_pool_settings(volume *vol) noexcept;

// Makes the rotating members of the root array md0 write-mostly when solid-state members are present, and
// sets its bitmap and bitmap backlog for them.
void tune_root_array(pool_entry *root) noexcept;

// Discard can be used on the array: every member zeroes discarded blocks (RAID 5 and 6, whose parity must
// stay right), or any member supports discard (other levels).
bool array_discard_usable(const raid_entry *array) noexcept;

// The two disks have a data (non-system) array in common.
bool shares_data_array(const disk_entry *first, const disk_entry *other) noexcept;

} // namespace kv
