// SPDX-License-Identifier: LGPL-2.1-or-later
// The machine sandbox itself: isolation from the host, the system directories, the fake tools' journal and
// answers, the syslog capture and the fixture builders.
#include "emulation.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <net/if.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

using namespace kvtest;

namespace {

// Checks the test sandbox from both sides: the host tests start its program through a shell and
// then look for leaked files, while the other tests run inside it and examine mounts, devices,
// fake tools, log capture and fixtures. Commands for the shell are built from quoted pieces, and
// run_shell brings back the exit status and the output. Inside, a test sets something up through a
// helper and reads it back the way a program would, from files, links, the call journal or the
// captured log. Exact counts and fixed paths are compared, so leftovers from another test would
// break the expectations.
std::string quote(const std::string &s) {
    std::string out = "'";
    // Nothing can be escaped within single quotes, so a quote in the text closes the string, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'. Other characters, newlines and
    // $ included, reach the shell as they are.
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Names come in whatever order readdir gives, so callers compare counts or put them in a set. A
// directory that cannot be opened yields an empty list, just as an empty one does.
std::vector<std::string> list_dir(const std::string &path) {
    std::vector<std::string> out;
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                out.emplace_back(e->d_name);
        closedir(d);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Isolation, seen from the host

// Runs kv-sandbox (at PROGRAM) from the host with a script that writes to /etc and /, reads both back inside,
// then checks that the host got neither file. PREFIX runs the program, e.g. under setpriv.
void expect_writes_stay_inside(const std::string &program, const std::string &prefix, bool *skipped) {
    const std::string tag = "kvtest-probe-" + std::to_string(getpid());
    const std::string script = "echo x > /etc/" + tag + " && echo y > /" + tag + " && cat /etc/" + tag +
                               " /" + tag + " && test ! -e /proc/version && test -S /dev/log";
    std::string out;
    int rc = run_shell(prefix + quote(program) + " -- sh -c " + quote(script), &out);
    if (skipped && rc != 0 && out.find("user namespace") != std::string::npos) {
        *skipped = true;
        return;
    }
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("x\ny\n"), std::string::npos) << out;
    EXPECT_FALSE(path_exists("/etc/" + tag));
    EXPECT_FALSE(path_exists("/" + tag));
}

TEST(HostIsolation, WritesToRootAndEtcStayInTheSandbox) {
    ASSERT_FALSE(in_sandbox());
    ASSERT_EQ(geteuid(), 0u) << "this test expects to start as root, as CI runs";
    // Root needs no user namespace to build the sandbox, so no skip flag is passed and any failure
    // to start counts.
    expect_writes_stay_inside(sandbox_program, "", nullptr);
}

// As root the sandbox makes device nodes of its own. A script inside changes the owner and mode of every node
// the sandbox provides (and shows the change took effect there); the host's nodes keep theirs.
TEST(HostIsolation, DeviceNodesChangedInsideStayUnchangedOnTheHost) {
    ASSERT_FALSE(in_sandbox());
    ASSERT_EQ(geteuid(), 0u) << "this test expects to start as root, as CI runs";
    std::vector<std::string> nodes;
    std::vector<struct stat> before;
    for (const char *name : {"null", "zero", "full", "random", "urandom", "loop-control", "btrfs-control"}) {
        struct stat st {};
        if (stat((std::string("/dev/") + name).c_str(), &st) == 0) {
            nodes.push_back(std::string("/dev/") + name);
            before.push_back(st);
        }
    }
    ASSERT_GE(nodes.size(), 5u);
    std::string script = "set -e";
    for (const auto &node : nodes)
        script += "; chown 1234:5678 " + node + "; chmod 2751 " + node + "; stat -c '%u:%g %a %t:%T' " + node;
    std::string out;
    int rc = run_shell(quote(sandbox_program) + " -- sh -c " + quote(script), &out);
    ASSERT_EQ(rc, 0) << out;
    for (size_t i = 0; i < nodes.size(); ++i) {
        char expect[64];
        snprintf(expect, sizeof expect, "1234:5678 2751 %x:%x\n", major(before[i].st_rdev),
                 minor(before[i].st_rdev));
        EXPECT_NE(out.find(expect), std::string::npos) << nodes[i] << " inside: " << out;
        struct stat after {};
        ASSERT_EQ(stat(nodes[i].c_str(), &after), 0) << nodes[i];
        EXPECT_EQ(after.st_mode, before[i].st_mode) << nodes[i];
        EXPECT_EQ(after.st_uid, before[i].st_uid) << nodes[i];
        EXPECT_EQ(after.st_gid, before[i].st_gid) << nodes[i];
        EXPECT_EQ(after.st_rdev, before[i].st_rdev) << nodes[i];
    }
}

// Without root the sandbox lives in a user namespace. Files of the host's root there belong to an unmapped
// owner, so a write to /etc is refused; the tmpfs directories are the sandbox's own and writable.
TEST(HostIsolation, UnprivilegedSandboxKeepsTheHostUntouched) {
    KVTEST_SKIP_IF_UNTRANSLATED(user_namespace);
    ASSERT_FALSE(in_sandbox());
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    char dir_template[] = "/tmp/kvtest-nobody-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string program = dir + "/kv-sandbox";
    write_file(program, read_file(sandbox_program), 0755);

    const std::string tag = "kvtest-probe-" + std::to_string(getpid());
    const std::string script = "echo x > /" + tag + " 2>/dev/null; echo y > /etc/" + tag +
                               " 2>/dev/null; echo z > /proc/mdstat && cat /proc/mdstat && id -u";
    std::string out;
    int rc = run_shell("setpriv --reuid 65534 --regid 65534 --clear-groups " + quote(program) + " -- sh -c " +
                           quote(script),
                       &out);
    remove_path(dir);
    if (rc != 0 && out.find("user namespace") != std::string::npos)
        GTEST_SKIP() << "the kernel forbids unprivileged user namespaces here: " << out;
    EXPECT_EQ(rc, 0) << out;
    // Notes about host directories that cannot be overlaid may come first.
    EXPECT_TRUE(out.size() >= 4 && out.compare(out.size() - 4, 4, "z\n0\n") == 0) << out;
    EXPECT_FALSE(path_exists("/" + tag));
    EXPECT_FALSE(path_exists("/etc/" + tag));
}

// ---------------------------------------------------------------------------------------------------------------
// Inside the sandbox

TEST(Sandbox, SystemDirectoriesAreFreshTmpfs) {
    ASSERT_TRUE(in_sandbox());
    for (const char *dir : {"/proc", "/sys", "/dev", "/run", "/tmp"}) {
        struct statfs fs {};
        ASSERT_EQ(statfs(dir, &fs), 0) << dir;
        EXPECT_EQ(fs.f_type, TMPFS_MAGIC) << dir;
    }
    struct statfs root {};
    ASSERT_EQ(statfs("/", &root), 0);
    EXPECT_EQ(root.f_type, OVERLAYFS_SUPER_MAGIC);
    std::vector<std::string> proc = list_dir("/proc");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitized build leads a few entries of /proc/self to the real procfs.
    std::erase(proc, std::string("self"));
#endif
    EXPECT_TRUE(proc.empty());
    EXPECT_TRUE(list_dir("/sys").empty());

    // The devices a program may need, and nothing of the host's disks.
    std::set<std::string> devs;
    for (const auto &name : list_dir("/dev"))
        devs.insert(name);
    for (const char *name : {"null", "zero", "full", "urandom", "random", "log"})
        EXPECT_TRUE(devs.count(name)) << name;
    for (const auto &name : devs)
        EXPECT_NE(name.rfind("sd", 0), 0u) << name;
    char byte = 1;
    int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    EXPECT_EQ(read(zero, &byte, 1), 1);
    EXPECT_EQ(byte, 0);
    close(zero);

    // Standard input is /dev/null.
    struct stat in {};
    ASSERT_EQ(fstat(0, &in), 0);
    EXPECT_TRUE(S_ISCHR(in.st_mode));
    EXPECT_EQ(in.st_rdev, makedev(1, 3));

    // A real procfs for the sandbox's own use.
    EXPECT_TRUE(path_exists(std::string(state_dir) + "/proc/self/mountinfo"));
}

TEST(Sandbox, WritesAnywhereStayInTheOverlayAndTheSourceTreeIsReadOnly) {
    write_file("/etc/kvtest-inside", "a");
    write_file("/usr/sbin/kvtest-inside", "b", 0755);
    EXPECT_EQ(read_file("/etc/kvtest-inside"), "a");
    EXPECT_EQ(read_file("/sbin/kvtest-inside"), "b"); // /sbin is the usrmerge link
    EXPECT_EQ(read_link("/bin"), "usr/bin");

    const std::string in_source = std::string(source_dir) + "/kvtest-write-probe";
    // The file does not exist, so O_CREAT needs a write to the directory. EROFS shows that the
    // mount itself refuses it; missing permissions would give EACCES.
    int fd = open(in_source.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_LT(fd, 0);
    EXPECT_EQ(errno, EROFS);
    // An empty read-only directory would pass the write probe as well, so a known source file must
    // be visible too.
    EXPECT_TRUE(path_exists(std::string(source_dir) + "/tests/support/sandbox.hpp"));
    EXPECT_TRUE(path_exists(fake_tool_program));
}

TEST(Sandbox, NetworkHasOnlyLoopback) {
    struct if_nameindex *ifs = if_nameindex();
    ASSERT_NE(ifs, nullptr);
    std::vector<std::string> names;
    // The array ends with an entry whose index is 0. The names are copied into strings because
    // if_freenameindex releases the memory they point to.
    for (auto *i = ifs; i->if_index; ++i)
        names.emplace_back(i->if_name);
    if_freenameindex(ifs);
    EXPECT_EQ(names, std::vector<std::string>{"lo"});
}

TEST(Sandbox, LoopDeviceOverAnImage) {
    std::string why;
    // Loop devices depend on what the running kernel and its privileges allow, so their absence
    // skips the test and gives the reason.
    if (!can_use_loop(&why))
        GTEST_SKIP() << why;
    // One MiB filled with 0x5a, the letter Z, so four bytes read at offset 4096 through the device
    // must be ZZZZ.
    write_file("/tmp/image", std::string(1 << 20, '\x5a'));
    std::string loop = attach_loop("/tmp/image");
    ASSERT_FALSE(loop.empty());
    struct stat st {};
    ASSERT_EQ(stat(loop.c_str(), &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    int fd = open(loop.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char buf[4] = {};
    EXPECT_EQ(pread(fd, buf, 4, 4096), 4);
    EXPECT_EQ(std::string(buf, 4), "ZZZZ");
    // Matching bytes alone could come from another image with the same content. The file name in
    // the loop status ties the device to this one.
    struct loop_info64 info {};
    EXPECT_EQ(ioctl(fd, LOOP_GET_STATUS64, &info), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(info.lo_file_name)), "/tmp/image");
    close(fd);
}

// ---------------------------------------------------------------------------------------------------------------
// Fake tools

TEST(FakeTool, JournalKeepsArgvAndStdinByteForByte) {
    // The tool is installed in /usr/sbin and called through /sbin below, so the call also depends
    // on the link between the two.
    fake_tool("/usr/sbin/mdadm");
    fake_tool("/usr/bin/udevadm");
    // Newline, both kinds of quotes, a control byte and 0xff, which is not valid UTF-8: a journal
    // that split on lines or re-encoded text would alter this argument.
    const std::string odd_arg = std::string("two\nlines 'q' \"dq\" \x01\xff");
    const std::string input = "line one\nsay \"hi\" it's\n\x02";
    write_file("/tmp/input", input);
    // The '' at the end passes an empty argument, which must appear in the journal as a fifth
    // entry and not vanish.
    ASSERT_EQ(run_shell("/sbin/mdadm --examine /dev/sda1 " + quote(odd_arg) + " '' < /tmp/input"), 0);
    ASSERT_EQ(run_shell("udevadm settle"), 0); // stdin is /dev/null

    auto journal = calls();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].tool, "mdadm");
    // The first entry is the bare tool name although the shell called /sbin/mdadm.
    EXPECT_EQ(journal[0].argv, (std::vector<std::string>{"mdadm", "--examine", "/dev/sda1", odd_arg, ""}));
    EXPECT_EQ(journal[0].input, input);
    EXPECT_EQ(journal[1].tool, "udevadm");
    EXPECT_EQ(journal[1].argv, (std::vector<std::string>{"udevadm", "settle"}));
    EXPECT_EQ(journal[1].input, "");

    // Clearing drops the recorded calls but leaves the tools installed: the next mdadm call is
    // recorded again, as entry 0.
    clear_calls();
    EXPECT_TRUE(calls().empty());
    ASSERT_EQ(run_shell("mdadm --stop /dev/md9"), 0);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].argv[1], "--stop");
}

TEST(FakeTool, ManyConcurrentCallsAreAllJournaledWhole) {
    fake_tool("/usr/sbin/wipefs");
    // Forty calls of 100000 bytes bring about 4 MB to the journal at nearly the same time. Records
    // that mixed with each other would fail the comparison of the input.
    const std::string big(100000, 'i');
    write_file("/tmp/big", big);
    // Without wait the shell could return while calls are still running, and the journal would be
    // read too early. A plain wait returns 0 whatever the jobs returned, so the calls are judged
    // by the journal alone.
    ASSERT_EQ(run_shell("for i in $(seq 1 40); do wipefs -a /dev/x$i < /tmp/big & done; wait"), 0);
    auto journal = calls();
    ASSERT_EQ(journal.size(), 40u);
    // Background jobs finish in no fixed order, so the device names go into a set. Forty different
    // names among forty records mean that none was lost or written twice.
    std::set<std::string> devices;
    for (const auto &c : journal) {
        ASSERT_EQ(c.argv.size(), 3u);
        EXPECT_EQ(c.input, big);
        devices.insert(c.argv[2]);
    }
    EXPECT_EQ(devices.size(), 40u);
}

TEST(FakeTool, AnswersMatchByArgumentPrefixNewestFirst) {
    fake_tool("/usr/sbin/sgdisk");
    // An answer holds the leading arguments to match, standard output, standard error, the exit
    // status and files to write. Both answers here match --print /dev/sdb, and the second wins
    // because it was added later; --print /dev/sdc fits only the first.
    answer("sgdisk", {{"--print"}, "generic\n", "", 0, {}});
    answer("sgdisk",
           {{"--print", "/dev/sdb"}, "sdb table\n", "warning\n", 3, {{"/tmp/sub/written", "w\n1"}}});
    struct Case {
        std::string args, out;
        int status;
    } const cases[] = {
        {"--print /dev/sdb", "sdb table\nwarning\n", 3},
        {"--print /dev/sdc", "generic\n", 0},
        {"--print", "generic\n", 0},
        {"--zap-all /dev/sdb", "", 0}, // no answer matches: silent success
        {"", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        // Standard error is folded into the captured text, so the first case expects the table
        // followed by the warning.
        EXPECT_EQ(run_shell("sgdisk " + c.args + " 2>&1", &out), c.status);
        EXPECT_EQ(out, c.out);
    }
    // The test never creates /tmp/sub, so the directory has to come along with the answer's file.
    // The content is kept exactly, with no newline added at the end.
    EXPECT_EQ(read_file("/tmp/sub/written"), "w\n1");

    // A newer answer wins over an older one even when the older is more specific.
    answer("sgdisk", {{"--print"}, "newest\n", "", 1, {}});
    std::string out;
    EXPECT_EQ(run_shell("sgdisk --print /dev/sdb", &out), 1);
    EXPECT_EQ(out, "newest\n");
    // Answers belong to one tool name only.
    fake_tool("/usr/sbin/mdadm");
    EXPECT_EQ(run_shell("mdadm --print", &out), 0);
    // The text of the call before is gone, because run_shell replaces the string and does not
    // append to it.
    EXPECT_EQ(out, "");
}

// ---------------------------------------------------------------------------------------------------------------
// Syslog

TEST(Syslog, CapturesLevelFacilityIdentAndPid) {
    // The checks below address lines by index from 0, so earlier messages have to go first.
    syslog_clear();
    openlog("kvtest-ident", LOG_PID, LOG_LOCAL1);
    syslog(LOG_WARNING, "first %d: with colon", 1);
    closelog();

    // A child without LOG_PID that logs a lot and exits at once: nothing is lost or blocked.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        openlog("child", 0, LOG_DAEMON);
        for (int i = 0; i < 3000; ++i)
            syslog(LOG_DEBUG, "line %d", i);
        closelog();
        // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
        // otherwise print pending test output a second time.
        _exit(0);
    }
    int status = 0;
    // Once the child has ended, its last message has been sent, so the lines can be counted.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    auto lines = syslog_lines();
    ASSERT_EQ(lines.size(), 3001u);
    EXPECT_EQ(lines[0].level, LOG_WARNING);
    EXPECT_EQ(lines[0].facility, LOG_LOCAL1);
    EXPECT_EQ(lines[0].ident, "kvtest-ident");
    EXPECT_EQ(lines[0].pid, getpid());
    EXPECT_EQ(lines[0].text, "first 1: with colon");
    EXPECT_EQ(lines[3000].ident, "child");
    // Zero stands for a message that carried no process ID, as the child opened its log without
    // LOG_PID.
    EXPECT_EQ(lines[3000].pid, 0);
    EXPECT_EQ(lines[3000].facility, LOG_DAEMON);
    EXPECT_EQ(lines[3000].text, "line 2999");
    EXPECT_TRUE(syslog_has(LOG_DEBUG, "line 1234"));
    EXPECT_FALSE(syslog_has(LOG_ERR, "line 1234"));

    syslog_clear();
    EXPECT_TRUE(syslog_lines().empty());
}

TEST(Syslog, ParsesGlibcDatagrams) {
    // The number in angle brackets is the facility's value plus the level, with facilities in
    // steps of 8. So 11 is 8 + 3, user and error, and 142 is 136 + 6, local1 and info.
    struct Case {
        std::string datagram;
        bool ok;
        int level, facility;
        std::string ident;
        pid_t pid;
        std::string text;
    } const cases[] = {
        {"<11>Dec 22 20:01:02 kvutil[42]: ERROR: x [y]\n", true, LOG_ERR, LOG_USER, "kvutil", 42,
         "ERROR: x [y]\n"},
        {"<142>Jan  5 01:02:03 kv-expand: output: a;b", true, LOG_INFO, LOG_LOCAL1, "kv-expand", 0,
         "output: a;b"},
        {"<15>Jan  5 01:02:03 name[x]: t", true, LOG_DEBUG, LOG_USER, "name[x]", 0, "t"},
        {"<13>Jan  5 01:02:03 no separator", true, LOG_NOTICE, LOG_USER, "", 0, "no separator"},
        {"<30>tool[7]: no time", true, LOG_INFO, LOG_DAEMON, "tool", 7, "no time"},
        {"no priority", false, 0, 0, "", 0, ""},
        {"<x>Jan  5 01:02:03 a: b", false, 0, 0, "", 0, ""},
    };
    // Only the first colon and space end the identity, so output: a;b stays whole. Brackets
    // without a number belong to the name, as in name[x]; with no separator the identity is empty
    // and everything after the time is text. The time itself may be absent.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.datagram);
        auto line = parse_syslog_datagram(c.datagram);
        ASSERT_EQ(line.has_value(), c.ok);
        if (!line)
            continue;
        EXPECT_EQ(line->level, c.level);
        EXPECT_EQ(line->facility, c.facility);
        EXPECT_EQ(line->ident, c.ident);
        EXPECT_EQ(line->pid, c.pid);
        EXPECT_EQ(line->text, c.text);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Fixture builders

TEST(Fixtures, DisksArraysAndLinksHaveTheKernelsShape) {
    const std::string path = "pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0";
    // Disk and partition sizes and starts are in 512-byte sectors, whatever the physical block
    // size: 16777216 sectors are 8 GiB. Each partition gives its number, start and size.
    add_disk({"sda",
              path,
              16777216,
              8,
              0,
              true,
              false,
              "ATA",
              "KAVARI DISK",
              "1.0",
              512,
              4096,
              {{1, 64, 8388608, {}}, {2, 8388672, 1048576, {}}},
              {}});
    add_disk({"sdb",
              "pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0",
              16777216,
              8,
              16,
              false,
              false,
              "ATA",
              "KAVARI DISK",
              "1.0",
              512,
              512,
              {{1, 64, 8388608, {}}},
              {}});
    // A disk name that ends in a digit takes a p before the partition number, so partition 1
    // becomes nvme0n1p1.
    add_disk({"nvme0n1",
              "pci0000:00/0000:00:04.0/nvme/nvme0",
              2000000,
              259,
              0,
              false,
              false,
              "",
              "N",
              "",
              512,
              512,
              {{1, 2048, 4096, {}}},
              {}});
    // Name, device number and level are left unset, so the checks for md0, 9:0 and raid1 below
    // rely on the defaults of MdArray.
    MdArray md;
    md.size = 8384512;
    md.raid_disks = 2;
    md.members = {{"sda1", 0}, {"sdb1", 1, "faulty"}};
    md.attrs["degraded"] = "1";
    // The stack is built from the bottom up, partitions first, then md0 on them and dm-0 on md0.
    // /proc/partitions lists the devices in this same order.
    add_md(md);
    add_dm({"dm-0", 253, 0, "pool-0", "CRYPT-LUKS2-abc-pool-0", 8380000, {"md0"}});
    add_internal_link(0, 1, "KAVARI DISK", "SER1", "1.0", "7200", "sda");

    const std::string dev_dir = "../devices/" + path + "/block/sda";
    EXPECT_EQ(read_link("/sys/block/sda"), dev_dir);
    EXPECT_EQ(read_file("/sys/block/sda/size"), "16777216\n");
    EXPECT_EQ(read_file("/sys/block/sda/dev"), "8:0\n");
    EXPECT_EQ(read_file("/sys/block/sda/queue/physical_block_size"), "4096\n");
    EXPECT_EQ(read_file("/sys/block/sda/queue/rotational"), "1\n");
    EXPECT_EQ(read_file("/sys/block/sdb/queue/rotational"), "0\n");
    EXPECT_EQ(read_file("/sys/block/sda/device/vendor"), "ATA\n");
    EXPECT_EQ(read_file("/sys/block/sda/device/model"), "KAVARI DISK\n");
    EXPECT_EQ(read_file("/sys/block/sda/sda2/start"), "8388672\n");
    EXPECT_EQ(read_file("/sys/block/sda/sda2/dev"), "8:2\n");
    EXPECT_EQ(read_file("/sys/block/sda/sda2/partition"), "2\n");
    // The partition's minor number is the disk's plus the partition number: 16 + 1 = 17.
    EXPECT_EQ(read_file("/sys/block/sdb/sdb1/dev"), "8:17\n");
    EXPECT_EQ(read_file("/sys/class/block/sda1/size"), "8388608\n");
    EXPECT_EQ(read_file("/sys/dev/block/8:17/partition"), "1\n");
    EXPECT_EQ(read_file("/sys/block/nvme0n1/nvme0n1p1/start"), "2048\n");
    EXPECT_EQ(partition_name("nvme0n1", 3), "nvme0n1p3");
    EXPECT_EQ(partition_name("sdc", 3), "sdc3");
    // The libata port directory a port-multiplier lookup reads, through the cut link text.
    EXPECT_EQ(read_file("/sys/block/../devices/pci0000:00/0000:00:1f.2/ata2/ata_port/ata2/nr_pmp_links"),
              "0\n");

    // Stacking: holders and slaves both ways, member directories with their block link.
    EXPECT_EQ(read_link("/sys/block/sda/sda1/holders/md0"),
              "../../../../../../../../../../virtual/block/md0");
    // The link text above climbs ten levels, from holders past sda1, sda, block and the six parts
    // of the PCI path up to /sys/devices, and descends into virtual from there. Reading dev
    // through it proves that the count is right.
    EXPECT_EQ(read_file("/sys/block/sda/sda1/holders/md0/dev"), "9:0\n");
    EXPECT_TRUE(list_dir("/sys/block/sda/sda2/holders").empty());
    EXPECT_EQ(read_file("/sys/block/md0/slaves/sdb1/size"), "8388608\n");
    EXPECT_EQ(read_file("/sys/block/md0/md/dev-sda1/slot"), "0\n");
    EXPECT_EQ(read_file("/sys/block/md0/md/dev-sdb1/state"), "faulty\n");
    EXPECT_EQ(read_file("/sys/block/md0/md/dev-sdb1/block/partition"), "1\n");
    EXPECT_EQ(read_file("/sys/block/md0/md/level"), "raid1\n");
    EXPECT_EQ(read_file("/sys/block/md0/md/degraded"), "1\n");
    EXPECT_EQ(read_file("/sys/block/md0/md/raid_disks"), "2\n");
    EXPECT_EQ(read_file("/sys/block/md0/holders/dm-0/dm/uuid"), "CRYPT-LUKS2-abc-pool-0\n");
    EXPECT_EQ(read_file("/sys/block/dm-0/slaves/md0/dev"), "9:0\n");
    EXPECT_EQ(read_link("/dev/mapper/pool-0"), "../dm-0");
    EXPECT_TRUE(path_exists("/dev/md0"));

    // The link's name joins the first six arguments of add_internal_link with colons and keeps the
    // space in the model. Two levels up from /dev/disk/internal is /dev.
    EXPECT_EQ(read_link("/dev/disk/internal/0:1:KAVARI DISK:SER1:1.0:7200"), "../../sda");
    EXPECT_TRUE(path_exists("/dev/sda"));

    // This table counts in KiB, half the number of sectors: sda2 has 1048576 sectors and shows
    // 524288, md0 has 8384512 and shows 4192256.
    EXPECT_EQ(read_file("/proc/partitions"), "major minor  #blocks  name\n\n"
                                             "   8        0    8388608 sda\n"
                                             "   8        1    4194304 sda1\n"
                                             "   8        2     524288 sda2\n"
                                             "   8       16    8388608 sdb\n"
                                             "   8       17    4194304 sdb1\n"
                                             " 259        0    1000000 nvme0n1\n"
                                             " 259        1       2048 nvme0n1p1\n"
                                             "   9        0    4192256 md0\n"
                                             " 253        0    4190000 dm-0\n");
}

TEST(Fixtures, ApplianceFixtureLaysDownAKvmMachine) {
    std::string out;
    // The program is started from within a sandbox here. What it lays down outlives the command it
    // runs, as the reads below show.
    ASSERT_EQ(run_shell(quote(sandbox_program) + " --fixture kvm-4bay -- cat /proc/cmdline", &out), 0) << out;
    EXPECT_NE(out.find("systype=KVM"), std::string::npos) << out;
    for (const char *disk : {"sda", "sdb", "sdc", "sdd"}) {
        SCOPED_TRACE(disk);
        const std::string d = disk;
        EXPECT_EQ(read_file("/sys/block/" + d + "/size"), "16777216\n");
        EXPECT_EQ(read_file("/sys/block/" + d + "/" + d + "1/start"), "64\n");
        EXPECT_EQ(read_file("/sys/block/" + d + "/" + d + "2/start"), "8388672\n");
        // The start of partition 3 less that of partition 2, 9437248 - 8388672, leaves 1048576
        // sectors or 512 MiB for the second one.
        EXPECT_EQ(read_file("/sys/block/" + d + "/" + d + "3/start"), "9437248\n");
        EXPECT_EQ(read_file("/sys/block/" + d + "/" + d + "1/holders/md0/dev"), "9:0\n");
        EXPECT_EQ(read_file("/sys/block/" + d + "/" + d + "2/holders/md1/dev"), "9:1\n");
        EXPECT_EQ(read_file("/sys/block/md0/md/dev-" + d + "1/state"), "in_sync\n");
    }
    EXPECT_EQ(list_dir("/dev/disk/internal").size(), 4u);
    EXPECT_EQ(read_file("/sys/block/md1/md/raid_disks"), "4\n");
    EXPECT_TRUE(path_exists("/var/kavarid"));
    EXPECT_TRUE(path_exists("/run/kavarid"));
    EXPECT_EQ(read_file("/etc/hostname"), "kvm-4bay\n");
}

} // namespace
