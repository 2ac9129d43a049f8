// SPDX-License-Identifier: LGPL-2.1-or-later
// Wiping a disk back to blank: its data pools deleted, its partitions taken out of the root and swap
// arrays, the partition tables zapped and the kernel's partitions dropped; and marking a blank disk as the
// global hot spare.
#include "common/files.hpp"
#include "common/handle.hpp"
#include "common/names.hpp"
#include "common/strings.hpp"
#include "pool/partition.hpp"
#include "storage/hotspare.hpp"

#include "kavari.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <optional>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace kv {

namespace {

constexpr int busy_result = -EBUSY;

// The first member of the array (md127) that is a partition of the disk.
std::optional<std::string> member_of(const char *md, const char *disk) {
    Dir d{::opendir((std::string("/sys/block/") + md + "/slaves").c_str())};
    if (!d)
        return std::nullopt;
    std::optional<std::string> found;
    while (dirent *e = ::readdir(d.get()))
        if (e->d_name[0] != '.' && is_partition_of(e->d_name, disk) && (!found || *found > e->d_name))
            found = e->d_name;
    return found;
}

// One step of taking a disk out of a system array: up to five attempts, a second apart.  False, with the
// last output logged, when it never succeeded.
template <typename... Args>
bool retried(const char *prog, Args... args) {
    char out[512];
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0)
            ::sleep(1);
        out[0] = '\0';
        if (exec_cmd(prog, nullptr, out, sizeof out, nullptr, 0, args..., static_cast<char *>(nullptr)) == 0)
            return true;
    }
    syslog(LOG_ERR, "%s error: %s\n", "format_disk", syslog_sterilize(out));
    return false;
}

void run_quiet(const char *prog, const char *a, const char *b = nullptr) {
    char out[512];
    exec_cmd(prog, nullptr, out, sizeof out, nullptr, 0, a, b, static_cast<char *>(nullptr));
}

// Highest partition number the kernel lists for the disk.
int highest_partition(const char *disk) {
    Dir d{::opendir((std::string("/sys/block/") + disk).c_str())};
    int highest = 0;
    if (!d)
        return 0;
    while (dirent *e = ::readdir(d.get())) {
        if (!is_partition_of(e->d_name, disk))
            continue;
        char path[320];
        if (!format_to(path, sizeof path, "/sys/block/%s/%s/partition", disk, e->d_name))
            continue;
        highest = std::max(highest, static_cast<int>(filetoll(path)));
    }
    return highest;
}

// A member that an array stop released can be taken straight back by udev, whose md rules assemble it
// (mdadm --incremental) into an inactive array of its own, and that array then holds the partition. Such
// arrays are stopped and the member's superblock erased, so that the partition can go. True when one was.
bool release_inactive_holders(const char *disk, int n) noexcept try {
    const std::string part = partition_name(disk, n);
    Dir d{::opendir(("/sys/block/" + std::string(disk) + "/" + part + "/holders").c_str())};
    if (!d)
        return false;
    bool released = false;
    while (dirent *e = ::readdir(d.get())) {
        const std::string holder = e->d_name;
        if (holder.compare(0, 2, "md") != 0 || !valid_name(holder))
            continue;
        auto state = read_text("/sys/block/" + holder + "/md/array_state", 64);
        if (!state || state->compare(0, 8, "inactive") != 0)
            continue;
        syslog(LOG_INFO, "Stopping %s, which udev assembled from %s of the disk being formatted\n",
               holder.c_str(), part.c_str());
        run_quiet("mdadm", "-S", ("/dev/" + holder).c_str());
        released = true;
    }
    if (released)
        run_quiet("wipefs", "-a", ("/dev/" + part).c_str());
    return released;
} catch (...) {
    return false;
}

