// SPDX-License-Identifier: LGPL-2.1-or-later
// volume_scan over recorded appliance layouts (RAID 5, two RAID 5 arrays with striped data, the same arrays
// regrouped into tiered and JBOD pools, an encrypted pool open and closed, pools known only from /etc/fstab,
// the scan flags), and pool completion, discard, layout and root-array tuning on records built for the case
// (JBOD, tiered, split, layered, failed RAID 0).
#include "close_watch.hpp"
#include "common/handle.hpp"
#include "discovery_fixture.hpp"
#include "emulation.hpp"
#include "storage/records.hpp"
#include "storage/scan.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

using namespace kvtest;

namespace {

constexpr uint32_t host = 0x4b56a001;

VolumePtr full_scan(unsigned flags = VS_NEW) {
    volume *v = nullptr;
    EXPECT_EQ(volume_scan(&v, flags), 0);
    return VolumePtr(v);
}

// A recorded layout whose pool POOL is mounted from SOURCE (device MAJOR:MINOR), with the recorded
// `btrfs fi usage -b` answered by a fake btrfs.
void mounted_layout(const std::string &layout, const std::string &pool, const std::string &source,
                    unsigned major, unsigned minor) {
    recorded_machine(layout);
    ASSERT_TRUE(mount_source_node(source, major, minor));
    make_dirs("/" + pool);
    fake_tool("/usr/bin/btrfs");
    answer("btrfs", {{"fi", "usage", "-b", "/" + pool},
                     recorded_tool_output(layout, "btrfs-fi-usage-b-" + pool + ".txt"),
                     "",
                     0,
                     {}});
}

TEST(ScanRecorded, Raid5PoolIsCompletedWithItsUsage) {
    mounted_layout("raid5", "vol5", "/dev/md/vol5-0", 9, 127);
    write_file("/etc/fstab", "LABEL=4b56a001:vol5 /vol5 btrfs defaults 0 0\n");
    VolumePtr v = full_scan();
    ASSERT_EQ(count_of(v->pools), 1u);
    pool_entry *p = v->pools[0];
    EXPECT_STREQ(p->name, "vol5");
    EXPECT_STREQ(p->mount, "/vol5");
    EXPECT_EQ(p->level, static_cast<uint32_t>(KV_LEVEL_5));
    EXPECT_EQ(p->state, static_cast<uint32_t>(KV_STATE_HEALTHY));
    EXPECT_EQ(p->flags & (POOL_TIERED | POOL_SPLIT | POOL_LAYERED | POOL_STRIPED | POOL_DISCARD), 0u);
    EXPECT_EQ(p->balance_pct, -1);
    EXPECT_EQ(p->balance_type, BALANCE_NONE);
    // The recorded figures, in KiB; btrfs names the array /dev/md/vol5-0.
    EXPECT_EQ(p->data_size_kib, 8388608 >> 10);
    EXPECT_EQ(p->data_used_kib, 4194304 >> 10);
    EXPECT_EQ(p->meta_size_kib, (80216064 + 8388608) >> 10);
    EXPECT_EQ(p->meta_used_kib, (131072 + 16384) >> 10);
    EXPECT_EQ(p->unalloc_kib, 1418723328 >> 10);
    raid_entry *r = p->raids[0];
    EXPECT_EQ(r->data_kib, 8388608 >> 10);
    EXPECT_EQ(r->meta_kib, (160432128 + 16777216) >> 10);
    EXPECT_EQ(r->unalloc_kib, 1418723328 >> 10);
}

TEST(ScanRecorded, EachScanReadsTheMountTableAfresh) {
    // A scan reads the mount table once for all its devices; the next scan reads it again and sees a mount
    // that went away in between.
    mounted_layout("btrfs-two-raid5", "big", "/dev/md/big-0", 9, 127);
    const std::string table = read_file("/proc/mounts");
    ASSERT_NE(table.find(" /big "), std::string::npos);
    {
        VolumePtr v = full_scan();
        pool_entry *p = pool_named(v.get(), "big");
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->mount, "/big");
    }
    std::string without;
    for (size_t at = 0, end; at < table.size(); at = end + 1) {
        end = table.find('\n', at);
        if (end == std::string::npos)
            end = table.size();
        std::string line = table.substr(at, end - at);
        if (line.find(" /big ") == std::string::npos)
            without += line + "\n";
    }
    write_file("/proc/mounts", without);
    VolumePtr w = full_scan();
    pool_entry *p = pool_named(w.get(), "big");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->mount, "");
}

