// SPDX-License-Identifier: LGPL-2.1-or-later
// Running one program: results, capture buffers, input, descriptors and priority the child sees, pipes served
// at once, pipe creation failure, shell command lines and the small helpers around them.
#include "kavari.h"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int lowest_free_fd() {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return fd;
}

// Puts /dev/null at descriptor N without close-on-exec, as a caller's inherited descriptor would be.
void open_plain_at(int n) {
    ASSERT_EQ(fcntl(n, F_GETFD), -1) << "descriptor " << n << " is in use already";
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, n), n);
    close(fd);
}

// A pattern text of LEN bytes that shows misplaced or lost pieces.
std::string pattern(size_t len) {
    std::string s;
    s.reserve(len);
    for (size_t i = 0; s.size() < len; ++i)
        s += std::to_string(i) + (i % 16 == 15 ? "\n" : " ");
    s.resize(len);
    return s;
}

bool sigpipe_pending() {
    sigset_t set;
    sigpending(&set);
    return sigismember(&set, SIGPIPE) == 1;
}

// ------------------------------------------------------------------------------------------------------------
// Results and the capture buffer

struct RunCase {
    const char *what;
    const char *prog, *a1, *a2;
    size_t outsize;
    const char *expect_out; // buffer contents as a string; "#…" when untouched
    int expect_result;
};

TEST(ExecResults, ResultAndOutputBuffer) {
    // Ignored SIGPIPE in the caller must not save a child that writes on after its buffer is full.
    signal(SIGPIPE, SIG_IGN);
    const RunCase cases[] = {
        {"true", "/bin/true", nullptr, nullptr, 8, "#######", 0},
        {"status 3", "sh", "-c", "printf 'abc\\n'; exit 3", 64, "abc\n", 3},
        {"status 255", "sh", "-c", "exit 255", 8, "#######", 255},
        {"missing program", "kv-no-such-program", nullptr, nullptr, 8, "#######", 100},
        {"missing path", "/nonexistent/bin/prog", nullptr, nullptr, 8, "#######", 100},
        {"not executable", "/etc/passwd", nullptr, nullptr, 8, "#######", 100},
        {"killed", "sh", "-c", "kill -9 $$", 8, "#######", -2},
        {"truncated", "sh", "-c", "printf 01234567890123456789", 8, "0123456", 0},
        {"stderr joins stdout", "sh", "-c", "echo to-err >&2", 64, "to-err\n", 0},
        {"cut at NUL", "sh", "-c", "printf 'ab\\000cd'", 64, "ab", 0},
        {"writes on after full", "yes", nullptr, nullptr, 16, "y\ny\ny\ny\ny\ny\ny\ny", -2},
    };
    // Each run is logged; the log's socket, opened with the first message, belongs to the process, not to a
    // run.
    openlog(nullptr, LOG_NDELAY, 0);
    int fd_before = lowest_free_fd();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> buf(c.outsize, '#');
        buf.back() = '\0';
        int r = exec_cmd(c.prog, nullptr, buf.data(), buf.size(), nullptr, 0, c.a1, c.a2, nullptr);
        EXPECT_EQ(r, c.expect_result);
        EXPECT_EQ(std::string(buf.data()), c.expect_out);
    }
    EXPECT_EQ(lowest_free_fd(), fd_before);
    EXPECT_FALSE(sigpipe_pending());
}

TEST(ExecResults, CaptureIsTerminatedAndStreamsSeparate) {
    char out[16], err[16];
    memset(out, '#', sizeof out);
    memset(err, '#', sizeof err);
    EXPECT_EQ(exec_cmd("sh", nullptr, out, sizeof out, err, sizeof err, "-c",
                       "printf o; printf e >&2; exit 4", nullptr),
              4);
    EXPECT_STREQ(out, "o");
    EXPECT_STREQ(err, "e");
    EXPECT_EQ(out[2], '#'); // appended text ends with one NUL, the rest untouched

    // No buffers: the program writes to the caller's own streams, only the status comes back.
    EXPECT_EQ(exec_cmd("sh", nullptr, nullptr, 0, nullptr, 0, "-c", "echo seen-by-caller; exit 6", nullptr),
              6);
}

