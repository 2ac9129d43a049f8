// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil's storage-changing commands: one clear line and a non-zero status for bad input, and what they
// print when they did their work, on a recorded machine in the sandbox.
#include "../storage/discovery_fixture.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/mount.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

int kvutil(const std::string &args, std::string *out) {
    return kvtest::run_shell(std::string(kvtest::kvutil_program) + " " + args, out);
}

// The tools the storage commands run, all fakes.
void fake_storage_tools() {
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    for (const char *tool : {"/usr/sbin/mdadm", "/usr/bin/udevadm", "/usr/bin/systemctl", "/usr/sbin/wipefs",
                             "/usr/sbin/cryptsetup", "/usr/sbin/sgdisk", "/usr/bin/btrfs", "/usr/sbin/blkid",
                             "/usr/sbin/mkswap", "/usr/sbin/swapoff", "/usr/bin/fuser"})
        kvtest::fake_tool(tool);
    kvtest::answer("systemctl", {{"-q", "is-active"}, "", "", 3, {}});
}

class StorageCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_storage_tools();
        kvtest::recorded_machine("raid1");
    }
};

TEST_F(StorageCommands, BadInputIsOneLineAndAFailingStatus) {
    struct Case {
        const char *args;
        int status;
        const char *message;
    } cases[] = {
        {"pool", 2, "kvutil: pool: which operation? (see kvutil pool --help)\n"},
        {"pool shrink data", 2, "kvutil: pool: unknown operation 'shrink' (see kvutil pool --help)\n"},
        {"pool delete", 2, "kvutil: pool delete: which pool? (see kvutil pool --help)\n"},
        {"pool delete vol1 extra", 2,
         "kvutil: pool delete: unexpected argument 'extra' (see kvutil pool delete --help)\n"},
        {"pool delete nosuch", 2, "kvutil: pool delete: no data pool named 'nosuch'\n"},
        {"pool export 'a;reboot'", 2, "kvutil: pool export: no data pool named 'a;reboot'\n"},
        {"pool create new 1", 2,
         "kvutil: pool create: needs a name, a level and at least one disk (see kvutil pool --help)\n"},
        {"pool create new 7 sda", 2, "kvutil: pool create: unknown level '7' (levels: 0 1 5 6 10 50 60)\n"},
        {"pool create new 1 sda --encrypt", 2, "kvutil: pool create: --encrypt needs a key file\n"},
        {"pool create new 1 sda --encrypt /nonexistent.key", 1,
         "kvutil: pool create: cannot read the key file /nonexistent.key: No such file or directory\n"},
        {"pool create new 1 sda --force", 2,
         "kvutil: pool create: unknown option '--force' (see kvutil pool --help)\n"},
        {"pool create vol1 1 sdz", 1, "kvutil: pool create: a pool named 'vol1' exists already\n"},
        {"pool create new 1 sdz", 2, "kvutil: pool create: no internal disk named 'sdz'\n"},
        {"pool create new 1 sda", 1,
         "kvutil: pool create: disk sda is in use (a pool, an array or the hot spare)\n"},
        // Level against the disk count, and names, before anything runs.
        {"pool create vol2 5 sdc", 2, "kvutil: pool create vol2: RAID 5 needs at least 3 disks (1 given)\n"},
        {"pool create vol2 5 sdc sdd", 2,
         "kvutil: pool create vol2: RAID 5 needs at least 3 disks (2 given)\n"},
        {"pool create vol2 6 sdc sdd", 2,
         "kvutil: pool create vol2: RAID 6 needs at least 4 disks (2 given)\n"},
        {"pool create vol2 0 sdc", 2, "kvutil: pool create vol2: RAID 0 needs at least 2 disks (1 given)\n"},
        {"pool create vol2 10 sdc sdd sde", 2,
         "kvutil: pool create vol2: RAID 10 needs at least 4 disks (3 given)\n"},
        {"pool create vol2 50 sdc sdd sde", 2,
         "kvutil: pool create vol2: RAID 50 of 2 arrays needs at least 6 disks (3 given)\n"},
        {"pool create vol2 60 sdc sdd sde", 2,
         "kvutil: pool create vol2: RAID 60 of 2 arrays needs at least 8 disks (3 given)\n"},
        {"pool create vol2 jbod sdc", 2,
         "kvutil: pool create vol2: JBOD is no array level: a pool is made of RAID 0, 1, 5, 6, 10, 50 or 60 "
         "arrays\n"},
        {"pool create 'v;reboot' 1 sdc", 2,
         "kvutil: pool create: the pool name 'v;reboot' may hold only letters, digits, '-', '_' and '.'\n"},
        {"pool create vol2 5 sdc sdd sda", 1,
         "kvutil: pool create: disk sda is in use (a pool, an array or the hot spare)\n"},
        {"pool repair nosuch", 2, "kvutil: pool repair: no data pool named 'nosuch'\n"},
        {"pool repair --disk sdz", 2, "kvutil: pool repair: no internal disk named 'sdz'\n"},
        // A repair that cannot be what was asked for is refused before the library touches anything.
        {"pool repair vol1", 1, "kvutil: pool repair: pool vol1 is not degraded\n"},
        {"pool repair vol1 --disk sdc", 1, "kvutil: pool repair: pool vol1 is not degraded\n"},
        {"pool repair --disk sdc", 1, "kvutil: pool repair: no degraded pool to rebuild onto sdc\n"},
        {"pool repair --disk /dev/sda", 1,
         "kvutil: pool repair: disk sda is in use (a pool, an array or the hot spare)\n"},
        {"pool wait vol1 --interval 0", 2,
         "kvutil: pool wait: --interval takes 1 to 3600 seconds, not '0'\n"},
        {"pool wait nosuch", 1, "kvutil: pool wait: no pool named 'nosuch'\n"},
        {"pool unmount-unit", 2,
         "kvutil: pool unmount-unit: which expansion unit? (see kvutil pool --help)\n"},
        {"pool unmount-unit 0", 2,
         "kvutil: pool unmount-unit: an expansion unit is numbered 1 to 64, not '0'\n"},
        {"pool unmount-unit 1x", 2,
         "kvutil: pool unmount-unit: an expansion unit is numbered 1 to 64, not '1x'\n"},
        {"pool unmount-unit 2", 1,
         "kvutil: pool unmount-unit: no disk of the machine is in expansion unit 2\n"},
        {"swap", 2, "kvutil: swap: which operation? (see kvutil swap --help)\n"},
        {"swap optimize --now", 2,
         "kvutil: swap optimize: unknown argument '--now' (see kvutil swap optimize --help)\n"},
        {"scan --watch --json", 2, "kvutil: scan: --watch draws progress lines and cannot go with --json\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        EXPECT_EQ(kvutil(c.args, &out), c.status);
        EXPECT_EQ(out, c.message);
    }
    EXPECT_TRUE(kvtest::calls().empty()) << "nothing ran";
}

// A creation that fails on the way gives the failing step's cause, not an errno that the steps restoring
// spin-down, locks and speed limits left behind ("No such file or directory"): here the kernel refuses the
// partition of a disk that is a plain file.
TEST_F(StorageCommands, FailedCreationGivesTheFailedStepsCause) {
    kvtest::fake_tool("/usr/bin/spindown_schedule");
    std::string out;
    EXPECT_EQ(kvutil("pool create vol2 1 sdc sdd", &out), 1);
    EXPECT_EQ(out, "kvutil: pool create vol2: failed: Inappropriate ioctl for device\n");
    EXPECT_TRUE(kvtest::syslog_has(LOG_NOTICE, "add_partition: Inappropriate ioctl for device [25]"));
}

TEST_F(StorageCommands, DeletesAPoolThatOnlyFstabStillKnows) {
    const std::string kept = "LABEL=4b56a001:vol1 /vol1 btrfs defaults,nodatasum 0 0\n";
    kvtest::write_file("/etc/fstab", kept + "LABEL=4b56a001:gone /gone btrfs defaults 0 0\n");
    std::string out;
    ASSERT_EQ(kvutil("pool delete gone", &out), 0) << out;
    EXPECT_EQ(out, "pool gone deleted\n");
    EXPECT_EQ(kvtest::read_file("/etc/fstab"), kept);
}

// The tools' stand-ins report success and change nothing: the array stays running and the line stays, and
// kvutil says so from its own scan instead of "deleted".
TEST_F(StorageCommands, DeletionThatLeavesThePoolIsAFailure) {
    struct Case {
        const char *args, *message;
    };
    const Case cases[] = {
        {"pool delete vol1",
         "kvutil: pool delete vol1: failed: pool vol1: its array md127 could not be stopped\n"},
        {"pool export vol1",
         "kvutil: pool export vol1: failed: pool vol1: its array md127 could not be stopped\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        EXPECT_EQ(kvutil(c.args, &out), 1);
        EXPECT_EQ(out, c.message);
    }
}

TEST_F(StorageCommands, IdleMachineHasNothingToWaitFor) {
    std::string out;
    EXPECT_EQ(kvutil("pool wait vol1", &out), 0);
    EXPECT_EQ(out, "vol1: idle\n");
    EXPECT_EQ(kvutil("scan --watch", &out), 0);
    EXPECT_EQ(out.rfind("all pools and system arrays idle\n", 0), 0u) << out;
    EXPECT_NE(out.find("pool vol1: RAID 1"), std::string::npos) << out;
}

TEST_F(StorageCommands, SwapLockOfAnotherHolderIsNamed) {
    kvtest::write_file("/run/.optimize_swap.lck", "4242");
    std::string out;
    EXPECT_EQ(kvutil("swap optimize", &out), 1);
    EXPECT_EQ(out, "kvutil: swap optimize: another swap optimisation holds /run/.optimize_swap.lck\n");
}

// A RAID 5 pool whose lost member is being rebuilt onto a spare partition.
class RepairWhileRebuilding : public StorageCommands {
  protected:
    void SetUp() override {
        StorageCommands::SetUp();
        kvtest::recorded_machine("spare-rebuilding");
    }
};

TEST_F(RepairWhileRebuilding, RebuildIsFollowedByThePoolsName) {
    std::string out;
    EXPECT_EQ(kvutil("pool repair volr --disk sde", &out), 1);
    EXPECT_EQ(out,
              "kvutil: pool repair: pool volr is rebuilding already; follow it with kvutil pool wait volr\n");
    EXPECT_TRUE(kvtest::calls().empty()) << "nothing ran";

    ASSERT_EQ(kvutil("pool repair", &out), 0) << out;
    EXPECT_NE(out.find("pool volr: ["), std::string::npos) << out;
    EXPECT_NE(
        out.find("the root array md0 and the swap array now have a member on every disk that can carry one\n"
                 "repair started; follow it with kvutil pool wait volr\n"),
        std::string::npos)
        << out;
}

// Followed into a log (not a terminal), the rebuild gives one timestamped line per step with the percentage,
// md's speed and the time left at that speed; a look that finds the same step adds no line.
TEST_F(RepairWhileRebuilding, WaitLogsOneLinePerStepWithMdsEstimate) {
    const std::string mdstat_head =
        "Personalities : [raid5]\nmd127 : active raid5 sdd3[3] sdc3[2] sda3[0]\n"
        "      1044480 blocks super 1.2 level 5, 512k chunk, algorithm 2 [3/2] [U_U]\n";
    kvtest::write_file("/tmp/half", mdstat_head +
                                        "      [==========>..........]  recovery = 50.2% (262144/522240) "
                                        "finish=0.1min speed=100000K/sec\n      \nunused devices: <none>\n");
    // Rebuilt: the new member is in sync and the array whole again.
    kvtest::write_file("/tmp/done",
                       "Personalities : [raid5]\nmd127 : active raid5 sdd3[3] sdc3[2] sda3[0]\n"
                       "      1044480 blocks super 1.2 level 5, 512k chunk, algorithm 2 [3/3] [UUU]\n"
                       "      \nunused devices: <none>\n");
    const std::string md = "/sys/devices/virtual/block/md127/md/";
    // Each change waits for kvutil to log the step before it, polling with a bound.
    std::string script = "wait_for() { i=0; until grep -q \"$1\" /tmp/log; do i=$((i+1)); [ $i -lt 400 ] || "
                         "exit 9; sleep 0.05; "
                         "done; }\n" +
                         std::string(kvtest::kvutil_program) +
                         " pool wait volr --interval 1 >/tmp/log 2>&1 & pid=$!\n"
                         "wait_for 'recover 0.4%'\n"
                         "cat /tmp/half >/proc/mdstat\n"
                         "wait_for 'recover 50.0%'\n"
                         "echo idle >" +
                         md + "sync_action; echo none >" + md + "sync_completed; echo in_sync >" + md +
                         "dev-sdd3/state; echo none >" + md + "dev-sdd3/recovery_start; echo 0 >" + md +
                         "degraded; cat /tmp/done >/proc/mdstat\n" + "wait $pid; echo \"status $?\"\n";
    kvtest::write_file("/tmp/follow.sh", script);
    std::string out;
    ASSERT_EQ(kvtest::run_shell("/bin/sh /tmp/follow.sh", &out), 0) << out;
    EXPECT_EQ(out, "status 0\n");
    std::string log = kvtest::read_file("/tmp/log");
    const std::regex lines(
        "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} volr: recover 0\\.4%, 2\\.2 MiB/s, "
        "3 min 47 s left\n"
        "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} volr: recover 50\\.0%, 97\\.7 MiB/s, "
        "3 s left\n"
        "volr: idle\n");
    EXPECT_TRUE(std::regex_match(log, lines)) << log;
}

// Followed on a terminal, the rebuild is one bar redrawn in place: each look moves the cursor back up over
// the lines it drew and rewrites each of them, one line per pool or system array followed.
TEST_F(RepairWhileRebuilding, WaitOnATerminalRedrawsOneBarInPlace) {
    // Pseudo-terminals from an instance of devpts of the sandbox's own, at the sandbox's /dev.
    std::string why;
    if (kvtest::run_shell("mkdir -p /dev/pts && mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts "
                          "&& ln -sf pts/ptmx /dev/ptmx 2>&1",
                          &why) != 0)
        GTEST_SKIP() << "no pseudo-terminal in the sandbox: " << why;
    kvtest::write_file("/tmp/half",
                       "Personalities : [raid5]\nmd127 : active raid5 sdd3[3] sdc3[2] sda3[0]\n"
                       "      1044480 blocks super 1.2 level 5, 512k chunk, algorithm 2 [3/2] [U_U]\n"
                       "      [==========>..........]  recovery = 50.2% (262144/522240) "
                       "finish=0.1min speed=100000K/sec\n      \nunused devices: <none>\n");
    kvtest::write_file("/tmp/done",
                       "Personalities : [raid5]\nmd127 : active raid5 sdd3[3] sdc3[2] sda3[0]\n"
                       "      1044480 blocks super 1.2 level 5, 512k chunk, algorithm 2 [3/3] [UUU]\n"
                       "      \nunused devices: <none>\n");
    const std::string md = "/sys/devices/virtual/block/md127/md/";
    // kvutil's standard output is a pseudo-terminal; what it writes there is copied to /tmp/tty as it is.
    kvtest::write_file(
        "/tmp/on-a-terminal.py",
        "import os, pty, sys\n"
        "out = open('/tmp/tty', 'wb', buffering=0)\n"
        "def copy(fd):\n"
        "    data = os.read(fd, 1024)\n"
        "    out.write(data)\n"
        "    return data\n"
        "sys.exit(os.waitstatus_to_exitcode(pty.spawn(sys.argv[1:], copy, lambda fd: b'')))\n");
    std::string script = "wait_for() { i=0; until grep -q \"$1\" /tmp/tty; do i=$((i+1)); [ $i -lt 400 ] || "
                         "exit 9; sleep 0.05; done; }\n"
                         ": >/tmp/tty; python3 /tmp/on-a-terminal.py " +
                         std::string(kvtest::kvutil_program) +
                         " pool wait volr --interval 1 </dev/null >/dev/null 2>&1 & pid=$!\n"
                         "wait_for ' 0.4%'\n"
                         "cat /tmp/half >/proc/mdstat\n"
                         "wait_for ' 50.0%'\n"
                         "echo idle >" +
                         md + "sync_action; echo none >" + md + "sync_completed; echo in_sync >" + md +
                         "dev-sdd3/state; echo none >" + md + "dev-sdd3/recovery_start; echo 0 >" + md +
                         "degraded; cat /tmp/done >/proc/mdstat\n" + "wait $pid; echo \"status $?\"\n";
    kvtest::write_file("/tmp/follow.sh", script);
    std::string out;
    ASSERT_EQ(kvtest::run_shell("/bin/sh /tmp/follow.sh", &out), 0) << out;
    ASSERT_EQ(out, "status 0\n") << kvtest::read_file("/tmp/tty");
    std::string tty = kvtest::read_file("/tmp/tty");
    // The terminal turns each "\n" into "\r\n".  The first look draws one line; every later look first goes
    // up one line, then redraws it, until the last one clears what is left below the cursor.
    const std::regex frames("\r(volr recover \\[[#.]{30}\\] 0\\.4%[^\r\n\x1b]*)\x1b\\[K\r\n"
                            "(\x1b\\[1A\rvolr recover \\[[#.]{30}\\] [0-9.]+%[^\r\n\x1b]*\x1b\\[K\r\n)*"
                            "\x1b\\[1A\rvolr recover \\[#{15}\\.{15}\\] 50\\.0%[^\r\n\x1b]*\x1b\\[K\r\n"
                            "(\x1b\\[1A\rvolr recover \\[[#.]{30}\\] 50\\.0%[^\r\n\x1b]*\x1b\\[K\r\n)*"
                            "\x1b\\[1A\x1b\\[Jvolr: idle\r\n");
    EXPECT_TRUE(std::regex_match(tty, frames)) << testing::PrintToString(tty);
    // A terminal gets no log lines with timestamps.
    EXPECT_EQ(tty.find(" volr: recover"), std::string::npos) << tty;
}

// The system's root and swap arrays are followed by what they are, not as pools named "0" and "swap".
TEST_F(StorageCommands, WaitFollowsTheSystemsArrays) {
    kvtest::recorded_machine("system");
    std::string out;
    for (const char *name : {"root", "swap", "md0", "md1"}) {
        EXPECT_EQ(kvutil(std::string("pool wait ") + name + " 2>&1", &out), 0) << name;
        EXPECT_EQ(out, std::string(name) + ": idle\n");
    }
    EXPECT_EQ(kvutil("pool wait 0 2>&1", &out), 1);
    EXPECT_EQ(out, "kvutil: pool wait: no pool named '0'\n");
}

// After a power cut the array comes up auto-read-only with its resync recorded and sync_action "idle": the
// scan shows the resync as pending, pool wait says what starts it instead of calling the pool idle, and with
// --start it switches the array to read-write (as a first write would) and follows the work to its end.
TEST_F(StorageCommands, WorkHeldBackByAnAutoReadOnlyArrayIsNotIdle) {
    const std::string md = "/sys/devices/virtual/block/md127/md/";
    kvtest::write_file(md + "array_state", "read-auto\n");
    kvtest::write_file(md + "resync_start", "1024\n");
    std::string out;
    EXPECT_EQ(kvutil("scan", &out), 0);
    EXPECT_NE(out.find("resync pending at "), std::string::npos) << out;
    EXPECT_EQ(kvutil("scan --json", &out), 0);
    EXPECT_NE(out.find("\"sync_action\":\"resync\",\"sync_pending\":true"), std::string::npos) << out;

    EXPECT_EQ(kvutil("pool wait vol1", &out), 1);
    EXPECT_EQ(out,
              "vol1 resync pending on md127\n"
              "vol1: the work waits on an auto-read-only array and starts on the first write to the pool, "
              "or with kvutil pool wait --start vol1\n");
    EXPECT_TRUE(kvtest::calls().empty()) << "waiting changes nothing";

    kvtest::Answer rw;
    rw.args = {"--readwrite", "/dev/md127"};
    rw.writes = {{md + "array_state", "active\n"}, {md + "resync_start", "none\n"}};
    kvtest::answer("mdadm", rw);
    EXPECT_EQ(kvutil("pool wait vol1 --start --interval 1", &out), 0);
    EXPECT_EQ(out, "vol1 resync pending on md127\nvol1: idle\n");
    std::vector<kvtest::Call> c = kvtest::calls();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].argv, (std::vector<std::string>{"mdadm", "--readwrite", "/dev/md127"}));
}