// What holds a partition of the disk (or the disk) other than the root and swap arrays and the arrays of the
// disk's own pools, which the formatting takes apart first: "sda3 (dm-4)", or "" when nothing else does.
std::string foreign_holder(const disk_entry *disk) {
    auto own = [disk](const char *holder) {
        if (std::strcmp(holder, "md0") == 0 || std::strcmp(holder, "md1") == 0)
            return true;
        for (raid_entry **r = disk->raids; r && *r; ++r)
            if (std::strcmp((*r)->dev_name, holder) == 0)
                return true;
        return false;
    };
    const std::string sys = std::string("/sys/block/") + disk->name;
    std::vector<std::string> parts{""};
    {
        Dir d{::opendir(sys.c_str())};
        if (!d)
            return "";
        while (dirent *e = ::readdir(d.get()))
            if (is_partition_of(e->d_name, disk->name))
                parts.emplace_back(e->d_name);
    }
    for (const std::string &p : parts) {
        Dir h{::opendir((sys + (p.empty() ? "" : "/" + p) + "/holders").c_str())};
        if (!h)
            continue;
        while (dirent *e = ::readdir(h.get()))
            if (e->d_name[0] != '.' && !own(e->d_name))
                return (p.empty() ? std::string(disk->name) : p) + " (" + e->d_name + ")";
    }
    return "";
}

// The disk has its device node: the formatting writes there.
bool disk_known(const char *disk) {
    return exists(("/dev/" + std::string(disk)).c_str(), 'e');
}

} // namespace

} // namespace kv

