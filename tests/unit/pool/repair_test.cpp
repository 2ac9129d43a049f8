// SPDX-License-Identifier: LGPL-2.1-or-later
// Repair: the size a replacement needs, which disk is taken (named, hot spare, best fit in the pool's
// chassis), which pool is repaired, stray members re-added, the root array completed, and the rebuild onto a
// real partition of a loop device.
#include "common/handle.hpp"
#include "kavari.h"
#include "pool/repair.hpp"
#include "pool_fixture.hpp"
#include "sandbox.hpp"
#include "storage_builder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <syslog.h>
#include <vector>

using kvtest::StorageBuilder;
using pooltest::lines_of;

namespace {

constexpr int64_t TB = 2000000000; // about a terabyte in sectors; the tests only compare

std::vector<std::string> names(disk_entry *const *list) {
    std::vector<std::string> out;
    for (size_t i = 0; list && list[i]; ++i)
        out.push_back(list[i]->name);
    return out;
}

TEST(RepairChoice, RequiredSizeCountsDegradedDataArraysOnly) {
    StorageBuilder b;
    disk_entry *a = b.disk("sda", 0, 0, 8 * TB), *c = b.disk("sdb", 0, 1, 8 * TB),
               *d = b.disk("sdc", 0, 2, 8 * TB);
    raid_entry *r0 = b.raid("data-0", "md127", KV_STATE_DEGRADED, 1000, {a, c, d});
    raid_entry *r1 = b.raid("data-1", "md126", KV_STATE_HEALTHY, 500, {a, c});
    raid_entry *r2 = b.raid("data-2", "md125", KV_STATE_DEGRADED, 300, {d});
    b.raid("0", "md0", KV_STATE_DEGRADED, 8388608, {a}, RAID_ACTIVE | RAID_SYSTEM);
    pool_entry *p = b.pool("data", KV_STATE_DEGRADED, POOL_MD, {r0, r1, r2});
    EXPECT_EQ(get_required_repair_size(p), 1300u);
    // Split: the smallest non-zero need of one member disk (sda and sdb 1000, sdc 1300; the root array's
    // degraded member is not counted).
    p->flags |= POOL_SPLIT;
    EXPECT_EQ(get_required_repair_size(p), 1000u);
    r0->state = r2->state = KV_STATE_HEALTHY;
    EXPECT_EQ(get_required_repair_size(p), 0u);
    p->flags &= ~POOL_SPLIT;
    EXPECT_EQ(get_required_repair_size(p), 0u);
    EXPECT_EQ(get_required_repair_size(nullptr), 0u);
}

TEST(RepairChoice, BestFitOrdersByFreeSpaceThenSize) {
    StorageBuilder b;
    b.disk("sda", 0, 0, 2000, 300);
    b.disk("sdb", 0, 1, 5000, 100);
    b.disk("sdc", 0, 2, 3000, 100);
    b.disk("sdd", 0, 3, 1000, 200);
    disk_entry **sorted = kv::sort_disks_best_fit(b.v->disks);
    EXPECT_EQ(names(sorted), (std::vector<std::string>{"sdc", "sdb", "sdd", "sda"}));
    EXPECT_EQ(names(b.v->disks), (std::vector<std::string>{"sda", "sdb", "sdc", "sdd"})) << "the input stays";
    std::free(sorted);
}

// A degraded pool on sda and sdb in the main unit, and candidate disks around it.
struct Candidates {
    StorageBuilder b;
    pool_entry *pool;
    disk_entry *spare;
    Candidates() {
        disk_entry *a = b.disk("sda", 0, 0, 8 * TB), *c = b.disk("sdb", 0, 1, 8 * TB);
        pool = b.pool("data", KV_STATE_DEGRADED, POOL_MD,
                      {b.raid("data-0", "md127", KV_STATE_DEGRADED, TB, {a, c})});
        b.disk("sdc", 0, 2, 4 * TB, 4 * TB);
        b.disk("sdd", 0, 3, 2 * TB, 2 * TB);
        b.disk("sde", 1, 0, 8 * TB, 8 * TB); // expansion unit
        spare = b.disk("sdf", 1, 1, 3 * TB, 3 * TB, DISK_GLOBAL_SPARE);
        disk_entry *x = b.disk("sdg", 0, 4, 9 * TB, 9 * TB); // in another data pool
        b.pool("other", KV_STATE_HEALTHY, POOL_MD, {b.raid("other-0", "md120", KV_STATE_HEALTHY, TB, {x})});
    }
};

TEST(RepairChoice, ReplacementDisk) {
    struct Case {
        const char *what;
        const char *name;
        int64_t size;
        int64_t spare_free;
        const char *chosen; // nullptr: none
        int err;
        const char *held = nullptr; // a disk something holds
    } cases[] = {
        {"a hot spare first, from any chassis", nullptr, TB, 3 * TB, "sdf", 0},
        {"then the smallest free disk of the pool's chassis", nullptr, TB, TB / 2, "sdd", 0},
        {"a larger need skips the 2 TB disk", nullptr, 3 * TB, TB / 2, "sdc", 0},
        {"never a disk of another chassis unless it is a spare", nullptr, 5 * TB, TB / 2, nullptr, 0},
        {"named disk", "sdc", TB, 3 * TB, "sdc", 0},
        {"named disk of another chassis", "sde", TB, 3 * TB, "sde", 0},
        {"named disk too small", "sdd", 3 * TB, 3 * TB, nullptr, ENOSPC},
        {"named disk in another pool", "sdg", TB, 3 * TB, nullptr, EBUSY},
        {"named hot spare", "sdf", TB, 3 * TB, nullptr, EBUSY},
        {"no such disk", "sdz", TB, 3 * TB, nullptr, ENOENT},
        {"a held disk is passed over", nullptr, TB, TB / 2, "sdc", 0, "sdd"},
        {"a held spare is passed over", nullptr, TB, 3 * TB, "sdd", 0, "sdf"},
        {"a held disk named", "sdc", TB, 3 * TB, nullptr, EBUSY, "sdc"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Candidates m;
        m.spare->free = c.spare_free;
        kvtest::remove_path("/sys/block");
        if (c.held)
            kvtest::make_dirs(std::string("/sys/block/") + c.held + "/holders/dm-0");
        errno = 0;
        disk_entry *d = kv::find_available_disk(m.pool, c.name, uint64_t(c.size));
        EXPECT_STREQ(d ? d->name : nullptr, c.chosen);
        if (c.err) {
            EXPECT_EQ(errno, c.err);
        }
    }
}

TEST(RepairChoice, TemplateIsTheLargestNeedThatFits) {
    StorageBuilder b;
    disk_entry *a = b.disk("sda", 0, 0, 8 * TB), *c = b.disk("sdb", 0, 1, 8 * TB);
    raid_entry *r0 = b.raid("data-0", "md127", KV_STATE_DEGRADED, 1000, {a, c});
    raid_entry *r1 = b.raid("data-1", "md126", KV_STATE_DEGRADED, 300, {a});
    pool_entry *p = b.pool("data", KV_STATE_DEGRADED, POOL_MD | POOL_LAYERED, {r0, r1});
    EXPECT_EQ(kv::repair_template_arrays(p, 2000), a->raids);
    EXPECT_EQ(kv::repair_template_arrays(p, 1300), a->raids);
    EXPECT_EQ(kv::repair_template_arrays(p, 1299), c->raids);
    EXPECT_EQ(kv::repair_template_arrays(p, 999), nullptr);
}

// The root array of the same disks, recovering, reads as degraded, and until its members' labels are read
// it is not known as the root array either; an array of another pool may share a member disk. Neither is
// room the replacement needs, nor an array it gets a partition for.
TEST(RepairChoice, OnlyThePoolsOwnArraysNeedRoom) {
    StorageBuilder b;
    disk_entry *a = b.disk("sda", 0, 0, 8 * TB), *c = b.disk("sdb", 0, 1, 8 * TB);
    raid_entry *data = b.raid("data-0", "md127", KV_STATE_DEGRADED, 1000, {a, c});
    b.raid("md0", "md0", KV_STATE_DEGRADED, 8388608, {a, c});
    raid_entry *other = b.raid("other-0", "md126", KV_STATE_DEGRADED, 500, {c});
    pool_entry *p = b.pool("data", KV_STATE_DEGRADED, POOL_MD, {data});
    b.pool("other", KV_STATE_DEGRADED, POOL_MD, {other});
    EXPECT_EQ(get_required_repair_size(p), 1000u);
    p->flags |= POOL_SPLIT;
    EXPECT_EQ(get_required_repair_size(p), 1000u);
    p->flags &= ~POOL_SPLIT;
    EXPECT_EQ(kv::repair_template_arrays(p, 1000), a->raids);
    EXPECT_EQ(kv::repair_template_arrays(p, 999), nullptr);
}

// ---------------------------------------------------------------------------------------------------------------
// repair_pool

class Repair : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
        pooltest::fake_pool_tools();
        kvtest::fake_tool("/usr/sbin/mkswap");
        kvtest::fake_tool("/usr/sbin/swapoff");
        kvtest::write_file("/proc/sys/dev/raid/speed_limit_min", "30000\n");
        kvtest::write_file("/proc/sys/dev/raid/speed_limit_max", "200000\n");
        // A healthy root file system and swap array: only data pools are left to repair.
        kvtest::write_file("/proc/swaps",
                           "Filename Type Size Used Priority\n/dev/md1 partition 524284 0 -2\n");
        sys = b.disk("sdq", 0, 9, 8 * TB);
        b.pool("root", KV_STATE_HEALTHY, POOL_SYSTEM,
               {b.raid("0", "md0", KV_STATE_HEALTHY, 8388608, {sys}, RAID_ACTIVE | RAID_SYSTEM)}, "/");
        b.pool("swap", KV_STATE_HEALTHY, POOL_SYSTEM,
               {b.raid("1", "md1", KV_STATE_HEALTHY, 1048576, {sys}, RAID_ACTIVE | RAID_SYSTEM)});
    }

