// SPDX-License-Identifier: LGPL-2.1-or-later
// The disk walk: recorded appliance layouts (RAID 5, degraded RAID 6, root and swap arrays beside a data
// pool, a disk with no partitions) and invented disks for what the VM cannot show (SAS vendors, discard, 4K
// sectors, the size floor, the global hot-spare mark, link names).
#include "discovery_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <thread>

using namespace kvtest;

namespace {

constexpr uint32_t host = 0x4b56a001;

TEST(RecordedDisks, Raid5DisksArrayAndPool) {
    recorded_machine("raid5");
    int n = 0;
    VolumePtr v = scan(0, &n);
    ASSERT_EQ(n, 5);
    ASSERT_EQ(count_of(v->disks), 5u);
    for (int i = 0; i < 5; ++i) {
        disk_entry *d = v->disks[i];
        SCOPED_TRACE(d->name);
        EXPECT_EQ(std::string(d->name), std::string("sd") + static_cast<char>('a' + i));
        EXPECT_EQ(d->chassis, 0);
        EXPECT_EQ(d->slot, i);
        EXPECT_EQ(std::string(d->model), "KAVARI VM DISK " + std::to_string(i));
        EXPECT_EQ(std::string(d->serial), "KVSER000" + std::to_string(i));
        EXPECT_EQ(std::string(d->firmware), "2.5+");
        EXPECT_EQ(d->rpm, 7200);
        EXPECT_EQ(d->type, static_cast<uint32_t>(KV_DISK_SATA_7200));
        EXPECT_EQ(d->sectors, 12582912);
        EXPECT_EQ(d->dev, makedev(8, 16 * i));
        EXPECT_EQ(d->group, v->chassis[0]);
        EXPECT_EQ(d->vol, v.get());
        if (i < 4) {
            // Partition 3 ends at sector 10485823; the next 8-aligned sector is 10485824.
            EXPECT_EQ(d->last_part, 3);
            EXPECT_EQ(d->free, 12582912 - 10485824 - 34);
            EXPECT_EQ(d->host_id, host);
            EXPECT_EQ(d->member_state, 1);
            ASSERT_EQ(count_of(d->raids), 1u);
            ASSERT_EQ(count_of(d->pools), 1u);
        } else {
            EXPECT_EQ(d->last_part, 0);
            EXPECT_EQ(d->free, 12582912 - 9437248 - 34);
            EXPECT_EQ(d->host_id, 0u);
            EXPECT_EQ(count_of(d->raids), 0u);
            EXPECT_FALSE(d->flags & DISK_GLOBAL_SPARE);
        }
    }
    EXPECT_EQ(v->disks[0]->reads, 1235u);
    EXPECT_EQ(v->disks[0]->writes, 237u);
    ASSERT_EQ(count_of(v->chassis), 1u);
    EXPECT_EQ(count_of(v->chassis[0]->disks), 5u);

    ASSERT_EQ(count_of(v->raids), 1u);
    raid_entry *r = v->raids[0];
    EXPECT_STREQ(r->name, "vol5-0");
    EXPECT_STREQ(r->dev_name, "md127");
    EXPECT_EQ(r->dev, makedev(9, 127));
    EXPECT_EQ(r->host_id, host);
    EXPECT_EQ(r->level, static_cast<uint32_t>(KV_LEVEL_5));
    EXPECT_EQ(r->raid_disks, 4);
    EXPECT_EQ(r->state, static_cast<uint32_t>(KV_STATE_HEALTHY));
    EXPECT_EQ(r->flags & (RAID_ACTIVE | RAID_SYSTEM | RAID_CRYPT), RAID_ACTIVE);
    EXPECT_EQ(r->member_size, 1048576);
    EXPECT_EQ(r->disk_type, static_cast<uint32_t>(KV_DISK_SATA_7200));
    EXPECT_EQ(count_of(r->disks), 4u);
    EXPECT_EQ(v->disks[0]->raids[0], r);

    ASSERT_EQ(count_of(v->pools), 1u);
    pool_entry *p = v->pools[0];
    EXPECT_EQ(r->pool, p);
    EXPECT_STREQ(p->name, "vol5");
    EXPECT_EQ(p->host_id, host);
    EXPECT_EQ(p->fs_type, static_cast<uint32_t>(KV_FS_BTRFS));
    EXPECT_EQ(p->level, static_cast<uint32_t>(KV_LEVEL_5));
    EXPECT_EQ(count_of(p->disks), 4u);
    EXPECT_EQ(count_of(p->raids), 1u);
    EXPECT_EQ(count_of(p->chassis), 1u);
    EXPECT_TRUE(p->flags & POOL_MD);
    EXPECT_FALSE(p->flags & POOL_SYSTEM);
}

TEST(RecordedDisks, DegradedRaid6MarksTheFaultyMember) {
    recorded_machine("raid6-failed");
    VolumePtr v = scan();
    raid_entry *r = raid_named(v.get(), "vol6-0");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->level, static_cast<uint32_t>(KV_LEVEL_6));
    EXPECT_EQ(r->state, static_cast<uint32_t>(KV_STATE_DEGRADED));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(v->disks[i]->member_state, i == 2 ? 3 : 1) << v->disks[i]->name;
    pool_entry *p = pool_named(v.get(), "vol6");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->level, static_cast<uint32_t>(KV_LEVEL_6));
}

