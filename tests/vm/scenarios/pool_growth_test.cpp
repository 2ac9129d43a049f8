// SPDX-License-Identifier: LGPL-2.1-or-later
// In the appliance VM: growing pools on the real kernel and tools, each step followed by volume_scan.
// The five disks carry the appliance's layout (partition 1 in the root array md0, partition 2 in the swap
// array md1, both complete, so preparing a disk makes only its data partition); pools are built on data
// partitions the way pool construction builds them, under this machine's host id, and then:
//   - in place: a RAID 1 pool on data partitions with room behind them grows with auto_expand: the member
//     partitions, the array (mdadm --grow --size) and btrfs (resize max); the scan shows the new size and
//     the data stays;
//   - onto added disks: a RAID 1 pool of two disks and two free disks of the chassis become a 4-member RAID
//     5 with auto_extend (a real reshape, run to completion with the resync limits raised);
//   - added parity: that RAID 5 and the fifth disk become a 5-member RAID 6 with pliant_add_parity;
//   - one member at a time: a RAID 5 of three takes the one free disk of the chassis (auto_extend), then a
//     disk it is given (pliant_extend), and is a RAID 5 of five;
//   - tiers: a RAID 5 pool of four whose first two members have room behind them gets a RAID 1 array over
//     that room (tessel_expand), added to its btrfs;
//   - a new array: a RAID 5 pool gets a second RAID 5 array of two free disks as RAID 50 (vdev_expand), and
//     its data is converted to striping across both (btrfs balance).
#include "kavari.h"
#include "scenario.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#pragma weak volume_scan
#pragma weak free_volume
#pragma weak auto_expand
#pragma weak auto_extend
#pragma weak pliant_extend
#pragma weak pliant_add_parity
#pragma weak tessel_expand
#pragma weak vdev_expand

namespace {

using vmscenario::exists;
using vmscenario::kname;
using vmscenario::lines_of;
using vmscenario::md_attr;
using vmscenario::named;
using vmscenario::names;
using vmscenario::Result;
using vmscenario::run;
using vmscenario::settle;
using vmscenario::slurp;
using vmscenario::trim;
using vmscenario::words;

// The scan, freed when the test ends.
struct Scan {
    volume *vol = nullptr;
    int rc = -1;
    Scan() { rc = volume_scan(&vol, 0); }
    ~Scan() { free_volume(vol); }
    pool_entry *pool(const std::string &name) const { return vol ? named(vol->pools, name) : nullptr; }
    raid_entry *raid(const std::string &name) const { return vol ? named(vol->raids, name) : nullptr; }
    disk_entry *disk(const std::string &name) const { return vol ? named(vol->disks, name) : nullptr; }
};

// ------------------------------------------------------------------------------------------------------------
// The machine

struct Machine {
    std::vector<std::string> disks; // bay order
    std::string error;              // the first step that failed
    std::string saved_fstab, saved_min, saved_max;
    bool had_fstab = false;
    std::string host; // this machine's host id, eight hex digits
};

Machine &machine() {
    static Machine m;
    return m;
}

bool step(const std::string &cmd) {
    return vmscenario::setup_step(machine().error, cmd);
}

void append(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::app);
    out << text;
    if (!out.good() && machine().error.empty())
        machine().error = "cannot append to " + path;
}

