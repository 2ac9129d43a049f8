// SPDX-License-Identifier: LGPL-2.1-or-later
// Taking pools off the machine: unmounting (busy mounts, systemd mount units), closing mappings and their
// crypttab lines, stopping arrays and removing their partitions, the fstab line, relabelling for export, and
// the refusal of names that must not reach a shell.
#include "kavari.h"
#include "pool/removal.hpp"
#include "sandbox.hpp"
#include "storage_builder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kvtest::make_dirs;
using kvtest::path_exists;
using kvtest::read_file;
using kvtest::write_file;

namespace {

using Argv = std::vector<std::string>;
using Argvs = std::vector<Argv>;

Argvs journal() {
    Argvs out;
    for (const kvtest::Call &c : kvtest::calls())
        out.push_back(c.argv);
    return out;
}

Argvs journal_of(const std::string &tool) {
    Argvs out;
    for (const kvtest::Call &c : kvtest::calls())
        if (c.tool == tool)
            out.push_back(c.argv);
    return out;
}

void mount_tmpfs(const std::string &dir) {
    make_dirs(dir);
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, nullptr), 0) << dir << ": " << strerror(errno);
}

bool mounted(const std::string &dir) {
    return is_mountpoint(dir.c_str()) == 1;
}

class Removal : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
        for (const char *tool :
             {"/usr/sbin/mdadm", "/usr/bin/udevadm", "/usr/bin/systemctl", "/usr/sbin/wipefs",
              "/usr/sbin/cryptsetup", "/usr/bin/fuser", "/usr/sbin/sgdisk", "/usr/bin/btrfs"})
            kvtest::fake_tool(tool);
        // Mount units are not active unless a test says so.
        kvtest::answer("systemctl", {{"-q", "is-active"}, "", "", 3, {}});
        write_file("/proc/sys/dev/raid/speed_limit_min", "30000\n");
        write_file("/proc/sys/dev/raid/speed_limit_max", "200000\n");
    }

    // Disks sda and sdb with data partition 3 each, members of md127.
    raid_entry *array_on_two_disks(const std::string &name = "data-0", uint32_t flags = RAID_ACTIVE) {
        for (int i = 0; i < 2; ++i) {
            kvtest::Disk d;
            d.name = std::string("sd") + char('a' + i);
            d.device_path =
                "pci0000:00/0000:00:1f.2/ata" + std::to_string(i + 1) + "/host0/target0:0:0/0:0:0:0";
            d.size = 41943040;
            d.minor = 16 * i;
            d.partitions = {{1, 64, 8388608, {}}, {3, 9437248, 20000000, {}}};
            kvtest::add_disk(d);
        }
        kvtest::add_md(
            {"md127", 127, 40000000, "raid1", 2, "clean", "1.2", "idle", "", {{"sda3", 0}, {"sdb3", 1}}, {}});
        disk_entry *a = b.disk("sda", 0, 0, 41943040), *c = b.disk("sdb", 0, 1, 41943040);
        return b.raid(name, "md127", KV_STATE_HEALTHY, 20000000, {a, c}, flags);
    }

    kvtest::StorageBuilder b;
};

// ---------------------------------------------------------------------------------------------------------------
// Unmounting

TEST_F(Removal, PathWithNothingMountedCountsAsUnmounted) {
    make_dirs("/data");
    EXPECT_EQ(kv::unmount_path("/data"), 0);
    EXPECT_EQ(kv::unmount_path("/no/such/dir"), 0);
    EXPECT_TRUE(kvtest::calls().empty());
}

TEST_F(Removal, MountIsTakenDownThroughItsUnitOrWithUmount) {
    mount_tmpfs("/data");
    EXPECT_EQ(kv::unmount_path("/data"), 0);
    EXPECT_FALSE(mounted("/data"));
    EXPECT_EQ(journal(), (Argvs{{"systemctl", "-q", "is-active", "data.mount"}}));

    // An active unit is stopped; its stop taking the mount down is all it takes.
    kvtest::clear_calls();
    mount_tmpfs("/data");
    kvtest::answer("systemctl", {{"-q", "is-active"}, "", "", 0, {}});
    EXPECT_EQ(kv::unmount_path("/data"), 0);
    EXPECT_EQ(journal(),
              (Argvs{{"systemctl", "-q", "is-active", "data.mount"}, {"systemctl", "stop", "data.mount"}}));
    // The stand-in's stop exits 0 and leaves the mount: a stop that did not take effect is followed by
    // umount.
    EXPECT_FALSE(mounted("/data"));

    // A unit that will not stop: logged with its output, then umount.
    mount_tmpfs("/data");
    kvtest::answer("systemctl", {{"stop"}, "Job failed\n", "", 1, {}});
    EXPECT_EQ(kv::unmount_path("/data"), 0);
    EXPECT_FALSE(mounted("/data"));
    EXPECT_TRUE(kvtest::syslog_has(LOG_WARNING, "Stopping data.mount failed: Job failed"));
}