TEST(RecordedDisks, RootAndSwapArraysAreSystem) {
    recorded_machine("system");
    VolumePtr v = scan();
    raid_entry *root = raid_named(v.get(), "0");
    raid_entry *swap = raid_named(v.get(), "1");
    raid_entry *data = raid_named(v.get(), "pool1-0");
    ASSERT_TRUE(root && swap && data);
    EXPECT_TRUE(root->flags & RAID_SYSTEM);
    EXPECT_TRUE(swap->flags & RAID_SYSTEM);
    EXPECT_FALSE(data->flags & RAID_SYSTEM);
    EXPECT_EQ(root->level, static_cast<uint32_t>(KV_LEVEL_1));
    EXPECT_EQ(root->raid_disks, 5);
    EXPECT_EQ(count_of(root->disks), 5u);

    pool_entry *sp = pool_named(v.get(), "swap");
    ASSERT_NE(sp, nullptr);
    EXPECT_EQ(sp->fs_type, static_cast<uint32_t>(KV_FS_SWAP));
    EXPECT_TRUE(sp->flags & POOL_SYSTEM);
    // Swap is not in the mount table, yet it is as healthy as its array.
    EXPECT_EQ(sp->state, swap->state);
    EXPECT_EQ(sp->state, static_cast<uint32_t>(KV_STATE_HEALTHY));

    // Every disk carries root and swap; the first four also the data array.
    for (int i = 0; i < 5; ++i) {
        disk_entry *d = v->disks[i];
        SCOPED_TRACE(d->name);
        EXPECT_EQ(count_of(d->raids), i < 4 ? 3u : 2u);
        EXPECT_EQ(d->last_part, i < 4 ? 3 : 2);
        EXPECT_EQ(d->free, i < 4 ? 12582912 - 10485824 - 34 : 12582912 - 9437248 - 34);
        EXPECT_EQ(disk_is_available(d), i < 4 ? 0 : 1);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The health pass.  The sandbox has no SCSI generic devices: the disk nodes are taken away so that opening
// one fails.  Such a disk is taken as awake (no DISK_DOWN) with an ATA error count of 0, and SMART values
// come only from the substitute files /.smart_NAME: 10 + bay reallocated sectors and 40 + bay degrees for the
// first three bays, nothing for the other two.

void health_machine() {
    recorded_machine("raid5");
    for (int bay = 0; bay < 5; ++bay) {
        std::string name = std::string("sd") + static_cast<char>('a' + bay);
        remove_path("/dev/" + name);
        if (bay < 3)
            write_file("/.smart_" + name,
                       "5," + std::to_string(10 + bay) + "\n194," + std::to_string(40 + bay) + "\n");
    }
}

// SMART index 0 (reallocated sectors) and 7 (temperature) of a disk, and 9 (power-on hours, in no file).
void expect_smart(const disk_entry *d, bool read, int bay) {
    SCOPED_TRACE(d->name);
    EXPECT_EQ(d->smart[0], read ? 10 + bay : -1);
    EXPECT_EQ(d->smart[7], read ? 40 + bay : -1);
    EXPECT_EQ(d->smart[9], -1);
    EXPECT_FALSE(d->flags & DISK_DOWN);
    EXPECT_EQ(d->ata_errors, 0);
}

TEST(Health, ReadOnlyOnRequest) {
    health_machine();
    for (unsigned flags : {0u, VS_HEALTH}) {
        SCOPED_TRACE(flags);
        int n = 0;
        VolumePtr v = scan(flags, &n);
        ASSERT_EQ(n, 5);
        for (int bay = 0; bay < 5; ++bay)
            expect_smart(v->disks[bay], flags == VS_HEALTH && bay < 3, bay);
    }
}

// A signal cuts the pause before the second disk's error count short, and with it the pass: the second
// disk's SMART values were read before its pause, the third disk's are never read.
TEST(Health, SignalDuringThePauseEndsThePass) {
    health_machine();
    struct sigaction quiet {
    }, old{};
    quiet.sa_handler = [](int) {};
    quiet.sa_flags = SA_RESTART; // a pause is cut short all the same
    ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &old), 0);
    const pthread_t scanner = ::pthread_self();
    std::atomic<bool> done{false};
    std::thread poke([&] {
        while (!done) {
            ::pthread_kill(scanner, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    int n = 0;
    VolumePtr v = scan(VS_HEALTH | VS_PACE, &n);
    const auto took = std::chrono::steady_clock::now() - start;
    done = true;
    poke.join();
    ::sigaction(SIGUSR1, &old, nullptr);

    ASSERT_EQ(n, 5);
    EXPECT_LT(took, std::chrono::seconds(6));
    expect_smart(v->disks[0], true, 0);
    expect_smart(v->disks[1], true, 1);
    for (int bay = 2; bay < 5; ++bay)
        expect_smart(v->disks[bay], false, bay);
}

// A kept volume gets this scan's disks behind those of the earlier scan; the health pass reads the new ones.
TEST(Health, KeptVolumeReadsTheNewEntries) {
    health_machine();
    VolumePtr v = new_volume();
    ASSERT_EQ(kv::scan_disks(v.get(), 0), 5);
    ASSERT_EQ(kv::scan_disks(v.get(), VS_HEALTH), 5);
    ASSERT_EQ(count_of(v->disks), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(v->disks[i]->slot, i % 5);
        expect_smart(v->disks[i], i >= 5 && i % 5 < 3, i % 5);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Invented disks

const std::string port1 = "pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0";

void kvm_machine() {
    write_file("/proc/cmdline", "console=ttyS0 systype=KVM\n");
}

// Takes the previous case's disk away.
void clear_disks() {
    for (const char *p : {"/sys/block", "/sys/devices", "/sys/class", "/sys/dev", "/dev/disk", "/dev/sda",
                          "/proc/partitions", "/run/blkid"})
        remove_path(p);
}

Disk blank_disk(uint64_t sectors) {
    Disk d;
    d.name = "sda";
    d.device_path = port1;
    d.size = sectors;
    d.model = "KAVARI VM DISK 0";
    return d;
}

TEST(InventedDisks, SizeFloor) {
    kvm_machine();
    struct Case {
        int64_t sectors;
        bool kept;
    } cases[] = {{9437246, false}, {9437247, true}, {12582912, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sectors);
        clear_disks();
        syslog_clear();
        add_disk(blank_disk(static_cast<uint64_t>(c.sectors)));
        add_internal_link(0, 0, "KAVARI VM DISK 0", "S0", "1.0", "7200", "sda");
        int n = -1;
        VolumePtr v = scan(0, &n);
        EXPECT_EQ(n, c.kept ? 1 : 0);
        EXPECT_EQ(count_of(v->disks), c.kept ? 1u : 0u);
        bool logged = syslog_has(LOG_INFO, "ERROR: sda sectors too small (" + std::to_string(c.sectors) +
                                               " < 9437247)");
        EXPECT_EQ(logged, !c.kept);
    }
}

TEST(InventedDisks, DisksSharingABayAreAllListed) {
    // Two disks on one virtio SCSI host get the same bay under the KVM rule; the device manager links the
    // second one with its kernel name behind the six fields.  A disk whose bay is unknown (slot -1) is listed
    // too, ahead of the others.
    kvm_machine();
    clear_disks();
    syslog_clear();
    const std::string virtio = "pci0000:00/0000:00:02.0/virtio2/host4/target4:0:";
    Disk a = blank_disk(12582912);
    a.device_path = virtio + "0/4:0:0:0";
    a.vendor = "KAVARI";
    Disk b = a;
    b.name = "sdb";
    b.minor = 16;
    b.device_path = virtio + "1/4:0:1:0";
    Disk c = blank_disk(12582912);
    c.name = "sdc";
    c.minor = 32;
    c.device_path = "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0";
    for (const Disk &d : {a, b, c})
        add_disk(d);
    add_internal_link(0, 3, "VMSCSIDISK", "_", "2.5+", "10000", "sda");
    make_symlink("../../sdb", "/dev/disk/internal/0:3:VMSCSIDISK:_:2.5+:10000:sdb");
    add_internal_link(0, -1, "KAVARI VM DISK 0", "S0", "1.0", "7200", "sdc");
    int n = -1;
    VolumePtr v = scan(0, &n);
    ASSERT_EQ(n, 3);
    const char *names[] = {"sdc", "sda", "sdb"};
    const int slots[] = {-1, 3, 3};
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(v->disks[i]->name, names[i]);
        EXPECT_EQ(v->disks[i]->slot, slots[i]) << names[i];
    }
    EXPECT_EQ(v->disks[2]->rpm, 10000); // the name behind the six fields is no part of the rate
    EXPECT_EQ(v->disks[2]->type, static_cast<uint32_t>(KV_DISK_SAS_10K));
    ASSERT_EQ(count_of(v->chassis), 1u);
    EXPECT_EQ(count_of(v->chassis[0]->disks), 3u);
    EXPECT_TRUE(syslog_has(LOG_WARNING, "WARNING: sdb shares bay 0:3 with sda")) << syslog_lines().size();
    // One line per disk that shares a bay; none for the unknown bay.
    size_t shares = 0;
    for (const LogLine &l : syslog_lines())
        shares += l.text.find("shares bay") != std::string::npos;
    EXPECT_EQ(shares, 1u);
}

TEST(InventedDisks, TypeDiscardAndSectorSize) {
    kvm_machine();
    struct Case {
        std::string vendor, rpm;
        unsigned logical;
        std::string discard_max, discard_zeroes;
        uint32_t type, flags;
        int64_t free;
    } cases[] = {
        {"ATA", "1", 512, "0", "0", KV_DISK_SATA_SSD, 0, 12582912 - 9437248 - 34},
        {"ATA", "5400", 512, "0", "0", KV_DISK_SATA_5900, 0, 12582912 - 9437248 - 34},
        {"ATA", "0", 512, "0", "0", KV_DISK_SATA_5900, 0, 12582912 - 9437248 - 34},
        {"ATA", "7200", 512, "2147450880", "0", KV_DISK_SATA_7200, DISK_DISCARD, 12582912 - 9437248 - 34},
        {"SEAGATE", "1", 512, "4096", "1", KV_DISK_SAS_SSD, DISK_DISCARD | DISK_DISCARD_ZEROES,
         12582912 - 9437248 - 34},
        {"SEAGATE", "7200", 512, "0", "1", KV_DISK_SAS_7200, 0, 12582912 - 9437248 - 34},
        {"HGST", "10000", 512, "0", "0", KV_DISK_SAS_10K, 0, 12582912 - 9437248 - 34},
        {"HGST", "15000", 4096, "0", "0", KV_DISK_SAS_15K, DISK_4K, (12582912 - 9437248 - 48) / 8 * 8},
        {"ATA", "7200", 4096, "0", "0", KV_DISK_SATA_7200, DISK_4K, (12582917 - 9437248 - 48) / 8 * 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.vendor + " " + c.rpm + " " + std::to_string(c.logical));
        clear_disks();
        Disk d = blank_disk(c.logical == 4096 && c.vendor == "ATA" ? 12582917 : 12582912);
        d.vendor = c.vendor;
        d.logical_block = c.logical;
        add_disk(d);
        write_file("/sys/block/sda/queue/discard_max_hw_bytes", c.discard_max + "\n");
        write_file("/sys/block/sda/queue/discard_zeroes_data", c.discard_zeroes + "\n");
        add_internal_link(0, 0, "M", "S", "F", c.rpm, "sda");
        VolumePtr v = scan();
        ASSERT_EQ(count_of(v->disks), 1u);
        EXPECT_EQ(v->disks[0]->type, c.type);
        EXPECT_EQ(v->disks[0]->flags, c.flags);
        EXPECT_EQ(v->disks[0]->free, c.free);
    }
}

// The system's blkid knows the hot-spare mark; the sandbox's does not, so the mark is put into the scan's
// cache file as a fresh entry of a device unchanged since, which libblkid answers from the cache.
TEST(InventedDisks, GlobalHotSpareMark) {
    kvm_machine();
    add_disk(blank_disk(12582912));
    add_internal_link(0, 0, "KAVARI VM DISK 0", "S0", "1.0", "7200", "sda");
    const timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, "/dev/sda", old, 0), 0);
    write_file("/run/blkid/blkid.tab", "<device DEVNO=\"0x0800\" TIME=\"" + std::to_string(::time(nullptr)) +
                                           ".0\" TYPE=\"quentra_global_hotspare\">/dev/sda</device>\n");
    VolumePtr v = scan();
    ASSERT_EQ(count_of(v->disks), 1u);
    EXPECT_TRUE(v->disks[0]->flags & DISK_GLOBAL_SPARE);
    EXPECT_EQ(disk_is_available(v->disks[0]), 0);
}

TEST(InventedDisks, NonScsiPartitionsAreNotWalked) {
    kvm_machine();
    Disk d = blank_disk(12582912);
    d.name = "nvme0n1";
    d.major = 259;
    d.partitions = {{1, 9437248, 1048576, {}}};
    add_disk(d);
    write_file("/dev/nvme0n1p1", std::string(70000, '\0'));
    add_internal_link(0, 3, "NVME", "S", "F", "1", "nvme0n1");
    VolumePtr v = scan();
    ASSERT_EQ(count_of(v->disks), 1u);
    EXPECT_EQ(v->disks[0]->last_part, 0);
    EXPECT_EQ(v->disks[0]->free, 12582912 - 9437248 - 34);
}

TEST(LinkNames, Parse) {
    struct Case {
        const char *name;
        int chassis, slot;
        const char *model, *serial, *firmware;
        int rpm;
    } cases[] = {
        {"1:7:WDC WD40EFRX-68N32N0:WD-WCC7K0123456:82.00A82:5400", 1, 7, "WDC WD40EFRX-68N32N0",
         "WD-WCC7K0123456", "82.00A82", 5400},
        {"0:2:Samsung SSD 870:S6PNNS0T:SVT02B6Q:1", 0, 2, "Samsung SSD 870", "S6PNNS0T", "SVT02B6Q", 1},
        // A name without the rotation rate leaves it unknown.
        {"0:3:MODEL:SERIAL:FW", 0, 3, "MODEL", "SERIAL", "FW", 0},
        // Over-long fields are cut to the record's widths and the rest of the name is not read.
        {"0:1:MODEL:SERIAL012345678901234567:FW:7200", 0, 1, "MODEL", "SERIAL01234567890123", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        disk_entry d{};
        d.rpm = 99;
        kv::parse_internal_link(c.name, &d);
        EXPECT_EQ(d.chassis, c.chassis);
        EXPECT_EQ(d.slot, c.slot);
        EXPECT_STREQ(d.model, c.model);
        EXPECT_STREQ(d.serial, c.serial);
        EXPECT_STREQ(d.firmware, c.firmware);
        EXPECT_EQ(d.rpm, c.rpm);
    }
}

TEST(SysfsReaders, WordAndDeviceNumber) {
    write_file("/sys/x/word", "raid5 extra\n");
    write_file("/sys/x/dev", "9:127\n");
    write_file("/sys/x/bad", "nine\n");
    EXPECT_EQ(kv::read_sysfs_word("/sys/x/word"), "raid5");
    EXPECT_EQ(kv::read_sysfs_word("/sys/x/none"), std::nullopt);
    EXPECT_EQ(kv::read_dev_number("/sys/x/dev"), static_cast<int64_t>(makedev(9, 127)));
    EXPECT_EQ(kv::read_dev_number("/sys/x/bad"), -22);
    EXPECT_EQ(kv::read_dev_number("/sys/x/none"), -ENOENT);
}

} // namespace
