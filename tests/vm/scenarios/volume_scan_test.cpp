// SPDX-License-Identifier: LGPL-2.1-or-later
// In the appliance VM: the storage picture volume_scan reports, field by field, against what the real kernel
// shows for a machine laid out the way the appliance lays out its disks. Every disk carries the root array's
// partition 1 and the swap array's partition 2; bays 0 to 2 hold a RAID 5 pool "vmdata" (btrfs, mounted at
// /vmdata with data checksums), bays 3 and 4 an encrypted RAID 1 pool "vmsafe" (LUKS, btrfs, mounted with
// nodatasum). /etc/fstab names both pools and a third, "vmgone", whose disks are absent. The arrays, the
// file-system labels and the md names carry this machine's host identifier.
//
// Expected values are read from sysfs, /proc, statfs, the btrfs ioctls and the md and blkid tools, not
// written down in advance. The later tests change the machine: the container is closed, then a RAID 5
// member is failed and then removed.
//
// The library's functions are referenced weakly: while one of them is not built yet, the tests say so and
// skip instead of the scenario failing to link.
#include "kavari.h"
#include "scenario.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#pragma weak volume_scan
#pragma weak free_volume

namespace {

using vmscenario::kname;
using vmscenario::named;
using vmscenario::names;
using vmscenario::run;
using vmscenario::settle;
using vmscenario::trim;

// ------------------------------------------------------------------------------------------------------------
// Reading the machine

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return trim(s.str());
}

long long num(const std::string &path) {
    return std::atoll(slurp(path).c_str());
}

uint64_t devnum(const std::string &sys_dev_file) {
    unsigned ma = 0, mi = 0;
    if (std::sscanf(slurp(sys_dev_file).c_str(), "%u:%u", &ma, &mi) != 2)
        return 0;
    return makedev(ma, mi);
}

std::vector<std::string> dir_entries(const std::string &path) {
    std::vector<std::string> names;
    vmscenario::Result r = run("ls -1 " + path);
    std::istringstream in(r.status == 0 ? r.out : "");
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            names.push_back(l);
    return names;
}

// A UUID in any of its text forms (with "-" or ":" between the groups) as eight 16-bit words.
std::vector<uint16_t> uuid_words(const std::string &text) {
    std::string hex;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex += c;
    std::vector<uint16_t> w(8, 0);
    if (hex.size() != 32)
        return w;
    for (int i = 0; i < 8; ++i)
        w[i] = static_cast<uint16_t>(std::stoul(hex.substr(4 * i, 4), nullptr, 16));
    return w;
}

std::vector<uint16_t> words(const uint16_t *u) {
    return std::vector<uint16_t>(u, u + 8);
}

// The md array UUID as mdadm reads it from the superblocks.
std::vector<uint16_t> md_uuid(const std::string &md) {
    vmscenario::Result r = run("/sbin/mdadm --detail --export /dev/" + md);
    size_t at = r.out.find("MD_UUID=");
    if (at == std::string::npos)
        return {};
    return uuid_words(r.out.substr(at + 8, r.out.find('\n', at) - at - 8));
}

std::string blkid_value(const std::string &tag, const std::string &dev) {
    return trim(run("/sbin/blkid -c /dev/null -o value -s " + tag + " " + dev).out);
}

// What the kernel's btrfs says about a mounted file system: space by kind, and its one device.
struct BtrfsView {
    bool ok = false;
    std::vector<uint16_t> fsid;
    long long data_total_kib = 0, data_used_kib = 0, meta_total_kib = 0, meta_used_kib = 0;
    bool data_single = true;
    unsigned long long num_devices = 0;
    std::string dev_path;
    long long dev_total = 0, dev_used = 0; // bytes
};

BtrfsView btrfs_view(const std::string &mount) {
    BtrfsView v;
    int fd = ::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return v;
    btrfs_ioctl_fs_info_args fi{};
    if (::ioctl(fd, BTRFS_IOC_FS_INFO, &fi) == 0) {
        v.num_devices = fi.num_devices;
        v.fsid.resize(8);
        for (int i = 0; i < 8; ++i)
            v.fsid[i] = static_cast<uint16_t>(fi.fsid[2 * i] << 8 | fi.fsid[2 * i + 1]);
        for (__u64 id = 1; id <= fi.max_id; ++id) {
            btrfs_ioctl_dev_info_args di{};
            di.devid = id;
            if (::ioctl(fd, BTRFS_IOC_DEV_INFO, &di) != 0)
                continue;
            v.dev_path = reinterpret_cast<const char *>(di.path);
            v.dev_total = static_cast<long long>(di.total_bytes);
            v.dev_used = static_cast<long long>(di.bytes_used);
        }
    }
    btrfs_ioctl_space_args probe{};
    if (::ioctl(fd, BTRFS_IOC_SPACE_INFO, &probe) == 0 && probe.total_spaces > 0) {
        std::vector<char> buf(sizeof(btrfs_ioctl_space_args) +
                              probe.total_spaces * sizeof(btrfs_ioctl_space_info));
        auto *sa = reinterpret_cast<btrfs_ioctl_space_args *>(buf.data());
        sa->space_slots = probe.total_spaces;
        if (::ioctl(fd, BTRFS_IOC_SPACE_INFO, sa) == 0) {
            v.ok = true;
            for (__u64 i = 0; i < sa->total_spaces; ++i) {
                const btrfs_ioctl_space_info &s = sa->spaces[i];
                if (s.flags & BTRFS_SPACE_INFO_GLOBAL_RSV)
                    continue;
                long long total = static_cast<long long>(s.total_bytes >> 10);
                long long used = static_cast<long long>(s.used_bytes >> 10);
                if (s.flags & BTRFS_BLOCK_GROUP_DATA) {
                    v.data_total_kib += total;
                    v.data_used_kib += used;
                    if (s.flags & BTRFS_BLOCK_GROUP_PROFILE_MASK)
                        v.data_single = false;
                } else if (s.flags & (BTRFS_BLOCK_GROUP_METADATA | BTRFS_BLOCK_GROUP_SYSTEM)) {
                    v.meta_total_kib += total;
                    v.meta_used_kib += used;
                }
            }
        }
    }
    ::close(fd);
    return v;
}

// One /proc/mounts entry.
struct MountEntry {
    std::string source, dir, type, options;
};

