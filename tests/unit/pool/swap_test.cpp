// SPDX-License-Identifier: LGPL-2.1-or-later
// The swap array md1: which second partitions it is built from, its level, when it is left alone, the guard
// against a non-swap md1, the swap lock, and the decision whether the swap array needs a rebuild.
#include "kavari.h"
#include "pool/swap.hpp"
#include "sandbox.hpp"
#include "storage_builder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <syslog.h>
#include <vector>

using kvtest::path_exists;
using kvtest::read_file;
using kvtest::write_file;

namespace {

constexpr uint64_t swap_sectors = 1048576; // 524288 KiB
constexpr uint64_t disk_sectors = 41943040;

using Argvs = std::vector<std::vector<std::string>>;

Argvs journal_of(const std::string &tool) {
    Argvs out;
    for (const kvtest::Call &c : kvtest::calls())
        if (c.tool == tool)
            out.push_back(c.argv);
    return out;
}

// A disk with the appliance layout: root slice, a second partition of SWAP sectors (0: none) held by
// HOLDERS, and one data partition.
void layout_disk(const std::string &name, unsigned minor, uint64_t swap = swap_sectors,
                 std::vector<std::string> holders = {}, int swap_number = 2) {
    kvtest::Disk d;
    d.name = name;
    d.device_path =
        "pci0000:00/0000:00:1f.2/ata" + std::to_string(minor / 16 + 1) + "/host0/target0:0:0/0:0:0:0";
    d.size = disk_sectors;
    d.minor = minor;
    d.partitions.push_back({1, 64, 8388608, {}});
    if (swap)
        d.partitions.push_back({swap_number, 8388672, swap, holders});
    d.partitions.push_back({3, 9437248, 20000000, {}});
    kvtest::add_disk(d);
}

class SwapArray : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
        for (const char *tool : {"/usr/sbin/mdadm", "/usr/bin/udevadm", "/usr/bin/systemctl",
                                 "/usr/sbin/blkid", "/usr/sbin/mkswap", "/usr/sbin/swapoff"})
            kvtest::fake_tool(tool);
        write_file("/proc/sys/dev/raid/speed_limit_min", "30000\n");
        write_file("/proc/sys/dev/raid/speed_limit_max", "200000\n");
        // A host id with its top bit set: the home host still has eight digits.
        const uint32_t id = 0x8badf00d;
        write_file("/etc/hostid", std::string(reinterpret_cast<const char *>(&id), sizeof id));
    }

    // Disks sda, sdb ... of the main unit, each with a swap partition.
    void main_unit(int disks) {
        for (int i = 0; i < disks; ++i) {
            std::string name = std::string("sd") + char('a' + i);
            layout_disk(name, 16 * i);
            b.disk(name, 0, i, disk_sectors);
        }
    }

    Argvs mdadm_create() {
        Argvs out;
        for (const auto &a : journal_of("mdadm"))
            if (a.size() > 1 && a[1] == "-C")
                out.push_back(a);
        return out;
    }

    kvtest::StorageBuilder b;
};

