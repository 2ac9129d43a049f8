// SPDX-License-Identifier: LGPL-2.1-or-later
// Vdev expansion: the number the next new array of a pool is named with, reachable for tests.
#pragma once

#include "kavari.h"

namespace kv {

// One above the highest number after the last "-" in the names of the pool's arrays; 0 when none has one.
int next_array_number(const pool_entry *pool) noexcept;

} // namespace kv
