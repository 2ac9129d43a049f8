// SPDX-License-Identifier: LGPL-2.1-or-later
// Vdev expansion: names of the new arrays, group sizes and member sizes of striped pools, the level rules,
// the arrays made over real loop partitions and added to btrfs in one command, the striping conversion, and
// every refusal made before a disk is partitioned.
#include "grow_fixture.hpp"
#include "pool/vdev.hpp"

#include <syslog.h>

using namespace growtest;

namespace {

constexpr int64_t member = 2000000;
constexpr int64_t GB = 2097152;

class Vdev : public GrowTest {
  protected:
    // A pool "data" of LEVEL with existing arrays of the given names, members and member sizes.
    pool_entry *pool(unsigned level, uint32_t flags,
                     std::vector<std::tuple<std::string, int, int64_t>> arrays) {
        pool_entry *p = b.pool("data", KV_STATE_HEALTHY, POOL_MD | flags, {}, "/data");
        int disk = 0;
        for (size_t i = 0; i < arrays.size(); ++i) {
            auto [name, members, size] = arrays[i];
            raid_entry *r = b.raid(name, "md" + std::to_string(127 - i), KV_STATE_HEALTHY, size, {});
            for (int m = 0; m < members; ++m, ++disk) {
                disk_entry *d =
                    b.disk("sd" + std::string(1, char('a' + disk % 26)) + std::to_string(disk / 26), 0,
                           40 + disk, 8 * GB);
                kv::list_append(&r->disks, d);
                kv::list_append(&d->pools, p);
            }
            r->raid_disks = members;
            r->level = level == KV_LEVEL_50   ? unsigned(KV_LEVEL_5)
                       : level == KV_LEVEL_60 ? unsigned(KV_LEVEL_6)
                                              : level;
            kv::list_append(&p->raids, r);
        }
        p->level = level;
        p->vol = b.v;
        return p;
    }

    std::vector<disk_entry *> loops(std::vector<int64_t> frees) {
        std::vector<disk_entry *> out;
        for (int64_t f : frees) {
            disk_entry *d =
                loop_member("v" + std::to_string(image++), data_start + f + gpt_tail, int(out.size()));
            if (!d)
                ADD_FAILURE() << "loop disk";
            out.push_back(d);
        }
        out.push_back(nullptr);
        return out;
    }

    static std::string parts(const std::vector<disk_entry *> &d, size_t from, size_t n) {
        std::string s;
        for (size_t i = from; i < from + n; ++i)
            s += " /dev/" + std::string(d[i]->name) + "p3";
        return s;
    }