TEST_F(SwapArray, LevelFollowsTheNumberOfMembers) {
    struct Case {
        int disks;
        std::string level;
    } cases[] = {{1, "1"}, {3, "1"}, {4, "10"}, {5, "10"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.disks) + " disks");
        kvtest::remove_path("/sys/block");
        kvtest::remove_path("/proc/partitions");
        kvtest::clear_calls();
        kvtest::StorageBuilder fresh;
        std::vector<std::string> args = {"mdadm", "--zero-superblock"}, create = {"mdadm",
                                                                                  "-C",
                                                                                  "-f",
                                                                                  "-R",
                                                                                  "--homehost=8badf00d",
                                                                                  "/dev/md1",
                                                                                  "-n",
                                                                                  std::to_string(c.disks),
                                                                                  "-l",
                                                                                  c.level};
        for (int i = 0; i < c.disks; ++i) {
            std::string name = std::string("sd") + char('a' + i);
            layout_disk(name, 16 * i);
            fresh.disk(name, 0, i, disk_sectors);
            args.push_back("/dev/" + name + "2");
            create.push_back("/dev/" + name + "2");
        }
        ASSERT_EQ(optimize_swap(fresh.v, 0), 0);
        EXPECT_EQ(journal_of("mdadm"), (Argvs{args, create}));
        EXPECT_EQ(journal_of("mkswap"), (Argvs{{"mkswap", "-L", "swap", "-f", "/dev/md1"}}));
        EXPECT_EQ(journal_of("systemctl"),
                  (Argvs{{"systemctl", "enable", "dev-md1.swap"}, {"systemctl", "start", "dev-md1.swap"}}));
        EXPECT_EQ(journal_of("udevadm"), (Argvs{{"udevadm", "settle"}, {"udevadm", "settle"}}));
        EXPECT_TRUE(journal_of("swapoff").empty()) << "no md1 yet: nothing to stop";
    }
    EXPECT_FALSE(path_exists("/run/.optimize_swap.lck"));
    EXPECT_EQ(read_file("/proc/sys/dev/raid/speed_limit_min"), "30000");
    EXPECT_EQ(read_file("/proc/sys/dev/raid/speed_limit_max"), "200000");
    bool logged = false;
    for (const auto &l : kvtest::syslog_lines())
        logged = logged || (l.ident == "kv-expand" && l.facility == LOG_LOCAL1 && l.level == LOG_INFO &&
                            l.text == "Optimizing swap array");
    EXPECT_TRUE(logged);
}

TEST_F(SwapArray, OnlyExactSwapPartitionsOfFreeMainUnitDisksQualify) {
    main_unit(2);                                // sda2, sdb2 qualify
    layout_disk("sdc", 32, swap_sectors + 2);    // one KiB too large
    layout_disk("sdd", 48, swap_sectors, {}, 4); // right size, but partition 4
    layout_disk("sde", 64);                      // a disk of an expansion unit
    layout_disk("sdf", 80, swap_sectors, {"md5"});
    layout_disk("sdg", 96); // not in the volume at all
    b.disk("sdc", 0, 2, disk_sectors);
    b.disk("sdd", 0, 3, disk_sectors);
    b.disk("sde", 1, 0, disk_sectors);
    b.disk("sdf", 0, 4, disk_sectors);
    ASSERT_EQ(optimize_swap(b.v, 0), 0);
    ASSERT_EQ(mdadm_create().size(), 1u);
    EXPECT_EQ(mdadm_create()[0],
              (std::vector<std::string>{"mdadm", "-C", "-f", "-R", "--homehost=8badf00d", "/dev/md1", "-n",
                                        "2", "-l", "1", "/dev/sda2", "/dev/sdb2"}));
}

TEST_F(SwapArray, ExistingSwapArrayIsLeftAloneUnlessForcedOrIncomplete) {
    layout_disk("sda", 0, swap_sectors, {"md1"});
    layout_disk("sdb", 16, swap_sectors, {"md1"});
    b.disk("sda", 0, 0, disk_sectors);
    b.disk("sdb", 0, 1, disk_sectors);
    kvtest::add_md({"md1", 1, swap_sectors, "raid1", 2, "clean", "1.2", "idle", "", {}, {}});
    EXPECT_EQ(optimize_swap(b.v, 0), 0);
    EXPECT_TRUE(kvtest::calls().empty());
    EXPECT_FALSE(path_exists("/run/.optimize_swap.lck"));

    // Forced: md1 is checked for swap, swap goes off, md1 is stopped and made anew.
    kvtest::answer("blkid", {{"-s", "TYPE"}, "swap\n", "", 0, {}});
    ASSERT_EQ(optimize_swap(b.v, 1), 0);
    Argvs expected = {{"mdadm", "-S", "/dev/md1"},
                      {"mdadm", "--zero-superblock", "/dev/sda2", "/dev/sdb2"},
                      {"mdadm", "-C", "-f", "-R", "--homehost=8badf00d", "/dev/md1", "-n", "2", "-l", "1",
                       "/dev/sda2", "/dev/sdb2"}};
    EXPECT_EQ(journal_of("mdadm"), expected);
    EXPECT_EQ(journal_of("blkid"), (Argvs{{"blkid", "-s", "TYPE", "-o", "value", "/dev/md1"}}));
    EXPECT_EQ(journal_of("swapoff"), (Argvs{{"swapoff", "-a"}}));
    EXPECT_EQ(journal_of("systemctl")[0], (std::vector<std::string>{"systemctl", "disable", "dev-md1.swap"}));

    // A third disk whose swap partition is outside md1: rebuilt without being forced.
    kvtest::clear_calls();
    layout_disk("sdc", 32);
    b.disk("sdc", 0, 2, disk_sectors);
    ASSERT_EQ(optimize_swap(b.v, 0), 0);
    ASSERT_EQ(mdadm_create().size(), 1u);
    EXPECT_EQ(mdadm_create()[0][7], "3");
}

