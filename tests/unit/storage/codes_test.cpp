// SPDX-License-Identifier: LGPL-2.1-or-later
// Code tables of the storage records: RAID levels, disk types and file system types, both ways.
#include "kavari.h"
#include "storage/records.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

// Fixed tables of inputs and expected results drive the conversion functions for RAID levels, disk
// types and file system names. Levels are checked in both directions, with the text written for a
// code fed straight back into the reader; disk types and file systems are checked in one
// direction. Each row runs under its own trace and non-fatal checks, so one mismatch names its row
// and the remaining rows still run. Unknown input has to land on code 0 or on the unknown text.
struct LevelCase {
    unsigned int code;
    const char *text;
    bool read_back; // raid_str_to_type(text) gives the code again
};

TEST(LevelCodes, TextOfEveryCodeAndBack) {
    // Codes 0 and 2 share the text "unknown", which reads back as 0, so only 0 survives the round
    // trip. JBOD has a text but is not read either: 3 gives "JBOD", then 0.
    const LevelCase cases[] = {
        {0, "unknown", true},
        {1, "0", true},
        {2, "unknown", false},
        {3, "JBOD", false},
        {4, "50", true},
        {5, "5", true},
        {6, "10", true},
        {7, "1", true},
        {8, "60", true},
        {9, "6", true},
        {10, "unknown", false},
        {100, "unknown", false},
        {UINT_MAX, "unknown", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code));
        EXPECT_STREQ(raid_type_to_str(c.code), c.text);
        if (c.read_back)
            EXPECT_EQ(raid_str_to_type(raid_type_to_str(c.code)), c.code);
        else
            EXPECT_EQ(raid_str_to_type(raid_type_to_str(c.code)), 0u);
    }
}

struct LevelTextCase {
    const char *text;
    unsigned int code;
};

TEST(LevelCodes, OnlyWholeDecimalLevelsAreRead) {
    // 4294967301 is 2^32 + 5: cut to 32 bits it would pass for level 5, so the reader must reject
    // it.
    const LevelTextCase cases[] = {
        {"0", 1},     {"1", 7}, {"5", 5},  {"6", 9},   {"10", 6},         {"50", 4},
        {"60", 8},    {"", 0},  {"5x", 0}, {"10 ", 0}, {"JBOD", 0},       {"raid5", 0},
        {"2", 0},     {"4", 0}, {"-1", 0}, {"0x5", 0}, {"4294967301", 0}, {"99999999999999999999999", 0},
        {nullptr, 0},
    };
    for (const auto &c : cases) {
        // Building a std::string from a null pointer is undefined, hence the separate branch; the
        // quotes make a trailing space visible.
        SCOPED_TRACE(c.text ? std::string("'") + c.text + "'" : "(null)");
        EXPECT_EQ(raid_str_to_type(c.text), c.code);
    }
    // The internal form used by discovery agrees with the text form.
    EXPECT_EQ(kv::level_code(10), 6u);
    // The argument is a level, not a code: code 4 stands for level 50, while level 4 has no code.
    EXPECT_EQ(kv::level_code(4), 0u);
}

struct DiskTypeCase {
    unsigned int code;
    const char *text;
    const char *type_class;
};

TEST(DiskTypeCodes, TextAndClassOfEveryCode) {
    const DiskTypeCase cases[] = {
        {0, "Unknown", "unknown"},        {1, "SATA SMR", "SATA SMR"},   {2, "SATA 5900 RPM", "SATA"},
        {3, "SATA 7200 RPM", "SATA"},     {4, "SAS 7200 RPM", "SAS"},    {5, "SAS 10K PRM", "SAS"},
        {6, "SAS 15K RPM", "SAS"},        {7, "SATA SSD", "SATA SSD"},   {8, "SAS SSD", "SAS SSD"},
        {9, "NVMe SSD", "NVMe"},          {10, "NVMe Optane", "Optane"}, {11, "Unknown", "unknown"},
        {UINT_MAX, "Unknown", "unknown"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.code));
        EXPECT_STREQ(disk_type_to_str(c.code), c.text);
        EXPECT_STREQ(disk_type_to_class(c.code), c.type_class);
    }
}

struct FsCase {
    const char *name;
    uint32_t code;
};

TEST(FsTypeCodes, BlkidAndFstabNames) {
    // Names match whole and case-sensitively: "ext" is no prefix match and "BTRFS" is unknown.
    const FsCase cases[] = {
        {"ext2", 1},        {"ext3", 2},  {"ext4", 3},       {"xfs", 4},
        {"btrfs", 6},       {"swap", 7},  {"zfs_member", 8}, {"ntfs", 9},
        {"vfat", 11},       {"BTRFS", 0}, {"btrfs ", 0},     {"ext", 0},
        {"crypto_LUKS", 0}, {"", 0},      {nullptr, 0},      {"linux_raid_member", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(kv::fs_type_code(c.name), c.code);
    }
}

} // namespace
