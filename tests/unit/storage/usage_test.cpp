// SPDX-License-Identifier: LGPL-2.1-or-later
// Pool usage: the `btrfs fi usage -b` reader on real btrfs-progs 6.2 output and on a real multi-device btrfs,
// balance progress through the kernel's balance-progress request (a real paused balance) and the balance
// job's pid file, and the pool settings kept as extended attributes.
#include "../btrfs/real_btrfs.hpp"
#include "emulation.hpp"
#include "kavari.h"
#include "sandbox.hpp"
#include "storage/usage.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// `btrfs fi usage -b` of btrfs-progs 6.2 over a two-device file system (data RAID 0, metadata RAID 1).
constexpr const char usage_two_loops[] = "Overall:\n"
                                         "    Device size:\t\t         629145600\n"
                                         "    Device allocated:\t\t         218103808\n"
                                         "    Device unallocated:\t\t         411041792\n"
                                         "    Device missing:\t\t                 0\n"
                                         "    Device slack:\t\t                 0\n"
                                         "    Used:\t\t\t            294912\n"
                                         "    Free (estimated):\t\t         545259520\t(min: 339738624)\n"
                                         "    Free (statfs, df):\t\t         543162368\n"
                                         "    Data ratio:\t\t\t              1.00\n"
                                         "    Metadata ratio:\t\t              2.00\n"
                                         "    Global reserve:\t\t           5767168\t(used: 0)\n"
                                         "    Multiple profiles:\t\t                no\n"
                                         "\n"
                                         "Data,RAID0: Size:134217728, Used:0 (0.00%)\n"
                                         "   /dev/loop0\t  67108864\n"
                                         "   /dev/loop1\t  67108864\n"
                                         "\n"
                                         "Metadata,RAID1: Size:33554432, Used:131072 (0.39%)\n"
                                         "   /dev/loop0\t  33554432\n"
                                         "   /dev/loop1\t  33554432\n"
                                         "\n"
                                         "System,RAID1: Size:8388608, Used:16384 (0.20%)\n"
                                         "   /dev/loop0\t   8388608\n"
                                         "   /dev/loop1\t   8388608\n"
                                         "\n"
                                         "Unallocated:\n"
                                         "   /dev/loop0\t 205520896\n"
                                         "   /dev/loop1\t 205520896\n";

// A pool of two arrays with no real machine behind it. The pool points into the fixture itself:
// pool.raids is list and list holds the addresses of arrays, so a copy would still refer to the
// first object. Nothing is allocated, hence no destructor.
struct PoolFixture {
    raid_entry arrays[2] = {};
    // One slot more than there are arrays: the last stays null and ends the list, as code walking
    // pool.raids expects.
    raid_entry *list[3] = {};
    pool_entry pool = {};
    // Device names go in without "/dev/". The array names data-0 and data-1 matter too, as an
    // encrypted array is matched by its name under /dev/mapper.
    PoolFixture(const char *dev0, const char *dev1) {
        std::snprintf(pool.name, sizeof pool.name, "data");
        std::snprintf(pool.mount, sizeof pool.mount, "/data");
        pool.fs_type = KV_FS_BTRFS;
        // Start from "no balance", so that a test can tell an untouched field from a balance
        // reported at 0 percent.
        pool.balance_pct = -1;
        const char *devs[] = {dev0, dev1};
        for (int i = 0; i < 2; ++i) {
            std::snprintf(arrays[i].name, sizeof arrays[i].name, "data-%d", i);
            std::snprintf(arrays[i].dev_name, sizeof arrays[i].dev_name, "%s", devs[i]);
            list[i] = &arrays[i];
        }
        pool.raids = list;
    }
};

TEST(UsageText, RealOutputFillsPoolAndArraysInKiB) {
    PoolFixture f("loop0", "loop1");
    kv::parse_btrfs_usage(usage_two_loops, &f.pool);
    // 401408 KiB, which is both the figure under "Overall" and the sum of the two devices'
    // 205520896 bytes.
    EXPECT_EQ(f.pool.unalloc_kib, 411041792 >> 10);
    EXPECT_EQ(f.pool.data_size_kib, 134217728 >> 10);
    EXPECT_EQ(f.pool.data_used_kib, 0);
    // The pool takes the size in the section heading, so mirrored metadata counts once: 32768 +
    // 8192 = 40960 KiB. Each array below also has 40960 KiB, because each holds a full copy.
    EXPECT_EQ(f.pool.meta_size_kib, (33554432 + 8388608) >> 10); // metadata and system together
    EXPECT_EQ(f.pool.meta_used_kib, (131072 + 16384) >> 10);
    for (const raid_entry &a : f.arrays) {
        EXPECT_EQ(a.data_kib, 67108864 >> 10) << a.dev_name;
        EXPECT_EQ(a.meta_kib, (33554432 + 8388608) >> 10) << a.dev_name;
        EXPECT_EQ(a.unalloc_kib, 205520896 >> 10) << a.dev_name;
    }
    // Figures add up over calls, except the unallocated space, which is replaced.
    kv::parse_btrfs_usage(usage_two_loops, &f.pool);
    // 131072 KiB read twice gives 262144. A caller that wants current figures from a pool already
    // filled must zero the sums before parsing again.
    EXPECT_EQ(f.pool.data_size_kib, 2 * (134217728 >> 10));
    EXPECT_EQ(f.arrays[0].data_kib, 2 * (67108864 >> 10));
    EXPECT_EQ(f.pool.unalloc_kib, 411041792 >> 10);
    EXPECT_EQ(f.arrays[0].unalloc_kib, 205520896 >> 10);
}