TEST_F(SwapArray, ForcedOverTheSameSwapArrayOnlyTurnsSwapOn) {
    // md1 already is what a rebuild over its two members would make: forced, it is left as it is and only
    // the swap area is turned on again.  Anything a rebuild would change makes it rebuild as before.
    auto swap_area = [](const char *label) {
        std::string page(4096, '\0');
        page.replace(1052, std::strlen(label), label);
        page.replace(4096 - 10, 10, "SWAPSPACE2");
        return page;
    };
    struct Case {
        const char *what;
        std::string level, degraded, array_state, device;
        bool rebuilt;
    };
    const Case cases[] = {
        {"the same array", "raid1", "0", "clean", swap_area("swap"), false},
        {"another level", "raid10", "0", "clean", swap_area("swap"), true},
        {"degraded", "raid1", "1", "clean", swap_area("swap"), true},
        {"not running", "raid1", "0", "inactive", swap_area("swap"), true},
        {"another label", "raid1", "0", "clean", swap_area("other"), true},
        {"no swap area", "raid1", "0", "clean", std::string(4096, '\0'), true},
    };
    layout_disk("sda", 0, swap_sectors, {"md1"});
    layout_disk("sdb", 16, swap_sectors, {"md1"});
    b.disk("sda", 0, 0, disk_sectors);
    b.disk("sdb", 0, 1, disk_sectors);
    kvtest::answer("blkid", {{"-s", "TYPE"}, "swap\n", "", 0, {}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::add_md({"md1",
                        1,
                        swap_sectors,
                        c.level,
                        2,
                        c.array_state,
                        "1.2",
                        "idle",
                        "",
                        {},
                        {{"degraded", c.degraded + "\n"}}});
        write_file("/dev/md1", c.device);
        kvtest::clear_calls();
        ASSERT_EQ(optimize_swap(b.v, 1), 0);
        EXPECT_EQ(mdadm_create().size(), c.rebuilt ? 1u : 0u);
        if (!c.rebuilt) {
            EXPECT_TRUE(journal_of("mdadm").empty());
            EXPECT_TRUE(journal_of("swapoff").empty());
            EXPECT_TRUE(journal_of("mkswap").empty());
            EXPECT_EQ(journal_of("systemctl"), (Argvs{{"systemctl", "enable", "dev-md1.swap"},
                                                      {"systemctl", "start", "dev-md1.swap"}}));
        }
        EXPECT_FALSE(path_exists("/run/.optimize_swap.lck"));
    }
}

TEST_F(SwapArray, NonSwapArrayStopsTheScriptBeforeAnythingIsChanged) {
    main_unit(2);
    kvtest::add_md({"md1", 1, swap_sectors, "raid1", 2, "clean", "1.2", "idle", "", {}, {}});
    kvtest::answer("blkid", {{"-s", "TYPE"}, "ext4\n", "", 0, {}});
    int status = optimize_swap(b.v, 1);
    EXPECT_NE(status, 0);
    EXPECT_TRUE(journal_of("mdadm").empty());
    EXPECT_TRUE(journal_of("swapoff").empty());
    EXPECT_TRUE(journal_of("mkswap").empty());
    EXPECT_TRUE(kvtest::syslog_has(LOG_ERR, "Swap optimization failed! [" + std::to_string(status) + "]"));
    EXPECT_TRUE(kvtest::syslog_has(LOG_DEBUG, "output: md1 is non-swap!"));
    EXPECT_FALSE(path_exists("/run/.optimize_swap.lck"));
    EXPECT_EQ(read_file("/proc/sys/dev/raid/speed_limit_max"), "200000");
}

TEST_F(SwapArray, RefusalsRunNothing) {
    // The lock of another holder: -16 at once, and its lock stays.
    main_unit(2);
    write_file("/run/.optimize_swap.lck", "1");
    EXPECT_EQ(optimize_swap(b.v, 1), -16);
    EXPECT_EQ(read_file("/run/.optimize_swap.lck"), "1");
    kvtest::remove_path("/run/.optimize_swap.lck");

    // Nothing qualifies, or no partition list: -1 and the lock released.
    kvtest::StorageBuilder other;
    other.disk("sdq", 0, 0, disk_sectors);
    EXPECT_EQ(optimize_swap(other.v, 1), -1);
    kvtest::remove_path("/proc/partitions");
    EXPECT_EQ(optimize_swap(b.v, 1), -1);
    EXPECT_TRUE(kvtest::calls().empty());
    EXPECT_FALSE(path_exists("/run/.optimize_swap.lck"));
}

TEST_F(SwapArray, HolderStates) {
    layout_disk("sda", 0, swap_sectors, {"md1"});
    layout_disk("sdb", 16, swap_sectors, {"md1", "md5"});
    layout_disk("sdc", 32);
    EXPECT_EQ(kv::swap_holder_state("sda", "sda2", "md1"), 2);
    EXPECT_EQ(kv::swap_holder_state("sdb", "sdb2", "md1"), 1);
    EXPECT_EQ(kv::swap_holder_state("sdc", "sdc2", "md1"), 0);
    EXPECT_EQ(kv::swap_holder_state("sdc", nullptr, "md1"), 0);
    EXPECT_EQ(kv::swap_holder_state("sdc", "sdc9", "md1"), -1);
}

TEST_F(SwapArray, RebuildNeededUnlessMd1IsTheActiveHealthySwap) {
    disk_entry *a = b.disk("sda", 0, 0, disk_sectors);
    disk_entry *e = b.disk("sde", 1, 0, disk_sectors);
    raid_entry *md1 = b.raid("1", "md1", KV_STATE_HEALTHY, swap_sectors, {a}, RAID_ACTIVE | RAID_SYSTEM);
    pool_entry *swap = b.pool("swap", KV_STATE_HEALTHY, POOL_SYSTEM, {md1});
    const std::string header = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";
    write_file("/proc/swaps",
               header + "/dev/md1                                partition\t524284\t\t0\t\t-2\n");
    EXPECT_EQ(kv::swap_needs_rebuild(b.v), 0);
    md1->state = KV_STATE_DEGRADED;
    EXPECT_EQ(kv::swap_needs_rebuild(b.v), 1);
    md1->state = KV_STATE_HEALTHY;
    write_file("/proc/swaps", header + "/dev/sda2 partition 524284 0 -2\n");
    EXPECT_EQ(kv::swap_needs_rebuild(b.v), 1) << "swap is on, but not on md1";
    write_file("/proc/swaps", header);
    EXPECT_EQ(kv::swap_needs_rebuild(b.v), 1) << "no swap at all";
    kvtest::remove_path("/proc/swaps");
    EXPECT_EQ(kv::swap_needs_rebuild(b.v), 0) << "no swap table to read: the array decides";
    // A swap pool reaching into an expansion unit is no swap array of the main unit.
    kv::add_chassis_to_pool(swap, e->group);
    EXPECT_EQ(kv::swap_needs_rebuild(b.v), 1);
    volume empty{};
    EXPECT_EQ(kv::swap_needs_rebuild(&empty), -1);
}

} // namespace
