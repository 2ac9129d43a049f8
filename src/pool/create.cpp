// SPDX-License-Identifier: LGPL-2.1-or-later
// Pool creation: chosen disks become a mounted btrfs pool.  Every disk gets a data partition of one common
// size (and joins the root and swap arrays), the partitions are grouped into md arrays, optionally put into
// LUKS containers, and one btrfs file system spans the arrays; it is recorded in /etc/fstab, mounted at
// /NAME and its data profile noted.  md resyncs are held back, disk spin-down and the swap array suspended
// and both storage locks taken while that happens.
#include "pool/create.hpp"

#include "common/files.hpp"
#include "common/handle.hpp"
#include "common/names.hpp"
#include "common/strings.hpp"
#include "pool/hostid.hpp"
#include "pool/partition.hpp"
#include "storage/records.hpp"

#include "kavari.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mntent.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace kv {

namespace {

constexpr size_t max_mkfs_command = 4096;

bool solid_state(const raid_entry *r) {
    return r->disk_type > KV_DISK_SAS_15K;
}

void release_swap_lock(pool_entry *pool) {
    if (pool->flags & POOL_SWAP_LOCKED) {
        swap_unlock();
        pool->flags &= ~POOL_SWAP_LOCKED;
    }
}

int settle() {
    char out[128];
    return exec_cmd("udevadm", nullptr, out, sizeof out, nullptr, 0, "settle", static_cast<char *>(nullptr));
}

// A new array record of its own (its member list allocated for it), as the pool's array list holds them.
raid_entry *new_array(const pool_entry *pool, int index, unsigned int level, disk_entry **first,
                      int members) {
    auto *r = static_cast<raid_entry *>(std::calloc(1, sizeof(raid_entry)));
    if (!r)
        end_without_memory("raid", false);
    // NAME-N always fits: the array name is wider than any pool name and "-" and a number.
    static_assert(sizeof r->name >= sizeof pool->name + sizeof "-2147483648" - 1);
    std::snprintf(r->name, sizeof r->name, "%s-%d", pool->name, index);
    r->level = level;
    r->flags = pool->flags;
    r->vol = pool->vol;
    for (int i = 0; i < members; ++i)
        list_append(&r->disks, first[i]);
    return r;
}

void free_array(raid_entry *r) {
    std::free(r->disks);
    std::free(r);
}

// After a failed step: removes the data partitions this call made on the disks from position FROM on (none
// of them is in an array), and logs by name what stays: the arrays already made, and every partition that
// cannot be removed.  Disks taken out as hot spares stay so.
void undo_partitions(const pool_entry *pool, const std::vector<int> &made, size_t from) {
    for (raid_entry **r = pool->raids; r && *r; ++r)
        syslog(LOG_WARNING, "Pool %s not created: array %s stays\n", pool->name, (*r)->name);
    for (size_t i = from; i < made.size(); ++i) {
        disk_entry *d = pool->disks[i];
        const std::string part = partition_name(d->name, made[i]);
        if (remove_partition(d->name, made[i]) == 0)
            syslog(LOG_INFO, "Pool %s not created: partition %s removed\n", pool->name, part.c_str());
        else
            syslog(LOG_WARNING, "Pool %s not created: partition %s stays: %s\n", pool->name, part.c_str(),
                   std::strerror(errno));
    }
}

} // namespace

std::string level_refusal(unsigned int level, int disks, int64_t requested_groups) {
    struct Rule {
        unsigned int level;
        int least, multiple;
    };
    // RAID 0 stripes over two disks at least; a lone RAID 1 member is a pool that can later be mirrored;
    // RAID 5 below three disks is no more than a mirror; RAID 10 mirrors in pairs.
    static constexpr Rule rules[] = {
        {KV_LEVEL_0, 2, 1}, {KV_LEVEL_1, 1, 1}, {KV_LEVEL_5, 3, 1}, {KV_LEVEL_6, 4, 1}, {KV_LEVEL_10, 4, 2},
    };
    const std::string given = " (" + std::to_string(disks) + " given)";
    if (level == KV_LEVEL_50 || level == KV_LEVEL_60) {
        ArrayPlan p = plan_arrays(level, disks, requested_groups);
        if (p.valid)
            return "";
        const int per = level == KV_LEVEL_50 ? 3 : 4;
        const int64_t groups = requested_groups > 0 ? requested_groups : 2;
        if (groups > disks)
            return "RAID " + std::string(raid_type_to_str(level)) + " cannot have " + std::to_string(groups) +
                   " arrays over " + std::to_string(disks) + " disks";
        return "RAID " + std::string(raid_type_to_str(level)) + " of " + std::to_string(groups) +
               " arrays needs at least " + std::to_string(per * groups) + " disks" + given;
    }
    for (const Rule &r : rules) {
        if (r.level != level)
            continue;
        const std::string name = std::string("RAID ") + raid_type_to_str(level);
        if (disks < r.least)
            return name + " needs at least " + std::to_string(r.least) + (r.least == 1 ? " disk" : " disks") +
                   given;
        if (disks % r.multiple != 0)
            return name + " needs its disks in multiples of " + std::to_string(r.multiple) + given;
        return "";
    }
    if (level == KV_LEVEL_JBOD)
        return "JBOD is no array level: a pool is made of RAID 0, 1, 5, 6, 10, 50 or 60 arrays";
    return "level code " + std::to_string(level) + " is no RAID level";
}

