// SPDX-License-Identifier: LGPL-2.1-or-later
// Formatting a disk back to blank and marking the global hot spare: the refusal while a data pool is there,
// the steps that take the disk out of the root and swap arrays (retried, and their failure), the zapped
// table and zeroed start, the swap optimisation afterwards, and the mark that discovery reads back without
// blkid's help.
#include "pool_fixture.hpp"
#include "storage/hotspare.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

using namespace pooltest;

namespace {

constexpr int64_t disk_sectors = 10485760;

void plain_disk(const std::string &name, char fill) {
    int fd = ::open(("/dev/" + name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, disk_sectors * 512), 0);
    std::string head(2 << 20, fill);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ::close(fd);
}

// A disk in the root array md0 (partition 1) and the swap array md1 (partition 2) and in the given pools.
struct SystemDisk {
    raid_entry root{}, swap{};
    raid_entry *raids[3] = {&root, &swap, nullptr};
    pool_entry root_pool{}, swap_pool{};
    std::vector<pool_entry *> pools;
    disk_entry disk;
    SystemDisk(std::vector<pool_entry *> more = {}) : disk(disk_record("sdb", disk_sectors, 0)) {
        std::snprintf(root.name, sizeof root.name, "0");
        std::snprintf(root.dev_name, sizeof root.dev_name, "md0");
        std::snprintf(swap.name, sizeof swap.name, "1");
        std::snprintf(swap.dev_name, sizeof swap.dev_name, "md1");
        root.flags = swap.flags = RAID_SYSTEM | RAID_ACTIVE;
        root_pool.flags = swap_pool.flags = POOL_SYSTEM;
        pools = {&root_pool, &swap_pool};
        pools.insert(pools.end(), more.begin(), more.end());
        pools.push_back(nullptr);
        disk.raids = raids;
        disk.pools = pools.data();
        disk.last_part = 3;
        md_slaves("md0", {"sda1", "sdb1", "sdbb1"});
        md_slaves("md1", {"sda2", "sdb2"});
        make_dirs("/sys/block/md0/md/dev-sda1");
        make_dirs("/sys/block/md0/md/dev-sdb1");
        write_file("/sys/block/md0/md/raid_disks", "3");
    }
};

TEST(FormatDisk, PresentDataPoolRefusesAndTouchesNothing) {
    fake_pool_tools();
    plain_disk("sdb", 'x');
    pool_entry data{};
    std::snprintf(data.name, sizeof data.name, "data");
    data.state = KV_STATE_DEGRADED;
    SystemDisk s({&data});
    EXPECT_EQ(format_disk(&s.disk), -16);
    EXPECT_EQ(make_hot_spare(&s.disk), -16);
    EXPECT_TRUE(calls().empty()) << joined(all_lines());
    EXPECT_EQ(bytes_at("/dev/sdb", 0, 4), "xxxx");
    EXPECT_EQ(s.disk.flags & DISK_GLOBAL_SPARE, 0u);
    EXPECT_EQ(format_disk(nullptr), -1);
}

// Refusals known before the first change: a disk without its device node, a partition held by something
// that is no system array and no array of the disk's pools (a mapping, an array of another scan).  Nothing
// runs, the disk keeps its bytes and no hot-spare mark is written.
TEST(FormatDisk, AbsentOrForeignHeldDiskRefusesAndTouchesNothing) {
    fake_pool_tools();
    SystemDisk s;
    errno = 0;
    EXPECT_EQ(format_disk(&s.disk), -1) << "no /dev/sdb";
    EXPECT_EQ(errno, ENODEV);
    EXPECT_TRUE(syslog_has(LOG_ERR, "Cannot format disk sdb: it is not present"));

    plain_disk("sdb", 'x');
    struct Case {
        const char *part, *holder, *log;
    } cases[] = {
        {"sdb3", "dm-4", "Cannot format disk sdb: sdb3 (dm-4) holds it"},
        {"", "md125", "Cannot format disk sdb: sdb (md125) holds it"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log);
        const std::string dir = std::string("/sys/block/sdb") + (c.part[0] ? std::string("/") + c.part : "");
        if (c.part[0])
            sysfs_partition("sdb", c.part, 3, 9437248, 8192);
        make_dirs(dir + "/holders/" + c.holder);
        // The system arrays hold the disk's first partitions: that alone refuses nothing.
        make_dirs("/sys/block/sdb/sdb1/holders/md0");
        EXPECT_EQ(format_disk(&s.disk), -16);
        EXPECT_EQ(make_hot_spare(&s.disk), -16);
        EXPECT_TRUE(syslog_has(LOG_ERR, c.log));
        remove_path(dir + "/holders/" + c.holder);
    }
    EXPECT_TRUE(calls().empty()) << joined(all_lines());
    EXPECT_EQ(bytes_at("/dev/sdb", 0, 4), "xxxx");
    EXPECT_EQ(bytes_at("/dev/sdb", 448, 4), "xxxx");
    EXPECT_EQ(s.disk.flags & DISK_GLOBAL_SPARE, 0u);
}

TEST(FormatDisk, LeavesRootAndSwapThenWipes) {
    fake_pool_tools();
    plain_disk("sdb", 'x');
    SystemDisk s;
    EXPECT_EQ(format_disk(&s.disk), 0);
    const std::vector<std::string> want{
        "mdadm /dev/md0 --set-faulty /dev/sdb1",
        "mdadm /dev/md0 -r /dev/sdb1",
        "wipefs -a /dev/sdb1",
        "systemctl stop dev-md1.swap",
        "wipefs -a /dev/md1",
        "mdadm -S /dev/md1",
        "udevadm settle",
        "sgdisk -Z /dev/sdb",
        "blkid /dev/sdb",
    };
    std::vector<std::string> got = all_lines();
    ASSERT_GE(got.size(), want.size()) << joined(got);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + long(want.size())), want) << joined(got);
    EXPECT_EQ(bytes_at("/dev/sdb", 0, 1 << 20), std::string(1 << 20, '\0'));
    EXPECT_EQ(bytes_at("/dev/sdb", 1 << 20, 4), "xxxx");
    // The swap array went down: swap optimisation ran (it found nothing to build here) and the root array's
    // member count follows its two members.
    EXPECT_EQ(read_file("/sys/block/md0/md/raid_disks"), "2");
    // The root array's sync was frozen while the member left and let go again; the member the array still
    // listed after mdadm's removal was removed through its own state.
    EXPECT_EQ(read_file("/sys/block/md0/md/sync_action"), "idle");
    EXPECT_EQ(read_file("/sys/block/md0/md/dev-sdb1/state"), "remove");
}

