// SPDX-License-Identifier: LGPL-2.1-or-later
// In the appliance VM: create_pool on real disks, md, dm-crypt and btrfs, for every level, then checked
// against what the kernel and the tools report (mdadm --detail, /proc/mdstat, btrfs filesystem show and df,
// /etc/fstab, the data-profile attribute) and against a volume_scan of the result, field by field.
//
// The machine: bay 0 starts as the appliance's first disk (the root array md0 and the swap array md1 over its
// partitions 1 and 2); every other disk starts blank and is laid out by pool creation itself, which joins it
// to md0 (and its swap partition to the swap array). Bays 5 to 7 are solid state (the runner's --ssd). A SCSI
// disk of 4096-byte logical sectors (--large-sector-disk) is partitioned last.
//
// Each pool is taken apart again by hand (not by the library's deletion) before the next one is made, so that
// a fault of deletion cannot hide one of creation. The host id carries its top bit, so labels and home hosts
// must be the 32-bit value in eight digits.
//
// The library's functions are referenced weakly: while one of them is not built yet, the tests skip.
#include "kavari.h"
#include "scenario.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#pragma weak volume_scan
#pragma weak free_volume
#pragma weak create_pool
#pragma weak prepare_disk
#pragma weak sync_md_root
#pragma weak auto_expand

