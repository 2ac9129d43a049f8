// SPDX-License-Identifier: LGPL-2.1-or-later
// Bringing degraded storage back to full redundancy: stray array members re-added, data disks put back into
// the root array, the swap array rebuilt, and one degraded data pool given a replacement disk that receives
// new member partitions for every array the pool lost a member of.
#include "pool/repair.hpp"

#include "common/exec.hpp"
#include "common/files.hpp"
#include "common/handle.hpp"
#include "common/names.hpp"
#include "kavari.h"
#include "pool/partition.hpp"
#include "pool/swap.hpp"
#include "storage/records.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <syslog.h>

namespace kv {
namespace {

constexpr const char fn_find[] = "find_available_disk";
constexpr const char fn_repair[] = "repair_pool";

bool in_pool(const pool_entry *pool, const raid_entry *array) {
    for (raid_entry **r = pool->raids; r && *r; ++r)
        if (*r == array)
            return true;
    return false;
}

// An array of the pool that lost a member: a replacement disk gets a partition for it. Only the pool's own
// arrays count: the root array of the same disks recovers on its own, and while it does it reads as
// degraded (with its label not yet readable it is not even known as the root array).
bool needs_member(const pool_entry *pool, const raid_entry *array) {
    return !(array->flags & RAID_SYSTEM) && array->state == KV_STATE_DEGRADED && in_pool(pool, array);
}

// Sectors the disk's degraded arrays of the pool need on a replacement disk.
int64_t degraded_need(const pool_entry *pool, const disk_entry *disk) {
    int64_t sum = 0;
    for (raid_entry **r = disk->raids; r && *r; ++r)
        if (needs_member(pool, *r))
            sum += (*r)->member_size;
    return sum;
}

// The block device is held by a mount, an array, a mapping or an exclusive opener. A device without a node,
// or one the kernel no longer knows, is held by nothing.
bool node_held(const std::string &path) {
    return dev_is_busy(path.c_str()) != 0 && errno != ENOENT && errno != ENXIO;
}

// What holds the disk or one of its partitions, other than the root and swap arrays holding the disk's own
// members of them (partitions 1 and 2): the name of that disk or partition, empty when nothing does. A
// replacement disk that is held anywhere is not repartitioned under its user.
std::string held_part(const disk_entry *disk) {
    std::string name = disk->name;
    if (swap_holder_state(disk->name, nullptr, "") == 1)
        return name;
    const std::string dir = "/sys/block/" + name;
    bool own_members = false;
    if (Dir d{::opendir(dir.c_str())}) {
        while (dirent *e = ::readdir(d.get())) {
            if (e->d_name[0] == '.' || !is_partition_of(e->d_name, disk->name))
                continue;
            int64_t n = read_int64(dir + "/" + e->d_name + "/partition").value_or(0);
            const char *own = n == 1 ? "md0" : n == 2 ? "md1" : "";
            int held = swap_holder_state(disk->name, e->d_name, own);
            if (held == 2) {
                own_members = true;
                continue;
            }
            if (held == 1 || node_held(std::string("/dev/") + e->d_name))
                return e->d_name;
        }
    }
    // A held partition makes the whole disk refuse an exclusive open too: only a disk whose partitions are
    // all free tells by that open whether something holds the disk itself.
    if (!own_members && node_held("/dev/" + name))
        return name;
    return {};
}

// A disk that may take the pool's new members: free for a pool (no data pool, not the hot spare, unless
// SPARE_OK) and held by nothing.
bool usable(const disk_entry *disk, bool spare_ok) {
    if (!spare_ok && !disk_is_available(disk))
        return false;
    std::string held = held_part(disk);
    if (held.empty())
        return true;
    syslog(LOG_INFO, "%s: Disk %s is busy: %s is in use\n", "find_available_disk", full_diskname(disk),
           held.c_str());
    return false;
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
            // No shell needed: the program runs with its arguments, the log shows the command line.
            const std::string md = std::string("/dev/") + array->dev_name;
            const std::string member = std::string("/dev/") + (*s)->dev_name;
            const std::string text = "/sbin/mdadm " + md + " -a " + member + " >/dev/null 2>/dev/null";
            if (run_logged(text.c_str(), "/sbin/mdadm", {md.c_str(), "-a", member.c_str()}, true) != 0)
                break;
            ++repaired;
        }
    }
    return repaired;
}

