// SPDX-License-Identifier: LGPL-2.1-or-later
// File helpers, the syslog capture, the fake-tool journal and answers, loop devices.
#include "sandbox.hpp"
#include "codec.hpp"
#include "fake_paths.hpp"
#include "support_internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace kvtest {

namespace {

// Takes the error number as an argument, so a caller can save errno before a later call such as
// stat or close overwrites it.
std::string errno_text(int e) {
    return std::string(strerror(e)) + " (errno " + std::to_string(e) + ")";
}

std::string parent_of(const std::string &path) {
    // "/a/b" gives "/a"; "/a" and a bare "name" both give "/", which make_dirs accepts as already
    // there.
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool write_all(int fd, std::string_view data) {
    // write may take just part of the data, so the loop drops what was written and goes on with
    // the rest. A return of 0 counts as failure, which keeps the loop from spinning; empty data
    // succeeds without a write.
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(size_t(n));
    }
    return true;
}

std::optional<std::string> read_fd(int fd) {
    // Reads from the current position to end of file without asking for a size, so it works on
    // pipes as well as files. A read error discards what was gathered so far, and the descriptor
    // stays open for the caller to close.
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return out;
        out.append(buf, size_t(n));
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Files

// The file helpers change the machine they run on: inside the sandbox that is the sandbox. Outside it (the
// host suite) they may only touch a scratch directory of the test's own, "/tmp/kvtest-*"; anything else ends
// the test program at once, before the host is changed.
static void guard_host_path(const std::string &path) {
    if (in_sandbox() || path.rfind("/tmp/kvtest-", 0) == 0)
        return;
    fprintf(stderr, "kvtest: refusing to change %s outside the sandbox\n", path.c_str());
    abort();
}

void make_dirs(const std::string &path, mode_t mode) {
    guard_host_path(path);
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), mode) == 0)
            continue;
        int e = errno;
        struct stat st {};
        if (e == EEXIST && stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        ADD_FAILURE() << "mkdir " << part << ": " << errno_text(e);
        return;
    }
}

void write_file(const std::string &path, std::string_view text, mode_t mode) {
    guard_host_path(path);
    make_dirs(parent_of(path));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        ADD_FAILURE() << "open " << path << " for writing: " << errno_text(errno);
        return;
    }
    if (!write_all(fd, text))
        ADD_FAILURE() << "write " << path << ": " << errno_text(errno);
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        fchmod(fd, mode);
    close(fd);
}

std::optional<std::string> read_file_if(const std::string &path) {
    // When open fails, its errno is left in place for read_file and fake_tool to put in their
    // messages.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    auto text = read_fd(fd);
    close(fd);
    return text;
}

std::string read_file(const std::string &path) {
    auto text = read_file_if(path);
    if (!text) {
        ADD_FAILURE() << "cannot read " << path << ": " << errno_text(errno);
        return "";
    }
    return *text;
}

void make_symlink(const std::string &target, const std::string &link) {
    guard_host_path(link);
    make_dirs(parent_of(link));
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            remove_path(link);
        else
            unlink(link.c_str());
    }
    if (symlink(target.c_str(), link.c_str()) < 0)
        ADD_FAILURE() << "symlink " << link << " -> " << target << ": " << errno_text(errno);
}

bool path_exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

void remove_path(const std::string &path) {
    guard_host_path(path);
    struct stat st {};
    if (lstat(path.c_str(), &st) < 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        if (unlink(path.c_str()) < 0)
            ADD_FAILURE() << "unlink " << path << ": " << errno_text(errno);
        return;
    }
    auto remove_one = [](const char *p, const struct stat *, int, struct FTW *) -> int {
        if (remove(p) < 0)
            ADD_FAILURE() << "remove " << p << ": " << errno_text(errno);
        return 0;
    };
    nftw(path.c_str(), remove_one, 32, FTW_DEPTH | FTW_PHYS);
}

std::string read_link(const std::string &path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    // readlink cuts a long target silently and adds no terminator. A completely full buffer may
    // therefore be a cut target and is treated as a failure; the longest one returned is 4095
    // bytes.
    if (n < 0 || size_t(n) == sizeof buf)
        return "";
    return std::string(buf, size_t(n));
}

