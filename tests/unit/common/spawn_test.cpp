// SPDX-License-Identifier: LGPL-2.1-or-later
// The process starter under every program run: standard streams taken from descriptors 0 to 2 in any order,
// the signal mask the program starts with, and the exit status of a program that cannot be executed.
#include "common/spawn.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Moves FD to exactly TARGET, close-on-exec, as pipe2 hands out the lowest free numbers.
void place(kv::Fd &fd, int target) {
    ASSERT_EQ(dup3(fd.get(), target, O_CLOEXEC), target);
    fd.reset(target);
}

std::string read_all(int fd) {
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

// A caller whose own 0 and 1 are the pipes (closed standard streams, then pipes made): the child's input
// comes from what sits at 1 and its output goes to what sits at 0, so each source is overwritten by the
// other's dup.
TEST(Spawn, StandardStreamsFromSwappedLowDescriptors) {
    int saved0 = fcntl(0, F_DUPFD_CLOEXEC, 10), saved1 = fcntl(1, F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(saved0, 0);
    ASSERT_GE(saved1, 0);
    kv::Pipe in, out;
    ASSERT_TRUE(kv::make_pipe(in));
    ASSERT_TRUE(kv::make_pipe(out));
    place(in.rd, 1);
    place(out.wr, 0);
    char cat[] = "cat";
    char *argv[] = {cat, nullptr};
    kv::SpawnSpec spec;
    spec.path_or_name = "/bin/cat";
    spec.argv = argv;
    spec.fd0 = 1;
    spec.fd1 = 0;
    pid_t pid = kv::spawn(spec, nullptr);
    in.rd.release(); // fd 1 and 0 get the test's own streams back below
    out.wr.release();
    dup3(saved0, 0, 0);
    dup3(saved1, 1, 0);
    close(saved0);
    close(saved1);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(write(in.wr.get(), "swapped", 7), 7);
    in.wr.reset();
    EXPECT_EQ(read_all(out.rd.get()), "swapped");
    EXPECT_EQ(kv::wait_child(pid), 0);
}

// A close-on-exec descriptor that already sits at its slot must stay open across exec.
TEST(Spawn, StreamAlreadyInItsSlot) {
    int saved2 = fcntl(2, F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(saved2, 0);
    kv::Pipe err;
    ASSERT_TRUE(kv::make_pipe(err));
    place(err.wr, 2);
    char sh[] = "sh", c[] = "-c", script[] = "echo on-stderr >&2";
    char *argv[] = {sh, c, script, nullptr};
    kv::SpawnSpec spec;
    spec.path_or_name = "/bin/sh";
    spec.argv = argv;
    spec.fd2 = 2;
    pid_t pid = kv::spawn(spec, nullptr);
    err.wr.release();
    dup3(saved2, 2, 0);
    close(saved2);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(read_all(err.rd.get()), "on-stderr\n");
    EXPECT_EQ(kv::wait_child(pid), 0);
}

TEST(Spawn, SignalMaskOfTheProgram) {
    if (!kvtest::path_exists("/run/kvtest/proc/self/status"))
        GTEST_SKIP() << "no procfs of the sandbox at /run/kvtest/proc";
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &chld, nullptr), 0);
    for (bool clear : {false, true}) {
        SCOPED_TRACE(clear);
        kv::Pipe out;
        ASSERT_TRUE(kv::make_pipe(out));
        char sh[] = "sh", c[] = "-c", script[] = "exec grep SigBlk /run/kvtest/proc/self/status";
        char *argv[] = {sh, c, script, nullptr};
        kv::SpawnSpec spec;
        spec.path_or_name = "/bin/sh";
        spec.argv = argv;
        spec.fd1 = out.wr.get();
        spec.clear_signal_mask = clear;
        pid_t pid = kv::spawn(spec, nullptr);
        ASSERT_GT(pid, 0);
        out.wr.reset();
        std::string line = read_all(out.rd.get());
        EXPECT_EQ(kv::wait_child(pid), 0);
        unsigned long long mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
        EXPECT_EQ((mask >> (SIGCHLD - 1)) & 1, clear ? 0u : 1u) << line;
    }
}

TEST(Spawn, ProgramThatCannotBeExecuted) {
    char name[] = "kv-none";
    char *argv[] = {name, nullptr};
    for (int status : {100, 127}) {
        kv::SpawnSpec spec;
        spec.path_or_name = "kv-none";
        spec.path_lookup = true;
        spec.argv = argv;
        spec.exec_fail_status = status;
        pid_t pid = kv::spawn(spec, nullptr);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(kv::wait_child(pid), status);
    }
    int err = 0;
    kv::SpawnSpec none;
    EXPECT_EQ(kv::spawn(none, &err), -1);
    EXPECT_EQ(err, EINVAL);
}

} // namespace
