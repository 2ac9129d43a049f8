// SPDX-License-Identifier: LGPL-2.1-or-later
// Cost of naming the /dev/disk/internal links at boot: the device manager's rule runs `kvutil internal-link
// sdX` once for every disk, so a 60-bay machine starts kvutil 60 times before its storage can be scanned.
// Each call is timed (started with posix_spawn, its output read through a pipe as udev reads it, waited for)
// beside starting a C program that does nothing, the cheapest program a rule could run.  One call of each is
// also traced, to count the files it opens and the processes it starts.
//
// The machine is laid down in the test sandbox: the 60 SAS disks of the main unit of the 60-bay model behind
// its expander, each in its enclosure slot, with the inquiry strings and unit serial number page in sysfs.
// Every round starts as a boot does, without the cached system type, so the first call of a round detects it
// from the boot loader's file and the others find it cached.
//
// Usage: udev_bench [rounds]   (default 10 rounds of 60 calls of each program)
//        udev_bench --run COMMAND [ARGS...]   (runs COMMAND on the laid-down machine, to profile a call)
#include "bench.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr int bays = 60;

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "udev_bench: %s\n", what.c_str());
    std::exit(1);
}

std::string sd_name(int i) {
    std::string s = "sd";
    if (i >= 26)
        s += static_cast<char>('a' + i / 26 - 1);
    return s + static_cast<char>('a' + i % 26);
}

std::string serial_of(int bay) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "KV00%04dX", bay * 37 + 1000);
    return serial;
}

// The main unit of the 60-bay model: SAS disks on host 0 behind one expander, enclosure slots counted from 1.
void lay_down() {
    kvtest::write_file("/proc/sys/dev/boot/info", "vendor:Kavari\nsku:T37\nsystem_rev:1\n");
    kvtest::write_file("/proc/cmdline", "BOOT_IMAGE=/boot/vmlinuz root=/dev/md0 ro quiet\n");
    const std::string expander = "pci0000:00/0000:00:03.0/0000:02:00.0/host0/port-0:0/expander-0:0/";
    for (int bay = 0; bay < bays; ++bay) {
        std::string t = std::to_string(bay);
        kvtest::Disk d;
        d.name = sd_name(bay);
        d.device_path =
            expander + "port-0:0:" + t + "/end_device-0:0:" + t + "/target0:0:" + t + "/0:0:" + t + ":0";
        d.size = 31251759104;
        d.major = bay < 16 ? 8 : 65 + static_cast<unsigned>((bay - 16) / 16);
        d.minor = static_cast<unsigned>(bay % 16) * 16;
        d.model = "KV16000 SAS HDD";
        d.rev = "SN04";
        d.physical_block = 4096;
        kvtest::add_disk(d);
        std::string serial = serial_of(bay);
        std::string page = std::string("\0\x80\0", 3) + static_cast<char>(serial.size()) + serial;
        kvtest::write_file("/sys/block/" + d.name + "/device/vpd_pg80", page);

        int slot = bay + 1;
        char component[16];
        std::snprintf(component, sizeof component, "Slot %02d", slot);
        std::string enclosure = "/sys/devices/" + expander +
                                "port-0:0:62/end_device-0:0:62/target0:0:62/0:0:62:0/"
                                "enclosure/0:0:62:0/" +
                                component;
        kvtest::write_file(enclosure + "/slot", std::to_string(slot) + "\n");
        kvtest::make_symlink(enclosure, "/sys/devices/" + d.device_path + "/enclosure_device:" + component);
    }
    if (testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed())
        fail("the machine could not be laid down");
}

// One run of PROGRAM with ARGS, its output read through a pipe until it ends.  Microseconds; the output goes
// to *out.
double time_call(const char *program, std::vector<std::string> args, std::string *out) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        fail("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    auto t0 = bench::Clock::now();
    pid_t pid;
    int rc = posix_spawn(&pid, program, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipe_fds[1]);
    if (rc != 0)
        fail(std::string("cannot start ") + program);
    out->clear();
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
        out->append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    double us = bench::us_since(t0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        fail(std::string(program) + " " + args.back() + " failed");
    return us;
}

// ---------------------------------------------------------------------------------------------------------------
// Tracing one call

struct Trace {
    std::set<std::string> files;     // opened successfully, other than the loader's
    std::set<std::string> libraries; // shared libraries and the loader's cache
    int failed_opens = 0;            // paths looked for and not there
    int processes = 0;               // forks, vforks and clones of the program
    int execs = 0;                   // programs executed after the first
};

bool loader_file(const std::string &path) {
    return path == "/etc/ld.so.cache" || path.ends_with(".so") || path.find(".so.") != std::string::npos;
}

std::string peek_string(pid_t pid, unsigned long long at) {
    std::string s;
    for (;;) {
        errno = 0;
        long word = ::ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void *>(at + s.size()), nullptr);
        if (errno != 0)
            return s;
        const char *bytes = reinterpret_cast<const char *>(&word);
        for (size_t i = 0; i < sizeof word; ++i) {
            if (bytes[i] == '\0' || s.size() >= 4096)
                return s;
            s += bytes[i];
        }
    }
}