// A power cut in a reshape that keeps its critical section in a backup file leaves the array assembled but
// not running (udev cannot start it). Started without the file, the stripes being rewritten at the cut would
// be lost: pool wait names the file and changes nothing; with --start it assembles the array anew with the
// file.
class HeldReshape : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_storage_tools();
        kvtest::recorded_machine("inactive");
        for (const char *m : {"sda3", "sdb3", "sdc3"}) {
            kvtest::Answer a;
            a.args = {"--examine", std::string("/dev/") + m};
            a.out = kvtest::recorded_tool_output("inactive", std::string("mdadm-examine-") + m + ".txt");
            kvtest::answer("mdadm", a);
        }
        kvtest::MdArray md;
        md.name = "md127";
        md.minor = 127;
        md.level = "raid5";
        md.raid_disks = 3;
        md.array_state = "inactive";
        md.sync_action = "";
        md.members = {{"sda3", 0}, {"sdb3", 1}, {"sdc3", 2}};
        for (const kvtest::MdMember &m : md.members) // the recorded machine has no /sys/class/block
            kvtest::make_symlink("/sys/block/" + m.device.substr(0, 3) + "/" + m.device,
                                 "/sys/class/block/" + m.device);
        kvtest::add_md(md);
        kvtest::clear_calls();
    }
    const std::string md_dir = "/sys/devices/virtual/block/md127/md/";
};

