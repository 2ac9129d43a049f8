// SPDX-License-Identifier: LGPL-2.1-or-later
// The partition layout: sgdisk lines and their retry rules, conversion to large logical sectors, the kernel's
// partition table through the partition ioctl on real loop devices, the root array's member count, and the
// data partition prepare_disk makes (numbering, partitions in the way, root and swap membership).
#include "emulation.hpp"
#include "pool/partition.hpp"
#include "pool_fixture.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

using namespace pooltest;

namespace {

constexpr int64_t disk_sectors = 10485760; // 5 GiB

// A plain file standing in for /dev/sda: everything but the partition ioctl.
void plain_disk(const std::string &name) {
    int fd = ::open(("/dev/" + name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, disk_sectors * 512), 0);
    ::close(fd);
    write_file("/sys/block/" + name + "/size", std::to_string(disk_sectors) + "\n");
}

TEST(AddPartition, TableLineSettleAndOldSuperblockCleared) {
    fake_pool_tools();
    plain_disk("sda");
    const off_t magic = 9437248LL * 512 + 4096;
    {
        int fd = ::open("/dev/sda", O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(::pwrite(fd, "\xfc\x4e\x2b\xa9\xff", 5, magic), 5);
        ::close(fd);
    }
    // A plain file takes no partition ioctl: the kernel step reports 1 after the table was written.
    EXPECT_EQ(add_partition("sda", 3, 9437248, 2048), 1);
    EXPECT_EQ(lines_of("sgdisk"),
              std::vector<std::string>{"-g -e -a 1 -n 3:9437248:9439295 -t3:fd00 /dev/sda"});
    EXPECT_EQ(lines_of("udevadm"), std::vector<std::string>{"settle"});
    EXPECT_EQ(bytes_at("/dev/sda", magic, 5), std::string("\0\0\0\0\xff", 5));
}

TEST(AddPartition, LargeLogicalSectorsRoundUp) {
    fake_pool_tools();
    plain_disk("sda");
    write_file("/sys/block/sda/queue/logical_block_size", "4096\n");
    // 9437248 / 8 = 1179656; 8001 sectors need 1001 logical sectors, one more than 8000 would.
    add_partition("sda", 3, 9437248, 8001);
    EXPECT_EQ(lines_of("sgdisk"),
              std::vector<std::string>{"-g -e -a 1 -n 3:1179656:1180656 -t3:fd00 /dev/sda"});
}

TEST(AddPartition, FailuresRetryWithAFreshTableOnlyWhereTheyShould) {
    const std::string create3 = "-g -e -a 1 -n 3:9437248:9439295 -t3:fd00 /dev/sda";
    const std::string create1 = "-g -e -a 1 -n 1:64:8388671 -t1:fd00 /dev/sda";
    struct Case {
        int part, status;
        bool retried;
        int err;
    } cases[] = {
        {3, 2, true, EINVAL},  // no readable table
        {1, 4, true, EIO},     // the first partition: start afresh
        {3, 4, false, EIO},    // a later partition: the table stays
        {3, 3, false, EINVAL}, // the boundary of the errno rule
        {3, 5, false, EIO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "partition " << c.part << " status " << c.status);
        remove_path("/run/kvtest/answers");
        clear_calls();
        syslog_clear();
        fake_pool_tools();
        plain_disk("sda");
        const std::string &create = c.part == 1 ? create1 : create3;
        std::istringstream words(create);
        std::vector<std::string> args{std::istream_iterator<std::string>(words), {}};
        answer_status("sgdisk", args, c.status, "Problem opening /dev/sda\nfor reading!\n");
        errno = 0;
        EXPECT_EQ(add_partition("sda", c.part, c.part == 1 ? 64 : 9437248, c.part == 1 ? 8388608 : 2048), -1);
        EXPECT_EQ(errno, c.err);
        std::vector<std::string> want{create};
        if (c.retried)
            want = {create, "-Z /dev/sda", "-Z /dev/sda", create};
        EXPECT_EQ(lines_of("sgdisk"), want);
        EXPECT_TRUE(syslog_has(LOG_ERR, "Partitioning failed! [" + std::to_string(c.status) + "]"));
        EXPECT_TRUE(syslog_has(LOG_DEBUG, "output: Problem opening /dev/sda;for reading!;"));
        EXPECT_TRUE(lines_of("udevadm").empty()) << "the kernel is not told of a partition the table lacks";
    }
}

TEST(PartitionNames, RefusedBeforeAnythingRuns) {
    fake_pool_tools();
    for (const char *bad : {"", "sd a", "sda;reboot", "../sda", "sda-1"}) {
        SCOPED_TRACE(bad);
        errno = 0;
        EXPECT_EQ(add_partition(bad, 3, 9437248, 2048), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(remove_partition(bad, 3), -1);
        EXPECT_EQ(errno, EINVAL);
        disk_entry d = disk_record(bad, disk_sectors, 1048478);
        errno = 0;
        EXPECT_EQ(prepare_disk(&d, 2048), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(join_md_root(&d), -1);
        EXPECT_EQ(resize_partition(&d, 3, 9437248, 2048), -1);
    }
    errno = 0;
    EXPECT_EQ(prepare_disk(nullptr, 2048), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(calls().empty());
}

TEST(PartitionKernel, AddResizeRemoveOnALoopDevice) {
    KVTEST_SKIP_IF_UNTRANSLATED(blkpg_resize);
    NEED_LOOP();
    fake_pool_tools();
    LoopDisk d = loop_disk("/tmp/disk.img", disk_sectors);
    ASSERT_FALSE(d.name.empty());
    const std::string p3 = d.name + "p3";

    ASSERT_EQ(add_partition(d.name.c_str(), 3, 9437248, 2048), 0);
    auto k = kernel_partition(d.name, p3);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->start, 9437248);
    EXPECT_EQ(k->size, 2048);
    // The kernel knowing it already (EBUSY) is success.
    EXPECT_EQ(add_partition(d.name.c_str(), 3, 9437248, 2048), 0);

    EXPECT_EQ(resize_partition(nullptr, 3, 0, 1), -1);
    disk_entry rec = disk_record(d.name, disk_sectors, 0);
    EXPECT_EQ(resize_partition(&rec, 3, 9437248, 4096), 0);
    k = kernel_partition(d.name, p3);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->size, 4096);

    clear_calls();
    EXPECT_EQ(remove_partition(d.name.c_str(), 3), 0);
    EXPECT_FALSE(kernel_partition(d.name, p3));
    // Gone from the kernel already (ENXIO): still taken out of the table.
    EXPECT_EQ(remove_partition(d.name.c_str(), 3), 0);
    const std::string del = "-g -d 3 /dev/" + d.name;
    EXPECT_EQ(lines_of("sgdisk"), (std::vector<std::string>{del, del}));
    EXPECT_EQ(lines_of("wipefs"), (std::vector<std::string>{"-a /dev/" + p3, "-a /dev/" + p3}));

    // sgdisk failing on the removal is reported with its status.
    answer_status("sgdisk", {"-g", "-d", "3"}, 4, "no such partition");
    ASSERT_EQ(add_partition(d.name.c_str(), 3, 9437248, 2048), 0);
    syslog_clear();
    errno = 0;
    EXPECT_EQ(remove_partition(d.name.c_str(), 3), 4);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(syslog_has(LOG_ERR, "Removing partition failed (4): no such partition"));
}

// A disk that grew after it was partitioned (a virtual disk made larger): its backup table still sits at the
// old end, and Debian's sgdisk, run for real here, refuses a partition past it unless the table moves first
// (exit 4). The member partition grows into the new space and a new partition fits behind it.
TEST(PartitionKernel, GrownDiskTakesPartitionsPastItsOldEnd) {
    KVTEST_SKIP_IF_UNTRANSLATED(blkpg_resize);
    NEED_LOOP();
    if (::access("/usr/sbin/sgdisk", X_OK) != 0)
        GTEST_SKIP() << "sgdisk (package gdisk) is not installed";
    for (const char *t : {"/usr/sbin/wipefs", "/usr/bin/udevadm", "/usr/sbin/udevadm", "/usr/bin/sync"})
        fake_tool(t);
    const std::string image = "/tmp/grown.img";
    LoopDisk d = loop_disk(image, disk_sectors);
    ASSERT_FALSE(d.name.empty());
    const int64_t start = 9437248, size = disk_sectors - 34 - start;
    ASSERT_EQ(add_partition(d.name.c_str(), 3, start, size), 0) << "the data partition to the disk's end";
    // The member is in use, as in an array: sgdisk cannot make the kernel read the whole table again (which
    // this host's kernel, without GPT support, would answer by dropping every partition).
    int member = open_kernel_partition(d.name, d.name + "p3", O_RDONLY);
    ASSERT_GE(member, 0);

    const int64_t grown = disk_sectors + 2097152; // one GiB more
    bool capacity = ::truncate(image.c_str(), grown * 512) == 0;
    if (int fd = ::open(("/dev/" + d.name).c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        capacity = capacity && ::ioctl(fd, LOOP_SET_CAPACITY, 0) == 0;
        ::close(fd);
    }
    EXPECT_TRUE(capacity) << "the disk did not grow: " << std::strerror(errno);
    disk_entry rec = disk_record(d.name, grown, 0);
    const int64_t bigger = size + 1048576;
    EXPECT_EQ(resize_partition(&rec, 3, start, bigger), 0);
    auto k = kernel_partition(d.name, d.name + "p3");
    EXPECT_TRUE(k && k->size == bigger);
    EXPECT_EQ(add_partition(d.name.c_str(), 4, start + bigger, 2048), 0) << "a partition behind it";
    EXPECT_TRUE(kernel_partition(d.name, d.name + "p4"));
    ::close(member);

    std::string table;
    ASSERT_EQ(run_shell("/usr/sbin/sgdisk -p /dev/" + d.name, &table), 0) << table;
    EXPECT_NE(table.find("   3         9437248        " + std::to_string(start + bigger - 1)),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("last usable sector is " + std::to_string(grown - 34)), std::string::npos)
        << "the backup table moved to the new end:\n"
        << table;
}

TEST(PartitionKernel, LargeSectorDiskGetsWholeLogicalSectors) {
    NEED_LOOP();
    fake_pool_tools();
    LoopDisk d = loop_disk("/tmp/disk4k.img", disk_sectors, 4096);
    ASSERT_FALSE(d.name.empty());
    ASSERT_EQ(add_partition(d.name.c_str(), 3, 9437248, 801), 0);
    auto k = kernel_partition(d.name, d.name + "p3");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->start, 9437248);
    EXPECT_EQ(k->size, 808); // 101 logical sectors of 4096 bytes
}

TEST(PartitionKernel, BusyPartitionIsLeftAlone) {
    NEED_LOOP();
    fake_pool_tools();
    LoopDisk d = loop_disk("/tmp/disk.img", disk_sectors);
    ASSERT_FALSE(d.name.empty());
    ASSERT_TRUE(kernel_add(d, 3, 9437248, 2048));
    // Held open exclusively, as a mount or an array would hold it.
    int fd = open_kernel_partition(d.name, d.name + "p3", O_RDONLY | O_EXCL);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(remove_partition(d.name.c_str(), 3), -1);
    ::close(fd);
    EXPECT_TRUE(kernel_partition(d.name, d.name + "p3"));
    EXPECT_TRUE(calls().empty()) << joined(all_lines());
}

TEST(PrepareDisk, NumbersAfterThePartitionsBeforeItAndRemovesOneInTheWay) {
    NEED_LOOP();
    fake_pool_tools();
    LoopDisk d = loop_disk("/tmp/disk.img", disk_sectors);
    ASSERT_FALSE(d.name.empty());
    ASSERT_TRUE(kernel_add(d, 1, 64, 8388608));
    ASSERT_TRUE(kernel_add(d, 2, 8388672, 1048576));
    ASSERT_TRUE(kernel_add(d, 3, 9437248, 2048)); // ends at 9439295
    ASSERT_TRUE(kernel_add(d, 5, 9440296, 1000)); // inside the free area: in the way
    md_slaves("md0", {d.name + "p1"});
    md_slaves("md1", {d.name + "p2"});

    // As a scan leaves it: free space behind partition 3 (next 8-aligned sector 9439296, 34 reserved).
    disk_entry rec = disk_record(d.name, disk_sectors, disk_sectors - 9439296 - 34);
    EXPECT_EQ(prepare_disk(&rec, 4096), 4);
    EXPECT_EQ(rec.last_part, 4);
    EXPECT_EQ(rec.free, disk_sectors - (9439296 + 4096 - 1) - 35);

    auto p4 = kernel_partition(d.name, d.name + "p4");
    ASSERT_TRUE(p4);
    EXPECT_EQ(p4->start, 9439296);
    EXPECT_EQ(p4->size, 4096);
    EXPECT_FALSE(kernel_partition(d.name, d.name + "p5"));
    EXPECT_TRUE(kernel_partition(d.name, d.name + "p3"));
    EXPECT_EQ(lines_of("sgdisk"),
              (std::vector<std::string>{"-g -d 5 /dev/" + d.name,
                                        "-g -e -a 1 -n 4:9439296:9443391 -t4:fd00 /dev/" + d.name}));
    EXPECT_TRUE(lines_of("mdadm").empty()) << "already in the root and swap arrays";
    EXPECT_TRUE(syslog_has(LOG_INFO, "prepare_disk: Prepare disk 0:0 (" + d.name +
                                         ",VM DISK,5GB) with partition size 4096"));
}

TEST(PrepareDisk, RootAndSwapMembershipByUnit) {
    NEED_LOOP();
    struct Case {
        const char *what;
        int chassis;
        uint32_t flags;
        bool root, swap;
        const char *mdadm_option;
    } cases[] = {
        {"main unit", 0, 0, true, true, "-a"},
        {"expansion unit", 1, 0, true, false, "-a -W"},
        {"no system arrays", 0, DISK_NO_SYSTEM, false, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        remove_path("/run/kvtest/answers");
        remove_path("/sys/block");
        clear_calls();
        syslog_clear();
        fake_pool_tools();
        LoopDisk d = loop_disk(std::string("/tmp/disk-") + std::to_string(c.chassis) + c.what[0] + ".img",
                               disk_sectors);
        ASSERT_FALSE(d.name.empty());
        // A stale first partition of some other layout; the root array (md0) lacks this disk, md1 is absent.
        ASSERT_TRUE(kernel_add(d, 1, 2048, 4096));
        md_slaves("md0", {"sdz1"});

        disk_entry rec = disk_record(d.name, disk_sectors, disk_sectors - 9437248 - 34, c.chassis);
        rec.flags = c.flags;
        EXPECT_EQ(prepare_disk(&rec, 2048), 3);

        auto p1 = kernel_partition(d.name, d.name + "p1");
        ASSERT_TRUE(p1);
        EXPECT_EQ(p1->start, c.root ? 64 : 2048);
        EXPECT_EQ(p1->size, c.root ? 8388608 : 4096);
        auto p2 = kernel_partition(d.name, d.name + "p2");
        EXPECT_EQ(bool(p2), c.swap);
        if (p2) {
            EXPECT_EQ(p2->start, 8388672);
            EXPECT_EQ(p2->size, 1048576);
        }
        auto p3 = kernel_partition(d.name, d.name + "p3");
        ASSERT_TRUE(p3);
        EXPECT_EQ(p3->start, 9437248);
        std::vector<std::string> mdadm;
        if (c.root)
            mdadm.push_back(std::string("/dev/md0 ") + c.mdadm_option + " /dev/" + d.name + "p1");
        EXPECT_EQ(lines_of("mdadm"), mdadm);
        EXPECT_EQ(syslog_has(LOG_INFO, "Found " + d.name + " is not a member of root"), c.root);
        EXPECT_EQ(syslog_has(LOG_INFO, "Found " + d.name + " is not a member of swap"), c.swap);
    }
}

TEST(PrepareDisk, LargeSectorDiskKeepsTheLargerReserve) {
    NEED_LOOP();
    fake_pool_tools();
    LoopDisk d = loop_disk("/tmp/disk4k.img", disk_sectors, 4096);
    ASSERT_FALSE(d.name.empty());
    disk_entry rec = disk_record(d.name, disk_sectors, (disk_sectors - 9437248 - 48) / 8 * 8);
    rec.flags = DISK_4K | DISK_NO_SYSTEM;
    EXPECT_EQ(prepare_disk(&rec, 801), 3);
    const int64_t want_end = 9437248 + 801 - 1;
    EXPECT_EQ(rec.free, (disk_sectors - want_end - 49) / 8 * 8);
    EXPECT_EQ(lines_of("sgdisk"),
              std::vector<std::string>{"-g -e -a 1 -n 3:1179656:1179756 -t3:fd00 /dev/" + d.name});
}

TEST(PrepareDisk, TooLargeRequestTouchesNothing) {
    fake_pool_tools();
    disk_entry rec = disk_record("sda", disk_sectors, 1000);
    errno = 0;
    EXPECT_EQ(prepare_disk(&rec, 2000000), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(prepare_disk(&rec, 0), -1) << "an empty partition is no request";
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(syslog_has(LOG_ERR, "prepare_disk: Requested partition too large for disk:"));
    EXPECT_TRUE(syslog_has(LOG_ERR, "unaligned_start: 10484726, aligned_start: 10484728, disk->free: 1000, "
                                    "want_end: 12484727, disk->sectors: 10485760"));
    EXPECT_EQ(rec.free, 1000);
}

TEST(SyncMdRoot, MemberCountFollowsTheMembers) {
    struct Case {
        const char *what;
        std::vector<std::string> entries;
        const char *raid_disks;
        int result;
        const char *after;
    } cases[] = {
        {"one member gone", {"dev-sda1", "dev-sdb1", "dev-sdc1", "dev-sdd1", "dev-zram0"}, "5", 0, "4"},
        {"one member more", {"dev-sda1", "dev-sdb1", "dev-sdc1"}, "2", 0, "3"},
        {"already right", {"dev-sda1", "dev-sdb1"}, "2", 2, "2"},
        {"no members listed", {"dev-zram0"}, "3", 3, "3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        remove_path("/sys/block/md0");
        for (const auto &e : c.entries)
            make_dirs("/sys/block/md0/md/" + e);
        make_dirs("/sys/block/md0/md/rd0"); // other entries do not count
        write_file("/sys/block/md0/md/raid_disks", c.raid_disks);
        EXPECT_EQ(sync_md_root(), c.result);
        EXPECT_EQ(read_file("/sys/block/md0/md/raid_disks"), c.after);
    }
    remove_path("/sys/block/md0");
    EXPECT_EQ(sync_md_root(), 0) << "no root array";
}

TEST(IsMdMember, PartitionsOfTheDiskOnly) {
    md_slaves("md0", {"sdb1", "sdaa1", "loop1p1"});
    EXPECT_EQ(kv::is_md_member("sdb", "md0"), 0);
    EXPECT_EQ(kv::is_md_member("sda", "md0"), 1) << "sdaa1 belongs to another disk";
    EXPECT_EQ(kv::is_md_member("sdaa", "md0"), 0);
    EXPECT_EQ(kv::is_md_member("loop1", "md0"), 0);
    EXPECT_EQ(kv::is_md_member("sdb", "md9"), -1);
}

} // namespace

namespace {

TEST(AddSwapPartition, ExpansionUnitDiskGetsNone) {
    fake_pool_tools();
    disk_entry rec = disk_record("sdq", disk_sectors, 0, 2);
    EXPECT_EQ(kv::add_swap_partition(&rec), 0);
    EXPECT_TRUE(syslog_has(LOG_INFO, "Keeping JBOD disk sdq out of swap RAID1"));
    EXPECT_TRUE(calls().empty());
    rec.chassis = 0;
    EXPECT_EQ(kv::add_swap_partition(&rec), -1) << "the disk's directory cannot be read";
}

} // namespace
