// SPDX-License-Identifier: LGPL-2.1-or-later
// The machine sandbox every test process runs in, and the helpers tests use to furnish it.
//
// Before any test runs, the kvtest main() moves the process into a throwaway machine: private mount, network,
// UTS and IPC namespaces (plus a user namespace when not started as root), an overlay of the host root whose
// writes land on a tmpfs, tmpfs at /proc /sys /dev /run /tmp, the source and build trees bound at their own
// paths, the harmless character devices bound in, a datagram socket at /dev/log whose lines the test can read
// back, and pivot_root into it. /proc and /sys are EMPTY: a test writes the files the library reads. A real
// procfs of the sandbox stays reachable at /run/kvtest/proc.
//
// Test suites whose name starts with "Host" are not sandboxed: a process runs them on the host when its gtest
// filter selects only such suites (ctest does, one test per process); otherwise they are filtered out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#ifndef KVTEST_SOURCE_DIR
#error "KVTEST_SOURCE_DIR must be defined by the build"
#endif

namespace kvtest {

// Absolute paths of the trees and of the helper programs, fixed at build time.
inline constexpr const char *source_dir = KVTEST_SOURCE_DIR;
inline constexpr const char *build_dir = KVTEST_BUILD_DIR;
inline constexpr const char *fake_tool_program = KVTEST_FAKE_TOOL;
inline constexpr const char *kvutil_program = KVTEST_KVUTIL;
inline constexpr const char *sandbox_program = KVTEST_SANDBOX;

// Where the sandbox keeps its own state (journal, answers, real procfs); tests leave it alone.
inline constexpr const char *state_dir = "/run/kvtest";

// ---------------------------------------------------------------------------------------------------------------
// Entering the sandbox

// Moves the calling (single-threaded) process into a fresh sandbox and starts the syslog capture. Standard
// input becomes /dev/null unless KEEP_STDIN. On any failure prints the step and errno to stderr and exits
// with status 1: nothing may run half-isolated. Does nothing when already in a sandbox.
void enter_sandbox(bool keep_stdin = false);

// True once this process (or an ancestor) has entered the sandbox.
bool in_sandbox();
// In a build with AddressSanitizer: gives the leak check that runs at exit the real procfs it needs. The
// test's files under /proc are gone afterwards, so this is the last thing a test process does.
void leak_check_at_exit();

// ---------------------------------------------------------------------------------------------------------------
// Files. Failures are test failures (ADD_FAILURE) naming the path and errno.

void write_file(const std::string &path, std::string_view text, mode_t mode = 0644); // creates parent dirs
std::string read_file(const std::string &path);                   // fails the test if missing; "" then
std::optional<std::string> read_file_if(const std::string &path); // nullopt if it cannot be read
void make_dirs(const std::string &path, mode_t mode = 0755);
void make_symlink(const std::string &target, const std::string &link); // creates parents, replaces
bool path_exists(const std::string &path);                             // lstat
void remove_path(const std::string &path);                             // recursive, missing is fine
std::string read_link(const std::string &path);                        // "" if not a symlink

// Runs /bin/sh -c COMMAND with stdin from /dev/null; returns the wait status decoded (exit status, or
// 128+signal) and, when out is given, stdout and stderr together.
int run_shell(const std::string &command, std::string *out = nullptr);

// ---------------------------------------------------------------------------------------------------------------
// Syslog capture at /dev/log

struct LogLine {
    int level;    // LOG_ERR ...
    int facility; // LOG_USER ... (already shifted, as the LOG_* facility constants are)
    std::string ident;
    pid_t pid; // 0 without LOG_PID
    std::string text;
};

// Everything received so far, in order; includes every line sent before the call.
std::vector<LogLine> syslog_lines();
void syslog_clear();
bool syslog_has(int level, std::string_view text_substring);

// Parses one datagram in glibc's format "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT" or "<PRI>... IDENT: TEXT".
// Returns nullopt when it is not in that shape.
std::optional<LogLine> parse_syslog_datagram(std::string_view datagram);

// ---------------------------------------------------------------------------------------------------------------
// Fake tools

// Puts the multi-call fake program at PATH (e.g. "/usr/sbin/mdadm"; /sbin and /bin are links to /usr/...).
void fake_tool(const std::string &path);

struct Answer {
    std::vector<std::string> args; // match: the call's argv[1..] must start with these
    std::string out, err;
    int status = 0; // exit status; -N ends the fake by signal N instead
    std::vector<std::pair<std::string, std::string>> writes; // files the fake writes (path, content)
};

// Scripts an answer for calls of the tool named TOOL_BASENAME. Later answers take precedence; no match → exit
// 0, no output.
void answer(const std::string &tool_basename, const Answer &a);

struct Call {
    std::string tool;
    std::vector<std::string> argv; // argv[0] is the basename
    std::string input;             // the whole of stdin ("" for /dev/null or a terminal)
};

std::vector<Call> calls(); // in the order the calls started
void clear_calls();

// ---------------------------------------------------------------------------------------------------------------
// Loop devices (root only)

// True when loop devices can be attached here; otherwise WHY (if given) says why not.
bool can_use_loop(std::string *why = nullptr);
// Attaches IMAGE to a free loop device, creates its node in the sandbox /dev and returns "/dev/loopN"
// (detached when the process exits). Fails the test and returns "" when that is impossible.
std::string attach_loop(const std::string &image);
// True when FD is the descriptor attach_loop keeps open for a loop device until the process exits.
bool is_attached_loop(int fd);

// How attach_loop_with sets the device up: its logical sector size in bytes (0 keeps 512) and whether the
// kernel keeps a partition table for it (partition scanning; the partition ioctl needs it).
struct LoopOptions {
    unsigned block_size = 0;
    bool partscan = false;
};
std::string attach_loop_with(const std::string &image, const LoopOptions &options);

// ---------------------------------------------------------------------------------------------------------------
// Fixture builders: a kernel's sysfs, /proc and /dev shapes at their real absolute paths.

struct Partition {
    int number;
    uint64_t start, size; // in 512-byte sectors
    std::vector<std::string> holders;
};

struct Disk {
    std::string name;
    std::string
        device_path; // under /sys/devices, e.g. "pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0"
    uint64_t size;   // in 512-byte sectors
    unsigned major = 8, minor = 0;
    bool rotational = true;
    bool removable = false;
    std::string vendor = "ATA", model, rev;
    unsigned logical_block = 512, physical_block = 512;
    std::vector<Partition> partitions;
    std::vector<std::string> holders;
};

// /sys/block/NAME -> ../devices/<device_path>/block/NAME with size, dev, stat, removable, ro, queue/*,
// device/*, holders/, partitions NAME1.. (NAMEp1.. when NAME ends in a digit), /sys/class/block links,
// /dev/NAME* files and a line per device in /proc/partitions.
void add_disk(const Disk &disk);

// The name of partition NUMBER of disk DISK: "sda1", "nvme0n1p1".
std::string partition_name(const std::string &disk, int number);

struct MdMember {
    std::string device; // "sda1"
    int slot;           // -1 for a spare: slot "none"
    std::string state = "in_sync";
};

struct MdArray {
    std::string name = "md0";
    unsigned minor = 0;
    uint64_t size = 0; // in 512-byte sectors
    std::string level = "raid1";
    int raid_disks = 2;
    std::string array_state = "clean";
    std::string metadata_version = "1.2";
    std::string sync_action = "idle";
    std::string uuid;
    std::vector<MdMember> members;
    std::map<std::string, std::string> attrs; // more md/<attr> files, or replacements
};

// /sys/block/mdN -> ../devices/virtual/block/mdN with md/* attributes, md/dev-X/{slot,state,block}, slaves/X
// and the holders link on each member (which must already exist), /dev/mdN and a /proc/partitions line.
void add_md(const MdArray &md);

struct DmDevice {
    std::string name = "dm-0";
    unsigned major = 253, minor = 0;
    std::string dm_name, uuid;
    uint64_t size = 0; // in 512-byte sectors
    std::vector<std::string> slaves;
};

// /sys/block/dm-N -> ../devices/virtual/block/dm-N with dm/{name,uuid,suspended}, slaves and holders links,
// /dev/dm-N, /dev/mapper/<dm_name> and a /proc/partitions line.
void add_dm(const DmDevice &dm);

// The /dev/disk/internal link of a bay:
// "/dev/disk/internal/<chassis>:<slot>:<model>:<serial>:<firmware>:<rpm>" pointing at ../../<device>; creates
// /dev/<device> as a plain file when missing.
void add_internal_link(int chassis, int slot, const std::string &model, const std::string &serial,
                       const std::string &firmware, const std::string &rpm, const std::string &device);

// Appends a line to /proc/partitions (writing the header first when the file is new).
void add_proc_partition(unsigned major, unsigned minor, uint64_t blocks_1k, const std::string &name);

} // namespace kvtest
