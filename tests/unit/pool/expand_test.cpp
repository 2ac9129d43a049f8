// SPDX-License-Identifier: LGPL-2.1-or-later
// In-place growth and the eligibility tests every way of growing shares: which pools, disks and arrays
// qualify, the free-space threshold, striped pools, the member partitions, array and file system grown over
// real loop partitions, extra spares removed, and whether a new disk could extend some pool.
#include "emulation.hpp"
#include "grow_fixture.hpp"
#include "pool/expand.hpp"

#include <syslog.h>

using namespace growtest;

namespace {

constexpr int64_t GB = 2097152; // sectors

TEST(PoolEligibility, HealthyIdleAndSingleChassis) {
    kvtest::StorageBuilder b;
    disk_entry *a = b.disk("sda", 0, 0, 8 * GB), *c = b.disk("sdb", 0, 1, 8 * GB),
               *x = b.disk("sdq", 1, 0, 8 * GB);
    pool_entry *p = b.pool("data", KV_STATE_HEALTHY, POOL_MD,
                           {b.raid("data-0", "md127", KV_STATE_HEALTHY, GB, {a, c})}, "/data");
    struct Case {
        const char *what;
        const char *mount;
        uint32_t state, flags, sync;
        bool healthy, idle;
    } cases[] = {
        {"healthy", "/data", KV_STATE_HEALTHY, POOL_MD, 0, true, true},
        {"without redundancy", "/data", KV_STATE_NOREDUND, POOL_MD, 0, true, true},
        {"degraded", "/data", KV_STATE_DEGRADED, POOL_MD, 0, false, false},
        {"not mounted", "", KV_STATE_HEALTHY, POOL_MD, 0, false, false},
        {"system pool", "/", KV_STATE_HEALTHY, POOL_MD | POOL_SYSTEM, 0, false, false},
        {"checking", "/data", KV_STATE_HEALTHY, POOL_MD, KV_SYNC_CHECK, true, false},
        {"reshaping", "/data", KV_STATE_HEALTHY, POOL_MD, KV_SYNC_RESHAPE, true, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::snprintf(p->mount, sizeof p->mount, "%s", k.mount);
        p->state = k.state;
        p->flags = k.flags;
        p->sync_action = k.sync;
        EXPECT_EQ(kv::pool_is_healthy(p), k.healthy);
        EXPECT_EQ(kv::pool_is_idle(p), k.idle);
    }
    EXPECT_TRUE(kv::pool_single_chassis(p));
    kv::add_chassis_to_pool(p, x->group);
    EXPECT_FALSE(kv::pool_single_chassis(p)) << "two chassis groups";
    pool_entry none{};
    EXPECT_FALSE(kv::pool_single_chassis(&none));
}

TEST(PoolEligibility, DiskFitsPoolAndMembership) {
    kvtest::StorageBuilder b;
    disk_entry *a = b.disk("sda", 0, 0, 8 * GB), *c = b.disk("sdb", 0, 1, 8 * GB);
    raid_entry *r = b.raid("data-0", "md127", KV_STATE_HEALTHY, GB, {a});
    pool_entry *data = b.pool("data", KV_STATE_HEALTHY, POOL_MD, {r}, "/data");
    pool_entry *other = b.pool("other", KV_STATE_HEALTHY, POOL_MD,
                               {b.raid("other-0", "md126", KV_STATE_HEALTHY, GB, {c})}, "/other");
    data->uuid[0] = 1;
    other->uuid[0] = 2;
    disk_entry *fresh = b.disk("sdc", 0, 2, 8 * GB, 8 * GB);
    disk_entry *spare = b.disk("sdd", 0, 3, 8 * GB, 8 * GB, DISK_GLOBAL_SPARE);
    disk_entry *sys = b.disk("sde", 0, 4, 8 * GB, 8 * GB);
    b.pool("root", KV_STATE_HEALTHY, POOL_SYSTEM,
           {b.raid("0", "md0", KV_STATE_HEALTHY, GB, {sys}, RAID_ACTIVE | RAID_SYSTEM)}, "/");

    EXPECT_TRUE(kv::disk_fits_pool(fresh, data)) << "no pool on it";
    EXPECT_TRUE(kv::disk_fits_pool(a, data)) << "already in this very pool";
    EXPECT_TRUE(kv::disk_fits_pool(sys, data)) << "only the system pool on it";
    EXPECT_FALSE(kv::disk_fits_pool(c, data)) << "another data pool";
    EXPECT_FALSE(kv::disk_fits_pool(spare, data)) << "global hot spare";

    EXPECT_EQ(kv::disk_in_raid(a, r), 1);
    EXPECT_EQ(kv::disk_in_raid(c, r), 0);
    EXPECT_EQ(kv::disk_in_raid(nullptr, r), -1);
    raid_entry empty{};
    EXPECT_EQ(kv::disk_in_raid(a, &empty), -1);
}

class Expandable : public GrowTest {};

TEST_F(Expandable, FreeSpaceThresholdAndTheDataPartitionAmongTheSlaves) {
    disk_entry *d = b.disk("sda", 0, 0, 8 * GB, 2000000);
    raid_entry *r = b.raid("data-0", "md127", KV_STATE_HEALTHY, GB, {d});
    d->last_part = 3;
    member_of("md127", "sda", 3);
    // sdaa3 is a partition 3 too, but of another disk.
    member_of("md126", "sdaa", 3);
    raid_entry *other = b.raid("data-1", "md126", KV_STATE_HEALTHY, GB, {d});
    struct Case {
        const char *what;
        raid_entry *array;
        int64_t free;
        int last_part;
        int64_t space;
    } cases[] = {
        {"2,000,000 free sectors", r, 2000000, 3, 2000000},
        {"1,999,999 free sectors", r, 1999999, 3, 0},
        {"data partition not a member", r, 9000000, 4, 0},
        {"only another disk's partition of that number", other, 9000000, 3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        d->free = c.free;
        d->last_part = c.last_part;
        EXPECT_EQ(kv::member_expandable_space(c.array, d), c.space);
    }
    raid_entry absent{};
    std::snprintf(absent.dev_name, sizeof absent.dev_name, "md99");
    EXPECT_EQ(kv::member_expandable_space(&absent, d), 0) << "no slaves directory";
    EXPECT_TRUE(logged(LOG_INFO, "Checking if RAID disk sda is expandable..."));
}

TEST_F(Expandable, LevelsAndStripedPoolsNeedingTwoArrays) {
    disk_entry *a = b.disk("sda", 0, 0, 8 * GB, 3000000), *c = b.disk("sdb", 0, 1, 8 * GB, 3000000);
    disk_entry *e = b.disk("sdc", 0, 2, 8 * GB, 1000), *f = b.disk("sdd", 0, 3, 8 * GB, 3000000);
    raid_entry *r0 = b.raid("data-0", "md127", KV_STATE_HEALTHY, GB, {a, c});
    raid_entry *r1 = b.raid("data-1", "md126", KV_STATE_HEALTHY, GB, {e, f});
    for (disk_entry *d : {a, c, e, f}) {
        d->last_part = 3;
        member_of(d == a || d == c ? "md127" : "md126", d->name, 3);
    }
    pool_entry *p = b.pool("data", KV_STATE_HEALTHY, POOL_MD | POOL_STRIPED, {r0, r1}, "/data");
    r0->level = r1->level = KV_LEVEL_5;

    EXPECT_EQ(kv::count_expandable_raids(p), 0) << "striped, only data-0 can grow";
    p->flags &= ~POOL_STRIPED;
    EXPECT_EQ(kv::count_expandable_raids(p), 1);
    EXPECT_TRUE(logged(LOG_INFO, "Found pool data, RAID data-0 to be fully expandable"));
    EXPECT_FALSE(logged(LOG_INFO, "Found pool data, RAID data-1"));
    e->free = 2000000;
    p->flags |= POOL_STRIPED;
    EXPECT_EQ(kv::count_expandable_raids(p), 2) << "striped, both can grow";

    raid_entry none{};
    none.level = KV_LEVEL_5;
    EXPECT_FALSE(kv::raid_fully_expandable(&none)) << "no member list";
    disk_entry *nobody[] = {nullptr};
    none.disks = nobody;
    EXPECT_TRUE(kv::raid_fully_expandable(&none)) << "an empty member list counts as expandable";
    for (unsigned level : {KV_LEVEL_0, KV_LEVEL_JBOD, KV_LEVEL_UNKNOWN}) {
        r0->level = level;
        EXPECT_FALSE(kv::raid_fully_expandable(r0)) << raid_type_to_str(level);
    }
    for (unsigned level : {KV_LEVEL_50, KV_LEVEL_5, KV_LEVEL_10, KV_LEVEL_1, KV_LEVEL_60, KV_LEVEL_6}) {
        r0->level = level;
        EXPECT_TRUE(kv::raid_fully_expandable(r0)) << raid_type_to_str(level);
    }
    c->free = 1000;
    EXPECT_FALSE(kv::raid_fully_expandable(r0)) << "one member without room";
}

// Two loop disks carrying partition 3 as members of md127, 3,000,000 and 2,500,100 sectors free behind it.
class InPlace : public GrowTest {
  protected:
    void SetUp() override {
        GrowTest::SetUp();
        if (!kvtest::can_use_loop())
            return;
        for (int64_t free : {3000000LL, 2500100LL}) {
            disk_entry *d = loop_member("m" + std::to_string(free), data_start + member + free + gpt_tail,
                                        int(disks.size()), 0, member);
            ASSERT_NE(d, nullptr);
            member_of("md127", d->name, 3, data_start, member);
            disks.push_back(d);
        }
        array = b.raid("data-0", "md127", KV_STATE_HEALTHY, member, {disks[0], disks[1]},
                       RAID_ACTIVE | RAID_BITMAP);
        array->level = KV_LEVEL_1;
        array->raid_disks = 2;
        pool = b.pool("data", KV_STATE_HEALTHY, POOL_MD, {array}, "/data");
        write_file("/sys/block/md127/md/component_size", std::to_string(member / 2 - 4096) + "\n");
    }
    static constexpr int64_t member = 2000000;
    std::vector<disk_entry *> disks;
    raid_entry *array = nullptr;
    pool_entry *pool = nullptr;
};

TEST_F(InPlace, MembersGrowByTheCommonSpaceInMultiplesOf64AndTheArrayInKiB) {
    NEED_LOOP();
    KVTEST_SKIP_IF_UNTRANSLATED(blkpg_resize);
    ASSERT_EQ(kv::grow_md_array(array), 0);
    const int64_t g = 2500096, kib = member / 2 - 4096 + g / 2;
    for (disk_entry *d : disks) {
        auto part = kernel_partition(d->name, d->name + std::string("p3"));
        ASSERT_TRUE(part);
        EXPECT_EQ(part->start, data_start);
        EXPECT_EQ(part->size, member + g) << d->name;
    }
    EXPECT_EQ(disks[0]->free, 3000000 - g);
    EXPECT_EQ(disks[1]->free, 2500100 - g);
    EXPECT_EQ(array->member_size, member + g);
    EXPECT_EQ(mdadm(), (std::vector<std::string>{"-G --bitmap=none /dev/md127",
                                                 "-G --size=" + std::to_string(kib) + " /dev/md127"}));
    EXPECT_EQ(lines_of("sgdisk").size(), 2u);
    EXPECT_EQ(lines_of("sgdisk")[0], "-e -a1 -d3 -n3:" + std::to_string(data_start) + ":" +
                                         std::to_string(data_start + member + g - 1) + " -t3:fd00 /dev/" +
                                         disks[0]->name);
    EXPECT_TRUE(logged(LOG_INFO, "Removing write-intent bitmap on md127"));
    EXPECT_TRUE(logged(LOG_INFO, "Growing MD array (md127) to " + std::to_string(kib) + "KB"));
    EXPECT_TRUE(logged(LOG_INFO, "Increasing component size from 2000000 to " + std::to_string(member + g)));
    EXPECT_TRUE(logged(LOG_INFO, "Expanding disk 0:0 (" + std::string(disks[0]->name) + ",KV-DISK,"));
}

TEST_F(InPlace, RefusedSizeChangeIsTriedTwiceAndIsEINVAL) {
    KVTEST_SKIP_IF_UNTRANSLATED(blkpg_resize);
    NEED_LOOP();
    array->flags &= ~RAID_BITMAP;
    const std::string size = "--size=" + std::to_string(member / 2 - 4096 + 2500096 / 2);
    answer_status("mdadm", {"-G", size}, 1);
    errno = 0;
    EXPECT_EQ(kv::grow_md_array(array), 1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(mdadm(),
              (std::vector<std::string>{"-G " + size + " /dev/md127", "-G " + size + " /dev/md127"}));
    EXPECT_EQ(array->member_size, member) << "the record keeps the old size";
}

// A member whose partition place is unknown stops the growth before any member grows; a member the kernel
// will not resize sends the members grown before it back to their old size.
TEST_F(InPlace, AMemberThatCannotGrowLeavesEveryMemberAsItWas) {
    NEED_LOOP();
    const std::string second =
        std::string("/sys/block/") + disks[1]->name + "/" + disks[1]->name + "p3/start";
    const std::string start = read_file(second);
    remove_path(second);
    errno = 0;
    EXPECT_EQ(kv::grow_md_array(array), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(logged(LOG_WARNING, "Cannot grow md127: the place of member " + std::string(disks[1]->name) +
                                        "p3 is unknown"));
    expect_untouched();
    EXPECT_EQ(disks[0]->free, 3000000);
    EXPECT_EQ(disks[1]->free, 2500100);
    write_file(second, start);

    // The kernel no longer has the second member's partition: its resize fails.
    {
        int fd = ::open(("/dev/" + std::string(disks[1]->name)).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        blkpg_partition part{};
        part.pno = 3;
        blkpg_ioctl_arg arg{};
        arg.op = BLKPG_DEL_PARTITION;
        arg.datalen = sizeof part;
        arg.data = &part;
        ASSERT_EQ(::ioctl(fd, BLKPG, &arg), 0);
        ::close(fd);
    }
    EXPECT_NE(kv::grow_md_array(array), 0);
    auto first = kernel_partition(disks[0]->name, disks[0]->name + std::string("p3"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size, member) << "the first member is back at its old size";
    EXPECT_EQ(disks[0]->free, 3000000);
    EXPECT_EQ(disks[1]->free, 2500100);
    EXPECT_EQ(array->member_size, member);
    EXPECT_TRUE(mdadm().empty()) << joined(mdadm());
}

TEST_F(InPlace, NothingWithoutComponentSizeOrForOtherLevels) {
    NEED_LOOP();
    remove_path("/sys/block/md127/md/component_size");
    EXPECT_EQ(kv::grow_md_array(array), 0);
    EXPECT_TRUE(logged(LOG_INFO, "Unable to determine component size for md127"));
    array->level = KV_LEVEL_0;
    errno = 0;
    EXPECT_EQ(kv::grow_md_array(array), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    expect_untouched();
    EXPECT_EQ(disks[0]->free, 3000000);
}

TEST_F(InPlace, AutoExpandGrowsTheArrayAndThenTheFileSystem) {
    KVTEST_SKIP_IF_UNTRANSLATED(blkpg_resize);
    NEED_LOOP();
    // A pool that may not be touched is not even considered.
    disk_entry *x = b.disk("sdx", 0, 5, 8 * GB, 8 * GB);
    pool_entry *degraded = b.pool("deg", KV_STATE_DEGRADED, POOL_MD,
                                  {b.raid("deg-0", "md120", KV_STATE_DEGRADED, GB, {x})}, "/deg");
    pool_entry *busy = b.pool("busy", KV_STATE_HEALTHY, POOL_MD,
                              {b.raid("busy-0", "md121", KV_STATE_HEALTHY, GB, {x})}, "/busy");
    busy->sync_action = KV_SYNC_RESYNC;
    b.pool("gone", KV_STATE_HEALTHY, POOL_MD, {b.raid("gone-0", "md122", KV_STATE_HEALTHY, GB, {x})});
    (void)degraded;
    EXPECT_EQ(auto_expand(b.v), 0);
    EXPECT_TRUE(logged(LOG_INFO, "Trying auto-expand (in-place)"));
    EXPECT_TRUE(logged(LOG_INFO, "Considering inplace auto-expansion for data"));
    for (const char *name : {"deg", "busy", "gone"})
        EXPECT_FALSE(logged(LOG_INFO, std::string("Considering inplace auto-expansion for ") + name)) << name;
    EXPECT_TRUE(logged(LOG_INFO, "Expanding pool data, RAID data-0"));
    EXPECT_EQ(lines_of("btrfs"), (std::vector<std::string>{"filesystem resize max /data"}));
    EXPECT_EQ(mdadm().size(), 2u);
    bool ident = false;
    for (const auto &l : kvtest::syslog_lines())
        ident = ident || (l.ident == "kv-expand" && l.facility == LOG_LOCAL1 && l.pid > 0);
    EXPECT_TRUE(ident);
}

TEST_F(InPlace, FailedGrowthIsLoggedAndTheFileSystemLeftAlone) {
    KVTEST_SKIP_IF_UNTRANSLATED(blkpg_resize);
    NEED_LOOP();
    answer_status("mdadm", {"-G", "--bitmap=none"}, 1); // its status does not count
    answer_status("mdadm", {"-G", "--size=" + std::to_string(member / 2 - 4096 + 2500096 / 2)}, 1);
    EXPECT_NE(auto_expand(b.v), 0);
    EXPECT_TRUE(logged(LOG_WARNING, "Expansion failed for pool data [Invalid argument]"));
    EXPECT_TRUE(logged(LOG_WARNING, "command failed [1]: /sbin/mdadm -G --bitmap=none /dev/md127"));
    EXPECT_TRUE(lines_of("btrfs").empty());
}

TEST_F(InPlace, AFileSystemThatDoesNotGrowIsLoggedWithItsCommandLine) {
    KVTEST_SKIP_IF_UNTRANSLATED(blkpg_resize);
    NEED_LOOP();
    answer_status("btrfs", {"filesystem", "resize"}, 1);
    EXPECT_NE(auto_expand(b.v), 0);
    EXPECT_EQ(lines_of("btrfs"), (std::vector<std::string>{"filesystem resize max /data"}));
    EXPECT_TRUE(logged(LOG_WARNING, "command failed [1]: /bin/btrfs filesystem resize max /data"));
}

TEST_F(Expandable, ExtraSparesAreRemoved) {
    disk_entry *a = b.disk("sda", 0, 0, 8 * GB), *c = b.disk("sdb", 0, 1, 8 * GB),
               *d = b.disk("sdc", 0, 2, 8 * GB);
    raid_entry *r = b.raid("data-0", "md127", KV_STATE_HEALTHY, GB, {a, c, d});
    r->raid_disks = 2;
    pool_entry *p = b.pool("data", KV_STATE_HEALTHY, POOL_MD, {r}, "/data");
    write_file("/sys/block/md127/md/dev-sda3/state", "in_sync\n");
    write_file("/sys/block/md127/md/dev-sdb3/state", "in_sync\n");
    write_file("/sys/block/md127/md/dev-sdc3/state", "spare\n");
    answer_status("mdadm", {"/dev/md127", "-r", "sdc3"}, 1, "mdadm: hot remove failed\n");
    kv::remove_extra_spares(p);
    EXPECT_EQ(mdadm(), (std::vector<std::string>{"/dev/md127 -r sdc3"}));
    EXPECT_TRUE(logged(LOG_INFO, "Cleaning up sdc3 from md127 in data"));
    EXPECT_TRUE(logged(LOG_WARNING, "mdadm: hot remove failed"));

    // As many members as slots: nothing to clean up.
    kvtest::clear_calls();
    r->raid_disks = 3;
    kv::remove_extra_spares(p);
    EXPECT_TRUE(mdadm().empty());
}

TEST(CheckDiskAutoExtend, FitsSomeArrayOrIsTooSmallForAll) {
    kvtest::StorageBuilder b;
    disk_entry *a = b.disk("sda", 0, 0, 8 * GB), *c = b.disk("sdb", 0, 1, 8 * GB);
    raid_entry *r0 = b.raid("data-0", "md127", KV_STATE_HEALTHY, 3 * GB, {a, c});
    raid_entry *r1 = b.raid("data-1", "md126", KV_STATE_HEALTHY, 2 * GB, {a, c});
    pool_entry *p = b.pool("data", KV_STATE_DEGRADED, POOL_MD, {r0, r1}, "/data");
    disk_entry *n = b.disk("sdc", 0, 2, 8 * GB, GB);
    EXPECT_EQ(check_disk_auto_extend(b.v, n), 4) << "smaller than every array; a degraded pool counts";
    n->free = 2 * GB;
    EXPECT_EQ(check_disk_auto_extend(b.v, n), 0) << "fits data-1";
    n->free = GB;
    EXPECT_EQ(check_disk_auto_extend(b.v, a), 0) << "already a member of every array";
    p->state = KV_STATE_FAILED;
    EXPECT_EQ(check_disk_auto_extend(b.v, n), 0) << "no candidate array";
    p->state = KV_STATE_HEALTHY;
    n->flags |= DISK_GLOBAL_SPARE;
    EXPECT_EQ(check_disk_auto_extend(b.v, n), 0) << "a spare fits no pool";
    EXPECT_EQ(check_disk_auto_extend(b.v, nullptr), -1);
    EXPECT_EQ(check_disk_auto_extend(nullptr, n), -1);
    volume empty{};
    EXPECT_EQ(check_disk_auto_extend(&empty, n), -1);
}

} // namespace
