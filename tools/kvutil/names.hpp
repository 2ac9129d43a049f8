// SPDX-License-Identifier: LGPL-2.1-or-later
// The names of the machine's objects for the bash completion (kvutil __names KIND).
#pragma once

#include "commands.hpp"

namespace kvutil {

// Prints the names of KIND (disks, pools, arrays, targets, backstores, configs, snapshots of the
// configuration or subvolume OF, interfaces), one a line; the exit status.
int print_names(const char *kind, const char *of);

} // namespace kvutil