    // A degraded pool of SIZE_KIB on two fresh disks of the main unit, its one array needing NEED sectors.
    pool_entry *degraded(const std::string &name, int64_t size_kib, int64_t need, int slot) {
        disk_entry *a = b.disk("sd" + std::string(1, char('a' + slot)), 0, slot, 8 * TB);
        disk_entry *c = b.disk("sd" + std::string(1, char('b' + slot)), 0, slot + 1, 8 * TB);
        raid_entry *r =
            b.raid(name + "-0", "md" + std::to_string(120 + slot), KV_STATE_DEGRADED, need, {a, c});
        return b.pool(name, KV_STATE_DEGRADED, POOL_MD, {r}, "/" + name, size_kib);
    }

    bool tried(const std::string &pool) {
        return kvtest::syslog_has(LOG_INFO, "repair_pool: Trying to repair pool [" + pool + "]");
    }

    StorageBuilder b;
    disk_entry *sys;
};

TEST_F(Repair, LargestDegradedPoolWithAUsableDiskIsChosen) {
    degraded("small", 1000, TB, 0);
    degraded("big", 5000, TB, 2);
    b.pool("fine", KV_STATE_HEALTHY, POOL_MD,
           {b.raid("fine-0", "md110", KV_STATE_HEALTHY, TB, {b.disk("sdk", 0, 6, TB)})});
    b.disk("sdm", 0, 7, 2 * TB, 2 * TB, 0);
    // A healthy pool named: the degraded ones are still looked at.
    int r = repair_pool(b.v, "fine", nullptr);
    EXPECT_TRUE(tried("big"));
    EXPECT_FALSE(tried("small"));
    EXPECT_TRUE(kvtest::syslog_has(LOG_INFO, "find_available_disk: Disk 0:7 (sdm,KV-DISK,"));
    // The replacement is a plain file here, so the kernel refuses its partition: the rebuild stops there.
    EXPECT_LT(r, 0);
    EXPECT_TRUE(kvtest::syslog_has(LOG_INFO, "repair_pool: prepare disk failed"));
    EXPECT_TRUE(lines_of("mdadm").empty() || lines_of("mdadm")[0].find("-a /dev/md") == std::string::npos);
}