std::optional<MountEntry> mount_at(const std::string &dir) {
    std::istringstream in(slurp("/proc/mounts"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        MountEntry e;
        l >> e.source >> e.dir >> e.type >> e.options;
        if (e.dir == dir)
            return e;
    }
    return std::nullopt;
}

bool has_option(const std::string &options, const std::string &opt) {
    std::istringstream in(options);
    for (std::string o; std::getline(in, o, ',');)
        if (o == opt)
            return true;
    return false;
}

// ------------------------------------------------------------------------------------------------------------
// The machine the tests look at

constexpr long long part1_start = 64, part1_size = 8388608;      // root array member
constexpr long long part2_start = 8388672, part2_size = 1048576; // swap array member
constexpr long long data_start = 9437248;

struct Machine {
    std::vector<std::string> disks; // bay order
    uint32_t host = 0;
    std::string host_hex; // "%08lx"
    std::string md_data, md_safe, dm_safe;
    std::string error; // the first step that failed
    bool wrote_hostid = false, had_fstab = false;
    std::string fstab;
};

Machine &machine() {
    static Machine m;
    return m;
}

bool step(const std::string &cmd) {
    return vmscenario::setup_step(machine().error, cmd);
}

void build_machine() {
    Machine &m = machine();
    m.disks = vmscenario::bay_disks(5);
    if (m.disks.empty()) {
        m.error = "the VM has fewer than five disks (KV_DISKS)";
        return;
    }

    // The host identifier: the machine's own, or one given to it when it has none.
    if (::access("/etc/hostid", F_OK) != 0) {
        if (::sethostid(0x4b560a01) != 0) {
            m.error = "sethostid failed";
            return;
        }
        m.wrote_hostid = true;
    }
    m.host = static_cast<uint32_t>(::gethostid());
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(m.host));
    m.host_hex = hex;
    const std::string &h = m.host_hex;
    const std::vector<std::string> &d = m.disks;

    // The appliance's partition layout: 1 root array, 2 swap array, 3 data.
    for (size_t b = 0; b < d.size(); ++b)
        step("/sbin/sgdisk -g -a 1 -n 1:64:8388671 -t1:fd00 -n 2:8388672:9437247 -t2:fd00 -n 3:9437248:" +
             std::string(b < 3 ? "+1G" : "+1200M") + " -t3:fd00 /dev/" + d[b]);
    step(settle);

    // The root and swap arrays over every disk, named "0" and "1" under this host.
    std::string p1, p2;
    for (const std::string &x : d) {
        p1 += " /dev/" + x + "1";
        p2 += " /dev/" + x + "2";
    }
    step("/sbin/mdadm -q -C -f -R --homehost=" + h + " /dev/md0 --metadata=1.2 -l1 --assume-clean -n5" + p1);
    step("/sbin/mdadm -q -C -f -R --homehost=" + h + " /dev/md1 --metadata=1.2 -l1 --assume-clean -n5" + p2);
    step(settle);
    step("/sbin/mkswap -L swap -f /dev/md1");

    // The data arrays, created as pool construction does.
    step("/sbin/mdadm -q -C -f -R --homehost=" + h + " vmdata-0 -c64 -l5 --assume-clean -n3 /dev/" + d[0] +
         "3 /dev/" + d[1] + "3 /dev/" + d[2] + "3");
    step("/sbin/mdadm -q -C -f -R --homehost=" + h + " vmsafe-0 -l1 --assume-clean -n2 /dev/" + d[3] +
         "3 /dev/" + d[4] + "3");
    step(settle);
    step("/sbin/wipefs -a /dev/md/vmdata-0 /dev/md/vmsafe-0");

    // The encrypted array's container and mapping, with a fast key derivation.
    step("printf kavari-vm-scan-key >/tmp/vmsafe.key");
    step("/sbin/cryptsetup luksFormat --batch-mode --type luks2 --pbkdf pbkdf2 --pbkdf-force-iterations 1000 "
         "--key-file /tmp/vmsafe.key /dev/md/vmsafe-0");
    step("/sbin/cryptsetup luksOpen -d /tmp/vmsafe.key /dev/md/vmsafe-0 vmsafe-0");
    step(settle);

    step("mkfs.btrfs -n 32k -f -K -L \"" + h + ":vmdata\" /dev/md/vmdata-0");
    step("mkfs.btrfs -n 32k -f -K -L \"" + h + ":vmsafe\" /dev/mapper/vmsafe-0");
    step(settle);

    // The pools' fstab lines, and one for a pool whose disks are gone.
    if (m.error.empty()) {
        std::ifstream f("/etc/fstab");
        m.had_fstab = f.good();
        std::ostringstream s;
        s << f.rdbuf();
        m.fstab = s.str();
        std::ofstream out("/etc/fstab", std::ios::app);
        out << "LABEL=" << h << ":vmdata /vmdata btrfs defaults 0 0\n"
            << "LABEL=" << h
            << ":vmsafe /vmsafe btrfs defaults,nodatasum,comment=systemd.device-timeout=10m 0 0\n"
            << "LABEL=" << h << ":vmgone /vmgone btrfs defaults 0 0\n";
        if (!out.good())
            m.error = "cannot append to /etc/fstab";
    }
    step("mkdir -p /vmdata /vmsafe /vmgone");
    step("mount /vmdata");
    step("mount /vmsafe");
    step("head -c 8388608 /dev/urandom >/vmdata/data && head -c 4194304 /dev/urandom >/vmsafe/data && sync");
    // The scheduled balance type of vmdata, as the pool setting writes it.
    if (m.error.empty() && ::setxattr("/vmdata", "user.btrfs.balance_type", "2", 1, 0) != 0)
        m.error = "setxattr user.btrfs.balance_type on /vmdata failed";
    step(settle);

    m.md_data = kname("/dev/md/vmdata-0");
    m.md_safe = kname("/dev/md/vmsafe-0");
    m.dm_safe = kname("/dev/mapper/vmsafe-0");
    if (m.error.empty() &&
        (m.md_data.rfind("md", 0) != 0 || m.md_safe.rfind("md", 0) != 0 || m.dm_safe.rfind("dm-", 0) != 0))
        m.error = "the arrays or the mapping have no device nodes";

    // The internal-disk links come from the device manager's rule; where the rule could not run, they are
    // made the same way, from kvutil's name for each disk.
    for (const std::string &x : d) {
        bool linked = false;
        for (const std::string &l : dir_entries("/dev/disk/internal"))
            linked = linked || kname("/dev/disk/internal/" + l) == x;
        if (!linked) {
            const char *build = std::getenv("KV_BUILD");
            vmscenario::Result r =
                run(std::string(build ? build : ".") + "/tools/kvutil/kvutil internal-link " + x);
            if (r.status == 0)
                step("mkdir -p /dev/disk/internal && ln -sf ../../" + x + " '/dev/disk/internal/" +
                     trim(r.out) + "'");
            else if (m.error.empty())
                m.error = "kvutil internal-link " + x + ": " + r.out;
        }
    }
}

