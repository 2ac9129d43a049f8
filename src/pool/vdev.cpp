// SPDX-License-Identifier: LGPL-2.1-or-later
// Growing a pool by whole new arrays (vdevs) of chosen disks: the disks are grouped, each group becomes a new
// md array, and all new arrays join the pool's btrfs file system in one command.  A pool striped across its
// arrays (RAID 50/60) gets groups like its existing arrays, and its data profile is converted to striping
// across all of them afterwards.
#include "pool/vdev.hpp"

#include "common/names.hpp"
#include "pool/expand.hpp"
#include "pool/partition.hpp"
#include "storage/records.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace kv {
namespace {

constexpr const char fn[] = "vdev_expand";

struct NewArrays {
    raid_entry **list = nullptr;
    ~NewArrays() { free_raid_list(list); }
};

int refuse(int err) {
    closelog();
    errno = err;
    return -1;
}

} // namespace

int next_array_number(const pool_entry *pool) noexcept {
    int next = 0;
    for (raid_entry **r = pool ? pool->raids : nullptr; r && *r; ++r) {
        const char *dash = std::strrchr((*r)->name, '-');
        if (!dash || !dash[1])
            continue;
        char *end = nullptr;
        long n = std::strtol(dash + 1, &end, 10);
        if (*end == '\0' && n >= 0 && n < 1000000 && n + 1 > next)
            next = static_cast<int>(n + 1);
    }
    return next;
}

} // namespace kv