const char *foreign_holder(const char *disk) noexcept {
    static thread_local std::string holder;
    auto first_holder = [](const std::string &dir) -> const char * {
        Dir d{::opendir(dir.c_str())};
        if (!d)
            return nullptr;
        while (dirent *e = ::readdir(d.get())) {
            // The root and swap arrays hold a slice of every internal disk.
            if (e->d_name[0] == '.' || std::strcmp(e->d_name, "md0") == 0 ||
                std::strcmp(e->d_name, "md1") == 0)
                continue;
            holder = e->d_name;
            return holder.c_str();
        }
        return nullptr;
    };
    try {
        const std::string sys = std::string("/sys/block/") + disk;
        if (const char *h = first_holder(sys + "/holders"))
            return h;
        Dir d{::opendir(sys.c_str())};
        if (!d)
            return nullptr;
        std::vector<std::string> parts;
        while (dirent *e = ::readdir(d.get()))
            if (is_partition_of(e->d_name, disk))
                parts.emplace_back(e->d_name);
        for (const std::string &p : parts)
            if (const char *h = first_holder(sys + "/" + p + "/holders"))
                return h;
    } catch (...) {
    }
    return nullptr;
}

ArrayPlan plan_arrays(unsigned int level, int disks, int64_t requested_groups) noexcept {
    ArrayPlan p;
    p.level = level;
    p.groups = 1;
    p.used = disks;
    if (level == KV_LEVEL_50 || level == KV_LEVEL_60) {
        const int per_group = level == KV_LEVEL_50 ? 5 : 15;
        const int min_members = level == KV_LEVEL_50 ? 3 : 4;
        if (requested_groups > 0) {
            p.groups = requested_groups > disks ? disks + 1 : static_cast<int>(requested_groups);
        } else {
            p.groups = disks / per_group;
            if (p.groups < 2)
                p.groups = 2;
            else
                p.used = p.groups * per_group;
        }
        if (p.used < min_members * p.groups) {
            p.valid = false;
            return p;
        }
        p.striped = true;
        p.level = level == KV_LEVEL_50 ? KV_LEVEL_5 : KV_LEVEL_6;
    }
    p.members = p.used / p.groups;
    p.valid = p.members > 0;
    return p;
}

int64_t common_partition_size(disk_entry *const *disks) noexcept {
    int64_t size = 0;
    for (disk_entry *const *d = disks; d && *d; ++d)
        size = size == 0 ? (*d)->free : std::min(size, (*d)->free);
    return size;
}