TEST_F(HeldReshape, ArrayIsAssembledWithItsBackupFile) {
    std::string out;
    // Without the backup file nothing says a reshape waits: the array is only inactive.
    EXPECT_EQ(kvutil("pool wait volx-0", &out), 0);
    EXPECT_EQ(out, "volx-0: idle\n");

    kvtest::write_file("/var/backups/volx-0_backupfile", "critical section");
    kvtest::clear_calls();
    EXPECT_EQ(kvutil("pool wait volx-0", &out), 1);
    EXPECT_EQ(out, "volx-0: the reshape of md127 waits for its backup file /var/backups/volx-0_backupfile; "
                   "kvutil pool wait --start volx-0 assembles the array with it\n");
    for (const kvtest::Call &c : kvtest::calls())
        EXPECT_EQ(c.argv.at(1), "--examine") << "waiting changes nothing";

    kvtest::Answer assemble;
    assemble.args = {"-A", "/dev/md127"};
    assemble.writes = {{md_dir + "array_state", "active\n"}, {md_dir + "sync_action", "idle\n"}};
    kvtest::answer("mdadm", assemble);
    kvtest::clear_calls();
    EXPECT_EQ(kvutil("pool wait volx-0 --start --interval 1", &out), 0);
    EXPECT_EQ(out, "md127: resuming the reshape with its backup file /var/backups/volx-0_backupfile\n"
                   "volx-0 reshape resumed on md127 from /var/backups/volx-0_backupfile\nvolx-0: idle\n");
    std::vector<std::vector<std::string>> changes;
    for (const kvtest::Call &c : kvtest::calls())
        if (c.argv.at(1) != "--examine")
            changes.push_back(c.argv);
    EXPECT_EQ(changes, (std::vector<std::vector<std::string>>{{"mdadm", "-S", "/dev/md127"},
                                                              {"mdadm", "-A", "/dev/md127",
                                                               "--backup-file=/var/backups/volx-0_backupfile",
                                                               "/dev/sda3", "/dev/sdb3", "/dev/sdc3"}}));
}