TEST(ScanRecorded, TwoRaid5ArraysWithStripedDataAreLevel50) {
    // Where the kernel shows striped data of the recorded file system.
    const std::string raid0_dir = "/sys/fs/btrfs/c4a59e9c-0715-443f-a971-fb67ad5ebe69/allocation/data/raid0";
    struct Case {
        const char *dprofile; // nullptr: none, the file system's sysfs decides
        bool kernel_raid0;
        uint32_t level;
        bool striped;
    } cases[] = {{"0", false, KV_LEVEL_50, true},
                 {"JBOD", false, KV_LEVEL_5, false},
                 {"JBOD", true, KV_LEVEL_5, false}, // the attribute wins over the kernel's view
                 {nullptr, false, KV_LEVEL_5, false},
                 {nullptr, true, KV_LEVEL_50, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.dprofile ? c.dprofile : "none") + (c.kernel_raid0 ? ", raid0" : ""));
        mounted_layout("btrfs-two-raid5", "big", "/dev/md/big-0", 9, 127);
        if (c.dprofile)
            ASSERT_EQ(setxattr("/big", "user.btrfs.dprofile", c.dprofile, std::strlen(c.dprofile), 0), 0);
        else
            removexattr("/big", "user.btrfs.dprofile");
        remove_path("/sys/fs/btrfs");
        if (c.kernel_raid0)
            make_dirs(raid0_dir);
        VolumePtr v = full_scan();
        pool_entry *p = pool_named(v.get(), "big");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(count_of(p->raids), 2u);
        EXPECT_EQ(p->level, c.level);
        EXPECT_EQ((p->flags & POOL_STRIPED) != 0, c.striped);
        // Every disk carries a partition of each array: layered, and no disk is apart from the first.
        EXPECT_TRUE(p->flags & POOL_LAYERED);
        EXPECT_FALSE(p->flags & POOL_SPLIT);
        for (raid_entry **r = p->raids; *r; ++r)
            EXPECT_EQ((*r)->data_kib, 120127488 >> 10) << (*r)->name;
        EXPECT_EQ(p->data_size_kib, 240254976 >> 10);
    }
}

// The recorded pool big (big-0 = md127 on partitions 3, big-1 = md126 on partitions 4 of sda-sdd) regrouped
// so that each array sits on disks of its own: every disk keeps only the partition named for it, and the
// arrays get the given levels and member counts.  A disk whose rotation rate is "1" is solid-state.
struct BigMember {
    const char *disk;
    int partition;
    const char *rpm;
};

void regrouped_big(const std::vector<BigMember> &members, const char *level0, const char *level1,
                   int raid_disks) {
    mounted_layout("btrfs-two-raid5", "big", "/dev/md/big-0", 9, 127);
    removexattr("/big", "user.btrfs.dprofile");
    remove_path("/dev/disk/internal");
    int bay = 0;
    for (const char *disk : {"sda", "sdb", "sdc", "sdd"}) {
        const BigMember *m = nullptr;
        for (const BigMember &c : members)
            if (std::strcmp(c.disk, disk) == 0)
                m = &c;
        for (int number : {3, 4}) {
            if (m && m->partition == number)
                continue;
            std::string part = disk + std::to_string(number), md = number == 3 ? "md127" : "md126";
            remove_path("/sys/block/" + std::string(disk) + "/" + part);
            remove_path("/sys/block/" + md + "/slaves/" + part);
            remove_path("/sys/block/" + md + "/md/dev-" + part);
        }
        add_internal_link(0, bay, first_word("/sys/block/" + std::string(disk) + "/device/model"),
                          "KVSER000" + std::to_string(bay), "2.5+", m ? m->rpm : "7200", disk);
        ++bay;
    }
    const std::string n = std::to_string(raid_disks) + "\n";
    write_file("/sys/block/md127/md/level", std::string(level0) + "\n");
    write_file("/sys/block/md126/md/level", std::string(level1) + "\n");
    write_file("/sys/block/md127/md/raid_disks", n);
    write_file("/sys/block/md126/md/raid_disks", n);
}

