// SPDX-License-Identifier: LGPL-2.1-or-later
// The steps of targets, portal groups, portals and LUNs that access control and teardown reuse.  They take
// names already checked (tree.hpp) and any tag the tree holds, tpgt_0 included, which a caller cannot make
// but teardown must still remove.
#pragma once

#include <string>

namespace kv::lio {

// Writes "%d" of the value to the group's enable file.
int set_group_enabled(const char *target, int tag, int value);
// Removes every portal of the group; the combined results (non-zero for an entry that is no portal name).
int remove_portals(const char *target, int tag);
// Removes the LUN's links to storage objects and then the LUN; the combined results.
int remove_lun(const char *target, int tag, int lun);
// remove_lun for every LUN of the group; non-zero when one could not be removed.
int remove_luns(const char *target, int tag);

} // namespace kv::lio