int build_arrays(pool_entry *pool, int64_t size) noexcept {
    const int n = static_cast<int>(list_count(pool->disks));
    ArrayPlan plan = plan_arrays(pool->level, n, pool->size_kib);
    if (!plan.valid) {
        errno = EINVAL;
        return -1;
    }
    const int in_arrays = plan.groups * plan.members;
    if (plan.striped) {
        pool->flags |= POOL_STRIPED;
        // Solid-state disks first, so that they share an array: the pool's fast tier.
        std::stable_sort(pool->disks, pool->disks + plan.used,
                         [](const disk_entry *a, const disk_entry *b) { return a->type > b->type; });
    }
    // The data partitions this call makes, in disk order; what a failure leaves is undone from here.
    std::vector<int> made;
    for (int i = 0; i < in_arrays; ++i) {
        int part = prepare_disk(pool->disks[i], size);
        if (part < 0) {
            int e = errno;
            undo_partitions(pool, made, 0);
            errno = e;
            return part;
        }
        pool->disks[i]->last_part = part;
        made.push_back(part);
    }
    if (!(pool->flags & POOL_NO_FSTAB)) {
        for (int i = in_arrays; i < n; ++i)
            make_hot_spare(pool->disks[i]);
        release_swap_lock(pool);
        optimize_swap(nullptr, 1);
    }

    int result = 0;
    for (int g = 0; g < plan.groups; ++g) {
        if (plan.groups > 1)
            syslog(LOG_INFO, "Creating RAID %s array %d/%d with %d members\n", raid_type_to_str(plan.level),
                   g + 1, plan.groups, plan.members);
        // The disks of array g are the g-th run of plan.members in the pool's disk list.
        const size_t first = static_cast<size_t>(g) * static_cast<size_t>(plan.members);
        raid_entry *r = new_array(pool, g, plan.level, pool->disks + first, plan.members);
        result = md_create_raid(r);
        if (result != 0) {
            free_array(r);
            // The members of the arrays made so far stay with them; the others' partitions go.
            undo_partitions(pool, made, first);
            break;
        }
        list_append(&pool->raids, r);
        // Room for the longest device path of an array name, which the pool's device path has too.
        char path[sizeof "/dev/mapper/" + sizeof r->name - 1];
        static_assert(sizeof pool->dev_path >= sizeof path);
        if (g == 0) {
            std::snprintf(path, sizeof path, "/dev/md/%s", r->name);
            strncpyt(pool->dev_path, path, sizeof pool->dev_path);
        }
        if ((pool->flags & POOL_CRYPT) && pool->key) {
            std::snprintf(path, sizeof path, "/dev/md/%s", r->name);
            result = create_dm_crypt(path, r->name, pool->key);
            if (result != 0)
                break;
            if (g == 0) {
                std::snprintf(path, sizeof path, "/dev/mapper/%s", r->name);
                strncpyt(pool->dev_path, path, sizeof pool->dev_path);
            }
        }
    }
    settle();
    return result;
}

// "%08x:%s" of the host identifier and the pool name; empty when it does not fit.
std::string pool_label(const char *name) {
    char label[64];
    return format_to(label, sizeof label, "%08x:%s", machine_host_id(), name) ? label : "";
}