// Members outside their degraded, idle array, without re-adding them.
int stray_members(const volume *vol) {
    int n = 0;
    for (raid_entry **a = vol->raids; a && *a; ++a)
        if ((*a)->state == KV_STATE_DEGRADED && (*a)->sync_action == KV_SYNC_IDLE)
            for (raid_entry **s = vol->raids; *s; ++s)
                if ((*s)->state == KV_STATE_INACTIVE && same_uuid(*a, *s))
                    ++n;
    return n;
}

// Whether the new member partitions fit on the disk one behind the other, each at the next 8-aligned
// sector, as prepare_disk lays them out, with the end of the disk kept for the backup partition table.
bool layout_fits(const disk_entry *disk, const pool_entry *pool, raid_entry *const *arrays) {
    const bool large = disk->flags & DISK_4K;
    const int64_t reserve = large ? 48 : 34;
    int64_t free = disk->free;
    for (raid_entry *const *a = arrays; *a; ++a) {
        if (!needs_member(pool, *a))
            continue;
        int64_t start = (disk->sectors - reserve - free + 7) / 8 * 8;
        int64_t end = start + (*a)->member_size - 1;
        if ((*a)->member_size < 1 || end > disk->sectors - reserve - 1)
            return false;
        free = large ? (disk->sectors - end - 49) / 8 * 8 : disk->sectors - end - 35;
    }
    return true;
}

// What a repair will rebuild, chosen before anything changes.
struct Plan {
    pool_entry *pool = nullptr;
    disk_entry *disk = nullptr;
    raid_entry **arrays = nullptr; // the template: a member disk's arrays list
};