// What counts after the assembly is whether the array runs: mdadm's status also reports on its watch over
// the reshape, and a critical section it cannot restore leaves the array stopped, which is said in mdadm's
// words.
TEST_F(HeldReshape, AssemblyIsJudgedByTheArrayRunning) {
    struct Case {
        const char *what;
        int status;
        const char *state_after, *err;
        int exit;
        const char *last_line;
    } cases[] = {
        {"running, mdadm content", 0, "active\n", "", 0, "volx-0: idle\n"},
        {"running, mdadm not content", 1, "active\n", "", 0, "volx-0: idle\n"},
        {"not restored", 1, "inactive\n", "mdadm: Failed to restore critical section for reshape, sorry.\n",
         1,
         "kvutil: pool wait: cannot assemble md127 with its backup file /var/backups/volx-0_backupfile: "
         "mdadm: "
         "Failed to restore critical section for reshape, sorry.\n"},
    };
    kvtest::write_file("/var/backups/volx-0_backupfile", "critical section");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::write_file(md_dir + "array_state", "inactive\n");
        kvtest::write_file(md_dir + "sync_action", "\n");
        kvtest::Answer assemble;
        assemble.args = {"-A", "/dev/md127"};
        assemble.err = c.err;
        assemble.status = c.status;
        assemble.writes = {{md_dir + "array_state", c.state_after}, {md_dir + "sync_action", "idle\n"}};
        kvtest::answer("mdadm", assemble);
        std::string out;
        EXPECT_EQ(kvutil("pool wait volx-0 --start --interval 1", &out), c.exit);
        const size_t last = out.rfind('\n', out.size() - 2);
        EXPECT_EQ(out.substr(last == std::string::npos ? 0 : last + 1), c.last_line) << out;
    }
}

