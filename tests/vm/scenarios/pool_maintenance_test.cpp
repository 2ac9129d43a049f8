// SPDX-License-Identifier: LGPL-2.1-or-later
// In the appliance VM: taking pools off the machine and repairing them on the real kernel and tools. The
// disks carry the appliance's layout (partition 1 in the root array md0, partition 2 for the swap array);
// pools are built on data partitions the way pool construction builds them (md arrays named HOSTID:NAME-N,
// btrfs labelled HOSTID:NAME, an fstab line keyed by the label, LUKS with a crypttab line), under a host id
// with the top bit set, and then:
//   - the swap array is made by optimize_swap over the main unit's swap partitions: RAID 1 over three, left
//     alone when complete, RAID 10 once a fourth disk has one;
//   - a RAID 5 pool and an encrypted RAID 1 pool are deleted (the library, and kvutil): no array, partition,
//     mapping, fstab or crypttab line of theirs is left, other lines stay, the resync limits are back;
//   - a RAID 1 pool is exported, then taken up by a machine with another host id: its arrays assemble there
//     and volume_scan reports it with host id 0 and its data intact;
//   - a RAID 5 pool that lost a member is repaired onto a blank replacement disk, which gets the root, swap
//     and data partitions, and the rebuild finishes (kvutil pool wait); then a member dropped from the array
//     but still carrying its superblock is re-added; then a disk of the root and swap arrays is formatted and
//     made the global hot spare (make_hot_spare), and the next repair rebuilds onto it, not onto a free disk;
//   - a replacement disk named to kvutil pool repair is the one rebuilt onto: while the root array recovers
//     (its degraded state is no space the replacement needs), and while the lost member's own partition,
//     superblock intact, is still on the machine (it stays outside).
// The guest's PID 1 is not systemd, so a stand-in that does what the appliance's systemd does for these units
// is bound over systemctl for the run.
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
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#pragma weak volume_scan
#pragma weak free_volume
#pragma weak delete_pool
#pragma weak export_pool
#pragma weak repair_pool
#pragma weak optimize_swap
#pragma weak make_hot_spare

