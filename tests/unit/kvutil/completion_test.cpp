// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil's bash completion on a recorded machine: operands are completed with the names the machine has
// (disks in the bays, data pools, iSCSI targets and backstores), each where the verb's usage takes one.
#include "../storage/discovery_fixture.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string completion = std::string(KVTEST_SOURCE_DIR) + "/dist/kvutil.bash-completion";

// What the completion offers for the last of the words typed after kvutil ("" for a word to be begun).
std::string offered(const std::string &words) {
    const std::string script = "source '" + completion + "'; COMP_WORDS=('" + kvtest::kvutil_program + "' " +
                               words + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kvutil; " +
                               "printf '%s\\n' \"${COMPREPLY[*]}\"";
    kvtest::write_file("/tmp/complete.sh", script);
    std::string out;
    EXPECT_EQ(kvtest::run_shell("bash /tmp/complete.sh 2>/dev/null", &out), 0) << out;
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

TEST(KvutilCompletion, OperandsGetTheNamesOfTheMachine) {
    kvtest::recorded_machine("raid1");
    const std::string target = "/sys/kernel/config/target";
    kvtest::make_dirs(target + "/iscsi/iqn.2003-01.org.kavari.test:vol1/tpgt_1");
    kvtest::make_dirs(target + "/core/fileio_0/buffered_fileio");
    kvtest::make_dirs(target + "/core/fileio_7/buffered_fileio");
    struct Case {
        const char *words;
        const char *offered;
    } cases[] = {
        {"disk spare ''", "sda sdb sdc sdd sde"},
        {"pool create new 5 sdc ''", "sda sdb sdc sdd sde"},
        {"-v pool create new 1 sd", "sda sdb sdc sdd sde"},
        {"pool repair --disk sd", "sda sdb sdc sdd sde"},
        {"pool delete ''", "vol1"},
        {"pool wait v", "vol1"},
        {"pool extend vol1 ''", "sda sdb sdc sdd sde"},
        {"iscsi lun add ''", "iqn.2003-01.org.kavari.test:vol1"},
        {"iscsi lun add iqn.2003-01.org.kavari.test:vol1 0 vol1_lun0 ''", "fileio_0 fileio_7"},
        {"iscsi backstore delete f", "fileio_0 fileio_7"},
        // Operands that name nothing of the machine, and the verb's end: nothing.
        {"pool create ''", ""},
        {"pool delete vol1 ''", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(offered(c.words), c.offered) << c.words;
}

} // namespace