TEST(UsageText, DevicesMatchEncryptedArraysByMappingNameAndOthersByMdName) {
    // Array 0 is plain and is looked up as /dev/md127. Array 1 gets the encryption flag below, so
    // its lines are those of /dev/mapper/data-1.
    PoolFixture f("md127", "md126");
    f.arrays[1].flags = RAID_CRYPT;
    const char text[] = "   /dev/md127\t 1048576\n" // before any section: ignored
                        "Data,single: Size:3145728, Used:1024\n"
                        "   /dev/md127\t 1048576\n"
                        "   /dev/mapper/data-1\t 2097152\n"
                        "   /dev/md126\t 4194304\n" // the encrypted array's md device: not its name here
                        "   /dev/sdz3\t 4194304\n"  // no array of the pool
                        "Metadata,DUP: Size:2097152, Used:0\n"
                        "   /dev/mapper/data-1\t 2097152\n"
                        "Unallocated:\n"
                        "   /dev/md127\t 7340032\n"
                        "   /dev/mapper/data-1\t 1048576\n";
    kv::parse_btrfs_usage(text, &f.pool);
    // One line of 1048576 bytes is 1024 KiB; had the line ahead of the first section counted, this
    // would be 2048.
    EXPECT_EQ(f.arrays[0].data_kib, 1024);
    EXPECT_EQ(f.arrays[0].meta_kib, 0);
    EXPECT_EQ(f.arrays[0].unalloc_kib, 7168);
    // 2097152 bytes are 2048 KiB. Matching the encrypted array by md126 as well would add 4096.
    EXPECT_EQ(f.arrays[1].data_kib, 2048);
    EXPECT_EQ(f.arrays[1].meta_kib, 2048);
    EXPECT_EQ(f.arrays[1].unalloc_kib, 1024);
    // Taken from the heading's Size (3145728 bytes), not summed from the device lines, so the
    // unmatched devices do not change it.
    EXPECT_EQ(f.pool.data_size_kib, 3072);
    EXPECT_EQ(f.pool.data_used_kib, 1);
    EXPECT_EQ(f.pool.meta_size_kib, 2048);
}

TEST(Usage, OnlyMountedBtrfsPoolsRunTheToolAndFailureKeepsFigures) {
    kvtest::fake_tool("/usr/bin/btrfs");
    PoolFixture f("loop0", "loop1");
    // An arbitrary mark: it must survive the failing run, which shows that the figures are not
    // cleared before the tool has succeeded.
    f.pool.data_size_kib = 7;
    // The answer names just the leading arguments, yet serves the longer command line checked
    // below. Exit status 1 comes back to the caller unchanged, apart from the -1 for a pool that
    // is not asked about at all.
    kvtest::answer("btrfs", {{"fi", "usage"}, "ERROR: not a btrfs filesystem: /data\n", "", 1, {}});
    EXPECT_EQ(get_btrfs_usage(&f.pool), 1);
    EXPECT_EQ(f.pool.data_size_kib, 7);
    ASSERT_EQ(kvtest::calls().size(), 1u);
    EXPECT_EQ(kvtest::calls()[0].argv, (std::vector<std::string>{"btrfs", "fi", "usage", "-b", "/data"}));

    // From here on the pool is refused before the tool starts: wrong file system, no mount point,
    // no pool. The call count at the end, still 1, proves it.
    f.pool.fs_type = KV_FS_EXT4;
    EXPECT_EQ(get_btrfs_usage(&f.pool), -1);
    f.pool.fs_type = KV_FS_BTRFS;
    f.pool.mount[0] = '\0';
    EXPECT_EQ(get_btrfs_usage(&f.pool), -1);
    EXPECT_EQ(get_btrfs_usage(nullptr), -1);
    EXPECT_EQ(kvtest::calls().size(), 1u);
}