void restore_machine() {
    Machine &m = machine();
    if (m.had_fstab) {
        std::ofstream out("/etc/fstab", std::ios::trunc);
        out << m.fstab;
    } else {
        ::unlink("/etc/fstab");
    }
    if (m.wrote_hostid)
        ::unlink("/etc/hostid");
    run("umount /vmdata; umount /vmsafe; /sbin/cryptsetup luksClose vmsafe-0; rmdir /vmdata /vmsafe /vmgone");
}

// The internal link that points at a disk, split at its colons.
std::vector<std::string> link_fields(const std::string &disk) {
    for (const std::string &l : dir_entries("/dev/disk/internal"))
        if (kname("/dev/disk/internal/" + l) == disk) {
            std::vector<std::string> f;
            std::istringstream in(l);
            for (std::string x; std::getline(in, x, ':');)
                f.push_back(x);
            return f;
        }
    return {};
}

// Disk type of a disk from its vendor and rotation rate, the table of the disk records.
uint32_t expected_type(const std::string &vendor, int rpm) {
    if (vendor == "ATA")
        return rpm == 1 ? KV_DISK_SATA_SSD : rpm <= 7199 ? KV_DISK_SATA_5900 : KV_DISK_SATA_7200;
    return rpm == 1       ? KV_DISK_SAS_SSD
           : rpm <= 9999  ? KV_DISK_SAS_7200
           : rpm <= 14999 ? KV_DISK_SAS_10K
                          : KV_DISK_SAS_15K;
}

template <typename T>
size_t count(T **list) {
    size_t n = 0;
    while (list && list[n])
        ++n;
    return n;
}

disk_entry *disk_named(volume *vol, const std::string &name) {
    return named(vol->disks, name);
}

// The scan's picture in a few lines, for the log.
void print_volume(const volume *vol) {
    for (disk_entry **d = vol->disks; d && *d; ++d)
        std::printf(
            "disk %s %d:%d flags 0x%x host %08x type %u rpm %d sectors %lld free %lld last %d member %d "
            "model '%s' serial '%s' fw '%s'\n",
            (*d)->name, (*d)->chassis, (*d)->slot, (*d)->flags, (*d)->host_id, (*d)->type, (*d)->rpm,
            static_cast<long long>((*d)->sectors), static_cast<long long>((*d)->free), (*d)->last_part,
            (*d)->member_state, (*d)->model, (*d)->serial, (*d)->firmware);
    for (raid_entry **r = vol->raids; r && *r; ++r)
        std::printf(
            "array %s (%s) flags 0x%x host %08x level %u state %u disks %d size %lld member %lld data %lld "
            "meta %lld unalloc %lld\n",
            (*r)->name, (*r)->dev_name, (*r)->flags, (*r)->host_id, (*r)->level, (*r)->state,
            (*r)->raid_disks, static_cast<long long>((*r)->size), static_cast<long long>((*r)->member_size),
            static_cast<long long>((*r)->data_kib), static_cast<long long>((*r)->meta_kib),
            static_cast<long long>((*r)->unalloc_kib));
    for (pool_entry **p = vol->pools; p && *p; ++p)
        std::printf(
            "pool %s dev %s mount '%s' flags 0x%x host %08x fs %u level %u state %u size %lld free %lld "
            "data %lld/%lld meta %lld/%lld unalloc %lld balance %d/%d\n",
            (*p)->name, (*p)->dev_path, (*p)->mount, (*p)->flags, (*p)->host_id, (*p)->fs_type, (*p)->level,
            (*p)->state, static_cast<long long>((*p)->size_kib), static_cast<long long>((*p)->free_kib),
            static_cast<long long>((*p)->data_used_kib), static_cast<long long>((*p)->data_size_kib),
            static_cast<long long>((*p)->meta_used_kib), static_cast<long long>((*p)->meta_size_kib),
            static_cast<long long>((*p)->unalloc_kib), (*p)->balance_pct, (*p)->balance_type);
    std::fflush(stdout);
}

// The scan, freed when the test ends.
struct Scan {
    volume *vol = nullptr;
    int rc = -1;
    explicit Scan(unsigned int flags) {
        rc = volume_scan(&vol, flags);
        if (vol)
            print_volume(vol);
    }
    ~Scan() { free_volume(vol); }
};

class VolumeScanVm : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { build_machine(); }
    static void TearDownTestSuite() { restore_machine(); }
    void SetUp() override {
        if (!volume_scan || !free_volume)
            GTEST_SKIP() << "volume_scan is not built yet";
        ASSERT_EQ(machine().error, "") << "building the machine failed";
    }
    const Machine &m = machine();
};

// Disks in the partition layout the scan assumes, and arrays named under this host.
TEST_F(VolumeScanVm, MachineIsLaidOutAsTheApplianceDoes) {
    for (const std::string &d : m.disks) {
        const std::string s = "/sys/block/" + d + "/" + d;
        EXPECT_EQ(num(s + "1/start"), part1_start) << d;
        EXPECT_EQ(num(s + "1/size"), part1_size) << d;
        EXPECT_EQ(num(s + "2/start"), part2_start) << d;
        EXPECT_EQ(num(s + "2/size"), part2_size) << d;
        EXPECT_EQ(num(s + "3/start"), data_start) << d;
        EXPECT_EQ(blkid_value("LABEL", "/dev/" + d + "1"), m.host_hex + ":0");
    }
    EXPECT_EQ(blkid_value("LABEL", "/dev/" + m.disks[0] + "3"), m.host_hex + ":vmdata-0");
    EXPECT_EQ(blkid_value("LABEL", "/dev/md/vmdata-0"), m.host_hex + ":vmdata");
    EXPECT_EQ(blkid_value("TYPE", "/dev/md/vmsafe-0"), "crypto_LUKS");
    EXPECT_EQ(slurp("/sys/block/" + m.dm_safe + "/slaves/" + m.md_safe + "/dev"),
              slurp("/sys/block/" + m.md_safe + "/dev"));
}

