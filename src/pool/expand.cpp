// SPDX-License-Identifier: LGPL-2.1-or-later
// Growing a pool in place: when every member disk of an array has free space after its data partition (the
// disks were replaced by larger ones), the member partitions, the array and then the btrfs file system are
// enlarged.  Also the eligibility tests that the other ways of growing share, and the test whether a newly
// seen disk could extend some pool.
#include "pool/expand.hpp"

#include "common/exec.hpp"
#include "common/files.hpp"
#include "common/handle.hpp"
#include "common/names.hpp"
#include "common/strings.hpp"
#include "pool/partition.hpp"
#include "storage/records.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <glob.h>
#include <string>
#include <string_view>
#include <syslog.h>
#include <vector>

namespace kv {

void open_expand_log() noexcept {
    openlog("kv-expand", LOG_PID, LOG_LOCAL1);
}

bool pool_is_healthy(const pool_entry *pool) noexcept {
    return pool && pool->mount[0] && pool->state <= KV_STATE_NOREDUND && !(pool->flags & POOL_SYSTEM);
}

bool pool_is_idle(const pool_entry *pool) noexcept {
    return pool_is_healthy(pool) && pool->sync_action == KV_SYNC_IDLE;
}

bool pool_single_chassis(const pool_entry *pool) noexcept {
    return pool && pool->chassis && pool->chassis[0] && !pool->chassis[1] && pool->chassis[0]->disks;
}

bool disk_fits_pool(const disk_entry *disk, const pool_entry *pool) noexcept {
    if (!disk || !pool || (disk->flags & DISK_GLOBAL_SPARE))
        return false;
    for (pool_entry **p = disk->pools; p && *p; ++p)
        if (!((*p)->flags & POOL_SYSTEM) && std::memcmp((*p)->uuid, pool->uuid, sizeof pool->uuid) != 0)
            return false;
    return true;
}

int disk_in_raid(const disk_entry *disk, const raid_entry *raid) noexcept {
    if (!disk || !raid || !raid->disks)
        return -1;
    for (disk_entry **d = raid->disks; *d; ++d)
        if (*d == disk)
            return 1;
    return 0;
}

int64_t member_expandable_space(const raid_entry *raid, const disk_entry *disk) noexcept {
    if (!raid || !disk)
        return 0;
    syslog(LOG_INFO, "Checking if RAID disk %s is expandable...\n", disk->name);
    if (disk->free <= min_expand_free)
        return 0;
    try {
        const std::string dir = std::string("/sys/block/") + raid->dev_name + "/slaves";
        Dir d{::opendir(dir.c_str())};
        if (!d)
            return 0;
        int64_t last = -1;
        // Only partitions of this very disk count: sdaa3 is no partition of sda.
        while (dirent *e = ::readdir(d.get())) {
            if (!is_partition_of(e->d_name, disk->name))
                continue;
            last = read_int64(dir + "/" + e->d_name + "/partition").value_or(-1);
            if (last == disk->last_part)
                break;
        }
        return last == disk->last_part ? disk->free : 0;
    } catch (...) {
        return 0;
    }
}

bool raid_fully_expandable(const raid_entry *raid) noexcept {
    if (!raid || !raid->disks || raid->level < KV_LEVEL_50 || raid->level > KV_LEVEL_6)
        return false;
    for (disk_entry **d = raid->disks; *d; ++d)
        if (member_expandable_space(raid, *d) == 0)
            return false;
    return true;
}

int count_expandable_raids(const pool_entry *pool) noexcept {
    if (!pool || !pool->raids)
        return 0;
    int n = 0;
    for (raid_entry **r = pool->raids; *r; ++r)
        if (raid_fully_expandable(*r)) {
            syslog(LOG_INFO, "Found pool %s, RAID %s to be fully expandable\n", pool->name, (*r)->name);
            ++n;
        }
    // Data striped across the arrays grows only when more than one of them can.
    if ((pool->flags & POOL_STRIPED) && n <= 1)
        return 0;
    return n;
}

int grow_member_partition(disk_entry *disk, int64_t n) noexcept {
    if (!disk || n == 0) {
        errno = EINVAL;
        return -1;
    }
    disk->free -= n;
    const int p = disk->last_part;
    std::optional<int64_t> start, size;
    try {
        const std::string dir = std::string("/sys/block/") + disk->name + "/" + partition_name(disk->name, p);
        start = read_int64(dir + "/start");
        size = read_int64(dir + "/size");
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    // Without the partition's place a resize would move or cut it.
    if (!start || !size || *start < 0 || *size < 1) {
        errno = ENOENT;
        return -1;
    }
    syslog(LOG_INFO, "Expanding disk %s from %lld to %lld\n", full_diskname(disk),
           static_cast<long long>(*size), static_cast<long long>(*size) + n);
    return resize_partition(disk, p, *start, *size + n);
}

int grow_md_array(raid_entry *raid) noexcept {
    if (!raid || !raid->disks)
        return 0;
    if (raid->level != KV_LEVEL_5 && raid->level != KV_LEVEL_10 && raid->level != KV_LEVEL_1 &&
        raid->level != KV_LEVEL_6) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (!valid_name(raid->dev_name)) {
        errno = EINVAL;
        return -1;
    }
    const int64_t component =
        read_int64(std::string("/sys/block/") + raid->dev_name + "/md/component_size").value_or(0);
    if (component <= 0) {
        syslog(LOG_INFO, "Unable to determine component size for %s", raid->dev_name);
        return 0;
    }
    int64_t g = 0;
    for (disk_entry **d = raid->disks; *d; ++d)
        if (g == 0 || (*d)->free < g)
            g = (*d)->free;
    g &= ~int64_t{63};
    // The grow line is made before anything changes: one that does not fit is refused, not cut.
    const long long kib = component + g / 2;
    char cmd[512];
    if (!format_to(cmd, sizeof cmd,
                   "/sbin/mdadm -G --size=%lld /dev/%s || (sleep 2; /sbin/mdadm -G --size=%lld /dev/%s)", kib,
                   raid->dev_name, kib, raid->dev_name)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Every member's partition is known before the first one grows: without its place a resize would move or
    // cut it, and a member that cannot grow would leave the others grown for nothing.
    struct Place {
        disk_entry *disk;
        int64_t start, size;
    };
    std::vector<Place> places;
    try {
        for (disk_entry **d = raid->disks; *d; ++d) {
            if (!valid_disk_name((*d)->name) || (*d)->last_part < 1 || g <= 0) {
                syslog(LOG_WARNING, "Cannot grow %s: member %s has no data partition to grow\n",
                       raid->dev_name, (*d)->name);
                errno = EINVAL;
                return -1;
            }
            const std::string dir =
                std::string("/sys/block/") + (*d)->name + "/" + partition_name((*d)->name, (*d)->last_part);
            auto start = read_int64(dir + "/start"), size = read_int64(dir + "/size");
            if (!start || !size || *start < 0 || *size < 1) {
                syslog(LOG_WARNING, "Cannot grow %s: the place of member %s is unknown\n", raid->dev_name,
                       partition_name((*d)->name, (*d)->last_part).c_str());
                errno = ENOENT;
                return -1;
            }
            places.push_back({*d, *start, *size});
        }
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    for (size_t i = 0; i < places.size(); ++i) {
        if (int r = grow_member_partition(places[i].disk, g); r != 0) {
            // The array has not grown yet: the members grown so far go back to their old size.
            int e = errno;
            places[i].disk->free += g;
            for (size_t k = 0; k < i; ++k) {
                disk_entry *d = places[k].disk;
                const std::string part = partition_name(d->name, d->last_part);
                if (resize_partition(d, d->last_part, places[k].start, places[k].size) == 0) {
                    d->free += g;
                    syslog(LOG_INFO, "%s: member %s back to %lld sectors\n", raid->dev_name, part.c_str(),
                           static_cast<long long>(places[k].size));
                } else {
                    syslog(LOG_WARNING, "%s: member %s stays grown to %lld sectors\n", raid->dev_name,
                           part.c_str(), static_cast<long long>(places[k].size) + g);
                }
            }
            errno = e;
            return r;
        }
    }

    if (raid->flags & RAID_BITMAP) {
        syslog(LOG_INFO, "Removing write-intent bitmap on %s", raid->dev_name);
        // Its status does not count; it needs no shell.
        char md[sizeof raid->dev_name + 5], text[sizeof md + 32];
        if (format_to(md, sizeof md, "/dev/%s", raid->dev_name) &&
            format_to(text, sizeof text, "/sbin/mdadm -G --bitmap=none %s", md))
            run_logged(text, "/sbin/mdadm", {"-G", "--bitmap=none", md});
    }
    syslog(LOG_INFO, "Growing MD array (%s) to %lldKB", raid->dev_name, kib);
    if (int status = run_cmd(cmd); status != 0) {
        errno = EINVAL;
        return status;
    }
    syslog(LOG_INFO, "Increasing component size from %lld to %lld", static_cast<long long>(raid->member_size),
           static_cast<long long>(raid->member_size) + g);
    raid->member_size += g;
    return 0;
}

bool disk_present(const char *disk) noexcept {
    try {
        const std::string name = disk;
        return exists(("/sys/block/" + name + "/size").c_str(), 'f') && exists(("/dev/" + name).c_str(), 'e');
    } catch (...) {
        return false;
    }
}

void take_back_partition(const char *pool, const char *disk, int part) noexcept {
    try {
        const std::string name = partition_name(disk, part);
        if (remove_partition(disk, part) == 0)
            syslog(LOG_INFO, "Pool %s not expanded: partition %s removed\n", pool, name.c_str());
        else
            syslog(LOG_WARNING, "Pool %s not expanded: partition %s stays: %s\n", pool, name.c_str(),
                   std::strerror(errno));
    } catch (...) {
    }
}

bool valid_mount_path(const char *mount) noexcept {
    if (!mount || mount[0] != '/')
        return false;
    std::string_view rest(mount + 1);
    while (true) {
        size_t slash = rest.find('/');
        if (!valid_name(rest.substr(0, slash)))
            return false;
        if (slash == std::string_view::npos)
            return true;
        rest.remove_prefix(slash + 1);
    }
}

int expand_pool_in_place(pool_entry *pool) noexcept {
    int r = 0;
    if (!pool || !pool->raids)
        return 0;
    for (raid_entry **a = pool->raids; *a; ++a) {
        if (!pool->mount[0] || !raid_fully_expandable(*a))
            continue;
        syslog(LOG_INFO, "Expanding pool %s, RAID %s\n", pool->name, (*a)->name);
        r |= grow_md_array(*a);
        if (r != 0)
            continue;
        if (!valid_mount_path(pool->mount)) {
            errno = EINVAL;
            r |= -1;
            continue;
        }
        // Debian keeps btrfs in /bin only: there is no /sbin/btrfs to run. No shell is needed.
        char text[sizeof pool->mount + 40];
        if (!format_to(text, sizeof text, "/bin/btrfs filesystem resize max %s", pool->mount)) {
            errno = ENAMETOOLONG;
            r |= -1;
            continue;
        }
        r |= run_logged(text, "/bin/btrfs", {"filesystem", "resize", "max", pool->mount});
    }
    return r;
}

void remove_extra_spares(const pool_entry *pool) noexcept {
    if (!pool)
        return;
    for (raid_entry **a = pool->raids; a && *a; ++a) {
        raid_entry *array = *a;
        if (array->raid_disks >= static_cast<int32_t>(list_count(array->disks)) ||
            !valid_name(array->dev_name))
            continue;
        char pattern[128];
        if (!format_to(pattern, sizeof pattern, "/sys/block/%s/md/dev-*/state", array->dev_name))
            continue;
        glob_t g{};
        if (::glob(pattern, 0, nullptr, &g) != 0) {
            ::globfree(&g);
            continue;
        }
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            const char *path = g.gl_pathv[i];
            auto state = read_line(path);
            if (!state || state->rfind("spare", 0) != 0)
                continue;
            const char *begin = std::strstr(path, "/dev-");
            if (!begin)
                continue;
            begin += 5;
            const char *end = std::strchr(begin, '/');
            std::string member(begin, end ? static_cast<size_t>(end - begin) : std::strlen(begin));
            if (!valid_name(member))
                continue;
            syslog(LOG_INFO, "Cleaning up %s from %s in %s\n", member.c_str(), array->dev_name, pool->name);
            char md[64], out[32] = "";
            if (!format_to(md, sizeof md, "/dev/%s", array->dev_name))
                continue;
            if (exec_cmd("mdadm", nullptr, out, sizeof out, nullptr, 0, md, "-r", member.c_str(),
                         static_cast<char *>(nullptr)) != 0)
                syslog(LOG_WARNING, "%s\n", out);
        }
        ::globfree(&g);
    }
}

} // namespace kv

extern "C" {

int auto_expand(volume *vol) {
    kv::open_expand_log();
    syslog(LOG_INFO, "Trying auto-expand (in-place)\n");
    if (!vol) {
        errno = EINVAL;
        return -1;
    }
    int result = 0;
    for (pool_entry **p = vol->pools; p && *p; ++p) {
        pool_entry *pool = *p;
        if (!kv::pool_is_idle(pool))
            continue;
        kv::remove_extra_spares(pool);
        syslog(LOG_INFO, "Considering inplace auto-expansion for %s\n", pool->name);
        if (kv::count_expandable_raids(pool) == 0)
            continue;
        int r = kv::expand_pool_in_place(pool);
        result |= r;
        if (r != 0)
            syslog(LOG_WARNING, "Expansion failed for pool %s [%s]\n", pool->name, std::strerror(errno));
    }
    return result;
}

int check_disk_auto_extend(volume *vol, disk_entry *disk) {
    if (!vol || !vol->pools || !disk)
        return -1;
    bool too_small = false;
    for (pool_entry **p = vol->pools; *p; ++p) {
        pool_entry *pool = *p;
        if (pool->state > KV_STATE_DEGRADED || (pool->flags & POOL_SYSTEM) ||
            !kv::pool_single_chassis(pool) || !kv::disk_fits_pool(disk, pool) || !pool->raids)
            continue;
        for (raid_entry **r = pool->raids; *r; ++r) {
            if (kv::disk_in_raid(disk, *r) == 1)
                continue;
            if (disk->free >= (*r)->member_size)
                return 0;
            too_small = true;
        }
    }
    return too_small ? KV_EXTEND_TOO_SMALL : 0;
}

} // extern "C"
