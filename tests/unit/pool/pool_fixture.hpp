// SPDX-License-Identifier: LGPL-2.1-or-later
// What the pool tests share: the fake tools the partition, array and pool steps run, the journal as
// command lines, and disks of two kinds: plain files with a sysfs picture (enough for everything decided
// from the records and sysfs), and loop devices with partition scanning (the kernel's partition ioctl for
// real).
#pragma once

#include "kavari.h"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace pooltest {

using namespace kvtest;

// Skips the test where loop devices cannot be made.
#define NEED_LOOP()                                                                                          \
    do {                                                                                                     \
        std::string why_;                                                                                    \
        if (!kvtest::can_use_loop(&why_))                                                                    \
            GTEST_SKIP() << why_;                                                                            \
    } while (0)

// N bytes of a file or device from offset OFF.
inline std::string bytes_at(const std::string &path, off_t off, size_t n) {
    std::string s(n, '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::pread(fd, s.data(), n, off), static_cast<ssize_t>(n));
    if (fd >= 0)
        ::close(fd);
    return s;
}

inline void fake_pool_tools() {
    for (const char *t :
         {"/usr/sbin/sgdisk", "/usr/sbin/wipefs", "/usr/bin/udevadm", "/usr/sbin/udevadm", "/usr/sbin/mdadm",
          "/usr/sbin/cryptsetup", "/usr/sbin/blkid", "/usr/sbin/mkfs.btrfs", "/usr/bin/btrfs",
          "/usr/bin/mount", "/usr/bin/systemctl", "/usr/bin/spindown_schedule", "/usr/bin/sync"})
        fake_tool(t);
}

// Every call of the tool as one line: its arguments joined by blanks.
inline std::vector<std::string> lines_of(const std::string &tool) {
    std::vector<std::string> out;
    for (const Call &c : calls()) {
        if (c.tool != tool)
            continue;
        std::string l;
        for (size_t i = 1; i < c.argv.size(); ++i)
            l += (i > 1 ? " " : "") + c.argv[i];
        out.push_back(l);
    }
    return out;
}

// Every call of every tool as "tool args...", in order.
inline std::vector<std::string> all_lines() {
    std::vector<std::string> out;
    for (const Call &c : calls()) {
        std::string l = c.tool;
        for (size_t i = 1; i < c.argv.size(); ++i)
            l += " " + c.argv[i];
        out.push_back(l);
    }
    return out;
}

inline std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &l : v)
        s += l + "\n";
    return s;
}

inline void answer_status(const std::string &tool, std::vector<std::string> args, int status,
                          const std::string &out = "") {
    Answer a;
    a.args = std::move(args);
    a.status = status;
    a.out = out;
    answer(tool, a);
}

// A sysfs partition directory /sys/block/DISK/PART with its number, start and size (512-byte sectors).
inline void sysfs_partition(const std::string &disk, const std::string &part, int n, int64_t start,
                            int64_t size) {
    const std::string d = "/sys/block/" + disk + "/" + part;
    write_file(d + "/partition", std::to_string(n) + "\n");
    write_file(d + "/start", std::to_string(start) + "\n");
    write_file(d + "/size", std::to_string(size) + "\n");
}

// The slaves of an md array in sysfs.
inline void md_slaves(const std::string &md, const std::vector<std::string> &members) {
    make_dirs("/sys/block/" + md + "/slaves");
    for (const auto &m : members)
        make_symlink("../../" + m, "/sys/block/" + md + "/slaves/" + m);
}

// What the kernel knows of a partition: start and size in 512-byte sectors, read from a real sysfs mounted
// aside (the sandbox's /sys is the test's own picture).
struct KernelPartition {
    int64_t start, size;
};

inline std::optional<KernelPartition> kernel_partition(const std::string &disk, const std::string &part) {
    static const std::string real_sys = "/run/kvtest-sys";
    if (!path_exists(real_sys + "/block")) {
        make_dirs(real_sys);
        if (::mount("sysfs", real_sys.c_str(), "sysfs", MS_RDONLY, nullptr) != 0) {
            ADD_FAILURE() << "mount sysfs: " << std::strerror(errno);
            return std::nullopt;
        }
    }
    const std::string dir = real_sys + "/block/" + disk + "/" + part;
    auto start = read_file_if(dir + "/start");
    auto size = read_file_if(dir + "/size");
    if (!start || !size)
        return std::nullopt;
    return KernelPartition{std::stoll(*start), std::stoll(*size)};
}

// Opens partition PART (loop0p3) of a loop disk through a device node made from the kernel's number for it,
// the way an array or a mount holds a member; -1, and a test failure, when the kernel has no such partition.
inline int open_kernel_partition(const std::string &disk, const std::string &part, int flags) {
    if (!kernel_partition(disk, part)) {
        ADD_FAILURE() << "the kernel has no partition " << part;
        return -1;
    }
    unsigned major = 0, minor = 0;
    auto dev = read_file_if("/run/kvtest-sys/block/" + disk + "/" + part + "/dev");
    if (!dev || std::sscanf(dev->c_str(), "%u:%u", &major, &minor) != 2) {
        ADD_FAILURE() << "no device number for " << part;
        return -1;
    }
    const std::string node = "/dev/" + part;
    ::unlink(node.c_str());
    if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(major, minor)) != 0) {
        ADD_FAILURE() << "mknod " << node << ": " << std::strerror(errno);
        return -1;
    }
    int fd = ::open(node.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        ADD_FAILURE() << "open " << node << ": " << std::strerror(errno);
    return fd;
}

// A sparse image on a loop device with partition scanning, its sysfs picture (size, logical sector size)
// written for the library to read.  name is empty (and the test skipped by the caller) without loop devices.
struct LoopDisk {
    std::string name;
    int64_t sectors = 0;
};

inline LoopDisk loop_disk(const std::string &image, int64_t sectors, unsigned block = 512) {
    LoopDisk d;
    int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, sectors * 512) != 0) {
        ADD_FAILURE() << "image " << image << ": " << std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return d;
    }
    ::close(fd);
    std::string dev = attach_loop_with(image, LoopOptions{block == 512 ? 0 : block, true});
    if (dev.empty())
        return d;
    d.name = dev.substr(5);
    d.sectors = sectors;
    write_file("/sys/block/" + d.name + "/size", std::to_string(sectors) + "\n");
    write_file("/sys/block/" + d.name + "/queue/logical_block_size", std::to_string(block) + "\n");
    return d;
}

// Adds a partition to the kernel directly (start and size in 512-byte sectors) and to the sysfs picture.
inline bool kernel_add(const LoopDisk &d, int n, int64_t start, int64_t size) {
    int fd = ::open(("/dev/" + d.name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    blkpg_partition p{};
    p.start = start * 512;
    p.length = size * 512;
    p.pno = n;
    blkpg_ioctl_arg a{};
    a.op = BLKPG_ADD_PARTITION;
    a.datalen = sizeof p;
    a.data = &p;
    bool ok = ::ioctl(fd, BLKPG, &a) == 0;
    ::close(fd);
    sysfs_partition(d.name, d.name + "p" + std::to_string(n), n, start, size);
    return ok;
}

// A disk record as a scan would leave it.
inline disk_entry disk_record(const std::string &name, int64_t sectors, int64_t free, int chassis = 0) {
    disk_entry d{};
    std::snprintf(d.name, sizeof d.name, "%s", name.c_str());
    std::snprintf(d.model, sizeof d.model, "VM DISK");
    d.dev = ~0ull;
    d.sectors = sectors;
    d.free = free;
    d.chassis = chassis;
    return d;
}

} // namespace pooltest