// Every field of every disk: place and identity from the internal link, sizes and counters from sysfs, the
// layout's partitions, the arrays and pools each disk belongs to.
TEST_F(VolumeScanVm, DisksMatchTheKernel) {
    const std::vector<std::string> internal = dir_entries("/dev/disk/internal");
    auto counters = [](const std::string &d) {
        unsigned long r = 0, w = 0;
        std::sscanf(slurp("/sys/block/" + d + "/stat").c_str(), "%lu %*u %*u %*u %lu", &r, &w);
        return std::pair<long long, long long>(static_cast<long long>(r), static_cast<long long>(w));
    };
    std::vector<std::pair<long long, long long>> before;
    for (const std::string &d : m.disks)
        before.push_back(counters(d));

    Scan s(0);
    ASSERT_EQ(s.rc, 0);
    ASSERT_NE(s.vol, nullptr);
    volume *vol = s.vol;
    // One entry per internal link, in chassis and slot order: the bays come first and in order.
    ASSERT_EQ(count(vol->disks), internal.size());
    for (size_t b = 0; b < m.disks.size(); ++b)
        EXPECT_EQ(vol->disks[b]->name, m.disks[b]) << "disk " << b << " in chassis/slot order";

    // One chassis, the main unit, holding every disk.
    ASSERT_EQ(count(vol->chassis), 1u);
    chassis_entry *main_unit = vol->chassis[0];
    EXPECT_EQ(main_unit->chassis, 0);
    EXPECT_EQ(main_unit->vol, vol);
    EXPECT_EQ(count(main_unit->disks), internal.size());

    raid_entry *md0 = named(vol->raids, "0"), *md1 = named(vol->raids, "1");
    raid_entry *data = named(vol->raids, "vmdata-0"), *safe = named(vol->raids, "vmsafe-0");
    pool_entry *root = named(vol->pools, "0"), *swap = named(vol->pools, "swap");
    pool_entry *vmdata = named(vol->pools, "vmdata"), *vmsafe = named(vol->pools, "vmsafe");
    ASSERT_TRUE(md0 && md1 && data && safe)
        << "arrays found: " << ::testing::PrintToString(names(vol->raids));
    ASSERT_TRUE(root && swap && vmdata && vmsafe)
        << "pools found: " << ::testing::PrintToString(names(vol->pools));

    for (size_t b = 0; b < m.disks.size(); ++b) {
        SCOPED_TRACE("disk " + m.disks[b] + " in bay " + std::to_string(b));
        const disk_entry *d = vol->disks[b];
        const std::string sys = "/sys/block/" + m.disks[b];
        const std::vector<std::string> f = link_fields(m.disks[b]);
        ASSERT_EQ(f.size(), 6u) << "internal link of " << m.disks[b];

        EXPECT_EQ(d->dev, devnum(sys + "/dev"));
        EXPECT_EQ(d->chassis, 0);
        EXPECT_EQ(d->slot, static_cast<int>(b));
        EXPECT_EQ(f[0], "0");
        EXPECT_EQ(f[1], std::to_string(b));
        EXPECT_EQ(std::string(d->model), f[2]);
        EXPECT_EQ(std::string(d->serial), f[3]);
        EXPECT_EQ(std::string(d->firmware), f[4]);
        EXPECT_EQ(d->rpm, std::atoi(f[5].c_str()));
        EXPECT_EQ(d->type, expected_type(slurp(sys + "/device/vendor"), d->rpm));
        EXPECT_EQ(d->host_id, m.host);
        EXPECT_EQ(d->sectors, num(sys + "/size"));
        EXPECT_GE(static_cast<long long>(d->reads), before[b].first);
        EXPECT_GE(static_cast<long long>(d->writes), before[b].second);
        std::pair<long long, long long> after = counters(m.disks[b]);
        EXPECT_LE(static_cast<long long>(d->reads), after.first);
        EXPECT_LE(static_cast<long long>(d->writes), after.second);

        // Partitions 1 to 3 are array members; the free space starts behind partition 3.
        EXPECT_EQ(d->last_part, 3);
        const long long end3 =
            num(sys + "/" + m.disks[b] + "3/start") + num(sys + "/" + m.disks[b] + "3/size") - 1;
        const long long next = (end3 + 8) / 8 * 8;
        const long long lbs = num(sys + "/queue/logical_block_size");
        const long long free = lbs <= 512 ? d->sectors - next - 34 : (d->sectors - next - 48) / 8 * 8;
        EXPECT_EQ(d->free, std::max(free, 0LL));

        uint32_t flags = 0;
        if (lbs > 512)
            flags |= DISK_4K;
        if (num(sys + "/queue/discard_max_hw_bytes") > 0) {
            flags |= DISK_DISCARD;
            if (num(sys + "/queue/discard_zeroes_data") > 0)
                flags |= DISK_DISCARD_ZEROES;
        }
        if (b >= 3)
            flags |= DISK_CRYPT; // a dm-crypt device holds its data partition's array
        EXPECT_EQ(d->flags, flags) << std::hex << "flags 0x" << d->flags << ", want 0x" << flags;

        // Identity and health are read only when asked for.
        EXPECT_EQ(d->write_cache, 0);
        EXPECT_EQ(d->erase_minutes, 0);
        for (int i = 0; i < SMART_VALUES; ++i)
            EXPECT_EQ(d->smart[i], -1) << "smart[" << i << "]";
        EXPECT_EQ(d->ata_errors, 0);
        EXPECT_EQ(d->member_state, 1) << "every member in sync";

        std::vector<std::string> raids{"0", "1", b < 3 ? "vmdata-0" : "vmsafe-0"};
        EXPECT_EQ(names(d->raids), raids);
        std::vector<std::string> pools{"0", "swap", b < 3 ? "vmdata" : "vmsafe"};
        EXPECT_EQ(names(d->pools), pools);
        EXPECT_EQ(d->group, main_unit);
        EXPECT_EQ(d->vol, vol);
        EXPECT_TRUE(disk_is_available(d) == 0) << "a disk of a data pool is not available";
    }
}