int make_btrfs_pool(pool_entry *pool) noexcept {
    try {
        const std::string label = pool_label(pool->name);
        if (label.empty()) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::string cmd = "mkfs.btrfs -n 32k -f -K -L \"" + label + "\"";
        const char *dir = (pool->flags & POOL_CRYPT) ? "mapper" : "md";
        bool any_solid = false, any_rotating = false;
        for (raid_entry **r = pool->raids; r && *r; ++r)
            (solid_state(*r) ? any_solid : any_rotating) = true;
        if (pool->raids && pool->raids[0]) {
            if (any_solid)
                cmd += " -msingle";
            // mkfs.btrfs makes the data of several devices single by default; a striped pool asks for it.
            if ((pool->flags & POOL_STRIPED) && pool->raids[1])
                cmd += " -draid0";
            for (raid_entry **r = pool->raids; *r; ++r)
                cmd += std::string(" /dev/") + dir + "/" + (*r)->name;
        } else {
            if (!pool->disks || !pool->disks[0] || pool->level > KV_LEVEL_0) {
                errno = EINVAL;
                return -1;
            }
            for (disk_entry **d = pool->disks; *d; ++d) {
                if (!valid_disk_name((*d)->name) || (*d)->last_part < 1) {
                    errno = EINVAL;
                    return -1;
                }
                cmd += " /dev/" + partition_name((*d)->name, (*d)->last_part);
            }
            if (!pool->dev_path[0] &&
                !format_to(pool->dev_path, sizeof pool->dev_path, "/dev/%s",
                           partition_name(pool->disks[0]->name, pool->disks[0]->last_part).c_str())) {
                errno = ENAMETOOLONG;
                return -1;
            }
        }
        if (cmd.size() >= max_mkfs_command) {
            errno = E2BIG;
            return -1;
        }

        std::string buf(max_mkfs_command, '\0');
        char *out = buf.data();
        spool *sp = new_spool("btrfs_create_pool", nullptr, out, buf.size(), nullptr, 0);
        if (!sp)
            return -1;
        add_spool(sp, "%s", cmd.c_str());
        if (int rc = exec_spool(sp); rc != 0) {
            syslog(LOG_ERR, "mkfs failed! [%d]", rc);
            syslog(LOG_DEBUG, "output: %s", syslog_sterilize(out));
            return rc;
        }
        pool->fs_type = KV_FS_BTRFS;

        ::sync();
        static_assert(sizeof pool->mount > sizeof pool->name, "/NAME always fits");
        std::snprintf(pool->mount, sizeof pool->mount, "/%s", pool->name);
        ::mkdir(pool->mount, 0755);

        char small[4];
        int mounted;
        if (!(pool->flags & POOL_NO_FSTAB)) {
            FILE *f = ::setmntent("/etc/fstab", "ae");
            if (!f)
                return -1;
            std::string spec = "LABEL=" + label;
            std::string opts = "defaults";
            if (!(pool->flags & POOL_DATASUM))
                opts += ",nodatasum";
            if (pool->flags & POOL_CRYPT)
                opts += ",comment=systemd.device-timeout=10m";
            mntent e{spec.data(), pool->mount, const_cast<char *>("btrfs"), opts.data(), 0, 0};
            bool added = ::addmntent(f, &e) == 0 && std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0;
            ::endmntent(f);
            if (!added)
                syslog(LOG_ERR, "failed to add mount entry for %s\n", pool->mount);
            mounted = exec_cmd("mount", nullptr, small, sizeof small, nullptr, 0, pool->mount,
                               static_cast<char *>(nullptr));
        } else {
            mounted = exec_cmd("mount", nullptr, small, sizeof small, nullptr, 0, pool->dev_path, pool->mount,
                               static_cast<char *>(nullptr));
        }
        if (mounted == 0) {
            btrfs_set_dev_types(pool);
            // Metadata moves onto the solid-state array.
            if (any_solid && any_rotating && !(pool->flags & POOL_NO_FSTAB)) {
                char bout[256];
                exec_cmd("btrfs", nullptr, bout, sizeof bout, nullptr, 0, "balance", "start", "-m",
                         pool->mount, static_cast<char *>(nullptr));
            }
        }
        return mounted;
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

// What a request for a pool needs, checked before anything is touched; the first unmet need as words, "" when
// the request can be made.  errno tells the kind.
static std::string request_refusal(const pool_entry *pool) {
    auto refuse = [](int err, std::string why) {
        errno = err;
        return why;
    };
    if (!pool->disks || !pool->disks[0])
        return refuse(EINVAL, "no disks given");
    if (::strnlen(pool->name, sizeof pool->name) >= sizeof pool->name || !valid_name(pool->name))
        return refuse(EINVAL, "the name is empty or has characters other than letters, digits, -, _ and .");
    const int n = static_cast<int>(list_count(pool->disks));
    for (int i = 0; i < n; ++i) {
        const disk_entry *d = pool->disks[i];
        if (!valid_disk_name(d->name))
            return refuse(EINVAL, "a disk name is not a kernel disk name");
        for (int j = 0; j < i; ++j)
            if (pool->disks[j] == d || std::strcmp(pool->disks[j]->name, d->name) == 0)
                return refuse(EINVAL, std::string("disk ") + d->name + " is given twice");
        // A disk of another pool, or the hot spare, is not free to take.
        if (!disk_is_available(d))
            return refuse(EBUSY,
                          std::string("disk ") + d->name + " belongs to another pool or is the hot spare");
    }
    if (pool->flags & POOL_CRYPT) {
        if (!pool->key || !pool->key->path || !pool->key->path[0])
            return refuse(EINVAL, "an encrypted pool needs a key file");
        if (::access(pool->key->path, R_OK) != 0) {
            int e = errno;
            return refuse(e, std::string("the key file cannot be read: ") + std::strerror(e));
        }
    }
    if (std::string why = level_refusal(pool->level, n, pool->size_kib); !why.empty())
        return refuse(EINVAL, why);
    const ArrayPlan plan = plan_arrays(pool->level, n, pool->size_kib);
    const int in_arrays = plan.groups * plan.members;

    for (int i = 0; i < n; ++i) {
        const char *name = pool->disks[i]->name;
        const std::string sys = std::string("/sys/block/") + name;
        if (!exists((sys + "/size").c_str(), 'f') || !exists((std::string("/dev/") + name).c_str(), 'e'))
            return refuse(ENODEV, std::string("disk ") + name + " is not present");
    }
    // The data partition size as the creation will take it: every new member aligned and reserved like a
    // disk of large sectors, the running minimum of their free space.
    auto member_free = [](const disk_entry *d) {
        if (d->flags & DISK_4K)
            return d->free;
        int64_t f = (d->free - 14) / 8 * 8;
        return f < 0 ? int64_t{0} : f;
    };
    int64_t size = 0;
    for (int i = 0; i < n; ++i)
        size = size == 0 ? member_free(pool->disks[i]) : std::min(size, member_free(pool->disks[i]));
    for (int i = 0; i < in_arrays; ++i) {
        const disk_entry *d = pool->disks[i];
        const int64_t f = member_free(d);
        if (size < min_member_sectors || f < size)
            return refuse(ENOSPC, std::string("disk ") + d->name + " has too little free space (" +
                                      std::to_string(f / 2048) + " MiB, at least " +
                                      std::to_string(std::max(size, min_member_sectors) / 2048) +
                                      " MiB needed)");
        const int64_t aligned = (d->sectors - 48 - f + 7) / 8 * 8;
        if (aligned + size - 1 > d->sectors)
            return refuse(ENOSPC, std::string("disk ") + d->name + " is too small for the data partition");
    }
    for (int i = 0; i < n; ++i)
        if (const char *holder = foreign_holder(pool->disks[i]->name))
            return refuse(EBUSY, std::string("disk ") + pool->disks[i]->name + " is in use by " + holder);
    return "";
}

} // namespace kv

extern "C" {

int create_pool(pool_entry *pool) {
    if (!pool || pool->level == KV_LEVEL_UNKNOWN) {
        errno = EINVAL;
        return -1;
    }
    try {
        if (std::string why = kv::request_refusal(pool); !why.empty()) {
            int e = errno;
            syslog(LOG_ERR, "Cannot create pool %s: %s\n", pool->name, why.c_str());
            errno = e;
            return -1;
        }
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    const bool no_fstab = pool->flags & POOL_NO_FSTAB;
    pool->flags |= POOL_MD;
    speed_limit_low();
    if (swap_lock())
        pool->flags |= POOL_SWAP_LOCKED;
    if (md_event_lock())
        pool->flags |= POOL_EVENT_LOCKED;
    char out[64];
    if (!no_fstab) {
        run_cmd("/usr/bin/spindown_schedule 0");
        exec_cmd("systemctl", nullptr, out, sizeof out, nullptr, 0, "stop", "dev-md1.swap",
                 static_cast<char *>(nullptr));
    }

    syslog(LOG_INFO, "Creating pool: %s\n", pool->name);
    syslog(LOG_INFO, "* Level: %s\n", raid_type_to_str(pool->level));
    syslog(LOG_INFO, "* Disks:\n");
    for (disk_entry **d = pool->disks; *d; ++d)
        syslog(LOG_INFO, "\t%s\n", full_diskname(*d));

    for (disk_entry **d = pool->disks; *d; ++d) {
        // A new member is aligned and reserved like a disk of large sectors.
        if (!((*d)->flags & DISK_4K)) {
            (*d)->flags |= DISK_4K;
            int64_t f = ((*d)->free - 14) / 8 * 8;
            (*d)->free = f < 0 ? 0 : f;
        }
        (*d)->flags |= DISK_NEW_MEMBER;
    }
    const int64_t size = kv::common_partition_size(pool->disks);

    int result = kv::build_arrays(pool, size);
    // The failed step's errno is the caller's answer; the restoring steps below must not replace it.
    int err = errno;
    if (result == 0) {
        if (!no_fstab) {
            kv::release_swap_lock(pool);
            optimize_swap(nullptr, 0);
            sync_md_root();
        }
        result = kv::make_btrfs_pool(pool);
        err = errno;
        if (result == 0 && pool->mount[0]) {
            const char *profile = raid_type_to_str((pool->flags & POOL_STRIPED) ? KV_LEVEL_0 : KV_LEVEL_JBOD);
            ::setxattr(pool->mount, "user.btrfs.dprofile", profile, std::strlen(profile), 0);
        }
    }

    if (!no_fstab)
        exec_cmd("/usr/bin/spindown_schedule", nullptr, out, sizeof out, nullptr, 0, "-1",
                 static_cast<char *>(nullptr));
    if (pool->flags & POOL_SWAP_LOCKED) {
        swap_unlock();
        pool->flags &= ~POOL_SWAP_LOCKED;
    }
    if (pool->flags & POOL_EVENT_LOCKED) {
        md_event_unlock();
        pool->flags &= ~POOL_EVENT_LOCKED;
    }
    speed_limit_high();
    free_raid_list(pool->raids);
    pool->raids = nullptr;
    if (result != 0)
        errno = err;
    return result;
}

} // extern "C"