namespace {

using vmscenario::dir_set;
using vmscenario::kname;
using vmscenario::named;
using vmscenario::run;
using vmscenario::settle;
using vmscenario::slurp;
using vmscenario::trim;

long long num(const std::string &path) {
    return std::atoll(trim(slurp(path)).c_str());
}

// The value of "Key : value" in mdadm --detail output.
std::string detail_field(const std::string &detail, const std::string &key) {
    std::istringstream in(detail);
    for (std::string l; std::getline(in, l);) {
        size_t c = l.find(" : ");
        if (c != std::string::npos && trim(l.substr(0, c)) == key)
            return trim(l.substr(c + 3));
    }
    return {};
}

std::string xattr(const std::string &path) {
    char buf[32] = "";
    ssize_t n = ::getxattr(path.c_str(), "user.btrfs.dprofile", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

template <typename T>
size_t count(T **list) {
    size_t n = 0;
    while (list && list[n])
        ++n;
    return n;
}

// ------------------------------------------------------------------------------------------------------------
// The machine

constexpr uint32_t vm_host_id = 0x8b560a01; // top bit set

struct Machine {
    std::vector<std::string> disks; // bay order
    std::set<size_t> ssd;
    std::string host; // eight hex digits
    std::string fstab, crypttab;
    std::string error;
};

Machine &machine() {
    static Machine m;
    return m;
}

bool step(const std::string &cmd) {
    return vmscenario::setup_step(machine().error, cmd);
}

// md resyncs of the system arrays copy gigabytes into the sparse disk images: held to a trickle between
// pools.
void throttle() {
    run("echo 1000 >/proc/sys/dev/raid/speed_limit_min; echo 1000 >/proc/sys/dev/raid/speed_limit_max");
}

void build_machine() {
    Machine &m = machine();
    std::istringstream in(std::getenv("KV_DISKS") ? std::getenv("KV_DISKS") : "");
    for (std::string d; in >> d;)
        m.disks.push_back(d);
    std::istringstream ssd(std::getenv("KV_SSD_BAYS") ? std::getenv("KV_SSD_BAYS") : "");
    for (size_t b; ssd >> b;)
        m.ssd.insert(b);
    if (m.disks.size() < 8 || m.ssd != std::set<size_t>{5, 6, 7}) {
        m.error = "the VM needs 8 disks with bays 5, 6 and 7 solid state (run-vm --disks 8 --ssd 5,6,7)";
        return;
    }
    if (::sethostid(static_cast<long>(static_cast<int32_t>(vm_host_id))) != 0) {
        m.error = "sethostid failed";
        return;
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(::gethostid()));
    m.host = hex;
    // The appliance's init system and its spin-down scheduler, as far as pool work asks them: the guest runs
    // neither, and "systemctl stop dev-md1.swap" failing would keep every disk in the swap array.
    if (kname("/proc/1/exe") != "systemd") {
        std::ofstream("/tmp/systemctl") << "#!/bin/sh\n"
                                           "case \"$1 $2\" in\n"
                                           "\"stop dev-md1.swap\") swapoff /dev/md1 2>/dev/null ;;\n"
                                           "\"start dev-md1.swap\") swapon /dev/md1 2>/dev/null ;;\n"
                                           "esac\nexit 0\n";
        step("chmod 755 /tmp/systemctl && mount --bind /tmp/systemctl /usr/bin/systemctl");
    }
    if (::access("/usr/bin/spindown_schedule", X_OK) != 0)
        step("printf '#!/bin/sh\\nexit 0\\n' >/usr/bin/spindown_schedule && chmod 755 "
             "/usr/bin/spindown_schedule");
    step("modprobe loop");
    // The library's log, for reading a failure: the guest runs no syslog daemon of its own.
    if (::access("/dev/log", F_OK) != 0 && std::getenv("KV_OUT"))
        step("busybox syslogd -S -O " + std::string(std::getenv("KV_OUT")) + "/syslog.txt");
    m.fstab = slurp("/etc/fstab");
    m.crypttab = slurp("/etc/crypttab");
    throttle();

    // The first disk of an appliance: root and swap arrays of one member each.
    const std::string &d0 = m.disks[0];
    step("/sbin/sgdisk -g -a 1 -n 1:64:8388671 -t1:fd00 -n 2:8388672:9437247 -t2:fd00 /dev/" + d0);
    step(settle);
    step("/sbin/mdadm -q -C -f -R --homehost=" + m.host + " /dev/md0 --metadata=1.2 -l1 -n1 /dev/" + d0 +
         "1");
    step("/sbin/mdadm -q -C -f -R --homehost=" + m.host + " /dev/md1 --metadata=1.2 -l1 -n1 /dev/" + d0 +
         "2");
    step(settle);
    step("/sbin/mkswap -L swap -f /dev/md1");
}

struct Scan {
    volume *vol = nullptr;
    int rc = -1;
    Scan() { rc = volume_scan(&vol, 0); }
    ~Scan() { free_volume(vol); }
    Scan(const Scan &) = delete;
    Scan &operator=(const Scan &) = delete;
};

// What one pool should be.
struct Want {
    std::string name;
    unsigned int level;
    std::vector<size_t> bays;
    uint32_t flags = 0;
    // Bays of each array, in array order (the disks sorted as pool creation sorts them).
    std::vector<std::vector<size_t>> arrays;
    std::vector<size_t> spares;
    const char *md_level;     // "raid5" ...
    const char *data_profile; // btrfs fi df: "single", "RAID0"
    bool tiered = false;
};

std::string part3(size_t bay) {
    return machine().disks[bay] + "3";
}

// Takes the pool apart by hand: unmounted, containers closed, arrays stopped, data partitions gone, fstab and
// crypttab as they were; spares unmarked.
void take_apart(const Want &w) {
    const Machine &m = machine();
    run("umount /" + w.name);
    for (size_t i = 0; i < w.arrays.size(); ++i) {
        const std::string a = w.name + "-" + std::to_string(i);
        run("/sbin/cryptsetup close " + a);
        run("/sbin/mdadm --stop /dev/md/" + a);
    }
    run(settle);
    for (size_t b : w.bays) {
        const std::string &d = m.disks[b];
        run("/sbin/mdadm --zero-superblock /dev/" + d + "3; /sbin/wipefs -a -q /dev/" + d + "3");
        // The kernel first (udev's probe after the wipe can hold the partition a moment), then the table.
        run("for i in 1 2 3 4 5 6 7 8 9 10; do delpart /dev/" + d +
            " 3 && break; /sbin/udevadm settle; sleep 0.3; "
            "done; /sbin/sgdisk -d 3 /dev/" +
            d);
        EXPECT_NE(::access(("/sys/block/" + d + "/" + d + "3").c_str(), F_OK), 0) << d << "3 is still there";
    }
    for (size_t b : w.spares) {
        vmscenario::Result wipe =
            run("dd if=/dev/zero of=/dev/" + m.disks[b] + " bs=1M count=1 conv=fsync status=none");
        EXPECT_EQ(wipe.status, 0) << wipe.out;
    }
    std::ofstream("/etc/fstab") << m.fstab;
    std::ofstream("/etc/crypttab") << m.crypttab;
    ::rmdir(("/" + w.name).c_str());
    run(settle);
}

class PoolCreateVm : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { build_machine(); }
    void SetUp() override {
        if (!volume_scan || !free_volume || !create_pool)
            GTEST_SKIP() << "create_pool or volume_scan is not built yet";
        ASSERT_EQ(machine().error, "") << "building the machine failed";
    }
    const Machine &m = machine();

    // Creates the pool from a fresh scan's records of its bays; returns create_pool's result.
    int create(const Want &w, pool_key *key = nullptr) {
        Scan s;
        EXPECT_EQ(s.rc, 0);
        if (!s.vol)
            return -100;
        std::vector<disk_entry *> disks;
        for (size_t b : w.bays) {
            disk_entry *d = named(s.vol->disks, m.disks[b]);
            EXPECT_NE(d, nullptr) << m.disks[b];
            if (!d)
                return -100;
            EXPECT_TRUE(disk_is_available(d))
                << d->name << " flags " << std::hex << d->flags << std::dec << " in " << count(d->pools)
                << " pools (first " << (d->pools && d->pools[0] ? d->pools[0]->name : "-")
                << "), start: " << run("od -A d -c -N 512 /dev/" + std::string(d->name) + " | tail -4").out;
            disks.push_back(d);
        }
        disks.push_back(nullptr);
        pool_entry p{};
        std::snprintf(p.name, sizeof p.name, "%s", w.name.c_str());
        p.level = w.level;
        p.flags = w.flags;
        p.key = key;
        p.disks = disks.data();
        p.vol = s.vol;
        p.balance_pct = -1;
        int rc = create_pool(&p);
        throttle();
        EXPECT_EQ(p.raids, nullptr) << "the array list is emptied";
        EXPECT_STREQ(p.mount, ("/" + w.name).c_str());
        return rc;
    }

    // The arrays, the file system, the fstab line and the attribute, then the scan of it all.
    void check(const Want &w) {
        const bool crypt = w.flags & POOL_CRYPT;
        std::vector<std::string> devices; // kernel names of the file system's devices
        for (size_t i = 0; i < w.arrays.size(); ++i) {
            const std::string a = w.name + "-" + std::to_string(i);
            SCOPED_TRACE(a);
            const std::string md = kname("/dev/md/" + a);
            ASSERT_FALSE(md.empty()) << "/dev/md/" << a << " is missing";
            vmscenario::Result detail = run("/sbin/mdadm --detail /dev/md/" + a);
            ASSERT_EQ(detail.status, 0) << detail.out;
            EXPECT_EQ(detail_field(detail.out, "Raid Level"), w.md_level);
            EXPECT_EQ(detail_field(detail.out, "Raid Devices"), std::to_string(w.arrays[i].size()));
            EXPECT_EQ(detail_field(detail.out, "Name").substr(0, m.host.size() + 1 + a.size()),
                      m.host + ":" + a);
            EXPECT_EQ(detail_field(detail.out, "State").find("degraded"), std::string::npos) << detail.out;
            if (std::string(w.md_level) != "raid1") {
                EXPECT_EQ(detail_field(detail.out, "Chunk Size"), "64K");
            }
            std::set<std::string> members;
            for (size_t b : w.arrays[i])
                members.insert(part3(b));
            EXPECT_EQ(dir_set("/sys/block/" + md + "/slaves"), members);
            EXPECT_NE(slurp("/proc/mdstat").find(md + " : active " + w.md_level + " "), std::string::npos)
                << slurp("/proc/mdstat");
            if (crypt) {
                const std::string dm = kname("/dev/mapper/" + a);
                ASSERT_FALSE(dm.empty()) << "/dev/mapper/" << a << " is missing";
                EXPECT_EQ(dir_set("/sys/block/" + dm + "/slaves"), std::set<std::string>{md});
                EXPECT_NE(slurp("/etc/crypttab").find(a + " /dev/md/" + a + " search\n"), std::string::npos);
                devices.push_back(dm);
            } else {
                devices.push_back(md);
            }
        }

        // The file system over exactly those devices, labelled HOST:NAME and mounted at /NAME.
        const std::string label = m.host + ":" + w.name;
        vmscenario::Result show = run("/bin/btrfs filesystem show /" + w.name);
        ASSERT_EQ(show.status, 0) << show.out;
        EXPECT_NE(show.out.find("Label: '" + label + "'"), std::string::npos) << show.out;
        EXPECT_NE(show.out.find("Total devices " + std::to_string(devices.size()) + " "), std::string::npos)
            << show.out;
        std::vector<std::string> shown;
        std::istringstream in(show.out);
        for (std::string l; std::getline(in, l);)
            if (size_t at = l.find(" path "); at != std::string::npos)
                shown.push_back(kname(trim(l.substr(at + 6))));
        std::sort(shown.begin(), shown.end());
        std::vector<std::string> sorted = devices;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(shown, sorted) << show.out;
        vmscenario::Result df = run("/bin/btrfs filesystem df /" + w.name);
        EXPECT_NE(df.out.find(std::string("Data, ") + w.data_profile + ":"), std::string::npos) << df.out;
        if (w.tiered) {
            EXPECT_NE(df.out.find("Metadata, single:"), std::string::npos) << df.out;
        }
        EXPECT_NE(slurp("/proc/mounts").find(" /" + w.name + " btrfs "), std::string::npos);
        EXPECT_EQ(xattr("/" + w.name), (w.flags & POOL_STRIPED) ? "0" : "JBOD");

        const std::string fstab = slurp("/etc/fstab");
        if (w.flags & POOL_NO_FSTAB) {
            EXPECT_EQ(fstab, m.fstab);
        } else {
            std::string opts = "defaults";
            if (!(w.flags & POOL_DATASUM))
                opts += ",nodatasum";
            if (crypt)
                opts += ",comment=systemd.device-timeout=10m";
            EXPECT_EQ(fstab, m.fstab + "LABEL=" + label + " /" + w.name + " btrfs " + opts + " 0 0\n");
        }

        // Every disk of the pool is in the root array; those of the main unit have their swap partition.
        for (size_t b : w.bays) {
            if (std::count(w.spares.begin(), w.spares.end(), b))
                continue;
            const std::string &d = m.disks[b];
            EXPECT_EQ(num("/sys/block/" + d + "/" + d + "1/start"), 64) << d;
            EXPECT_EQ(num("/sys/block/" + d + "/" + d + "1/size"), 8388608) << d;
            EXPECT_EQ(num("/sys/block/" + d + "/" + d + "2/start"), 8388672) << d;
            EXPECT_EQ(num("/sys/block/" + d + "/" + d + "2/size"), 1048576) << d;
            EXPECT_EQ(dir_set("/sys/block/md0/slaves").count(d + "1"), 1u)
                << d << " is not in the root array";
        }
        // The root array's member count follows its members, unless the kernel refused the change because
        // the array is still copying onto an earlier new member.
        // (Pool creation's own call may have met such a recovery: once the array is idle, the call sets it.)
        const std::string action = trim(slurp("/sys/block/md0/md/sync_action"));
        const long long members = static_cast<long long>(count_prefix(dir_set("/sys/block/md0/md"), "dev-"));
        if (action == "idle") {
            sync_md_root();
            EXPECT_EQ(num("/sys/block/md0/md/raid_disks"), members);
        } else {
            EXPECT_LE(num("/sys/block/md0/md/raid_disks"), members) << action;
            EXPECT_GE(num("/sys/block/md0/md/raid_disks"), 2) << action;
        }

        // The scan sees it as made.
        Scan s;
        ASSERT_EQ(s.rc, 0);
        pool_entry *p = named(s.vol->pools, w.name);
        ASSERT_NE(p, nullptr) << "volume_scan does not report pool " << w.name;
        EXPECT_EQ(p->level, w.level) << raid_type_to_str(p->level);
        EXPECT_EQ(p->state, w.level == KV_LEVEL_0 ? KV_STATE_NOREDUND : KV_STATE_HEALTHY);
        EXPECT_EQ(p->host_id, vm_host_id);
        EXPECT_STREQ(p->mount, ("/" + w.name).c_str());
        EXPECT_EQ(p->fs_type, KV_FS_BTRFS);
        EXPECT_EQ(!!(p->flags & POOL_CRYPT), crypt);
        EXPECT_EQ(!!(p->flags & POOL_STRIPED), !!(w.flags & POOL_STRIPED));
        EXPECT_EQ(!!(p->flags & POOL_TIERED), w.tiered);
        ASSERT_EQ(count(p->raids), w.arrays.size());
        for (size_t i = 0; i < w.arrays.size(); ++i) {
            const std::string a = w.name + "-" + std::to_string(i);
            raid_entry *r = named(p->raids, a);
            ASSERT_NE(r, nullptr) << a;
            EXPECT_EQ(r->host_id, vm_host_id);
            EXPECT_EQ(r->raid_disks, static_cast<int32_t>(w.arrays[i].size()));
            std::set<std::string> want, got;
            for (size_t b : w.arrays[i])
                want.insert(m.disks[b]);
            for (disk_entry **d = r->disks; d && *d; ++d)
                got.insert((*d)->name);
            EXPECT_EQ(got, want) << a;
            EXPECT_EQ(r->disk_type > KV_DISK_SAS_15K, w.tiered && i == 0) << a << " type " << r->disk_type;
        }
        for (size_t b : w.spares) {
            disk_entry *d = named(s.vol->disks, m.disks[b]);
            ASSERT_NE(d, nullptr);
            if (!(d->flags & DISK_GLOBAL_SPARE))
                std::printf("%s\n%s\n", run("/sbin/mdadm --detail /dev/md0 /dev/md1").out.c_str(),
                            run("ls /sys/block/" + m.disks[b]).out.c_str());
            EXPECT_TRUE(d->flags & DISK_GLOBAL_SPARE) << d->name << " is not the global hot spare";
            EXPECT_EQ(d->last_part, 0);
        }
    }

    static size_t count_prefix(const std::set<std::string> &names, const std::string &prefix) {
        return static_cast<size_t>(std::count_if(names.begin(), names.end(), [&](const std::string &n) {
            return n.compare(0, prefix.size(), prefix) == 0 && n.compare(0, 8, "dev-zram") != 0;
        }));
    }
};

// Every level of one array, and the pool made without an fstab entry.
TEST_F(PoolCreateVm, EveryLevelOfOneArray) {
    const std::vector<Want> wants = {
        {"vraid0", KV_LEVEL_0, {0, 1}, 0, {{0, 1}}, {}, "raid0", "single"},
        {"vraid1", KV_LEVEL_1, {1, 2}, POOL_DATASUM, {{1, 2}}, {}, "raid1", "single"},
        {"vraid5", KV_LEVEL_5, {0, 1, 2}, 0, {{0, 1, 2}}, {}, "raid5", "single"},
        {"vraid6", KV_LEVEL_6, {0, 1, 2, 3}, 0, {{0, 1, 2, 3}}, {}, "raid6", "single"},
        {"vraid10", KV_LEVEL_10, {0, 1, 2, 3}, 0, {{0, 1, 2, 3}}, {}, "raid10", "single"},
        {"vnofstab", KV_LEVEL_1, {3, 4}, POOL_NO_FSTAB, {{3, 4}}, {}, "raid1", "single"},
    };
    for (const Want &w : wants) {
        SCOPED_TRACE(w.name);
        ASSERT_EQ(create(w), 0);
        check(w);
        take_apart(w);
    }
}

// RAID 50 over seven disks: two RAID 5 arrays of three (solid-state disks first), data striped, the seventh
// disk the global hot spare.
TEST_F(PoolCreateVm, Raid50WithHotSpare) {
    Want w{"vraid50", KV_LEVEL_50, {0, 1, 2, 3, 4, 5, 6}, 0, {{5, 6, 0}, {1, 2, 3}}, {4}, "raid5", "RAID0"};
    ASSERT_EQ(create(w), 0);
    w.flags |= POOL_STRIPED;
    check(w);
    take_apart(w);
}

TEST_F(PoolCreateVm, Raid60OverEightDisks) {
    Want w{"vraid60", KV_LEVEL_60, {0, 1, 2, 3, 4, 5, 6, 7}, 0, {{5, 6, 7, 0}, {1, 2, 3, 4}}, {},
           "raid6",   "RAID0"};
    ASSERT_EQ(create(w), 0);
    w.flags |= POOL_STRIPED;
    check(w);
    take_apart(w);
}

TEST_F(PoolCreateVm, EncryptedRaid5WithKeyFile) {
    ASSERT_TRUE(std::ofstream("/tmp/vmcrypt.key") << "kavari-vm-pool-key");
    pool_key key{"/tmp/vmcrypt.key"};
    Want w{"vcrypt", KV_LEVEL_5, {2, 3, 4}, POOL_CRYPT, {{2, 3, 4}}, {}, "raid5", "single"};
    ASSERT_EQ(create(w, &key), 0);
    check(w);
    EXPECT_EQ(trim(run("/sbin/blkid -c /dev/null -o value -s TYPE /dev/md/vcrypt-0").out), "crypto_LUKS");
    take_apart(w);
}

// Three solid-state and three rotating disks at RAID 50: one array of each kind, metadata single (and moved
// by the balance after mounting), the scan reports a tiered pool.
TEST_F(PoolCreateVm, TieredPool) {
    Want w{"vtier", KV_LEVEL_50, {2, 3, 4, 5, 6, 7}, 0, {{5, 6, 7}, {2, 3, 4}}, {}, "raid5", "RAID0"};
    w.tiered = true;
    ASSERT_EQ(create(w), 0);
    w.flags |= POOL_STRIPED;
    check(w);
    take_apart(w);
}

// The array line as first written, with a chunk size for RAID 1: Debian's mdadm refuses it, which is why pool
// creation leaves the chunk size out for levels that have none.
TEST_F(PoolCreateVm, MdadmRefusesAChunkSizeForRaid1) {
    std::string loops;
    for (int i = 0; i < 2; ++i) {
        const std::string f = "/tmp/chunk" + std::to_string(i) + ".img";
        ASSERT_EQ(run("truncate -s 64M " + f).status, 0);
        vmscenario::Result l = run("/sbin/losetup -f --show " + f);
        ASSERT_EQ(l.status, 0) << l.out;
        loops += " " + trim(l.out);
    }
    vmscenario::Result r =
        run("/sbin/mdadm -q -C -f -R --homehost=" + m.host + " vchunk -c64 -l1 -n2" + loops);
    std::printf("mdadm said (status %d): %s\n", r.status, r.out.c_str());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("specifying chunk size is forbidden for this level"), std::string::npos) << r.out;
    run("/sbin/mdadm --stop /dev/md/vchunk; /sbin/losetup -d" + loops);
}

// mkfs.btrfs of btrfs-progs 6.2 makes the data of several devices single unless told otherwise, so a pool
// whose data is striped across its arrays asks for RAID 0 data.
TEST_F(PoolCreateVm, MkfsMakesSingleDataOverSeveralDevicesUnlessAsked) {
    std::string loops;
    for (int i = 0; i < 2; ++i) {
        const std::string f = "/tmp/mkfs" + std::to_string(i) + ".img";
        ASSERT_EQ(run("truncate -s 256M " + f).status, 0);
        vmscenario::Result l = run("/sbin/losetup -f --show " + f);
        ASSERT_EQ(l.status, 0) << l.out;
        loops += " " + trim(l.out);
    }
    vmscenario::Result plain = run("mkfs.btrfs -n 32k -f -K -L probe" + loops);
    vmscenario::Result striped = run("mkfs.btrfs -n 32k -f -K -L probe -draid0" + loops);
    std::printf("without -d:\n%s\nwith -draid0:\n%s\n", plain.out.c_str(), striped.out.c_str());
    auto data_profile = [](const std::string &out) {
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);)
            if (trim(l).compare(0, 5, "Data:") == 0) {
                std::istringstream w(trim(l).substr(5));
                std::string profile;
                w >> profile;
                return profile;
            }
        return std::string();
    };
    EXPECT_EQ(data_profile(plain.out), "single");
    EXPECT_EQ(data_profile(striped.out), "RAID0");
    run("/sbin/losetup -d" + loops);
}