namespace {

using vmscenario::exists;
using vmscenario::keep;
using vmscenario::kname;
using vmscenario::lines_of;
using vmscenario::md_attr;
using vmscenario::named;
using vmscenario::names;
using vmscenario::put_back;
using vmscenario::Result;
using vmscenario::run;
using vmscenario::settle;
using vmscenario::slurp;
using vmscenario::trim;
using vmscenario::words;

bool has_line(const std::string &file, const std::string &prefix) {
    for (const std::string &l : lines_of(slurp(file)))
        if (l.rfind(prefix, 0) == 0)
            return true;
    return false;
}

std::string blkid_value(const std::string &tag, const std::string &dev) {
    return trim(run("/sbin/blkid -c /dev/null -o value -s " + tag + " " + dev).out);
}

// The value of KEY in mdadm's exported description of an array.
std::string md_detail(const std::string &dev, const std::string &key) {
    for (const std::string &l : lines_of(run("/sbin/mdadm --detail --export " + dev).out))
        if (l.rfind(key + "=", 0) == 0)
            return l.substr(key.size() + 1);
    return {};
}

bool contains(const std::vector<std::string> &v, const std::string &x) {
    for (const std::string &s : v)
        if (s == x)
            return true;
    return false;
}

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

// The top bit set: gethostid() gives it sign-extended, and the label and homehost must still carry 8 digits.
// (sethostid takes the same sign-extended long.)
constexpr uint32_t host_id = 0x8b560a01;
constexpr long host_id_long = static_cast<int32_t>(host_id);
constexpr const char host_hex[] = "8b560a01";
constexpr long other_host_id = 0x2f00c0de;

struct Machine {
    std::vector<std::string> disks; // bay order
    std::string error;              // the first step that failed
    std::string saved_hostid, saved_fstab, saved_crypttab;
    bool had_hostid = false, had_fstab = false, had_crypttab = false, standin = false;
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

const char *kv_src() {
    const char *s = std::getenv("KV_SRC");
    return s ? s : ".";
}

void build_machine() {
    Machine &m = machine();
    m.disks = vmscenario::bay_disks(5);
    if (m.disks.empty()) {
        m.error = "the VM has fewer than five disks (KV_DISKS)";
        return;
    }
    // The library's log, for reading a failure: the guest runs no syslog daemon of its own.
    if (::access("/dev/log", F_OK) != 0 && std::getenv("KV_OUT"))
        step("busybox syslogd -S -O " + std::string(std::getenv("KV_OUT")) + "/syslog-maintenance.txt");
    m.had_hostid = keep("/etc/hostid", m.saved_hostid);
    m.had_fstab = keep("/etc/fstab", m.saved_fstab);
    m.had_crypttab = keep("/etc/crypttab", m.saved_crypttab);
    if (::sethostid(host_id_long) != 0) {
        m.error = "sethostid failed";
        return;
    }
    ::unlink("/run/systemctl-standin.log");
    if (step(std::string("mount --bind ") + kv_src() +
             "/tests/vm/scenarios/systemctl-standin /usr/bin/systemctl"))
        m.standin = true;

    // Disks 0 to 3: the root array's partition 1 (md0 over all four); the swap partition 2 on disks 0 to 2
    // only, so that the swap array first has three members. Disk 4 stays blank.
    const std::vector<std::string> &d = m.disks;
    std::string p1;
    for (size_t b = 0; b < 4; ++b) {
        step("/sbin/sgdisk -g -a 1 -n 1:64:8388671 -t1:fd00 " +
             std::string(b < 3 ? "-n 2:8388672:9437247 -t2:fd00 " : "") + "/dev/" + d[b]);
        p1 += " /dev/" + d[b] + "1";
    }
    step(settle);
    step(std::string("/sbin/mdadm -q -C -f -R --homehost=") + host_hex +
         " /dev/md0 --metadata=1.2 -l1 --assume-clean -n4" + p1);
    step(settle);

    // The internal-disk links come from the device manager's rule; where the rule could not run, they are
    // made the same way, from kvutil's name for each disk.
    const char *build = std::getenv("KV_BUILD");
    for (const std::string &x : d) {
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
    run("umount /vmdel /vmcry /vmexp /vmrep /mnt/vmexp; swapoff -a");
    if (m.standin)
        ::umount("/usr/bin/systemctl");
    put_back("/etc/hostid", m.had_hostid, m.saved_hostid);
    put_back("/etc/fstab", m.had_fstab, m.saved_fstab);
    put_back("/etc/crypttab", m.had_crypttab, m.saved_crypttab);
}

// A new partition in the table and in the kernel: the disk's other partitions are in use (the root array),
// so the kernel cannot read the whole table again and is told of the one partition.
void add_partition_by_hand(const std::string &disk, int n, const std::string &range) {
    const std::string nr = std::to_string(n);
    step("/sbin/sgdisk -a 1 -n " + nr + ":" + range + " -t" + nr + ":fd00 /dev/" + disk +
         " >/dev/null && (/usr/bin/partx -a --nr " + nr + " /dev/" + disk + " || /usr/bin/partx -u --nr " +
         nr + " /dev/" + disk + ") && " + settle);
}

// Data partition 3 of 256 MiB on each disk given, where the layout puts data.
void data_partitions(const std::vector<std::string> &disks) {
    for (const std::string &x : disks)
        add_partition_by_hand(x, 3, "9437248:+256M");
}

std::string members(const std::vector<std::string> &disks, const std::string &part = "3") {
    std::string s;
    for (const std::string &x : disks)
        s += " /dev/" + x + part;
    return s;
}

// A pool built as pool construction builds it: array NAME-0 under this host, btrfs labelled HOST:NAME on it
// (or on its LUKS mapping), the fstab line, mounted at /NAME with a file of random data.
void build_pool(const std::string &name, int level, const std::vector<std::string> &disks, bool encrypted) {
    data_partitions(disks);
    const std::string array = name + "-0";
    step(std::string("/sbin/mdadm -q -C -f -R --homehost=") + host_hex + " " + array +
         (level == 1 ? "" : " -c64") + " -l" + std::to_string(level) + " --assume-clean -n" +
         std::to_string(disks.size()) + members(disks));
    step(settle);
    std::string fs_dev = "/dev/md/" + array;
    if (encrypted) {
        step("printf kavari-vm-key >/etc/" + name + ".key");
        step("/sbin/cryptsetup luksFormat --batch-mode --type luks2 --pbkdf pbkdf2 --pbkdf-force-iterations "
             "1000 --key-file /etc/" +
             name + ".key " + fs_dev);
        step("/sbin/cryptsetup luksOpen -d /etc/" + name + ".key " + fs_dev + " " + array);
        append("/etc/crypttab", array + " " + fs_dev + " /etc/" + name + ".key luks\n");
        fs_dev = "/dev/mapper/" + array;
    }
    step("mkfs.btrfs -f -K -L " + std::string(host_hex) + ":" + name + " " + fs_dev);
    step(settle);
    append("/etc/fstab",
           "LABEL=" + std::string(host_hex) + ":" + name + " /" + name + " btrfs defaults 0 0\n");
    step("mkdir -p /" + name + " && mount /" + name);
    step("head -c 4194304 /dev/urandom >/" + name + "/data && sync");
}

std::string sha(const std::string &file) {
    return trim(run("sha256sum <" + file).out);
}

// Waits up to LIMIT seconds for an array to be idle with all its members in sync.
bool wait_in_sync(const std::string &md, int limit) {
    for (int i = 0; i < limit * 2; ++i) {
        if (md_attr(md, "sync_action") == "idle" && md_attr(md, "degraded") == "0")
            return true;
        ::usleep(500000);
    }
    return false;
}

std::string kvutil();

class PoolMaintenanceVm : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { build_machine(); }
    static void TearDownTestSuite() { restore_machine(); }
    void SetUp() override {
        if (!volume_scan || !free_volume || !delete_pool || !export_pool || !repair_pool || !optimize_swap ||
            !make_hot_spare)
            GTEST_SKIP() << "pool maintenance is not built yet";
        ASSERT_EQ(machine().error, "") << "building the machine failed";
    }
    const Machine &m = machine();
    const std::vector<std::string> &d = machine().disks;
};

// ------------------------------------------------------------------------------------------------------------

TEST_F(PoolMaintenanceVm, SwapArrayFollowsTheMainUnitsSwapPartitions) {
    ASSERT_FALSE(exists("/sys/block/md1"));
    EXPECT_EQ(optimize_swap(nullptr, 0), 0) << slurp("/run/systemctl-standin.log");
    ASSERT_EQ(kname("/dev/md1"), "md1");
    EXPECT_EQ(md_attr("md1", "level"), "raid1");
    EXPECT_EQ(md_attr("md1", "raid_disks"), "3");
    EXPECT_EQ(vmscenario::dir_set("/sys/block/md1/slaves"),
              (std::set<std::string>{d[0] + "2", d[1] + "2", d[2] + "2"}));
    EXPECT_EQ(blkid_value("TYPE", "/dev/md1"), "swap");
    EXPECT_EQ(blkid_value("LABEL", "/dev/md1"), "swap");
    EXPECT_TRUE(has_line("/proc/swaps", "/dev/md1 ")) << slurp("/proc/swaps");
    EXPECT_TRUE(has_line("/run/systemctl-standin.log", "enable dev-md1.swap"));
    EXPECT_EQ(trim(slurp("/proc/sys/dev/raid/speed_limit_min")), "30000");
    EXPECT_EQ(trim(slurp("/proc/sys/dev/raid/speed_limit_max")), "200000");
    {
        Scan s;
        ASSERT_EQ(s.rc, 0);
        pool_entry *swap = s.pool("swap") ? s.pool("swap") : s.pool("1");
        ASSERT_NE(swap, nullptr) << "no swap pool in " << testing::PrintToString(names(s.vol->pools));
        EXPECT_EQ(swap->flags & POOL_SYSTEM, static_cast<uint32_t>(POOL_SYSTEM));
        // The array carries the machine's id as home host, so the scan knows it as the system's swap array.
        EXPECT_EQ(md_detail("/dev/md1", "MD_NAME"), std::string(host_hex) + ":1");
        raid_entry *md1 = s.raid("1");
        ASSERT_NE(md1, nullptr) << "no array named 1 in " << testing::PrintToString(names(s.vol->raids));
        EXPECT_TRUE(md1->flags & RAID_SYSTEM);
    }

    // Complete: nothing happens unless forced.
    const std::string uuid = md_detail("/dev/md1", "MD_UUID");
    ASSERT_FALSE(uuid.empty());
    EXPECT_EQ(optimize_swap(nullptr, 0), 0);
    EXPECT_EQ(md_detail("/dev/md1", "MD_UUID"), uuid);

    // A fourth disk with a swap partition: md1 is made anew as RAID 10 over four.
    add_partition_by_hand(d[3], 2, "8388672:9437247");
    ASSERT_EQ(m.error, "");
    EXPECT_EQ(optimize_swap(nullptr, 0), 0);
    EXPECT_NE(md_detail("/dev/md1", "MD_UUID"), uuid);
    EXPECT_EQ(md_attr("md1", "level"), "raid10");
    EXPECT_EQ(md_attr("md1", "raid_disks"), "4");
    EXPECT_EQ(blkid_value("TYPE", "/dev/md1"), "swap");
    EXPECT_TRUE(has_line("/proc/swaps", "/dev/md1 ")) << slurp("/proc/swaps");
}

TEST_F(PoolMaintenanceVm, DeletedPoolsLeaveNothingBehind) {
    build_pool("vmdel", 5, {d[0], d[1], d[2]}, false);
    build_pool("vmcry", 1, {d[3], d[4]}, true);
    // Lines that only look alike: another mount directory for the same label, a mapping whose name
    // continues the pool's mapping name.
    append("/etc/fstab", "LABEL=" + std::string(host_hex) + ":vmdel /elsewhere btrfs defaults 0 0\n");
    append("/etc/crypttab", "vmcry-0-1 /dev/md/other none luks\n");
    ASSERT_EQ(m.error, "");
    const std::string md_del = kname("/dev/md/vmdel-0"), md_cry = kname("/dev/md/vmcry-0");
    const std::string dm_cry = kname("/dev/mapper/vmcry-0");
    ASSERT_EQ(md_del.rfind("md", 0), 0u);
    ASSERT_EQ(md_cry.rfind("md", 0), 0u);
    ASSERT_EQ(dm_cry.rfind("dm-", 0), 0u);

    {
        Scan s;
        ASSERT_EQ(s.rc, 0);
        pool_entry *p = s.pool("vmdel");
        ASSERT_NE(p, nullptr) << testing::PrintToString(names(s.vol->pools));
        EXPECT_EQ(p->host_id, host_id);
        EXPECT_EQ(std::string(p->mount), "/vmdel");
        EXPECT_TRUE(p->flags & POOL_MD);
        EXPECT_EQ(delete_pool(p), 0);
    }
    // The encrypted pool through kvutil, as an administrator deletes one.
    const char *build = std::getenv("KV_BUILD");
    Result r = run(std::string(build ? build : ".") + "/tools/kvutil/kvutil pool delete vmcry");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(trim(r.out), "pool vmcry deleted");

    for (const std::string &md : {md_del, md_cry})
        EXPECT_FALSE(exists("/sys/block/" + md)) << md << " still runs";
    EXPECT_FALSE(exists("/sys/block/" + dm_cry)) << "the mapping is still open";
    EXPECT_FALSE(exists("/dev/mapper/vmcry-0"));
    for (const std::string &x : d) {
        EXPECT_FALSE(exists("/sys/block/" + x + "/" + x + "3")) << x << "3 is still there";
        EXPECT_EQ(trim(run("/sbin/sgdisk -i 3 /dev/" + x + " | grep -c 'Partition unique GUID'").out), "0")
            << x;
    }
    EXPECT_EQ(run("/sbin/blkid -c /dev/null -t LABEL=" + std::string(host_hex) + ":vmdel").status, 2);
    EXPECT_FALSE(has_line("/etc/fstab", "LABEL=" + std::string(host_hex) + ":vmdel /vmdel "));
    EXPECT_FALSE(has_line("/etc/fstab", "LABEL=" + std::string(host_hex) + ":vmcry "));
    EXPECT_TRUE(has_line("/etc/fstab", "LABEL=" + std::string(host_hex) + ":vmdel /elsewhere "));
    EXPECT_FALSE(has_line("/etc/crypttab", "vmcry-0 "));
    EXPECT_TRUE(has_line("/etc/crypttab", "vmcry-0-1 "));
    EXPECT_FALSE(exists("/vmdel"));
    EXPECT_FALSE(exists("/vmcry"));
    EXPECT_EQ(trim(slurp("/proc/sys/dev/raid/speed_limit_min")), "30000");
    EXPECT_EQ(trim(slurp("/proc/sys/dev/raid/speed_limit_max")), "200000");
    const std::string calls = slurp("/run/systemctl-standin.log");
    EXPECT_NE(calls.find("stop mdadm\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("start mdadm\n"), std::string::npos) << calls;

    Scan s;
    ASSERT_EQ(s.rc, 0);
    // The line left for another mount directory is all the scan still knows of vmdel: a pool not present.
    if (pool_entry *ghost = s.pool("vmdel")) {
        EXPECT_EQ(ghost->state, static_cast<uint32_t>(KV_STATE_INACTIVE));
        EXPECT_EQ(std::string(ghost->mount), "/elsewhere");
        EXPECT_TRUE(!ghost->raids || !ghost->raids[0]);
    }
    EXPECT_EQ(s.pool("vmcry"), nullptr);
    EXPECT_EQ(s.raid("vmdel-0"), nullptr);
    EXPECT_EQ(s.raid("vmcry-0"), nullptr);
    for (const std::string &x : d)
        if (disk_entry *e = s.disk(x)) {
            EXPECT_LE(e->last_part, 2) << x;
            EXPECT_TRUE(disk_is_available(e)) << x;
        }
}

// A pool that stays is no deletion: first its mount will not go (a file system mounted inside it keeps it
// busy, and no process holds it for fuser to end), then its array will not stop (a mapping holds it open).
// kvutil names what is left and fails; once nothing holds it, the deletion goes through.
TEST_F(PoolMaintenanceVm, PoolThatStaysIsNotReportedDeleted) {
    build_pool("vmhold", 1, {d[0], d[1]}, false);
    ASSERT_EQ(m.error, "");
    const std::string md = kname("/dev/md/vmhold-0");
    ASSERT_EQ(md.rfind("md", 0), 0u);
    ASSERT_EQ(run("mkdir -p /vmhold/inner && mount -t tmpfs none /vmhold/inner").status, 0);
    Result r = run(kvutil() + " pool delete vmhold 2>&1");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(
        r.out.find("pool vmhold is still mounted at /vmhold; its array " + md + " could not be stopped"),
        std::string::npos)
        << r.out;
    EXPECT_TRUE(exists("/vmhold/data")) << "the pool's data is still there";
    EXPECT_TRUE(exists("/sys/block/" + md));

    ASSERT_EQ(run("umount /vmhold/inner && umount /vmhold").status, 0);
    const std::string sectors = trim(slurp("/sys/block/" + md + "/size"));
    ASSERT_EQ(
        run("/sbin/dmsetup create vmhold-hold --table '0 " + sectors + " linear /dev/" + md + " 0'").status,
        0);
    r = run(kvutil() + " pool delete vmhold 2>&1");
    run("/sbin/dmsetup remove vmhold-hold");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("its array " + md + " could not be stopped"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("still mounted"), std::string::npos) << r.out;
    EXPECT_TRUE(exists("/sys/block/" + d[0] + "/" + d[0] + "3")) << "a member of an array that runs stays";

    // The file system was wiped before the array would not stop: what is left goes by hand.
    step("/sbin/mdadm -S /dev/" + md + " && /sbin/mdadm --zero-superblock" + members({d[0], d[1]}) + " && " +
         settle);
    for (const std::string &x : {d[0], d[1]})
        step("/sbin/sgdisk -d 3 /dev/" + x + " >/dev/null; /usr/bin/partx -d --nr 3 /dev/" + x + "; " +
             settle);
    EXPECT_FALSE(exists("/sys/block/" + md));
}

TEST_F(PoolMaintenanceVm, ExportedPoolIsTakenUpUnderAnotherHostId) {
    build_pool("vmexp", 1, {d[0], d[1]}, false);
    ASSERT_EQ(m.error, "");
    const std::string data = sha("/vmexp/data");
    const std::string md = kname("/dev/md/vmexp-0");
    ASSERT_EQ(md.rfind("md", 0), 0u);
    {
        Scan s;
        ASSERT_EQ(s.rc, 0);
        pool_entry *p = s.pool("vmexp");
        ASSERT_NE(p, nullptr) << testing::PrintToString(names(s.vol->pools));
        EXPECT_EQ(export_pool(p), 0);
    }
    EXPECT_FALSE(exists("/sys/block/" + md)) << "the array still runs";
    EXPECT_FALSE(exists("/vmexp"));
    EXPECT_FALSE(has_line("/etc/fstab", "LABEL=" + std::string(host_hex) + ":vmexp "));
    for (const std::string &x : {d[0], d[1]}) {
        Result e = run("/sbin/mdadm --examine /dev/" + x + "3");
        EXPECT_NE(e.out.find("Name : 00000000:vmexp-0"), std::string::npos) << e.out;
    }

    // Another machine: its own host id, and the arrays assembled as at its boot.
    ASSERT_EQ(::sethostid(other_host_id), 0);
    Result a = run("/sbin/mdadm --assemble --scan && " + settle);
    std::string dev;
    for (const std::string &l : lines_of(run("ls -1 /dev/md").out))
        if (l.find("vmexp-0") != std::string::npos)
            dev = "/dev/md/" + l;
    ASSERT_FALSE(dev.empty()) << "the exported array was not assembled: " << a.out
                              << run("cat /proc/mdstat").out;
    EXPECT_EQ(blkid_value("LABEL", dev), "00000000:vmexp");
    {
        Scan s;
        ASSERT_EQ(s.rc, 0);
        raid_entry *r = s.raid("vmexp-0");
        ASSERT_NE(r, nullptr) << testing::PrintToString(names(s.vol->raids));
        EXPECT_EQ(r->host_id, 0u);
        EXPECT_EQ(std::string(r->dev_name), kname(dev));
        EXPECT_EQ(r->state, static_cast<uint32_t>(KV_STATE_HEALTHY));
        pool_entry *p = s.pool("vmexp");
        ASSERT_NE(p, nullptr) << testing::PrintToString(names(s.vol->pools));
        EXPECT_EQ(p->host_id, 0u);
        EXPECT_TRUE(p->flags & POOL_MD);
        EXPECT_EQ(p->fs_type, static_cast<uint32_t>(KV_FS_BTRFS));
        EXPECT_EQ(trim(run("/sbin/btrfs filesystem show 00000000:vmexp | grep -c 'devid'").out), "1");
    }
    step("mkdir -p /mnt/vmexp && mount LABEL=00000000:vmexp /mnt/vmexp");
    ASSERT_EQ(m.error, "");
    EXPECT_EQ(sha("/mnt/vmexp/data"), data);
    run("umount /mnt/vmexp");
    const std::string imported = kname(dev);

    // The new owner deletes it: a pool that is not mounted and carries host id 0.
    {
        Scan s;
        ASSERT_EQ(s.rc, 0);
        pool_entry *p = s.pool("vmexp");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(delete_pool(p), 0);
    }
    EXPECT_FALSE(exists("/sys/block/" + imported)) << imported << " still runs";
    for (const std::string &x : {d[0], d[1]})
        EXPECT_FALSE(exists("/sys/block/" + x + "/" + x + "3")) << x << "3 is still there";
    ASSERT_EQ(::sethostid(host_id_long), 0);
}

TEST_F(PoolMaintenanceVm, ReplacementDiskIsRebuiltIntoTheDegradedPool) {
    // Only the blank disk is left without partitions: every other one is in the root array.
    build_pool("vmrep", 5, {d[0], d[1], d[2]}, false);
    ASSERT_EQ(m.error, "");
    const std::string data = sha("/vmrep/data");
    const std::string md = kname("/dev/md/vmrep-0");
    // The member on disk 2 dies: failed, removed and gone for good.
    const std::string lost = "/dev/" + d[2] + "3";
    step("/sbin/mdadm /dev/" + md + " --fail " + lost + " && /sbin/mdadm /dev/" + md + " --remove " + lost);
    step("/sbin/mdadm --zero-superblock " + lost + " && " + settle);
    ASSERT_EQ(m.error, "");
    ASSERT_EQ(md_attr(md, "degraded"), "1");
    {
        Scan s;
        ASSERT_EQ(s.rc, 0);
        pool_entry *p = s.pool("vmrep");
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->state, static_cast<uint32_t>(KV_STATE_DEGRADED));
        EXPECT_EQ(get_required_repair_size(p), static_cast<uint64_t>(s.raid("vmrep-0")->member_size));
        errno = 0;
        EXPECT_EQ(repair_pool(s.vol, "vmrep", d[4].c_str()), 0) << std::strerror(errno);
    }
    // The replacement got the appliance's layout: root array member, swap partition, data member.
    const std::string sys = "/sys/block/" + d[4] + "/" + d[4];
    EXPECT_TRUE(exists("/sys/block/md0/md/dev-" + d[4] + "1"));
    EXPECT_EQ(trim(slurp(sys + "2/size")), "1048576");
    ASSERT_TRUE(exists("/sys/block/" + md + "/md/dev-" + d[4] + "3"))
        << words("ls /sys/block/" + md + "/md") << run("cat /proc/mdstat").out;
    EXPECT_EQ(trim(slurp(sys + "3/start")), "9437248");

    // The rebuild runs in the kernel; kvutil follows it until the pool is idle.
    const char *build = std::getenv("KV_BUILD");
    Result w =
        run("timeout 600 " + std::string(build ? build : ".") + "/tools/kvutil/kvutil pool wait vmrep");
    EXPECT_EQ(w.status, 0) << w.out;
    ASSERT_TRUE(wait_in_sync(md, 60)) << run("cat /proc/mdstat").out;
    EXPECT_EQ(md_detail("/dev/" + md, "MD_DEVICES"), "3");
    EXPECT_EQ(trim(run("/sbin/mdadm --detail /dev/" + md + " | grep -c 'active sync'").out), "3");
    Scan s;
    ASSERT_EQ(s.rc, 0);
    pool_entry *p = s.pool("vmrep");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->state, static_cast<uint32_t>(KV_STATE_HEALTHY));
    EXPECT_EQ(p->sync_action, static_cast<uint32_t>(KV_SYNC_IDLE));
    EXPECT_TRUE(contains(names(s.raid("vmrep-0")->disks), d[4]));
    EXPECT_EQ(get_required_repair_size(p), 0u);
    EXPECT_EQ(sha("/vmrep/data"), data);
    EXPECT_EQ(run("/sbin/btrfs scrub start -B /vmrep").status, 0);
    // The swap array now takes in the replacement's swap partition too.
    EXPECT_TRUE(exists("/sys/block/md1/md/dev-" + d[4] + "2")) << words("ls /sys/block/md1/md");
    EXPECT_TRUE(has_line("/proc/swaps", "/dev/md1 ")) << slurp("/proc/swaps");
}

TEST_F(PoolMaintenanceVm, MemberLeftOutsideItsArrayIsReAdded) {
    const std::string md = kname("/dev/md/vmrep-0");
    if (md.empty() || md_attr(md, "degraded") != "0")
        GTEST_SKIP() << "needs the healthy vmrep pool of the replacement test";
    const std::string stray = "/dev/" + d[1] + "3";
    step("/sbin/mdadm /dev/" + md + " --fail " + stray + " && /sbin/mdadm /dev/" + md + " --remove " + stray +
         " && " + settle);
    ASSERT_EQ(m.error, "");
    ASSERT_EQ(blkid_value("TYPE", stray), "linux_raid_member");
    {
        Scan s;
        ASSERT_EQ(s.rc, 0);
        errno = 0;
        EXPECT_EQ(repair_pool(s.vol, nullptr, nullptr), 0);
        EXPECT_EQ(errno, 0);
    }
    EXPECT_TRUE(exists("/sys/block/" + md + "/md/dev-" + d[1] + "3")) << run("cat /proc/mdstat").out;
    ASSERT_TRUE(wait_in_sync(md, 600)) << run("cat /proc/mdstat").out;
    Scan s;
    ASSERT_EQ(s.rc, 0);
    ASSERT_NE(s.pool("vmrep"), nullptr);
    EXPECT_EQ(s.pool("vmrep")->state, static_cast<uint32_t>(KV_STATE_HEALTHY));
    EXPECT_TRUE(contains(names(s.raid("vmrep-0")->disks), d[1]));
}

// The hot spare goes first, even with a free disk in the pool's chassis: the disk that was in the root and
// swap arrays is formatted and marked as the global hot spare, a member of the repaired pool dies, and the
// repair, told of no disk, rebuilds onto the spare rather than onto the free disk 3.
TEST_F(PoolMaintenanceVm, HotSpareIsTakenBeforeAFreeDisk) {
    const std::string md = kname("/dev/md/vmrep-0");
    if (md.empty() || md_attr(md, "degraded") != "0")
        GTEST_SKIP() << "needs the healthy vmrep pool of the replacement tests";
    const std::string data = sha("/vmrep/data");
    {
        Scan s;
        ASSERT_EQ(s.rc, 0);
        disk_entry *spare = s.disk(d[2]);
        ASSERT_NE(spare, nullptr);
        errno = 0;
        ASSERT_EQ(make_hot_spare(spare), 0) << std::strerror(errno);
        EXPECT_TRUE(spare->flags & DISK_GLOBAL_SPARE);
    }
    EXPECT_FALSE(exists("/sys/block/md0/md/dev-" + d[2] + "1")) << "formatted: out of the root array";
    EXPECT_FALSE(exists("/sys/block/md1/md/dev-" + d[2] + "2")) << "and out of the swap array";
    {
        Scan s;
        ASSERT_EQ(s.rc, 0);
        ASSERT_NE(s.disk(d[2]), nullptr);
        EXPECT_TRUE(s.disk(d[2])->flags & DISK_GLOBAL_SPARE)
            << "the mark on the disk is read back; last_part " << s.disk(d[2])->last_part << "\n"
            << run("ls /sys/block/" + d[2] + "; /sbin/blkid -p /dev/" + d[2] + "; /sbin/blkid /dev/" + d[2] +
                   "; od -A d -t x1 -j 440 -N 24 /dev/" + d[2] + "; grep " + d[2] + " /run/blkid/blkid.tab")
                   .out;
    }
    // The member on the replacement disk of the first test dies.
    const std::string lost = "/dev/" + d[4] + "3";
    step("/sbin/mdadm /dev/" + md + " --fail " + lost + " && /sbin/mdadm /dev/" + md + " --remove " + lost);
    step("/sbin/mdadm --zero-superblock " + lost + " && " + settle);
    ASSERT_EQ(m.error, "");
    {
        Scan s;
        ASSERT_EQ(s.rc, 0);
        errno = 0;
        EXPECT_EQ(repair_pool(s.vol, "vmrep", nullptr), 0) << std::strerror(errno);
    }
    ASSERT_TRUE(exists("/sys/block/" + md + "/md/dev-" + d[2] + "3"))
        << words("ls /sys/block/" + md + "/md") << run("cat /proc/mdstat").out;
    EXPECT_FALSE(exists("/sys/block/" + md + "/md/dev-" + d[3] + "3")) << "the free disk stays free";
    EXPECT_TRUE(exists("/sys/block/md0/md/dev-" + d[2] + "1")) << "the spare is back in the root array";
    ASSERT_TRUE(wait_in_sync(md, 600)) << run("cat /proc/mdstat").out;
    Scan s;
    ASSERT_EQ(s.rc, 0);
    pool_entry *p = s.pool("vmrep");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->state, static_cast<uint32_t>(KV_STATE_HEALTHY));
    EXPECT_TRUE(contains(names(s.raid("vmrep-0")->disks), d[2]));
    ASSERT_NE(s.disk(d[2]), nullptr);
    EXPECT_FALSE(s.disk(d[2])->flags & DISK_GLOBAL_SPARE) << "a member now, no longer the spare";
    EXPECT_EQ(sha("/vmrep/data"), data);
}

std::string kvutil() {
    const char *build = std::getenv("KV_BUILD");
    return std::string(build ? build : ".") + "/tools/kvutil/kvutil";
}

// The root array recovers onto a member of disk 3, slowly (its own speed limit), while a member of the pool
// is lost for good: the replacement named is rebuilt onto, the root array's recovery needing no room on it.
TEST_F(PoolMaintenanceVm, NamedDiskIsUsedWhileTheRootArrayRecovers) {
    const std::string md = kname("/dev/md/vmrep-0");
    if (md.empty() || md_attr(md, "degraded") != "0")
        GTEST_SKIP() << "needs the healthy vmrep pool of the replacement tests";
    // The root array first finishes the recovery of the spare test: md refuses to let a member go meanwhile.
    const std::string root_member = "/dev/" + d[3] + "1";
    run("/sbin/mdadm --wait /dev/md0");
    step("/sbin/mdadm /dev/md0 --fail " + root_member + " && for i in 1 2 3 4 5 6 7 8 9 10; do /sbin/mdadm " +
         "/dev/md0 --remove " + root_member + " && break; sleep 1; done; /sbin/mdadm --zero-superblock " +
         root_member + " && " + settle);
    step("echo 1000 >/sys/block/md0/md/sync_speed_max && /sbin/mdadm /dev/md0 -a " + root_member);
    const std::string lost = "/dev/" + d[1] + "3";
    step("/sbin/mdadm /dev/" + md + " --fail " + lost + " && /sbin/mdadm /dev/" + md + " --remove " + lost);
    step("/sbin/mdadm --zero-superblock " + lost + " && " + settle);
    ASSERT_EQ(m.error, "");
    ASSERT_EQ(md_attr("md0", "sync_action"), "recover") << run("cat /proc/mdstat").out;

    Result r = run(kvutil() + " pool repair vmrep --disk " + d[4] + " 2>&1");
    run("echo system >/sys/block/md0/md/sync_speed_max");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("follow it with kvutil pool wait vmrep"), std::string::npos) << r.out;
    ASSERT_TRUE(exists("/sys/block/" + md + "/md/dev-" + d[4] + "3"))
        << words("ls /sys/block/" + md + "/md") << run("cat /proc/mdstat").out;
    EXPECT_FALSE(exists("/sys/block/md0/md/dev-" + d[4] + "3")) << "the root array gets no data partition";

