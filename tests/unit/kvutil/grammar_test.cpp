// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil's grammar as a user meets it: every verb that kvutil --help lists answers --help with its own
// usage, the global options go before or after the command, and the exit status says what happened (0 done,
// 1 failed or output not written, 2 a usage error or an operand that names nothing), with errors in words.
#include "../storage/discovery_fixture.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kvutil = kvtest::kvutil_program;

int run(const std::string &args, std::string *out) {
    return kvtest::run_shell(kvutil + " " + args, out);
}

// "CMD" and "CMD VERB..." for every command and verb that kvutil --help lists.
std::vector<std::string> listed_verbs() {
    std::string help;
    EXPECT_EQ(run("--help", &help), 0);
    std::vector<std::string> verbs;
    std::istringstream in(help);
    std::string line, command;
    bool on = false;
    while (std::getline(in, line)) {
        if (line == "Commands:") {
            on = true;
            continue;
        }
        if (!on)
            continue;
        if (line.empty())
            break;
        if (line.rfind("    ", 0) != 0 && line.rfind("  ", 0) == 0) {
            command = line.substr(2, line.find(' ', 2) - 2);
            verbs.push_back(command);
        } else if (line.rfind("    ", 0) == 0 && line[4] != ' ') {
            // A verb's line: its words up to the first operand (upper case, '[' or '-'), in the column
            // before the summary.
            std::istringstream words(line.substr(0, 35));
            std::string path = command, w;
            while (words >> w && w[0] >= 'a' && w[0] <= 'z')
                path += " " + w;
            verbs.push_back(path);
        }
    }
    return verbs;
}

TEST(KvutilGrammar, EveryListedVerbShowsItsOwnUsage) {
    const std::vector<std::string> verbs = listed_verbs();
    // The listing holds the verbs of the commands with verbs, down to those of a subject.
    for (const char *v : {"pool create", "pool repair", "iscsi lun add", "iscsi target create", "disk spare",
                          "snapshot clone", "net show", "scan", "disks"})
        EXPECT_NE(std::find(verbs.begin(), verbs.end(), v), verbs.end()) << v;
    for (const std::string &v : verbs) {
        SCOPED_TRACE(v);
        // help and version have no usage of their own: theirs is kvutil's.
        const std::string usage =
            v == "help" || v == "version" ? "Usage: kvutil [OPTIONS]" : "Usage: kvutil " + v;
        std::string out, other;
        ASSERT_EQ(run(v + " --help 2>&1", &out), 0) << out;
        EXPECT_EQ(out.rfind(usage, 0), 0u) << out;
        // The same text by -h, through kvutil help, and with global options around it.
        EXPECT_EQ(run(v + " -h 2>&1", &other), 0);
        EXPECT_EQ(other, out);
        if (v != "help") {
            EXPECT_EQ(run("help " + v + " 2>&1", &other), 0);
            EXPECT_EQ(other, out);
        }
        EXPECT_EQ(run("-v " + v + " --help -v 2>&1", &other), 0);
        EXPECT_EQ(other, out);
        // -q leaves only errors, and a help text is none.
        EXPECT_EQ(run("-q " + v + " --help 2>&1", &other), 0);
        EXPECT_EQ(other, "");
    }
}

// A verb's help is its own, not its command's: it names no other verb of the command.
TEST(KvutilGrammar, VerbHelpIsNotTheCommandsHelp) {
    struct Case {
        const char *verb;
        const char *not_named; // a sibling verb the command's own help names
    } cases[] = {
        {"pool create", "pool delete"},       {"pool wait", "pool create"},
        {"disk spare", "disk format DISK\n"}, {"iscsi lun add", "backstore create"},
        {"iscsi lun", "portal add"},          {"snapshot list", "snapshot clone"},
        {"lcd show", "lcd status"},           {"led get", "led sync"},
    };
    for (const Case &c : cases) {
        std::string out;
        ASSERT_EQ(run(std::string(c.verb) + " --help", &out), 0) << c.verb;
        EXPECT_EQ(out.find(c.not_named), std::string::npos) << c.verb << ":\n" << out;
    }
    // A subject's help lists its verbs and only those.
    std::string out;
    ASSERT_EQ(run("iscsi lun --help", &out), 0);
    EXPECT_NE(out.find("kvutil iscsi lun add IQN LUN LINK HBA"), std::string::npos) << out;
    EXPECT_NE(out.find("kvutil iscsi lun del IQN LUN"), std::string::npos) << out;
}

// A machine with something to show: the recorded RAID 1 pool on disks of a known model.
void machine() {
    kvtest::recorded_machine("raid1");
}

TEST(KvutilGrammar, GlobalOptionsGoBeforeOrAfterTheCommand) {
    machine();
    std::string after, before;
    ASSERT_EQ(run("systype --json", &after), 0);
    EXPECT_EQ(after.rfind("{\"type\":", 0), 0u) << after;
    for (const char *args : {"--json systype", "-v --json systype", "systype -v --json"}) {
        ASSERT_EQ(run(args, &before), 0) << args;
        EXPECT_EQ(before, after) << args;
    }
    std::string scan;
    ASSERT_EQ(run("scan --json", &scan), 0);
    ASSERT_EQ(run("--json scan", &before), 0);
    EXPECT_EQ(before, scan);
    // -q leaves only errors: nothing of a listing, but the error of a failed command.
    for (const char *args : {"-q scan", "scan -q", "--quiet disks"}) {
        EXPECT_EQ(run(args + std::string(" 2>&1"), &before), 0) << args;
        EXPECT_EQ(before, "") << args;
    }
    EXPECT_EQ(run("-q pool delete nosuch 2>&1", &before), 2);
    EXPECT_EQ(before, "kvutil: pool delete: no data pool named 'nosuch'\n");
    // A command that has no JSON output refuses --json wherever it is given.
    EXPECT_EQ(run("--json metrics 2>&1", &before), 2);
    EXPECT_EQ(run("metrics --json 2>&1", &before), 2);
    // "--" ends the options: what follows is an operand, even "--help".
    EXPECT_EQ(run("pool delete -- --help 2>&1", &before), 2);
    EXPECT_EQ(before, "kvutil: pool delete: no data pool named '--help'\n");
}