// Logs why the repair is refused; the call then changes nothing.  -1 with errno ERR.
int refuse(int err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int refuse(int err, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsyslog(LOG_WARNING, fmt, ap);
    va_end(ap);
    closelog();
    errno = err;
    return -1;
}

// Chooses the pool, the replacement disk and the template, and checks all that decides whether the rebuild
// can be done: a refusal here is made before the first change.  0 with the plan (no pool: nothing to
// repair), or the refusal's -1 with errno.
int plan_repair(volume *vol, const char *pool_name, const char *disk_name, Plan *plan) {
    pool_entry *target = nullptr;
    disk_entry *disk = nullptr;
    int disk_err = 0;
    for (pool_entry **p = vol->pools; *p; ++p) {
        pool_entry *pool = *p;
        if ((pool->flags & POOL_SYSTEM) || !pool->raids || !pool->chassis ||
            pool->state != KV_STATE_DEGRADED || pool->sync_action != KV_SYNC_IDLE)
            continue;
        uint64_t size = get_required_repair_size(pool);
        if (pool_name && std::strcmp(pool_name, pool->name) == 0) {
            target = pool;
            errno = 0;
            disk = find_available_disk(pool, disk_name, size);
            disk_err = errno;
            break;
        }
        if (!target || pool->size_kib > target->size_kib) {
            errno = 0;
            if (disk_entry *d = find_available_disk(pool, disk_name, size)) {
                target = pool;
                disk = d;
            } else if (!target) {
                target = pool;
                disk_err = errno;
            }
        }
    }
    if (!target)
        return 0;
    if (!disk) {
        // A named disk is refused for its own reason: not there, in use or busy, or too small.
        if (disk_name && (disk_err == ENOENT || disk_err == EBUSY || disk_err == ENOSPC))
            return refuse(disk_err, "%s: Disk %s cannot repair pool [%s]: %s\n", fn_repair, disk_name,
                          target->name, std::strerror(disk_err));
        return refuse(ENODEV, "%s: No disk to repair pool [%s]\n", fn_repair, target->name);
    }

    syslog(LOG_INFO, "%s: Trying to repair pool [%s]\n", fn_repair, target->name);
    raid_entry **arrays = repair_template_arrays(target, disk->free);
    if (!arrays)
        return refuse(ENOSPC, "%s: Could not find fit for %s\n", fn_repair, disk->name);
    if (!valid_disk_name(disk->name))
        return refuse(EINVAL, "%s: Disk name %s cannot be used in a command\n", fn_repair, disk->name);
    for (raid_entry **a = arrays; *a; ++a)
        if (needs_member(target, *a) && !valid_name((*a)->dev_name))
            return refuse(EINVAL, "%s: Array name %s cannot be used in a command\n", fn_repair,
                          (*a)->dev_name);
    if (!layout_fits(disk, target, arrays))
        return refuse(ENOSPC, "%s: The member partitions of pool [%s] do not fit on %s\n", fn_repair,
                      target->name, disk->name);
    plan->pool = target;
    plan->disk = disk;
    plan->arrays = arrays;
    return 0;
}

// Adds new member partitions on DISK to every array of the template that the pool needs a member for.  The
// status of the last step: 0, a negative prepare_disk result or a non-zero mdadm status.
int rebuild_onto(const pool_entry *pool, disk_entry *disk, raid_entry **arrays) {
    int status = 0;
    for (raid_entry **a = arrays; *a; ++a) {
        raid_entry *array = *a;
        if (!needs_member(pool, array))
            continue;
        int part = prepare_disk(disk, array->member_size);
        if (part < 0) {
            syslog(LOG_INFO, "%s: prepare disk failed: %s\n", fn_repair, std::strerror(errno));
            return part;
        }
        disk->last_part = part;
        syslog(LOG_INFO, "%s: Adding disk %s for RAID %s...\n", fn_repair, full_diskname(disk), array->name);
        // The member's kernel name: sda3, or loop0p3 for a disk whose name ends in a digit.
        const std::string md = std::string("/dev/") + array->dev_name;
        const std::string member = "/dev/" + partition_name(disk->name, part);
        if ((status = run_logged(("mdadm -a " + md + " " + member).c_str(), "mdadm",
                                 {"-a", md.c_str(), member.c_str()})) != 0) {
            syslog(LOG_INFO, "%s: Failed to add disk!\n", fn_repair);
            return status;
        }
        add_disk_entry(disk, &array->disks);
        run_logged(("mdadm " + md + " -r failed").c_str(), "mdadm", {md.c_str(), "-r", "failed"});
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
        if (!usable(disk, false)) {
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
        if (!usable(*d, true))
            continue;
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
            if (!usable(*d, false))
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
        int64_t need = degraded_need(pool, *d);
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
            int64_t need = kv::degraded_need(pool, *d);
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

    // A named disk is the caller's choice of replacement: members outside their arrays (a member failed and
    // removed on purpose keeps its superblock) are not taken back instead of it.
    if (!disk_name) {
        int repaired = kv::readd_stray_members(vol);
        if (repaired > 0) {
            syslog(LOG_INFO, "Auto-repaired %d arrays\n", repaired);
            optimize_swap(vol, 0);
            errno = 0;
            return 0;
        }
    } else if (int strays = kv::stray_members(vol); strays > 0) {
        syslog(LOG_INFO, "%s: Disk %s was named: %d members outside their arrays are not re-added\n",
               kv::fn_repair, disk_name, strays);
    }

    // Everything that decides the rebuild is checked before the root and swap arrays are touched.
    kv::Plan plan;
    if (kv::plan_repair(vol, pool_name, disk_name, &plan) != 0)
        return -1;

    kv::repair_root_array(vol);
    if (kv::swap_needs_rebuild(vol) > 0) {
        syslog(LOG_INFO, "Found degraded swap\n");
        optimize_swap(vol, 1);
        // The swap step closes the log; the rest of the repair logs under the same identity.
        openlog("kv-expand", LOG_PID, LOG_LOCAL1);
    }
    if (!plan.pool) {
        closelog();
        errno = 0;
        return 0;
    }
    int status = kv::rebuild_onto(plan.pool, plan.disk, plan.arrays);
    closelog();
    optimize_swap(vol, 0);
    return status;
}

} // extern "C"