TEST(ExecResults, ArgumentVector) {
    char out[256] = "";
    // Slot 0 is the last path component of the program name.
    EXPECT_EQ(
        exec_cmd("/usr/bin/sh", nullptr, out, sizeof out, nullptr, 0, "-c", "printf %s \"$0\"", nullptr), 0);
    EXPECT_STREQ(out, "sh");

    // 31 arguments: the format and 30 more; only the format and a1..a29 arrive.
    out[0] = '\0';
    EXPECT_EQ(exec_cmd("printf", nullptr, out, sizeof out, nullptr, 0, "%s,", "a1", "a2", "a3", "a4", "a5",
                       "a6", "a7", "a8", "a9", "a10", "a11", "a12", "a13", "a14", "a15", "a16", "a17", "a18",
                       "a19", "a20", "a21", "a22", "a23", "a24", "a25", "a26", "a27", "a28", "a29", "a30",
                       nullptr),
              0);
    std::string want;
    for (int i = 1; i <= 29; ++i)
        want.append("a").append(std::to_string(i)).append(",");
    EXPECT_EQ(out, want);
}

// The exported core, called with an argument list already started.
int run_core(char *out, size_t size, ...) {
    va_list args;
    va_start(args, size);
    int r = _exec_cmd("printf", nullptr, out, size, nullptr, 0, nullptr, args);
    va_end(args);
    return r;
}

TEST(ExecResults, CoreTakesAStartedArgumentList) {
    char out[32] = "";
    EXPECT_EQ(run_core(out, sizeof out, "%s-%s", "a", "b", nullptr), 0);
    EXPECT_STREQ(out, "a-b");
}

