// SPDX-License-Identifier: LGPL-2.1-or-later
// File systems becoming pools: recorded machines with an encrypted array (open and closed) and a btrfs pool
// striped over two RAID 5 arrays, and the mount-table rules on small invented tables.
#include "discovery_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

using namespace kvtest;

namespace {

// Recorded machines are scanned into fresh volumes to check how arrays and the file systems on
// them become pools, and two helpers of that scan are then called directly on hand-made pool
// entries. The recorded cases change the sandbox after laying the machine down and before
// scanning, since a scan sees only what is there at that moment. Entries found by name belong to
// the scanned volume and are valid only while its owning pointer lives. Cases that need device
// nodes or user attributes are skipped where the system refuses them.
constexpr uint32_t host = 0x4b56a001;

TEST(RecordedPools, EncryptedArrayOpenAndMounted) {
    recorded_machine("luks");
    // Making a block node needs privileges, so a refusal skips the test. The number 253:0 is the
    // one expected in the pool's device field below.
    if (!mount_source_node("/dev/mapper/sec1-0", 253, 0))
        GTEST_SKIP() << "no device nodes can be made here";
    make_dirs("/sec1");
    VolumePtr v = scan();
    pool_entry *p = pool_named(v.get(), "sec1");
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(count_of(v->pools), 1u);
    raid_entry *r = raid_named(v.get(), "sec1-0");
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->flags & RAID_CRYPT);
    EXPECT_TRUE(p->flags & POOL_CRYPT);
    EXPECT_TRUE(v->disks[0]->flags & DISK_CRYPT);
    EXPECT_EQ(p->fs_type, static_cast<uint32_t>(KV_FS_BTRFS));
    EXPECT_EQ(p->host_id, host);
    EXPECT_EQ(p->dev, makedev(253, 0));
    EXPECT_STREQ(p->mount, "/sec1");
    EXPECT_STREQ(p->dev_path, "/dev/mapper/sec1-0");
    EXPECT_TRUE(p->flags & POOL_DATASUM);
    EXPECT_FALSE(p->flags & POOL_READONLY);
    EXPECT_EQ(p->state, static_cast<uint32_t>(KV_STATE_HEALTHY));
    EXPECT_GT(p->size_kib, 0);
    EXPECT_EQ(p->level, static_cast<uint32_t>(KV_LEVEL_1));
    EXPECT_EQ(count_of(p->disks), 2u);
    EXPECT_EQ(r->pool, p);
}

TEST(RecordedPools, EncryptedArrayClosed) {
    recorded_machine("luks");
    // Close the mapping: the array is then the top of its stack and shows the LUKS header.
    remove_path("/sys/block/dm-0");
    remove_path("/sys/devices/virtual/block/dm-0");
    // The holders directory lists what is stacked on md127; an entry left here would still name a
    // device that is gone.
    remove_path("/sys/devices/virtual/block/md127/holders/dm-0");
    VolumePtr v = scan();
    ASSERT_EQ(count_of(v->pools), 1u);
    pool_entry *p = v->pools[0];
    raid_entry *r = raid_named(v.get(), "sec1-0");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(p->fs_type, static_cast<uint32_t>(KV_FS_NONE));
    EXPECT_TRUE(p->flags & POOL_CRYPT);
    EXPECT_TRUE(r->flags & RAID_CRYPT);
    // The disk's flag goes with the open mapping, unlike those of the pool and the array, which
    // stay set while it is closed.
    EXPECT_FALSE(v->disks[0]->flags & DISK_CRYPT);
    EXPECT_STREQ(p->name, "sec1-0"); // no label: the array's name
    EXPECT_STREQ(p->dev_path, "/dev/md127");
    EXPECT_EQ(p->state, static_cast<uint32_t>(KV_STATE_INACTIVE));
    // Halving turns 512-byte sectors into KiB: 2097152 sectors make 1048576 KiB.
    EXPECT_EQ(p->size_kib, r->size / 2);
}