// Runs ARGS under ptrace, following every process it starts, and records its opens.
Trace trace_call(const char *program, std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = ::fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::raise(SIGSTOP);
        ::execv(program, argv.data());
        ::_exit(127);
    }
    int st = 0;
    if (::waitpid(child, &st, 0) != child || !WIFSTOPPED(st))
        fail("the traced program did not stop");
    long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                   PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL;
    if (::ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void *>(options)) != 0)
        fail(std::string("ptrace: ") + std::strerror(errno));
    ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);

    Trace t;
    std::set<pid_t> live = {child};
    std::set<pid_t> started; // new processes whose first stop is still to come
    std::vector<std::pair<pid_t, std::string>> opening;
    int exit_status = -1;
    bool exec_seen = false;
    while (!live.empty()) {
        pid_t p = ::waitpid(-1, &st, __WALL);
        if (p < 0)
            break;
        if (WIFEXITED(st) || WIFSIGNALED(st)) {
            live.erase(p);
            if (p == child)
                exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            continue;
        }
        if (!WIFSTOPPED(st))
            continue;
        live.insert(p);
        int sig = WSTOPSIG(st), event = st >> 16, deliver = 0;
        if (sig == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            ::ptrace(PTRACE_GET_SYSCALL_INFO, p, reinterpret_cast<void *>(sizeof info), &info);
            auto pending =
                std::find_if(opening.begin(), opening.end(), [p](auto &o) { return o.first == p; });
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                long nr = static_cast<long>(info.entry.nr);
                unsigned long long path = 0;
#ifdef SYS_open
                if (nr == SYS_open)
                    path = info.entry.args[0];
#endif
                if (nr == SYS_openat || nr == SYS_openat2)
                    path = info.entry.args[1];
                if (path)
                    opening.emplace_back(p, peek_string(p, path));
            } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && pending != opening.end()) {
                if (info.exit.is_error)
                    ++t.failed_opens;
                else
                    (loader_file(pending->second) ? t.libraries : t.files).insert(pending->second);
                opening.erase(pending);
            }
        } else if (sig == SIGTRAP && event != 0) {
            if (event == PTRACE_EVENT_EXEC) {
                t.execs += exec_seen;
                exec_seen = true;
            } else if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK ||
                       event == PTRACE_EVENT_CLONE) {
                unsigned long pid = 0;
                ::ptrace(PTRACE_GETEVENTMSG, p, nullptr, &pid);
                live.insert(static_cast<pid_t>(pid));
                started.insert(static_cast<pid_t>(pid));
                ++t.processes;
            }
        } else if (sig == SIGSTOP && started.erase(p)) {
            // The first stop of a process that was just started.
        } else {
            deliver = sig;
        }
        ::ptrace(PTRACE_SYSCALL, p, nullptr, reinterpret_cast<void *>(static_cast<long>(deliver)));
    }
    if (exit_status != 0)
        fail(std::string("the traced ") + program + " exited with " + std::to_string(exit_status));
    return t;
}

void show_trace(const char *what, const Trace &t) {
    std::printf("  %-28s %zu files opened, %zu shared libraries (with the loader's cache), %d paths looked "
                "for and missing, %d processes started, %d programs executed\n",
                what, t.files.size(), t.libraries.size(), t.failed_opens, t.processes, t.execs);
    for (const std::string &f : t.files)
        std::printf("      %s\n", f.c_str());
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 2 && std::strcmp(argv[1], "--run") == 0) {
        kvtest::enter_sandbox();
        lay_down();
        ::execvp(argv[2], argv + 2);
        fail(std::string("cannot run ") + argv[2] + ": " + std::strerror(errno));
    }
    int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    if (rounds <= 0)
        rounds = 10;
    std::string empty = std::string(kvtest::build_dir) + "/bench/empty_program";
    if (::access(empty.c_str(), X_OK) != 0)
        fail("no " + empty);
    kvtest::enter_sandbox();
    lay_down();

    const char *kvutil = kvtest::kvutil_program;
    std::string out;
    // The names the rule gets: chassis 0, the bay, the inquiry model and firmware, the unit serial number.
    for (int bay = 0; bay < bays; ++bay) {
        time_call(kvutil, {"kvutil", "internal-link", sd_name(bay)}, &out);
        std::string want = "0:" + std::to_string(bay) + ":KV16000_SAS_HDD:" + serial_of(bay) + ":SN04:";
        if (out.compare(0, want.size(), want) != 0)
            fail("kvutil internal-link " + sd_name(bay) + " printed '" + out + "', not '" + want + "...'");
    }

    std::vector<double> first, rest, anchor;
    for (int r = 0; r < rounds; ++r) {
        kvtest::remove_path("/run/.systype");
        for (int bay = 0; bay < bays; ++bay) {
            double us = time_call(kvutil, {"kvutil", "internal-link", sd_name(bay)}, &out);
            (bay == 0 ? first : rest).push_back(us);
            anchor.push_back(time_call(empty.c_str(), {"empty_program"}, &out));
        }
    }
    if (!kvtest::path_exists("/run/.systype"))
        fail("the system type was not cached");

    kvtest::remove_path("/run/.systype");
    Trace boot = trace_call(kvutil, {"kvutil", "internal-link", "sda"});
    Trace cached = trace_call(kvutil, {"kvutil", "internal-link", "sdbh"});
    Trace none = trace_call(empty.c_str(), {"empty_program"});

    double k = bench::median(rest), e = bench::median(anchor);
    std::printf(
        "60-bay machine (T37, 60 SAS disks in enclosure slots) in the sandbox; %d rounds of %d calls\n",
        rounds, bays);
    std::printf(
        "  kvutil internal-link, first call of a boot %9.1f us   (median of %zu; the system type detected)\n",
        bench::median(first), first.size());
    std::printf(
        "  kvutil internal-link                       %9.1f us   (min %.1f, max %.1f; median of %zu)\n", k,
        bench::min(rest), bench::max(rest), rest.size());
    std::printf(
        "  empty C program                            %9.1f us   (min %.1f, max %.1f; median of %zu)\n", e,
        bench::min(anchor), bench::max(anchor), anchor.size());
    show_trace("internal-link at boot:", boot);
    show_trace("internal-link, type cached:", cached);
    show_trace("empty C program:", none);
    bench::ratio("kvutil internal-link per call", "empty C program", k / e, "<= 1.3");
    return 0;
}