extern "C" {

int format_disk(disk_entry *disk) {
    if (!disk || !kv::valid_disk_name(disk->name)) {
        errno = EINVAL;
        return -1;
    }
    syslog(LOG_INFO, "Formatting disk %s", full_diskname(disk));
    // Everything that can be known is checked before the first change: the disk is there, no data pool on
    // it is present, and nothing but the system arrays and its own pools' arrays holds a partition of it.
    try {
        if (!kv::disk_known(disk->name)) {
            syslog(LOG_ERR, "Cannot format disk %s: it is not present\n", disk->name);
            errno = ENODEV;
            return -1;
        }
        for (pool_entry **p = disk->pools; p && *p; ++p)
            if (!((*p)->flags & POOL_SYSTEM) && (*p)->state != KV_STATE_INACTIVE) {
                syslog(LOG_ERR, "Cannot format disk %s: pool %s on it is present\n", disk->name, (*p)->name);
                return kv::busy_result;
            }
        if (std::string held = kv::foreign_holder(disk); !held.empty()) {
            syslog(LOG_ERR, "Cannot format disk %s: %s holds it\n", disk->name, held.c_str());
            return kv::busy_result;
        }
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    for (pool_entry **p = disk->pools; p && *p; ++p)
        if (!((*p)->flags & POOL_SYSTEM))
            if (int r = delete_pool(*p); r != 0)
                return r;

    bool swap_stopped = false;
    try {
        for (raid_entry **r = disk->raids; r && *r; ++r) {
            if (!((*r)->flags & RAID_SYSTEM) || !kv::valid_name((*r)->dev_name))
                continue;
            auto member = kv::member_of((*r)->dev_name, disk->name);
            if (!member)
                continue;
            const std::string array = std::string("/dev/") + (*r)->dev_name;
            const std::string part = "/dev/" + *member;
            if (std::strcmp((*r)->name, "1") != 0) {
                // md lets no member go while the array recovers, and a member that fails restarts the
                // recovery at once: the array's sync stays frozen while the member leaves.
                const std::string sync = std::string("/sys/block/") + (*r)->dev_name + "/md/sync_action";
                const bool frozen = writetofile(sync.c_str(), "w", "frozen") >= 0;
                bool out = kv::retried("mdadm", array.c_str(), "--set-faulty", part.c_str()) &&
                           kv::retried("mdadm", array.c_str(), "-r", part.c_str());
                // mdadm 4.2 can report the removal of a failed member of a frozen array without the kernel
                // having let it go; the member's own state then takes the removal.
                const std::string left = std::string("/sys/block/") + (*r)->dev_name + "/md/dev-" + *member;
                if (out && ::access(left.c_str(), F_OK) == 0)
                    out = writetofile((left + "/state").c_str(), "w", "remove") >= 0;
                if (frozen)
                    writetofile(sync.c_str(), "w", "idle");
                if (!out)
                    return kv::busy_result;
                kv::run_quiet("wipefs", "-a", part.c_str());
            } else {
                if (!kv::retried("systemctl", "stop", "dev-md1.swap"))
                    return kv::busy_result;
                kv::run_quiet("wipefs", "-a", "/dev/md1");
                if (!kv::retried("mdadm", "-S", "/dev/md1"))
                    return kv::busy_result;
                kv::run_quiet("udevadm", "settle");
                swap_stopped = true;
            }
        }
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }

    const std::string dev = std::string("/dev/") + disk->name;
    bool partition_left = false;
    char out[512] = "";
    int result = exec_cmd("sgdisk", nullptr, out, sizeof out, nullptr, 0, "-Z", dev.c_str(),
                          static_cast<char *>(nullptr));
    kv::run_quiet("blkid", dev.c_str());
    if (result != 0) {
        syslog(LOG_WARNING, "%s error: %s\n", "format_disk", syslog_sterilize(out));
    } else if (kv::Fd fd(::open(dev.c_str(), O_RDWR | O_CLOEXEC)); fd) {
        // Every partition the kernel still lists goes, also those above the highest one in use.
        const int last = std::max(disk->last_part, kv::highest_partition(disk->name));
        for (int n = 1; n <= last; ++n) {
            if (kv::blkpg(fd.get(), BLKPG_DEL_PARTITION, n, 0, 0) == 0 || errno == ENXIO)
                continue;
            int err = errno;
            // The zapped table makes udev probe the disk's partitions again: for a moment its workers hold
            // them open, and its md rules can assemble a member into an inactive array that keeps holding
            // it. Both are waited out or released, up to five tries a second apart.
            for (int attempt = 0; err == EBUSY && attempt < 5; ++attempt) {
                if (attempt > 0)
                    ::sleep(1);
                kv::run_quiet("udevadm", "settle");
                kv::release_inactive_holders(disk->name, n);
                err = kv::blkpg(fd.get(), BLKPG_DEL_PARTITION, n, 0, 0) == 0 || errno == ENXIO ? 0 : errno;
            }
            if (err == 0)
                continue;
            syslog(LOG_WARNING, "Delete %s partition %d failed: %s\n", disk->name, n, std::strerror(err));
            // A partition the kernel still lists leaves the disk neither blank nor a usable spare.
            if (err == EBUSY)
                partition_left = true;
        }
        static const char zeros[512] = {};
        for (int s = 0; s < 2048; ++s)
            if (::pwrite(fd.get(), zeros, sizeof zeros, static_cast<off_t>(s) * 512) != sizeof zeros)
                break;
        ::fsync(fd.get());
    }

    // A disk taken into a new pool leaves the system arrays to be rebuilt by the pool creation.
    if (!(disk->flags & DISK_NEW_MEMBER)) {
        if (swap_stopped)
            optimize_swap(disk->vol, 1);
        sync_md_root();
    }
    return result == 0 && partition_left ? kv::busy_result : result;
}

int make_hot_spare(disk_entry *disk) {
    if (int r = format_disk(disk); r != 0)
        return r;
    syslog(LOG_INFO, "Marking disk %s as global hot spare", full_diskname(disk));
    const std::string dev = std::string("/dev/") + disk->name;
    kv::Fd fd(::open(dev.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd)
        return -1;
    ssize_t n = ::pwrite(fd.get(), kv::hot_spare_mark, kv::hot_spare_mark_size, kv::hot_spare_mark_offset);
    ::fsync(fd.get());
    fd.reset();
    ::sync();
    if (n <= 0)
        return 1;
    char out[128];
    exec_cmd("/sbin/blkid", nullptr, out, sizeof out, nullptr, 0, dev.c_str(), static_cast<char *>(nullptr));
    disk->flags |= DISK_GLOBAL_SPARE;
    return 0;
}

} // extern "C"
