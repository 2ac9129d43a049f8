// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil metrics on the recorded layouts of the appliance VM: Prometheus's own promtool accepts the text
// without a lint warning, the array gauges agree with what mdadm --detail said on the recorded machine, a
// degraded or rebuilding array shows as such, disk health comes from the SMART values, a value that cannot be
// read is counted, label values are escaped, and --textfile replaces the collector's file whole.
#include "../storage/discovery_fixture.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

using namespace kvtest;

namespace {

const char *const layouts[] = {"raid1", "raid5",           "raid6-failed", "raid10",          "inactive",
                               "luks",  "btrfs-two-raid5", "system",       "spare-rebuilding"};

// The recorded layout with its internal-disk links and its mounted pools as on the recorded machine: the
// mount source a block node of the recorded number, a file system of the device's size at the mount point,
// and the recorded `btrfs fi usage -b` answered by a fake btrfs.
void recorded_with_pools(const std::string &layout) {
    recorded_machine(layout);
    std::istringstream mounts(read_file_if("/proc/mounts").value_or(""));
    std::string line;
    fake_tool("/usr/bin/btrfs");
    while (std::getline(mounts, line)) {
        std::istringstream f(line);
        std::string source, target, type;
        if (!(f >> source >> target >> type) || type != "btrfs" || source.rfind("/dev/", 0) != 0)
            continue;
        std::string link = read_link(source);
        std::string node = link.empty() ? source : link;
        std::string dev = node.substr(node.rfind('/') + 1);
        unsigned major = 0, minor = 0;
        ASSERT_EQ(std::sscanf(first_word("/sys/block/" + dev + "/dev").c_str(), "%u:%u", &major, &minor), 2)
            << dev;
        ASSERT_TRUE(mount_source_node(source, major, minor)) << source;
        make_dirs(target);
        std::string size =
            "size=" + std::to_string(std::stoull(first_word("/sys/block/" + dev + "/size")) * 512);
        ASSERT_EQ(::mount("pool", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()), 0) << target;
        std::string pool = target.substr(target.rfind('/') + 1);
        answer("btrfs", {{"fi", "usage", "-b", target},
                         recorded_tool_output(layout, "btrfs-fi-usage-b-" + pool + ".txt"),
                         "",
                         0,
                         {}});
    }
}

std::string metrics(int *status = nullptr, const std::string &args = "") {
    std::string out;
    int s = run_shell(std::string(kvutil_program) + " metrics" + args + " 2>/dev/null", &out);
    if (status)
        *status = s;
    else
        EXPECT_EQ(s, 0) << out;
    return out;
}

// The value of the one sample of NAME whose labels include all of WANTED; nullopt when there is none, and a
// test failure when there are several.
std::optional<double> sample(const std::string &text, const std::string &name,
                             const std::vector<std::pair<std::string, std::string>> &wanted = {}) {
    std::optional<double> found;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name, 0) != 0 || (line[name.size()] != '{' && line[name.size()] != ' '))
            continue;
        std::string labels = line.substr(name.size(), line.rfind(' ') - name.size());
        bool all = true;
        for (const auto &[label, value] : wanted)
            all = all && (labels.find("{" + label + "=\"" + value + "\"") != std::string::npos ||
                          labels.find("," + label + "=\"" + value + "\"") != std::string::npos);
        if (!all)
            continue;
        EXPECT_FALSE(found) << "more than one sample of " << name << " matches: " << line;
        found = std::strtod(line.c_str() + line.rfind(' ') + 1, nullptr);
    }
    return found;
}

// promtool's verdict on the text: its exit status and everything it printed (lint problems included).
std::pair<int, std::string> promtool_check(const std::string &text) {
    write_file("/tmp/kavari.prom", text);
    std::string out;
    int status = run_shell("promtool check metrics < /tmp/kavari.prom", &out);
    return {status, out};
}

bool have_promtool() {
    return run_shell("command -v promtool >/dev/null") == 0;
}