// A cut before the reshape moved its first stripe leaves a backup file mdadm made but never wrote, and mdadm
// refuses it. Only when every member records the reshape at sector 0 and the file holds no backup is the
// array assembled telling mdadm the file is empty (--invalid-backup): nothing can be lost then.
TEST_F(HeldReshape, EmptyBackupIsSetAsideOnlyWhenNothingMoved) {
    struct Case {
        const char *what, *backup, *reshape_line;
        bool set_aside;
    } cases[] = {
        {"nothing moved", "", "  Reshape pos'n : 0\n", true},
        {"stripes moved", "", "  Reshape pos'n : 2048 (1.00 MiB 1.05 MB)\n", false},
        {"a backup in the file", "....md_backup_data-2....", "  Reshape pos'n : 0\n", false},
        {"no reshape recorded", "", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::write_file("/var/backups/volx-0_backupfile",
                           std::string(c.backup, std::strlen(c.backup)) + std::string(4096, '\0'));
        kvtest::write_file(md_dir + "array_state", "inactive\n");
        for (const char *m : {"sda3", "sdb3", "sdc3"}) {
            kvtest::Answer a;
            a.args = {"--examine", std::string("/dev/") + m};
            a.out = kvtest::recorded_tool_output("inactive", std::string("mdadm-examine-") + m + ".txt") +
                    c.reshape_line;
            kvtest::answer("mdadm", a);
        }
        kvtest::Answer refused;
        refused.args = {"-A", "/dev/md127"};
        refused.err = "mdadm: Failed to restore critical section for reshape, sorry.\n";
        refused.status = 1;
        kvtest::answer("mdadm", refused);
        kvtest::Answer empty;
        empty.args = {"-A", "/dev/md127", "--backup-file=/var/backups/volx-0_backupfile", "--invalid-backup"};
        empty.writes = {{md_dir + "array_state", "active\n"}, {md_dir + "sync_action", "idle\n"}};
        kvtest::answer("mdadm", empty);
        kvtest::clear_calls();
        std::string out;
        EXPECT_EQ(kvutil("pool wait volx-0 --start --interval 1", &out), c.set_aside ? 0 : 1) << out;
        EXPECT_EQ(out.find("its backup file holds none: the file is set aside") != std::string::npos,
                  c.set_aside)
            << out;
        bool invalid_backup = false;
        for (const kvtest::Call &call : kvtest::calls())
            for (const std::string &arg : call.argv)
                invalid_backup = invalid_backup || arg == "--invalid-backup";
        EXPECT_EQ(invalid_backup, c.set_aside);
    }
}

} // namespace

