// SPDX-License-Identifier: LGPL-2.1-or-later
// The swap array md1: whether it needs a rebuild, and who holds a candidate partition.
#pragma once

#include "kavari.h"

namespace kv {

// 1 when the swap array is not active or not healthy, 0 when it is, -1 when the volume has no pool list.
int swap_needs_rebuild(const volume *vol) noexcept;

// Who holds the partition (or, with a NULL partition, the disk): 2 only HOLDER, 1 something else, 0 nothing,
// -1 when its holders cannot be listed.
int swap_holder_state(const char *disk, const char *partition, const char *holder) noexcept;

} // namespace kv
