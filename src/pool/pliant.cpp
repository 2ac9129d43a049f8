// SPDX-License-Identifier: LGPL-2.1-or-later
// Manual growth of a pool (the user's choice, not the automatic policy): chosen disks join the arrays that
// suit them best and the arrays are reshaped to their new member counts, or one chosen disk per array adds a
// level of redundancy (RAID 0 -> 5, RAID 5 -> 6, a one-disk RAID 1 gets its mirror).  Every check is made
// before the first disk is partitioned; all array changes go into one spool that runs after the root and swap
// arrays are brought in step.
#include "pool/pliant.hpp"

#include "common/names.hpp"
#include "pool/expand.hpp"
#include "pool/partition.hpp"
#include "storage/records.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <syslog.h>
#include <utility>
#include <vector>

namespace kv {
namespace {

// Drops the marks this call put on the pool's arrays.
struct ClearMarks {
    const pool_entry *pool;
    ~ClearMarks() {
        for (raid_entry **r = pool->raids; r && *r; ++r)
            (*r)->flags &= ~(RAID_TAKEN | RAID_RESHAPE);
    }
};

int fail(int err, int result = -1) {
    errno = err;
    return result;
}

// Every chosen disk is free for the pool; logs the first that is not.
bool disks_available(const char *fn, disk_entry *const *disks) {
    for (disk_entry *const *d = disks; *d; ++d)
        if (!disk_is_available(*d)) {
            syslog(LOG_INFO, "%s: Disk %s is not available\n", fn, full_diskname(*d));
            return false;
        }
    return true;
}

// Names that go into the spool.
bool shell_safe(const pool_entry *pool, disk_entry *const *disks) {
    for (raid_entry **r = pool->raids; *r; ++r)
        if (!valid_name((*r)->dev_name) || !valid_name((*r)->name))
            return false;
    for (disk_entry *const *d = disks; *d; ++d)
        if (!valid_disk_name((*d)->name))
            return false;
    return true;
}

// Each chosen disk once; logs the first that is given again.
bool disks_once(const char *fn, disk_entry *const *disks) {
    for (disk_entry *const *d = disks; *d; ++d)
        for (disk_entry *const *e = disks; e != d; ++e)
            if (*e == *d || std::strcmp((*e)->name, (*d)->name) == 0) {
                syslog(LOG_INFO, "%s: Disk %s is given twice\n", fn, (*d)->name);
                errno = EINVAL;
                return false;
            }
    return true;
}

// Every chosen disk present; logs the first that is not.
bool disks_present(const char *fn, disk_entry *const *disks) {
    for (disk_entry *const *d = disks; *d; ++d)
        if (!disk_present((*d)->name)) {
            syslog(LOG_INFO, "%s: Disk %s is not present\n", fn, (*d)->name);
            errno = ENODEV;
            return false;
        }
    return true;
}

// The arrays' fields an extension changes while it chooses, put back as they were when the object goes.
struct SavedArrays {
    struct Fields {
        raid_entry *array;
        uint32_t flags, level;
        int32_t raid_disks;
    };
    std::vector<Fields> saved;
    explicit SavedArrays(const pool_entry *pool) {
        for (raid_entry **r = pool->raids; r && *r; ++r)
            saved.push_back({*r, (*r)->flags, (*r)->level, (*r)->raid_disks});
    }
    ~SavedArrays() {
        for (const Fields &f : saved) {
            f.array->flags = f.flags;
            f.array->level = f.level;
            f.array->raid_disks = f.raid_disks;
        }
    }
};

// What a choice of an array for a disk does to the records: a RAID 1 that grows becomes RAID 5, it takes a
// member more, and it is closed once it reaches the cap.
void take_member(raid_entry *a, int cap) {
    if (a->level == KV_LEVEL_1)
        a->level = KV_LEVEL_5;
    a->flags |= RAID_RESHAPE;
    ++a->raid_disks;
    if (cap && a->raid_disks >= cap)
        a->flags |= RAID_TAKEN;
}

// The partitions made so far, taken back when a later disk cannot be prepared.
void take_back(const pool_entry *pool, const std::vector<std::pair<disk_entry *, int>> &made) {
    for (const auto &[disk, part] : made)
        take_back_partition(pool->name, disk->name, part);
}

int run_reshape(pool_entry *pool, spool *sp, char *out) {
    sync_md_root();
    optimize_swap(pool->vol, 0);
    // The swap step closes the log; the reshape's outcome is logged under the same identity.
    open_expand_log();
    int status = exec_spool(sp);
    if (status != 0) {
        syslog(LOG_ERR, "Reshape failed!");
        syslog(LOG_DEBUG, "output: %s", syslog_sterilize(out));
    }
    return status;
}

} // namespace

bool level_is_extendable(unsigned int level) noexcept {
    return level == KV_LEVEL_5 || level == KV_LEVEL_10 || level == KV_LEVEL_1 || level == KV_LEVEL_6;
}

int disk_type_preference(const raid_entry *A, const raid_entry *B, const disk_entry *disk) noexcept {
    const unsigned a = A->disk_type, b = B->disk_type, c = disk->type;
    if (a == b)
        return 0;
    if (b == c)
        return 1;
    if (a == c)
        return -1;
    if (a < c && b < c)
        return b > a ? 1 : -1;
    if (a > c && b < a)
        return 1;
    if (a > c && b > a)
        return -1;
    return 0;
}

raid_entry *pick_extend_array(const pool_entry *pool, const disk_entry *disk) noexcept {
    if (!pool || !disk)
        return nullptr;
    raid_entry *choice = nullptr;
    for (raid_entry **r = pool->raids; r && *r; ++r) {
        raid_entry *array = *r;
        if (array->member_size > disk->free || (array->flags & RAID_TAKEN))
            continue;
        if (!choice) {
            choice = array;
            continue;
        }
        int pref = disk_type_preference(choice, array, disk);
        if (pref == 1 || (pref == 0 && (array->member_size > choice->member_size ||
                                        (array->member_size == choice->member_size &&
                                         array->raid_disks < choice->raid_disks))))
            choice = array;
    }
    return choice;
}

} // namespace kv