extern "C" {

int vdev_expand(pool_entry *pool, disk_entry **disks, int level) {
    if (!pool || !disks) {
        errno = EINVAL;
        return -1;
    }
    kv::open_expand_log();
    syslog(LOG_INFO, "Attempting vdev expansion\n");
    if (!kv::pool_is_healthy(pool)) {
        syslog(LOG_WARNING, "Pool %s is not OK to expand\n", pool->name);
        return kv::refuse(EBUSY);
    }
    if ((pool->flags & POOL_CRYPT) &&
        (!pool->key || !pool->key->path || !pool->key->path[0] || ::access(pool->key->path, R_OK) != 0)) {
        syslog(LOG_WARNING,
               "Vdev expansion on pool %s cannot proceed because the encryption key was not provided\n",
               pool->name);
        return kv::refuse(EOPNOTSUPP);
    }
    int64_t size = 0;
    int n = 0;
    for (disk_entry **d = disks; *d; ++d, ++n) {
        if (!disk_is_available(*d)) {
            syslog(LOG_INFO, "%s: Disk %s is not available\n", kv::fn, full_diskname(*d));
            return kv::refuse(EBUSY);
        }
        if (n == 0 || (*d)->free < size)
            size = (*d)->free;
        syslog(LOG_INFO, "%s: Disk %s is available\n", kv::fn, full_diskname(*d));
    }

    unsigned int lvl = level == 0 ? pool->level : static_cast<unsigned int>(level);
    bool striped = pool->flags & POOL_STRIPED;
    if (lvl == KV_LEVEL_JBOD || (lvl == KV_LEVEL_0 && n == 1)) {
        lvl = KV_LEVEL_1;
    } else if (lvl == KV_LEVEL_50) {
        lvl = KV_LEVEL_5;
        striped = true;
    } else if (lvl == KV_LEVEL_60) {
        lvl = KV_LEVEL_6;
        striped = true;
    }
    int g = n;
    if (striped) {
        size = 0;
        g = 0;
        for (raid_entry **r = pool->raids; r && *r; ++r) {
            if ((*r)->member_size > size)
                size = (*r)->member_size;
            if ((*r)->raid_disks > g)
                g = (*r)->raid_disks;
        }
        if (n < g) {
            syslog(LOG_INFO, "Number of disks (%d) does not match existing RAID groups (%d)\n", n, g);
            return kv::refuse(EINVAL);
        }
    }
    if (g == 0)
        g = 1;
    if ((lvl == KV_LEVEL_6 && g < 4) || (lvl == KV_LEVEL_10 && g < 2) || (lvl == KV_LEVEL_5 && g < 2)) {
        syslog(LOG_ERR, "%s: Available disk count does not match policy\n", kv::fn);
        return kv::refuse(EINVAL);
    }
    // The disks that will be used must hold a member each and have names fit for the commands, before the
    // first one is partitioned.
    const int used = n / g * g;
    for (int k = 0; k < used; ++k) {
        if (!kv::valid_disk_name(disks[k]->name))
            return kv::refuse(EINVAL);
        if (disks[k]->free < size) {
            syslog(LOG_INFO, "%s: Disk %s is available but too small [%lld < %lld]\n", kv::fn,
                   full_diskname(disks[k]), static_cast<long long>(disks[k]->free),
                   static_cast<long long>(size));
            return kv::refuse(ENOSPC);
        }
    }
    if (size < 1)
        return kv::refuse(ENOSPC);
    // Each disk once, every one present, the new arrays' names and the mount point fit for the commands.
    for (int k = 0; k < used; ++k) {
        for (int m = 0; m < k; ++m)
            if (disks[m] == disks[k] || std::strcmp(disks[m]->name, disks[k]->name) == 0) {
                syslog(LOG_INFO, "%s: Disk %s is given twice\n", kv::fn, disks[k]->name);
                return kv::refuse(EINVAL);
            }
    }
    for (int k = 0; k < used; ++k) {
        const std::string name = disks[k]->name;
        if (!kv::disk_present(name.c_str())) {
            syslog(LOG_INFO, "%s: Disk %s is not present\n", kv::fn, name.c_str());
            return kv::refuse(ENODEV);
        }
    }
    const int first_number = kv::next_array_number(pool);
    for (int k = 0, number = first_number; k + g <= n; k += g, ++number) {
        char name[sizeof(raid_entry::name)];
        int w = std::snprintf(name, sizeof name, "%s-%d", pool->name, number);
        if (w < 0 || static_cast<size_t>(w) >= sizeof name || !kv::valid_name(name))
            return kv::refuse(EINVAL);
    }
    if (!kv::valid_mount_path(pool->mount))
        return kv::refuse(EINVAL);

    kv::NewArrays arrays;
    int number = first_number;
    // The partitions of the group being built: taken back when its array is not made.
    auto take_back = [pool](disk_entry **group, int count) {
        for (int m = 0; m < count; ++m)
            kv::take_back_partition(pool->name, group[m]->name, group[m]->last_part);
    };
    auto arrays_stay = [pool](raid_entry **made, raid_entry *failed) {
        for (raid_entry **r = made; r && *r && *r != failed; ++r)
            syslog(LOG_WARNING, "Pool %s not expanded: array %s stays\n", pool->name, (*r)->name);
    };
    for (int k = 0; k + g <= n; k += g) {
        raid_entry *array = add_raid_entry(&arrays.list);
        if (!array)
            return kv::refuse(ENOMEM);
        // Fits: the name was tried for this number above.
        std::snprintf(array->name, sizeof array->name, "%s-%d", pool->name, number++);
        array->level = lvl;
        for (int m = k; m < k + g; ++m) {
            int p = prepare_disk(disks[m], size);
            if (p < 0) {
                int e = errno;
                take_back(disks + k, m - k);
                arrays_stay(arrays.list, array);
                closelog();
                errno = e;
                return -1;
            }
            disks[m]->last_part = p;
            add_disk_entry(disks[m], &array->disks);
        }
        if (int r = md_create_raid(array); r != 0) {
            take_back(disks + k, g);
            arrays_stay(arrays.list, array);
            closelog();
            return r;
        }
    }

    // Array creation and the swap step log under their own terms; the rest stays under the expansion's.
    kv::open_expand_log();
    int status = kv::btrfs_add_devices(pool, arrays.list, nullptr);
    if (status == 0 && striped)
        btrfs_convert(pool, 1);
    sync_md_root();
    optimize_swap(pool->vol, 0);
    closelog();
    return status;
}

} // extern "C"