TEST(ScanRecorded, TieredAndJbodPoolsThroughTheWholeScan) {
    // Solid-state big-0 on sda and sdb, rotating big-1 on sdc and sdd; single-member arrays on sda and sdb.
    const std::vector<BigMember> two_tiers = {
        {"sda", 3, "1"}, {"sdb", 3, "1"}, {"sdc", 4, "7200"}, {"sdd", 4, "7200"}};
    const std::vector<BigMember> singles = {{"sda", 3, "7200"}, {"sdb", 4, "7200"}};
    const std::vector<BigMember> singles_tiered = {{"sda", 3, "1"}, {"sdb", 4, "7200"}};
    struct Case {
        const char *what;
        const std::vector<BigMember> *members;
        const char *level0, *level1; // big-0, big-1
        int raid_disks;
        const char *dprofile; // nullptr: none
        uint32_t level, state;
        bool tiered, striped, split;
    } cases[] = {
        {"SSD RAID 1 beside HDD RAID 5", &two_tiers, "raid1", "raid5", 2, nullptr, KV_LEVEL_5,
         KV_STATE_HEALTHY, true, false, true},
        // The rotating array's level, though the solid-state one has the lower code.
        {"SSD RAID 5 beside HDD RAID 1", &two_tiers, "raid5", "raid1", 2, nullptr, KV_LEVEL_1,
         KV_STATE_HEALTHY, true, false, true},
        // Striped data: the rotating RAID 5 level taken over is checked again and becomes 50.
        {"striped SSD RAID 1 beside HDD RAID 5", &two_tiers, "raid1", "raid5", 2, "0", KV_LEVEL_50,
         KV_STATE_HEALTHY, true, true, false},
        {"single-member arrays", &singles, "raid1", "raid1", 1, nullptr, KV_LEVEL_JBOD, KV_STATE_NOREDUND,
         false, false, true},
        {"single-member arrays, one SSD", &singles_tiered, "raid5", "raid1", 1, nullptr, KV_LEVEL_JBOD,
         KV_STATE_NOREDUND, true, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        regrouped_big(*c.members, c.level0, c.level1, c.raid_disks);
        if (c.dprofile) {
            ASSERT_EQ(setxattr("/big", "user.btrfs.dprofile", c.dprofile, std::strlen(c.dprofile), 0), 0);
        }
        syslog_clear();
        VolumePtr v = full_scan();
        pool_entry *p = pool_named(v.get(), "big");
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(count_of(p->raids), 2u);
        EXPECT_EQ(count_of(p->disks), c.members->size());
        EXPECT_EQ(p->level, c.level);
        EXPECT_EQ(p->state, c.state);
        EXPECT_EQ((p->flags & POOL_TIERED) != 0, c.tiered);
        EXPECT_EQ((p->flags & POOL_STRIPED) != 0, c.striped);
        EXPECT_EQ((p->flags & POOL_SPLIT) != 0, c.split);
        EXPECT_FALSE(p->flags & POOL_LAYERED);
        EXPECT_EQ(p->data_size_kib, 240254976 >> 10);
        // Only solid-state arrays are asked for their tier state; this kernel cannot tell, so none is a
        // tier device.
        for (raid_entry **r = p->raids; *r; ++r) {
            int number = std::strcmp((*r)->dev_name, "md127") == 0 ? 3 : 4;
            bool fast = true;
            for (const BigMember &m : *c.members)
                if (m.partition == number)
                    fast = fast && std::strcmp(m.rpm, "1") == 0;
            EXPECT_EQ((*r)->disk_type, fast ? KV_DISK_SATA_SSD : KV_DISK_SATA_7200) << (*r)->name;
            EXPECT_EQ(syslog_has(LOG_WARNING, std::string("Failed to get device type for /dev/") +
                                                  (*r)->dev_name + ": " +
                                                  std::to_string(kvtest::unknown_ioctl_errno())),
                      fast)
                << (*r)->name;
            EXPECT_FALSE((*r)->flags & RAID_TIER) << (*r)->name;
        }
    }
}

TEST(ScanRecorded, EncryptedPoolOpenAndClosed) {
    mounted_layout("luks", "sec1", "/dev/mapper/sec1-0", 253, 0);
    {
        VolumePtr v = full_scan();
        pool_entry *p = pool_named(v.get(), "sec1");
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->flags & POOL_CRYPT);
        EXPECT_EQ(p->fs_type, static_cast<uint32_t>(KV_FS_BTRFS));
        EXPECT_EQ(p->level, static_cast<uint32_t>(KV_LEVEL_1));
        EXPECT_EQ(p->state, static_cast<uint32_t>(KV_STATE_HEALTHY));
        EXPECT_TRUE(p->raids[0]->flags & RAID_CRYPT);
        // The mapping is named after the array: the usage lines find it.
        EXPECT_GT(p->raids[0]->data_kib, 0);
    }
    // Closed: the mapping is gone, the array holds the LUKS container; fstab names the pool.
    remove_path("/sys/block/dm-0");
    remove_path("/sys/block/md127/holders/dm-0");
    remove_path("/sys/devices/virtual/block/md127/holders/dm-0");
    write_file("/proc/mounts", "");
    write_file("/etc/fstab", "LABEL=4b56a001:sec1 /sec1 btrfs defaults 0 0\n");
    VolumePtr v = full_scan();
    ASSERT_EQ(count_of(v->pools), 1u);
    pool_entry *p = v->pools[0];
    EXPECT_STREQ(p->name, "sec1"); // was the array's name, sec1-0, until fstab named it
    EXPECT_TRUE(p->flags & POOL_CRYPT);
    EXPECT_TRUE(p->raids[0]->flags & RAID_CRYPT);
    EXPECT_EQ(p->fs_type, 0u);
    EXPECT_EQ(p->state, static_cast<uint32_t>(KV_STATE_INACTIVE));
    EXPECT_EQ(p->host_id, host);
}

TEST(ScanRecorded, PoolsOnlyInFstabAreAddedAsNotPresent) {
    mounted_layout("raid5", "vol5", "/dev/md/vol5-0", 9, 127);
    write_file("/etc/fstab", "# pools\n"
                             "LABEL=4b56a001:vol5 /vol5 btrfs defaults 0 0\n"
                             "LABEL=4b56a001:archive /archive btrfs defaults 0 0\n"
                             "LABEL=0badcafe:vol5 /vol5 btrfs defaults 0 0\n" // another machine's pool
                             "UUID=1234 /boot ext4 defaults 0 0\n"
                             "/dev/sdz1 /mnt vfat defaults 0 0\n");
    VolumePtr v = full_scan();
    ASSERT_EQ(count_of(v->pools), 3u);
    EXPECT_EQ(v->pools[0]->state, static_cast<uint32_t>(KV_STATE_HEALTHY));
    struct Want {
        const char *name;
        uint32_t host_id;
        const char *mount;
    } want[] = {{"archive", host, "/archive"}, {"vol5", 0x0badcafe, "/vol5"}};
    for (size_t i = 0; i < 2; ++i) {
        pool_entry *p = v->pools[i + 1];
        EXPECT_STREQ(p->name, want[i].name);
        EXPECT_EQ(p->host_id, want[i].host_id);
        EXPECT_STREQ(p->mount, want[i].mount);
        EXPECT_EQ(p->state, static_cast<uint32_t>(KV_STATE_INACTIVE));
        EXPECT_EQ(p->fs_type, static_cast<uint32_t>(KV_FS_BTRFS));
        EXPECT_EQ(p->vol, v.get());
        EXPECT_EQ(p->balance_pct, -1);
        EXPECT_EQ(count_of(p->raids), 0u);
    }
}