// Gives each test a fresh two-device btrfs mounted at /data, the mount point that PoolFixture also
// uses.
class RealBtrfs : public ::testing::Test {
  protected:
    // Where no btrfs can be made the test is skipped, not failed. TearDown still runs after such a
    // skip, with fs as make_btrfs left it.
    void SetUp() override {
        std::string why;
        if (!realfs::make_btrfs("/data", "1234abcd:data", 2, &fs, &why))
            GTEST_SKIP() << why;
    }
    // A test may leave a balance running or paused, so it is cancelled before unmounting. With no
    // balance the command fails, which is why its result and output are dropped.
    void TearDown() override {
        kvtest::run_shell("btrfs balance cancel /data >/dev/null 2>&1");
        realfs::unmount_btrfs(fs);
    }
    realfs::Btrfs fs;
};

// The real tool on a real file system: every byte of each device is data, metadata or unallocated.
TEST_F(RealBtrfs, UsageOfTheRealToolAccountsForEveryDevice) {
    // The + 5 skips "/dev/", turning "/dev/loop0" into the "loop0" that dev_name holds.
    PoolFixture f(fs.devs[0].c_str() + 5, fs.devs[1].c_str() + 5);
    EXPECT_EQ(get_btrfs_usage(&f.pool), 0);
    constexpr int64_t device_kib = 256 * 1024;
    for (const raid_entry &a : f.arrays) {
        EXPECT_GT(a.data_kib, 0) << a.dev_name;
        EXPECT_GT(a.meta_kib, 0) << a.dev_name;
        EXPECT_EQ(a.data_kib + a.meta_kib + a.unalloc_kib, device_kib) << a.dev_name;
    }
    EXPECT_EQ(f.pool.data_size_kib, f.arrays[0].data_kib + f.arrays[1].data_kib); // RAID 0: striped
    EXPECT_EQ(f.pool.meta_size_kib, f.arrays[0].meta_kib);                        // RAID 1: mirrored
    EXPECT_EQ(f.pool.unalloc_kib, f.arrays[0].unalloc_kib + f.arrays[1].unalloc_kib);
    // Used data is not checked, since a new file system may have none, as in the recorded text;
    // its metadata is never empty.
    EXPECT_GT(f.pool.meta_used_kib, 0);
}

TEST_F(RealBtrfs, NoBalanceInTheKernelFallsBackToTheJobsPidFile) {
    PoolFixture f("loop0", "loop1");
    kv::read_balance_progress(&f.pool);
    EXPECT_EQ(f.pool.balance_pct, -1);
    EXPECT_EQ(f.pool.balance_type, BALANCE_NONE);

    // The file name ends in the pool's name, "data". The test's own pid stands for a job that is
    // certain to be alive.
    kvtest::write_file("/run/btrfs_balance-data.pid", std::to_string(getpid()) + "\n");
    ASSERT_EQ(pool_set_balance_type(&f.pool, BALANCE_DATA_MIGRATION), 0);
    kv::read_balance_progress(&f.pool);
    // The pid file tells that a job exists but not how far it is, so progress is 0 instead of -1.
    EXPECT_EQ(f.pool.balance_pct, 0);
    EXPECT_EQ(f.pool.balance_type, BALANCE_DATA_MIGRATION);

    // A pid file of a process that is gone, or that is no pid, announces nothing.
    for (const char *stale : {"999999999\n", "0\n", "12ab\n"}) {
        // The successful read above left 0 here; without the reset, a stale file could not be told
        // from a live one.
        f.pool.balance_pct = -1;
        kvtest::write_file("/run/btrfs_balance-data.pid", stale);
        kv::read_balance_progress(&f.pool);
        EXPECT_EQ(f.pool.balance_pct, -1) << stale;
    }
}

TEST_F(RealBtrfs, PausedBalanceReportsItsProgressFromTheKernel) {
    KVTEST_SKIP_IF_UNTRANSLATED(btrfs_balance_progress);
    // Enough data for several data chunks, so that a balance can be paused between two of them.
    ASSERT_EQ(kvtest::run_shell("for i in $(seq 1 100); do head -c 2M /dev/urandom > /data/f$i; done; sync"),
              0);
    ASSERT_EQ(kvtest::run_shell("btrfs balance start -d /data >/dev/null 2>&1 &"), 0);
    bool paused = false;
    for (int i = 0; i < 20000 && !paused; ++i)
        paused = kvtest::run_shell("btrfs balance pause /data >/dev/null 2>&1") == 0;
    std::string status;
    kvtest::run_shell("btrfs balance status /data", &status);
    unsigned long done = 0, expected = 0;
    const char *line = std::strstr(status.c_str(), "\n");
    if (!paused || !line || std::sscanf(line + 1, "%lu out of about %lu chunks", &done, &expected) != 2)
        GTEST_SKIP() << "the balance ended before it could be paused: " << status;
    PoolFixture f("loop0", "loop1");
    kv::read_balance_progress(&f.pool);
    EXPECT_EQ(f.pool.balance_pct, static_cast<int>(done * 100 / expected)) << status;
    EXPECT_LT(f.pool.balance_pct, 100);
}

