// SPDX-License-Identifier: LGPL-2.1-or-later
// `btrfs filesystem usage -b` of a pool with two arrays (one plain, one encrypted), and `btrfs filesystem
// show`.
#include "btrfs/tiers.hpp"
#include "fuzz.hpp"
#include "storage/usage.hpp"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view in = kvfuzz::text(data, size);
    raid_entry plain{}, encrypted{};
    strcpy(plain.name, "vol5-0");
    strcpy(plain.dev_name, "md127");
    strcpy(encrypted.name, "vol5-1");
    strcpy(encrypted.dev_name, "md126");
    encrypted.flags = RAID_CRYPT;
    raid_entry *raids[] = {&plain, &encrypted, nullptr};
    pool_entry pool{};
    strcpy(pool.name, "vol5");
    pool.raids = raids;
    plain.pool = encrypted.pool = &pool;
    kv::parse_btrfs_usage(in, &pool);
    (void)kv::btrfs::show_has_free_chunks(in);
    return 0;
}