// A scan that also reads health and identity asks every disk on a read-only descriptor, and the partitions
// are read the same way: udev, which watches each of them for a close after a write-open, would answer none
// with the change events on which its md rules start the stopped array.
TEST(ScanRecorded, DisksAndPartitionsAreOnlyOpenedForReading) {
    recorded_machine("inactive");
    fake_tool("/usr/sbin/mdadm");
    for (std::string m : {"sda3", "sdb3", "sdc3"})
        answer("mdadm", {{"--examine", "/dev/" + m},
                         recorded_tool_output("inactive", "mdadm-examine-" + m + ".txt"),
                         "",
                         0,
                         {}});
    CloseWatch dev("/dev");
    VolumePtr v = full_scan(VS_NEW | VS_HEALTH | VS_IDENTIFY);
    ASSERT_EQ(count_of(v->raids), 1u);
    EXPECT_EQ(v->raids[0]->state, static_cast<uint32_t>(KV_STATE_INACTIVE));
    std::map<std::string, CloseWatch::Closes> closes = dev.take();
    for (const auto &[name, c] : closes) {
        EXPECT_EQ(c.write, 0) << "/dev/" << name << " was opened for writing";
    }
    for (const char *disk : {"sda", "sdb", "sdc", "sdd", "sde"})
        EXPECT_GE(closes[disk].nowrite, 1) << disk << " was not asked on a read-only descriptor";
}

// ---------------------------------------------------------------------------------------------------------------
// Reads that cannot be done

// Everything a scan tells about the machine, one line per record, for comparing two scans of it.
std::string scan_summary(const volume *v) {
    std::string s;
    auto add = [&s](const std::string &line) { s += line + "\n"; };
    for (size_t i = 0; v->disks && v->disks[i]; ++i) {
        const disk_entry *d = v->disks[i];
        add("disk " + std::string(d->name) + " " + std::to_string(d->chassis) + ":" +
            std::to_string(d->slot) + " " + d->model + "/" + d->serial + "/" + d->firmware + " rpm " +
            std::to_string(d->rpm) + " dev " + std::to_string(d->dev) + " flags " + std::to_string(d->flags) +
            " type " + std::to_string(d->type) + " host " + std::to_string(d->host_id) + " sectors " +
            std::to_string(d->sectors) + " free " + std::to_string(d->free) + " last " +
            std::to_string(d->last_part) + " member " + std::to_string(d->member_state) + " arrays " +
            std::to_string(count_of(d->raids)) + " pools " + std::to_string(count_of(d->pools)));
    }
    for (size_t i = 0; v->raids && v->raids[i]; ++i) {
        const raid_entry *r = v->raids[i];
        add("array " + std::string(r->name) + " " + r->dev_name + " flags " + std::to_string(r->flags) +
            " level " + std::to_string(r->level) + " state " + std::to_string(r->state) + " of " +
            std::to_string(r->raid_disks) + " disks " + std::to_string(count_of(r->disks)) + " size " +
            std::to_string(r->size) + " member " + std::to_string(r->member_size) + " data " +
            std::to_string(r->data_kib) + " meta " + std::to_string(r->meta_kib) + " sync " +
            std::to_string(r->sync_action));
    }
    for (size_t i = 0; v->pools && v->pools[i]; ++i) {
        const pool_entry *p = v->pools[i];
        add("pool " + std::string(p->name) + " " + p->dev_path + " at '" + p->mount + "' flags " +
            std::to_string(p->flags) + " fs " + std::to_string(p->fs_type) + " level " +
            std::to_string(p->level) + " state " + std::to_string(p->state) + " size " +
            std::to_string(p->size_kib) + " data " + std::to_string(p->data_size_kib) + "/" +
            std::to_string(p->data_used_kib) + " meta " + std::to_string(p->meta_size_kib) + " balance " +
            std::to_string(p->balance_pct) + " arrays " + std::to_string(count_of(p->raids)) + " disks " +
            std::to_string(count_of(p->disks)));
    }
    return s;
}

// Holds this process's descriptor limit at a number, and sets it back.
struct DescriptorLimit {
    rlimit old{};
    explicit DescriptorLimit(rlim_t n) {
        getrlimit(RLIMIT_NOFILE, &old);
        rlimit r = old;
        r.rlim_cur = n;
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &r), 0);
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &old); }
};

int lowest_free_fd() {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return fd;
}

struct LimitedLayout {
    const char *name;
    void (*lay_down)();
};

void fstab_with_absent_pool(const char *pool) {
    write_file("/etc/fstab", std::string("LABEL=4b56a001:") + pool + " /" + pool +
                                 " btrfs defaults 0 0\nLABEL=4b56a001:gone /gone btrfs defaults 0 0\n");
}

