// SPDX-License-Identifier: LGPL-2.1-or-later
// Manual extension and added parity: which array a chosen disk suits, the member caps of striped pools, the
// reshape lines over real loop partitions, and every refusal made before a disk is partitioned.
#include "grow_fixture.hpp"
#include "pool/pliant.hpp"

#include <syslog.h>

using namespace growtest;

namespace {

constexpr int64_t member = 2000000;
constexpr int64_t GB = 2097152;

raid_entry typed(unsigned type, int64_t size = member, int members = 3) {
    raid_entry r{};
    r.disk_type = type;
    r.member_size = size;
    r.raid_disks = members;
    return r;
}

TEST(DiskTypePreference, Table) {
    struct Case {
        unsigned a, b, c;
        int result;
    } cases[] = {
        {3, 3, 7, 0},  // same type
        {3, 7, 7, 1},  // the candidate's type is the disk's
        {7, 3, 7, -1}, // the current one's is
        {2, 3, 5, 1},  // both below the disk: the nearer one
        {3, 2, 5, -1}, //
        {7, 5, 3, 1},  // the current one above the disk, the candidate lower
        {7, 2, 3, 1},  //
        {5, 7, 3, -1}, // the candidate even further above
        {2, 7, 5, 0},  // one below, one above
    };
    for (const Case &k : cases) {
        raid_entry a = typed(k.a), b = typed(k.b);
        disk_entry d{};
        d.type = k.c;
        EXPECT_EQ(kv::disk_type_preference(&a, &b, &d), k.result) << k.a << " " << k.b << " " << k.c;
    }
}

TEST(PickExtendArray, TypeThenSizeThenMembers) {
    disk_entry ssd{};
    ssd.type = KV_DISK_SATA_SSD;
    ssd.free = 10 * member;
    struct Case {
        const char *what;
        std::vector<raid_entry> arrays;
        unsigned disk_type;
        int chosen; // -1: none
    } cases[] = {
        {"the SSD array although the other has larger members",
         {typed(3, 4 * member), typed(7, member)},
         KV_DISK_SATA_SSD,
         1},
        {"the nearer type below the disk", {typed(2), typed(3)}, KV_DISK_SAS_10K, 1},
        {"equal types: larger members", {typed(3, member), typed(3, 2 * member)}, KV_DISK_SATA_7200, 1},
        {"equal members: fewer of them", {typed(3, member, 4), typed(3, member, 3)}, KV_DISK_SATA_7200, 1},
        {"a tie keeps the earlier", {typed(3), typed(3)}, KV_DISK_SATA_7200, 0},
        {"members larger than the disk's room", {typed(7, 11 * member), typed(3)}, KV_DISK_SATA_SSD, 1},
        {"nothing fits", {typed(7, 11 * member)}, KV_DISK_SATA_SSD, -1},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<raid_entry *> list;
        for (raid_entry &r : c.arrays)
            list.push_back(&r);
        list.push_back(nullptr);
        pool_entry p{};
        p.raids = list.data();
        ssd.type = c.disk_type;
        raid_entry *got = kv::pick_extend_array(&p, &ssd);
        EXPECT_EQ(got, c.chosen < 0 ? nullptr : &c.arrays[size_t(c.chosen)]);
        if (c.chosen >= 0) {
            c.arrays[size_t(c.chosen)].flags |= RAID_TAKEN;
            EXPECT_NE(kv::pick_extend_array(&p, &ssd), &c.arrays[size_t(c.chosen)]) << "a closed array";
        }
    }
}

class Pliant : public GrowTest {
  protected:
    // A pool "data" of arrays md127, md126 ... on record-only disks of the main unit.
    pool_entry *pool(std::vector<std::tuple<unsigned, int, int64_t>> arrays, uint32_t flags = POOL_MD) {
        std::vector<raid_entry *> made;
        int disk = 0;
        for (size_t i = 0; i < arrays.size(); ++i) {
            auto [level, members, size] = arrays[i];
            raid_entry *r = b.raid("data-" + std::to_string(i), "md" + std::to_string(127 - i),
                                   KV_STATE_HEALTHY, size, {});
            for (int m = 0; m < members; ++m, ++disk)
                kv::list_append(&r->disks,
                                b.disk("sd" + std::string(1, char('a' + disk)), 0, 20 + disk, 8 * GB));
            r->level = level;
            r->raid_disks = members;
            made.push_back(r);
        }
        pool_entry *p = b.pool("data", KV_STATE_HEALTHY, flags, {}, "/data");
        for (raid_entry *r : made) {
            kv::list_append(&p->raids, r);
            r->pool = p;
            for (disk_entry **d = r->disks; d && *d; ++d) {
                kv::list_append(&p->disks, *d);
                kv::list_append(&(*d)->pools, p);
                kv::add_chassis_to_pool(p, (*d)->group);
            }
        }
        p->vol = b.v;
        return p;
    }