void build_machine() {
    Machine &m = machine();
    m.disks = vmscenario::bay_disks(5);
    if (m.disks.empty()) {
        m.error = "the VM has fewer than five disks (KV_DISKS)";
        return;
    }
    char host[16];
    std::snprintf(host, sizeof host, "%08lx", static_cast<unsigned long>(gethostid()) & 0xffffffffUL);
    m.host = host;
    m.had_fstab = exists("/etc/fstab");
    if (m.had_fstab)
        m.saved_fstab = slurp("/etc/fstab");
    m.saved_min = trim(slurp("/proc/sys/dev/raid/speed_limit_min"));
    m.saved_max = trim(slurp("/proc/sys/dev/raid/speed_limit_max"));
    step("mkdir -p /var/backups");

    std::string p1, p2;
    for (const std::string &x : m.disks) {
        step("/sbin/sgdisk -g -a 1 -n 1:64:8388671 -t1:fd00 -n 2:8388672:9437247 -t2:fd00 /dev/" + x);
        p1 += " /dev/" + x + "1";
        p2 += " /dev/" + x + "2";
    }
    step(settle);
    step("/sbin/mdadm -q -C -f -R --homehost=" + m.host + " /dev/md0 --metadata=1.2 -l1 --assume-clean -n5" +
         p1);
    step("/sbin/mdadm -q -C -f -R --homehost=" + m.host + " /dev/md1 --metadata=1.2 -l1 --assume-clean -n5" +
         p2);
    step(settle);

    const char *build = std::getenv("KV_BUILD");
    for (const std::string &x : m.disks) {
        bool linked = false;
        for (const std::string &l : lines_of(run("ls -1 /dev/disk/internal").out))
            linked = linked || kname("/dev/disk/internal/" + l) == x;
        if (linked)
            continue;
        Result r = run(std::string(build ? build : ".") + "/tools/kvutil/kvutil internal-link " + x);
        if (r.status == 0)
            step("mkdir -p /dev/disk/internal && ln -sf ../../" + x + " '/dev/disk/internal/" + trim(r.out) +
                 "'");
        else if (m.error.empty())
            m.error = "kvutil internal-link " + x + ": " + r.out;
    }
}

void restore_machine() {
    Machine &m = machine();
    run("umount /vmgx /vmgy /vmgt /vmgv");
    if (m.had_fstab)
        std::ofstream("/etc/fstab", std::ios::trunc) << m.saved_fstab;
    std::ofstream("/proc/sys/dev/raid/speed_limit_min") << m.saved_min;
    std::ofstream("/proc/sys/dev/raid/speed_limit_max") << m.saved_max;
}

// A new partition in the table and in the kernel (the disk's other partitions are in use).
void add_partition_by_hand(const std::string &disk, int n, long long first, long long sectors) {
    const std::string nr = std::to_string(n);
    step("/sbin/sgdisk -a 1 -n " + nr + ":" + std::to_string(first) + ":" +
         std::to_string(first + sectors - 1) + " -t" + nr + ":fd00 /dev/" + disk +
         " >/dev/null && (/usr/bin/partx -a --nr " + nr + " /dev/" + disk + " || /usr/bin/partx -u --nr " +
         nr + " /dev/" + disk + ") && " + settle);
}

std::string members(const std::vector<std::string> &disks, const std::string &part = "3") {
    std::string s;
    for (const std::string &x : disks)
        s += " /dev/" + x + part;
    return s;
}

constexpr long long data_start = 9437248;

// A pool as pool construction builds it: array NAME-0 of LEVEL over data partitions 3 of SECTORS sectors,
// btrfs labelled HOST:NAME, the fstab line, mounted at /NAME with a file of random data.
void build_pool(const std::string &name, int level, const std::vector<std::string> &disks,
                long long sectors) {
    for (const std::string &x : disks)
        add_partition_by_hand(x, 3, data_start, sectors);
    const std::string array = name + "-0", host = machine().host;
    step("/sbin/mdadm -q -C -f -R --homehost=" + host + " " + array + (level == 1 ? "" : " -c64") + " -l" +
         std::to_string(level) + " --assume-clean -n" + std::to_string(disks.size()) + members(disks));
    step(settle);
    step("mkfs.btrfs -f -K -L " + host + ":" + name + " /dev/md/" + array);
    step(settle);
    append("/etc/fstab", "LABEL=" + host + ":" + name + " /" + name + " btrfs defaults 0 0\n");
    step("mkdir -p /" + name + " && mount /" + name);
    step("head -c 4194304 /dev/urandom >/" + name + "/data && sync");
}

