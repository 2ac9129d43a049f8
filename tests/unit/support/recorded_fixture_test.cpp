// SPDX-License-Identifier: LGPL-2.1-or-later
// The recorded layouts from the appliance VM: the manifest parser, and a layout laid down in the sandbox read
// back through the library's file helpers and libblkid as the real machine showed it.
#include "common/files.hpp"
#include "recorded_fixture.hpp"
#include "sandbox.hpp"

#include <blkid/blkid.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <sys/stat.h>

namespace {

using kvtest::RecordedEntry;

TEST(RecordedMachine, DecodesEveryKindOfLine) {
    const std::string block(512, '\0');
    std::string hex(1024, '0');
    hex.replace(0, 4, "4b56");
    const std::string text = "d /sys/block\n"
                             "f /proc/mdstat Personalities : [raid5]\\nmd127 : active\\t\\\\x\\x01\n"
                             "l /sys/block/sda ../devices/pci0000:00/block/sda\n"
                             "f /sys/block/md127/md/empty \n"
                             "b /dev/sda3 1048576\n"
                             "r 4096 " +
                             hex + "\n";
    std::vector<RecordedEntry> e = kvtest::parse_recorded_machine(text);
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].kind, 'd');
    EXPECT_EQ(e[0].path, "/sys/block");
    EXPECT_EQ(e[1].value, std::string("Personalities : [raid5]\nmd127 : active\t\\x\x01"));
    EXPECT_EQ(e[2].kind, 'l');
    EXPECT_EQ(e[2].value, "../devices/pci0000:00/block/sda");
    EXPECT_EQ(e[3].value, "");
    EXPECT_EQ(e[4].size, 1048576u);
    ASSERT_EQ(e[4].blocks.size(), 1u);
    EXPECT_EQ(e[4].blocks[0].first, 4096u);
    EXPECT_EQ(e[4].blocks[0].second.substr(0, 3), std::string("\x4b\x56\x00", 3));
    EXPECT_EQ(e[4].blocks[0].second.size(), 512u);
}

TEST(RecordedMachine, RefusesMalformedLines) {
    const std::string blk(1024, 'a');
    const struct {
        const char *why;
        std::string text;
        size_t kept; // entries that survive: the device line before a bad block line
    } cases[] = {
        {"a block without a device", "r 0 " + blk, 0},
        {"a block beyond the device", "b /dev/sda 512\nr 512 " + blk, 1},
        {"a block off the sector grid", "b /dev/sda 4096\nr 100 " + blk, 1},
        {"a short block", "b /dev/sda 4096\nr 0 abcd", 1},
        {"a block that is no hex", "b /dev/sda 4096\nr 0 " + std::string(1024, 'g'), 1},
        {"a relative path", "f sys/block/x 1", 0},
        {"a path climbing out", "f /sys/../etc/passwd x", 0},
        {"an unknown kind", "x /sys/block", 0},
        {"a broken escape", "f /proc/mdstat ab\\q", 0},
        {"a cut hex escape", "f /proc/mdstat ab\\x4", 0},
        {"a size that is no number", "b /dev/sda 12k", 0},
        {"a directory with a value", "d /sys/block x", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<RecordedEntry> parsed;
        EXPECT_NONFATAL_FAILURE(parsed = kvtest::parse_recorded_machine(c.text), "malformed");
        ASSERT_EQ(parsed.size(), c.kept);
        if (c.kept) {
            EXPECT_TRUE(parsed[0].blocks.empty());
        }
    }
}

std::string probe(const std::string &dev, const char *tag) {
    blkid_probe pr = blkid_new_probe_from_filename(dev.c_str());
    if (!pr)
        return "(no probe)";
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL);
    std::string v;
    const char *data = nullptr;
    if (blkid_do_safeprobe(pr) == 0 && blkid_probe_lookup_value(pr, tag, &data, nullptr) == 0)
        v = data;
    blkid_free_probe(pr);
    return v;
}

std::string hex_only(const std::string &s) {
    std::string h;
    for (char c : s)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            h.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return h;
}

// A RAID 5 of sda3-sdd3 holding btrfs, as the real kernel and tools showed it.
TEST(RecordedLayout, Raid5ReadsBackThroughTheFileHelpersAndLibblkid) {
    kvtest::lay_down_recorded("raid5");

    const std::string md_link = kvtest::read_link("/dev/md/vol5-0");
    ASSERT_EQ(md_link.rfind("../md", 0), 0u) << md_link;
    const std::string md = md_link.substr(3);

    std::optional<std::string> mdstat = kv::read_text("/proc/mdstat");
    ASSERT_TRUE(mdstat);
    EXPECT_NE(mdstat->find(md + " : active raid5 "), std::string::npos) << *mdstat;
    EXPECT_EQ(kv::read_text("/sys/block/" + md + "/md/level"), "raid5\n");
    EXPECT_EQ(kv::read_int64("/sys/block/" + md + "/md/raid_disks"), 4);
    EXPECT_EQ(kv::read_text("/sys/block/" + md + "/md/dev-sdb3/state"), "in_sync\n");
    EXPECT_EQ(kvtest::read_link("/sys/block/" + md + "/slaves/sdc3").empty(), false);

    // The disk's link names its SCSI host (bay 0 under the KVM rule is host 1); its partition 3 starts where
    // the appliance's layout puts data, read through the link as the library does.
    EXPECT_NE(kvtest::read_link("/sys/block/sda").find("/host1/"), std::string::npos);
    EXPECT_EQ(kv::read_int64("/sys/block/sda/sda3/start"), 9437248);
    EXPECT_EQ(kv::read_int64("/sys/block/sda/sda3/partition"), 3);
    EXPECT_FALSE(kvtest::read_link("/sys/block/sda/sda3/holders/" + md).empty());

    // libblkid finds the real md superblock on the member, with the array's UUID as mdadm --examine shows it,
    // and the btrfs pool on the array.
    EXPECT_EQ(probe("/dev/sda3", "TYPE"), "linux_raid_member");
    const std::string examine = kvtest::recorded_tool_output("raid5", "mdadm-examine-sda3.txt");
    size_t at = examine.find("Array UUID : ");
    ASSERT_NE(at, std::string::npos) << examine;
    EXPECT_EQ(hex_only(probe("/dev/sda3", "UUID")), hex_only(examine.substr(at + 13, 35)));
    EXPECT_EQ(probe("/dev/" + md, "TYPE"), "btrfs");
    EXPECT_EQ(probe("/dev/" + md, "LABEL"), "4b56a001:vol5");

    // Devices are laid down at their real size, so size checks against the device agree with sysfs.
    struct stat st {};
    ASSERT_EQ(stat(("/dev/" + md).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kv::read_int64("/sys/block/" + md + "/size").value_or(-1) * 512);
}

} // namespace
