// SPDX-License-Identifier: LGPL-2.1-or-later
// The partition layout of internal disks: adding, removing and resizing partitions (the table through
// sgdisk, the kernel through the block-device partition ioctl, so that partitions of the same disk that are
// in use stay in use), joining disks to the root array, their swap partition, the root array's member count
// and the data partition of a new array member.
#include "pool/partition.hpp"

#include "common/files.hpp"
#include "common/handle.hpp"
#include "common/names.hpp"
#include "common/strings.hpp"

#include "kavari.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace kv {

namespace {

constexpr int64_t reserve_512 = 34;
constexpr int64_t reserve_4k = 48;

std::string disk_path(const char *disk) {
    return std::string("/dev/") + disk;
}

// Start and size in the disk's logical sectors (rounded up) when they are larger than 512 bytes.
struct Extent {
    int64_t start, size;
    int sector_size;
};

Extent logical_extent(const char *disk, int64_t start, int64_t size) {
    int ss = get_sector_size(disk);
    if (ss > 512) {
        int64_t f = ss / 512;
        start = (start + f - 1) / f;
        size = (size + f - 1) / f;
    }
    return {start, size, ss};
}

// Entries of a directory that pass the filter, in version order (sda2 before sda10); nullopt when it cannot
// be opened.
template <typename Keep>
std::optional<std::vector<std::string>> list_dir(const std::string &path, Keep keep) {
    Dir d{::opendir(path.c_str())};
    if (!d)
        return std::nullopt;
    std::vector<std::string> names;
    while (dirent *e = ::readdir(d.get()))
        if (e->d_name[0] != '.' && keep(e->d_name))
            names.emplace_back(e->d_name);
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        return strverscmp(a.c_str(), b.c_str()) < 0;
    });
    return names;
}

int64_t sysfs_number(const std::string &path) {
    return read_int64(path).value_or(-1);
}

// Removes partition N of the disk when the kernel knows it (the partition directory of that number under
// /sys/block/DISK).  0 when there was none or it is gone, -1 when the directory cannot be read or the
// removal failed.
int remove_if_present(const char *disk, int n, const char *what) {
    const std::string dir = std::string("/sys/block/") + disk;
    auto entries = list_dir(dir, [disk](const char *e) { return is_partition_of(e, disk); });
    if (!entries)
        return -1;
    for (const std::string &e : *entries) {
        if (sysfs_number(dir + "/" + e + "/partition") != n)
            continue;
        if (remove_partition(disk, n) != 0) {
            syslog(LOG_WARNING, "%s [%d]\n", what, errno);
            return -1;
        }
        break;
    }
    return 0;
}

int run_udev_settle() {
    char out[512];
    return exec_cmd("udevadm", nullptr, out, sizeof out, nullptr, 0, "settle", static_cast<char *>(nullptr));
}

