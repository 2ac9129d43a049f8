// SPDX-License-Identifier: LGPL-2.1-or-later
// Extension onto added disks: which pool and disks are taken, the member partitions made on real loop
// disks, the level each array is reshaped to, the two-try grow line with its backup file, and a failing
// spool.
#include "grow_fixture.hpp"
#include "pool/expand.hpp"

#include <syslog.h>

using namespace growtest;

namespace {

constexpr int64_t member = 2000000;
constexpr int64_t fits = data_start + 2100000 + gpt_tail; // a disk with 2,100,000 free sectors

// A pool "data" on record-only disks sda, sdb ... in the main unit, one array md127 of LEVEL and MEMBERS.
pool_entry *data_pool(kvtest::StorageBuilder &b, unsigned level, int members, uint32_t flags = RAID_ACTIVE) {
    raid_entry *r = b.raid("data-0", "md127", KV_STATE_HEALTHY, member, {}, flags);
    for (int i = 0; i < members; ++i) {
        disk_entry *d = b.disk("sd" + std::string(1, char('a' + i)), 0, 10 + i, 8 * member);
        kv::list_append(&r->disks, d);
    }
    r->level = level;
    r->raid_disks = members;
    pool_entry *p = b.pool("data", KV_STATE_HEALTHY, POOL_MD, {r}, "/data");
    p->level = level;
    return p;
}

class Extend : public GrowTest {};

TEST_F(Extend, LevelTable) {
    NEED_LOOP();
    struct Case {
        unsigned level;
        int members, added;
        std::string grow; // the reshape line
        unsigned result;
    } cases[] = {
        {KV_LEVEL_1, 2, 2, "-G -l5 -n4 /dev/md127", KV_LEVEL_5},
        {KV_LEVEL_5, 3, 1, "-G -n4 /dev/md127", KV_LEVEL_5},
        {KV_LEVEL_5, 6, 1, "-G -l6 -n7 /dev/md127", KV_LEVEL_6},
        {KV_LEVEL_6, 4, 1, "-G -l6 -n5 /dev/md127", KV_LEVEL_6},
        {KV_LEVEL_0, 2, 1, "-G -l5 -n3 /dev/md127", KV_LEVEL_5},
        {KV_LEVEL_10, 4, 1, "-G -l5 -n5 /dev/md127", KV_LEVEL_5},
        {KV_LEVEL_1, 1, 2, "-G -l1 -n2 /dev/md127", KV_LEVEL_1}, // only the first disk is used
    };
    int image = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.grow);
        kvtest::StorageBuilder s;
        pool_entry *p = data_pool(s, c.level, c.members);
        std::vector<disk_entry *> added;
        for (int i = 0; i < c.added; ++i) {
            added.push_back(loop_into(s, "e" + std::to_string(image++), fits, i));
            ASSERT_NE(added.back(), nullptr);
        }
        kvtest::clear_calls();
        ASSERT_EQ(auto_extend(s.v), 0);
        std::vector<std::string> want;
        const int used = c.members <= 1 ? 1 : c.added;
        for (int i = 0; i < used; ++i)
            want.push_back("-a /dev/md127 /dev/" + std::string(added[size_t(i)]->name) + "p3");
        want.push_back(c.grow);
        EXPECT_EQ(mdadm(), want);
        raid_entry *r = p->raids[0];
        EXPECT_EQ(r->level, c.result);
        EXPECT_EQ(p->level, c.result);
        EXPECT_EQ(kv::list_count(r->disks), size_t(c.members + used));
        EXPECT_EQ(kv::list_count(p->disks), size_t(c.members + used));
        auto part = kernel_partition(added[0]->name, std::string(added[0]->name) + "p3");
        ASSERT_TRUE(part);
        EXPECT_EQ(part->start, data_start);
        EXPECT_EQ(part->size, member);
        if (c.members <= 1) {
            EXPECT_EQ(added[1]->last_part, 0) << "the second disk is left alone";
        }
    }
    EXPECT_TRUE(logged(LOG_INFO, "Making array data-0 redundant before reshaping..."));
    EXPECT_TRUE(logged(LOG_INFO, "Reshaping array to RAID level 6, 7 disks..."));
    EXPECT_TRUE(logged(LOG_INFO, "Trying auto-extend (grow onto additional disks)"));
}

TEST_F(Extend, BitmapRemovedAndTheSecondTryNamesTheBackupFile) {
    NEED_LOOP();
    data_pool(b, KV_LEVEL_1, 2, RAID_ACTIVE | RAID_BITMAP);
    disk_entry *d = loop_member("bm", fits, 0);
    ASSERT_NE(d, nullptr);
    answer_status("mdadm", {"-G", "-l5", "-n3", "/dev/md127"}, 1);
    ASSERT_EQ(auto_extend(b.v), 0);
    const std::string part = std::string(d->name) + "p3";
    EXPECT_EQ(mdadm(),
              (std::vector<std::string>{
                  "-a /dev/md127 /dev/" + part, "-G --bitmap=none /dev/md127", "-G -l5 -n3 /dev/md127",
                  "-G -l5 -n3 --backup-file=/var/backups/data-0_backupfile /dev/md127"}));
    EXPECT_TRUE(logged(LOG_INFO, "Removing write-intent bitmap on md127"));
    EXPECT_TRUE(logged(LOG_INFO, "Preparing disk 0:0 (" + std::string(d->name) + ",KV-DISK,"));
}

