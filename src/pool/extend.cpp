// SPDX-License-Identifier: LGPL-2.1-or-later
// Growing a pool onto disks added to its chassis: the first pool that can take at least one of the disks gets
// a member partition on each usable disk for each array, and every array is reshaped to its new member count
// (changing level where that count calls for it).  All array changes go into one spool; the reshape then
// runs in the kernel, and the file system is left as it is.
#include "common/names.hpp"
#include "kavari.h"
#include "pool/expand.hpp"
#include "pool/partition.hpp"
#include "storage/records.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <syslog.h>

namespace kv {
namespace {

constexpr const char fn[] = "auto_extend";

struct CandidateList {
    disk_entry **list = nullptr;
    ~CandidateList() { std::free(list); }
};

bool listed(disk_entry *const *list, const disk_entry *disk) {
    for (disk_entry *const *d = list; d && *d; ++d)
        if (*d == disk)
            return true;
    return false;
}

// Names that go into the spool: every array of the pool and every candidate disk.
bool shell_safe(const pool_entry *pool, disk_entry *const *candidates) {
    for (raid_entry **r = pool->raids; *r; ++r)
        if (!valid_name((*r)->dev_name) || !valid_name((*r)->name))
            return false;
    for (disk_entry *const *d = candidates; *d; ++d)
        if (!valid_disk_name((*d)->name))
            return false;
    return true;
}

// The level an array reshaped from OLD_LEVEL to N members ends up with; CHOSEN is the level already chosen
// (RAID 1 for a single member made redundant, else unknown for none).
unsigned int reshape_level(unsigned int old_level, int n, unsigned int chosen) {
    if (old_level == KV_LEVEL_6 || (n > 6 && old_level == KV_LEVEL_5))
        return KV_LEVEL_6;
    if (n > 2 && old_level != KV_LEVEL_5)
        return KV_LEVEL_5;
    return chosen;
}

// Writes the additions and the reshape of one array into the spool, counting the disks ADDED and keeping
// the errno of the last disk that could not be prepared.  0, or -1 when the spool refused a line.
int extend_array(spool *sp, pool_entry *pool, raid_entry *array, disk_entry *const *candidates, int &added,
                 int &prepare_err) {
    int n = array->raid_disks;
    unsigned int level = KV_LEVEL_UNKNOWN;
    for (disk_entry *const *c = candidates; *c; ++c) {
        disk_entry *disk = *c;
        if (disk->free < array->member_size || disk_in_raid(disk, array) != 0)
            continue;
        syslog(LOG_INFO, "Preparing disk %s for RAID %s...\n", full_diskname(disk), array->name);
        int part = prepare_disk(disk, array->member_size);
        if (part < 0) {
            prepare_err = errno;
            syslog(LOG_INFO, "prepare_disk failed: %s\n", std::strerror(errno));
            continue;
        }
        ++added;
        add_disk_entry(disk, &array->disks);
        if (!listed(pool->disks, disk))
            add_disk_entry(disk, &pool->disks);
        syslog(LOG_INFO, "Adding disk %s for RAID %s...\n", full_diskname(disk), array->name);
        if (add_spool(sp, "/sbin/mdadm -a /dev/%s /dev/%s", array->dev_name,
                      partition_name(disk->name, part).c_str()) < 0)
            return -1;
        ++n;
        if (array->raid_disks <= 1) {
            syslog(LOG_INFO, "Making array %s redundant before reshaping...\n", array->name);
            level = KV_LEVEL_1;
            break;
        }
    }
    if (n == array->raid_disks)
        return 0;
    level = reshape_level(array->level, n, level);
    syslog(LOG_INFO, "Reshaping array to RAID level %s, %d disks...\n",
           raid_type_to_str(level != KV_LEVEL_UNKNOWN ? level : array->level), n);
    if (array->flags & RAID_BITMAP) {
        syslog(LOG_INFO, "Removing write-intent bitmap on %s", array->dev_name);
        if (add_spool(sp, "/sbin/mdadm -G --bitmap=none /dev/%s", array->dev_name) < 0)
            return -1;
    }
    int r;
    if (level != KV_LEVEL_UNKNOWN) {
        array->level = level;
        pool->level = level;
        const char *l = raid_type_to_str(level);
        r = add_spool(sp,
                      "/sbin/mdadm -G -l%s -n%d /dev/%s || (sleep 2; /sbin/mdadm -G -l%s -n%d "
                      "--backup-file=/var/backups/%s_backupfile /dev/%s)",
                      l, n, array->dev_name, l, n, array->name, array->dev_name);
    } else {
        r = add_spool(sp, "/sbin/mdadm -G -n%d /dev/%s || (sleep 2; /sbin/mdadm -G -n%d /dev/%s)", n,
                      array->dev_name, n, array->dev_name);
    }
    return r < 0 ? -1 : 0;
}

} // namespace
} // namespace kv