// What the library logs reaches the terminal only with -v; the outcome and kvutil's own lines are the same
// either way, and the system log has the library's messages either way.
TEST_F(StorageCommands, TheLibraryLogOnlyWithVerbose) {
    kvtest::fake_tool("/usr/bin/spindown_schedule");
    std::string quiet, verbose;
    EXPECT_EQ(kvutil("pool create vol2 1 sdc sdd 2>&1", &quiet), 1);
    EXPECT_EQ(quiet, "kvutil: pool create vol2: failed: Inappropriate ioctl for device\n");
    EXPECT_EQ(kvutil("pool create vol2 1 sdc sdd -v 2>&1", &verbose), 1);
    // The commands run before the plan is logged (spin-down, swap) come first.
    EXPECT_EQ(verbose.rfind("kvutil: log: ran: /usr/bin/spindown_schedule 0 (exit status 0)\n", 0), 0u)
        << verbose;
    EXPECT_NE(verbose.find("\nkvutil: log: Creating pool: vol2\n"), std::string::npos) << verbose;
    // A spool shows its script line by line, then how it ended.
    EXPECT_NE(verbose.find(": /sbin/sgdisk -g -e -a 1 -n 1:64:8388671 -t1:fd00 /dev/sdc\nkvutil: log: ran: "
                           "/run/add_partition."),
              std::string::npos)
        << verbose;
    EXPECT_NE(verbose.find("kvutil: log: add_partition: Inappropriate ioctl for device [25]\n"),
              std::string::npos)
        << verbose;
    EXPECT_NE(verbose.find("\nkvutil: pool create vol2: failed: Inappropriate ioctl for device\n"),
              std::string::npos)
        << verbose;
    EXPECT_TRUE(kvtest::syslog_has(LOG_NOTICE, "add_partition: Inappropriate ioctl for device [25]"));
}