TEST(ExecResults, NullProgramStartsNothing) {
    char out[8] = "";
    errno = 0;
    EXPECT_EQ(exec_cmd(nullptr, nullptr, out, sizeof out, nullptr, 0, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

// ------------------------------------------------------------------------------------------------------------
// Input, and pipes served at once

TEST(ExecPipes, InputDeliveredWholeThenEndOfFile) {
    char out[64] = "";
    EXPECT_EQ(exec_cmd("sh", "hello", out, sizeof out, nullptr, 0, "-c", "cat; echo END", nullptr), 0);
    EXPECT_STREQ(out, "helloEND\n");

    // More than a pipe holds, echoed back while it is still being written.
    alarm(60);
    std::string text = pattern(300 * 1024);
    std::vector<char> big(text.size() + 1, '#');
    EXPECT_EQ(exec_cmd("cat", text.c_str(), big.data(), big.size(), nullptr, 0, nullptr), 0);
    EXPECT_EQ(std::string(big.data()), text);
    alarm(0);
}

TEST(ExecPipes, ChildThatNeverReadsInputDoesNotHurtCaller) {
    alarm(60);
    signal(SIGPIPE, SIG_DFL); // a SIGPIPE that reached the caller would end this test process
    std::string text = pattern(1024 * 1024);
    char out[32] = "";
    EXPECT_EQ(exec_cmd("sh", text.c_str(), out, sizeof out, nullptr, 0, "-c", "echo gone; exit 5", nullptr),
              5);
    EXPECT_STREQ(out, "gone\n");
    EXPECT_EQ(exec_cmd("/bin/true", text.c_str(), nullptr, 0, nullptr, 0, nullptr), 0);
    EXPECT_FALSE(sigpipe_pending());
    alarm(0);
}

TEST(ExecPipes, StandardErrorFloodWhileWaitingOnOutput) {
    alarm(60);
    std::vector<char> out(64), err(2 * 1024 * 1024 + 1);
    int r = exec_cmd("sh", nullptr, out.data(), out.size(), err.data(), err.size(), "-c",
                     "head -c 1048576 /dev/zero | tr '\\000' e >&2; echo done", nullptr);
    alarm(0);
    EXPECT_EQ(r, 0);
    EXPECT_STREQ(out.data(), "done\n");
    EXPECT_EQ(std::string(err.data()), std::string(1024 * 1024, 'e'));
}

TEST(ExecPipes, ConcurrentRunsKeepTheirOwnStreams) {
    openlog(nullptr, LOG_NDELAY, 0); // the log's socket, opened by the first run's message, is the process's
    int fd_before = lowest_free_fd();
    std::vector<std::thread> threads;
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < 25; ++i) {
                std::string text = "thread " + std::to_string(t) + " run " + std::to_string(i) + "\n" +
                                   pattern(static_cast<size_t>(1000 * t + i));
                std::vector<char> out(text.size() + 1);
                if (exec_cmd("cat", text.c_str(), out.data(), out.size(), nullptr, 0, nullptr) != 0 ||
                    std::string(out.data()) != text)
                    ++bad[t];
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(bad[t], 0) << "thread " << t;
    EXPECT_EQ(lowest_free_fd(), fd_before);
}

// Pipe creation fails when the descriptor limit leaves no room: nothing starts, nothing leaks.
TEST(ExecPipes, PipeCreationFailure) {
    struct Case {
        int room; // free descriptors below the limit
        bool input, out, err;
    };
    const Case cases[] = {
        {1, true, false, false}, {1, false, true, false}, {3, true, true, false}, {5, true, true, true}};
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    syslog(LOG_INFO, "connects the log socket before descriptors are counted");
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "room " << c.room << " in " << c.input << " out " << c.out);
        int fd_before = lowest_free_fd();
        kvtest::syslog_clear();
        char out[16] = "", err[16] = "";
        rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(fd_before + c.room);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        errno = 0;
        int r = exec_cmd("/bin/true", c.input ? "x" : nullptr, c.out ? out : nullptr, sizeof out,
                         c.err ? err : nullptr, sizeof err, nullptr);
        int e = errno;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(e, EMFILE);
        EXPECT_EQ(lowest_free_fd(), fd_before);
        EXPECT_TRUE(kvtest::syslog_has(LOG_WARNING, "_exec_cmd: pipe error ["));
    }
}

// ------------------------------------------------------------------------------------------------------------
// What the child inherits

const char fd_probe[] = "for (200, 254, 255) { print open(my $f, \"<&=$_\") ? \"open \" : \"closed \" }";

TEST(ExecChild, CallerDescriptorsWithoutCloseOnExecAreClosed) {
    open_plain_at(200);
    open_plain_at(254);
    open_plain_at(255);
    char out[64] = "";
    EXPECT_EQ(exec_cmd("perl", nullptr, out, sizeof out, nullptr, 0, "-e", fd_probe, nullptr), 0);
    // 3 to 254 are closed in the child; above that the caller's descriptors stay.
    EXPECT_STREQ(out, "closed closed open ");
    for (int fd : {200, 254, 255})
        close(fd);

    // execvpe_cmd: the output descriptor itself is closed after it became standard output.
    int fd = open("/tmp/probe-out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, 201), 201);
    close(fd);
    char *env[] = {nullptr};
    EXPECT_EQ(
        execvpe_cmd("perl", 201, nullptr, 0, env, "-e",
                    "print open(my $f, \">&=201\") ? \"open\" : \"closed\"; print STDOUT \" via stdout\"",
                    nullptr),
        0);
    close(201);
    EXPECT_EQ(kvtest::read_file("/tmp/probe-out"), "closed via stdout");
}

TEST(ExecChild, PriorityResetExceptThroughNice) {
    ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 10), 0);
    char out[32] = "";
    EXPECT_EQ(
        exec_cmd("perl", nullptr, out, sizeof out, nullptr, 0, "-e", "print getpriority(0, 0)", nullptr), 0);
    EXPECT_STREQ(out, "0");

    // nice with no arguments prints the niceness it runs with: the caller's.
    out[0] = '\0';
    EXPECT_EQ(exec_cmd("nice", nullptr, out, sizeof out, nullptr, 0, nullptr), 0);
    EXPECT_STREQ(out, "10\n");

    // execvpe_cmd leaves the priority alone.
    int fd = open("/tmp/prio", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    char *env[] = {nullptr};
    EXPECT_EQ(execvpe_cmd("perl", fd, nullptr, 0, env, "-e", "print getpriority(0, 0)", nullptr), 0);
    close(fd);
    EXPECT_EQ(kvtest::read_file("/tmp/prio"), "10");
    setpriority(PRIO_PROCESS, 0, 0);
}

// Reads one "SigXxx:" mask of the child's own status from the sandbox's real procfs.
unsigned long long child_mask(const std::string &status, const char *field) {
    size_t at = status.find(field);
    if (at == std::string::npos)
        return ~0ULL;
    return std::stoull(status.substr(at + strlen(field)), nullptr, 16);
}

TEST(ExecChild, SignalMaskKeptDispositionsReset) {
    if (!kvtest::path_exists("/run/kvtest/proc/self/status"))
        GTEST_SKIP() << "no procfs of the sandbox at /run/kvtest/proc";
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, nullptr), 0);
    signal(SIGUSR2, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, [](int) {});
    std::vector<char> out(4096);
    EXPECT_EQ(exec_cmd("perl", nullptr, out.data(), out.size(), nullptr, 0, "-e",
                       "open(my $f, '<', '/run/kvtest/proc/self/status') or exit 9; print <$f>", nullptr),
              0);
    std::string status(out.data());
    auto bit = [](int sig) { return 1ULL << (sig - 1); };
    EXPECT_NE(child_mask(status, "SigBlk:") & bit(SIGUSR1), 0u) << status;
    EXPECT_EQ(child_mask(status, "SigIgn:") & (bit(SIGUSR2) | bit(SIGPIPE)), 0u) << status;
    pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
    // The caller's own mask and dispositions are as they were.
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    EXPECT_EQ(sigismember(&now, SIGUSR1), 0);
    struct sigaction sa;
    sigaction(SIGUSR2, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
}

