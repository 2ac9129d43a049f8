// SPDX-License-Identifier: LGPL-2.1-or-later
// In the appliance VM: the library's spool and program runner drive the real sgdisk and mdadm to build a RAID
// 5 of four data partitions, and the real kernel shows the array in /proc/mdstat and /sys/block/md*/md/*. The
// system type comes from the kernel command line the VM boots with (systype=KVM).
//
// The library's functions are referenced weakly: while one of them is not built yet, the test that needs it
// says so and skips instead of the whole scenario failing to link.
#include "kavari.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#pragma weak exec_cmd
#pragma weak new_spool
#pragma weak add_spool
#pragma weak exec_spool
#pragma weak get_systype

namespace {

std::vector<std::string> bay_disks() {
    std::vector<std::string> disks;
    std::istringstream in(std::getenv("KV_DISKS") ? std::getenv("KV_DISKS") : "");
    for (std::string d; in >> d;)
        disks.push_back(d);
    return disks;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::string kernel_name(const std::string &md_link) {
    char target[256];
    ssize_t n = readlink(md_link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return {};
    target[n] = '\0';
    std::string t(target);
    return t.substr(t.rfind('/') + 1);
}

TEST(ApplianceVm, SystemTypeComesFromTheKernelCommandLine) {
    if (!get_systype)
        GTEST_SKIP() << "get_systype is not built yet";
    ASSERT_NE(slurp("/proc/cmdline").find("systype=KVM"), std::string::npos);
    EXPECT_EQ(get_systype(), 253u);
}

TEST(ApplianceVm, SpoolAndExecBuildARaid5OfFourPartitions) {
    if (!exec_cmd || !new_spool || !add_spool || !exec_spool)
        GTEST_SKIP() << "exec_cmd and the spool functions are not built yet";
    std::vector<std::string> disks = bay_disks();
    ASSERT_GE(disks.size(), 4u);
    disks.resize(4);

    // One spool partitions the four disks and creates the array, as pool construction does.
    char out[4096] = "", err[4096] = "";
    struct spool *sp = new_spool("md_create_raid", nullptr, out, sizeof out, err, sizeof err);
    ASSERT_NE(sp, nullptr);
    for (const std::string &d : disks)
        ASSERT_EQ(add_spool(sp, "/sbin/sgdisk -n 3:9437248:+512M -t 3:fd00 /dev/%s", d.c_str()), 0);
    ASSERT_EQ(add_spool(sp, "/sbin/udevadm settle --timeout=60"), 0);
    ASSERT_EQ(
        add_spool(sp,
                  "/sbin/mdadm --create /dev/md/vmraid5-0 --run --assume-clean --metadata=1.2 --level=5 "
                  "--chunk=64 --raid-devices=4 /dev/%s3 /dev/%s3 /dev/%s3 /dev/%s3",
                  disks[0].c_str(), disks[1].c_str(), disks[2].c_str(), disks[3].c_str()),
        0);
    ASSERT_EQ(exec_spool(sp), 0) << "stdout: " << out << "\nstderr: " << err;

    char detail[8192] = "";
    ASSERT_EQ(exec_cmd("/sbin/mdadm", nullptr, detail, sizeof detail, nullptr, 0, "--detail",
                       "/dev/md/vmraid5-0", nullptr),
              0)
        << detail;
    EXPECT_NE(std::string(detail).find("Raid Level : raid5"), std::string::npos) << detail;
    EXPECT_NE(std::string(detail).find("Raid Devices : 4"), std::string::npos) << detail;

    const std::string md = kernel_name("/dev/md/vmraid5-0");
    ASSERT_EQ(md.rfind("md", 0), 0u) << "/dev/md/vmraid5-0 is no md device";
    std::string mdstat = slurp("/proc/mdstat");
    EXPECT_NE(mdstat.find(md + " : active raid5 "), std::string::npos) << mdstat;
    EXPECT_NE(mdstat.find("level 5, 64k chunk, algorithm 2 [4/4] [UUUU]"), std::string::npos) << mdstat;

    const std::string sys = "/sys/block/" + md + "/md/";
    struct {
        const char *attribute, *value;
    } const expected[] = {
        {"level", "raid5"},          {"raid_disks", "4"},     {"chunk_size", "65536"},
        {"metadata_version", "1.2"}, {"sync_action", "idle"}, {"degraded", "0"},
    };
    for (const auto &e : expected)
        EXPECT_EQ(slurp(sys + e.attribute), e.value) << sys << e.attribute;
    EXPECT_EQ(slurp(sys + "array_state").rfind("clean", 0) == 0 || slurp(sys + "array_state") == "active",
              true)
        << slurp(sys + "array_state");
    for (size_t i = 0; i < disks.size(); ++i) {
        const std::string member = sys + "dev-" + disks[i] + "3/";
        EXPECT_EQ(slurp(member + "state"), "in_sync") << member;
        EXPECT_EQ(slurp(member + "slot"), std::to_string(i)) << member;
    }
    // 512 MiB partitions less the 1.2 superblock area, three of them holding data.
    long long component = std::atoll(slurp(sys + "component_size").c_str());
    EXPECT_GT(component, 500 * 1024);
    EXPECT_LE(component, 512 * 1024);
    EXPECT_EQ(std::atoll(slurp("/sys/block/" + md + "/size").c_str()), component * 2 * 3);

    char stop[1024] = "";
    EXPECT_EQ(exec_cmd("/sbin/mdadm", nullptr, stop, sizeof stop, nullptr, 0, "--stop", "/dev/md/vmraid5-0",
                       nullptr),
              0)
        << stop;
    EXPECT_EQ(slurp("/proc/mdstat").find(md + " :"), std::string::npos);
}

} // namespace