// sgdisk and the writes before it close the disk after writing, and udev answers that by re-reading the
// partition table of a disk nobody holds (a blank disk, before it joins any array): every partition of the
// disk goes away and comes back, and a program that opens one of them in between finds no device node.
// The events are waited for, then the node of the new partition, for a bounded time; without a running udev
// (no control socket) nobody removes the node and nothing is waited for.
bool wait_for_partition_node(const char *disk, int part) {
    if (::access("/run/udev/control", F_OK) != 0)
        return true;
    const std::string node = "/dev/" + partition_name(disk, part);
    for (int attempt = 0; attempt < 100; ++attempt) {
        run_udev_settle();
        struct stat st {};
        if (::stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
            return true;
        timespec t{0, 100L * 1000 * 1000};
        ::nanosleep(&t, nullptr);
    }
    syslog(LOG_ERR, "add_partition: %s has no device node\n", node.c_str());
    errno = ENOENT;
    return false;
}

// One sgdisk create line for partition N. "-e" first moves the backup table to the end of the disk: a disk
// that grew (a virtual disk made larger, an image copied onto a bigger disk) still has it at the old end,
// and sgdisk refuses every partition past it (exit 4) although the free space is counted to the new end.
int add_create_line(spool *sp, const char *disk, int n, int64_t start, int64_t end) {
    return add_spool(sp, "/sbin/sgdisk -g -e -a 1 -n %d:%lld:%lld -t%d:fd00 /dev/%s", n,
                     static_cast<long long>(start), static_cast<long long>(end), n, disk);
}

// An old md superblock 4 KiB into a new partition would let its array come back from the remains: its magic
// is cleared once the table holds the partition (never before: a refused table leaves the disk as it was),
// and before the kernel is told of it.  Only inside the disk: a write never makes a device (or the file
// standing in for one) larger.
void clear_old_md_magic(const std::string &dev, int64_t first) {
    Fd fd(::open(dev.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd)
        return;
    static const char zeros[4] = {};
    const off_t at = static_cast<off_t>(first * 512 + 4096);
    struct stat st {};
    uint64_t size = 0;
    if (::fstat(fd.get(), &st) != 0)
        return;
    if (S_ISBLK(st.st_mode)) {
        if (::ioctl(fd.get(), BLKGETSIZE64, &size) != 0)
            return;
    } else {
        size = static_cast<uint64_t>(st.st_size);
    }
    if (static_cast<uint64_t>(at) + sizeof zeros > size)
        return;
    if (::pwrite(fd.get(), zeros, sizeof zeros, at) < 0)
        syslog(LOG_DEBUG, "add_partition: clearing %s: %s", dev.c_str(), std::strerror(errno));
}

} // namespace

int blkpg(int fd, int op, int n, long long start, long long length) {
    blkpg_partition part{};
    part.start = start;
    part.length = length;
    part.pno = n;
    blkpg_ioctl_arg arg{};
    arg.op = op;
    arg.datalen = sizeof part;
    arg.data = &part;
    return ::ioctl(fd, BLKPG, &arg);
}

std::string partition_name(const char *disk, int n) {
    std::string name(disk);
    if (!name.empty() && name.back() >= '0' && name.back() <= '9')
        name += 'p';
    return name + std::to_string(n);
}

bool is_partition_of(const char *entry, const char *disk) noexcept {
    size_t len = std::strlen(disk);
    if (std::strncmp(entry, disk, len) != 0)
        return false;
    const char *rest = entry + len;
    if (len > 0 && disk[len - 1] >= '0' && disk[len - 1] <= '9' && *rest == 'p')
        ++rest;
    return *rest >= '0' && *rest <= '9';
}

int is_md_member(const char *disk, const char *md) noexcept {
    if (!disk || !md)
        return -1;
    try {
        auto slaves =
            list_dir(std::string("/sys/block/") + md + "/slaves", [](const char *) { return true; });
        if (!slaves)
            return -1;
        for (const std::string &s : *slaves)
            if (is_partition_of(s.c_str(), disk))
                return 0;
        return 1;
    } catch (...) {
        return -1;
    }
}

int add_swap_partition(disk_entry *disk) noexcept {
    if (!disk || !valid_disk_name(disk->name)) {
        errno = EINVAL;
        return -1;
    }
    if (disk->chassis != 0) {
        syslog(LOG_INFO, "Keeping JBOD disk %s out of swap RAID1\n", disk->name);
        return 0;
    }
    try {
        if (remove_if_present(disk->name, 2, "removing partition failed") != 0)
            return -1;
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    if (int r = add_partition(disk->name, 2, swap_part_start, swap_part_sectors); r != 0)
        return r;
    syslog(LOG_INFO, "Adding disk %s to swap RAID1\n", disk->name);
    return 0;
}

} // namespace kv

extern "C" {

int add_partition(const char *disk, int part, int64_t first, int64_t size) {
    if (!disk || !kv::valid_disk_name(disk) || part < 1 || first < 0 || size < 1) {
        errno = EINVAL;
        return -1;
    }
    const std::string dev = kv::disk_path(disk);
    kv::Extent ext = kv::logical_extent(disk, first, size);
    const int64_t end = ext.start + ext.size - 1;

    char out[512] = "";
    spool *sp = new_spool("add_partition", nullptr, out, sizeof out, nullptr, 0);
    if (!sp)
        return -1;
    kv::add_create_line(sp, disk, part, ext.start, end);
    int rc = exec_spool(sp);
    // No readable table (2), or a table sgdisk cannot load for the first partition (4): start afresh.
    if (rc == 2 || (rc == 4 && part == 1)) {
        out[0] = '\0';
        sp = new_spool("add_partition", nullptr, out, sizeof out, nullptr, 0);
        if (!sp)
            return -1;
        add_spool(sp, "/sbin/sgdisk -Z /dev/%s", disk);
        add_spool(sp, "/sbin/sgdisk -Z /dev/%s", disk);
        kv::add_create_line(sp, disk, part, ext.start, end);
        rc = exec_spool(sp);
    }
    if (rc != 0) {
        syslog(LOG_ERR, "Partitioning failed! [%d]", rc);
        syslog(LOG_DEBUG, "output: %s", syslog_sterilize(out));
        errno = rc <= 3 ? EINVAL : EIO;
        return -1;
    }
    kv::clear_old_md_magic(dev, first);

    kv::run_udev_settle();
    kv::Fd fd(::open(dev.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return 1;
    if (kv::blkpg(fd.get(), BLKPG_ADD_PARTITION, part, static_cast<long long>(ext.start) * ext.sector_size,
                  static_cast<long long>(ext.size) * ext.sector_size) != 0 &&
        errno != EBUSY)
        return 1;
    fd.reset();
    return kv::wait_for_partition_node(disk, part) ? 0 : 1;
}

int remove_partition(const char *disk, int part) {
    if (!disk || !kv::valid_disk_name(disk) || part < 1) {
        errno = EINVAL;
        return -1;
    }
    const std::string path = "/dev/" + kv::partition_name(disk, part);
    int busy = 0;
    for (int i = 0; i < 3; ++i) {
        busy = dev_is_busy(path.c_str());
        // A partition without a device node, or one the kernel no longer knows, is held by nothing.
        if (busy == 0 || errno == ENOENT || errno == ENXIO) {
            busy = 0;
            break;
        }
        ::sleep(1);
    }
    if (busy != 0)
        return busy;

    char wout[128];
    exec_cmd("wipefs", nullptr, wout, sizeof wout, nullptr, 0, "-a", path.c_str(),
             static_cast<char *>(nullptr));

    const std::string dev = kv::disk_path(disk);
    kv::Fd fd(::open(dev.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return 1;
    // The kernel refuses while the partition's last user lets go; a short, growing pause between attempts.
    int err = 0;
    long wait_ns = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (attempt > 0) {
            wait_ns = (wait_ns + 1) * 10 - 1;
            timespec t{wait_ns / 1000000000L, wait_ns % 1000000000L};
            ::nanosleep(&t, nullptr);
        }
        ::fsync(fd.get());
        ::ioctl(fd.get(), BLKFLSBUF, 0);
        if (kv::blkpg(fd.get(), BLKPG_DEL_PARTITION, part, 0, 0) == 0 || errno == ENXIO) {
            err = 0;
            break;
        }
        err = errno;
        if (err != EBUSY)
            break;
    }
    fd.reset();
    if (err != 0) {
        errno = err;
        return -1;
    }

    kv::run_udev_settle();
    char number[16];
    if (!kv::format_to(number, sizeof number, "%d", part)) {
        errno = EINVAL;
        return -1;
    }
    char out[128] = "";
    int rc = exec_cmd("/sbin/sgdisk", nullptr, out, sizeof out, nullptr, 0, "-g", "-d", number, dev.c_str(),
                      static_cast<char *>(nullptr));
    if (rc != 0) {
        syslog(LOG_ERR, "Removing partition failed (%d): %s", rc, out);
        errno = EINVAL;
    }
    return rc;
}

int resize_partition(disk_entry *disk, int part, int64_t first, int64_t size) {
    if (!disk || !kv::valid_disk_name(disk->name) || part < 1 || first < 0 || size < 1) {
        errno = EINVAL;
        return -1;
    }
    kv::Extent ext = kv::logical_extent(disk->name, first, size);
    const int64_t end = ext.start + ext.size - 1;
    // "-e" as for a new partition: a partition grows into the space of a grown disk only once the backup
    // table has moved to the disk's new end.
    char cmd[256];
    int n = std::snprintf(cmd, sizeof cmd,
                          "/sbin/sgdisk -e -a1 -d%d -n%d:%lld:%lld -t%d:fd00 /dev/%s >/dev/null", part, part,
                          static_cast<long long>(ext.start), static_cast<long long>(end), part, disk->name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof cmd || run_cmd(cmd) != 0) {
        errno = EINVAL;
        return -1;
    }
    kv::Fd fd(::open(kv::disk_path(disk->name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return 1;
    return kv::blkpg(fd.get(), BLKPG_RESIZE_PARTITION, part,
                     static_cast<long long>(ext.start) * ext.sector_size,
                     static_cast<long long>(ext.size) * ext.sector_size);
}

int join_md_root(disk_entry *disk) {
    if (!disk || !kv::valid_disk_name(disk->name)) {
        errno = EINVAL;
        return -1;
    }
    try {
        if (kv::remove_if_present(disk->name, 1, "removing partition failed") != 0)
            return -1;
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    if (int r = add_partition(disk->name, 1, kv::root_part_start, kv::root_part_sectors); r != 0) {
        syslog(LOG_WARNING, "adding partition failed [%d]\n", errno);
        return r;
    }
    syslog(LOG_INFO, "Adding disk %s to root RAID1\n", disk->name);
    spool *sp = new_spool("join_md_root", nullptr, nullptr, 0, nullptr, 0);
    if (!sp)
        return 1;
    // Disks of an expansion unit join write-mostly: reads stay on the main unit's disks.
    add_spool(sp, "/sbin/mdadm /dev/md0 %s /dev/%s", disk->chassis == 0 ? "-a" : "-a -W",
              kv::partition_name(disk->name, 1).c_str());
    return exec_spool(sp);
}

int sync_md_root(void) {
    int members = 0;
    {
        kv::Dir d{::opendir("/sys/block/md0/md")};
        if (!d)
            return 0;
        while (dirent *e = ::readdir(d.get()))
            if (std::strncmp(e->d_name, "dev-", 4) == 0 && std::strncmp(e->d_name, "dev-zram", 8) != 0)
                ++members;
    }
    static const char raid_disks[] = "/sys/block/md0/md/raid_disks";
    int current = static_cast<int>(filetoll(raid_disks));
    if (members == 0 || members == current)
        return current;
    syslog(LOG_INFO, "Changing root RAID member count from %d to %d\n", current, members);
    int r = writetofile(raid_disks, "w", "%d", members);
    if (r != 0) {
        syslog(LOG_INFO, "Failed to change member count: %s\n", std::strerror(errno));
        return 0;
    }
    return r;
}

int prepare_disk(disk_entry *disk, int64_t size) {
    if (!disk || !kv::valid_disk_name(disk->name) || size < 1) {
        errno = EINVAL;
        return -1;
    }
    static const char fn[] = "prepare_disk";
    syslog(LOG_INFO, "%s: Prepare disk %s with partition size %lld\n", fn, full_diskname(disk),
           static_cast<long long>(size));
    const int64_t reserve = (disk->flags & DISK_4K) ? kv::reserve_4k : kv::reserve_512;
    const int64_t unaligned = disk->sectors - reserve - disk->free;
    const int64_t aligned = (unaligned + 7) / 8 * 8;
    const int64_t want_end = aligned + size - 1;
    if (want_end > disk->sectors) {
        syslog(LOG_ERR, "%s: Requested partition too large for disk:\n", fn);
        syslog(LOG_ERR,
               "unaligned_start: %lld, aligned_start: %lld, disk->free: %lld, want_end: %lld, disk->sectors: "
               "%lld\n",
               static_cast<long long>(unaligned), static_cast<long long>(aligned),
               static_cast<long long>(disk->free), static_cast<long long>(want_end),
               static_cast<long long>(disk->sectors));
        errno = ENOSPC;
        return -1;
    }

    // Every data disk also carries the root array and, in the main unit, the swap array; a failure there
    // does not stop the data partition.
    if (!(disk->flags & DISK_NO_SYSTEM)) {
        if (kv::is_md_member(disk->name, "md0") != 0) {
            syslog(LOG_INFO, "Found %s is not a member of root\n", disk->name);
            join_md_root(disk);
        }
        if (disk->chassis == 0 && kv::is_md_member(disk->name, "md1") != 0) {
            syslog(LOG_INFO, "Found %s is not a member of swap\n", disk->name);
            kv::add_swap_partition(disk);
        }
    }

    int number = kv::first_data_part;
    try {
        const std::string dir = std::string("/sys/block/") + disk->name;
        auto entries =
            kv::list_dir(dir, [disk](const char *e) { return kv::is_partition_of(e, disk->name); });
        for (const std::string &e : entries.value_or(std::vector<std::string>{})) {
            const std::string pdir = dir + "/" + e;
            int64_t n = kv::sysfs_number(pdir + "/partition");
            int64_t start = kv::sysfs_number(pdir + "/start");
            int64_t psize = kv::sysfs_number(pdir + "/size");
            if (n < 1 || n > 128 || start < 0 || psize < 0)
                continue;
            if (start + psize - 1 < aligned) {
                number = std::max(number, static_cast<int>(n) + 1);
                continue;
            }
            // A partition reaching into the new one's place is in the way.
            if (int r = remove_partition(disk->name, static_cast<int>(n)); r != 0) {
                syslog(LOG_WARNING, "remove_partition: %d [%s]\n", r, std::strerror(errno));
                return -1;
            }
        }
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }

    if (add_partition(disk->name, number, aligned, size) != 0) {
        int e = errno;
        syslog(LOG_NOTICE, "add_partition: %s [%d]\n", std::strerror(e), e);
        errno = e;
        return -1;
    }
    int64_t left;
    if (disk->flags & DISK_4K)
        left = (disk->sectors - want_end - 49) / 8 * 8;
    else
        left = disk->sectors - want_end - 35;
    disk->free = left < 0 ? 0 : left;
    disk->last_part = number;
    return number;
}

} // extern "C"