// "Active Devices : 2" and the like from mdadm --detail.
int detail_count(const std::string &detail, const std::string &field) {
    size_t at = detail.find(" " + field + " : ");
    EXPECT_NE(at, std::string::npos) << field;
    return at == std::string::npos ? -1 : std::atoi(detail.c_str() + at + field.size() + 4);
}

class MetricsOnLayout : public ::testing::TestWithParam<const char *> {};

TEST_P(MetricsOnLayout, PromtoolAcceptsItAndTheArraysAgreeWithMdadm) {
    if (!have_promtool()) {
        if (const char *ci = std::getenv("CI"); ci && std::string(ci) == "true")
            FAIL() << "promtool (Debian package prometheus) is missing; ./run.sh test installs it";
        GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
    }
    const std::string layout = GetParam();
    recorded_with_pools(layout);
    std::string text = metrics();
    auto [status, verdict] = promtool_check(text);
    EXPECT_EQ(status, 0) << verdict;
    EXPECT_EQ(verdict, "") << "promtool lint:\n" << verdict << "\n" << text;

    // Every running array as mdadm --detail showed it on the recorded machine.
    int arrays = 0;
    for (const char *md : {"md0", "md1", "md126", "md127"}) {
        std::optional<std::string> detail =
            read_file_if(recorded_layout_dir(layout) + "/tools/mdadm-detail-" + md + ".txt");
        if (!detail)
            continue;
        ++arrays;
        SCOPED_TRACE(md);
        std::vector<std::pair<std::string, std::string>> dev = {{"device", md}};
        EXPECT_EQ(sample(text, "kavari_array_members_wanted", dev), detail_count(*detail, "Raid Devices"));
        EXPECT_EQ(sample(text, "kavari_array_members_active", dev), detail_count(*detail, "Active Devices"));
        EXPECT_EQ(sample(text, "kavari_array_members_failed", dev), detail_count(*detail, "Failed Devices"));
        EXPECT_EQ(sample(text, "kavari_array_members_spare", dev), detail_count(*detail, "Spare Devices"));
        bool degraded = detail->find("degraded") != std::string::npos;
        EXPECT_EQ(sample(text, "kavari_array_degraded", dev), degraded ? 1 : 0);
        EXPECT_EQ(sample(text, "kavari_array_degraded_members", dev),
                  detail_count(*detail, "Raid Devices") - detail_count(*detail, "Active Devices"));
    }
    if (layout != "inactive")
        EXPECT_GT(arrays, 0);
    else
        EXPECT_EQ(sample(text, "kavari_array_state", {{"array", "volx-0"}, {"state", "inactive"}}), 1)
            << text;
}