// Every field of every array, against /sys/block/MD, the members' superblocks and the btrfs devices.
TEST_F(VolumeScanVm, ArraysMatchTheKernel) {
    Scan s(0);
    ASSERT_EQ(s.rc, 0);
    volume *vol = s.vol;
    EXPECT_EQ(names(vol->raids), (std::vector<std::string>{"0", "1", "vmdata-0", "vmsafe-0"}));

    struct Want {
        const char *name;
        std::string md;
        std::vector<std::string> disks;
        unsigned int level;
        uint32_t flags; // beside RAID_ACTIVE, RAID_BITMAP and RAID_DISCARD, which depend on the kernel
        const char *pool;
        const char *mount; // btrfs usage is read for these
    };
    const std::vector<std::string> &d = m.disks;
    const Want wants[] = {
        {"0", "md0", d, KV_LEVEL_1, RAID_SYSTEM, "0", nullptr},
        {"1", "md1", d, KV_LEVEL_1, RAID_SYSTEM, "swap", nullptr},
        {"vmdata-0", m.md_data, {d[0], d[1], d[2]}, KV_LEVEL_5, 0, "vmdata", "/vmdata"},
        {"vmsafe-0", m.md_safe, {d[3], d[4]}, KV_LEVEL_1, RAID_CRYPT, "vmsafe", "/vmsafe"},
    };
    for (const Want &w : wants) {
        SCOPED_TRACE(std::string("array ") + w.name + " (" + w.md + ")");
        raid_entry *r = named(vol->raids, w.name);
        ASSERT_NE(r, nullptr);
        const std::string sys = "/sys/block/" + w.md;
        EXPECT_EQ(std::string(r->dev_name), w.md);
        EXPECT_EQ(words(r->uuid), md_uuid(w.md));
        EXPECT_EQ(r->dev, devnum(sys + "/dev"));
        EXPECT_EQ(r->host_id, m.host);
        EXPECT_EQ(r->raid_disks, num(sys + "/md/raid_disks"));
        EXPECT_EQ(r->raid_disks, static_cast<int>(w.disks.size()));
        EXPECT_EQ(r->size, num(sys + "/size"));
        // Every member partition has the same size, so whichever member the scan looked at tells it.
        for (const std::string &slave : dir_entries(sys + "/slaves"))
            EXPECT_EQ(r->member_size, num(sys + "/slaves/" + slave + "/size")) << slave;
        EXPECT_EQ(r->level, w.level);
        EXPECT_EQ(slurp(sys + "/md/degraded"), "0");
        EXPECT_EQ(r->state, static_cast<uint32_t>(KV_STATE_HEALTHY));
        EXPECT_EQ(slurp(sys + "/md/sync_action"), "idle");
        EXPECT_EQ(r->sync_action, static_cast<uint32_t>(KV_SYNC_IDLE));
        EXPECT_EQ(r->sync_speed, 0);
        EXPECT_EQ(r->sync_pos, 0);

        uint32_t flags = RAID_ACTIVE | w.flags;
        const std::string bitmap = slurp(sys + "/md/bitmap/location");
        if (!bitmap.empty() && bitmap != "none")
            flags |= RAID_BITMAP;
        // Discard: RAID 5 needs every member to read discarded blocks back as zeroes, RAID 1 any member
        // that discards.
        bool all_zero = true, any_discard = false;
        for (const std::string &x : w.disks) {
            bool discard = num("/sys/block/" + x + "/queue/discard_max_hw_bytes") > 0;
            any_discard = any_discard || discard;
            all_zero = all_zero && discard && num("/sys/block/" + x + "/queue/discard_zeroes_data") > 0;
        }
        if (w.level == KV_LEVEL_5 ? all_zero : any_discard)
            flags |= RAID_DISCARD;
        EXPECT_EQ(r->flags, flags) << std::hex << "flags 0x" << r->flags << ", want 0x" << flags;

        EXPECT_EQ(names(r->disks), w.disks);
        // All members are alike, so the array's disk type is theirs.
        ASSERT_GT(count(r->disks), 0u);
        EXPECT_EQ(r->disk_type, r->disks[0]->type);
        ASSERT_NE(r->pool, nullptr);
        EXPECT_EQ(std::string(r->pool->name), w.pool);
        EXPECT_EQ(r->vol, vol);

        if (!w.mount) {
            EXPECT_EQ(r->data_kib, 0);
            EXPECT_EQ(r->meta_kib, 0);
            EXPECT_EQ(r->unalloc_kib, 0);
            continue;
        }
        // A single-device btrfs: its data chunks (single profile) and the rest of what is allocated on the
        // device, as the kernel counts them.
        BtrfsView v = btrfs_view(w.mount);
        ASSERT_TRUE(v.ok);
        ASSERT_EQ(v.num_devices, 1u);
        ASSERT_TRUE(v.data_single);
        EXPECT_EQ(r->data_kib, v.data_total_kib);
        EXPECT_EQ(r->meta_kib, (v.dev_used >> 10) - v.data_total_kib);
        EXPECT_EQ(r->unalloc_kib, (v.dev_total - v.dev_used) >> 10);
        EXPECT_GT(r->data_kib, 0);
        EXPECT_GT(r->meta_kib, 0);
    }
}

