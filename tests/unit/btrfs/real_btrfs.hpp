// SPDX-License-Identifier: LGPL-2.1-or-later
// A real multi-device btrfs for sandbox tests: sparse images on loop devices, mkfs.btrfs (data RAID 0,
// metadata RAID 1), mounted at a directory of the sandbox, with the kernel's /sys/fs/btrfs bound in so that
// btrfs-progs (and the striped-data check) see the real file system.  Needs real root and loop devices; the
// caller skips with the reason otherwise.
#pragma once

#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <vector>

namespace realfs {

struct Btrfs {
    std::string mount;             // mount point
    std::vector<std::string> devs; // "/dev/loop0" ...
    std::string uuid;              // file system UUID text
};

// Makes and mounts the file system; false with WHY when the sandbox cannot (no root, no loop devices, no
// btrfs); test failures for anything else.
inline bool make_btrfs(const std::string &mount, const std::string &label, int ndevs, Btrfs *fs,
                       std::string *why) {
    if (!kvtest::can_use_loop(why))
        return false;
    if (kvtest::run_shell("grep -qw btrfs /run/kvtest/proc/filesystems") != 0) {
        *why = "the kernel has no btrfs";
        return false;
    }
    fs->mount = mount;
    for (int i = 0; i < ndevs; ++i) {
        std::string image = "/tmp/btrfs" + std::to_string(i) + ".img";
        if (kvtest::run_shell("truncate -s 256M " + image) != 0) {
            ADD_FAILURE() << "truncate " << image;
            return false;
        }
        std::string dev = kvtest::attach_loop(image);
        if (dev.empty())
            return false;
        fs->devs.push_back(dev);
    }
    // btrfs-progs read the mount table of their own process; /proc is the test's, so lend them the real one
    // (the library itself reads only /proc/mounts, which the test writes).
    std::string devlist, options;
    for (const std::string &d : fs->devs) {
        devlist += " " + d;
        options += (options.empty() ? "device=" : ",device=") + d;
    }
    std::string out;
    int st = kvtest::run_shell(
        "rm -rf /proc/self && ln -s /run/kvtest/proc/self /proc/self && mkfs.btrfs -q -f -L '" + label +
            "' -d raid0 -m raid1" + devlist,
        &out);
    if (st != 0) {
        ADD_FAILURE() << "mkfs.btrfs: " << out;
        return false;
    }
    kvtest::make_dirs("/run/realsys");
    kvtest::make_dirs("/sys/fs/btrfs");
    kvtest::make_dirs(mount);
    if (::mount("sysfs", "/run/realsys", "sysfs", 0, nullptr) != 0 ||
        ::mount("/run/realsys/fs/btrfs", "/sys/fs/btrfs", nullptr, MS_BIND, nullptr) != 0) {
        ADD_FAILURE() << "bind the kernel's /sys/fs/btrfs: " << std::strerror(errno);
        return false;
    }
    if (::mount(fs->devs.back().c_str(), mount.c_str(), "btrfs", 0, options.c_str()) != 0) {
        ADD_FAILURE() << "mount btrfs: " << std::strerror(errno);
        return false;
    }
    if (kvtest::run_shell("blkid -p -s UUID -o value " + fs->devs[0], &fs->uuid) != 0 ||
        fs->uuid.size() < 36) {
        ADD_FAILURE() << "blkid of " << fs->devs[0] << ": " << fs->uuid;
        return false;
    }
    fs->uuid.resize(36);
    return true;
}

inline void unmount_btrfs(const Btrfs &fs) {
    if (!fs.mount.empty())
        ::umount2(fs.mount.c_str(), MNT_DETACH);
}

} // namespace realfs