INSTANTIATE_TEST_SUITE_P(Recorded, MetricsOnLayout, ::testing::ValuesIn(layouts),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             for (char &c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

struct ArrayCase {
    const char *layout;
    const char *pool;
    int degraded;       // the array md127 and its pool
    const char *state;  // of the pool
    const char *action; // sync action of md127
    bool progress;      // a ratio in (0, 1) and a time left
};

void PrintTo(const ArrayCase &c, std::ostream *os) {
    *os << c.layout;
}

class MetricsOfArrays : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(MetricsOfArrays, DegradedRebuildingAndHealthyShowAsSuch) {
    const ArrayCase &c = GetParam();
    recorded_with_pools(c.layout);
    std::string text = metrics();
    SCOPED_TRACE(text);
    std::vector<std::pair<std::string, std::string>> md = {{"device", "md127"}};
    EXPECT_EQ(sample(text, "kavari_array_degraded", md), c.degraded);
    EXPECT_EQ(sample(text, "kavari_pool_degraded", {{"pool", c.pool}}), c.degraded);
    EXPECT_EQ(sample(text, "kavari_pool_state", {{"pool", c.pool}, {"state", c.state}}), 1);
    EXPECT_EQ(sample(text, "kavari_pool_mounted", {{"pool", c.pool}}), 1);
    EXPECT_EQ(sample(text, "kavari_array_sync_action", {{"device", "md127"}, {"action", c.action}}), 1);
    std::optional<double> ratio = sample(text, "kavari_array_sync_progress_ratio", md);
    std::optional<double> left = sample(text, "kavari_array_sync_remaining_seconds", md);
    if (c.progress) {
        ASSERT_TRUE(ratio && left);
        EXPECT_GT(*ratio, 0);
        EXPECT_LT(*ratio, 1);
        EXPECT_GT(*left, 0);
    } else {
        EXPECT_FALSE(ratio);
        EXPECT_FALSE(left);
    }
}

INSTANTIATE_TEST_SUITE_P(Recorded, MetricsOfArrays,
                         ::testing::Values(ArrayCase{"raid1", "vol1", 0, "healthy", "idle", false},
                                           ArrayCase{"raid6-failed", "vol6", 1, "degraded", "idle", false},
                                           ArrayCase{"spare-rebuilding", "volr", 1, "degraded", "recover",
                                                     true}),
                         [](const ::testing::TestParamInfo<ArrayCase> &info) {
                             std::string name = info.param.pool;
                             return name;
                         });

// A network port as its driver shows it in sysfs.
void port(const std::string &name, const char *flags, const char *carrier, const char *speed) {
    std::string dir = "/sys/class/net/" + name;
    write_file(dir + "/flags", std::string(flags) + "\n");
    if (carrier)
        write_file(dir + "/carrier", std::string(carrier) + "\n");
    if (speed)
        write_file(dir + "/speed", std::string(speed) + "\n");
}

TEST(Metrics, DiskHealthPortsAndWhatCouldNotBeRead) {
    recorded_with_pools("raid1");
    // The SMART values of sda and sdb through the library's override files; sdc to sde give none.
    write_file("/.smart_sda", "194,41\n9,1200\n5,0\n197,3\n198,0\n");
    write_file("/.smart_sdb", "194,35\n9,20\n5,8\n197,0\n198,0\n");
    port("eth0", "0x1003", "1", "1000");
    port("eth1", "0x1002", nullptr, nullptr); // down: the kernel gives no carrier
    port("eth2", "0x1003", nullptr, "1000");  // up, but its carrier cannot be read
    port("eth3", "0x1003", "1", "-1");        // a driver that does not know its speed
    port("eth4", "0x1003", "1", nullptr);     // up with its link, but its speed cannot be read
    std::string text = metrics();
    SCOPED_TRACE(text);
    struct Case {
        const char *metric;
        const char *device;
        std::optional<double> value;
    } cases[] = {
        {"kavari_disk_present", "sda", 1},
        {"kavari_disk_standby", "sda", 0},
        {"kavari_disk_temperature_celsius", "sda", 41},
        {"kavari_disk_power_on_seconds_total", "sda", 1200 * 3600.0},
        {"kavari_disk_pending_sectors", "sda", 3},
        {"kavari_disk_smart_healthy", "sda", 0}, // pending sectors
        {"kavari_disk_reallocated_sectors", "sdb", 8},
        {"kavari_disk_smart_healthy", "sdb", 1},
        {"kavari_disk_ata_errors_total", "sdb", 0},
        {"kavari_disk_present", "sdc", 1},
        {"kavari_disk_smart_healthy", "sdc", std::nullopt}, // unreadable: left out
        {"kavari_disk_temperature_celsius", "sdc", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sample(text, c.metric, {{"device", c.device}}), c.value) << c.metric << " " << c.device;
    EXPECT_EQ(sample(text, "kavari_disk_present", {{"chassis", "0"}, {"bay", "1"}, {"serial", "KVSER0001"}}),
              1);
    // The KVM model has 12 bays; 5 to 11 are empty.
    EXPECT_EQ(sample(text, "kavari_disk_present", {{"bay", "11"}, {"device", ""}}), 0);
    EXPECT_EQ(sample(text, "kavari_network_link_up", {{"port", "eth0"}}), 1);
    EXPECT_EQ(sample(text, "kavari_network_speed_bytes", {{"port", "eth0"}}), 125000000);
    EXPECT_EQ(sample(text, "kavari_network_link_up", {{"port", "eth1"}}), 0);
    EXPECT_FALSE(sample(text, "kavari_network_speed_bytes", {{"port", "eth1"}}));
    EXPECT_FALSE(sample(text, "kavari_network_link_up", {{"port", "eth2"}}));
    EXPECT_EQ(sample(text, "kavari_network_link_up", {{"port", "eth3"}}), 1);
    EXPECT_FALSE(sample(text, "kavari_network_speed_bytes", {{"port", "eth3"}}));
    EXPECT_EQ(sample(text, "kavari_network_link_up", {{"port", "eth4"}}), 1);
    EXPECT_FALSE(sample(text, "kavari_network_speed_bytes", {{"port", "eth4"}}));
    EXPECT_EQ(sample(text, "kavari_system_info", {{"type", "KVM"}}), 1);
    // sdc, sdd and sde without SMART data, the carrier of eth2 and the speed of eth4.
    EXPECT_EQ(sample(text, "kavari_read_errors"), 5);
}

TEST(Metrics, LabelValuesAreEscaped) {
    recorded_with_pools("raid1");
    // The firmware version runs to the next comma: a quote, a backslash and a line feed stay in it.
    write_file("/etc/os_version", "KavariOS!!version=1.\"2\\3\n4,time=20270101,");
    std::string text = metrics();
    EXPECT_NE(text.find("firmware=\"1.\\\"2\\\\3\\n4\"} 1\n"), std::string::npos) << text;
    if (have_promtool()) {
        auto [status, verdict] = promtool_check(text);
        EXPECT_EQ(status, 0) << verdict;
        EXPECT_EQ(verdict, "");
    }
}

// The lines of a run without the scan's duration, which differs from run to run.
std::string without_duration(const std::string &text) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line))
        if (line.rfind("kavari_scan_duration_seconds ", 0) != 0)
            out += line + "\n";
    return out;
}