// A tool the library runs without taking its output (etherwake sending a magic packet) says what it says
// on the terminal only with -v.
TEST(KvutilVerbose, ToolOutputOnlyWithVerbose) {
    kvtest::fake_tool("/usr/sbin/etherwake");
    kvtest::answer("etherwake", {{}, "etherwake: said on stdout\n", "etherwake: said on stderr\n", 0, {}});
    kvtest::make_dirs("/sys/class/net/eth0");
    std::string quiet, verbose;
    ASSERT_EQ(kvutil("net wake 02:4b:56:00:00:10 2>&1", &quiet), 0) << quiet;
    ASSERT_EQ(kvtest::calls().size(), 1u);
    EXPECT_EQ(kvtest::calls()[0].tool, "etherwake");
    EXPECT_EQ(quiet, "");
    ASSERT_EQ(kvutil("-v net wake 02:4b:56:00:00:10 2>&1", &verbose), 0) << verbose;
    EXPECT_EQ(verbose,
              "etherwake: said on stdout\netherwake: said on stderr\n"
              "kvutil: log: ran: /usr/sbin/etherwake -i eth0 -b 02:4b:56:00:00:10 (exit status 0)\n");
    EXPECT_TRUE(kvtest::syslog_has(LOG_DEBUG,
                                   "ran: /usr/sbin/etherwake -i eth0 -b 02:4b:56:00:00:10 (exit status 0)"));
}