    ASSERT_TRUE(wait_in_sync(md, 900)) << run("cat /proc/mdstat").out;
    Scan s;
    ASSERT_EQ(s.rc, 0);
    ASSERT_NE(s.pool("vmrep"), nullptr);
    EXPECT_EQ(s.pool("vmrep")->state, static_cast<uint32_t>(KV_STATE_HEALTHY));
    EXPECT_TRUE(contains(names(s.raid("vmrep-0")->disks), d[4]));
}

// A member is failed and removed but keeps its superblock; the administrator names another disk. That disk
// is rebuilt onto, and the removed member is not taken back.
TEST_F(PoolMaintenanceVm, NamedDiskIsUsedRatherThanTheRemovedMember) {
    const std::string md = kname("/dev/md/vmrep-0");
    if (md.empty() || md_attr(md, "degraded") != "0" || !exists("/sys/block/" + md + "/md/dev-" + d[0] + "3"))
        GTEST_SKIP() << "needs the healthy vmrep pool of the named-disk test";
    const std::string removed = "/dev/" + d[0] + "3";
    step("/sbin/mdadm /dev/" + md + " --fail " + removed + " && /sbin/mdadm /dev/" + md + " --remove " +
         removed + " && " + settle);
    ASSERT_EQ(m.error, "");
    ASSERT_EQ(blkid_value("TYPE", removed), "linux_raid_member");

    Result r = run(kvutil() + " pool repair vmrep --disk " + d[1] + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(exists("/sys/block/" + md + "/md/dev-" + d[1] + "3"))
        << words("ls /sys/block/" + md + "/md") << run("cat /proc/mdstat").out;
    EXPECT_FALSE(exists("/sys/block/" + md + "/md/dev-" + d[0] + "3")) << "the removed member stays out";
    ASSERT_TRUE(wait_in_sync(md, 900)) << run("cat /proc/mdstat").out;
    EXPECT_EQ(md_detail("/dev/" + md, "MD_DEVICES"), "3");
}

} // namespace
