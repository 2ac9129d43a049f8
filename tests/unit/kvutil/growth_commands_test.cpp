// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil's pool growth commands and disk check-extend: one clear line and a failing status for bad input or
// a refusal, and what they print when they ran, on a recorded machine in the sandbox.
#include "../storage/discovery_fixture.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

namespace {

int kvutil(const std::string &args, std::string *out) {
    return kvtest::run_shell(std::string(kvtest::kvutil_program) + " " + args, out);
}

class GrowthCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
        for (const char *tool :
             {"/usr/sbin/mdadm", "/usr/bin/udevadm", "/usr/bin/systemctl", "/usr/sbin/wipefs",
              "/usr/sbin/cryptsetup", "/usr/sbin/sgdisk", "/usr/bin/btrfs", "/usr/sbin/blkid",
              "/usr/sbin/mkswap", "/usr/sbin/swapoff", "/usr/bin/fuser"})
            kvtest::fake_tool(tool);
        kvtest::answer("systemctl", {{"-q", "is-active"}, "", "", 3, {}});
        // A RAID 1 pool vol1 on sda3 and sdb3; sdc, sdd and sde are free.
        kvtest::recorded_machine("raid1");
    }
};

TEST_F(GrowthCommands, BadInputAndRefusals) {
    struct Case {
        const char *args;
        int status;
        const char *message;
    } cases[] = {
        {"pool expand", 2, "kvutil: pool expand: which pool? (see kvutil pool --help)\n"},
        {"pool expand vol1 sdc", 2,
         "kvutil: pool expand: unexpected argument 'sdc' (see kvutil pool --help)\n"},
        {"pool extend vol1 --now", 2,
         "kvutil: pool extend: unknown option '--now' (see kvutil pool --help)\n"},
        {"pool add-parity vol1", 2,
         "kvutil: pool add-parity: needs the pool and at least one disk (see kvutil pool --help)\n"},
        {"pool add-array vol1 5", 2,
         "kvutil: pool add-array: needs the pool, a level and at least one disk (see kvutil pool --help)\n"},
        {"pool add-array vol1 7 sdc", 2,
         "kvutil: pool add-array: unknown level '7' (levels: 0 1 5 6 10 jbod pool)\n"},
        {"pool add-array vol1 50 sdc", 2,
         "kvutil: pool add-array: unknown level '50' (levels: 0 1 5 6 10 jbod pool)\n"},
        {"pool tier-expand vol1", 2,
         "kvutil: pool tier-expand: unexpected argument 'vol1' (see kvutil pool --help)\n"},
        {"pool extend nosuch", 2, "kvutil: pool extend: no data pool named 'nosuch'\n"},
        {"pool extend vol1 sdz", 2, "kvutil: pool extend: no internal disk named 'sdz'\n"},
        {"pool extend vol1 sdc sdc", 2, "kvutil: pool extend: disk sdc is named twice\n"},
        {"disk", 2, "kvutil: disk: which operation? (see kvutil disk --help)\n"},
        {"disk check-extend", 2, "kvutil: disk check-extend: which disk? (see kvutil disk --help)\n"},
        {"disk check-extend sdz", 2, "kvutil: disk check-extend: no internal disk named 'sdz'\n"},
        {"disk format", 2, "kvutil: disk format: which disk? (see kvutil disk --help)\n"},
        {"disk spare -f", 2, "kvutil: disk spare: which disk? (see kvutil disk --help)\n"},
        {"disk format sdz", 2, "kvutil: disk format: no internal disk named 'sdz'\n"},
        {"disk spare sdz", 2, "kvutil: disk spare: no internal disk named 'sdz'\n"},
        {"disk wipe sda", 2, "kvutil: disk: unknown operation 'wipe' (see kvutil disk --help)\n"},
        // Refused before anything runs, in words (the recorded pool is not mounted here).
        {"pool extend vol1 sda", 1, "kvutil: pool extend vol1: refused: the pool is not mounted\n"},
        {"pool add-array vol1 5 sdc", 1, "kvutil: pool add-array vol1: refused: the pool is not mounted\n"},
        {"pool add-parity vol1 sdc", 1, "kvutil: pool add-parity vol1: refused: the pool is not mounted\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        EXPECT_EQ(kvutil(c.args, &out), c.status);
        EXPECT_EQ(out, c.message);
    }
    for (const kvtest::Call &c : kvtest::calls())
        EXPECT_NE(c.tool, "sgdisk") << "no disk was partitioned";
}

// disk spare --json prints the new spare as scan --json lists it among its disks.
TEST_F(GrowthCommands, SparePrintedAsTheScanListsIt) {
    std::string out, scan;
    ASSERT_EQ(kvutil("disk spare sde --json", &out), 0) << out;
    ASSERT_EQ(kvutil("scan --json", &scan), 0) << scan;
    nlohmann::json made = nlohmann::json::parse(out, nullptr, false);
    nlohmann::json disks = nlohmann::json::parse(scan).at("disks");
    ASSERT_TRUE(made.is_object()) << out;
    EXPECT_EQ(made.at("name"), "sde");
    EXPECT_NE(std::find(disks.begin(), disks.end(), made), disks.end()) << out << "\nnot in\n" << disks;
    EXPECT_EQ(kvutil("disk format sdd --json", &out), 2) << "a format makes nothing to print";
}

TEST_F(GrowthCommands, WhatTheyTell) {
    std::string out;
    ASSERT_EQ(kvutil("disk check-extend sdc", &out), 0) << out;
    EXPECT_EQ(out, "disk sdc: not too small for the pools it could join\n");
    ASSERT_EQ(kvutil("disk format sdd", &out), 0) << out;
    EXPECT_EQ(out, "disk sdd: formatted\n");
    ASSERT_EQ(kvutil("disk spare sde", &out), 0) << out;
    EXPECT_EQ(out, "disk sde: formatted and marked as the global hot spare\n");
    ASSERT_EQ(kvutil("pool expand vol1", &out), 0) << out;
    EXPECT_EQ(out.rfind("pool vol1: in-place expansion done; ", 0), 0u) << out;
    EXPECT_NE(out.find("523264 KiB (was 523264 KiB)"), std::string::npos) << out;
    EXPECT_EQ(kvutil("pool --help", &out), 0);
    EXPECT_NE(out.find("  kvutil pool add-array NAME LEVEL DISK...\n"), std::string::npos) << out;
}

} // namespace