extern "C" {

int auto_extend(volume *vol) {
    kv::open_expand_log();
    syslog(LOG_INFO, "Trying auto-extend (grow onto additional disks)\n");
    if (!vol || !vol->pools || !vol->disks) {
        errno = EINVAL;
        return -1;
    }

    pool_entry *target = nullptr;
    kv::CandidateList candidates;
    bool too_small = false;
    for (pool_entry **p = vol->pools; *p && !target; ++p) {
        pool_entry *pool = *p;
        if (!kv::pool_is_idle(pool) || !kv::pool_single_chassis(pool) || !pool->raids)
            continue;
        for (disk_entry **d = pool->chassis[0]->disks; *d; ++d) {
            disk_entry *disk = *d;
            syslog(LOG_INFO, "%s: Checking disk %s...\n", kv::fn, disk->name);
            if (!kv::disk_fits_pool(disk, pool) || disk->free <= kv::min_expand_free)
                continue;
            for (raid_entry **r = pool->raids; *r; ++r) {
                if (kv::disk_in_raid(disk, *r) == 1)
                    continue;
                if (disk->free < (*r)->member_size) {
                    too_small = true;
                    continue;
                }
                syslog(LOG_INFO, "%s has enough free space for %s [%lld]\n", disk->name, (*r)->name,
                       static_cast<long long>(disk->free));
                add_disk_entry(disk, &candidates.list);
                break;
            }
        }
        if (candidates.list)
            target = pool;
    }
    if (!target) {
        if (too_small)
            return KV_EXTEND_TOO_SMALL;
        errno = ENODEV;
        return -1;
    }
    if (!kv::shell_safe(target, candidates.list)) {
        errno = EINVAL;
        return -1;
    }

    char out[4096] = "";
    spool *sp = new_spool(kv::fn, nullptr, out, sizeof out, nullptr, 0);
    if (!sp) {
        errno = ENOEXEC;
        return -1;
    }
    int added = 0, prepare_err = 0;
    for (raid_entry **r = target->raids; *r; ++r)
        if (kv::extend_array(sp, target, *r, candidates.list, added, prepare_err) != 0) {
            abort_spool(sp);
            errno = E2BIG;
            return -1;
        }
    // No candidate could be prepared: nothing is reshaped and the root and swap arrays stay as they are. That
    // is a failure, not an extension.
    if (added == 0) {
        abort_spool(sp);
        syslog(LOG_ERR, "Pool %s not extended: no disk could be prepared\n", target->name);
        errno = prepare_err ? prepare_err : EIO;
        return -1;
    }

    sync_md_root();
    optimize_swap(vol, 0);
    // The swap step closes the log; the reshape's outcome is logged under the same identity.
    kv::open_expand_log();
    int status = exec_spool(sp);
    if (status != 0) {
        syslog(LOG_ERR, "Reshape failed! [%d]", status);
        syslog(LOG_DEBUG, "output: %s", syslog_sterilize(out));
    }
    return status;
}

} // extern "C"