TEST(RecordedPools, BtrfsStripedOverTwoRaid5Arrays) {
    recorded_machine("btrfs-two-raid5");
    // This volume has to outlive the second scan's setup, because the directory name below is
    // built from its pool's UUID.
    VolumePtr first = scan();
    ASSERT_EQ(count_of(first->pools), 1u);
    pool_entry *p = first->pools[0];
    EXPECT_EQ(count_of(p->raids), 2u);
    EXPECT_EQ(p->level, static_cast<uint32_t>(KV_LEVEL_5)); // the kernel shows no striped data yet
    EXPECT_FALSE(p->flags & POOL_STRIPED);
    EXPECT_EQ(p->size_kib, p->raids[0]->size / 2 + p->raids[1]->size / 2);
    // Each disk carries both arrays.
    EXPECT_EQ(count_of(first->disks[0]->raids), 2u);
    EXPECT_EQ(count_of(first->disks[0]->pools), 1u);

    char dir[128];
    const uint16_t *u = p->uuid;
    // Eight 16-bit words fill the usual 8-4-4-4-12 UUID layout. The whole path takes 72 characters
    // plus the terminator, well within the buffer.
    std::snprintf(dir, sizeof dir,
                  "/sys/fs/btrfs/%04hx%04hx-%04hx-%04hx-%04hx-%04hx%04hx%04hx/allocation/data/raid0", u[0],
                  u[1], u[2], u[3], u[4], u[5], u[6], u[7]);
    make_dirs(dir);
    VolumePtr second = scan();
    // The pointer moves to the new volume, as the first one keeps its old result. The directory
    // alone turns level 5 into 50.
    p = second->pools[0];
    EXPECT_TRUE(p->flags & POOL_STRIPED);
    EXPECT_EQ(p->level, static_cast<uint32_t>(KV_LEVEL_50));
}

// Arrays that hold no file system yet have no UUID either: each is a pool of its own, named after it, rather
// than one pool made of every such array.
TEST(RecordedPools, ArraysWithoutFileSystemsStayApart) {
    recorded_machine("btrfs-two-raid5");
    write_file("/dev/md126", "");
    write_file("/dev/md127", "");
    VolumePtr v = scan();
    ASSERT_EQ(count_of(v->pools), 2u);
    for (const char *name : {"big-0", "big-1"}) {
        SCOPED_TRACE(name);
        pool_entry *p = pool_named(v.get(), name);
        raid_entry *r = raid_named(v.get(), name);
        ASSERT_TRUE(p && r);
        EXPECT_EQ(r->pool, p);
        ASSERT_EQ(count_of(p->raids), 1u);
        EXPECT_EQ(p->raids[0], r);
        EXPECT_EQ(p->fs_type, static_cast<uint32_t>(KV_FS_NONE));
        EXPECT_EQ(p->state, static_cast<uint32_t>(KV_STATE_INACTIVE));
        EXPECT_EQ(p->size_kib, r->size / 2);
    }
    // Both arrays lie on each disk, so the disk now belongs to two pools, where the shared btrfs
    // file system gave it one.
    EXPECT_EQ(count_of(v->disks[0]->pools), 2u);
}

TEST(StripedData, AttributeOverridesTheKernelsView) {
    make_dirs("/pool");
    pool_entry p{};
    std::strcpy(p.mount, "/pool");
    p.uuid[0] = 0x1234;
    // The first UUID word, 0x1234, gives the leading four digits of this name. The directory stays
    // for all cases, so the kernel's view is striped throughout and only the attribute varies.
    make_dirs("/sys/fs/btrfs/12340000-0000-0000-0000-000000000000/allocation/data/raid0");
    // Striping lifts level 5 to 50 and 6 to 60, but level 1 has no striped form here: it keeps its
    // level and only gains the flag. "JBOD" overrules the directory, leaving level 5 unstriped.
    struct Case {
        const char *attr; // nullptr: none
        unsigned level, want_level;
        bool striped;
    } cases[] = {{nullptr, KV_LEVEL_5, KV_LEVEL_50, true},
                 {"JBOD", KV_LEVEL_5, KV_LEVEL_5, false},
                 {"0", KV_LEVEL_6, KV_LEVEL_60, true},
                 {"0", KV_LEVEL_1, KV_LEVEL_1, true},
                 {"", KV_LEVEL_5, KV_LEVEL_5, false}};
    // The attribute is removed first in each round, so a case without one cannot see an earlier
    // value. That call's failure when there is nothing to remove does not matter.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attr ? c.attr : "(none)");
        ::removexattr("/pool", "user.btrfs.dprofile");
        // The length leaves out the terminator, so "0" is stored as a single byte and the reader
        // cannot count on a closing NUL.
        if (c.attr && ::setxattr("/pool", "user.btrfs.dprofile", c.attr, std::strlen(c.attr), 0) != 0)
            GTEST_SKIP() << "no user attributes on this file system";
        // The entry is shared by all cases and the check changes both fields, so they are set
        // anew; otherwise the first case's level 50 and striped flag would carry over.
        p.flags = 0;
        p.level = c.level;
        kv::check_striped_data(&p);
        EXPECT_EQ(p.level, c.want_level);
        EXPECT_EQ((p.flags & POOL_STRIPED) != 0, c.striped);
    }
}