// A disk of 4096-byte logical sectors gets its partitions in logical sectors: the layout's 512-byte numbers
// divided by 8, rounded up.
TEST_F(PoolCreateVm, LargeSectorDiskIsPartitionedInLogicalSectors) {
    const char *serial = std::getenv("KV_LARGE_SECTOR_SERIAL");
    if (!serial || !*serial)
        GTEST_SKIP() << "no disk of large sectors (run-vm --large-sector-disk)";
    if (!prepare_disk)
        GTEST_SKIP() << "prepare_disk is not built yet";
    ASSERT_EQ(run("modprobe virtio_scsi && " + settle).status, 0);
    std::string disk;
    for (int i = 0; i < 100 && disk.empty(); ++i) {
        disk = trim(
            run("lsblk -dno NAME,SERIAL | awk '$2 == \"" + std::string(serial) + "\" { print $1 }'").out);
        if (disk.empty())
            ::usleep(100000);
    }
    ASSERT_FALSE(disk.empty()) << "the disk of large sectors did not appear";
    ASSERT_EQ(num("/sys/block/" + disk + "/queue/logical_block_size"), 4096);

    // A blank disk of the main unit, as a scan reports it: free space from the first data sector on.
    disk_entry d{};
    std::snprintf(d.name, sizeof d.name, "%s", disk.c_str());
    d.sectors = num("/sys/block/" + disk + "/size");
    d.flags = DISK_4K;
    d.free = (d.sectors - 9437248 - 48) / 8 * 8;
    const int64_t size = 2097153; // one 512-byte sector above 1 GiB: a whole logical sector more
    ASSERT_EQ(prepare_disk(&d, size), 3);
    vmscenario::Result table = run("/sbin/sgdisk -p /dev/" + disk);
    std::printf("%s\nroot array: %s\n", table.out.c_str(), run("/sbin/mdadm --detail /dev/md0").out.c_str());
    struct Part {
        int n;
        long long start, size; // 512-byte units, as the layout has them
    } const parts[] = {{1, 64, 8388608}, {2, 8388672, 1048576}, {3, 9437248, 2097160}};
    for (const Part &p : parts) {
        SCOPED_TRACE(p.n);
        const std::string sys = "/sys/block/" + disk + "/" + disk + std::to_string(p.n);
        EXPECT_EQ(num(sys + "/start"), p.start);
        EXPECT_EQ(num(sys + "/size"), p.size);
        vmscenario::Result info = run("/sbin/sgdisk -i " + std::to_string(p.n) + " /dev/" + disk);
        EXPECT_NE(info.out.find("First sector: " + std::to_string(p.start / 8) + " "), std::string::npos)
            << info.out;
        EXPECT_NE(info.out.find("Partition size: " + std::to_string(p.size / 8) + " sectors"),
                  std::string::npos)
            << info.out;
    }
    EXPECT_EQ(d.last_part, 3);
    // A member of 4 KiB sectors in the 512-byte root array is whatever the kernel made of it: taken out
    // again.
    run("echo frozen >/sys/block/md0/md/sync_action; /sbin/mdadm /dev/md0 --fail /dev/" + disk +
        "1; echo remove >/sys/block/md0/md/dev-" + disk +
        "1/state; echo idle >/sys/block/md0/md/sync_action");
    run("/sbin/sgdisk -Z /dev/" + disk + "; for n in 1 2 3; do delpart /dev/" + disk + " $n; done");
}

