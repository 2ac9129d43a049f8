// Bringing degraded storage back to full redundancy: stray array members re-added, data disks put back into
// the root array, the swap array rebuilt, and one degraded data pool given a replacement disk that receives
// new member partitions for every array the pool lost a member of.
#include "pool/repair.hpp"

#include "common/names.hpp"
#include "kavari.h"
#include "pool/partition.hpp"
#include "pool/swap.hpp"
#include "storage/records.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <syslog.h>

namespace kv {
namespace {

constexpr const char fn_find[] = "find_available_disk";
constexpr const char fn_repair[] = "repair_pool";

// Sectors the disk's degraded data arrays need on a replacement disk.
int64_t degraded_need(const disk_entry *disk) {
    int64_t sum = 0;
    for (raid_entry **r = disk->raids; r && *r; ++r)
        if (!((*r)->flags & RAID_SYSTEM) && (*r)->state == KV_STATE_DEGRADED)
            sum += (*r)->member_size;
    return sum;
}

bool pool_mounted_at_root(const pool_entry *pool) {
    return std::strcmp(pool->mount, "/") == 0;
}

void log_available(const disk_entry *disk) {
    syslog(LOG_INFO, "%s: Disk %s is available\n", fn_find, full_diskname(disk));
}

void log_too_small(const disk_entry *disk, int64_t size) {
    syslog(LOG_INFO, "%s: Disk %s is available but too small [%lld < %lld]\n", fn_find, full_diskname(disk),
           static_cast<long long>(disk->free), static_cast<long long>(size));
}

struct ListOwner {
    disk_entry **list;
    ~ListOwner() { std::free(list); }
};

bool same_uuid(const raid_entry *a, const raid_entry *b) {
    return std::memcmp(a->uuid, b->uuid, sizeof a->uuid) == 0;
}

// Re-adds members found outside their degraded, idle array.  The number re-added.
int readd_stray_members(volume *vol) {
    int repaired = 0;
    for (raid_entry **a = vol->raids; a && *a; ++a) {
        raid_entry *array = *a;
        if (array->state != KV_STATE_DEGRADED || array->sync_action != KV_SYNC_IDLE)
            continue;
        for (raid_entry **s = vol->raids; *s; ++s) {
            if ((*s)->state != KV_STATE_INACTIVE || !same_uuid(array, *s))
                continue;
            syslog(LOG_INFO, "Attempting auto-repair of %s\n", array->name);
            if (!valid_name(array->dev_name) || !valid_name((*s)->dev_name))
                break;
            char cmd[256];
            std::snprintf(cmd, sizeof cmd, "/sbin/mdadm /dev/%s -a /dev/%s >%s 2>%s", array->dev_name,
                          (*s)->dev_name, "/dev/null", "/dev/null");
            if (run_cmd(cmd) != 0)
                break;
            ++repaired;
        }
    }
    return repaired;
}

// Adds new member partitions on DISK to every degraded data array of the template.  The status of the last
// step: 0, a negative prepare_disk result or a non-zero mdadm status.
int rebuild_onto(disk_entry *disk, raid_entry **arrays) {
    int status = 0;
    for (raid_entry **a = arrays; *a; ++a) {
        raid_entry *array = *a;
        if ((array->flags & RAID_SYSTEM) || array->state != KV_STATE_DEGRADED)
            continue;
        if (!valid_name(array->dev_name) || !valid_disk_name(disk->name)) {
            errno = EINVAL;
            return -1;
        }
        int part = prepare_disk(disk, array->member_size);
        if (part < 0) {
            syslog(LOG_INFO, "%s: prepare disk failed: %s\n", fn_repair, std::strerror(errno));
            return part;
        }
        disk->last_part = part;
        syslog(LOG_INFO, "%s: Adding disk %s for RAID %s...\n", fn_repair, full_diskname(disk), array->name);
        // The member's kernel name: sda3, or loop0p3 for a disk whose name ends in a digit.
        char cmd[256];
        std::snprintf(cmd, sizeof cmd, "mdadm -a /dev/%s /dev/%s", array->dev_name,
                      partition_name(disk->name, part).c_str());
        if ((status = run_cmd(cmd)) != 0) {
            syslog(LOG_INFO, "%s: Failed to add disk!\n", fn_repair);
            return status;
        }
        add_disk_entry(disk, &array->disks);
        std::snprintf(cmd, sizeof cmd, "mdadm /dev/%s -r failed", array->dev_name);
        run_cmd(cmd);
        sync_md_root();
    }
    return status;
}

} // namespace

disk_entry **sort_disks_best_fit(disk_entry *const *list) noexcept {
    disk_entry **copy = nullptr;
    for (size_t i = 0; list && list[i]; ++i)
        add_disk_entry(list[i], &copy);
    size_t n = list_count(copy);
    std::stable_sort(copy, copy + n, [](const disk_entry *a, const disk_entry *b) {
        return a->free != b->free ? a->free < b->free : a->sectors < b->sectors;
    });
    return copy;
}

disk_entry *find_available_disk(const pool_entry *pool, const char *name, uint64_t size) noexcept {
    if (!pool)
        return nullptr;
    syslog(LOG_INFO, "%s: Searching for disk to repair '%s'...\n", fn_find, pool->name);
    volume *vol = pool->vol;
    if (!vol || !vol->disks || !pool->chassis)
        return nullptr;
    const int64_t need = static_cast<int64_t>(size);

    if (name) {
        syslog(LOG_INFO, "%s: Checking specified disk %s...\n", fn_find, name);
        disk_entry *disk = find_disk_by_dev(vol->disks, name);
        if (!disk) {
            errno = ENOENT;
            return nullptr;
        }
        if (!disk_is_available(disk)) {
            errno = EBUSY;
            return nullptr;
        }
        if (disk->free >= need) {
            log_available(disk);
            return disk;
        }
        log_too_small(disk, need);
        errno = ENOSPC;
        return nullptr;
    }

    ListOwner spares{sort_disks_best_fit(vol->disks)};
    for (disk_entry **d = spares.list; d && *d; ++d) {
        if (!((*d)->flags & DISK_GLOBAL_SPARE))
            continue;
        syslog(LOG_INFO, "%s: Checking designated hot spare %s...\n", fn_find, full_diskname(*d));
        if ((*d)->free >= need) {
            log_available(*d);
            return *d;
        }
        log_too_small(*d, need);
    }

    for (chassis_entry **c = pool->chassis; *c; ++c) {
        ListOwner group{sort_disks_best_fit((*c)->disks)};
        for (disk_entry **d = group.list; d && *d; ++d) {
            syslog(LOG_INFO, "%s: Checking disk %s...\n", fn_find, full_diskname(*d));
            if (!disk_is_available(*d))
                continue;
            if ((*d)->free >= need) {
                log_available(*d);
                return *d;
            }
            log_too_small(*d, need);
        }
    }
    return nullptr;
}

raid_entry **repair_template_arrays(const pool_entry *pool, int64_t space) noexcept {
    const disk_entry *best = nullptr;
    int64_t best_need = 0;
    for (disk_entry **d = pool ? pool->disks : nullptr; d && *d; ++d) {
        int64_t need = degraded_need(*d);
        if (need > 0 && need <= space && need > best_need) {
            best = *d;
            best_need = need;
        }
    }
    return best ? best->raids : nullptr;
}

void repair_root_array(volume *vol) noexcept {
    for (pool_entry **p = vol->pools; p && *p; ++p)
        if (pool_mounted_at_root(*p)) {
            if ((*p)->state != KV_STATE_DEGRADED)
                return;
            break;
        }
    bool joined = false;
    for (disk_entry **d = vol->disks; d && *d; ++d) {
        bool in_root = false, has_data = false;
        for (pool_entry **p = (*d)->pools; p && *p; ++p) {
            if (((*p)->flags & POOL_SYSTEM) && pool_mounted_at_root(*p))
                in_root = true;
            else if (!((*p)->flags & POOL_SYSTEM) && (*p)->state <= KV_STATE_DEGRADED)
                has_data = true;
        }
        if (!in_root && has_data && join_md_root(*d) == 0)
            joined = true;
    }
    if (joined)
        sync_md_root();
}

} // namespace kv