int run_shell(const std::string &command, std::string *out) {
    int pipe_fd[2] = {-1, -1};
    if (out && pipe2(pipe_fd, O_CLOEXEC) < 0) {
        ADD_FAILURE() << "pipe: " << errno_text(errno);
        return -1;
    }
    // Pushes out the parent's buffered output before the child can write to the same descriptors,
    // which keeps the two in order.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << errno_text(errno);
        return -1;
    }
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0)
            dup2(null_fd, 0);
        if (out) {
            // dup2 leaves close-on-exec off on the copies, so the shell keeps descriptors 1 and 2
            // while both original pipe ends close at exec.
            dup2(pipe_fd[1], 1);
            dup2(pipe_fd[1], 2);
        }
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        // Reached when exec fails. _exit skips the atexit handlers inherited from the parent;
        // detach_loops would otherwise run in the child and detach the test's loop devices.
        _exit(127);
    }
    if (out) {
        // The parent's write end has to close first, or the read would not reach end of file.
        // Reading comes before waitpid because a child that fills the pipe would block and never
        // exit.
        close(pipe_fd[1]);
        *out = read_fd(pipe_fd[0]).value_or("");
        close(pipe_fd[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A child killed by signal 9 gives 137, as a shell would report it.
    return 128 + WTERMSIG(status);
}

// ---------------------------------------------------------------------------------------------------------------
// Syslog capture

namespace {

// The marker a caller of syslog_lines() sends to learn that everything sent before it has been read. A view
// of a literal, not a string: the reader thread still compares with it while the exiting process runs its
// static destructors.
constexpr std::string_view marker_prefix = "\x01kvtest-syslog-marker ";

// Shared by the reader thread and the threads that query the log. The mutex guards lines and
// markers_seen; fd and running are set before the reader thread starts.
struct Capture {
    std::mutex mutex;
    std::condition_variable seen;
    std::vector<LogLine> lines;
    std::vector<std::string> markers_seen;
    int fd = -1;
    bool running = false;
};

Capture &capture() {
    static Capture *c = new Capture; // never destroyed: the reader thread outlives static destructors
    return *c;
}

// The reader allocates only while it holds the capture's mutex, and a fork of this process waits for that
// mutex (see start_syslog_capture): a child forked by a test never inherits an allocator that this thread
// left locked in the middle of a call (glibc's malloc resets its own locks at fork, AddressSanitizer's does
// not).
void reader_loop(int fd) {
    Capture &c = capture();
    std::vector<char> buf;
    {
        std::lock_guard lock(c.mutex);
        buf.resize(1 << 20);
    }
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        std::string_view dgram(buf.data(), size_t(n));
        std::lock_guard lock(c.mutex);
        if (dgram.substr(0, marker_prefix.size()) == marker_prefix) {
            c.markers_seen.emplace_back(dgram);
            c.seen.notify_all();
            continue;
        }
        if (auto line = parse_syslog_datagram(dgram))
            c.lines.push_back(std::move(*line));
        else
            c.lines.push_back(LogLine{-1, -1, "", 0, std::string(dgram)});
    }
}

// Waits until the reader has drained everything sent to /dev/log before this call.
bool sync_capture() {
    Capture &c = capture();
    if (!c.running) {
        ADD_FAILURE() << "syslog capture is not running in this process";
        return false;
    }
    static std::atomic<unsigned> counter{0};
    std::string marker =
        std::string(marker_prefix) + std::to_string(getpid()) + "." + std::to_string(++counter);
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    ssize_t sent =
        sendto(s, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    int e = errno;
    close(s);
    if (sent < 0) {
        ADD_FAILURE() << "send to /dev/log: " << errno_text(e);
        return false;
    }
    std::unique_lock lock(c.mutex);
    bool ok = c.seen.wait_for(lock, std::chrono::seconds(10), [&] {
        return std::find(c.markers_seen.begin(), c.markers_seen.end(), marker) != c.markers_seen.end();
    });
    if (!ok)
        ADD_FAILURE() << "the syslog reader did not see its marker within 10 s";
    c.markers_seen.clear();
    return ok;
}

} // namespace

void start_syslog_capture() {
    Capture &c = capture();
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("kvtest sandbox: socket for /dev/log");
        _exit(1);
    }
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    unlink(addr.sun_path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        perror("kvtest sandbox: bind /dev/log");
        _exit(1);
    }
    chmod("/dev/log", 0666);
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    c.fd = fd;
    c.running = true;
    pthread_atfork([] { capture().mutex.lock(); }, [] { capture().mutex.unlock(); },
                   [] { capture().mutex.unlock(); });
    std::thread(reader_loop, fd).detach();
}

std::optional<LogLine> parse_syslog_datagram(std::string_view d) {
    if (d.empty() || d[0] != '<')
        return std::nullopt;
    size_t close_pos = d.find('>');
    // Allows one to three digits: "<6>" closes at index 2 and "<191>" at index 4.
    if (close_pos == std::string_view::npos || close_pos < 2 || close_pos > 4)
        return std::nullopt;
    int pri = 0;
    for (size_t i = 1; i < close_pos; ++i) {
        if (d[i] < '0' || d[i] > '9')
            return std::nullopt;
        pri = pri * 10 + (d[i] - '0');
    }
    // The low three bits are the level and the rest is the facility. "<30>" gives level 6
    // (LOG_INFO) and facility 24 (LOG_DAEMON).
    LogLine line{pri & LOG_PRIMASK, pri & LOG_FACMASK, "", 0, ""};
    std::string_view rest = d.substr(close_pos + 1);
    // "Mmm dd hh:mm:ss "
    if (rest.size() >= 16 && rest[3] == ' ' && rest[6] == ' ' && rest[9] == ':' && rest[12] == ':' &&
        rest[15] == ' ')
        rest.remove_prefix(16);
    // The first ": " ends the tag, so later colons stay in the text. Without one, the whole
    // remainder becomes the text and ident stays empty.
    size_t colon = rest.find(": ");
    if (colon == std::string_view::npos) {
        line.text = std::string(rest);
        return line;
    }
    std::string_view tag = rest.substr(0, colon);
    line.text = std::string(rest.substr(colon + 2));
    if (!tag.empty() && tag.back() == ']') {
        // For the tag "kv[42]" the bracket is at 2 and the digits are 6 - 2 - 2 = 2 characters
        // long, giving pid 42 and ident "kv". Brackets holding anything but digits stay part of
        // the ident.
        size_t open_pos = tag.rfind('[');
        std::string_view digits =
            open_pos == std::string_view::npos ? "" : tag.substr(open_pos + 1, tag.size() - open_pos - 2);
        if (!digits.empty() &&
            std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
            line.pid = pid_t(std::stol(std::string(digits)));
            tag = tag.substr(0, open_pos);
        }
    }
    line.ident = std::string(tag);
    return line;
}

std::vector<LogLine> syslog_lines() {
    // Must run before the lock below: sync_capture takes the same mutex, and the reader needs it
    // to record the marker.
    if (!sync_capture())
        return {};
    Capture &c = capture();
    std::lock_guard lock(c.mutex);
    return c.lines;
}

void syslog_clear() {
    // Syncing first means lines sent but not yet read are cleared as well, rather than turning up
    // after the clear.
    if (!sync_capture())
        return;
    Capture &c = capture();
    std::lock_guard lock(c.mutex);
    c.lines.clear();
}

bool syslog_has(int level, std::string_view text_substring) {
    for (const auto &l : syslog_lines())
        if (l.level == level && l.text.find(text_substring) != std::string::npos)
            return true;
    return false;
}

// ---------------------------------------------------------------------------------------------------------------
// Fake tools

void fake_tool(const std::string &path) {
    guard_host_path(path);
    auto program = read_file_if(fake_tool_program);
    if (!program) {
        ADD_FAILURE() << "cannot read the fake tool " << fake_tool_program << ": " << errno_text(errno);
        return;
    }
    // A new file renamed into place: replacing a running program is fine then.
    std::string tmp = path + ".kvtest-new";
    write_file(tmp, *program, 0755);
    if (rename(tmp.c_str(), path.c_str()) < 0)
        ADD_FAILURE() << "rename " << tmp << " to " << path << ": " << errno_text(errno);
}

void answer(const std::string &tool_basename, const Answer &a) {
    guard_host_path(state_dir);
    if (tool_basename.empty() || tool_basename.find('/') != std::string::npos) {
        ADD_FAILURE() << "answer: a tool basename is wanted, not '" << tool_basename << "'";
        return;
    }
    std::string dir = std::string(paths::answers) + "/" + tool_basename;
    make_dirs(dir);
    unsigned next = 1;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            unsigned n = 0;
            if (sscanf(e->d_name, "%u", &n) == 1 && n >= next)
                next = n + 1;
        }
        closedir(d);
    }
    std::vector<std::string> fields = {"answer", a.out, a.err, std::to_string(a.status),
                                       std::to_string(a.args.size())};
    fields.insert(fields.end(), a.args.begin(), a.args.end());
    for (const auto &[p, content] : a.writes) {
        fields.push_back(p);
        fields.push_back(content);
    }
    char name[32];
    snprintf(name, sizeof name, "%08u", next);
    std::string tmp = dir + "/.new";
    write_file(tmp, codec::encode(fields));
    std::string final_path = dir + "/" + name;
    if (rename(tmp.c_str(), final_path.c_str()) < 0)
        ADD_FAILURE() << "rename " << tmp << ": " << errno_text(errno);
}