const LimitedLayout limited_layouts[] = {
    {"raid5",
     [] {
         mounted_layout("raid5", "vol5", "/dev/md/vol5-0", 9, 127);
         fstab_with_absent_pool("vol5");
     }},
    {"luks",
     [] {
         mounted_layout("luks", "sec1", "/dev/mapper/sec1-0", 253, 0);
         fstab_with_absent_pool("sec1");
     }},
    {"system", [] { recorded_machine("system"); }},
    {"inactive",
     [] {
         recorded_machine("inactive");
         fake_tool("/usr/sbin/mdadm");
         for (const char *m : {"sda3", "sdb3", "sdc3"})
             answer("mdadm", {{"--examine", std::string("/dev/") + m},
                              recorded_tool_output("inactive", std::string("mdadm-examine-") + m + ".txt"),
                              "",
                              0,
                              {}});
     }},
};

void PrintTo(const LimitedLayout &layout, std::ostream *os) {
    *os << layout.name;
}

class ScanWithFewDescriptors : public ::testing::TestWithParam<LimitedLayout> {};

// With no descriptor free, and with a few, a scan (health and identity included) either sees the whole
// machine or fails with EMFILE; it never hands back a machine with disks, arrays or pools missing, nor one
// whose pools look unmounted or empty because /proc/mounts, /etc/fstab or the usage could not be read.
TEST_P(ScanWithFewDescriptors, FailsRatherThanSeeLess) {
    GetParam().lay_down();
    volume *ref = nullptr;
    ASSERT_EQ(volume_scan(&ref, VS_NEW | VS_HEALTH | VS_IDENTIFY), 0);
    const std::string whole = scan_summary(ref);
    free_volume(ref);
    ASSERT_NE(whole.find("pool "), std::string::npos) << whole;

    // The descriptors below the limit are all taken; the tools the scan runs start with plenty of their own.
    std::vector<kv::Fd> taken;
    while (lowest_free_fd() < 64)
        taken.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int floor = lowest_free_fd();
    bool saw_whole = false;
    for (int spare = 0; spare <= 12; ++spare) {
        SCOPED_TRACE(std::to_string(spare) + " descriptors free");
        volume *v = nullptr;
        int r, err;
        {
            DescriptorLimit limit(rlim_t(floor + spare));
            errno = 0;
            r = volume_scan(&v, VS_NEW | VS_HEALTH | VS_IDENTIFY);
            err = errno;
        }
        ASSERT_NE(v, nullptr);
        if (r == 0) {
            EXPECT_EQ(scan_summary(v), whole);
            saw_whole = true;
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(err, EMFILE);
            EXPECT_FALSE(saw_whole) << "a scan failed with more descriptors free than a whole one had";
        }
        if (spare == 0) {
            EXPECT_EQ(r, -1) << "nothing can be read without a descriptor";
        }
        free_volume(v);
    }
    EXPECT_TRUE(saw_whole) << "no scan was whole";
}

INSTANTIATE_TEST_SUITE_P(Recorded, ScanWithFewDescriptors, ::testing::ValuesIn(limited_layouts),
                         [](const ::testing::TestParamInfo<LimitedLayout> &info) { return info.param.name; });

TEST(ScanFlags, NewVolumeApplyAndNoDisks) {
    // No internal disks: an empty volume, and /etc/fstab is not read.
    write_file("/etc/fstab", "LABEL=4b56a001:archive /archive btrfs defaults 0 0\n");
    volume *kept = nullptr;
    ASSERT_EQ(volume_scan(&kept, 0), 0);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(count_of(kept->pools), 0u);
    EXPECT_EQ(count_of(kept->disks), 0u);
    EXPECT_EQ(volume_scan(nullptr, VS_NEW), -1);

    mounted_layout("raid5", "vol5", "/dev/md/vol5-0", 9, 127);
    write_file("/etc/fstab", "");
    // VS_NEW: a new volume; the one passed in is the caller's and stays as it was.
    volume *v = kept;
    ASSERT_EQ(volume_scan(&v, VS_NEW), 0);
    EXPECT_NE(v, kept);
    EXPECT_EQ(count_of(kept->disks), 0u);
    EXPECT_EQ(count_of(v->pools), 1u);
    free_volume(v);
    EXPECT_FALSE(syslog_has(LOG_WARNING, "Failed to set BTRFS_IOC_SET_DEV_TYPE"));

    // VS_APPLY pushes the device types of the data pool; this kernel refuses them.
    v = nullptr;
    ASSERT_EQ(volume_scan(&v, VS_NEW | VS_APPLY), 0);
    EXPECT_TRUE(syslog_has(LOG_WARNING, "Failed to set BTRFS_IOC_SET_DEV_TYPE to /dev/md/vol5-0:3:0: " +
                                            std::to_string(kvtest::unknown_ioctl_errno())));
    free_volume(v);
    free_volume(kept);
}

// ---------------------------------------------------------------------------------------------------------------
// Pool completion on built records

struct Builder {
    volume vol = {};
    std::deque<disk_entry> disks;
    std::deque<raid_entry> raids;
    pool_entry *pool = nullptr;

