// SPDX-License-Identifier: LGPL-2.1-or-later
// Manual extension and added parity: which array receives a chosen disk, reachable for tests.
#pragma once

#include "kavari.h"

namespace kv {

// RAID 5, 10, 1 and 6 can be reshaped to more members.
bool level_is_extendable(unsigned int level) noexcept;
// 1 when array B's disk type suits the disk better than the current choice A's, -1 when A's does, 0 when the
// types do not decide.
int disk_type_preference(const raid_entry *a, const raid_entry *b, const disk_entry *disk) noexcept;
// The array of the pool that should receive the disk: large enough, not closed for this call, the best disk
// type, then the larger members, then the fewer members.  NULL when none fits.
raid_entry *pick_extend_array(const pool_entry *pool, const disk_entry *disk) noexcept;

} // namespace kv