std::vector<Call> calls() {
    int fd = open(paths::journal, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    // Waits while clear_calls holds its exclusive lock; closing the descriptor releases the lock.
    flock(fd, LOCK_SH);
    std::string text = read_fd(fd).value_or("");
    close(fd);
    std::vector<std::pair<unsigned long, Call>> ordered;
    for (auto &r : codec::decode_all(text)) {
        // A call record holds the tag, the sequence number, the tool, its input and then argv from
        // index 4 on. Other tags and shorter records are skipped.
        if (r.size() < 4 || r[0] != "call")
            continue;
        Call c{r[2], std::vector<std::string>(r.begin() + 4, r.end()), r[3]};
        ordered.emplace_back(std::stoul(r[1]), std::move(c));
    }
    // Sorts by sequence number because records need not lie in the journal in the order the calls
    // started. Equal numbers keep their journal order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto &x, const auto &y) { return x.first < y.first; });
    std::vector<Call> out;
    for (auto &[seq, c] : ordered)
        out.push_back(std::move(c));
    return out;
}

void clear_calls() {
    int fd = open(paths::journal, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    // The exclusive lock keeps the truncation from happening in the middle of a read by calls().
    flock(fd, LOCK_EX);
    if (ftruncate(fd, 0) < 0)
        ADD_FAILURE() << "truncate the journal: " << errno_text(errno);
    close(fd);
}

// ---------------------------------------------------------------------------------------------------------------
// Loop devices

namespace {

// Guards attached_loops, whose descriptors keep the loop devices attached for the life of the
// process.
std::mutex loop_mutex;
std::vector<int> attached_loops;

void detach_loops() {
    std::lock_guard lock(loop_mutex);
    for (int fd : attached_loops) {
        ioctl(fd, LOOP_CLR_FD, 0);
        close(fd);
    }
    attached_loops.clear();
}

} // namespace

bool is_attached_loop(int fd) {
    std::lock_guard lock(loop_mutex);
    return std::find(attached_loops.begin(), attached_loops.end(), fd) != attached_loops.end();
}

bool can_use_loop(std::string *why) {
    if (geteuid() != 0) {
        if (why)
            *why = "loop devices need real root; this sandbox runs in a user namespace";
        return false;
    }
    // Opening the control node tests that the driver can be reached; attach_loop opens it again
    // for its own use.
    int fd = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (why)
            *why = "cannot open /dev/loop-control: " + errno_text(errno);
        return false;
    }
    close(fd);
    return true;
}

std::string attach_loop(const std::string &image) {
    return attach_loop_with(image, LoopOptions{});
}

std::string attach_loop_with(const std::string &image, const LoopOptions &options) {
    std::string why;
    if (!can_use_loop(&why)) {
        ADD_FAILURE() << why;
        return "";
    }
    int image_fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (image_fd < 0) {
        ADD_FAILURE() << "open " << image << ": " << errno_text(errno);
        return "";
    }
    int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    std::string result;
    for (int attempt = 0; attempt < 64 && result.empty(); ++attempt) {
        int n = ioctl(ctl, LOOP_CTL_GET_FREE);
        if (n < 0) {
            ADD_FAILURE() << "LOOP_CTL_GET_FREE: " << errno_text(errno);
            break;
        }
        std::string node = "/dev/loop" + std::to_string(n);
        if (!path_exists(node) && mknod(node.c_str(), S_IFBLK | 0660, makedev(7, unsigned(n))) < 0) {
            ADD_FAILURE() << "mknod " << node << ": " << errno_text(errno);
            break;
        }
        int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            ADD_FAILURE() << "open " << node << ": " << errno_text(errno);
            break;
        }
        struct loop_config config {};
        config.fd = unsigned(image_fd);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (options.partscan ? LO_FLAGS_PARTSCAN : 0);
        config.block_size = options.block_size;
        snprintf(reinterpret_cast<char *>(config.info.lo_file_name), LO_NAME_SIZE, "%s", image.c_str());
        if (ioctl(fd, LOOP_CONFIGURE, &config) < 0) {
            int e = errno;
            close(fd);
            if (e == EBUSY) // another test took it first
                continue;
            ADD_FAILURE() << "LOOP_CONFIGURE " << node << ": " << errno_text(e);
            break;
        }
        // A loop device keeps the read-only mark a previous user set with BLKROSET after it was detached.
        int rw = 0;
        if (ioctl(fd, BLKROSET, &rw) < 0) {
            ADD_FAILURE() << "BLKROSET " << node << ": " << errno_text(errno);
            close(fd);
            break;
        }
        // The descriptor stays open until exit: with autoclear the device detaches when it closes.
        std::lock_guard lock(loop_mutex);
        if (attached_loops.empty())
            atexit(detach_loops);
        attached_loops.push_back(fd);
        result = node;
    }
    close(ctl);
    close(image_fd);
    if (result.empty())
        ADD_FAILURE() << "no loop device could be attached to " << image;
    return result;
}

} // namespace kvtest