TEST_F(Repair, LargePoolWithoutADiskBlocksSmallerOnes) {
    degraded("big", 5000, 3 * TB, 0);
    degraded("small", 1000, TB, 2);
    b.disk("sdm", 0, 7, 2 * TB, 2 * TB);
    errno = 0;
    EXPECT_EQ(repair_pool(b.v, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_FALSE(tried("small"));
    EXPECT_FALSE(tried("big"));
    EXPECT_TRUE(lines_of("sgdisk").empty());
}

TEST_F(Repair, NothingToDoOrNothingAllowed) {
    errno = EIO;
    EXPECT_EQ(repair_pool(b.v, nullptr, nullptr), 0);
    EXPECT_EQ(errno, 0);

    // A degraded pool that is rebuilding already is left to it.
    pool_entry *p = degraded("data", 1000, TB, 0);
    p->sync_action = KV_SYNC_RECOVER;
    b.disk("sdm", 0, 7, 2 * TB, 2 * TB);
    errno = EIO;
    EXPECT_EQ(repair_pool(b.v, nullptr, nullptr), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_TRUE(kvtest::calls().empty());

    volume empty{};
    errno = 0;
    EXPECT_EQ(repair_pool(&empty, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(repair_pool(nullptr, nullptr, nullptr), -1);
}

TEST_F(Repair, DiskThatFitsNoMemberSetIsENOSPC) {
    // The pool lost a member of an array none of its remaining disks lists: no template to copy.
    raid_entry *r = b.raid("data-0", "md127", KV_STATE_DEGRADED, TB, {});
    pool_entry *p = b.pool("data", KV_STATE_DEGRADED, POOL_MD, {r}, "/data", 100);
    disk_entry *a = b.disk("sda", 0, 0, 8 * TB);
    kv::list_append(&p->disks, a);
    kv::add_chassis_to_pool(p, a->group);
    b.disk("sdm", 0, 7, 2 * TB, 2 * TB);
    errno = 0;
    EXPECT_EQ(repair_pool(b.v, "data", nullptr), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(kvtest::syslog_has(LOG_WARNING, "repair_pool: Could not find fit for sdm"));
}

TEST_F(Repair, StrayMembersAreReAddedAndNothingElseHappens) {
    pool_entry *p = degraded("data", 1000, TB, 0);
    b.disk("sdm", 0, 7, 2 * TB, 2 * TB);
    raid_entry *array = p->raids[0];
    array->uuid[0] = 0x1234;
    raid_entry *stray = b.raid("data-0", "sdc3", KV_STATE_INACTIVE, TB, {}, 0);
    stray->uuid[0] = 0x1234;
    raid_entry *other = b.raid("x-0", "sdd3", KV_STATE_INACTIVE, TB, {}, 0);
    other->uuid[0] = 0x9999;
    errno = EIO;
    EXPECT_EQ(repair_pool(b.v, nullptr, nullptr), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(lines_of("mdadm"), (std::vector<std::string>{"/dev/md120 -a /dev/sdc3"}));
    EXPECT_TRUE(kvtest::syslog_has(LOG_INFO, "Attempting auto-repair of data-0"));
    EXPECT_TRUE(kvtest::syslog_has(LOG_INFO, "Auto-repaired 1 arrays"));
    EXPECT_FALSE(tried("data"));

    // A member the array refuses: no repair counted, the replacement-disk repair goes on.
    kvtest::clear_calls();
    kvtest::syslog_clear();
    pooltest::answer_status("mdadm", {"/dev/md120", "-a"}, 1);
    repair_pool(b.v, nullptr, nullptr);
    EXPECT_FALSE(kvtest::syslog_has(LOG_INFO, "Auto-repaired"));
    EXPECT_TRUE(tried("data"));
    EXPECT_TRUE(kvtest::syslog_has(
        LOG_WARNING, "command failed [1]: /sbin/mdadm /dev/md120 -a /dev/sdc3 >/dev/null 2>/dev/null"));

    // An mdadm killed on the way re-added nothing either.
    kvtest::clear_calls();
    kvtest::syslog_clear();
    pooltest::answer_status("mdadm", {"/dev/md120", "-a"}, -SIGKILL);
    repair_pool(b.v, nullptr, nullptr);
    EXPECT_EQ(lines_of("mdadm").at(0), "/dev/md120 -a /dev/sdc3");
    EXPECT_FALSE(kvtest::syslog_has(LOG_INFO, "Auto-repaired"));
    EXPECT_TRUE(tried("data"));
}

TEST_F(Repair, DataDisksMissingFromADegradedRootArrayJoinIt) {
    b.v->pools[0]->state = KV_STATE_DEGRADED; // root
    for (const char *name : {"sda", "sdb", "sdc"}) {
        kvtest::Disk d;
        d.name = name;
        d.device_path = std::string("pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:") + name;
        d.size = 8 * TB;
        d.minor = 16u * unsigned(name[2] - 'a');
        kvtest::add_disk(d);
    }
    disk_entry *in_root = b.disk("sda", 0, 0, 8 * TB);
    disk_entry *data = b.disk("sdb", 0, 1, 8 * TB);
    b.disk("sdc", 0, 2, 8 * TB); // no pool at all
    kv::list_append(&in_root->pools, b.v->pools[0]);
    b.pool("data", KV_STATE_HEALTHY, POOL_MD,
           {b.raid("data-0", "md127", KV_STATE_HEALTHY, TB, {data, in_root})});
    repair_pool(b.v, nullptr, nullptr);
    std::vector<std::string> tables;
    for (const std::string &l : lines_of("sgdisk"))
        tables.push_back(l.substr(l.rfind(' ') + 1));
    EXPECT_EQ(tables, (std::vector<std::string>{"/dev/sdb"})) << "only the data disk outside the root array";
}

TEST_F(Repair, ReplacementDiskGetsAMemberPartitionAndJoinsTheArray) {
    std::string why;
    if (!kvtest::can_use_loop(&why))
        GTEST_SKIP() << why;
    const int64_t sectors = 9437248 + 34 + 8192 + 64;
    pooltest::LoopDisk loop = pooltest::loop_disk("/tmp/spare.img", sectors);
    ASSERT_FALSE(loop.name.empty());
    pool_entry *p = degraded("data", 1000, 4096, 0);
    disk_entry *d = b.disk(loop.name, 0, 7, sectors, sectors - 9437248 - 34, DISK_NO_SYSTEM);
    ASSERT_EQ(repair_pool(b.v, "data", loop.name.c_str()), 0);
    EXPECT_EQ(d->last_part, 3);
    EXPECT_EQ(lines_of("mdadm"),
              (std::vector<std::string>{"-a /dev/md120 /dev/" + loop.name + "p3", "/dev/md120 -r failed"}));
    auto part = pooltest::kernel_partition(loop.name, loop.name + "p3");
    ASSERT_TRUE(part);
    EXPECT_EQ(part->start, 9437248);
    EXPECT_EQ(part->size, 4096);
    EXPECT_EQ(names(p->raids[0]->disks), (std::vector<std::string>{"sda", "sdb", loop.name}));
    EXPECT_TRUE(kvtest::syslog_has(LOG_INFO, "repair_pool: Adding disk 0:7 (" + loop.name +
                                                 ",KV-DISK,4GB) for RAID data-0..."));
    bool kv_expand = false;
    for (const auto &l : kvtest::syslog_lines())
        kv_expand = kv_expand || (l.ident == "kv-expand" && l.text.rfind("repair_pool: Trying", 0) == 0);
    EXPECT_TRUE(kv_expand);
}

// The swap array needs a rebuild and one main-unit swap partition qualifies: a repair that goes ahead runs
// the swap spool, so a refusal that ran nothing shows in the journal.
void swap_to_rebuild() {
    kvtest::write_file("/proc/swaps", "Filename Type Size Used Priority\n");
    kvtest::write_file("/proc/partitions", "major minor  #blocks  name\n\n   8  146  524288 sdq2\n");
}

int warnings() {
    int n = 0;
    for (const auto &l : kvtest::syslog_lines())
        n += l.level == LOG_WARNING;
    return n;
}

TEST_F(Repair, RefusalChangesNothing) {
    swap_to_rebuild();
    // The witness: with nothing to refuse, the swap array is rebuilt.
    ASSERT_EQ(repair_pool(b.v, nullptr, nullptr), 0);
    ASSERT_FALSE(lines_of("mdadm").empty()) << "the swap spool ran";

    struct Case {
        const char *what;
        const char *pool;
        const char *disk;
        int err;
        void (*setup)(StorageBuilder &);
    } cases[] = {
        {"a disk that is not there", "data", "sdz", ENOENT, [](StorageBuilder &) {}},
        {"a disk of another pool", "data", "sdk", EBUSY,
         [](StorageBuilder &m) {
             m.pool("fine", KV_STATE_HEALTHY, POOL_MD,
                    {m.raid("fine-0", "md110", KV_STATE_HEALTHY, TB, {m.disk("sdk", 0, 6, 8 * TB)})});
         }},
        {"the hot spare named", "data", "sdf", EBUSY,
         [](StorageBuilder &m) { m.disk("sdf", 0, 6, 8 * TB, 4 * TB, DISK_GLOBAL_SPARE); }},
        {"a disk too small", "data", "sdn", ENOSPC,
         [](StorageBuilder &m) { m.disk("sdn", 0, 6, TB, TB / 2); }},
        {"a partition of the disk held by a mapping", "data", "sdm", EBUSY,
         [](StorageBuilder &m) {
             m.disk("sdm", 0, 7, 4 * TB, 2 * TB);
             pooltest::sysfs_partition("sdm", "sdm3", 3, 9437248, 2048);
             kvtest::make_dirs("/sys/block/sdm/sdm3/holders/dm-0");
         }},
        {"its partition 1 held by an array other than the root array", nullptr, "sdm", EBUSY,
         [](StorageBuilder &m) {
             m.disk("sdm", 0, 7, 4 * TB, 2 * TB);
             pooltest::sysfs_partition("sdm", "sdm1", 1, 64, 8388608);
             kvtest::make_dirs("/sys/block/sdm/sdm1/holders/md5");
         }},
        {"the whole disk held", "data", "sdm", EBUSY,
         [](StorageBuilder &m) {
             m.disk("sdm", 0, 7, 4 * TB, 2 * TB);
             kvtest::make_dirs("/sys/block/sdm/holders/dm-1");
         }},
        {"no disk at all", "data", nullptr, ENODEV, [](StorageBuilder &) {}},
        {"the only free disk is held", nullptr, nullptr, ENODEV,
         [](StorageBuilder &m) {
             m.disk("sdm", 0, 7, 4 * TB, 2 * TB);
             kvtest::make_dirs("/sys/block/sdm/holders/dm-1");
         }},
        {"the members do not fit one behind the other", "pair", "sdm", ENOSPC,
         [](StorageBuilder &m) {
             // Two members of 4097 sectors need 8194, and the second starts at the next 8-aligned sector.
             disk_entry *x = m.disk("sdx", 0, 4, 8 * TB), *y = m.disk("sdy", 0, 5, 8 * TB);
             m.pool("pair", KV_STATE_DEGRADED, POOL_MD | POOL_LAYERED,
                    {m.raid("pair-0", "md115", KV_STATE_DEGRADED, 4097, {x, y}),
                     m.raid("pair-1", "md114", KV_STATE_DEGRADED, 4097, {x, y})},
                    "/pair", 2000000);
             m.disk("sdm", 0, 7, 9437248 + 34 + 8200, 8200);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StorageBuilder m;
        disk_entry *sys_disk = m.disk("sdq", 0, 9, 8 * TB);
        m.pool("root", KV_STATE_HEALTHY, POOL_SYSTEM,
               {m.raid("0", "md0", KV_STATE_HEALTHY, 8388608, {sys_disk}, RAID_ACTIVE | RAID_SYSTEM)}, "/");
        m.pool("swap", KV_STATE_DEGRADED, POOL_SYSTEM,
               {m.raid("1", "md1", KV_STATE_DEGRADED, 1048576, {sys_disk}, RAID_ACTIVE | RAID_SYSTEM)});
        disk_entry *a = m.disk("sda", 0, 0, 8 * TB), *d = m.disk("sdb", 0, 1, 8 * TB);
        m.pool("data", KV_STATE_DEGRADED, POOL_MD, {m.raid("data-0", "md120", KV_STATE_DEGRADED, TB, {a, d})},
               "/data", 1000);
        c.setup(m);
        kvtest::clear_calls();
        kvtest::syslog_clear();
        errno = 0;
        EXPECT_EQ(repair_pool(m.v, c.pool, c.disk), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_TRUE(kvtest::calls().empty()) << pooltest::joined(pooltest::all_lines());
        EXPECT_EQ(warnings(), 1) << "one line says why";
        kvtest::remove_path("/sys/block/sdm");
    }
}

// The lost member's partition is still on the machine with its superblock (failed and removed on purpose);
// the caller names another disk, and that disk is rebuilt onto.
TEST_F(Repair, NamedDiskIsUsedWhileTheRemovedMemberStaysOut) {
    NEED_LOOP();
    const int64_t sectors = 9437248 + 34 + 4096;
    pooltest::LoopDisk loop = pooltest::loop_disk("/tmp/spare.img", sectors);
    ASSERT_FALSE(loop.name.empty());
    pool_entry *p = degraded("data", 1000, 4096, 0);
    p->raids[0]->uuid[0] = 0x1234;
    raid_entry *stray = b.raid("data-0", "sdc3", KV_STATE_INACTIVE, 4096, {}, 0);
    stray->uuid[0] = 0x1234;
    b.disk(loop.name, 0, 7, sectors, sectors - 9437248 - 34, DISK_NO_SYSTEM);
    ASSERT_EQ(repair_pool(b.v, "data", loop.name.c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(lines_of("mdadm"),
              (std::vector<std::string>{"-a /dev/md120 /dev/" + loop.name + "p3", "/dev/md120 -r failed"}));
    EXPECT_TRUE(
        kvtest::syslog_has(LOG_INFO, "repair_pool: Disk " + loop.name +
                                         " was named: 1 members outside their arrays are not re-added"));
}

// The root array of the pool's disks recovers (degraded, and not yet known by its label as the root array):
// a replacement that holds exactly the pool's member is rebuilt onto, and the root array is given no data
// partition of it, however large the disk.
TEST_F(Repair, RecoveringRootArrayIsNotRebuiltOntoTheReplacement) {
    NEED_LOOP();
    for (int64_t room : {int64_t(4096), int64_t(4096 + 8388608 + 8)}) {
        SCOPED_TRACE(room);
        StorageBuilder m;
        kvtest::clear_calls();
        const int64_t sectors = 9437248 + 34 + room;
        pooltest::LoopDisk loop = pooltest::loop_disk("/tmp/spare-" + std::to_string(room) + ".img", sectors);
        ASSERT_FALSE(loop.name.empty());
        disk_entry *a = m.disk("sda", 0, 0, 8 * TB), *c = m.disk("sdb", 0, 1, 8 * TB);
        raid_entry *root = m.raid("md0", "md0", KV_STATE_DEGRADED, 8388608, {a, c});
        root->sync_action = KV_SYNC_RECOVER;
        pool_entry *rp = m.pool("md0", KV_STATE_DEGRADED, POOL_SYSTEM, {root}, "/");
        rp->sync_action = KV_SYNC_RECOVER;
        m.pool("data", KV_STATE_DEGRADED, POOL_MD,
               {m.raid("data-0", "md120", KV_STATE_DEGRADED, 4096, {a, c})}, "/data", 1000);
        m.disk(loop.name, 0, 7, sectors, sectors - 9437248 - 34, DISK_NO_SYSTEM);
        errno = 0;
        EXPECT_EQ(repair_pool(m.v, "data", loop.name.c_str()), 0) << std::strerror(errno);
        EXPECT_EQ(lines_of("mdadm"), (std::vector<std::string>{"-a /dev/md120 /dev/" + loop.name + "p3",
                                                               "/dev/md120 -r failed"}));
    }
}

// The replacement's partition 1 is held by the root array, as on every disk of the machine, which makes the
// whole disk refuse an exclusive open too: the disk is still free to take the pool's member.
TEST_F(Repair, RootMemberOfTheReplacementDoesNotMakeItBusy) {
    NEED_LOOP();
    const int64_t sectors = 9437248 + 34 + 4096;
    pooltest::LoopDisk loop = pooltest::loop_disk("/tmp/spare.img", sectors);
    ASSERT_FALSE(loop.name.empty());
    ASSERT_TRUE(pooltest::kernel_add(loop, 1, 64, 8388608));
    kvtest::make_dirs("/sys/block/" + loop.name + "/" + loop.name + "p1/holders/md0");
    kv::Fd root_hold(pooltest::open_kernel_partition(loop.name, loop.name + "p1", O_RDONLY | O_EXCL));
    ASSERT_TRUE(root_hold);
    degraded("data", 1000, 4096, 0);
    b.disk(loop.name, 0, 7, sectors, sectors - 9437248 - 34, DISK_NO_SYSTEM);
    errno = 0;
    ASSERT_EQ(repair_pool(b.v, "data", loop.name.c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(lines_of("mdadm"),
              (std::vector<std::string>{"-a /dev/md120 /dev/" + loop.name + "p3", "/dev/md120 -r failed"}));
}

} // namespace