// Streams that are not captured are the caller's own: input NULL reads the caller's standard input, output
// NULL (or execvpe_cmd's descriptor 0) writes to the caller's standard output.
TEST(ExecChild, StreamsNotCapturedAreTheCallers) {
    kvtest::write_file("/tmp/caller-in", "from-caller\n");
    int saved0 = fcntl(0, F_DUPFD_CLOEXEC, 10), saved1 = fcntl(1, F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(saved0, 0);
    ASSERT_GE(saved1, 0);
    int in = open("/tmp/caller-in", O_RDONLY | O_CLOEXEC);
    int out = open("/tmp/caller-out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    fflush(stdout);
    dup2(in, 0);
    dup2(out, 1);
    close(in);
    close(out);

    char err1[32] = "", err2[32] = "";
    char *env[] = {nullptr};
    int r1 = exec_cmd("cat", nullptr, nullptr, 0, nullptr, 0, nullptr);
    int r2 =
        exec_cmd("sh", nullptr, nullptr, 0, err1, sizeof err1, "-c", "echo out1; echo err1 >&2", nullptr);
    int r3 = execvpe_cmd("sh", 0, err2, sizeof err2, env, "-c", "echo out2; echo err2 >&2", nullptr);

    dup2(saved0, 0);
    dup2(saved1, 1);
    close(saved0);
    close(saved1);
    EXPECT_EQ(r1, 0);
    EXPECT_EQ(r2, 0);
    EXPECT_EQ(r3, 0);
    EXPECT_EQ(kvtest::read_file("/tmp/caller-out"), "from-caller\nout1\nout2\n");
    EXPECT_STREQ(err1, "err1\n");
    EXPECT_STREQ(err2, "err2\n");
}

// ------------------------------------------------------------------------------------------------------------
// Environment and execvpe_cmd

TEST(ExecEnv, EnvironmentGivenOrCallers) {
    char out[64] = "";
    char var[] = "KV_VAR=given";
    char *env[] = {var, nullptr};
    // The program is still found through the caller's PATH.
    EXPECT_EQ(
        exec_env_cmd("sh", nullptr, out, sizeof out, nullptr, 0, env, "-c", "echo ${KV_VAR:-unset}", nullptr),
        0);
    EXPECT_STREQ(out, "given\n");

    setenv("KV_VAR", "caller", 1);
    out[0] = '\0';
    EXPECT_EQ(exec_env_cmd("sh", nullptr, out, sizeof out, nullptr, 0, nullptr, "-c", "echo ${KV_VAR:-unset}",
                           nullptr),
              0);
    EXPECT_STREQ(out, "caller\n");
    out[0] = '\0';
    EXPECT_EQ(exec_cmd("sh", nullptr, out, sizeof out, nullptr, 0, "-c", "echo ${KV_VAR:-unset}", nullptr),
              0);
    EXPECT_STREQ(out, "caller\n");
}

TEST(ExecEnv, ExecvpeCmdOutputDescriptor) {
    char err[64];
    char *env[] = {nullptr};
    EXPECT_EQ(execvpe_cmd(nullptr, 1, err, sizeof err, env, nullptr), -22);
    EXPECT_EQ(execvpe_cmd("true", -1, err, sizeof err, env, nullptr), -22);

    struct Case {
        bool err_buf;
        const char *file, *err_text;
    };
    const Case cases[] = {{true, "out\n", "err\n"}, {false, "out\nerr\n", ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err_buf);
        int fd = open("/tmp/vpe", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        err[0] = '\0';
        EXPECT_EQ(execvpe_cmd("sh", fd, c.err_buf ? err : nullptr, sizeof err, env, "-c",
                              "echo out; echo err >&2; exit 7", nullptr),
                  7);
        close(fd);
        EXPECT_EQ(kvtest::read_file("/tmp/vpe"), c.file);
        EXPECT_STREQ(err, c.err_text);
    }

    // The vector given is the whole environment; none given is an empty one.
    char var[] = "A=1";
    char *one[] = {var, nullptr};
    for (char **e : {one, static_cast<char **>(nullptr)}) {
        int fd = open("/tmp/vpe", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(execvpe_cmd("env", fd, nullptr, 0, e, nullptr), 0);
        close(fd);
        EXPECT_EQ(kvtest::read_file("/tmp/vpe"), e ? "A=1\n" : "");
    }
}

// ------------------------------------------------------------------------------------------------------------
// Shell command lines and helpers

TEST(ExecShell, RunCmdStatusAndWarning) {
    struct Case {
        const char *line;
        int result;
    };
    const Case cases[] = {
        {"exit 0", 0}, {"exit 2", 2}, {"exit 255", 255}, {"kill -9 $$", 0}, {"kv-no-such", 127}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        kvtest::syslog_clear();
        EXPECT_EQ(run_cmd(c.line), c.result);
        std::string text = "command failed [" + std::to_string(c.result) + "]: " + c.line;
        int warnings = 0;
        for (const auto &l : kvtest::syslog_lines())
            warnings += l.level == LOG_WARNING && l.text.find(text) != std::string::npos;
        EXPECT_EQ(warnings, c.result ? 1 : 0);
    }
}

// Every run leaves one debug line with the command as it was run and how it ended, whichever runner ran it.
TEST(ExecLog, EachRunLoggedAtDebugWithItsCommandAndResult) {
    struct Case {
        const char *what;
        int (*run)();
        const char *line;
    };
    const Case cases[] = {
        {"status",
         [] { return exec_cmd("/bin/sh", nullptr, nullptr, 0, nullptr, 0, "-c", "exit 3", nullptr); },
         "ran: /bin/sh -c 'exit 3' (exit status 3)"},
        {"plain words stay bare",
         [] { return exec_cmd("true", nullptr, nullptr, 0, nullptr, 0, "-x", "/dev/sdb1", "a=b", nullptr); },
         "ran: true -x /dev/sdb1 a=b (exit status 0)"},
        {"quote and empty argument",
         [] { return exec_cmd("true", nullptr, nullptr, 0, nullptr, 0, "it's", "", nullptr); },
         "ran: true 'it'\\''s' '' (exit status 0)"},
        {"not startable",
         [] { return exec_cmd("kv-no-such-program", nullptr, nullptr, 0, nullptr, 0, nullptr); },
         "ran: kv-no-such-program (exit status 100)"},
        {"killed",
         [] { return exec_cmd("sh", nullptr, nullptr, 0, nullptr, 0, "-c", "kill -9 $$", nullptr); },
         "ran: sh -c 'kill -9 $$' (killed by a signal)"},
        {"to a descriptor", [] { return execvpe_cmd("/bin/false", 1, nullptr, 0, nullptr, nullptr); },
         "ran: /bin/false (exit status 1)"},
        {"shell line", [] { return run_cmd("exit 4"); }, "ran: exit 4 (exit status 4)"},
        {"shell line killed", [] { return run_cmd("kill -9 $$"); }, "ran: kill -9 $$ (killed by a signal)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::syslog_clear();
        c.run();
        std::vector<std::string> debug;
        for (const auto &l : kvtest::syslog_lines())
            if (l.level == LOG_DEBUG)
                debug.push_back(l.text);
        EXPECT_EQ(debug, std::vector<std::string>{c.line});
    }
}

TEST(ExecShell, BackgroundAttachedProcessIsTheCallersToReap) {
    pid_t pid = background_attached_process("read line; exit 7");
    ASSERT_GT(pid, 0);
    // The call did not wait: the child is still ours to collect, with its status.
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(ExecShell, AddArgAndArgvFree) {
    char *v[] = {add_arg("%s-%d", "pool", 3), add_arg("%s", ""), nullptr};
    EXPECT_STREQ(v[0], "pool-3");
    EXPECT_STREQ(v[1], "");
    argv_free(v); // frees the strings (the sanitizers and valgrind see a leak otherwise)
    argv_free(nullptr);

    // A wide character the C locale cannot encode makes the formatting fail: an empty string, and a warning.
    kvtest::syslog_clear();
    char *failed = add_arg("%ls", L"\u00e4");
    ASSERT_NE(failed, nullptr);
    EXPECT_STREQ(failed, "");
    free(failed);
    EXPECT_TRUE(kvtest::syslog_has(LOG_WARNING, "Out of memory"));
}

TEST(ExecShell, StopSnapperdRunsKillall) {
    kvtest::fake_tool("/usr/bin/killall");
    kvtest::answer("killall", {{"snapperd"}, "", "snapperd: no process found\n", 1, {}});
    stop_snapperd();
    auto calls = kvtest::calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"killall", "snapperd"}));
}

} // namespace