    std::vector<disk_entry *> loops(int n, int64_t free = 2100000) {
        std::vector<disk_entry *> out;
        for (int i = 0; i < n; ++i) {
            disk_entry *d = loop_member("p" + std::to_string(image++), data_start + free + gpt_tail, i);
            if (!d)
                ADD_FAILURE() << "loop disk";
            out.push_back(d);
        }
        out.push_back(nullptr);
        return out;
    }

    static std::string part(const disk_entry *d, int n = 3) {
        return "/dev/" + std::string(d->name) + "p" + std::to_string(n);
    }

    int image = 0;
};

TEST_F(Pliant, StripedPoolCapsEachArrayAtItsShare) {
    NEED_LOOP();
    // data-1 has the larger members, so it is preferred until it has its share of two.
    pool_entry *p = pool({{KV_LEVEL_5, 3, member}, {KV_LEVEL_5, 3, member + 8}}, POOL_MD | POOL_STRIPED);
    auto d = loops(4);
    ASSERT_EQ(pliant_extend(p, d.data()), 0);
    EXPECT_EQ(mdadm(), (std::vector<std::string>{"/dev/md126 -a " + part(d[0]), "/dev/md126 -a " + part(d[1]),
                                                 "/dev/md127 -a " + part(d[2]), "/dev/md127 -a " + part(d[3]),
                                                 "/dev/md127 -G -l5 -n5", "/dev/md126 -G -l5 -n5"}));
    for (raid_entry **r = p->raids; *r; ++r) {
        EXPECT_EQ((*r)->raid_disks, 5);
        EXPECT_EQ((*r)->flags & (RAID_TAKEN | RAID_RESHAPE), 0u) << "the call's marks are gone";
    }
    EXPECT_TRUE(logged(LOG_INFO, "pliant_extend: Reshaping array md126 to RAID level 5, 5 disks..."));
}

TEST_F(Pliant, MirrorBecomesRaid5AndTheSecondTryNamesTheBackupFile) {
    NEED_LOOP();
    pool_entry *p = pool({{KV_LEVEL_1, 2, member}});
    p->raids[0]->flags |= RAID_BITMAP;
    auto d = loops(1);
    // The first try is a prefix of the second: the later, longer answer lets the second through.
    answer_status("mdadm", {"/dev/md127", "-G", "-l5", "-n3"}, 1);
    answer_status("mdadm", {"/dev/md127", "-G", "-l5", "-n3", "--backup-file=/var/backups/data-0_backupfile"},
                  0);
    ASSERT_EQ(pliant_extend(p, d.data()), 0);
    EXPECT_EQ(mdadm(),
              (std::vector<std::string>{
                  "/dev/md127 -a " + part(d[0]), "-G --bitmap=none /dev/md127", "/dev/md127 -G -l5 -n3",
                  "/dev/md127 -G -l5 -n3 --backup-file=/var/backups/data-0_backupfile"}));
    EXPECT_EQ(p->raids[0]->level, unsigned(KV_LEVEL_5));
    EXPECT_TRUE(logged(LOG_INFO, "pliant_extend: Adding disk 0:0 (" + std::string(d[0]->name)));
    // Now a 3-member RAID 5: adding parity to the former mirror is a RAID 5 -> 6 change, but a two-disk
    // mirror is refused.
    p->raids[0]->level = KV_LEVEL_1;
    p->raids[0]->raid_disks = 2;
    kvtest::clear_calls();
    auto e = loops(1);
    errno = 0;
    EXPECT_EQ(pliant_add_parity(p, e.data()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(logged(LOG_INFO, "pliant_add_parity: RAID data-0 is RAID1 with more than 1 disk"));
    expect_untouched();
}

TEST_F(Pliant, ExtendRefusals) {
    pool_entry *p = pool({{KV_LEVEL_5, 3, member}, {KV_LEVEL_5, 3, member}}, POOL_MD | POOL_STRIPED);
    disk_entry *f1 = b.disk("sdx", 0, 0, 8 * GB, 8 * GB), *f2 = b.disk("sdy", 0, 1, 8 * GB, 8 * GB),
               *f3 = b.disk("sdz", 0, 2, 8 * GB, 8 * GB);
    disk_entry *busy = b.v->pools[0]->raids[0]->disks[0];
    struct Case {
        const char *what;
        std::vector<disk_entry *> disks;
        uint32_t flags;
        uint32_t sync;
        int result, err;
        const char *log;
    } cases[] = {
        {"three disks for two groups",
         {f1, f2, f3},
         POOL_MD | POOL_STRIPED,
         0,
         -1,
         EINVAL,
         "Number of disks (3) does not match RAID groups (2)"},
        {"a disk in use", {f1, busy, f2}, POOL_MD, 0, -1, EBUSY, "pliant_extend: Disk 0:20 (sda,"},
        {"a tiered pool", {f1}, POOL_MD | POOL_LAYERED, 0, -1, EINVAL, "Aborting on Tessel expanded volume"},
        {"a reshaping pool", {f1}, POOL_MD, KV_SYNC_RESHAPE, -1, EBUSY, "Trying Pliant extend"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.disks.push_back(nullptr);
        p->flags = c.flags;
        p->sync_action = c.sync;
        errno = 0;
        EXPECT_EQ(pliant_extend(p, c.disks.data()), c.result);
        EXPECT_EQ(errno, c.err);
        EXPECT_TRUE(logged(LOG_INFO, c.log));
    }
    expect_untouched();
    EXPECT_EQ(p->raids[0]->raid_disks, 3);
}

TEST_F(Pliant, ExtendStopsAtADiskThatFitsNoArrayOrALevelThatCannotGrow) {
    pool_entry *p = pool({{KV_LEVEL_0, 2, member}});
    disk_entry *small = b.disk("sdx", 0, 0, 8 * GB, member - 1), *fine = b.disk("sdy", 0, 1, 8 * GB, 8 * GB);
    disk_entry *one[] = {small, nullptr}, *other[] = {fine, nullptr};
    errno = 0;
    EXPECT_EQ(pliant_extend(p, one), 4);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(
        logged(LOG_INFO,
               "pliant_extend: Disk 0:0 (sdx,KV-DISK,8GB) is available but too small [1999999 < 2000000]"));
    EXPECT_EQ(pliant_extend(p, other), -1);
    EXPECT_TRUE(logged(LOG_INFO, "pliant_extend: RAID data-0 level 0 is not expandable"));
    expect_untouched();
}

TEST_F(Pliant, ParityLevels) {
    NEED_LOOP();
    struct Case {
        unsigned level;
        int members;
        std::string grow; // level and count
        unsigned result;
    } cases[] = {
        {KV_LEVEL_5, 4, "-G -l6 -n5", KV_LEVEL_6},
        {KV_LEVEL_0, 2, "-G -l5 -n3", KV_LEVEL_5},
        {KV_LEVEL_1, 1, "-G -l1 -n2", KV_LEVEL_1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.grow);
        kvtest::StorageBuilder s;
        raid_entry *r = s.raid("data-0", "md127", KV_STATE_HEALTHY, member, {});
        r->level = c.level;
        r->raid_disks = c.members;
        pool_entry *p = s.pool("data", KV_STATE_HEALTHY, POOL_MD, {r}, "/data");
        p->vol = s.v;
        disk_entry *d = loop_into(s, "q" + std::to_string(image++), data_start + 2100000 + gpt_tail, 0);
        ASSERT_NE(d, nullptr);
        disk_entry *list[] = {d, nullptr};
        kvtest::clear_calls();
        ASSERT_EQ(pliant_add_parity(p, list), 0);
        EXPECT_EQ(mdadm(), (std::vector<std::string>{"/dev/md127 " + c.grow + " -a " + part(d)}));
        EXPECT_EQ(r->level, c.result);
        EXPECT_EQ(r->raid_disks, c.members + 1);
        EXPECT_EQ(r->flags & RAID_TAKEN, 0u);
    }
}

TEST_F(Pliant, ParityRetryWithBitmapAndBackupFile) {
    NEED_LOOP();
    pool_entry *p = pool({{KV_LEVEL_5, 4, member}});
    p->raids[0]->flags |= RAID_BITMAP;
    auto d = loops(1);
    answer_status("mdadm", {"/dev/md127", "-G", "-l6", "-n5", "-a"}, 1);
    ASSERT_EQ(pliant_add_parity(p, d.data()), 0);
    EXPECT_EQ(mdadm(),
              (std::vector<std::string>{
                  "-G --bitmap=none /dev/md127", "/dev/md127 -G -l6 -n5 -a " + part(d[0]),
                  "/dev/md127 -G -l6 -n5 --backup-file=/var/backups/data-0_backupfile -a " + part(d[0])}));
    EXPECT_TRUE(logged(LOG_INFO, "pliant_add_parity: Reshaping array md127 to RAID level 6, 5 disks..."));
}

TEST_F(Pliant, LayeredPoolGetsAMemberOfEveryArrayOnTheOneDisk) {
    NEED_LOOP();
    pool_entry *p = pool({{KV_LEVEL_5, 3, member}, {KV_LEVEL_0, 2, member / 2}}, POOL_MD | POOL_LAYERED);
    auto small = loops(1, member + member / 2 - 1);
    errno = 0;
    EXPECT_EQ(pliant_add_parity(p, small.data()), -1);
    EXPECT_EQ(errno, ENOSPC) << "the disk must hold both members";
    EXPECT_TRUE(logged(LOG_INFO, "[2999999 < 3000000]"));
    expect_untouched();
    auto d = loops(1, member + member / 2 + 64);
    // The sysfs picture learns of the first new partition, as the kernel's sysfs would.
    const std::string disk = d[0]->name, end = std::to_string(data_start + member - 1);
    kvtest::Answer made;
    made.args = {"-g", "-e", "-a", "1", "-n", "3:" + std::to_string(data_start) + ":" + end};
    const std::string dir = "/sys/block/" + disk + "/" + disk + "p3/";
    made.writes = {{dir + "partition", "3\n"},
                   {dir + "start", std::to_string(data_start) + "\n"},
                   {dir + "size", std::to_string(member) + "\n"}};
    kvtest::answer("sgdisk", made);
    ASSERT_EQ(pliant_add_parity(p, d.data()), 0);
    EXPECT_EQ(mdadm(), (std::vector<std::string>{"/dev/md127 -G -l6 -n4 -a " + part(d[0], 3),
                                                 "/dev/md126 -G -l5 -n3 -a " + part(d[0], 4)}));
}

// Refusals that come from a later disk of the list still come before the first partition: a second disk
// that fits no array (the first would fit), a disk given twice, a disk the kernel does not know.
TEST_F(Pliant, ExtendRefusesForALaterDiskBeforeTheFirstPartition) {
    pool_entry *p = pool({{KV_LEVEL_5, 3, member}});
    disk_entry *fits = b.disk("sdx", 0, 0, 8 * GB, 8 * GB), *small = b.disk("sdy", 0, 1, 8 * GB, member - 1),
               *other = b.disk("sdz", 0, 2, 8 * GB, 8 * GB);
    for (const char *name : {"sdx", "sdy"}) {
        write_file(std::string("/sys/block/") + name + "/size", std::to_string(8 * GB) + "\n");
        write_file(std::string("/dev/") + name, "");
    }
    struct Case {
        const char *what;
        std::vector<disk_entry *> disks;
        int result, err;
        const char *log;
    } cases[] = {
        {"the second disk too small", {fits, small}, 4, ENOSPC, "pliant_extend: Disk 0:1 (sdy,"},
        {"a disk given twice", {fits, fits}, -1, EINVAL, "pliant_extend: Disk sdx is given twice"},
        {"a disk not present", {fits, other}, -1, ENODEV, "pliant_extend: Disk sdz is not present"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.disks.push_back(nullptr);
        errno = 0;
        EXPECT_EQ(pliant_extend(p, c.disks.data()), c.result);
        EXPECT_EQ(errno, c.err);
        EXPECT_TRUE(logged(LOG_INFO, c.log));
        EXPECT_EQ(p->raids[0]->raid_disks, 3) << "the records as they were";
        EXPECT_EQ(p->raids[0]->level, static_cast<unsigned>(KV_LEVEL_5));
        EXPECT_EQ(p->raids[0]->flags & (RAID_TAKEN | RAID_RESHAPE), 0u);
        EXPECT_EQ(fits->free, 8 * GB);
    }
    expect_untouched();
}

TEST_F(Pliant, ParityRefusals) {
    pool_entry *p = pool({{KV_LEVEL_5, 3, member}});
    disk_entry *f1 = b.disk("sdx", 0, 0, 8 * GB, 8 * GB), *f2 = b.disk("sdy", 0, 1, 8 * GB, 8 * GB);
    disk_entry *busy = p->raids[0]->disks[0];
    struct Case {
        const char *what;
        std::vector<disk_entry *> disks;
        unsigned level;
        int err;
        const char *log;
    } cases[] = {
        {"two disks for one array",
         {f1, f2},
         KV_LEVEL_5,
         EINVAL,
         "Number of disks (2) does not match RAID groups (1)"},
        {"a disk in use", {f1, busy}, KV_LEVEL_5, EBUSY, "pliant_add_parity: Disk 0:20 (sda,"},
        {"RAID 6 has its parity",
         {f1},
         KV_LEVEL_6,
         EINVAL,
         "pliant_add_parity: RAID data-0 level is not RAID 0, 1, or 5"},
        {"RAID 10", {f1}, KV_LEVEL_10, EINVAL, "level is not RAID 0, 1, or 5"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.disks.push_back(nullptr);
        p->raids[0]->level = c.level;
        errno = 0;
        EXPECT_EQ(pliant_add_parity(p, c.disks.data()), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_TRUE(logged(LOG_INFO, c.log));
    }
    p->raids[0]->level = KV_LEVEL_5;
    p->state = KV_STATE_DEGRADED;
    disk_entry *one[] = {f1, nullptr};
    errno = 0;
    EXPECT_EQ(pliant_add_parity(p, one), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(pliant_add_parity(nullptr, one), -1);
    expect_untouched();
}

} // namespace