    Builder() {
        pool = kv::add_pool_entry(&vol);
        pool->state = KV_STATE_HEALTHY;
    }
    ~Builder() {
        for (disk_entry &d : disks) {
            std::free(d.raids);
            std::free(d.pools);
        }
        for (raid_entry &r : raids)
            std::free(r.disks);
        std::free(pool->raids);
        std::free(pool->disks);
        std::free(pool);
        std::free(vol.pools);
    }
    disk_entry *disk(const char *name, uint32_t type, uint32_t flags = 0) {
        disk_entry &d = disks.emplace_back();
        std::snprintf(d.name, sizeof d.name, "%s", name);
        d.type = type;
        d.flags = flags;
        kv::list_append(&pool->disks, &d);
        return &d;
    }
    // An array of the pool over the disks; its disk type is the lowest of theirs.
    raid_entry *array(uint32_t level, int raid_disks, std::vector<disk_entry *> members, uint32_t flags = 0) {
        raid_entry &r = raids.emplace_back();
        std::snprintf(r.name, sizeof r.name, "data-%zu", raids.size() - 1);
        r.level = level;
        r.raid_disks = raid_disks;
        r.flags = flags;
        r.state = KV_STATE_HEALTHY;
        for (disk_entry *d : members) {
            kv::list_append(&r.disks, d);
            kv::list_append(&d->raids, &r);
            if (!r.disk_type || d->type < r.disk_type)
                r.disk_type = d->type;
        }
        kv::list_append(&pool->raids, &r);
        if (!pool->level || level < pool->level)
            pool->level = level;
        return &r;
    }
};

TEST(CompletePools, LevelsOfJbodTieredAndFailedRaid0Pools) {
    {
        Builder b; // every array has one member: JBOD, whatever the arrays' own level
        b.array(KV_LEVEL_1, 1, {b.disk("sda", 3)});
        b.array(KV_LEVEL_0, 1, {b.disk("sdb", 3)});
        kv::complete_pools(&b.vol);
        EXPECT_EQ(b.pool->level, static_cast<uint32_t>(KV_LEVEL_JBOD));
        EXPECT_EQ(b.pool->state, static_cast<uint32_t>(KV_STATE_HEALTHY)); // not RAID 0 any more
        EXPECT_FALSE(b.pool->flags & POOL_TIERED);
    }
    {
        Builder b; // solid-state RAID 1 beside rotating RAID 5: tiered, reported as RAID 5
        disk_entry *s1 = b.disk("sda", KV_DISK_SATA_SSD), *s2 = b.disk("sdb", KV_DISK_SATA_SSD);
        disk_entry *h1 = b.disk("sdc", 3), *h2 = b.disk("sdd", 3), *h3 = b.disk("sde", 3);
        b.array(KV_LEVEL_1, 2, {s1, s2});
        b.array(KV_LEVEL_5, 3, {h1, h2, h3});
        EXPECT_EQ(b.pool->level, static_cast<uint32_t>(KV_LEVEL_5)); // lowest code before completion
        b.pool->level = KV_LEVEL_1;
        kv::complete_pools(&b.vol);
        EXPECT_TRUE(b.pool->flags & POOL_TIERED);
        EXPECT_EQ(b.pool->level, static_cast<uint32_t>(KV_LEVEL_5));
        EXPECT_TRUE(b.pool->flags & POOL_SPLIT); // the rotating disks share no array with sda
        EXPECT_FALSE(b.pool->flags & POOL_LAYERED);
    }
    {
        Builder b; // a tiered RAID 0 pool keeps RAID 0; an array missing a member fails it
        disk_entry *s = b.disk("sda", KV_DISK_SATA_SSD), *h = b.disk("sdb", 3);
        b.array(KV_LEVEL_0, 2, {s});
        raid_entry *full = b.array(KV_LEVEL_0, 1, {h});
        full->raid_disks = 1;
        b.raids[0].raid_disks = 2;
        kv::complete_pools(&b.vol);
        EXPECT_TRUE(b.pool->flags & POOL_TIERED);
        EXPECT_EQ(b.pool->level, static_cast<uint32_t>(KV_LEVEL_0));
        EXPECT_EQ(b.raids[0].state, static_cast<uint32_t>(KV_STATE_FAILED));
        EXPECT_EQ(full->state, static_cast<uint32_t>(KV_STATE_HEALTHY));
        EXPECT_EQ(b.pool->state, static_cast<uint32_t>(KV_STATE_FAILED));
    }
}

TEST(CompletePools, SystemPoolsGetDiscardAndTierFlagsOnly) {
    Builder b;
    disk_entry *s = b.disk("sda", KV_DISK_SATA_SSD, DISK_DISCARD), *h = b.disk("sdb", 3);
    b.array(KV_LEVEL_1, 2, {s, h}, RAID_SYSTEM);
    b.array(KV_LEVEL_1, 1, {h}, RAID_SYSTEM);
    b.pool->flags = POOL_SYSTEM;
    std::snprintf(b.pool->mount, sizeof b.pool->mount, "/");
    b.pool->fs_type = KV_FS_BTRFS;
    fake_tool("/usr/bin/btrfs");
    kv::complete_pools(&b.vol);
    EXPECT_TRUE(b.pool->flags & POOL_DISCARD);
    EXPECT_FALSE(b.pool->flags & (POOL_TIERED | POOL_SPLIT | POOL_LAYERED));
    EXPECT_TRUE(calls().empty()); // no usage for system pools
    EXPECT_EQ(b.pool->balance_type, 0);
}

