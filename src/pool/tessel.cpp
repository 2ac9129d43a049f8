// SPDX-License-Identifier: LGPL-2.1-or-later
// Tiered expansion: where some members of an array have free space at their ends, that space becomes a new
// md array of one common member size, added to the pool's btrfs file system (the pool then spans tiers of
// arrays).  When no pool can grow that way, a new pool is made on an expansion chassis whose disks are all
// free, and announced to the daemon.
#include "pool/tessel.hpp"

#include "common/names.hpp"
#include "common/strings.hpp"
#include "pool/expand.hpp"
#include "pool/partition.hpp"
#include "storage/records.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <syslog.h>
#include <utility>
#include <vector>

namespace kv {
namespace {

struct DiskList {
    disk_entry **list = nullptr;
    ~DiskList() { std::free(list); }
};

// The data partition a member gets: its free space once aligned and reserved like a disk of large sectors.
void as_new_member(disk_entry *disk) {
    if (!(disk->flags & DISK_4K)) {
        disk->flags |= DISK_4K;
        disk->free = (disk->free - 14) & ~int64_t{7};
    }
}

// Whether a partition of SIZE sectors fits behind the disk's last partition, as prepare_disk places it.
bool partition_fits(const disk_entry *disk, int64_t size) {
    const int64_t reserve = (disk->flags & DISK_4K) ? 48 : 34;
    const int64_t aligned = (disk->sectors - reserve - disk->free + 7) / 8 * 8;
    return size >= 1 && aligned + size - 1 <= disk->sectors;
}

// Walks the preparation of the concatenation disks on copies of the records: every disk present, with a
// name for commands, and room for its partition.  "" when the preparation can be made, else why not (errno
// set).  Nothing is changed.
std::string concat_refusal(const pool_entry *pool) {
    std::map<const disk_entry *, disk_entry> seen;
    auto record = [&seen](const disk_entry *d) -> disk_entry & {
        auto it = seen.find(d);
        return it != seen.end() ? it->second : seen.emplace(d, *d).first->second;
    };
    for (raid_entry **a = pool->raids; *a; ++a) {
        int64_t g = 0;
        for (disk_entry **d = (*a)->disks; d && *d; ++d) {
            disk_entry &r = record(*d);
            if (member_expandable_space(*a, &r) == 0)
                continue;
            as_new_member(&r);
            if (g == 0 || r.free < g)
                g = r.free;
        }
        for (disk_entry **d = (*a)->disks; d && *d; ++d) {
            disk_entry &r = record(*d);
            if (member_expandable_space(*a, &r) == 0)
                continue;
            const std::string name = r.name;
            if (!valid_disk_name(r.name)) {
                errno = EINVAL;
                return "a member disk name is not a kernel disk name";
            }
            if (!disk_present(r.name)) {
                errno = ENODEV;
                return "disk " + name + " is not present";
            }
            if (!partition_fits(&r, g)) {
                errno = ENOSPC;
                return "disk " + name + " has no room for a partition of " + std::to_string(g) + " sectors";
            }
            // As prepare_disk leaves it: its free space behind the new partition, which is in no array yet.
            const int64_t aligned = (r.sectors - 48 - r.free + 7) / 8 * 8;
            const int64_t left = (r.sectors - (aligned + g - 1) - 49) / 8 * 8;
            r.free = left < 0 ? 0 : left;
            r.last_part = INT32_MAX;
        }
    }
    return "";
}

// Removes the partitions made for a new array that is not made.
void undo_concat_partitions(const pool_entry *pool, const std::vector<std::pair<disk_entry *, int>> &made) {
    for (const auto &[disk, part] : made)
        take_back_partition(pool->name, disk->name, part);
}

// Prepares the members of every array of the pool that have expandable space, each array's at the smallest
// space among them.  0, or -1 when a disk cannot be prepared; MADE holds the partitions made, in order.
int prepare_concat_disks(pool_entry *pool, disk_entry ***prepared,
                         std::vector<std::pair<disk_entry *, int>> &made) {
    for (raid_entry **a = pool->raids; *a; ++a) {
        raid_entry *array = *a;
        int64_t g = 0;
        for (disk_entry **d = array->disks; d && *d; ++d) {
            disk_entry *disk = *d;
            if (member_expandable_space(array, disk) == 0)
                continue;
            // The new partition is aligned and reserved like one of large sectors, once per disk.
            as_new_member(disk);
            if (g == 0 || disk->free < g)
                g = disk->free;
        }
        for (disk_entry **d = array->disks; d && *d; ++d) {
            disk_entry *disk = *d;
            if (member_expandable_space(array, disk) == 0)
                continue;
            syslog(LOG_INFO, "Preparing disk %s...\n", full_diskname(disk));
            int part = prepare_disk(disk, g);
            if (part < 0) {
                syslog(LOG_INFO, "prepare_disk failed: %s\n", std::strerror(errno));
                return -1;
            }
            disk->last_part = part;
            made.emplace_back(disk, part);
            add_disk_entry(disk, prepared);
            syslog(LOG_INFO, "%s available\n", disk->name);
        }
    }
    return 0;
}

} // namespace

int concat_disks_needed(unsigned int level) noexcept {
    switch (level) {
    case KV_LEVEL_1:
    case KV_LEVEL_5:
        return 2;
    case KV_LEVEL_6:
        return 4;
    default:
        return 0;
    }
}

int raid_expandable_by_concat(const pool_entry *pool) noexcept {
    if (!pool || !pool->raids || !pool_single_chassis(pool))
        return 0;
    for (raid_entry **r = pool->raids; *r; ++r) {
        int j = 0;
        for (disk_entry **d = (*r)->disks; d && *d; ++d)
            if (member_expandable_space(*r, *d) != 0)
                ++j;
        int k = concat_disks_needed((*r)->level);
        if (j >= k) {
            syslog(LOG_INFO, "Found pool %s, RAID %s to be expandable (using concatenation)\n", pool->name,
                   (*r)->name);
            return j;
        }
        syslog(LOG_INFO, "No enough disks for %s to expand [need %d, have %d]\n", (*r)->name, k, j);
    }
    return 0;
}

int count_available_disks(const chassis_entry *group) noexcept {
    if (!group || !group->disks)
        return 0;
    int n = 0;
    for (disk_entry **d = group->disks; *d; ++d, ++n)
        if (!disk_is_available(*d))
            return 0;
    return n;
}

int new_chassis_pool_name(const chassis_entry *group, pool_entry *pool, size_t size) noexcept {
    if (!group || !group->vol || !pool || size == 0)
        return -1;
    const volume *vol = group->vol;
    if (vol->pools && vol->pools[0]) {
        int n = 1;
        char name[32];
        if (!format_to(name, sizeof name, "xpn%d", n))
            return -1;
        for (pool_entry **p = vol->pools; *p;) {
            if (std::strcmp((*p)->name, name) == 0) {
                if (!format_to(name, sizeof name, "xpn%d", ++n))
                    return -1;
                p = vol->pools;
                continue;
            }
            ++p;
        }
        strncpyt(pool->name, name, size);
        return 0;
    }
    if (group->chassis != 0)
        return -1;
    strncpyt(pool->name, "data", size);
    return 0;
}

int create_chassis_pool(volume *vol) noexcept {
    if (!vol || !vol->chassis)
        return -1;
    chassis_entry *group = nullptr;
    int c = 0;
    for (chassis_entry **g = vol->chassis; *g; ++g)
        if ((*g)->chassis != 0 && (c = count_available_disks(*g)) > 0) {
            group = *g;
            break;
        }
    if (!group)
        return 0;
    auto *pool = static_cast<pool_entry *>(std::calloc(1, sizeof(pool_entry)));
    if (!pool) {
        errno = ENOMEM;
        return -1;
    }
    if (new_chassis_pool_name(group, pool, sizeof pool->name) != 0) {
        std::free(pool);
        return -1;
    }
    pool->level = c >= 6 ? KV_LEVEL_6 : c < 3 ? KV_LEVEL_1 : KV_LEVEL_5;
    pool->disks = group->disks;
    pool->flags |= POOL_DATASUM;
    int r = create_pool(pool);
    if (r == 0) {
        char event[256];
        if (format_to(event, sizeof event,
                      "<xs:add-s resource-type=\"Volume\"><VolumeEvent EventName=\"NewVolume\" "
                      "DevName=\"%s\"/></xs:add-s>",
                      pool->name))
            event_push("kv-expand", "kavarid", event, 0, 0);
    }
    // The disks list is the group's own; pool creation has released the arrays it made.
    std::free(pool);
    return r;
}

int btrfs_add_devices(pool_entry *pool, raid_entry *const *arrays, disk_entry *const *disks) noexcept {
    if (!pool || !valid_mount_path(pool->mount)) {
        errno = EINVAL;
        return -1;
    }
    char cmd[4096];
    size_t pos = 0;
    cmd[0] = '\0';
    // Debian keeps btrfs in /bin only: there is no /sbin/btrfs to run.
    bool fits = strcatf(cmd, &pos, sizeof cmd, "/bin/btrfs device add -K") >= 0;
    const bool crypt = pool->flags & POOL_CRYPT;
    if (arrays) {
        // The whole line is made before the first array is opened: a refusal leaves no mapping behind.
        for (raid_entry *const *a = arrays; *a && fits; ++a) {
            raid_entry *array = *a;
            if (!valid_name(array->name)) {
                errno = EINVAL;
                return -1;
            }
            if (crypt && !pool->key) {
                syslog(LOG_INFO, "Missing encryption key for %s\n", pool->name);
                errno = EINVAL;
                return -1;
            }
            fits =
                strcatf(cmd, &pos, sizeof cmd, crypt ? " /dev/mapper/%s" : " /dev/md/%s", array->name) >= 0;
        }
    } else if (disks) {
        for (disk_entry *const *d = disks; *d && fits; ++d) {
            if (!valid_disk_name((*d)->name)) {
                errno = EINVAL;
                return -1;
            }
            syslog(LOG_INFO, "Adding disk %s to pool\n", (*d)->name);
            fits = strcatf(cmd, &pos, sizeof cmd, " /dev/%s", (*d)->name) >= 0;
            if (fits && (*d)->last_part != 0)
                fits = strcatf(cmd, &pos, sizeof cmd, "%d", (*d)->last_part) >= 0;
        }
    } else {
        syslog(LOG_INFO, "No child devices specified to expand btrfs pool\n");
        errno = EINVAL;
        return -1;
    }
    if (fits)
        fits = strcatf(cmd, &pos, sizeof cmd, " %s", pool->mount) >= 0;
    // A command cut short would add fewer devices than asked.
    if (!fits || pos >= sizeof cmd) {
        errno = E2BIG;
        return -1;
    }
    for (raid_entry *const *a = arrays; a && *a; ++a) {
        raid_entry *array = *a;
        if (crypt) {
            char device[128];
            if (!format_to(device, sizeof device, "/dev/md/%s", array->name)) {
                errno = ENAMETOOLONG;
                return -1;
            }
            if (int r = create_dm_crypt(device, array->name, pool->key); r != 0)
                return r;
            syslog(LOG_INFO, "Adding dm-crypt %s to pool\n", array->name);
        } else {
            syslog(LOG_INFO, "Adding MD array %s to pool\n", array->name);
        }
    }
    return run_cmd(cmd);
}

} // namespace kv

