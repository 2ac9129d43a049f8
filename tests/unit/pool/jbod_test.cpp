// SPDX-License-Identifier: LGPL-2.1-or-later
// Taking an expansion unit off the machine: jbod_umount over a scan of the recorded appliance layout (root
// array md0 and swap array md1 over every disk, pool1 on md127 over sda3-sdd3) with sdc and sdd moved into
// chassis 1. Only the pools with a disk in that chassis are unmounted and their arrays stopped, each once;
// the root and swap arrays stay (the root pool is called "0" after its array, so its system flag tells it),
// and nothing on the disks changes.
#include "../storage/discovery_fixture.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <vector>

using namespace kvtest;

namespace {

using Argv = std::vector<std::string>;

std::vector<Argv> calls_of(const std::string &tool) {
    std::vector<Argv> out;
    for (const Call &c : calls())
        if (c.tool == tool)
            out.push_back(c.argv);
    return out;
}

// The arrays mdadm was told to stop.
std::vector<Argv> stops() {
    std::vector<Argv> out;
    for (const Argv &a : calls_of("mdadm"))
        if (a.size() > 1 && a[1] == "-S")
            out.push_back(a);
    return out;
}

class JbodUmount : public ::testing::Test {
  protected:
    void SetUp() override {
        recorded_machine("system");
        // A model with expansion units behind port multipliers from SCSI host 4 on (T15): sdc and sdd are
        // moved behind the multiplier of host 4, links 0 and 1, which makes them bays 0 and 1 of chassis 1.
        // Their recorded sysfs directories stay where the arrays' links expect them.
        write_file("/proc/cmdline", "systype=T15\n");
        const std::string port = "pci0000:00/0000:00:01.0/0000:01:00.0/ata5";
        write_file("/sys/devices/" + port + "/ata_port/ata5/nr_pmp_links", "5\n");
        for (int link : {0, 1}) {
            const std::string name = link == 0 ? "sdc" : "sdd";
            const std::string recorded = "/sys/block/" + name;
            const std::string old_dir =
                "/sys/devices/" + read_link(recorded).substr(std::string("../devices/").size());
            const std::string h = "4:" + std::to_string(link) + ":0";
            const std::string dir = port + "/host4/target" + h + "/" + h + ":0/block";
            make_dirs("/sys/devices/" + dir);
            make_symlink(old_dir, "/sys/devices/" + dir + "/" + name);
            remove_path(recorded);
            make_symlink("../devices/" + dir + "/" + name, recorded);
        }
        ASSERT_TRUE(mount_source_node("/dev/md/pool1-0", 9, 127));
        for (const char *tool :
             {"/usr/sbin/mdadm", "/usr/bin/systemctl", "/usr/bin/btrfs", "/usr/sbin/wipefs",
              "/usr/sbin/sgdisk", "/usr/sbin/cryptsetup", "/usr/bin/fuser"})
            fake_tool(tool);
        answer("systemctl", {{"-q", "is-active"}, "", "", 3, {}});
        answer("btrfs", {{"fi", "usage", "-b", "/pool1"},
                         recorded_tool_output("system", "btrfs-fi-usage-b-pool1.txt"),
                         "",
                         0,
                         {}});
        make_dirs("/pool1");
        ASSERT_EQ(::mount("tmpfs", "/pool1", "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    }
    void TearDown() override { ::umount("/pool1"); }
};

TEST_F(JbodUmount, PoolsOfTheUnitAreUnmountedAndTheirArraysStopped) {
    // The scan sees what jbod_umount will walk: pool1 with disks in both chassis.
    {
        volume *v = nullptr;
        ASSERT_EQ(volume_scan(&v, VS_NEW), 0);
        VolumePtr owned(v);
        ASSERT_NE(v, nullptr);
        bool pool1 = false;
        // The root array's pool is named after the array, "0": it is known by its system flag only.
        std::vector<std::string> system;
        for (pool_entry **p = v->pools; p && *p; ++p)
            if ((*p)->flags & POOL_SYSTEM)
                system.push_back((*p)->name);
        EXPECT_EQ(system, (std::vector<std::string>{"0", "swap"}));
        for (pool_entry **p = v->pools; p && *p; ++p)
            if (std::strcmp((*p)->name, "pool1") == 0) {
                pool1 = true;
                std::vector<int> chassis;
                for (disk_entry **d = (*p)->disks; d && *d; ++d)
                    chassis.push_back((*d)->chassis);
                EXPECT_EQ(chassis, (std::vector<int>{0, 0, 1, 1}));
            }
        ASSERT_TRUE(pool1);
    }

    clear_calls();
    EXPECT_EQ(jbod_umount(2), 0) << "a unit without disks";
    EXPECT_TRUE(stops().empty());
    EXPECT_EQ(is_mountpoint("/pool1"), 1);

    clear_calls();
    EXPECT_EQ(jbod_umount(1), 0);
    EXPECT_EQ(is_mountpoint("/pool1"), 0) << "unmounted";
    EXPECT_TRUE(path_exists("/pool1")) << "the mount point stays";
    EXPECT_EQ(stops(), (std::vector<Argv>{{"mdadm", "-S", "/dev/md127"}}))
        << "pool1's array once, although two of its disks are in the unit; the root and swap arrays (members "
           "on "
           "sdc and sdd too) stay";
    for (const char *tool : {"wipefs", "sgdisk", "cryptsetup", "fuser"})
        EXPECT_TRUE(calls_of(tool).empty()) << tool << " ran: the disks must stay as they are";
    for (const Argv &a : calls_of("btrfs"))
        EXPECT_EQ(a.size() > 1 ? a[1] : "", "fi") << "only the scan's usage query";
}

TEST_F(JbodUmount, KvutilNamesThePoolsItTookOffline) {
    std::string out;
    ASSERT_EQ(run_shell(std::string(kvutil_program) + " pool unmount-unit 1", &out), 0) << out;
    EXPECT_EQ(out, "pool pool1 unmounted, its arrays stopped\nexpansion unit 1 can be taken away\n");
    EXPECT_EQ(is_mountpoint("/pool1"), 0);
    EXPECT_EQ(stops(), (std::vector<Argv>{{"mdadm", "-S", "/dev/md127"}}));
}

} // namespace