TEST(CompletePools, DiscardNeedsZeroingOnEveryParityMemberAndAnyOtherMember) {
    constexpr uint32_t d = DISK_DISCARD, z = DISK_DISCARD | DISK_DISCARD_ZEROES;
    struct Case {
        const char *what;
        uint32_t level;
        std::vector<uint32_t> members;
        bool usable;
    } cases[] = {
        {"RAID 6, one member does not zero", KV_LEVEL_6, {z, z, z, d}, false},
        {"RAID 6, all zero", KV_LEVEL_6, {z, z, z, z}, true},
        {"RAID 5, one without discard", KV_LEVEL_5, {z, z, 0}, false},
        {"RAID 1, one discard member", KV_LEVEL_1, {0, d}, true},
        {"RAID 10, none", KV_LEVEL_10, {0, 0, 0, 0}, false},
        {"no members", KV_LEVEL_1, {}, false},
    };
    for (const Case &c : cases) {
        Builder b;
        std::vector<disk_entry *> members;
        for (uint32_t f : c.members)
            members.push_back(b.disk(("sd" + std::to_string(members.size())).c_str(), 3, f));
        raid_entry *r = b.array(c.level, static_cast<int>(members.size()), members);
        EXPECT_EQ(kv::array_discard_usable(r), c.usable) << c.what;
        kv::complete_pools(&b.vol);
        EXPECT_EQ((r->flags & RAID_DISCARD) != 0, c.usable) << c.what;
        EXPECT_EQ((b.pool->flags & POOL_DISCARD) != 0, c.usable) << c.what;
    }
}

TEST(CompletePools, SplitAndLayeredIgnoreSystemArrays) {
    Builder b;
    disk_entry *a = b.disk("sda", 3), *c = b.disk("sdb", 3);
    b.array(KV_LEVEL_1, 2, {a, c}, RAID_SYSTEM); // the root array spans both disks
    b.array(KV_LEVEL_1, 1, {a});
    b.array(KV_LEVEL_1, 1, {c});
    kv::complete_pools(&b.vol);
    EXPECT_TRUE(b.pool->flags & POOL_SPLIT);
    EXPECT_FALSE(b.pool->flags & POOL_LAYERED); // one data array per disk

    Builder s; // striped pools are never split
    disk_entry *x = s.disk("sda", 3), *y = s.disk("sdb", 3);
    s.array(KV_LEVEL_1, 1, {x});
    s.array(KV_LEVEL_1, 1, {y});
    s.array(KV_LEVEL_1, 1, {y});
    s.pool->flags = POOL_STRIPED;
    kv::complete_pools(&s.vol);
    EXPECT_FALSE(s.pool->flags & POOL_SPLIT);
    EXPECT_TRUE(s.pool->flags & POOL_LAYERED);
}

TEST(TuneRootArray, RotatingMembersBecomeWriteMostlyWhenSolidStateIsPresent) {
    struct Case {
        const char *what;
        std::vector<uint32_t> types;
        uint32_t pool_flags;
        bool bitmap_cmd;
        const char *backlog; // nullptr: nothing written
    } cases[] = {
        {"one SSD", {KV_DISK_SATA_SSD, 3, 3}, 0, false, "0"},
        {"two SSDs, no bitmap", {KV_DISK_SATA_SSD, KV_DISK_SAS_SSD, 3}, 0, true, "256"},
        {"two SSDs with bitmap", {KV_DISK_SATA_SSD, KV_DISK_SATA_SSD}, POOL_BITMAP, false, "256"},
        {"no SSD", {3, 3}, 0, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        remove_path("/sys/block/md0");
        make_dirs("/sys/block/md0/md/bitmap");
        fake_tool("/usr/sbin/mdadm");
        clear_calls();
        Builder b;
        b.pool->flags = POOL_SYSTEM | c.pool_flags;
        std::vector<std::string> names;
        for (uint32_t t : c.types) {
            names.push_back(std::string("sd") + static_cast<char>('a' + names.size()));
            make_dirs("/sys/block/md0/md/dev-" + names.back() + "1");
            b.disk(names.back().c_str(), t);
        }
        kv::tune_root_array(b.pool);
        for (size_t i = 0; i < names.size(); ++i) {
            auto state = read_file_if("/sys/block/md0/md/dev-" + names[i] + "1/state");
            if (!c.backlog)
                EXPECT_FALSE(state) << names[i];
            else
                EXPECT_EQ(state.value_or("?"), c.types[i] > 6 ? "-writemostly" : "writemostly") << names[i];
        }
        EXPECT_EQ(read_file_if("/sys/block/md0/md/bitmap/backlog").value_or("none"),
                  c.backlog ? c.backlog : "none");
        auto cl = calls();
        if (c.bitmap_cmd) {
            ASSERT_EQ(cl.size(), 1u);
            EXPECT_EQ(cl[0].argv, (std::vector<std::string>{"mdadm", "-G", "--bitmap=internal", "/dev/md0"}));
        } else {
            EXPECT_TRUE(cl.empty());
        }
    }
}

} // namespace