TEST(FormatDisk, MemberThatMdadmRemovedGetsNoSecondRemoval) {
    fake_pool_tools();
    plain_disk("sdb", 'x');
    SystemDisk s;
    remove_path("/sys/block/md0/md/dev-sdb1");
    EXPECT_EQ(format_disk(&s.disk), 0);
    EXPECT_FALSE(path_exists("/sys/block/md0/md/dev-sdb1"));
    EXPECT_EQ(read_file("/sys/block/md0/md/sync_action"), "idle");
}

TEST(FormatDisk, NewPoolMemberLeavesTheSystemArraysToThePoolCreation) {
    fake_pool_tools();
    plain_disk("sdb", 'x');
    SystemDisk s;
    s.disk.flags |= DISK_NEW_MEMBER;
    EXPECT_EQ(format_disk(&s.disk), 0);
    EXPECT_EQ(read_file("/sys/block/md0/md/raid_disks"), "3");
    EXPECT_FALSE(syslog_has(LOG_INFO, "Optimizing swap array"));
}

TEST(FormatDisk, ArrayThatWillNotLetGoIsRetriedThenRefused) {
    fake_pool_tools();
    plain_disk("sdb", 'x');
    answer_status("mdadm", {"/dev/md0", "--set-faulty"}, 1, "mdadm: set device faulty failed\nbusy\n");
    SystemDisk s;
    EXPECT_EQ(format_disk(&s.disk), -16);
    EXPECT_EQ(lines_of("mdadm"), std::vector<std::string>(5, "/dev/md0 --set-faulty /dev/sdb1"));
    EXPECT_TRUE(syslog_has(LOG_ERR, "format_disk error: mdadm: set device faulty failed;busy;"));
    EXPECT_TRUE(lines_of("sgdisk").empty());
    EXPECT_EQ(bytes_at("/dev/sdb", 0, 4), "xxxx");
}

TEST(FormatDisk, AbsentPoolIsDeletedAndAZapFailureReported) {
    fake_pool_tools();
    plain_disk("sdb", 'x');
    pool_entry gone{};
    std::snprintf(gone.name, sizeof gone.name, "data-0");
    gone.state = KV_STATE_INACTIVE;
    SystemDisk s({&gone});
    answer_status("sgdisk", {"-Z"}, 2, "Problem opening /dev/sdb\n");
    EXPECT_EQ(format_disk(&s.disk), 2);
    EXPECT_TRUE(syslog_has(LOG_INFO, "Deleting pool \"data-0\""));
    EXPECT_TRUE(syslog_has(LOG_WARNING, "format_disk error: Problem opening /dev/sdb;"));
    EXPECT_EQ(bytes_at("/dev/sdb", 0, 4), "xxxx") << "nothing zeroed after a failed zap";
}