// Exit 2 for what is refused before anything runs, with the object and the cause in words.
TEST(KvutilGrammar, UsageErrorsAndInvalidOperandsExitTwo) {
    machine();
    const std::string iqn = "iqn.2003-01.org.kavari.test:vol1";
    struct Case {
        std::string args;
        std::string message; // the whole line on standard error
    } cases[] = {
        {"", ""}, // the help, on standard error
        {"nosuchcommand", "kvutil: unknown command 'nosuchcommand' (see kvutil --help)\n"},
        {"nosuchcommand --help", "kvutil: unknown command 'nosuchcommand' (see kvutil --help)\n"},
        {"--bogus", "kvutil: unknown command '--bogus' (see kvutil --help)\n"},
        {"help nosuch verb", "kvutil: help: no command or verb 'nosuch verb' (see kvutil --help)\n"},
        {"pool create p raid5 sda sdb sdc",
         "kvutil: pool create: unknown level 'raid5' (levels: 0 1 5 6 10 50 60)\n"},
        {"pool create p 5 sda", "kvutil: pool create p: RAID 5 needs at least 3 disks (1 given)\n"},
        {"pool create 'a;b' 1 sda",
         "kvutil: pool create: the pool name 'a;b' may hold only letters, digits, '-', '_' and '.'\n"},
        {"pool create p 1 sdz", "kvutil: pool create: no internal disk named 'sdz'\n"},
        {"pool create p 1 sdc sdc", "kvutil: pool create: disk sdc is named twice\n"},
        {"pool delete nosuch", "kvutil: pool delete: no data pool named 'nosuch'\n"},
        {"pool extend vol1 sdz", "kvutil: pool extend: no internal disk named 'sdz'\n"},
        {"disk spare sdz", "kvutil: disk spare: no internal disk named 'sdz'\n"},
        {"iscsi target create iqn.2003-01.org.kavari:a/../../b",
         "kvutil: iscsi target create: 'iqn.2003-01.org.kavari:a/../../b' is not a target name (an IQN: "
         "\"iqn.\" and letters, digits, '.', '-', ':')\n"},
        {"iscsi target create vol1", "kvutil: iscsi target create: 'vol1' is not a target name (an IQN: "
                                     "\"iqn.\" and letters, digits, '.', "
                                     "'-', ':')\n"},
        {"iscsi backstore create vol1 /vol1/lun0.img SER",
         "kvutil: iscsi backstore create: 'vol1': backstore names are fileio_0 to fileio_255\n"},
        {"iscsi portal add " + iqn + " 192.168.1.300",
         "kvutil: iscsi portal add: '192.168.1.300' is not an IPv4 or IPv6 address\n"},
        {"net show 'eth 0'",
         "kvutil: net show: 'eth 0' is not an interface name (1 to 15 bytes, no '/', ':' or blanks)\n"},
        {"net mtu eth0 20", "kvutil: net mtu: '20' is not an MTU (68 to 65535)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        std::string err;
        EXPECT_EQ(run(c.args + " 2>&1 >/dev/null", &err), 2);
        if (!c.message.empty())
            EXPECT_EQ(err, c.message);
        else
            EXPECT_EQ(err.rfind("Usage: kvutil", 0), 0u) << err;
        // Refused before anything runs: no tool was started.
        EXPECT_TRUE(kvtest::calls().empty());
    }
}

// Exit 1 for an operation that failed on the machine, and for output that could not be written.
TEST(KvutilGrammar, FailuresAndUnwritableOutputExitOne) {
    machine();
    struct Case {
        std::string args;
        std::string message; // a part of standard error
    } cases[] = {
        {"iscsi backstore delete fileio_3", "kvutil: iscsi backstore delete: no backstore fileio_3\n"},
        {"led get power", "kvutil: led: power: no such LED on this machine\n"},
        {"pool create vol1 1 sdc", "kvutil: pool create: a pool named 'vol1' exists already\n"},
        {"disks >/dev/full", "kvutil: disks: cannot write the output: No space left on device\n"},
        {"--help >/dev/full", "kvutil: help: cannot write the output: No space left on device\n"},
        {"pool create --help >/dev/full", "cannot write the output: No space left on device\n"},
        {"help iscsi lun add >/dev/full", "cannot write the output: No space left on device\n"},
        {"net show --help >/dev/full", "cannot write the output: No space left on device\n"},
        {"scan --json >&-", "cannot write the output: Bad file descriptor\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        std::string err;
        EXPECT_EQ(kvtest::run_shell(kvutil + " " + c.args + " 2>/tmp/err"), 1);
        err = kvtest::read_file_if("/tmp/err").value_or("");
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // No bare result codes: numbers in parentheses are no cause.
        EXPECT_EQ(err.find("(result"), std::string::npos) << err;
        EXPECT_EQ(err.find("(-"), std::string::npos) << err;
    }
}

} // namespace