TEST_F(Removal, BusyMountIsRetriedAfterSyncAndAfterFuser) {
    mount_tmpfs("/data");
    int fd = open("/data/open-file", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The user of the mount lets go once fuser was run (a stand-in that kills nothing), during its pause.
    std::thread user([fd] {
        for (int i = 0; i < 2000 && journal_of("fuser").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        close(fd);
    });
    int r = kv::unmount_path("/data");
    user.join();
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(mounted("/data"));
    EXPECT_EQ(journal_of("fuser"), (Argvs{{"fuser", "-km", "/data"}}));
    int busy_lines = 0;
    for (const auto &l : kvtest::syslog_lines())
        busy_lines += l.level == LOG_WARNING && l.text == "umount /data failed [16]\n";
    EXPECT_EQ(busy_lines, 2);

    // Still busy after the pause: the failing result, with the error text.
    mount_tmpfs("/data");
    fd = open("/data/open-file", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    EXPECT_EQ(kv::unmount_path("/data"), -1);
    EXPECT_TRUE(mounted("/data"));
    EXPECT_TRUE(kvtest::syslog_has(LOG_WARNING, "umount /data failed [Device or resource busy]"));
    close(fd);
}

// ---------------------------------------------------------------------------------------------------------------
// Mappings and arrays

TEST_F(Removal, MappingLosesOnlyItsOwnCrypttabLine) {
    const std::string crypttab = "# <target name> <source device> <key file> <options>\n"
                                 "data /dev/md/data-0 search\n"
                                 "data-1 /dev/md/data-1 search\n"
                                 "xdata /dev/md/xdata-0 search\n"
                                 "data.old /dev/md/data.old-0 search\n"
                                 "backup /dev/md/data search\n"
                                 "\tdata\t/dev/md/data-9 search\n";
    write_file("/etc/crypttab", crypttab);
    write_file("/dev/mapper/data", "");
    EXPECT_EQ(kv::wipe_dm_crypt("data"), 0);
    EXPECT_EQ(read_file("/etc/crypttab"), "# <target name> <source device> <key file> <options>\n"
                                          "data-1 /dev/md/data-1 search\n"
                                          "xdata /dev/md/xdata-0 search\n"
                                          "data.old /dev/md/data.old-0 search\n"
                                          "backup /dev/md/data search\n");
    EXPECT_EQ(journal(),
              (Argvs{{"cryptsetup", "luksClose", "/dev/mapper/data"}, {"systemctl", "daemon-reload"}}));

    // A dot in the name is a dot, not any character; no mapping open: no luksClose.
    kvtest::clear_calls();
    EXPECT_EQ(kv::wipe_dm_crypt("data.ol"), 0);
    EXPECT_EQ(kv::wipe_dm_crypt("dataxold"), 0);
    EXPECT_NE(read_file("/etc/crypttab").find("data.old "), std::string::npos);
    EXPECT_EQ(kv::wipe_dm_crypt("data.old"), 0);
    EXPECT_EQ(read_file("/etc/crypttab").find("data.old "), std::string::npos);
    EXPECT_TRUE(journal_of("cryptsetup").empty());
}

TEST_F(Removal, MappingThatWillNotCloseIsLoggedAndKeepsItsLine) {
    write_file("/etc/crypttab", "data /dev/md/data-0 search\n");
    write_file("/dev/mapper/data", "");
    kvtest::answer("cryptsetup", {{"luksClose"}, "Device data is still in use.\n", "", 5, {}});
    EXPECT_EQ(kv::wipe_dm_crypt("data"), 5);
    EXPECT_TRUE(kvtest::syslog_has(LOG_WARNING, "wipe_dm_crypt error: Device data is still in use.;"));
    EXPECT_EQ(read_file("/etc/crypttab"), "data /dev/md/data-0 search\n");
}

TEST_F(Removal, StoppedArrayLosesItsMemberPartitions) {
    raid_entry *r = array_on_two_disks("data-0", RAID_ACTIVE | RAID_CRYPT);
    write_file("/etc/crypttab", "data-0 /dev/md/data-0 search\n");
    EXPECT_EQ(kv::wipe_md_raid(r), 0);
    EXPECT_EQ(read_file("/etc/crypttab"), "");
    Argvs j = journal();
    ASSERT_GE(j.size(), 5u);
    EXPECT_EQ(j[0], (Argv{"systemctl", "daemon-reload"})) << "the mapping goes first";
    EXPECT_EQ(j[1], (Argv{"mdadm", "-S", "/dev/md127"}));
    EXPECT_EQ(j[2], (Argv{"udevadm", "settle"}));
    EXPECT_EQ(journal_of("wipefs"), (Argvs{{"wipefs", "-a", "/dev/sda3"}, {"wipefs", "-a", "/dev/sdb3"}}));
}

// An encrypted array's LUKS header (LUKS1 and LUKS2 both start with its magic) would stay on the disks after
// its partitions go: it is erased from the array before the array stops, whether a mapping was open or the
// array was only formatted. An array without one is left as it was; one still held keeps its header and
// stays.
TEST_F(Removal, LuksHeaderIsErasedBeforeTheArrayStops) {
    struct Case {
        const char *what;
        std::string head;
        bool held;
        int erase_status;
        Argvs luks_calls;
        bool stopped;
    } cases[] = {
        {"LUKS2 header",
         std::string("LUKS\xba\xbe\0\x02", 8),
         false,
         0,
         {{"cryptsetup", "erase", "-q", "/dev/md127"}, {"wipefs", "-a", "/dev/md127"}},
         true},
        {"LUKS1 header",
         std::string("LUKS\xba\xbe\0\x01", 8),
         false,
         0,
         {{"cryptsetup", "erase", "-q", "/dev/md127"}, {"wipefs", "-a", "/dev/md127"}},
         true},
        {"a file system", std::string("\0\0\0\0\0\0\0\0", 8), false, 0, {}, true},
        {"header of a mapping still open", std::string("LUKS\xba\xbe\0\x02", 8), true, 0, {}, false},
        {"header that cannot be erased",
         std::string("LUKS\xba\xbe\0\x02", 8),
         false,
         1,
         {{"cryptsetup", "erase", "-q", "/dev/md127"}},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::clear_calls();
        raid_entry *r = array_on_two_disks("data-0", RAID_ACTIVE);
        write_file("/dev/md127", c.head + std::string(4096, '\0'));
        if (c.held)
            make_dirs("/sys/block/md127/holders/dm-0");
        else
            kvtest::remove_path("/sys/block/md127/holders/dm-0");
        kvtest::answer("cryptsetup", {{"erase"}, "", "", c.erase_status, {}});
        int rc = kv::wipe_md_raid(r);
        EXPECT_EQ(rc == 0, c.stopped);
        Argvs luks;
        bool stopped = false;
        for (const Argv &a : journal()) {
            if (a[0] == "mdadm" && a[1] == "-S")
                stopped = true;
            else if ((a[0] == "cryptsetup" || (a[0] == "wipefs" && a[2] == "/dev/md127")) && !stopped)
                luks.push_back(a);
        }
        EXPECT_EQ(luks, c.luks_calls);
        EXPECT_EQ(stopped, c.stopped);
    }
}

TEST_F(Removal, ArrayWithoutMemberDirectoryIsNotTouched) {
    disk_entry *a = b.disk("sda", 0, 0, 41943040);
    raid_entry *r = b.raid("data-0", "md125", KV_STATE_HEALTHY, 100, {a});
    EXPECT_LT(kv::wipe_md_raid(r), 0);
    EXPECT_TRUE(kvtest::calls().empty());
}

TEST_F(Removal, ArrayThatWillNotStopKeepsItsPartitions) {
    raid_entry *r = array_on_two_disks();
    kvtest::answer("mdadm", {{"-S"}, "mdadm: Cannot get exclusive access to /dev/md127\n", "", 1, {}});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kv::wipe_md_raid(r), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(45));
    EXPECT_EQ(journal_of("mdadm").size(), 15u);
    EXPECT_TRUE(journal_of("wipefs").empty());
    int logged = 0;
    for (const auto &l : kvtest::syslog_lines())
        logged += l.text == "wipe_md_raid error: mdadm: Cannot get exclusive access to /dev/md127;\n";
    EXPECT_EQ(logged, 1);
}

// ---------------------------------------------------------------------------------------------------------------
// delete_pool

const std::string fstab_lines = "/dev/md0 / ext4 defaults 0 1\n"
                                "LABEL=8a1b2c3d:data /data btrfs defaults,nodatasum 0 0\n"
                                "LABEL=8a1b2c3d:data /elsewhere btrfs defaults 0 0\n"
                                "LABEL=8a1b2c3d:data-1 /data-1 btrfs defaults 0 0\n";

TEST_F(Removal, DeletedPoolLeavesNothingBehind) {
    raid_entry *r = array_on_two_disks("data-0", RAID_ACTIVE | RAID_CRYPT);
    r->sync_action = KV_SYNC_RESYNC;
    pool_entry *p = b.pool("data", KV_STATE_HEALTHY, POOL_MD | POOL_CRYPT, {r}, "/data");
    std::strcpy(p->dev_path, "/dev/mapper/data-0");
    p->host_id = 0x8a1b2c3d; // top bit set: still eight digits in the key
    write_file("/etc/fstab", fstab_lines);
    write_file("/etc/crypttab", "data-0 /dev/md/data-0 search\ndata-01 /dev/md/data-01 search\n");
    write_file("/dev/mapper/data-0", "");
    mount_tmpfs("/data");

    ASSERT_EQ(delete_pool(p), 0);
    EXPECT_FALSE(path_exists("/data"));
    EXPECT_EQ(read_file("/etc/fstab"), "/dev/md0 / ext4 defaults 0 1\n"
                                       "LABEL=8a1b2c3d:data /elsewhere btrfs defaults 0 0\n"
                                       "LABEL=8a1b2c3d:data-1 /data-1 btrfs defaults 0 0\n");
    EXPECT_EQ(read_file("/etc/crypttab"), "data-01 /dev/md/data-01 search\n");
    Argvs expected = {
        {"systemctl", "-q", "is-active", "data.mount"},
        {"wipefs", "-a", "/dev/mapper/data-0"},
        {"cryptsetup", "luksClose", "/dev/mapper/data-0"}, // the pool's mapping
        {"systemctl", "daemon-reload"},
        {"systemctl", "stop", "mdadm"},
        {"mdadm", "-o", "/dev/md127"},
        {"cryptsetup", "luksClose", "/dev/mapper/data-0"}, // the array's mapping, closed again: the stand-in
        {"systemctl", "daemon-reload"},                    // left its node
        {"mdadm", "-S", "/dev/md127"},
        {"udevadm", "settle"},
    };
    Argvs j = journal();
    ASSERT_GE(j.size(), expected.size());
    EXPECT_EQ(Argvs(j.begin(), j.begin() + long(expected.size())), expected);
    EXPECT_EQ(journal_of("wipefs"), (Argvs{{"wipefs", "-a", "/dev/mapper/data-0"},
                                           {"wipefs", "-a", "/dev/sda3"},
                                           {"wipefs", "-a", "/dev/sdb3"}}));
    EXPECT_EQ(j[j.size() - 2], (Argv{"systemctl", "start", "mdadm"}));
    EXPECT_EQ(j.back(), (Argv{"systemctl", "daemon-reload"}));
    EXPECT_EQ(read_file("/proc/sys/dev/raid/speed_limit_min"), "30000");
    EXPECT_EQ(read_file("/proc/sys/dev/raid/speed_limit_max"), "200000");
    EXPECT_TRUE(kvtest::syslog_has(LOG_INFO, "Deleting pool \"data\" (/dev/mapper/data-0)"));
}

// A pool whose mount stays busy (a file held open) is not deleted, and nothing of it is touched: the unit's
// stop either fails (the unit is not active) or exits 0 while the mount stays (UNIT_ACTIVE).
void expect_busy_mount_left_whole(pool_entry *p, bool unit_active) {
    write_file("/etc/fstab", fstab_lines);
    mount_tmpfs("/data");
    if (unit_active)
        kvtest::answer("systemctl", {{"-q", "is-active"}, "", "", 0, {}});
    int fd = open("/data/open-file", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    EXPECT_EQ(delete_pool(p), -1);
    close(fd);
    EXPECT_TRUE(mounted("/data"));
    EXPECT_EQ(journal_of("wipefs").size(), 0u);
    EXPECT_EQ(journal_of("mdadm").size(), 0u);
    EXPECT_EQ(read_file("/etc/fstab"), fstab_lines);
    EXPECT_EQ(read_file("/proc/sys/dev/raid/speed_limit_max"), "200000");
}

TEST_F(Removal, PoolThatCannotBeUnmountedIsLeftWhole) {
    pool_entry *p = b.pool("data", KV_STATE_HEALTHY, POOL_MD, {array_on_two_disks()}, "/data");
    std::strcpy(p->dev_path, "/dev/md127");
    expect_busy_mount_left_whole(p, false);
}

TEST_F(Removal, MountThatOutlivesItsUnitStopIsLeftWhole) {
    pool_entry *p = b.pool("data", KV_STATE_HEALTHY, POOL_MD, {array_on_two_disks()}, "/data");
    std::strcpy(p->dev_path, "/dev/md127");
    expect_busy_mount_left_whole(p, true);
}

// An array that will not stop leaves the pool on the machine: the deletion goes on with the rest but fails.
TEST_F(Removal, ArrayThatWillNotStopFailsTheDeletion) {
    raid_entry *r = array_on_two_disks();
    pool_entry *p = b.pool("data", KV_STATE_HEALTHY, POOL_MD, {r}, "/data");
    std::strcpy(p->dev_path, "/dev/md127");
    write_file("/etc/fstab", fstab_lines);
    kvtest::answer("mdadm", {{"-S"}, "mdadm: Cannot get exclusive access to /dev/md127\n", "", 1, {}});
    errno = 0;
    EXPECT_EQ(delete_pool(p), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(kvtest::syslog_has(LOG_WARNING, "Failed to wipe RAID md127"));
    EXPECT_EQ(journal_of("wipefs"), (Argvs{{"wipefs", "-a", "/dev/md127"}})); // its partitions stay
    EXPECT_EQ(journal().back(), (Argv{"systemctl", "daemon-reload"}));
    EXPECT_EQ(read_file("/proc/sys/dev/raid/speed_limit_max"), "200000");
}

TEST_F(Removal, NotPresentPoolSeenUnderItsFirstArrayFindsItsFstabLine) {
    struct Case {
        const char *name;
        bool other_pool_on_data; // another pool is mounted at /data now
        std::string fstab_after;
    } cases[] = {
        {"data-0", false,
         "/dev/md0 / ext4 defaults 0 1\nLABEL=8a1b2c3d:data /elsewhere btrfs defaults 0 0\n"
         "LABEL=8a1b2c3d:data-1 /data-1 btrfs defaults 0 0\n"},
        {"data-0", true, fstab_lines},
        {"data-12", false,
         "/dev/md0 / ext4 defaults 0 1\nLABEL=8a1b2c3d:data /elsewhere btrfs defaults 0 0\n"
         "LABEL=8a1b2c3d:data-1 /data-1 btrfs defaults 0 0\n"},
        {"data-123", false, fstab_lines},
        {"data-x", false, fstab_lines},
        // Seen under its own name (its file system is there, labelled, but nothing mounted it: a power cut
        // after the fstab line): its line at /data goes too, unless another pool is mounted there.
        {"data", false,
         "/dev/md0 / ext4 defaults 0 1\nLABEL=8a1b2c3d:data /elsewhere btrfs defaults 0 0\n"
         "LABEL=8a1b2c3d:data-1 /data-1 btrfs defaults 0 0\n"},
        {"data", true, fstab_lines},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.other_pool_on_data ? ", /data in use" : ""));
        write_file("/etc/fstab", fstab_lines);
        make_dirs("/data");
        if (c.other_pool_on_data)
            mount_tmpfs("/data");
        kvtest::StorageBuilder v;
        pool_entry *p = v.pool(c.name, KV_STATE_INACTIVE, 0, {});
        p->host_id = 0x8a1b2c3d;
        ASSERT_EQ(delete_pool(p), 0);
        EXPECT_EQ(read_file("/etc/fstab"), c.fstab_after);
        if (c.other_pool_on_data) {
            EXPECT_STREQ(p->mount, "");
            EXPECT_TRUE(mounted("/data"));
            umount("/data");
        }
    }
}

TEST_F(Removal, HostileNamesRefuseTheWholeOperation) {
    raid_entry *r = array_on_two_disks("data-0", RAID_ACTIVE | RAID_CRYPT);
    pool_entry *p = b.pool("data", KV_STATE_HEALTHY, POOL_MD | POOL_CRYPT, {r}, "/data");
    std::strcpy(p->dev_path, "/dev/mapper/data-0");
    write_file("/etc/fstab", fstab_lines);
    write_file("/proc/sys/dev/raid/speed_limit_max", "12345\n");
    make_dirs("/data");
    struct Bad {
        char *field;
        size_t size;
        const char *value;
    } bad[] = {
        {p->name, sizeof p->name, "da;ta"},
        {p->name, sizeof p->name, "$(reboot)"},
        {p->dev_path, sizeof p->dev_path, "/dev/md/a b"},
        {p->dev_path, sizeof p->dev_path, "/dev/../etc/x"},
        {p->dev_path, sizeof p->dev_path, "/etc/passwd"},
        {r->dev_name, sizeof r->dev_name, "md127;reboot"},
        {r->dev_name, sizeof r->dev_name, "../sda"},
        {r->name, sizeof r->name, "data'0"},
    };
    for (const Bad &x : bad) {
        SCOPED_TRACE(x.value);
        std::string saved = x.field;
        strncpyt(x.field, x.value, x.size);
        errno = 0;
        EXPECT_EQ(delete_pool(p), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(export_pool(p), -1);
        EXPECT_EQ(errno, EINVAL);
        strncpyt(x.field, saved.c_str(), x.size);
    }
    // The root file system or swap, or a pool on a system array, is never taken off the machine.
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which ? "on a system array" : "a system pool");
        (which ? r->flags : p->flags) |= which ? RAID_SYSTEM : POOL_SYSTEM;
        kvtest::syslog_clear();
        errno = 0;
        EXPECT_EQ(delete_pool(p), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(kvtest::syslog_has(LOG_ERR,
                                       "Cannot delete pool data: it is the root file system, swap or on "
                                       "a system array"));
        errno = 0;
        EXPECT_EQ(export_pool(p), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(kvtest::syslog_has(LOG_ERR, "Cannot export pool data"));
        (which ? r->flags : p->flags) &= which ? ~uint32_t{RAID_SYSTEM} : ~uint32_t{POOL_SYSTEM};
    }
    errno = 0;
    EXPECT_EQ(delete_pool(nullptr), -1);
    EXPECT_EQ(export_pool(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(kv::wipe_dm_crypt("a b"), -1);
    EXPECT_EQ(kv::export_md_raid("md1;x"), -1);
    EXPECT_TRUE(kvtest::calls().empty());
    EXPECT_TRUE(path_exists("/data"));
    EXPECT_EQ(read_file("/etc/fstab"), fstab_lines);
    EXPECT_EQ(read_file("/proc/sys/dev/raid/speed_limit_max"), "12345\n");
}

// ---------------------------------------------------------------------------------------------------------------
// export_pool

TEST_F(Removal, ExportedPoolCarriesTheNeutralHostId) {
    array_on_two_disks();
    disk_entry *a = b.v->disks[0];
    raid_entry *r0 = b.v->raids[0];
    raid_entry *r1 = b.raid("data-1", "md126", KV_STATE_HEALTHY, 100, {a});
    pool_entry *p = b.pool("data", KV_STATE_HEALTHY, POOL_MD, {r0, r1}, "/data");
    std::strcpy(p->dev_path, "/dev/md/data-0");
    p->host_id = 0x8a1b2c3d;
    write_file("/etc/fstab", fstab_lines);
    make_dirs("/data");
    kvtest::answer(
        "mdadm",
        {{"-Db", "/dev/md127"}, "ARRAY /dev/md/data-0 metadata=1.2 name=8a1b2c3d:data-0\n", "", 0, {}});
    kvtest::answer("mdadm",
                   {{"-S", "/dev/md127"}, "", "", 0, {{"/sys/block/md127/md/array_state", "clear\n"}}});

    ASSERT_EQ(export_pool(p), 0);
    EXPECT_FALSE(path_exists("/data"));
    EXPECT_EQ(journal_of("btrfs"),
              (Argvs{{"btrfs", "filesystem", "label", "/dev/md/data-0", "00000000:data"}}));
    const char *md[2] = {"md127", "md126"};
    Argvs mdadm = journal_of("mdadm");
    Argvs expected;
    for (const char *m : md) {
        std::string dev = std::string("/dev/") + m, conf = std::string("/run/") + m + ".conf";
        expected.push_back({"mdadm", "-Db", dev});
        expected.push_back({"mdadm", "-S", dev});
        expected.push_back({"mdadm", "-A", "--homehost=00000000", "-U", "homehost", dev, "-c", conf});
        expected.push_back({"mdadm", "-S", dev});
    }
    EXPECT_EQ(mdadm, expected);
    EXPECT_EQ(read_file("/run/md127.conf"), "ARRAY /dev/md/data-0 metadata=1.2 name=8a1b2c3d:data-0\n");
    EXPECT_EQ(read_file("/etc/fstab"), "/dev/md0 / ext4 defaults 0 1\n"
                                       "LABEL=8a1b2c3d:data /elsewhere btrfs defaults 0 0\n"
                                       "LABEL=8a1b2c3d:data-1 /data-1 btrfs defaults 0 0\n");
    EXPECT_TRUE(kvtest::syslog_has(LOG_INFO, "Exporting pool /dev/md/data-0"));
}

// The stop loop of the export never fails its script: whether an array stopped is what the kernel shows
// afterwards. One that is still there keeps the pool on the machine, and the export fails with EBUSY; the
// rest (the fstab line) is done all the same.
struct ExportStopCase {
    const char *name;
    const char *state_after_stop; // array_state of md127 once mdadm -S ran; nullptr: no md127 in the kernel
    int result, error;
};
const ExportStopCase export_stop_cases[] = {
    {"Gone", nullptr, 0, 0},
    {"LeftClear", "clear\n", 0, 0},
    {"StillRunning", "clean\n", -1, EBUSY},
    {"StillAssembled", "inactive\n", -1, EBUSY},
};

class ExportStop : public Removal, public ::testing::WithParamInterface<ExportStopCase> {};

TEST_P(ExportStop, ArrayLeftRunningFailsTheExport) {
    const ExportStopCase &c = GetParam();
    raid_entry *r = array_on_two_disks();
    pool_entry *p = b.pool("data", KV_STATE_HEALTHY, POOL_MD, {r}, "/data");
    std::strcpy(p->dev_path, "/dev/md/data-0");
    p->host_id = 0x8a1b2c3d;
    write_file("/etc/fstab", fstab_lines);
    if (c.state_after_stop)
        kvtest::answer(
            "mdadm",
            {{"-S", "/dev/md127"}, "", "", 0, {{"/sys/block/md127/md/array_state", c.state_after_stop}}});
    else
        kvtest::remove_path("/sys/block/md127");
    errno = 0;
    EXPECT_EQ(export_pool(p), c.result);
    if (c.result != 0) {
        EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(journal_of("mdadm").size(), 4u);
    EXPECT_EQ(read_file("/etc/fstab").find("LABEL=8a1b2c3d:data /data "), std::string::npos);
    EXPECT_EQ(kvtest::syslog_has(LOG_ERR, "Pool data not exported: its array md127 is still there"),
              c.result != 0);
}

INSTANTIATE_TEST_SUITE_P(AfterTheStop, ExportStop, ::testing::ValuesIn(export_stop_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Removal, ExportWithoutArraysOnlyRelabelsAndForgetsTheLine) {
    kvtest::StorageBuilder v;
    pool_entry *p = v.pool("data", KV_STATE_HEALTHY, 0, {}, "/data");
    std::strcpy(p->dev_path, "/dev/sdc3");
    p->host_id = 0x8a1b2c3d;
    write_file("/etc/fstab", fstab_lines);
    kvtest::answer("btrfs", {{"filesystem"}, "", "ERROR: not a btrfs\n", 1, {}});
    ASSERT_EQ(export_pool(p), 0);
    EXPECT_TRUE(journal_of("mdadm").empty());
    EXPECT_EQ(journal_of("btrfs").size(), 1u);
    EXPECT_TRUE(kvtest::syslog_has(LOG_WARNING, "Failed to re-label pool /dev/sdc3"));
    EXPECT_EQ(read_file("/etc/fstab").find("/data btrfs"), std::string::npos);
}

} // namespace