namespace {

TEST(KvutilScan, TreeAndJsonShowTheRecordedRaid5Pool) {
    mounted_layout("raid5", "vol5", "/dev/md/vol5-0", 9, 127);
    std::string out;
    ASSERT_EQ(run_shell(std::string(kvutil_program) + " scan", &out), 0) << out;
    EXPECT_NE(
        out.find("chassis 0 (main unit)\n  bay 0: sda KAVARI VM DISK 0 KVSER0000, SATA 7200 RPM, 6.0 GiB\n"
                 "    array vol5-0 (md127)\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("array vol5-0 (md127): RAID 5, healthy, 4 members"), std::string::npos) << out;
    EXPECT_NE(out.find("pool vol5: RAID 5, healthy, "), std::string::npos) << out;
    EXPECT_NE(out.find("mounted at /vol5\n  array vol5-0\n"), std::string::npos) << out;
    ASSERT_EQ(run_shell(std::string(kvutil_program) + " scan --json", &out), 0) << out;
    EXPECT_NE(out.find("\"name\":\"vol5\",\"host_id\":\"4b56a001\",\"mount\":\"/vol5\",\"level\":\"5\","
                       "\"state\":\"healthy\""),
              std::string::npos)
        << out;
    EXPECT_EQ(run_shell(std::string(kvutil_program) + " scan --bogus", &out), 2);
}

int kvutil_scan(const std::string &args, std::string *out) {
    return run_shell(std::string(kvutil_program) + " scan " + args + " 2>&1", out);
}

// The root and swap arrays are the system's own: the tree names them so and lists no pool for them.
TEST(KvutilScan, RootAndSwapArraysAreTheSystems) {
    recorded_machine("system");
    std::string out;
    ASSERT_EQ(kvutil_scan("", &out), 0) << out;
    EXPECT_NE(out.find("  bay 0: sda KAVARI VM DISK 0 KVSER0000, SATA 7200 RPM, 6.0 GiB\n"
                       "    root array md0\n    swap array md1\n    array pool1-0 (md127)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("system arrays:\n  root array md0: RAID 1, healthy, 5 members, 4.0 GiB\n"
                       "  swap array md1: RAID 1, healthy, 5 members, 511.0 MiB\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("pool 0:"), std::string::npos) << out;
    EXPECT_EQ(out.find("pool swap:"), std::string::npos) << out;
    ASSERT_EQ(kvutil_scan("--bytes", &out), 0) << out;
    EXPECT_NE(out.find("  root array md0: RAID 1, healthy, 5 members, 4289724416\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find(", SATA 7200 RPM, 6442450944\n"), std::string::npos) << out;
}

// -o in lsblk's grammar: names in any case, "+" adds to the default columns, an unknown name is a usage
// error.
TEST(KvutilScan, ColumnsChosenWithO) {
    recorded_machine("system");
    struct Case {
        const char *args;
        int status;
        const char *head; // the output begins with it
    };
    const Case cases[] = {
        {"-o device,SIZE --bytes", 0, "DEVICE SIZE\nsda    6442450944\nsdb    6442450944\n"},
        {"-o Device,member,arrays", 0, "DEVICE MEMBER  ARRAYS\nsda    in_sync root,swap,pool1-0\n"},
        {"-o +free", 0,
         "BAY DEVICE MODEL            SERIAL    TYPE          SIZE    ARRAYS            FREE\n"
         "0:0 sda    KAVARI VM DISK 0 KVSER0000 SATA 7200 RPM 6.0 GiB root,swap,pool1-0 1.0 GiB\n"},
        {"-o device,bogus", 2,
         "kvutil: scan: unknown column 'bogus' (columns: bay device model serial type size free member "
         "arrays "
         "health)\n"},
        {"-o device,", 2, "kvutil: scan: unknown column ''"},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(kvutil_scan(c.args, &out), c.status) << c.args;
        EXPECT_EQ(out.substr(0, std::strlen(c.head)), c.head) << c.args;
    }
}

// Listing disks reads their identity and links, not a storage scan, which sets md's resync limits back to the
// library's own figures: the limits the administrator chose stay.
TEST(KvutilDisks, ListingLeavesTheResyncLimitsAlone) {
    recorded_machine("raid5");
    write_file("/proc/sys/dev/raid/speed_limit_min", "5000\n");
    write_file("/proc/sys/dev/raid/speed_limit_max", "50000\n");
    for (const char *args : {"disks", "disks --json", "smart sda"}) {
        std::string out;
        run_shell(std::string(kvutil_program) + " " + args + " 2>&1", &out);
        EXPECT_EQ(read_file("/proc/sys/dev/raid/speed_limit_min"), "5000\n") << args;
        EXPECT_EQ(read_file("/proc/sys/dev/raid/speed_limit_max"), "50000\n") << args;
    }
    // The identity of a disk that answers no IDENTIFY still comes from its link, as the scan reads it.
    std::string json;
    ASSERT_EQ(run_shell(std::string(kvutil_program) + " disks --json", &json), 0);
    EXPECT_NE(
        json.find("{\"name\":\"sda\",\"chassis\":0,\"slot\":0,\"model\":\"KAVARI VM DISK 0\","
                  "\"serial\":\"KVSER0000\",\"firmware\":\"2.5+\",\"type\":\"SATA 7200 RPM\",\"rpm\":7200,"),
        std::string::npos)
        << json;
}

// --health shows each disk's health in the tree; what the disk did not tell is unknown.
TEST(KvutilScan, HealthIsShownInTheTree) {
    recorded_machine("system");
    write_file("/.smart_sda", "194,38\n5,2\n");
    std::string out;
    ASSERT_EQ(kvutil_scan("--health", &out), 0) << out;
    EXPECT_NE(
        out.find("  bay 0: sda KAVARI VM DISK 0 KVSER0000, SATA 7200 RPM, 6.0 GiB, 38 C, realloc 2, pending "
                 "unknown, uncorrectable unknown, self-test unknown, ata errors 0\n"),
        std::string::npos)
        << out;
}

} // namespace