// Takes a pool off the disks again: unmounted, its array stopped, the data partitions removed.
void remove_pool(const std::string &name, const std::vector<std::string> &disks, int arrays = 1,
                 int parts = 1) {
    run("umount /" + name);
    for (int a = 0; a < arrays; ++a) {
        const std::string md = kname("/dev/md/" + name + "-" + std::to_string(a));
        // The array's file system is left on the sectors as a pool taken apart by hand leaves it: the next
        // pool's arrays start on those sectors, and md_create_raid has to give btrfs a clean device.
        if (!md.empty())
            run("/sbin/mdadm -S /dev/" + md);
    }
    for (const std::string &x : disks)
        for (int n = 3; n < 3 + parts; ++n) {
            const std::string nr = std::to_string(n);
            run("/sbin/wipefs -a /dev/" + x + nr + "; /sbin/sgdisk -d " + nr + " /dev/" + x +
                " && /usr/bin/partx -d --nr " + nr + " /dev/" + x);
        }
    // The pool's fstab line goes too: a later pool is mounted by its own.
    run("sed -i '/:" + name + " /d' /etc/fstab");
    run(settle);
}

std::string sha(const std::string &file) {
    return trim(run("sha256sum <" + file).out);
}

// Waits up to LIMIT seconds for an array to be idle with all its members in sync.
bool wait_in_sync(const std::string &md, int limit) {
    for (int i = 0; i < limit * 2; ++i) {
        if (md_attr(md, "sync_action") == "idle" && md_attr(md, "degraded") == "0" &&
            md_attr(md, "reshape_position") == "none")
            return true;
        ::usleep(500000);
    }
    return false;
}

long long sysfs_number(const std::string &path) {
    std::string t = trim(slurp(path));
    return t.empty() ? -1 : std::atoll(t.c_str());
}

class PoolGrowthVm : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { build_machine(); }
    static void TearDownTestSuite() { restore_machine(); }
    void SetUp() override {
        if (!volume_scan || !free_volume || !auto_expand || !auto_extend || !pliant_add_parity ||
            !tessel_expand || !vdev_expand)
            GTEST_SKIP() << "pool growth is not built yet";
        ASSERT_EQ(machine().error, "") << "building the machine failed";
    }
    const std::vector<std::string> &d = machine().disks;
};

// ------------------------------------------------------------------------------------------------------------

// auto_extend of the pool onto the free disks of its chassis except the fifth disk, which is marked as a hot
// spare in the scan's records only; the reshape runs to its end with the resync limits raised.
void extend_keeping_fifth_disk(const std::string &pool, const std::string &md) {
    std::ofstream("/proc/sys/dev/raid/speed_limit_min") << "500000";
    std::ofstream("/proc/sys/dev/raid/speed_limit_max") << "2000000";
    {
        Scan s;
        ASSERT_EQ(s.rc, 0);
        ASSERT_NE(s.pool(pool), nullptr);
        ASSERT_NE(s.disk(machine().disks[4]), nullptr);
        s.disk(machine().disks[4])->flags |= DISK_GLOBAL_SPARE;
        EXPECT_EQ(auto_extend(s.vol), 0) << slurp("/proc/mdstat");
    }
    ASSERT_TRUE(wait_in_sync(md, 900)) << slurp("/proc/mdstat");
}

