// SPDX-License-Identifier: LGPL-2.1-or-later
// System type detection (cache, SKU, model name, kernel command line, hypervisor), the type table, the boot
// loader's key-value file and the boot reason.
#include "kavari.h"
#include "sandbox.hpp"
#include "system/models.hpp"
#include "system/systype.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <set>
#include <string>

using kvtest::path_exists;
using kvtest::read_file_if;
using kvtest::write_file;

namespace {

constexpr const char cache[] = "/run/.systype";
constexpr const char boot_info[] = "/proc/sys/dev/boot/info";

std::string take(char *s) {
    std::string v = s ? s : "(null)";
    free(s);
    return v;
}

// ---------------------------------------------------------------------------------------------------------------
// The table

TEST(SysTypes, TableIsWellFormed) {
    const sys_type *t = sys_types;
    EXPECT_EQ(t->id, 0u);
    EXPECT_STREQ(t->code, "UNKNOWN");
    EXPECT_EQ(t->known, 0);
    EXPECT_EQ(t->bays, 12);
    EXPECT_EQ(t->flags, 0x0080u);
    std::set<unsigned> ids;
    size_t rows = 0;
    for (; t->code; ++t, ++rows) {
        EXPECT_TRUE(ids.insert(t->id).second) << "duplicate id " << t->id;
        if (t->id == 0)
            continue;
        EXPECT_EQ(t->known, 1) << t->code;
        // Hardware types are coded T and two digits of their id.
        if (t->id < 253) {
            char code[8];
            snprintf(code, sizeof code, "T%02u", t->id);
            EXPECT_STREQ(t->code, code);
        }
    }
    EXPECT_EQ(rows, 49u);
    EXPECT_EQ(t->id, 0u);
    EXPECT_EQ(t->known, 0);
    // Search order: the two-bay T19 comes right after the unknown row; the virtual machines last.
    EXPECT_STREQ(sys_types[1].code, "T19");
    EXPECT_STREQ(sys_types[rows - 1].code, "VMWARE");
    EXPECT_EQ(sys_types[rows - 1].id, 255u);
}

TEST(SysTypes, ById) {
    const sys_type &t37 = kv::sys_type_by_id(37);
    EXPECT_STREQ(t37.code, "T37");
    EXPECT_EQ(t37.bays, 60);
    EXPECT_EQ(t37.type_class, 2);
    EXPECT_EQ(t37.flags, 0x6b21u);
    EXPECT_STREQ(kv::sys_type_by_id(254).code, "VIRTBOX");
    EXPECT_EQ(&kv::sys_type_by_id(99), &sys_types[0]);
    EXPECT_EQ(&kv::sys_type_by_id(0), &sys_types[0]);
}

// Every type the model list names exists in the table, and each source the detection uses is present.
TEST(SysTypes, ModelListNamesKnownTypes) {
    std::set<kv::ModelSource> sources;
    for (const kv::ModelName &m : kv::model_names()) {
        EXPECT_NE(kv::sys_type_by_id(m.type).id, 0u) << m.text;
        sources.insert(m.source);
    }
    EXPECT_EQ(sources.size(), 6u);
}

// ---------------------------------------------------------------------------------------------------------------
// Detection

struct DetectCase {
    const char *name;
    std::optional<std::string> cache, boot_info, cmdline;
    unsigned type;
    std::optional<std::string> cache_after; // nullopt: no cache file afterwards
};

const DetectCase detect_cases[] = {
    {"CacheHitWinsOverBootInfo", "T19", "sku:T16\nvendor:QEMU\n", "systype=KVM", 19, "T19"},
    {"CacheWithTrailingNewline", "T37\n", std::nullopt, std::nullopt, 37, "T37\n"},
    {"CacheIsCaseSensitive", "t19", std::nullopt, std::nullopt, 0, "t19"},
    {"UnknownCacheIsOverwritten", "T99", "sku:T16\n", std::nullopt, 16, "T16"},
    {"CacheNamingUnknownIsIgnored", "UNKNOWN", "sku:T20\n", std::nullopt, 20, "T20"},
    {"SkuIgnoresCase", std::nullopt, "sku:t16\n", std::nullopt, 16, "T16"},
    {"SkuVariantT30", std::nullopt, "sku:kv-m4e\n", std::nullopt, 30, "T30"},
    {"SkuPrefixT31", std::nullopt, "sku:KVB6-2208\n", std::nullopt, 31, "T31"},
    {"SkuVariantT45", std::nullopt, "sku:KV-R12ZE\n", std::nullopt, 45, "T45"},
    {"SkuVirtualBox", std::nullopt, "sku:virtbox\n", std::nullopt, 254, "VIRTBOX"},
    // The unknown row's code names no type: the next sources are tried.
    {"SkuNamingUnknownIsNoType", std::nullopt, "sku:unknown\nvendor:QEMU\n", std::nullopt, 253, "KVM"},
    {"SkuBeforeModel", std::nullopt, "model:Kavari H2\nsku:T20\n", std::nullopt, 20, "T20"},
    {"UnknownSkuFallsToModel", std::nullopt, "sku:XYZ\nmodel:Kavari H2\n", std::nullopt, 19, "T19"},
    {"ModelName", std::nullopt, "model:Kavari R12XT\n", std::nullopt, 28, "T28"},
    {"ModelNameIsExact", std::nullopt, "model:kavari r12xt\n", std::nullopt, 0, std::nullopt},
    {"ModelWithBlankAfterColonIsNotFound", std::nullopt, "model: Kavari H2\n", std::nullopt, 0, std::nullopt},
    {"ModelRevisionMissingIsBelow3", std::nullopt, "model:Kavari R12200\n", std::nullopt, 9, "T09"},
    {"ModelRevision2", std::nullopt, "model:Kavari R12200\nsystem_rev:2\n", std::nullopt, 9, "T09"},
    {"ModelRevision3", std::nullopt, "model:Kavari R12200\nsystem_rev:3\n", std::nullopt, 10, "T10"},
    {"ModelRevision4Unresolved", std::nullopt, "model:Kavari R12200\nsystem_rev:4\n", std::nullopt, 0,
     std::nullopt},
    {"ModelRevisionNegativeUnresolved", std::nullopt, "model:Kavari R12200\nsystem_rev:-1\n", "systype=T08",
     8, "T08"},
    {"CmdlineSystype", std::nullopt, std::nullopt, "console=ttyS0 systype=vmware quiet", 255, "VMWARE"},
    {"CmdlineBdtypeFirst", std::nullopt, std::nullopt, "systype=KVM bdtype=T21", 21, "T21"},
    {"CmdlineBoardName", std::nullopt, std::nullopt, "root=/dev/md0 bdtype=KV-E2B", 23, "T23"},
    {"CmdlineUnknownValue", std::nullopt, std::nullopt, "systype=T99", 0, std::nullopt},
    {"CmdlineNamingUnknownIsNoType", std::nullopt, "vendor:QEMU\n", "systype=unknown", 253, "KVM"},
    {"CmdlineKeyInsideAWord", std::nullopt, std::nullopt, "nosystype=T19 quiet", 0, std::nullopt},
    {"CmdlineAfterUnknownBootInfo", std::nullopt, "sku:\nmodel:Other\n", "systype=KVM", 253, "KVM"},
    {"HypervisorQemu", std::nullopt, "vendor:QEMU\n", "quiet", 253, "KVM"},
    {"HypervisorOtherVendor", std::nullopt, "vendor:Bochs\n", "quiet", 0, std::nullopt},
    {"NothingMatches", std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt},
};

void PrintTo(const DetectCase &c, std::ostream *os) {
    *os << c.name;
}

class Detect : public ::testing::TestWithParam<DetectCase> {};

TEST_P(Detect, Type) {
    const DetectCase &c = GetParam();
    if (c.cache)
        write_file(cache, *c.cache);
    if (c.boot_info)
        write_file(boot_info, *c.boot_info);
    if (c.cmdline)
        write_file("/proc/cmdline", *c.cmdline + "\n");
    EXPECT_EQ(get_systype(), c.type);
    EXPECT_EQ(read_file_if(cache), c.cache_after);
}

INSTANTIATE_TEST_SUITE_P(Sources, Detect, ::testing::ValuesIn(detect_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Once detected, the type comes from the cache alone, even when the other sources change.
TEST(DetectCache, LaterCallsReadTheCache) {
    write_file(boot_info, "sku:T16\n");
    EXPECT_EQ(get_systype(), 16u);
    write_file(boot_info, "sku:T17\n");
    write_file("/proc/cmdline", "systype=KVM\n");
    EXPECT_EQ(get_systype(), 16u);
    kvtest::remove_path(cache);
    EXPECT_EQ(get_systype(), 17u);
}

// Without a match nothing is cached, so a source that appears later is found.
TEST(DetectCache, FailedDetectionRunsAgain) {
    EXPECT_EQ(get_systype(), 0u);
    EXPECT_FALSE(path_exists(cache));
    write_file("/proc/cmdline", "systype=T05\n");
    EXPECT_EQ(get_systype(), 5u);
    EXPECT_EQ(read_file_if(cache), "T05");
}

// Only the first 383 bytes of the command line are looked at.
TEST(DetectCache, CommandLineIsReadUpTo383Bytes) {
    write_file("/proc/cmdline", std::string(370, 'x') + " systype=KVM\n");
    EXPECT_EQ(get_systype(), 253u);
    kvtest::remove_path(cache);
    write_file("/proc/cmdline", std::string(380, 'x') + " systype=KVM\n");
    EXPECT_EQ(get_systype(), 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// Boot loader information

TEST(BootInfo, Values) {
    write_file(boot_info, "sku:T16\n"
                          "model: Brand 4200\n"
                          "empty:\n"
                          "serial\tAB12:junk\n"
                          "board_rev:\t7\n"
                          "sku:T20\n"
                          "system_rev:x3\n");
    struct Case {
        const char *key, *value;
    } cases[] = {
        {"sku", "T16"},           // the first line with the key
        {"model", " Brand 4200"}, // a blank after the colon is part of the value
        {"empty", ""},            // key without value
        {"serial", "AB12"},       // tab separates too; the value stops at the next ':'
        {"board_rev", "7"},       // separators in a row count as one
        {"missing", ""},
        {"sk", ""}, // whole keys only
    };
    for (const Case &c : cases)
        EXPECT_EQ(take(get_boot_info(c.key)), c.value) << c.key;
    EXPECT_EQ(get_boot_info_as_int("board_rev"), 7);
    EXPECT_EQ(get_boot_info_as_int("system_rev"), 0);
    EXPECT_EQ(get_boot_info_as_int("missing"), 0);
}

TEST(BootInfo, MissingFileGivesEmptyText) {
    EXPECT_EQ(take(get_boot_info("sku")), "");
    EXPECT_EQ(get_boot_info_as_int("board_rev"), 0);
    EXPECT_EQ(take(get_boot_info(nullptr)), "");
}

TEST(BootReason, ReadOnly) {
    struct Case {
        std::optional<std::string> content;
        int ro;
    } cases[] = {
        {"read_only", 1},       {"read_only\n", 0}, // the newline is kept and so compared
        {"read_only\nmore", 0}, {"read_onlyx", 0},  {"read_only_and_more_text", 0}, {"normal", 0}, {"", 0},
        {std::nullopt, 0},
    };
    for (const Case &c : cases) {
        kvtest::remove_path("/dev/boot_reason");
        if (c.content)
            write_file("/dev/boot_reason", *c.content);
        EXPECT_EQ(is_boot_ro(), c.ro) << (c.content ? *c.content : "(missing)");
    }
}

} // namespace