extern "C" {

uint64_t get_required_repair_size(const pool_entry *pool) {
    if (!pool)
        return 0;
    if (pool->flags & POOL_SPLIT) {
        int64_t smallest = 0;
        for (disk_entry **d = pool->disks; d && *d; ++d) {
            int64_t need = kv::degraded_need(*d);
            if (need > 0 && (smallest == 0 || need < smallest))
                smallest = need;
        }
        return static_cast<uint64_t>(smallest);
    }
    int64_t sum = 0;
    for (raid_entry **r = pool->raids; r && *r; ++r)
        if ((*r)->state == KV_STATE_DEGRADED)
            sum += (*r)->member_size;
    return static_cast<uint64_t>(sum);
}

int repair_pool(volume *vol, const char *pool_name, const char *disk_name) {
    if (!vol || !vol->pools || !vol->disks) {
        errno = EINVAL;
        return -1;
    }
    openlog("kv-expand", LOG_PID, LOG_LOCAL1);

    int repaired = kv::readd_stray_members(vol);
    if (repaired > 0) {
        syslog(LOG_INFO, "Auto-repaired %d arrays\n", repaired);
        optimize_swap(vol, 0);
        errno = 0;
        return 0;
    }

    kv::repair_root_array(vol);
    if (kv::swap_needs_rebuild(vol) > 0) {
        syslog(LOG_INFO, "Found degraded swap\n");
        optimize_swap(vol, 1);
        // The swap step closes the log; the rest of the repair logs under the same identity.
        openlog("kv-expand", LOG_PID, LOG_LOCAL1);
    }

    pool_entry *target = nullptr;
    disk_entry *disk = nullptr;
    for (pool_entry **p = vol->pools; *p; ++p) {
        pool_entry *pool = *p;
        if ((pool->flags & POOL_SYSTEM) || !pool->raids || !pool->chassis ||
            pool->state != KV_STATE_DEGRADED || pool->sync_action != KV_SYNC_IDLE)
            continue;
        uint64_t size = get_required_repair_size(pool);
        if (pool_name && std::strcmp(pool_name, pool->name) == 0) {
            target = pool;
            disk = kv::find_available_disk(pool, disk_name, size);
            break;
        }
        if (!target || pool->size_kib > target->size_kib) {
            if (disk_entry *d = kv::find_available_disk(pool, disk_name, size)) {
                target = pool;
                disk = d;
            } else if (!target) {
                target = pool;
            }
        }
    }
    if (!target) {
        closelog();
        errno = 0;
        return 0;
    }
    if (!disk) {
        closelog();
        errno = ENODEV;
        return -1;
    }

    syslog(LOG_INFO, "%s: Trying to repair pool [%s]\n", kv::fn_repair, target->name);
    raid_entry **arrays = kv::repair_template_arrays(target, disk->free);
    if (!arrays) {
        syslog(LOG_WARNING, "%s: Could not find fit for %s\n", kv::fn_repair, disk->name);
        closelog();
        errno = ENOSPC;
        return -1;
    }
    int status = kv::rebuild_onto(disk, arrays);
    closelog();
    optimize_swap(vol, 0);
    return status;
}

} // extern "C"