// After the pool's array has grown onto all five disks: the reshape runs to its end, the kernel and the scan
// both see the level and the five members, the data is intact and scrubs clean, and the pool is removed.
void expect_five_members_and_remove(const std::string &pool, const std::string &md,
                                    const std::string &md_level, uint32_t level, const std::string &data) {
    const std::vector<std::string> &d = machine().disks;
    ASSERT_TRUE(wait_in_sync(md, 900)) << slurp("/proc/mdstat");
    EXPECT_EQ(md_attr(md, "level"), md_level);
    EXPECT_EQ(md_attr(md, "raid_disks"), "5");
    EXPECT_EQ(vmscenario::dir_set("/sys/block/" + md + "/slaves"),
              (std::set<std::string>{d[0] + "3", d[1] + "3", d[2] + "3", d[3] + "3", d[4] + "3"}));
    {
        Scan s;
        ASSERT_EQ(s.rc, 0);
        pool_entry *p = s.pool(pool);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->state, static_cast<uint32_t>(KV_STATE_HEALTHY));
        raid_entry *r = s.raid(pool + "-0");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->level, level);
        EXPECT_EQ(r->raid_disks, 5);
        EXPECT_EQ(r->state, static_cast<uint32_t>(KV_STATE_HEALTHY));
        EXPECT_EQ(names(r->disks), (std::vector<std::string>{d[0], d[1], d[2], d[3], d[4]}));
    }
    EXPECT_EQ(sha("/" + pool + "/data"), data);
    EXPECT_EQ(run("/bin/btrfs scrub start -B /" + pool).status, 0);
    remove_pool(pool, {d[0], d[1], d[2], d[3], d[4]});
}

TEST_F(PoolGrowthVm, InPlaceGrowthOfMembersArrayAndFileSystem) {
    const long long first = 600000;
    build_pool("vmgx", 1, {d[0], d[1]}, first);
    ASSERT_EQ(machine().error, "");
    const std::string md = kname("/dev/md/vmgx-0"), data = sha("/vmgx/data");
    long long before_kib = 0, free0 = 0, free1 = 0;
    {
        Scan s;
        ASSERT_EQ(s.rc, 0);
        pool_entry *p = s.pool("vmgx");
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->mount, "/vmgx");
        before_kib = p->size_kib;
        free0 = s.disk(d[0])->free;
        free1 = s.disk(d[1])->free;
        ASSERT_GT(free0, 1999999) << "the disks have room behind their data partitions";
        EXPECT_EQ(s.disk(d[0])->last_part, 3);
        EXPECT_EQ(auto_expand(s.vol), 0);
    }
    const long long g = std::min(free0, free1) & ~63LL;
    for (const std::string &x : {d[0], d[1]})
        EXPECT_EQ(sysfs_number("/sys/block/" + x + "/" + x + "3/size"), first + g) << x;
    EXPECT_NE(words("/sbin/sgdisk -i 3 /dev/" + d[0])
                  .find("Last sector: " + std::to_string(data_start + first + g - 1)),
              std::string::npos)
        << "the partition table agrees with the kernel";
    EXPECT_GT(sysfs_number("/sys/block/" + md + "/md/component_size"), (first + g) / 2 - 8192);
    ASSERT_TRUE(wait_in_sync(md, 600)) << slurp("/proc/mdstat");
    {
        Scan s;
        ASSERT_EQ(s.rc, 0);
        pool_entry *p = s.pool("vmgx");
        ASSERT_NE(p, nullptr);
        EXPECT_GT(p->size_kib, before_kib + g / 2 - 65536) << "btrfs grew with the array";
        EXPECT_EQ(p->state, static_cast<uint32_t>(KV_STATE_HEALTHY));
        EXPECT_EQ(s.disk(d[0])->free, free0 - g);
        raid_entry *r = s.raid("vmgx-0");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->raid_disks, 2);
    }
    EXPECT_EQ(words("/bin/btrfs filesystem show /vmgx | grep -c devid"), "1");
    EXPECT_EQ(sha("/vmgx/data"), data);
    remove_pool("vmgx", {d[0], d[1]});
}

