// SPDX-License-Identifier: LGPL-2.1-or-later
// The swap array md1 over the 512 MiB second partitions of the main unit's disks: RAID 1 for up to three
// members, RAID 10 for more.  It is made anew whenever its members differ from that set (or the caller asks),
// under the swap lock that other processes of the appliance can see.
#include "pool/swap.hpp"

#include "common/files.hpp"
#include "common/handle.hpp"
#include "common/names.hpp"
#include "kavari.h"
#include "pool/hostid.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace kv {
namespace {

constexpr long long swap_partition_kib = 524288;
constexpr int lock_held_elsewhere = -EBUSY;

// A second partition of a main-unit disk of exactly the swap size; its disk's name goes to DISK.
bool swap_candidate(const volume *vol, long long kib, const char *name, std::string &disk) {
    size_t len = std::strlen(name);
    if (kib != swap_partition_kib || std::strncmp(name, "sd", 2) != 0 || (len != 4 && len != 5) ||
        name[len - 1] != '2')
        return false;
    disk.assign(name, len - 1);
    if (!valid_disk_name(disk))
        return false;
    const disk_entry *d = find_disk_by_dev(vol->disks, disk.c_str());
    return d && d->group && d->group->chassis == 0;
}

struct VolumeOwner {
    volume *v = nullptr;
    ~VolumeOwner() { free_volume(v); }
};

struct SwapLock {
    ~SwapLock() { swap_unlock(); }
};

// Whether md1 already is what a rebuild over these N members would make: all of them in it (the caller
// counted that) and no other, at the level for N, complete, running, and carrying the swap area labelled
// "swap" that mkswap writes.  A rebuild would then only give the array and the swap area new UUIDs, and
// resync the array.
bool swap_array_is_current(int n, int level) {
    const std::string md = "/sys/block/md1/md/";
    auto word = [&](const char *attr) { return read_line(md + attr, 64).value_or(""); };
    if (word("raid_disks") != std::to_string(n) || word("degraded") != "0" ||
        word("level") != (level == 1 ? "raid1" : "raid10"))
        return false;
    std::string state = word("array_state");
    if (state != "clean" && state != "active" && state != "active-idle")
        return false;
    // The swap header: the label at byte 1052 of the first page, the signature in the page's last ten bytes.
    long page = ::sysconf(_SC_PAGESIZE);
    if (page < 4096 || page > 65536)
        return false;
    Fd fd(::open("/dev/md1", O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    std::string head(static_cast<size_t>(page), '\0');
    if (::pread(fd.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()))
        return false;
    return head.compare(head.size() - 10, 10, "SWAPSPACE2") == 0 &&
           head.compare(1052, 5, std::string("swap\0", 5)) == 0;
}

} // namespace

int swap_holder_state(const char *disk, const char *partition, const char *holder) noexcept {
    if (!disk || !holder)
        return -1;
    std::string path = std::string("/sys/block/") + disk + "/";
    if (partition)
        path += std::string(partition) + "/";
    path += "holders";
    Dir dir(opendir(path.c_str()));
    if (!dir)
        return -1;
    int state = 0;
    while (dirent *e = readdir(dir.get())) {
        if (e->d_name[0] == '.')
            continue;
        if (std::strcmp(e->d_name, holder) != 0)
            return 1;
        state = 2;
    }
    return state;
}

int swap_needs_rebuild(const volume *vol) noexcept {
    if (!vol || !vol->pools)
        return -1;
    char swaps[1024];
    int n = read_entire_from_sysfs("/proc/swaps", swaps, sizeof swaps);
    if (n > 0) {
        bool md1 = false;
        const char *line = std::strchr(swaps, '\n');
        while (line && !md1) {
            ++line;
            md1 = std::strncmp(line, "/dev/md1", 8) == 0;
            line = std::strchr(line, '\n');
        }
        if (!md1)
            return 1;
    }
    for (pool_entry **p = vol->pools; *p; ++p) {
        const pool_entry *pool = *p;
        if (!(pool->flags & POOL_SYSTEM) ||
            (std::strcmp(pool->name, "1") != 0 && std::strcmp(pool->name, "swap") != 0))
            continue;
        bool expansion = false;
        for (chassis_entry **c = pool->chassis; c && *c; ++c)
            expansion = expansion || (*c)->chassis > 0;
        if (!expansion && pool->raids && pool->raids[0] && !pool->raids[1])
            return pool->raids[0]->state > KV_STATE_NOREDUND ? 1 : 0;
    }
    return 1;
}

} // namespace kv

extern "C" {

int optimize_swap(volume *vol, int force) {
    if (!swap_lock())
        return kv::lock_held_elsewhere;
    kv::SwapLock lock;
    kv::VolumeOwner scanned;
    if (!vol) {
        int r = volume_scan(&scanned.v, 0);
        if (r != 0)
            return r;
        vol = scanned.v;
    }

    kv::File partitions = kv::open_file("/proc/partitions", "r");
    if (!partitions)
        return -1;
    char members[2048];
    size_t pos = 0;
    members[0] = '\0';
    int n = 0, in_md1 = 0;
    char line[512];
    while (sizeof members - pos >= 11 && fgets(line, sizeof line, partitions.get())) {
        long long kib = 0;
        char name[6];
        std::string disk;
        if (std::sscanf(line, " %*d %*d %lld %5s", &kib, name) != 2 ||
            !kv::swap_candidate(vol, kib, name, disk))
            continue;
        int held = kv::swap_holder_state(disk.c_str(), name, "md1");
        if (held == 1)
            continue;
        // A member that no longer fits would be cut: the list ends before it.
        size_t before = pos;
        int w = strcatf(members, &pos, sizeof members, "/dev/%s ", name);
        if (w < 0 || pos - before != static_cast<size_t>(w) || pos >= sizeof members) {
            members[before] = '\0';
            break;
        }
        ++n;
        if (held == 2)
            ++in_md1;
    }
    partitions.reset();
    if (n == 0)
        return -1;
    if (!force && in_md1 == n)
        return 0;

    int level = n <= 3 ? 1 : 10;
    // Forced over the members md1 already has: nothing to rebuild, only the swap area to turn on again
    // (pool creation turned it off).
    const bool current = force && in_md1 == n && kv::swap_array_is_current(n, level);
    char out[512] = "";
    spool *sp = new_spool("optimize_swap", nullptr, out, sizeof out, nullptr, 0);
    if (!sp)
        return -1;
    if (current) {
        add_spool(sp, "/bin/systemctl enable dev-md1.swap");
        add_spool(sp, "/bin/systemctl start dev-md1.swap");
        int status = exec_spool(sp);
        if (status != 0) {
            openlog("kv-expand", LOG_PID, LOG_LOCAL1);
            syslog(LOG_ERR, "Swap optimization failed! [%d]", status);
            syslog(LOG_DEBUG, "output: %s", syslog_sterilize(out));
            closelog();
        }
        return status;
    }
    if (access("/sys/block/md1", R_OK) == 0) {
        add_spool(sp, "TYPE=$(/sbin/blkid -s TYPE -o value /dev/md1 || true)");
        add_spool(sp, "/usr/bin/test -z \"$TYPE\" -o \"$TYPE\" = swap || (echo -n md1 is non-swap! ; false)");
        add_spool(sp, "/bin/systemctl disable dev-md1.swap || true");
        add_spool(sp, "swapoff -a || true");
        spool_add_md_stop(sp, "md1");
    }
    add_spool(sp, "udevadm settle");
    add_spool(sp, "/sbin/mdadm --zero-superblock %s", members);
    // The home host is the machine's id as for every array made here: discovery reads "HOSTID:1" back as
    // the swap array. Under mdadm's default, the host name, it would find a foreign array named after its
    // device and not know it as the system's own.
    add_spool(sp, "/sbin/mdadm -C -f -R --homehost=%08x /dev/md1 -n %d -l %d %s", kv::machine_host_id(), n,
              level, members);
    add_spool(sp, "udevadm settle");
    add_spool(sp, "/sbin/mkswap -L swap -f /dev/md1");
    add_spool(sp, "/bin/systemctl enable dev-md1.swap");
    add_spool(sp, "/bin/systemctl start dev-md1.swap");

    openlog("kv-expand", LOG_PID, LOG_LOCAL1);
    syslog(LOG_INFO, "Optimizing swap array");
    speed_limit_low();
    int status = exec_spool(sp);
    if (status != 0) {
        syslog(LOG_ERR, "Swap optimization failed! [%d]", status);
        syslog(LOG_DEBUG, "output: %s", syslog_sterilize(out));
    }
    closelog();
    speed_limit_high();
    return status;
}

} // extern "C"