const char *hex_host() {
    static char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", vm_host_id);
    return hex;
}

// The last pool of the first boot stays for the second boot on the same disk images (run-vm --keep-disks).
TEST_F(PoolCreateVm, PoolKeptForTheSecondBoot) {
    Want w{"vkeep", KV_LEVEL_5, {0, 1, 2}, 0, {{0, 1, 2}}, {}, "raid5", "single"};
    ASSERT_EQ(create(w), 0);
    check(w);
    std::ofstream(std::string(std::getenv("KV_OUT") ? std::getenv("KV_OUT") : "/tmp") + "/vkeep.fstab")
        << slurp("/etc/fstab");
    run("sync");
}

// Second boot: the appliance's /etc (its host id and fstab) persists, the guest's does not, so both are put
// back from what the first boot left; then the arrays that udev assembled from the kept disks carry the pool
// again, it mounts from its fstab line and the scan reports it healthy, with the root array. Its disks grew
// between the boots, and the pool grows onto them in place.
TEST(PoolSecondBootVm, KeptPoolIsFoundAgain) {
    if (!volume_scan || !free_volume)
        GTEST_SKIP() << "volume_scan is not built yet";
    std::string first; // the first boot's results directory, shared read-only with the host root
    for (const std::string &a : testing::internal::GetArgvs())
        if (a.compare(0, 12, "--kept-from=") == 0)
            first = a.substr(12);
    if (first.empty())
        GTEST_SKIP() << "no first boot to follow (--kept-from=DIR)";
    const std::string fstab = slurp(first + "/vkeep.fstab");
    ASSERT_NE(fstab.find(" /vkeep btrfs "), std::string::npos) << "the first boot left no fstab";
    ASSERT_EQ(::sethostid(static_cast<long>(static_cast<int32_t>(vm_host_id))), 0);
    std::ofstream("/etc/fstab") << fstab;
    run(settle);
    std::printf("after boot: /proc/mdstat:\n%s\n", slurp("/proc/mdstat").c_str());
    // udev assembled the arrays before the host id was back, so under the home host it knew (the host name)
    // they are foreign: /dev/md/HOSTID:NAME. An array that waits for members that are not there (the root
    // array misses the disk of large sectors, whose driver is not loaded) is started as the appliance's boot
    // starts it.
    const std::string md = kname("/dev/md/" + std::string(hex_host()) + ":vkeep-0");
    ASSERT_FALSE(md.empty()) << "udev did not assemble vkeep-0: " << run("ls -l /dev/md/").out;
    run("for a in $(awk '/ : inactive / { print $1 }' /proc/mdstat); do /sbin/mdadm --run /dev/$a; done");
    ::mkdir("/vkeep", 0755);
    run("/bin/btrfs device scan");
    vmscenario::Result mount = run("mount /vkeep");
    ASSERT_EQ(mount.status, 0) << mount.out;

    Scan s;
    ASSERT_EQ(s.rc, 0);
    pool_entry *p = named(s.vol->pools, "vkeep");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->level, KV_LEVEL_5);
    EXPECT_EQ(p->state, KV_STATE_HEALTHY);
    EXPECT_EQ(p->host_id, vm_host_id);
    EXPECT_STREQ(p->mount, "/vkeep");
    ASSERT_EQ(count(p->raids), 1u);
    EXPECT_EQ(p->raids[0]->raid_disks, 3);
    EXPECT_EQ(count(p->raids[0]->disks), 3u);
    EXPECT_NE(named(s.vol->raids, "0"), nullptr) << "the root array is not found again";

    // Between the boots the pool's three disks grew by 1 GiB, as the virtual disks of a guest are made
    // larger (pool-two-boots); their tables still end at the old size. auto_expand grows the member
    // partitions into the new space, then the array, then the file system.
    if (!auto_expand)
        GTEST_SKIP() << "auto_expand is not built yet";
    std::vector<std::string> members;
    for (disk_entry **d = p->raids[0]->disks; d && *d; ++d)
        members.push_back((*d)->name);
    std::map<std::string, long long> size_before;
    for (const std::string &x : members) {
        disk_entry *d = named(s.vol->disks, x);
        ASSERT_NE(d, nullptr);
        ASSERT_GE(d->free, 2000000) << x << ": the disks did not grow between the boots";
        size_before[x] = num("/sys/block/" + x + "/" + x + "3/size");
    }
    ASSERT_EQ(run("head -c 8388608 /dev/urandom >/vkeep/data && sync").status, 0);
    const std::string data = run("sha256sum /vkeep/data").out;
    const long long fs_before = p->size_kib;
    const long long component_before = num("/sys/block/" + md + "/md/component_size");
    EXPECT_EQ(auto_expand(s.vol), 0);
    for (const std::string &x : members) {
        EXPECT_GT(num("/sys/block/" + x + "/" + x + "3/size"), size_before[x] + 1900000) << x;
        vmscenario::Result table = run("/sbin/sgdisk -p /dev/" + x);
        EXPECT_NE(
            table.out.find("last usable sector is " + std::to_string(num("/sys/block/" + x + "/size") - 34)),
            std::string::npos)
            << x << ": the backup table moved to the disk's new end\n"
            << table.out;
    }
    EXPECT_GT(num("/sys/block/" + md + "/md/component_size"), component_before + 900000);
    {
        Scan after;
        ASSERT_EQ(after.rc, 0);
        pool_entry *q = named(after.vol->pools, "vkeep");
        ASSERT_NE(q, nullptr);
        EXPECT_GT(q->size_kib, fs_before + 1800000)
            << "btrfs grew with the array (two data members of 1 GiB)";
    }
    EXPECT_EQ(run("sha256sum /vkeep/data").out, data);
    run("umount /vkeep");
    // The grown array resyncs its new space (after the swap array's own resync, with which it shares the
    // disks). The guest is switched off right after the scenario, and the kernel's power-off hangs on an md
    // resync that is still running, so the test waits for every array to be idle.
    run("echo 200000 >/proc/sys/dev/raid/speed_limit_min; echo 2000000 >/proc/sys/dev/raid/speed_limit_max");
    bool idle = false;
    for (int i = 0; i < 600 && !idle; ++i) {
        // An array still auto-read-only has its resync pending, not running.
        idle = run("for md in /sys/block/md*/md; do [ -d $md ] || continue; "
                   "case $(cat $md/sync_action):$(cat $md/array_state) in "
                   "idle:* | frozen:* | *:read-auto | *:inactive) ;; *) exit 1 ;; esac; done")
                   .status == 0;
        if (!idle)
            ::sleep(1);
    }
    EXPECT_TRUE(idle) << slurp("/proc/mdstat");
}

} // namespace
