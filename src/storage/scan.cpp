// SPDX-License-Identifier: LGPL-2.1-or-later
// volume_scan: the one way to learn the storage layout.  The device walk fills disks, arrays and pools;
// here the pools are completed, pools known only from /etc/fstab are added, and, when asked, pool settings
// are pushed to the kernel.
#include "storage/scan.hpp"

#include "common/files.hpp"
#include "common/names.hpp"
#include "kavari.h"
#include "storage/discovery.hpp"
#include "storage/records.hpp"
#include "storage/usage.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mntent.h>
#include <string>
#include <syslog.h>

namespace kv {
namespace {

bool solid_state(uint32_t type) {
    return type > KV_DISK_SAS_15K;
}

template <size_t N>
void copy_text(char (&dst)[N], const char *src) {
    std::snprintf(dst, N, "%s", src);
}

bool in_list(raid_entry *const *list, const raid_entry *r) {
    if (list)
        for (; *list; ++list)
            if (*list == r)
                return true;
    return false;
}

void complete_pool(pool_entry *pool) {
    raid_entry **raids = pool->raids;
    // Arrays of a single member each: the pool is a concatenation of disks.
    if (raids && raids[0]) {
        bool single = true;
        for (raid_entry **r = raids; *r; ++r)
            single = single && (*r)->raid_disks == 1;
        if (single)
            pool->level = KV_LEVEL_JBOD;
    }

    raid_entry *fast = nullptr, *slow = nullptr;
    for (raid_entry **r = raids; r && *r; ++r) {
        if (array_discard_usable(*r)) {
            (*r)->flags |= RAID_DISCARD;
            pool->flags |= POOL_DISCARD;
        }
        if (solid_state((*r)->disk_type)) {
            if (!fast || (*r)->level < fast->level)
                fast = *r;
            errno = 0;
            if (btrfs_dev_tier_enabled(pool, *r))
                (*r)->flags |= RAID_TIER;
            else
                note_read_fault(errno, ReadKind::device); // the mount point could not be opened
        } else if (!slow || (*r)->level < slow->level) {
            slow = *r;
        }
    }
    if (pool->flags & POOL_SYSTEM)
        return;

    read_balance_progress(pool);
    get_btrfs_usage(pool);

    // A tiered pool reports the level of its rotating data arrays.
    if (fast && slow) {
        pool->flags |= POOL_TIERED;
        if (pool->level != KV_LEVEL_JBOD && pool->level != KV_LEVEL_0)
            pool->level = slow->level;
        if (pool->flags & POOL_STRIPED)
            check_striped_data(pool);
    }

    disk_entry **disks = pool->disks;
    if (disks && disks[0]) {
        if (!(pool->flags & POOL_STRIPED))
            for (disk_entry **d = disks + 1; *d; ++d)
                if (!shares_data_array(disks[0], *d)) {
                    pool->flags |= POOL_SPLIT;
                    break;
                }
        for (disk_entry **d = disks; *d; ++d) {
            int data_arrays = 0;
            for (raid_entry **r = (*d)->raids; r && *r; ++r)
                if (!((*r)->flags & RAID_SYSTEM))
                    ++data_arrays;
            if (data_arrays > 1) {
                pool->flags |= POOL_LAYERED;
                break;
            }
        }
    }

    // A RAID 0 array that lost a member has lost its data, and so has the pool.
    if (pool->level == KV_LEVEL_0)
        for (raid_entry **r = raids; r && *r; ++r)
            if ((*r)->level == KV_LEVEL_0 &&
                static_cast<int64_t>(list_count((*r)->disks)) < (*r)->raid_disks) {
                (*r)->state = KV_STATE_FAILED;
                pool->state = KV_STATE_FAILED;
            }
}

// The scanned pool an fstab line "LABEL=HOSTID:NAME" stands for, or none.  A pool whose first array was
// found but not its file system carries the array's name, NAME-0; it takes the fstab name.
bool fstab_pool_known(volume *vol, uint32_t host_id, const char *name, const char *mount) {
    for (pool_entry **p = vol->pools; p && *p; ++p) {
        pool_entry *pool = *p;
        if ((pool->flags & POOL_SYSTEM) || pool->host_id != host_id)
            continue;
        if (std::strcmp(pool->name, name) == 0 &&
            (std::strcmp(pool->mount, mount) == 0 || pool->state == KV_STATE_INACTIVE))
            return true;
        char first_array[32];
        std::snprintf(first_array, sizeof first_array, "%.27s-0", name);
        if (pool->state == KV_STATE_INACTIVE && (pool->flags & POOL_MD) &&
            std::strcmp(pool->name, first_array) == 0) {
            copy_text(pool->name, name);
            return true;
        }
    }
    return false;
}

void write_member_state(const disk_entry *disk, bool fast) {
    if (!valid_disk_name(disk->name))
        return;
    std::string path = std::string("/sys/block/md0/md/dev-") + disk->name + "1/state";
    write_text(path.c_str(), fast ? "-writemostly" : "writemostly");
}

} // namespace

bool array_discard_usable(const raid_entry *array) noexcept {
    if (!array || !array->disks || !array->disks[0])
        return false;
    bool parity = array->level == KV_LEVEL_5 || array->level == KV_LEVEL_6;
    for (disk_entry **d = array->disks; *d; ++d) {
        if (parity && !((*d)->flags & DISK_DISCARD_ZEROES))
            return false;
        if (!parity && ((*d)->flags & DISK_DISCARD))
            return true;
    }
    return parity;
}

bool shares_data_array(const disk_entry *first, const disk_entry *other) noexcept {
    for (raid_entry **r = first->raids; r && *r; ++r)
        if (!((*r)->flags & RAID_SYSTEM) && in_list(other->raids, *r))
            return true;
    return false;
}

void complete_pools(volume *vol) noexcept {
    for (pool_entry **p = vol->pools; p && *p; ++p)
        complete_pool(*p);
}

void add_fstab_pools(volume *vol) noexcept {
    FILE *f = ::setmntent("/etc/fstab", "re");
    if (!f) {
        note_read_fault(errno);
        return;
    }
    File fstab(f);
    struct mntent ent;
    char buf[4096];
    while (::getmntent_r(fstab.get(), &ent, buf, sizeof buf)) {
        unsigned int host_id = 0;
        char name[32] = {};
        if (std::sscanf(ent.mnt_fsname, "LABEL=%8x:%31s", &host_id, name) != 2)
            continue;
        if (fstab_pool_known(vol, host_id, name, ent.mnt_dir))
            continue;
        pool_entry *pool = add_pool_entry(vol);
        pool->vol = vol;
        pool->fs_type = fs_type_code(ent.mnt_type);
        pool->state = KV_STATE_INACTIVE;
        pool->host_id = host_id;
        copy_text(pool->name, name);
        copy_text(pool->mount, ent.mnt_dir);
    }
    if (std::ferror(fstab.get()))
        note_read_fault(EIO);
}

void tune_root_array(pool_entry *root) noexcept {
    if (!root || !root->disks)
        return;
    int fast = 0;
    for (disk_entry **d = root->disks; *d; ++d)
        if (solid_state((*d)->type))
            ++fast;
    if (fast == 0)
        return;
    // Reads go to the solid-state members; the rotating ones only take writes.
    for (disk_entry **d = root->disks; *d; ++d)
        write_member_state(*d, solid_state((*d)->type));
    if (!(root->flags & POOL_BITMAP) && fast > 1)
        exec_cmd("mdadm", nullptr, nullptr, 0, nullptr, 0, "-G", "--bitmap=internal", "/dev/md0", nullptr);
    write_text("/sys/block/md0/md/bitmap/backlog", fast >= 2 ? "256" : "0");
}

void apply_pool_settings(volume *vol) noexcept {
    for (pool_entry **p = vol->pools; p && *p; ++p) {
        if (!((*p)->flags & POOL_SYSTEM))
            btrfs_set_dev_types(*p);
        else if (std::strcmp((*p)->mount, "/") == 0)
            tune_root_array(*p);
    }
}

} // namespace kv

extern "C" {

int volume_scan(volume **vol, unsigned int flags) {
    // The volume goes back through the pointer; without one a scan could only be lost.
    if (!vol)
        return -1;
    if ((flags & VS_NEW) || !*vol) {
        volume *fresh = static_cast<volume *>(std::calloc(1, sizeof(volume)));
        if (!fresh)
            return -1;
        *vol = fresh;
    }
    // What the scan could not read fails it (the disk walk, the pools' completion, /etc/fstab): a caller
    // must never take a partial view for the machine, nor are settings pushed from one.
    kv::ReadWatch watch;
    int n;
    {
        // The mount table and the md status are read once for the whole walk.
        kv::MountTableMemo mounts;
        kv::MdstatMemo mdstat;
        n = kv::scan_disks(*vol, flags);
        if (n > 0) {
            kv::complete_pools(*vol);
            kv::add_fstab_pools(*vol);
        }
    }
    if (int fault = watch.fault()) {
        syslog(LOG_ERR, "volume_scan: the storage could not be read: %s", std::strerror(fault));
        errno = fault;
        return -1;
    }
    if (n > 0 && (flags & VS_APPLY))
        kv::apply_pool_settings(*vol);
    return n < 0 ? n : 0;
}

} // extern "C"
