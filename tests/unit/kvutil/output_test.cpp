// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil whose standard output cannot be written: every command that has something to print fails with exit
// status 1 and says so on standard error, as the tools beside it do, instead of reporting success for output
// that never arrived.
#include "recorded_fixture.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <string>

using kvtest::read_file_if;
using kvtest::write_file;

namespace {

// A machine with something to show: the recorded RAID 1 pool on two disks of a known model.
void machine() {
    kvtest::lay_down_recorded("raid1");
    write_file("/run/.systype", "KVM");
    int bay = 0;
    for (const char *disk : {"sda", "sdb"}) {
        kvtest::add_internal_link(0, bay, "KAVARI VM DISK", "KVSER000" + std::to_string(bay), "2.5+", "7200",
                                  disk);
        ++bay;
    }
}

TEST(KvutilOutput, UnwritableOutputIsAFailure) {
    machine();
    const char *commands[] = {
        "help",           "--help",         "version",     "--version",   "systype",     "systype --json",
        "systype --help", "scan",           "scan --json", "scan --help", "disks",       "disks --json",
        "sysinfo",        "sysinfo --json", "psu status",  "pool --help", "swap --help",
    };
    const std::string kvutil = kvtest::kvutil_program;
    for (const char *c : commands) {
        SCOPED_TRACE(c);
        std::string out;
        // Each command succeeds and prints something when its output can be written...
        ASSERT_EQ(kvtest::run_shell(kvutil + " " + c + " 2>/tmp/err", &out), 0)
            << read_file_if("/tmp/err").value_or("");
        EXPECT_FALSE(out.empty());
        // ... and fails, with one message on standard error, when it cannot.
        EXPECT_EQ(kvtest::run_shell(kvutil + " " + c + " >/dev/full 2>/tmp/err"), 1);
        const std::string err = read_file_if("/tmp/err").value_or("");
        EXPECT_NE(err.find("kvutil: "), std::string::npos) << err;
        EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    }
}

// A failure of its own keeps its exit status; an output that could be written is no failure.
TEST(KvutilOutput, OtherResultsStand) {
    machine();
    const std::string kvutil = kvtest::kvutil_program;
    EXPECT_EQ(kvtest::run_shell(kvutil + " scan --bogus >/dev/full 2>/dev/null"), 2);
    EXPECT_EQ(kvtest::run_shell(kvutil + " nosuchcommand >/dev/full 2>/dev/null"), 2);
    EXPECT_EQ(kvtest::run_shell(kvutil + " scan --json >/dev/null 2>/tmp/err"), 0);
    EXPECT_EQ(read_file_if("/tmp/err").value_or("?"), "");
    // A closed standard output cannot be written either.
    EXPECT_EQ(kvtest::run_shell(kvutil + " scan --json >&- 2>/dev/null"), 1);
}

} // namespace