TEST(FindMount, SourcesTypesAndOptions) {
    if (!mount_source_node("/dev/md/a-0", 9, 127) || !mount_source_node("/dev/md/b-0", 9, 126))
        GTEST_SKIP() << "no device nodes can be made here";
    write_file("/dev/plainfile", "");
    struct Case {
        std::string mounts;
        const char *type;
        uint64_t dev;
        int result;
        const char *mount;
        uint32_t flags;
    } cases[] = {
        {"/dev/md/a-0 /a btrfs rw,relatime 0 0\n", "btrfs", makedev(9, 127), 0, "/a", POOL_DATASUM},
        {"/dev/md/a-0 /a btrfs ro,nodatasum 0 0\n", "btrfs", makedev(9, 127), 0, "/a", POOL_READONLY},
        // Only the whole option counts.
        {"/dev/md/a-0 /a ext4 rw,errors=remount-ro 0 0\n", "ext4", makedev(9, 127), 0, "/a", 0},
        // A second mount of the same source right after the first is not looked at.
        {"/dev/md/b-0 /b btrfs rw 0 0\n/dev/md/b-0 /b2 btrfs rw 0 0\n", "btrfs", makedev(9, 126), 0, "/b",
         POOL_DATASUM},
        {"/dev/md/a-0 /a ext4 rw 0 0\n", "btrfs", makedev(9, 127), 1, "", 0},
        {"/dev/plainfile /p btrfs rw 0 0\n", "btrfs", 0, 1, "", 0},
        {"/dev/md/a-0 /f fuseblk rw 0 0\n", "ntfs", makedev(9, 127), 0, "/f", 0},
    };
    // Read from the file on each call, and from the copy a scan keeps: the same answers.
    for (bool kept : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.mounts + (kept ? " (kept table)" : ""));
            write_file("/proc/mounts", c.mounts);
            std::optional<kv::MountTableMemo> memo;
            if (kept)
                memo.emplace();
            pool_entry p{};
            EXPECT_EQ(kv::find_mount("md127", c.type, c.dev, &p), c.result);
            EXPECT_STREQ(p.mount, c.mount);
            EXPECT_EQ(p.flags, c.flags);
        }
    }
    pool_entry p{};
    EXPECT_EQ(kv::find_mount(nullptr, "btrfs", 1, &p), -1);
}

TEST(FindMount, KeptTableIsReadOnce) {
    // While a scan keeps the table, every device is looked up in the copy read at the first call; once the
    // scan is done, calls read the file again.
    if (!mount_source_node("/dev/md/a-0", 9, 127) || !mount_source_node("/dev/md/b-0", 9, 126))
        GTEST_SKIP() << "no device nodes can be made here";
    write_file("/proc/mounts", "/dev/md/a-0 /a btrfs rw 0 0\n");
    {
        kv::MountTableMemo memo;
        pool_entry a{};
        EXPECT_EQ(kv::find_mount("md127", "btrfs", makedev(9, 127), &a), 0);
        write_file("/proc/mounts", "/dev/md/b-0 /b btrfs rw 0 0\n");
        pool_entry again{}, b{};
        EXPECT_EQ(kv::find_mount("md127", "btrfs", makedev(9, 127), &again), 0);
        EXPECT_STREQ(again.mount, "/a");
        EXPECT_EQ(kv::find_mount("md126", "btrfs", makedev(9, 126), &b), 1);
    }
    pool_entry a{}, b{};
    EXPECT_EQ(kv::find_mount("md127", "btrfs", makedev(9, 127), &a), 1);
    EXPECT_EQ(kv::find_mount("md126", "btrfs", makedev(9, 126), &b), 0);
    EXPECT_STREQ(b.mount, "/b");
}

} // namespace