TEST_F(Extend, FailedSpoolIsLoggedWithItsOutput) {
    NEED_LOOP();
    data_pool(b, KV_LEVEL_5, 3);
    ASSERT_NE(loop_member("fail", fits, 0), nullptr);
    answer_status("mdadm", {"-a", "/dev/md127"}, 1, "mdadm: add refused\nby the kernel\n");
    EXPECT_EQ(auto_extend(b.v), 1);
    EXPECT_EQ(mdadm().size(), 1u) << "the spool stops at the failing line";
    EXPECT_TRUE(logged(LOG_ERR, "Reshape failed! [1]"));
    EXPECT_TRUE(logged(LOG_DEBUG, "output: mdadm: add refused;by the kernel;"));
}

TEST_F(Extend, DiskJoinsOnlyTheArraysItHoldsAMemberFor) {
    NEED_LOOP();
    pool_entry *p = data_pool(b, KV_LEVEL_5, 2);
    raid_entry *big = b.raid("data-1", "md126", KV_STATE_HEALTHY, 2 * member, {p->raids[0]->disks[0]});
    big->level = KV_LEVEL_5;
    big->raid_disks = 1;
    kv::list_append(&p->raids, big);
    disk_entry *d = loop_member("one", fits, 0);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(auto_extend(b.v), 0);
    EXPECT_EQ(mdadm(), (std::vector<std::string>{"-a /dev/md127 /dev/" + std::string(d->name) + "p3",
                                                 "-G -n3 /dev/md127"}));
    EXPECT_EQ(kv::disk_in_raid(d, big), 0);
}

TEST_F(Extend, WhichPoolAndWhichDisks) {
    // Pools that may not be extended come first; the first eligible one is the target.
    disk_entry *x = b.disk("sdx", 2, 0, 8 * member), *y = b.disk("sdy", 1, 0, 8 * member);
    b.pool("deg", KV_STATE_DEGRADED, POOL_MD, {b.raid("deg-0", "md120", KV_STATE_DEGRADED, member, {x})},
           "/deg");
    b.pool("wide", KV_STATE_HEALTHY, POOL_MD,
           {b.raid("wide-0", "md121", KV_STATE_HEALTHY, member, {b.disk("sdw", 0, 21, 8 * member), y})},
           "/wide");
    pool_entry *p = data_pool(b, KV_LEVEL_5, 2);
    p->raids[0]->member_size = 3000000;
    p->uuid[0] = 7;
    b.disk("sdm", 0, 0, 8 * member, 1999999);                    // below the threshold
    b.disk("sdn", 0, 1, 8 * member, 9000000, DISK_GLOBAL_SPARE); // a hot spare
    disk_entry *o = b.disk("sdo", 0, 2, 8 * member, 9000000);    // in another data pool
    b.pool("other", KV_STATE_HEALTHY, POOL_MD, {b.raid("other-0", "md122", KV_STATE_HEALTHY, 9500000, {o})},
           "/other");
    b.disk("sdp", 0, 3, 8 * member, 2000000); // too small for data-0
    EXPECT_EQ(auto_extend(b.v), 4);
    EXPECT_TRUE(mdadm().empty());
    EXPECT_FALSE(logged(LOG_INFO, "has enough free space"));
    for (const char *disk : {"sdm", "sdn", "sdo", "sdp"})
        EXPECT_TRUE(logged(LOG_INFO, std::string("auto_extend: Checking disk ") + disk + "..."));
    EXPECT_FALSE(logged(LOG_INFO, "auto_extend: Checking disk sdx")) << "degraded pool";
    EXPECT_FALSE(logged(LOG_INFO, "auto_extend: Checking disk sdy")) << "pool over two chassis";

    // A disk that fits: data is extended, and "other" (later, with the same disk in its chassis) is not.
    b.disk("sdq", 0, 4, 8 * member, 3000000);
    kvtest::syslog_clear();
    // The plain file cannot be partitioned: nothing is added, and that is a failure, not an extension.
    errno = 0;
    EXPECT_EQ(auto_extend(b.v), -1);
    EXPECT_NE(errno, 0);
    EXPECT_TRUE(logged(LOG_INFO, "sdq has enough free space for data-0 [3000000]"));
    EXPECT_TRUE(logged(LOG_INFO, "prepare_disk failed: "));
    EXPECT_TRUE(logged(LOG_ERR, "Pool data not extended: no disk could be prepared"));
    EXPECT_EQ(kv::list_count(p->raids[0]->disks), 2u);
    EXPECT_TRUE(mdadm().empty());
    const auto lines = kvtest::syslog_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const kvtest::LogLine &l) {
                                return l.text.find("Checking disk sdo") != std::string::npos;
                            }),
              1)
        << "only the first pool with a candidate is looked at to the end";
}

TEST_F(Extend, NothingToExtendOrNothingToLookAt) {
    errno = 0;
    EXPECT_EQ(auto_extend(nullptr), -1);
    volume empty{};
    EXPECT_EQ(auto_extend(&empty), -1);
    data_pool(b, KV_LEVEL_5, 3);
    EXPECT_EQ(auto_extend(b.v), -1) << "no candidate disk at all";
    expect_untouched();
}

} // namespace