// Every field of every pool: the system pools of the root and swap arrays, the two mounted btrfs pools and
// the pool that only /etc/fstab knows.
TEST_F(VolumeScanVm, PoolsMatchTheKernel) {
    Scan s(0);
    ASSERT_EQ(s.rc, 0);
    volume *vol = s.vol;
    // In the order the disk walk meets them, then the fstab-only pool.
    ASSERT_EQ(names(vol->pools), (std::vector<std::string>{"0", "swap", "vmdata", "vmsafe", "vmgone"}));
    const std::vector<std::string> &d = m.disks;

    for (size_t i = 0; i < count(vol->pools); ++i) {
        const pool_entry *p = vol->pools[i];
        SCOPED_TRACE(std::string("pool ") + p->name);
        EXPECT_EQ(p->vol, vol);
        EXPECT_EQ(p->host_id, m.host);
        EXPECT_EQ(p->key, nullptr);
        EXPECT_EQ(p->sync_action, static_cast<uint32_t>(KV_SYNC_IDLE));
        EXPECT_EQ(p->sync_speed, 0);
        EXPECT_EQ(p->sync_done, 0);
        EXPECT_EQ(p->sync_total, 0);
        EXPECT_EQ(p->balance_pct, -1) << "no balance runs";
        for (raid_entry **r = p->raids; r && *r; ++r)
            EXPECT_EQ((*r)->pool, p);
        if (p->disks) {
            ASSERT_EQ(count(p->chassis), 1u);
            EXPECT_EQ(p->chassis[0], vol->chassis[0]);
        }
    }

    // The system pools: finished before usage and balance are read.
    struct System {
        const char *name, *md;
        unsigned int fs;
    } const systems[] = {{"0", "md0", KV_FS_NONE}, {"swap", "md1", KV_FS_SWAP}};
    for (const System &sp : systems) {
        SCOPED_TRACE(std::string("system pool ") + sp.name);
        const pool_entry *p = named(vol->pools, sp.name);
        const raid_entry *r = named(vol->raids, sp.md == std::string("md0") ? "0" : "1");
        ASSERT_TRUE(p && r);
        EXPECT_EQ(std::string(p->dev_path), "/dev/" + std::string(sp.md));
        EXPECT_EQ(std::string(p->mount), "");
        EXPECT_EQ(p->dev, devnum("/sys/block/" + std::string(sp.md) + "/dev"));
        EXPECT_EQ(words(p->uuid), sp.fs == KV_FS_SWAP ? uuid_words(blkid_value("UUID", "/dev/md1"))
                                                      : std::vector<uint16_t>(8, 0));
        EXPECT_EQ(p->fs_type, sp.fs);
        EXPECT_EQ(p->level, static_cast<unsigned>(KV_LEVEL_1));
        // Not mounted: the root array's pool is not present and counts its array's size; swap takes its
        // array's state.
        if (sp.fs == KV_FS_SWAP) {
            EXPECT_EQ(p->state, static_cast<uint32_t>(KV_STATE_HEALTHY));
            EXPECT_EQ(p->size_kib, 0);
        } else {
            EXPECT_EQ(p->state, static_cast<uint32_t>(KV_STATE_INACTIVE));
            EXPECT_EQ(p->size_kib, num("/sys/block/md0/size") / 2);
        }
        EXPECT_EQ(p->free_kib, 0);
        EXPECT_EQ(p->flags & ~(POOL_DISCARD | POOL_BITMAP), POOL_MD | POOL_SYSTEM) << std::hex << p->flags;
        EXPECT_EQ((p->flags & POOL_DISCARD) != 0, (r->flags & RAID_DISCARD) != 0);
        EXPECT_EQ(p->meta_size_kib, 0);
        EXPECT_EQ(p->data_size_kib, 0);
        EXPECT_EQ(p->unalloc_kib, 0);
        EXPECT_EQ(p->balance_type, 0) << "not read for a system pool";
        EXPECT_EQ(names(p->disks), d);
        EXPECT_EQ(names(p->raids), std::vector<std::string>{r->name});
    }

    // The mounted btrfs pools.
    struct Mounted {
        const char *name, *mount, *array;
        std::string top; // kernel name of the device carrying the file system
        std::vector<std::string> disks;
        unsigned int level;
        uint32_t flags; // beside POOL_DISCARD, POOL_BITMAP and POOL_DATASUM
        int balance_type;
    } const mounted[] = {
        {"vmdata", "/vmdata", "vmdata-0", m.md_data, {d[0], d[1], d[2]}, KV_LEVEL_5, POOL_MD, 2},
        {"vmsafe", "/vmsafe", "vmsafe-0", m.dm_safe, {d[3], d[4]}, KV_LEVEL_1, POOL_MD | POOL_CRYPT, 3},
    };
    for (const Mounted &w : mounted) {
        SCOPED_TRACE(std::string("pool ") + w.name);
        const pool_entry *p = named(vol->pools, w.name);
        const raid_entry *r = named(vol->raids, w.array);
        ASSERT_TRUE(p && r);
        std::optional<MountEntry> me = mount_at(w.mount);
        ASSERT_TRUE(me.has_value()) << w.mount << " is not mounted";
        EXPECT_EQ(std::string(p->mount), w.mount);
        EXPECT_EQ(std::string(p->dev_path), me->source);
        EXPECT_EQ(p->dev, devnum("/sys/block/" + w.top + "/dev"));
        BtrfsView v = btrfs_view(w.mount);
        ASSERT_TRUE(v.ok);
        EXPECT_EQ(words(p->uuid), v.fsid);
        EXPECT_EQ(p->fs_type, static_cast<unsigned>(KV_FS_BTRFS));
        EXPECT_EQ(p->level, w.level);
        EXPECT_EQ(p->state, static_cast<uint32_t>(KV_STATE_HEALTHY));

        struct statfs sf {};
        ASSERT_EQ(::statfs(w.mount, &sf), 0);
        EXPECT_EQ(p->size_kib,
                  static_cast<int64_t>(sf.f_blocks - sf.f_bfree + sf.f_bavail) * (sf.f_bsize / 1024));
        EXPECT_EQ(p->free_kib, static_cast<int64_t>(sf.f_bavail) * sf.f_bsize / 1024);

        uint32_t flags = w.flags | (r->flags & (RAID_BITMAP | RAID_DISCARD));
        if (!has_option(me->options, "nodatasum"))
            flags |= POOL_DATASUM;
        if (has_option(me->options, "ro"))
            flags |= POOL_READONLY;
        EXPECT_EQ(p->flags, flags) << std::hex << "flags 0x" << p->flags << ", want 0x" << flags;
        EXPECT_EQ(has_option(me->options, "nodatasum"), std::string(w.name) == "vmsafe") << me->options;

        // Usage as the kernel's space accounting and the device's allocation show it.
        EXPECT_EQ(p->data_size_kib, v.data_total_kib);
        EXPECT_EQ(p->data_used_kib, v.data_used_kib);
        EXPECT_EQ(p->meta_size_kib, v.meta_total_kib);
        EXPECT_EQ(p->meta_used_kib, v.meta_used_kib);
        EXPECT_EQ(p->unalloc_kib, (v.dev_total - v.dev_used) >> 10);
        EXPECT_GE(p->data_used_kib, 4096) << "the data written is counted";

        EXPECT_EQ(p->balance_type, w.balance_type);
        EXPECT_EQ(names(p->disks), w.disks);
        EXPECT_EQ(names(p->raids), std::vector<std::string>{w.array});
    }

    // The pool whose disks are absent: only its fstab line tells of it.
    const pool_entry *gone = named(vol->pools, "vmgone");
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(std::string(gone->mount), "/vmgone");
    EXPECT_EQ(gone->fs_type, static_cast<unsigned>(KV_FS_BTRFS));
    EXPECT_EQ(gone->state, static_cast<uint32_t>(KV_STATE_INACTIVE));
    EXPECT_EQ(gone->flags, 0u);
    EXPECT_EQ(std::string(gone->dev_path), "");
    EXPECT_EQ(gone->dev, 0u);
    EXPECT_EQ(words(gone->uuid), std::vector<uint16_t>(8, 0));
    EXPECT_EQ(gone->level, 0u);
    EXPECT_EQ(gone->size_kib, 0);
    EXPECT_EQ(gone->free_kib, 0);
    EXPECT_EQ(gone->data_size_kib, 0);
    EXPECT_EQ(gone->unalloc_kib, 0);
    EXPECT_EQ(count(gone->disks) + count(gone->raids) + count(gone->chassis), 0u);
}

