// SPDX-License-Identifier: LGPL-2.1-or-later
// Asking a disk opens it read-only: identity, SMART data, thresholds and error log, power state, self-test
// start and result, temperature and the busy check each close their descriptor without a write-close, which
// udev would answer with change events for the disk and md assembly of its partitions.
#include "close_watch.hpp"
#include "kavari.h"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>

namespace {

TEST(DiskQueries, OpenTheDiskReadOnly) {
    kvtest::write_file("/run/.systype", "KVM");
    // A disk in bay 0 whose node answers no command: every query opens it, finds nothing and closes it.
    kvtest::Disk sdb;
    sdb.name = "sdb";
    sdb.device_path = "pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0";
    sdb.size = 1 << 21;
    kvtest::add_disk(sdb);
    disk_entry disk;
    std::memset(&disk, 0, sizeof disk);
    std::strcpy(disk.name, "sdb");
    int32_t values[SMART_VALUES];
    struct Case {
        const char *what;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"get_disk_identify", [&] { get_disk_identify("sdb", &disk); }},
        {"get_smart_data", [&] { get_smart_data("sdb", values); }},
        {"get_smart_thresholds", [&] { get_smart_thresholds("/dev/sdb", values); }},
        {"get_ata_errors", [&] { get_ata_errors(&disk); }},
        {"disk_is_down", [&] { disk_is_down(&disk); }},
        {"get_disk_temp", [&] { get_disk_temp("sdb"); }},
        {"start_smart_test", [&] { start_smart_test("/dev/sdb"); }},
        {"start_smart_extended_test", [&] { start_smart_extended_test("/dev/sdb"); }},
        {"smart_test_failed", [&] { smart_test_failed("/dev/sdb"); }},
        {"dev_is_busy", [&] { EXPECT_EQ(dev_is_busy("/dev/sdb"), 0); }},
    };
    kvtest::CloseWatch watch("/dev/sdb");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.call();
        kvtest::CloseWatch::Closes closes = watch.take()[""];
        EXPECT_EQ(closes.write, 0) << "the disk was opened for writing";
        EXPECT_GE(closes.nowrite, 1) << "the disk was not asked on a read-only descriptor";
    }
}

} // namespace
