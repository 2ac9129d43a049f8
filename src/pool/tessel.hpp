// SPDX-License-Identifier: LGPL-2.1-or-later
// Tiered expansion: the decisions of tessel_expand, reachable for tests.
#pragma once

#include "kavari.h"

#include <cstddef>

namespace kv {

// Members with free space an array of this level needs before it can grow by a new array over that space:
// 2 for RAID 1 and 5, 4 for RAID 6, 0 for other levels.
int concat_disks_needed(unsigned int level) noexcept;
// Members with expandable space in the first array of the pool that has enough of them; 0 when none has.
int raid_expandable_by_concat(const pool_entry *pool) noexcept;
// Disks of the chassis group when every one of them is available; 0 when one is not or there are none.
int count_available_disks(const chassis_entry *group) noexcept;
// Writes the name of a new pool on the group into pool->name (at most SIZE bytes): "xpnN" with the lowest
// N from 1 that no pool has, or "data" for the main unit of a volume without pools.  0, or -1.
int new_chassis_pool_name(const chassis_entry *group, pool_entry *pool, size_t size) noexcept;
// Creates a pool over the first expansion chassis whose disks are all available and announces it.  0 when
// there is none; else the result of the creation, or -1.
int create_chassis_pool(volume *vol) noexcept;

} // namespace kv