TEST_F(PoolGrowthVm, MirrorOfTwoAndTwoAddedDisksBecomeRaid5ThenParityMakesRaid6) {
    const long long size = 400000;
    build_pool("vmgy", 1, {d[0], d[1]}, size);
    ASSERT_EQ(machine().error, "");
    const std::string md = kname("/dev/md/vmgy-0"), data = sha("/vmgy/data");
    // Only the pool's own chassis is looked at; the fifth disk is kept for the parity step.
    ASSERT_NO_FATAL_FAILURE(extend_keeping_fifth_disk("vmgy", md));
    EXPECT_EQ(md_attr(md, "level"), "raid5");
    EXPECT_EQ(md_attr(md, "raid_disks"), "4");
    EXPECT_EQ(vmscenario::dir_set("/sys/block/" + md + "/slaves"),
              (std::set<std::string>{d[0] + "3", d[1] + "3", d[2] + "3", d[3] + "3"}));
    {
        Scan s;
        ASSERT_EQ(s.rc, 0);
        pool_entry *p = s.pool("vmgy");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->level, static_cast<uint32_t>(KV_LEVEL_5));
        EXPECT_EQ(p->state, static_cast<uint32_t>(KV_STATE_HEALTHY));
        EXPECT_EQ(p->sync_action, static_cast<uint32_t>(KV_SYNC_IDLE));
        raid_entry *r = s.raid("vmgy-0");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->level, static_cast<uint32_t>(KV_LEVEL_5));
        EXPECT_EQ(r->raid_disks, 4);
        EXPECT_EQ(names(r->disks), (std::vector<std::string>{d[0], d[1], d[2], d[3]}));
        EXPECT_EQ(s.disk(d[2])->last_part, 3);

        // One more disk adds parity: RAID 6 of five.
        disk_entry *fifth[] = {s.disk(d[4]), nullptr};
        ASSERT_NE(fifth[0], nullptr);
        EXPECT_EQ(pliant_add_parity(p, fifth), 0) << slurp("/proc/mdstat");
    }
    expect_five_members_and_remove("vmgy", md, "raid6", KV_LEVEL_6, data);
}

// A RAID 5 of three grows by one member at a time and stays RAID 5: auto_extend takes the one free disk of
// the chassis, then pliant_extend the disk it is given.
TEST_F(PoolGrowthVm, Raid5OfThreeGrowsByOneMemberTwice) {
    if (!pliant_extend)
        GTEST_SKIP() << "pliant_extend is not built yet";
    const long long size = 400000;
    build_pool("vmgz", 5, {d[0], d[1], d[2]}, size);
    ASSERT_EQ(machine().error, "");
    const std::string md = kname("/dev/md/vmgz-0"), data = sha("/vmgz/data");
    // The fifth disk is kept for pliant_extend.
    ASSERT_NO_FATAL_FAILURE(extend_keeping_fifth_disk("vmgz", md));
    EXPECT_EQ(md_attr(md, "level"), "raid5");
    EXPECT_EQ(md_attr(md, "raid_disks"), "4");
    {
        Scan s;
        ASSERT_EQ(s.rc, 0);
        pool_entry *p = s.pool("vmgz");
        ASSERT_NE(p, nullptr);
        disk_entry *fifth[] = {s.disk(d[4]), nullptr};
        ASSERT_NE(fifth[0], nullptr);
        EXPECT_EQ(pliant_extend(p, fifth), 0) << slurp("/proc/mdstat");
    }
    expect_five_members_and_remove("vmgz", md, "raid5", KV_LEVEL_5, data);
}

