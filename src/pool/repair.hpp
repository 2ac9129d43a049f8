// SPDX-License-Identifier: LGPL-2.1-or-later
// Repair of degraded storage: the choices repair_pool makes, reachable for tests.
#pragma once

#include "kavari.h"

#include <cstdint>

namespace kv {

// The replacement disk for a degraded pool: the named disk, else a designated global hot spare (any
// chassis), else a free disk of the pool's own chassis groups; the smallest that holds SIZE sectors.  A disk
// that something holds (a mount, an array, a mapping or an exclusive opener of it or of a partition, other
// than its own root and swap members) is never chosen.  NULL with errno ENOENT (no disk of that name), EBUSY
// (the named disk is in use or held) or ENOSPC (it is too small); NULL without a disk list or chassis list.
disk_entry *find_available_disk(const pool_entry *pool, const char *name, uint64_t size) noexcept;

// A new list (the caller frees the array, not the disks) of the disks of LIST, least free space first, then
// smallest disk first.
disk_entry **sort_disks_best_fit(disk_entry *const *list) noexcept;

// The arrays list of the pool's member disk whose degraded data arrays need the most space that still fits
// into SPACE sectors; NULL when none fits.
raid_entry **repair_template_arrays(const pool_entry *pool, int64_t space) noexcept;

// Joins the data disks that are missing from the root array md0 to it, and fixes md0's member count.
void repair_root_array(volume *vol) noexcept;

} // namespace kv