    int image = 0;
};

TEST_F(Vdev, NextArrayNumber) {
    pool_entry *p = pool(KV_LEVEL_5, 0, {{"data-0", 1, member}, {"data-3", 1, member}});
    EXPECT_EQ(kv::next_array_number(p), 4);
    std::snprintf(p->raids[1]->name, sizeof p->raids[1]->name, "data-10");
    EXPECT_EQ(kv::next_array_number(p), 11);
    std::snprintf(p->raids[0]->name, sizeof p->raids[0]->name, "data");
    std::snprintf(p->raids[1]->name, sizeof p->raids[1]->name, "data-x");
    EXPECT_EQ(kv::next_array_number(p), 0) << "no number after a dash";
    pool_entry none{};
    EXPECT_EQ(kv::next_array_number(&none), 0);
}

TEST_F(Vdev, RefusedBeforeAnyDiskIsPartitioned) {
    pool_entry *p = pool(KV_LEVEL_60, POOL_STRIPED, {{"data-0", 6, member}, {"data-1", 6, member}});
    std::vector<disk_entry *> free_disks;
    for (int i = 0; i < 5; ++i)
        free_disks.push_back(b.disk("sdz" + std::to_string(i), 0, i, 8 * GB, 8 * GB));
    disk_entry *busy = p->raids[0]->disks[0];
    pool_key missing{"/etc/keys/none.key"}, empty{""};
    struct Case {
        const char *what;
        std::vector<disk_entry *> disks;
        unsigned pool_level;
        uint32_t flags, state;
        pool_key *key;
        int level, err, log_level;
        const char *log;
    } cases[] = {
        {"five disks for groups of six", free_disks, KV_LEVEL_60, POOL_STRIPED, KV_STATE_HEALTHY, nullptr, 0,
         EINVAL, LOG_INFO, "Number of disks (5) does not match existing RAID groups (6)"},
        {"encrypted, key file missing",
         {busy},
         KV_LEVEL_60,
         POOL_STRIPED | POOL_CRYPT,
         KV_STATE_HEALTHY,
         &missing,
         0,
         EOPNOTSUPP,
         LOG_WARNING,
         "Vdev expansion on pool data cannot proceed because the encryption key was not provided"},
        {"encrypted, no key path",
         {busy},
         KV_LEVEL_60,
         POOL_CRYPT,
         KV_STATE_HEALTHY,
         &empty,
         0,
         EOPNOTSUPP,
         LOG_WARNING,
         "encryption key was not provided"},
        {"encrypted, no key",
         {busy},
         KV_LEVEL_60,
         POOL_CRYPT,
         KV_STATE_HEALTHY,
         nullptr,
         0,
         EOPNOTSUPP,
         LOG_WARNING,
         "encryption key was not provided"},
        {"degraded", free_disks, KV_LEVEL_60, POOL_STRIPED, KV_STATE_DEGRADED, nullptr, 0, EBUSY, LOG_WARNING,
         "Pool data is not OK to expand"},
        {"a disk in use",
         {free_disks[0], busy},
         KV_LEVEL_5,
         0,
         KV_STATE_HEALTHY,
         nullptr,
         0,
         EBUSY,
         LOG_INFO,
         "vdev_expand: Disk 0:40 (sda0,"},
        {"RAID 5 of one disk",
         {free_disks[0]},
         KV_LEVEL_5,
         0,
         KV_STATE_HEALTHY,
         nullptr,
         0,
         EINVAL,
         LOG_ERR,
         "vdev_expand: Available disk count does not match policy"},
        {"RAID 6 of three",
         {free_disks[0], free_disks[1], free_disks[2]},
         KV_LEVEL_5,
         0,
         KV_STATE_HEALTHY,
         nullptr,
         KV_LEVEL_6,
         EINVAL,
         LOG_ERR,
         "vdev_expand: Available disk count does not match policy"},
        {"RAID 10 of one",
         {free_disks[0]},
         KV_LEVEL_5,
         0,
         KV_STATE_HEALTHY,
         nullptr,
         KV_LEVEL_10,
         EINVAL,
         LOG_ERR,
         "does not match policy"},
        {"a disk given twice",
         {free_disks[0], free_disks[1], free_disks[0]},
         KV_LEVEL_5,
         0,
         KV_STATE_HEALTHY,
         nullptr,
         0,
         EINVAL,
         LOG_INFO,
         "vdev_expand: Disk sdz0 is given twice"},
        {"disks the kernel does not know",
         {free_disks[0], free_disks[1], free_disks[2]},
         KV_LEVEL_5,
         0,
         KV_STATE_HEALTHY,
         nullptr,
         0,
         ENODEV,
         LOG_INFO,
         "vdev_expand: Disk sdz0 is not present"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.disks.push_back(nullptr);
        p->level = c.pool_level;
        p->flags = POOL_MD | c.flags;
        p->state = c.state;
        p->key = c.key;
        kvtest::syslog_clear();
        errno = 0;
        EXPECT_EQ(vdev_expand(p, c.disks.data(), c.level), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_TRUE(logged(c.log_level, c.log));
        if (c.err == EOPNOTSUPP) {
            EXPECT_FALSE(logged(LOG_INFO, "vdev_expand: Disk")) << "no disk is looked at";
        }
    }
    // A striped pool's members are as large as its largest: a disk with less room is refused up front.
    p->level = KV_LEVEL_50;
    p->flags = POOL_MD | POOL_STRIPED;
    p->state = KV_STATE_HEALTHY;
    p->key = nullptr;
    p->raids[0]->member_size = 9 * GB;
    free_disks.push_back(b.disk("sdy0", 0, 9, 8 * GB, 8 * GB));
    free_disks.push_back(nullptr);
    errno = 0;
    EXPECT_EQ(vdev_expand(p, free_disks.data(), 0), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(vdev_expand(nullptr, free_disks.data(), 0), -1);
    EXPECT_EQ(vdev_expand(p, nullptr, 0), -1);
    expect_untouched();
}

TEST_F(Vdev, OneNewArrayOfAllDisksAtTheSmallestFreeSpace) {
    NEED_LOOP();
    pool_entry *p = pool(KV_LEVEL_5, 0, {{"data-0", 3, member}});
    auto d = loops({2100000, 2050000, 2200000});
    ASSERT_EQ(vdev_expand(p, d.data(), 0), 0);
    EXPECT_EQ(mdadm().size(), 1u);
    const std::string create = mdadm().empty() ? "" : mdadm()[0];
    EXPECT_NE(create.find(" data-1 -c64 -l5 "), std::string::npos) << create;
    EXPECT_EQ(create.substr(create.size() - parts(d, 0, 3).size()), parts(d, 0, 3));
    for (size_t i = 0; i < 3; ++i) {
        auto k = kernel_partition(d[i]->name, std::string(d[i]->name) + "p3");
        ASSERT_TRUE(k);
        EXPECT_EQ(k->size, 2050000);
        EXPECT_EQ(d[i]->last_part, 3);
    }
    EXPECT_EQ(lines_of("btrfs"), (std::vector<std::string>{"device add -K /dev/md/data-1 /data"}))
        << "no conversion for a pool that is not striped";
    EXPECT_TRUE(logged(LOG_INFO, "Attempting vdev expansion"));
    EXPECT_TRUE(logged(LOG_INFO, "Adding MD array data-1 to pool"));
}

TEST_F(Vdev, JbodOrASingleRaid0DiskMakesAMirror) {
    NEED_LOOP();
    pool_entry *p = pool(KV_LEVEL_5, 0, {{"data-0", 3, member}});
    auto two = loops({2100000, 2100000});
    ASSERT_EQ(vdev_expand(p, two.data(), KV_LEVEL_JBOD), 0);
    auto one = loops({2100000});
    ASSERT_EQ(vdev_expand(p, one.data(), KV_LEVEL_0), 0);
    auto lines = mdadm();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" data-1 -l1 -n2 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" data-1 -l1 -n1 "), std::string::npos)
        << "the records are not rescanned: the pool still lists one array";
}

TEST_F(Vdev, StripedPoolGetsGroupsLikeItsArraysAndIsConverted) {
    NEED_LOOP();
    pool_entry *p = pool(KV_LEVEL_50, POOL_STRIPED, {{"data-0", 3, member}, {"data-3", 3, member + 64}});
    auto d = loops({2100000, 2100000, 2100000, 2100000, 2100000, 2100000, 2100000});
    ASSERT_EQ(vdev_expand(p, d.data(), 0), 0);
    auto lines = mdadm();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" data-4 -c64 -l5 "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - parts(d, 0, 3).size()), parts(d, 0, 3));
    EXPECT_NE(lines[1].find(" data-5 -c64 -l5 "), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].substr(lines[1].size() - parts(d, 3, 3).size()), parts(d, 3, 3));
    for (size_t i = 0; i < 6; ++i) {
        auto k = kernel_partition(d[i]->name, std::string(d[i]->name) + "p3");
        ASSERT_TRUE(k);
        EXPECT_EQ(k->size, member + 64) << "the largest existing member";
    }
    EXPECT_EQ(d[6]->last_part, 0) << "the seventh disk is left alone";
    auto btrfs = lines_of("btrfs");
    ASSERT_GE(btrfs.size(), 3u);
    EXPECT_EQ(btrfs[0], "device add -K /dev/md/data-4 /dev/md/data-5 /data");
    EXPECT_EQ(btrfs[1], "balance cancel /data");
    EXPECT_EQ(btrfs[2].rfind("balance start --background -dconvert=raid0 ", 0), 0u) << btrfs[2];
    EXPECT_TRUE(p->flags & POOL_STRIPED);
}

TEST_F(Vdev, FailedArrayCreationAddsNothingToTheFileSystem) {
    NEED_LOOP();
    pool_entry *p = pool(KV_LEVEL_50, POOL_STRIPED, {{"data-0", 2, member}, {"data-1", 2, member}});
    auto d = loops({2100000, 2100000, 2100000, 2100000});
    answer_status("mdadm", {"-q", "-C"}, 1, "mdadm: refused\n");
    EXPECT_EQ(vdev_expand(p, d.data(), 0), 1);
    EXPECT_EQ(mdadm().size(), 1u) << "the second group is not built after the first failed";
    EXPECT_TRUE(lines_of("btrfs").empty());
    // The partitions made for the array that was not made are taken back.
    for (int i = 0; i < 2; ++i) {
        const std::string part = std::string(d[size_t(i)]->name) + "p3";
        EXPECT_FALSE(kernel_partition(d[size_t(i)]->name, part)) << part;
        EXPECT_TRUE(logged(LOG_INFO, "Pool data not expanded: partition " + part + " removed")) << part;
    }
}

} // namespace
