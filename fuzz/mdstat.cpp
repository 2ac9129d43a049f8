// SPDX-License-Identifier: LGPL-2.1-or-later
// /proc/mdstat: the resync progress of one array. The input's first line names the array, the rest is the
// text of /proc/mdstat.
#include "fuzz.hpp"
#include "storage/discovery.hpp"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto [dev, mdstat] = kvfuzz::first_line(kvfuzz::text(data, size));
    kv::MdstatProgress p = kv::parse_mdstat_progress(mdstat, dev);
    if (strnlen(p.action, sizeof p.action) == sizeof p.action)
        __builtin_trap(); // the action text must stay terminated
    raid_entry array{};
    array.level = 10;
    kv::apply_mdstat_progress(p, 1 << 20, &array);
    array.level = 5;
    kv::apply_mdstat_progress(p, 0, &array);
    return 0;
}