// With VS_IDENTIFY the identity comes from the disk itself (ATA IDENTIFY through the SCSI layer), not from
// the link name, which shows blanks as '_'.
TEST_F(VolumeScanVm, IdentifyReadsTheDisksOwnIdentity) {
    Scan s(VS_IDENTIFY);
    ASSERT_EQ(s.rc, 0);
    for (size_t b = 0; b < m.disks.size(); ++b) {
        const std::string &name = m.disks[b];
        SCOPED_TRACE("disk " + name);
        const disk_entry *d = disk_named(s.vol, name);
        ASSERT_NE(d, nullptr);
        const std::string dev = "/sys/block/" + name + "/device";
        EXPECT_EQ(d->chassis, 0);
        EXPECT_EQ(d->slot, static_cast<int>(b));
        // The SCSI layer shows the first 16 characters of the ATA model and the first 4 of the firmware.
        EXPECT_EQ(std::string(d->model).substr(0, 16), slurp(dev + "/model"));
        EXPECT_EQ(std::string(d->firmware).substr(0, 4), slurp(dev + "/rev"));
        // The unit serial number page the kernel translates from IDENTIFY: a 4-byte header, then the text.
        std::string pg80;
        {
            std::ifstream in(dev + "/vpd_pg80", std::ios::binary);
            std::ostringstream t;
            t << in.rdbuf();
            pg80 = t.str();
        }
        ASSERT_GT(pg80.size(), 4u) << "no unit serial number page";
        EXPECT_EQ(std::string(d->serial), trim(pg80.substr(4)));
        // Solid state exactly when the kernel sees the disk as not rotating.
        EXPECT_EQ(d->rpm == 1, slurp("/sys/block/" + name + "/queue/rotational") == "0") << "rpm " << d->rpm;
        EXPECT_EQ(d->type, expected_type(slurp(dev + "/vendor"), d->rpm));
        // The volatile write cache as the kernel's disk driver found it.
        std::vector<std::string> sd = dir_entries(dev + "/scsi_disk");
        ASSERT_EQ(sd.size(), 1u);
        EXPECT_EQ(d->write_cache, slurp(dev + "/scsi_disk/" + sd[0] + "/cache_type") == "write back" ? 1 : 0);
        EXPECT_GE(d->erase_minutes, 0);
        EXPECT_EQ(d->flags & DISK_SEC_LOCKED, 0u);
    }
}

// A closed container: the array shows the LUKS signature, so the pool is an encrypted one that is not
// present, and the fstab line gives it the pool's name.
TEST_F(VolumeScanVm, ClosedContainerIsAnEncryptedPoolNotPresent) {
    ASSERT_EQ(run("umount /vmsafe && /sbin/cryptsetup luksClose vmsafe-0 && /sbin/udevadm settle").status, 0);
    ASSERT_EQ(::access("/dev/mapper/vmsafe-0", F_OK), -1);
    Scan s(0);
    ASSERT_EQ(s.rc, 0);
    volume *vol = s.vol;
    EXPECT_EQ(names(vol->pools), (std::vector<std::string>{"0", "swap", "vmdata", "vmsafe", "vmgone"}));
    const pool_entry *p = named(vol->pools, "vmsafe");
    const raid_entry *r = named(vol->raids, "vmsafe-0");
    ASSERT_TRUE(p && r);
    EXPECT_EQ(r->flags & (RAID_CRYPT | RAID_ACTIVE), RAID_CRYPT | RAID_ACTIVE);
    EXPECT_EQ(r->state, static_cast<uint32_t>(KV_STATE_HEALTHY));
    EXPECT_TRUE(p->flags & POOL_CRYPT);
    EXPECT_TRUE(p->flags & POOL_MD);
    EXPECT_FALSE(p->flags & POOL_DATASUM);
    EXPECT_EQ(p->fs_type, static_cast<unsigned>(KV_FS_NONE));
    EXPECT_EQ(p->state, static_cast<uint32_t>(KV_STATE_INACTIVE));
    EXPECT_EQ(p->size_kib, num("/sys/block/" + m.md_safe + "/size") / 2);
    EXPECT_EQ(p->free_kib, 0);
    EXPECT_EQ(std::string(p->mount), "");
    EXPECT_EQ(std::string(p->dev_path), "/dev/" + m.md_safe);
    EXPECT_EQ(p->dev, devnum("/sys/block/" + m.md_safe + "/dev"));
    EXPECT_EQ(words(p->uuid), uuid_words(blkid_value("UUID", "/dev/md/vmsafe-0")));
    EXPECT_EQ(p->host_id, m.host);
    EXPECT_EQ(p->level, static_cast<unsigned>(KV_LEVEL_1));
    EXPECT_EQ(p->data_size_kib, 0);
    EXPECT_EQ(names(p->disks), (std::vector<std::string>{m.disks[3], m.disks[4]}));
    // Nothing is mapped over the disks any more.
    for (size_t b = 3; b < 5; ++b)
        EXPECT_EQ(disk_named(vol, m.disks[b])->flags & DISK_CRYPT, 0u) << m.disks[b];
}

