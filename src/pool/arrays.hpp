// SPDX-License-Identifier: LGPL-2.1-or-later
// What array creation shares with the pool steps built on it.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// The kernel command line asks for new arrays to be taken as in sync (" skip_init"): no initial resync.
bool skip_init_requested() noexcept;

} // namespace kv