TEST_F(RealBtrfs, PoolSettingsLiveInExtendedAttributesOfTheMountPoint) {
    PoolFixture f("loop0", "loop1");
    EXPECT_EQ(pool_get_balance_type(&f.pool), BALANCE_NONE);
    EXPECT_EQ(btrfs_get_tier_data_migration_threshold(&f.pool), 90);

    // Types outside 0 to 2 are refused before the attribute is touched. The getxattr call with
    // size 0 below only asks for the length, and its negative result means that the attribute does
    // not exist.
    EXPECT_EQ(pool_set_balance_type(&f.pool, 3), -1);
    EXPECT_EQ(pool_set_balance_type(&f.pool, -1), -1);
    EXPECT_EQ(pool_get_balance_type(&f.pool), BALANCE_NONE);
    EXPECT_LT(getxattr("/data", "user.btrfs.balance_type", nullptr, 0), 0); // nothing was written
    for (int type : {0, 1, 2}) {
        EXPECT_EQ(pool_set_balance_type(&f.pool, type), 0);
        EXPECT_EQ(pool_get_balance_type(&f.pool), type);
    }
    char raw[32] = {};
    // Length 1: the type is stored as a text digit without a terminating null. raw is zeroed
    // beforehand, so it can be compared as a string.
    EXPECT_EQ(getxattr("/data", "user.btrfs.balance_type", raw, sizeof raw), 1);
    EXPECT_STREQ(raw, "2");

    // Unlike a bad balance type, a threshold outside 1 to 99 is not an error: the setter returns 0
    // and stores the default 90 in its place.
    struct Case {
        int set;
        const char *stored;
        int read;
    } cases[] = {{42, "42", 42}, {1, "1", 1}, {99, "99", 99}, {100, "90", 90}, {0, "90", 90}, {-5, "90", 90}};
    for (const Case &c : cases) {
        EXPECT_EQ(btrfs_set_tier_data_migration_threshold(&f.pool, c.set), 0);
        // getxattr adds no terminator, so old bytes would show through: "1" read over "42" would
        // look like "12".
        std::memset(raw, 0, sizeof raw);
        getxattr("/data", "user.btrfs.tier_data_migration_threshold", raw, sizeof raw);
        EXPECT_STREQ(raw, c.stored) << c.set;
        EXPECT_EQ(btrfs_get_tier_data_migration_threshold(&f.pool), c.read) << c.set;
    }

    // Values written by others that are out of range or no number read as the defaults.
    for (const char *bad : {"100", "-1", "", "1x", "123456789012345678901234567890123"}) {
        setxattr("/data", "user.btrfs.balance_type", bad, std::strlen(bad), 0);
        setxattr("/data", "user.btrfs.tier_data_migration_threshold", bad, std::strlen(bad), 0);
        EXPECT_EQ(pool_get_balance_type(&f.pool), BALANCE_NONE) << bad;
        EXPECT_EQ(btrfs_get_tier_data_migration_threshold(&f.pool), 90) << bad;
    }
    // Without a pool the setters report failure, while the getters answer with the same defaults
    // as for a missing attribute.
    EXPECT_EQ(pool_set_balance_type(nullptr, 0), -1);
    EXPECT_EQ(btrfs_set_tier_data_migration_threshold(nullptr, 50), -1);
    EXPECT_EQ(pool_get_balance_type(nullptr), BALANCE_NONE);
    EXPECT_EQ(btrfs_get_tier_data_migration_threshold(nullptr), 90);
}

TEST(BalanceTypeText, NamesTheThreeTypes) {
    EXPECT_STREQ(balance_type_to_str(0), "balance");
    EXPECT_STREQ(balance_type_to_str(1), "metadata migration");
    EXPECT_STREQ(balance_type_to_str(2), "data migration");
    // Unknown types give an empty string, not a null pointer, so the result can be printed
    // unchecked.
    EXPECT_STREQ(balance_type_to_str(3), "");
    EXPECT_STREQ(balance_type_to_str(-1), "");
}

} // namespace