// A RAID 5 member failed with mdadm: the array and its pool are degraded, the member's disk shows a faulty
// member, and everything else stays as it was.
TEST_F(VolumeScanVm, FailedMemberDegradesArrayAndPool) {
    const std::string failed = m.disks[1] + "3";
    ASSERT_EQ(run("/sbin/mdadm /dev/md/vmdata-0 --fail /dev/" + failed + " && /sbin/udevadm settle").status,
              0);
    const std::string sys = "/sys/block/" + m.md_data + "/md/";
    ASSERT_EQ(slurp(sys + "degraded"), "1");
    ASSERT_EQ(slurp(sys + "dev-" + failed + "/state").rfind("faulty", 0), 0u)
        << slurp(sys + "dev-" + failed + "/state");

    Scan s(0);
    ASSERT_EQ(s.rc, 0);
    volume *vol = s.vol;
    const raid_entry *r = named(vol->raids, "vmdata-0");
    const pool_entry *p = named(vol->pools, "vmdata");
    ASSERT_TRUE(r && p);
    EXPECT_EQ(r->state, static_cast<uint32_t>(KV_STATE_DEGRADED));
    EXPECT_EQ(r->raid_disks, 3);
    EXPECT_EQ(r->level, static_cast<unsigned>(KV_LEVEL_5));
    EXPECT_EQ(names(r->disks), (std::vector<std::string>{m.disks[0], m.disks[1], m.disks[2]}))
        << "a faulty member is still a member until it is removed";
    const std::string action = slurp(sys + "sync_action");
    EXPECT_EQ(r->sync_action, action == "idle" ? 0u : action == "recover" ? 5u : 99u) << action;
    EXPECT_EQ(p->state, static_cast<uint32_t>(KV_STATE_DEGRADED));
    EXPECT_EQ(p->level, static_cast<unsigned>(KV_LEVEL_5));
    EXPECT_EQ(std::string(p->mount), "/vmdata");
    for (size_t b = 0; b < 3; ++b)
        EXPECT_EQ(disk_named(vol, m.disks[b])->member_state, b == 1 ? 3 : 1) << m.disks[b];
    // The other pools are untouched.
    EXPECT_EQ(named(vol->pools, "0")->state, static_cast<uint32_t>(KV_STATE_INACTIVE));
    EXPECT_EQ(named(vol->pools, "swap")->state, static_cast<uint32_t>(KV_STATE_HEALTHY));
    EXPECT_EQ(named(vol->raids, "0")->state, static_cast<uint32_t>(KV_STATE_HEALTHY));
}

// The failed member removed from the array: its partition still carries the superblock, so the scan reads
// it with mdadm --examine as an array that is not running (the array it belongs to runs without it), and
// the partition becomes a pool that is not present. Repair finds members outside their array this way.
TEST_F(VolumeScanVm, RemovedMemberIsSeenFromItsSuperblock) {
    const std::string removed = m.disks[1] + "3";
    const std::string sys = "/sys/block/" + m.md_data;
    // Failed by the test before; failed here when this test runs alone.
    if (::access((sys + "/md/dev-" + removed).c_str(), F_OK) == 0 &&
        slurp(sys + "/md/dev-" + removed + "/state").rfind("faulty", 0) != 0) {
        ASSERT_EQ(run("/sbin/mdadm /dev/md/vmdata-0 --fail /dev/" + removed).status, 0);
    }
    ASSERT_EQ(
        run("/sbin/mdadm /dev/md/vmdata-0 --remove /dev/" + removed + " && /sbin/udevadm settle").status, 0);
    ASSERT_NE(::access((sys + "/md/dev-" + removed).c_str(), F_OK), 0) << removed << " is back in the array";
    ASSERT_EQ(blkid_value("TYPE", "/dev/" + removed), "linux_raid_member");

    Scan s(0);
    ASSERT_EQ(s.rc, 0);
    volume *vol = s.vol;
    const std::vector<uint16_t> uuid = md_uuid(m.md_data);

    // The running array without the member.
    raid_entry *running = nullptr, *stray = nullptr;
    for (raid_entry **r = vol->raids; r && *r; ++r)
        if (std::string((*r)->name) == "vmdata-0")
            ((*r)->flags & RAID_ACTIVE ? running : stray) = *r;
    ASSERT_TRUE(running && stray) << ::testing::PrintToString(names(vol->raids));
    EXPECT_EQ(names(running->disks), (std::vector<std::string>{m.disks[0], m.disks[2]}));
    EXPECT_EQ(running->state, static_cast<uint32_t>(KV_STATE_DEGRADED));

    // The member's own view of its array.
    EXPECT_EQ(std::string(stray->dev_name), removed);
    EXPECT_EQ(stray->dev, 0u);
    EXPECT_EQ(words(stray->uuid), uuid);
    EXPECT_EQ(stray->host_id, m.host);
    EXPECT_EQ(stray->state, static_cast<uint32_t>(KV_STATE_INACTIVE));
    EXPECT_EQ(stray->level, static_cast<unsigned>(KV_LEVEL_5));
    EXPECT_EQ(stray->raid_disks, 3);
    EXPECT_EQ(stray->size, num(sys + "/size"));
    EXPECT_EQ(stray->member_size, num("/sys/block/" + m.disks[1] + "/" + removed + "/size"));
    EXPECT_EQ(stray->flags, 0u) << std::hex << stray->flags;
    EXPECT_EQ(stray->sync_action, 0u);
    EXPECT_EQ(names(stray->disks), std::vector<std::string>{m.disks[1]});

    const disk_entry *d = disk_named(vol, m.disks[1]);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->raids && d->raids[0] && d->raids[1] ? d->raids[2] : nullptr, stray);
    EXPECT_EQ(d->last_part, 3);
    EXPECT_EQ(d->member_state, 1) << "only in-sync members of the root and swap arrays are left";

    // The partition as a pool: named from the member's md name, not present.
    ASSERT_NE(stray->pool, nullptr);
    const pool_entry *p = stray->pool;
    EXPECT_EQ(std::string(p->name), "vmdata-0");
    EXPECT_EQ(std::string(p->dev_path), "/dev/" + removed);
    EXPECT_EQ(p->dev, devnum("/sys/block/" + m.disks[1] + "/" + removed + "/dev"));
    EXPECT_EQ(words(p->uuid), uuid);
    EXPECT_EQ(p->host_id, m.host);
    EXPECT_EQ(p->fs_type, static_cast<unsigned>(KV_FS_NONE));
    EXPECT_EQ(p->state, static_cast<uint32_t>(KV_STATE_INACTIVE));
    EXPECT_EQ(p->level, static_cast<unsigned>(KV_LEVEL_5));
    EXPECT_EQ(p->size_kib, num(sys + "/size") / 2);
    EXPECT_EQ(p->flags, 0u) << std::hex << p->flags;
    EXPECT_EQ(names(p->disks), std::vector<std::string>{m.disks[1]});
    // The mounted pool keeps its fstab line; no second vmdata appears.
    const pool_entry *vmdata = named(vol->pools, "vmdata");
    ASSERT_NE(vmdata, nullptr);
    EXPECT_EQ(names(vmdata->disks), (std::vector<std::string>{m.disks[0], m.disks[2]}));
    EXPECT_EQ(names(vol->pools),
              (std::vector<std::string>{"0", "swap", "vmdata", "vmdata-0", "vmsafe", "vmgone"}));
}

} // namespace
