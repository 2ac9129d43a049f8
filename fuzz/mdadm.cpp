// SPDX-License-Identifier: LGPL-2.1-or-later
// `mdadm --examine` of one member, and the md texts read beside it: array labels, UUIDs, md sysfs words.
#include "fuzz.hpp"
#include "storage/discovery.hpp"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view in = kvfuzz::text(data, size);
    raid_entry array{};
    kv::parse_mdadm_examine(in, "sda3", &array);
    if (strnlen(array.name, sizeof array.name) == sizeof array.name ||
        strnlen(array.dev_name, sizeof array.dev_name) == sizeof array.dev_name)
        __builtin_trap();

    auto [line, rest] = kvfuzz::first_line(in);
    uint32_t host = 0;
    char name[48];
    memset(name, 'x', sizeof name);
    if (kv::parse_md_label(line, &host, name) && strnlen(name, sizeof name) == sizeof name)
        __builtin_trap();
    (void)kv::label_host_id(line);
    uint16_t uuid[8];
    kv::parse_uuid(line, uuid);
    unsigned sync = kv::sync_action_code(rest);
    (void)kv::md_member_state(line, sync);
    (void)kv::md_level_code(rest);
    return 0;
}