// Holds the partition open from a child process for the given time, as a udev worker probing it does: the
// child inherits the descriptor, the parent's copy is closed.
pid_t hold_partition(const LoopDisk &d, const std::string &part, int ms) {
    const int fd = open_kernel_partition(d.name, part, O_RDONLY);
    if (fd < 0)
        return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::usleep(static_cast<useconds_t>(ms) * 1000);
        ::_exit(0);
    }
    ::close(fd);
    return pid;
}

// A loop disk with partitions 1 to 3 in the kernel, as the root, swap and data partitions of a disk whose
// table has just been zapped, and its record as a scan leaves it.
class FormatDiskKernel : public testing::Test {
  protected:
    void SetUp() override {
        NEED_LOOP();
        fake_pool_tools();
        d = loop_disk("/tmp/format.img", disk_sectors);
        ASSERT_FALSE(d.name.empty());
        for (int n = 1; n <= 3; ++n)
            ASSERT_TRUE(kernel_add(d, n, 2048 + (n - 1) * 4096, 4096));
        rec = disk_record(d.name, disk_sectors, 0);
        rec.last_part = 3;
    }
    std::string part(int n) const { return d.name + "p" + std::to_string(n); }

    LoopDisk d;
    disk_entry rec{};
};

TEST_F(FormatDiskKernel, PartitionHeldForAMomentIsDeletedOnARetry) {
    pid_t holder = hold_partition(d, part(2), 1500);
    ASSERT_GT(holder, 0);
    EXPECT_EQ(format_disk(&rec), 0);
    ::waitpid(holder, nullptr, 0);
    for (int n = 1; n <= 3; ++n)
        EXPECT_FALSE(kernel_partition(d.name, part(n))) << "partition " << n;
    std::vector<std::string> settles = lines_of("udevadm");
    EXPECT_GE(settles.size(), 2u) << "waited for udev between the tries";
    EXPECT_FALSE(syslog_has(LOG_WARNING, "Delete " + d.name + " partition 2 failed"));
}

TEST_F(FormatDiskKernel, PartitionThatStaysBusyRefusesTheFormat) {
    int fd = open_kernel_partition(d.name, part(2), O_RDONLY | O_EXCL);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(make_hot_spare(&rec), -16);
    ::close(fd);
    EXPECT_FALSE(rec.flags & DISK_GLOBAL_SPARE) << "a disk that keeps a partition is no spare";
    EXPECT_TRUE(syslog_has(LOG_WARNING, "Delete " + d.name + " partition 2 failed: Device or resource busy"));
    EXPECT_TRUE(kernel_partition(d.name, part(2)));
    EXPECT_FALSE(kernel_partition(d.name, part(1)));
    EXPECT_FALSE(kernel_partition(d.name, part(3)));
    EXPECT_EQ(lines_of("udevadm"), std::vector<std::string>(5, "settle")) << "five tries";
    EXPECT_EQ(bytes_at("/dev/" + d.name, 0, 1 << 20), std::string(1 << 20, '\0'))
        << "the start zeroed anyway";
}

TEST(MakeHotSpare, MarkIsWrittenAndReadBack) {
    fake_pool_tools();
    plain_disk("sdc", 'x');
    disk_entry d = disk_record("sdc", disk_sectors, 0);
    EXPECT_FALSE(kv::has_hot_spare_mark("sdc"));
    EXPECT_EQ(make_hot_spare(&d), 0);
    EXPECT_TRUE(d.flags & DISK_GLOBAL_SPARE);
    EXPECT_EQ(bytes_at("/dev/sdc", 448, 11), std::string("QUENTRAGHS\0", 11));
    EXPECT_EQ(bytes_at("/dev/sdc", 440, 8), std::string(8, '\0'));
    EXPECT_EQ(lines_of("blkid"), (std::vector<std::string>{"/dev/sdc", "/dev/sdc"}));
    EXPECT_TRUE(syslog_has(LOG_INFO, "Marking disk 0:0 (sdc,VM DISK,5GB) as global hot spare"));
    EXPECT_TRUE(kv::has_hot_spare_mark("sdc"));

    // Ten characters alone, or the mark elsewhere, are no mark.
    int fd = ::open("/dev/sdc", O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::pwrite(fd, "x", 1, 458), 1);
    ::close(fd);
    EXPECT_FALSE(kv::has_hot_spare_mark("sdc"));
    EXPECT_FALSE(kv::has_hot_spare_mark("sdz"));
    EXPECT_FALSE(kv::has_hot_spare_mark("../sdc"));
}

} // namespace