extern "C" {

int pliant_extend(pool_entry *pool, disk_entry **disks) {
    static const char fn[] = "pliant_extend";
    kv::open_expand_log();
    syslog(LOG_INFO, "Trying Pliant extend");
    if (!pool || !disks || !pool->raids)
        return kv::fail(EINVAL);
    if (!kv::pool_is_idle(pool))
        return kv::fail(EBUSY);
    if (pool->flags & POOL_LAYERED) {
        syslog(LOG_INFO, "Aborting on Tessel expanded volume");
        return kv::fail(EINVAL);
    }
    const int i = static_cast<int>(kv::list_count(pool->raids));
    if (i == 0)
        return kv::fail(EINVAL);
    int j = 0;
    for (disk_entry **d = disks; *d; ++d, ++j) {
        if (!disk_is_available(*d)) {
            syslog(LOG_INFO, "%s: Disk %s is not available\n", fn, full_diskname(*d));
            return kv::fail(EBUSY);
        }
        syslog(LOG_INFO, "%s: Disk %s is available\n", fn, full_diskname(*d));
    }
    int cap = 0; // no cap
    if (pool->flags & POOL_STRIPED) {
        if (j % i != 0 || j < i) {
            syslog(LOG_INFO, "Number of disks (%d) does not match RAID groups (%d)\n", j, i);
            return kv::fail(EINVAL);
        }
        cap = pool->raids[0]->raid_disks + j / i;
    }
    if (!kv::shell_safe(pool, disks))
        return kv::fail(EINVAL);
    if (!kv::disks_once(fn, disks))
        return -1;
    // Every disk's array is chosen once on the records alone, which are put back after: a disk that fits no
    // array, or an array that cannot be extended, refuses the request before the first disk is partitioned.
    try {
        kv::SavedArrays dry_run{pool};
        for (disk_entry **d = disks; *d; ++d) {
            raid_entry *a = kv::pick_extend_array(pool, *d);
            if (!a) {
                syslog(LOG_INFO, "%s: Disk %s is available but too small [%lld < %lld]\n", fn,
                       full_diskname(*d), static_cast<long long>((*d)->free),
                       static_cast<long long>(pool->raids[0]->member_size));
                return kv::fail(ENOSPC, KV_EXTEND_TOO_SMALL);
            }
            if (!kv::level_is_extendable(a->level)) {
                syslog(LOG_INFO, "%s: RAID %s level %s is not expandable", fn, a->name,
                       raid_type_to_str(a->level));
                return kv::fail(EINVAL);
            }
            kv::take_member(a, cap);
        }
    } catch (...) {
        return kv::fail(ENOMEM);
    }
    if (!kv::disks_present(fn, disks))
        return -1;

    kv::ClearMarks marks{pool};
    std::vector<std::pair<disk_entry *, int>> made;
    char out[4096] = "";
    spool *sp = new_spool(fn, nullptr, out, sizeof out, nullptr, 0);
    if (!sp)
        return ENOEXEC;
    for (disk_entry **d = disks; *d; ++d) {
        disk_entry *disk = *d;
        raid_entry *a = kv::pick_extend_array(pool, disk);
        if (!a) {
            syslog(LOG_INFO, "%s: Disk %s is available but too small [%lld < %lld]\n", fn,
                   full_diskname(disk), static_cast<long long>(disk->free),
                   static_cast<long long>(pool->raids[0]->member_size));
            abort_spool(sp);
            return kv::fail(ENOSPC, KV_EXTEND_TOO_SMALL);
        }
        if (!kv::level_is_extendable(a->level)) {
            syslog(LOG_INFO, "%s: RAID %s level %s is not expandable", fn, a->name,
                   raid_type_to_str(a->level));
            abort_spool(sp);
            return kv::fail(EINVAL);
        }
        syslog(LOG_INFO, "%s: Preparing disk %s for RAID %s...\n", fn, full_diskname(disk), a->name);
        int p = prepare_disk(disk, a->member_size);
        if (p < 0) {
            int e = errno;
            syslog(LOG_INFO, "%s: prepare_disk failed: %s\n", fn, std::strerror(e));
            abort_spool(sp);
            kv::take_back(pool, made);
            return kv::fail(e);
        }
        made.emplace_back(disk, p);
        syslog(LOG_INFO, "%s: Adding disk %s for RAID %s...\n", fn, full_diskname(disk), a->name);
        if (add_spool(sp, "/sbin/mdadm /dev/%s -a /dev/%s", a->dev_name,
                      kv::partition_name(disk->name, p).c_str()) < 0) {
            abort_spool(sp);
            kv::take_back(pool, made);
            return kv::fail(E2BIG);
        }
        kv::take_member(a, cap);
    }
    for (raid_entry **r = pool->raids; *r; ++r) {
        raid_entry *a = *r;
        if (!(a->flags & RAID_RESHAPE))
            continue;
        a->flags &= ~RAID_RESHAPE;
        const char *l = raid_type_to_str(a->level);
        syslog(LOG_INFO, "%s: Reshaping array %s to RAID level %s, %d disks...\n", fn, a->dev_name, l,
               a->raid_disks);
        int w = 0;
        if (a->flags & RAID_BITMAP) {
            syslog(LOG_INFO, "Removing write-intent bitmap on %s", a->dev_name);
            w = add_spool(sp, "/sbin/mdadm -G --bitmap=none /dev/%s", a->dev_name);
        }
        if (w >= 0)
            w = add_spool(sp,
                          "/sbin/mdadm /dev/%s -G -l%s -n%d || (sleep 2; /sbin/mdadm /dev/%s -G -l%s -n%d "
                          "--backup-file=/var/backups/%s_backupfile)",
                          a->dev_name, l, a->raid_disks, a->dev_name, l, a->raid_disks, a->name);
        if (w < 0) {
            abort_spool(sp);
            return kv::fail(E2BIG);
        }
    }
    return kv::run_reshape(pool, sp, out);
}

int pliant_add_parity(pool_entry *pool, disk_entry **disks) {
    static const char fn[] = "pliant_add_parity";
    kv::open_expand_log();
    syslog(LOG_INFO, "Trying Pliant add parity");
    if (!pool || !disks)
        return kv::fail(EINVAL);
    if (!kv::pool_is_idle(pool))
        return kv::fail(EBUSY);
    const int i = static_cast<int>(kv::list_count(pool->raids));
    const bool layered = pool->flags & POOL_LAYERED;
    int64_t need = 0;
    if (layered)
        for (raid_entry **r = pool->raids; r && *r; ++r)
            need += (*r)->member_size;
    if (i == 0 || !disks[0])
        return kv::fail(EINVAL);

    // Every disk is looked at, and the count checked, before any array is chosen or disk partitioned.
    if (!kv::disks_available(fn, disks))
        return kv::fail(EBUSY);
    const int j = static_cast<int>(kv::list_count(disks));
    if (!layered && j != i) {
        syslog(LOG_INFO, "Number of disks (%d) does not match RAID groups (%d)\n", j, i);
        return kv::fail(EINVAL);
    }
    if (!kv::shell_safe(pool, disks))
        return kv::fail(EINVAL);
    if (!kv::disks_once(fn, disks))
        return -1;

    kv::ClearMarks marks{pool};
    std::vector<raid_entry *> targets;
    std::vector<disk_entry *> target_disks;
    try {
        for (disk_entry **d = disks; *d; ++d) {
            raid_entry *a = kv::pick_extend_array(pool, *d);
            if ((*d)->free < need || !a) {
                syslog(LOG_INFO, "%s: Disk %s is available but too small [%lld < %lld]\n", fn,
                       full_diskname(*d), static_cast<long long>((*d)->free), static_cast<long long>(need));
                return kv::fail(ENOSPC);
            }
            a->flags |= RAID_TAKEN;
            targets.push_back(a);
            target_disks.push_back(*d);
            syslog(LOG_INFO, "%s: Disk %s is available\n", fn, full_diskname(*d));
        }
        // A layered pool's arrays all live on every disk: the one disk gets a member of each.
        if (layered) {
            targets.assign(pool->raids, pool->raids + i);
            target_disks.assign(static_cast<size_t>(i), disks[0]);
        }
    } catch (...) {
        return kv::fail(ENOMEM);
    }
    // The levels are checked before any disk is partitioned.
    for (const raid_entry *t : targets) {
        if (t->level != KV_LEVEL_0 && t->level != KV_LEVEL_1 && t->level != KV_LEVEL_5) {
            syslog(LOG_INFO, "%s: RAID %s level is not RAID 0, 1, or 5", fn, t->name);
            return kv::fail(EINVAL);
        }
        if (t->level == KV_LEVEL_1 && t->raid_disks >= 2) {
            syslog(LOG_INFO, "%s: RAID %s is RAID1 with more than 1 disk", fn, t->name);
            return kv::fail(EINVAL);
        }
    }

    if (!kv::disks_present(fn, disks))
        return -1;

    char out[4096] = "";
    std::vector<std::pair<disk_entry *, int>> made;
    spool *sp = new_spool(fn, nullptr, out, sizeof out, nullptr, 0);
    if (!sp)
        return kv::fail(ENOEXEC);
    for (size_t k = 0; k < targets.size(); ++k) {
        raid_entry *t = targets[k];
        disk_entry *d = target_disks[k];
        syslog(LOG_INFO, "%s: Preparing disk %s for RAID %s...\n", fn, full_diskname(d), t->name);
        int p = prepare_disk(d, t->member_size);
        if (p < 0) {
            int e = errno;
            syslog(LOG_INFO, "%s: prepare_disk failed: %s\n", fn, std::strerror(e));
            abort_spool(sp);
            kv::take_back(pool, made);
            return kv::fail(e);
        }
        made.emplace_back(d, p);
        syslog(LOG_INFO, "%s: Adding disk %s for RAID %s...\n", fn, full_diskname(d), t->name);
        if (t->level == KV_LEVEL_5)
            t->level = KV_LEVEL_6;
        else if (t->level == KV_LEVEL_0)
            t->level = KV_LEVEL_5;
        ++t->raid_disks;
        const char *l = raid_type_to_str(t->level);
        syslog(LOG_INFO, "%s: Reshaping array %s to RAID level %s, %d disks...\n", fn, t->dev_name, l,
               t->raid_disks);
        int w = 0;
        if (t->flags & RAID_BITMAP) {
            syslog(LOG_INFO, "Removing write-intent bitmap on %s", t->dev_name);
            w = add_spool(sp, "/sbin/mdadm -G --bitmap=none /dev/%s", t->dev_name);
        }
        const std::string member = kv::partition_name(d->name, p);
        if (w >= 0)
            w = add_spool(
                sp,
                "/sbin/mdadm /dev/%s -G -l%s -n%d -a /dev/%s || (sleep 2; /sbin/mdadm /dev/%s -G -l%s "
                "-n%d --backup-file=/var/backups/%s_backupfile -a /dev/%s)",
                t->dev_name, l, t->raid_disks, member.c_str(), t->dev_name, l, t->raid_disks, t->name,
                member.c_str());
        if (w < 0) {
            abort_spool(sp);
            kv::take_back(pool, made);
            return kv::fail(E2BIG);
        }
    }
    return kv::run_reshape(pool, sp, out);
}

} // extern "C"