TEST(Metrics, TextfileIsReplacedWholeAndFailuresExitOne) {
    recorded_with_pools("raid5");
    make_dirs("/var/lib/prometheus/node-exporter");
    write_file("/var/lib/prometheus/node-exporter/kavari.prom", "old\n", 0600);
    write_file("/var/lib/prometheus/node-exporter/other.prom", "node_other 1\n");
    int status = -1;
    metrics(&status, " --textfile /var/lib/prometheus/node-exporter");
    EXPECT_EQ(status, 0);
    std::string written = read_file("/var/lib/prometheus/node-exporter/kavari.prom");
    EXPECT_EQ(without_duration(written), without_duration(metrics()));
    struct stat st {};
    ASSERT_EQ(stat("/var/lib/prometheus/node-exporter/kavari.prom", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "the node exporter reads it as another user";
    std::string listing;
    run_shell("ls -A /var/lib/prometheus/node-exporter", &listing);
    EXPECT_EQ(listing, "kavari.prom\nother.prom\n") << "no temporary file is left";

    struct Case {
        const char *args;
        int status;
        const char *message; // on standard error
        const char *out = "/dev/null";
    } cases[] = {
        {" --textfile /nonexistent", 1,
         "kvutil: metrics: cannot create a file in /nonexistent: No such file or directory\n"},
        {"", 1, "kvutil: metrics: cannot write the output: No space left on device\n", "/dev/full"},
        {" --textfile", 2, "kvutil: metrics: --textfile takes a value (see kvutil metrics --help)\n"},
        {" --json", 2, "kvutil: metrics: unknown argument '--json' (see kvutil metrics --help)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        std::string err;
        EXPECT_EQ(run_shell(std::string(kvutil_program) + " metrics" + c.args + " 2>&1 >" + c.out, &err),
                  c.status);
        EXPECT_EQ(err, c.message);
    }
}

} // namespace