TEST_F(PoolGrowthVm, LeftoverSpaceOfTwoMembersBecomesAMirrorTier) {
    // The last two members fill their disks' data area: only the first two have room behind them.
    for (const std::string &x : {d[2], d[3]})
        add_partition_by_hand(x, 3, data_start, 1400000);
    for (const std::string &x : {d[0], d[1]})
        add_partition_by_hand(x, 3, data_start, 400000);
    const std::string host = machine().host;
    step("/sbin/mdadm -q -C -f -R --homehost=" + host + " vmgt-0 -c64 -l5 --assume-clean -n4" +
         members({d[0], d[1], d[2], d[3]}));
    step(settle);
    step("mkfs.btrfs -f -K -L " + host + ":vmgt /dev/md/vmgt-0");
    append("/etc/fstab", "LABEL=" + host + ":vmgt /vmgt btrfs defaults 0 0\n");
    step("mkdir -p /vmgt && mount /vmgt && head -c 4194304 /dev/urandom >/vmgt/data && sync");
    ASSERT_EQ(machine().error, "");
    const std::string data = sha("/vmgt/data");
    long long before_kib = 0;
    {
        Scan s;
        ASSERT_EQ(s.rc, 0);
        pool_entry *p = s.pool("vmgt");
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->level, static_cast<uint32_t>(KV_LEVEL_5));
        before_kib = p->size_kib;
        EXPECT_EQ(tessel_expand(s.vol), 0);
        EXPECT_EQ(s.disk(d[0])->last_part, 4);
    }
    const std::string md = kname("/dev/md/vmgt-1");
    ASSERT_EQ(md.rfind("md", 0), 0u) << "no array vmgt-1";
    EXPECT_EQ(md_attr(md, "level"), "raid1");
    EXPECT_EQ(vmscenario::dir_set("/sys/block/" + md + "/slaves"),
              (std::set<std::string>{d[0] + "4", d[1] + "4"}));
    EXPECT_EQ(words("/bin/btrfs filesystem show /vmgt | grep -c devid"), "2");
    {
        Scan s;
        ASSERT_EQ(s.rc, 0);
        pool_entry *p = s.pool("vmgt");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(names(p->raids), (std::vector<std::string>{"vmgt-0", "vmgt-1"}));
        EXPECT_GT(p->size_kib, before_kib + 500000) << "the pool spans the new tier";
    }
    EXPECT_EQ(sha("/vmgt/data"), data);
    remove_pool("vmgt", {d[0], d[1], d[2], d[3]}, 2, 2);
}

TEST_F(PoolGrowthVm, NewArrayMakesARaid50AndTheDataIsStriped) {
    build_pool("vmgv", 5, {d[0], d[1], d[2]}, 400000);
    ASSERT_EQ(machine().error, "");
    const std::string data = sha("/vmgv/data");
    {
        Scan s;
        ASSERT_EQ(s.rc, 0);
        pool_entry *p = s.pool("vmgv");
        ASSERT_NE(p, nullptr);
        disk_entry *two[] = {s.disk(d[3]), s.disk(d[4]), nullptr};
        disk_entry *one[] = {s.disk(d[3]), nullptr};
        errno = 0;
        EXPECT_EQ(vdev_expand(p, one, KV_LEVEL_50), -1) << "groups like the existing array: three disks";
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(run("ls /dev/" + d[3] + "3").status, 2) << "nothing was partitioned";
        // Two disks, RAID 5 of two: the group size follows the request's disks once they are enough.
        p->raids[0]->raid_disks = 2;
        EXPECT_EQ(vdev_expand(p, two, KV_LEVEL_50), 0);
    }
    const std::string md = kname("/dev/md/vmgv-1");
    ASSERT_EQ(md.rfind("md", 0), 0u) << "no array vmgv-1";
    EXPECT_EQ(md_attr(md, "level"), "raid5");
    EXPECT_EQ(md_attr(md, "raid_disks"), "2");
    EXPECT_EQ(words("/bin/btrfs filesystem show /vmgv | grep -c devid"), "2");
    // The conversion runs in the background: wait for it.
    for (int i = 0;
         i < 600 && run("/bin/btrfs balance status /vmgv").out.find("No balance") == std::string::npos; ++i)
        ::usleep(500000);
    EXPECT_NE(run("/bin/btrfs filesystem df /vmgv").out.find("Data, RAID0"), std::string::npos)
        << run("/bin/btrfs filesystem df /vmgv").out;
    {
        Scan s;
        ASSERT_EQ(s.rc, 0);
        pool_entry *p = s.pool("vmgv");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(names(p->raids), (std::vector<std::string>{"vmgv-0", "vmgv-1"}));
        EXPECT_TRUE(p->flags & POOL_STRIPED);
    }
    EXPECT_EQ(sha("/vmgv/data"), data);
    remove_pool("vmgv", {d[0], d[1], d[2], d[3], d[4]}, 2);
}

} // namespace
