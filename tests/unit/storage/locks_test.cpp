// SPDX-License-Identifier: LGPL-2.1-or-later
// The storage lock files and the md resync speed limits.
#include "kavari.h"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using kvtest::path_exists;
using kvtest::read_file;
using kvtest::read_file_if;
using kvtest::write_file;

namespace {

const std::string swap_file = "/run/.optimize_swap.lck";
const std::string event_file = "/run/.md_event.lck";
const std::string min_file = "/proc/sys/dev/raid/speed_limit_min";
const std::string max_file = "/proc/sys/dev/raid/speed_limit_max";

// Both locks go through the same expectations: lock() gives 1 when taken and 0 when refused,
// unlock() gives 0, or -1 with errno set.
struct LockCalls {
    const char *name;
    const std::string &path;
    int (*lock)();
    int (*unlock)();
};

const LockCalls locks[] = {
    {"swap", swap_file, swap_lock, swap_unlock},
    {"md event", event_file, md_event_lock, md_event_unlock},
};

// The starting value -1 does not satisfy WIFEXITED, so a failed waitpid cannot pass for a normal
// exit in the callers.
int wait_status(pid_t pid) {
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
}

TEST(StorageLocks, TakenOnceReleasedAndTakenAgain) {
    for (const auto &l : locks) {
        SCOPED_TRACE(l.name);
        EXPECT_EQ(l.lock(), 1);
        EXPECT_EQ(read_file(l.path), std::to_string(getpid()));
        EXPECT_EQ(l.lock(), 0);
        EXPECT_EQ(read_file(l.path), std::to_string(getpid()));
        EXPECT_EQ(l.unlock(), 0);
        EXPECT_FALSE(path_exists(l.path));
        // Cleared first, so that ENOENT can only come from this second unlock.
        errno = 0;
        EXPECT_EQ(l.unlock(), -1);
        EXPECT_EQ(errno, ENOENT);
        // Leaves both locks held when the loop ends, which the independence check below relies on.
        EXPECT_EQ(l.lock(), 1);
    }
    // The two locks are independent.
    EXPECT_EQ(swap_unlock(), 0);
    EXPECT_TRUE(path_exists(event_file));
    EXPECT_EQ(swap_lock(), 1);
}

TEST(StorageLocks, LeftoverFileOfADeadHolderKeepsTheLock) {
    for (const auto &l : locks) {
        SCOPED_TRACE(l.name);
        write_file(l.path, "31337");
        EXPECT_EQ(l.lock(), 0);
        EXPECT_EQ(read_file(l.path), "31337") << "the other holder's file is not touched";
        // Even a file that is no regular file counts.
        kvtest::remove_path(l.path);
        // The link's target does not exist, so an existence test that follows links would find
        // nothing here; the lock must be refused all the same.
        kvtest::make_symlink("/nonexistent", l.path);
        EXPECT_EQ(l.lock(), 0);
        kvtest::remove_path(l.path);
        // With the path cleared the lock is granted, so the refusals above came from what stood
        // there.
        EXPECT_EQ(l.lock(), 1);
    }
}

TEST(StorageLocks, OtherProcessIsRefusedWhileHeld) {
    ASSERT_EQ(swap_lock(), 1);
    pid_t pid = fork();
    // The child reports through its exit status, and _exit keeps it from running the parent's test
    // framework cleanup. If swap_lock() is not refused, md_event_lock() is never called.
    if (pid == 0)
        _exit(swap_lock() == 0 && md_event_lock() == 1 ? 0 : 1);
    int status = wait_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(swap_file), std::to_string(getpid()));
    EXPECT_EQ(read_file(event_file), std::to_string(pid)) << "the child's lock outlives it";
    EXPECT_EQ(md_event_lock(), 0);
}