extern "C" {

int tessel_expand(volume *vol) {
    kv::open_expand_log();
    syslog(LOG_INFO, "Trying tessel-expand (tiered expansion)\n");
    if (!vol) {
        errno = EINVAL;
        return -1;
    }
    pool_entry *target = nullptr;
    int n = 0;
    for (pool_entry **p = vol->pools; p && *p; ++p) {
        pool_entry *pool = *p;
        if (pool->flags & POOL_CRYPT) {
            syslog(LOG_INFO, "Skipping Tessel auto-expansion on encrypted pool %s\n", pool->name);
            continue;
        }
        if (!kv::pool_is_idle(pool))
            continue;
        syslog(LOG_INFO, "Considering Tessel auto-expansion for %s\n", pool->name);
        n = kv::raid_expandable_by_concat(pool);
        syslog(LOG_INFO, "%d disks expandable in %s\n", n, pool->name);
        if (n > 0) {
            target = pool;
            break;
        }
    }
    if (!target)
        return kv::create_chassis_pool(vol);

    // The new array's name and the mount point go into commands: both are checked before any partition is
    // made.
    raid_entry array{};
    int w =
        std::snprintf(array.name, sizeof array.name, "%s-%zu", target->name, kv::list_count(target->raids));
    if (w < 0 || static_cast<size_t>(w) >= sizeof array.name) {
        errno = EINVAL;
        return -1;
    }
    array.level = KV_LEVEL_1;
    if (target->level == KV_LEVEL_5 && n > 2)
        array.level = KV_LEVEL_5;
    else if (target->level == KV_LEVEL_6 && n > 3)
        array.level = KV_LEVEL_6;
    if (!kv::valid_name(array.name) || !kv::valid_mount_path(target->mount)) {
        errno = EINVAL;
        return -1;
    }
    try {
        if (std::string why = kv::concat_refusal(target); !why.empty()) {
            int e = errno;
            syslog(LOG_ERR, "Cannot expand pool %s by concatenation: %s\n", target->name, why.c_str());
            errno = e;
            return -1;
        }
        kv::DiskList prepared;
        std::vector<std::pair<disk_entry *, int>> made;
        if (kv::prepare_concat_disks(target, &prepared.list, made) != 0) {
            int e = errno;
            kv::undo_concat_partitions(target, made);
            errno = e;
            return -1;
        }
        array.disks = prepared.list;
        if (int r = md_create_raid(&array); r != 0) {
            kv::undo_concat_partitions(target, made);
            return r;
        }
        raid_entry *added[] = {&array, nullptr};
        int r = kv::btrfs_add_devices(target, added, nullptr);
        if (r != 0)
            syslog(LOG_WARNING, "Pool %s not expanded: array %s stays\n", target->name, array.name);
        closelog();
        return r;
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

} // extern "C"
