// SPDX-License-Identifier: LGPL-2.1-or-later
// What the pool growth tests share: the fake tools, array membership in sysfs (an array's slaves and the
// member partition's number), and loop disks that are already in the root and swap arrays, so that preparing
// them makes only the data partition, for real.
#pragma once

#include "kavari.h"
#include "pool_fixture.hpp"
#include "sandbox.hpp"
#include "storage_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace growtest {

using namespace pooltest;

constexpr int64_t data_start = 9437248; // first sector of partition 3
constexpr int64_t gpt_tail = 34;

// A loop disk of SECTORS sectors in the root and swap arrays with nothing after them (or, with a member
// partition 3 of MEMBER_SIZE sectors, its free space after that), its record in the builder.  NULL (and the
// test failed) when the disk cannot be had.
inline disk_entry *loop_into(kvtest::StorageBuilder &b, const std::string &image, int64_t sectors, int slot,
                             int chassis = 0, int64_t member_size = 0) {
    LoopDisk l = loop_disk("/tmp/" + image + ".img", sectors);
    if (l.name.empty())
        return nullptr;
    make_symlink("../../" + l.name + "/" + l.name + "p1", "/sys/block/md0/slaves/" + l.name + "p1");
    if (chassis == 0)
        make_symlink("../../" + l.name + "/" + l.name + "p2", "/sys/block/md1/slaves/" + l.name + "p2");
    int64_t used = member_size ? data_start + member_size : data_start;
    disk_entry *d = b.disk(l.name, chassis, slot, sectors, sectors - used - gpt_tail);
    if (member_size) {
        d->last_part = 3;
        if (!kernel_add(l, 3, data_start, member_size))
            ADD_FAILURE() << "partition 3 of " << l.name;
    }
    return d;
}

class GrowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
        fake_pool_tools();
        fake_tool("/usr/sbin/mkswap");
        fake_tool("/usr/sbin/swapoff");
        write_file("/proc/sys/dev/raid/speed_limit_min", "30000\n");
        write_file("/proc/sys/dev/raid/speed_limit_max", "200000\n");
        make_dirs("/sys/block/md0/slaves");
        make_dirs("/sys/block/md1/slaves");
    }

    // Partition PART of DISK is a member of array MD: the array's slave link and the partition's number,
    // start and size.
    static void member_of(const std::string &md, const std::string &disk, int part,
                          int64_t start = data_start, int64_t size = 2000000) {
        const std::string p = kvtest::partition_name(disk, part);
        sysfs_partition(disk, p, part, start, size);
        make_symlink("../../" + disk + "/" + p, "/sys/block/" + md + "/slaves/" + p);
    }

    disk_entry *loop_member(const std::string &image, int64_t sectors, int slot, int chassis = 0,
                            int64_t member_size = 0) {
        return loop_into(b, image, sectors, slot, chassis, member_size);
    }

    // The fake mdadm's calls, each as its arguments joined by blanks.
    static std::vector<std::string> mdadm() { return lines_of("mdadm"); }

    static bool logged(int level, const std::string &text) { return kvtest::syslog_has(level, text); }

    // No partition table was written and no partition made: nothing was touched.
    static void expect_untouched() {
        EXPECT_TRUE(lines_of("sgdisk").empty()) << joined(lines_of("sgdisk"));
        EXPECT_TRUE(lines_of("mdadm").empty()) << joined(lines_of("mdadm"));
    }

    kvtest::StorageBuilder b;
};

// Names of the disks of a list.
inline std::vector<std::string> names(disk_entry *const *list) {
    std::vector<std::string> out;
    for (size_t i = 0; list && list[i]; ++i)
        out.push_back(list[i]->name);
    return out;
}

} // namespace growtest