// Processes released together race past the existence test; exactly one of them may come out holding the
// lock.
TEST(StorageLocks, OneWinnerAmongRacingProcesses) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The pipe is a starting gate: nothing is written to it, and the children block in read
        // until the last copy of the write end is closed.
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < 8; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                // Each child inherits the write end; one that kept it open would hold back EOF for
                // itself and its siblings.
                close(gate[1]);
                char c;
                (void)!read(gate[0], &c, 1); // returns at EOF, when the parent closes its end
                // The lock result becomes the exit status, so 1 marks the winner.
                _exit(md_event_lock());
            }
            children.push_back(pid);
        }
        close(gate[0]);
        close(gate[1]);
        int winners = 0;
        pid_t winner = -1;
        for (pid_t pid : children) {
            int status = wait_status(pid);
            ASSERT_TRUE(WIFEXITED(status));
            if (WEXITSTATUS(status) == 1) {
                ++winners;
                winner = pid;
            }
        }
        EXPECT_EQ(winners, 1);
        EXPECT_EQ(read_file_if(event_file), std::to_string(winner));
        // The parent can release a lock that a child took. A file left behind would leave the next
        // round without a winner, hence the ASSERT.
        ASSERT_EQ(md_event_unlock(), 0);
    }
}

TEST(StorageLocks, FileThatCannotBeWrittenIsNoLock) {
    // A lock file that is made but cannot take the process id is removed again.
    pid_t pid = fork();
    if (pid == 0) {
        // By default, exceeding the file size limit kills the process; with the signal ignored,
        // write fails with EFBIG instead.
        signal(SIGXFSZ, SIG_IGN);
        // A limit of zero still lets an empty file be created, so only the writing of the process
        // id fails.
        struct rlimit no_bytes = {0, 0};
        setrlimit(RLIMIT_FSIZE, &no_bytes);
        // The factor keeps the results apart: 1 means only the swap lock was taken, 10 only the md
        // event lock, 11 both.
        _exit(swap_lock() + 10 * md_event_lock());
    }
    int status = wait_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(path_exists(swap_file));
    EXPECT_FALSE(path_exists(event_file));

    // A directory where the file cannot be made at all.
    ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", MS_RDONLY, nullptr), 0) << strerror(errno);
    // The read-only mount hides the former /run, so no lock file is found, yet none can be
    // created; that too comes back as 0.
    EXPECT_EQ(swap_lock(), 0);
    EXPECT_EQ(md_event_lock(), 0);
    ASSERT_EQ(umount("/run"), 0);
    EXPECT_EQ(swap_lock(), 1);
}

struct SpeedCase {
    const char *name;
    int (*call)();
    const char *min, *max;
};

TEST(ResyncSpeed, LimitsWrittenExactly) {
    const SpeedCase cases[] = {
        {"low", speed_limit_low, "1000", "1000"},
        {"high", speed_limit_high, "30000", "200000"},
        {"low again", speed_limit_low, "1000", "1000"},
    };
    // The old values are longer than some new ones: "1000" written over "200000\n" without
    // truncation would read back as "100000\n".
    write_file(min_file, "1000\n");
    write_file(max_file, "200000\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(read_file(min_file), c.min);
        EXPECT_EQ(read_file(max_file), c.max);
    }
}

TEST(ResyncSpeed, OnlyTheMaximumDecidesTheResult) {
    // The maximum cannot be written: failure, but the minimum was written first all the same.
    write_file(min_file, "7\n");
    // A directory at this path makes opening it for writing fail, even for root.
    kvtest::make_dirs(max_file);
    EXPECT_LT(speed_limit_high(), 0);
    EXPECT_EQ(read_file(min_file), "30000");

    // The minimum cannot be written: not reported.
    kvtest::remove_path(max_file);
    kvtest::remove_path(min_file);
    kvtest::make_dirs(min_file);
    EXPECT_EQ(speed_limit_low(), 0);
    EXPECT_EQ(read_file(max_file), "1000");
}

} // namespace
