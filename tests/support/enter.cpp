// SPDX-License-Identifier: LGPL-2.1-or-later
// Entering the machine sandbox: namespaces, the overlay root, the tmpfs system directories, pivot_root.
#include "fake_paths.hpp"
#include "sandbox.hpp"
#include "support_internal.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kvtest {
namespace {

const char *const in_sandbox_env = "KVTEST_IN_SANDBOX";

[[noreturn]] void die(const std::string &step) {
    int e = errno;
    fprintf(stderr, "kvtest sandbox: %s failed: %s (errno %d)\n", step.c_str(), strerror(e), e);
    fflush(stderr);
    _exit(1);
}

void check(int r, const std::string &step) {
    if (r < 0)
        die(step);
}

void write_whole(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        die("open " + path);
    if (write(fd, text.data(), text.size()) != ssize_t(text.size()))
        die("write " + path);
    close(fd);
}

void mkdir_p(const std::string &path, mode_t mode = 0755) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), mode) < 0 && errno != EEXIST)
            die("mkdir " + part);
    }
}

void mount_tmpfs(const std::string &where, const char *options) {
    mkdir_p(where);
    check(mount("kvtest", where.c_str(), "tmpfs", MS_NOSUID, options), "mount tmpfs at " + where);
}

void bind(const std::string &from, const std::string &to, bool directory) {
    if (directory) {
        mkdir_p(to);
    } else {
        int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            die("create mount point " + to);
        close(fd);
    }
    check(mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr), "bind " + from + " at " + to);
}

// Puts the host's device node HOST at TO: bound when BIND_IT, else a fresh node with the same type, numbers
// and permission bits.
void provide_device(const std::string &host, const std::string &to, bool bind_it) {
    if (bind_it) {
        bind(host, to, false);
        return;
    }
    struct stat st {};
    check(stat(host.c_str(), &st), "stat " + host);
    if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) {
        errno = ENODEV;
        die("device node " + host);
    }
    check(mknod(to.c_str(), st.st_mode & (S_IFMT | 07777), st.st_rdev), "mknod " + to);
    // mknod applies the umask; the node must carry the host's bits exactly.
    check(chmod(to.c_str(), st.st_mode & 07777), "chmod " + to);
}

void bring_up_loopback() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        die("socket for lo");
    struct ifreq ifr {};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    check(ioctl(s, SIOCGIFFLAGS, &ifr), "SIOCGIFFLAGS lo");
    ifr.ifr_flags |= IFF_UP;
    check(ioctl(s, SIOCSIFFLAGS, &ifr), "SIOCSIFFLAGS lo");
    close(s);
}

// In a user namespace the host root cannot be an overlay layer as a whole (the mounts below it are locked to
// it), so the new root is a tmpfs holding the host root's links and an overlay of each of its directories. A
// directory with mounts of its own below it stays empty, with a note on stderr.
void overlay_each_top_directory(const std::string &stage, const std::string &root) {
    check(mount("kvtest", root.c_str(), "tmpfs", 0, "mode=0755"), "mount tmpfs as the new root");
    DIR *top = opendir("/");
    if (!top)
        die("list /");
    while (dirent *e = readdir(top)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string host = "/" + name, target = root + "/" + name;
        struct stat st {};
        if (lstat(host.c_str(), &st) < 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            ssize_t n = readlink(host.c_str(), buf, sizeof buf - 1);
            if (n < 0)
                die("readlink " + host);
            buf[n] = 0;
            check(symlink(buf, target.c_str()), "symlink " + target);
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            continue;
        mkdir_p(target, st.st_mode & 07777);
        if (name == "proc" || name == "sys" || name == "dev" || name == "run" || name == "tmp")
            continue;
        const std::string upper = stage + "/upper/" + name, work = stage + "/work/" + name;
        mkdir_p(upper);
        mkdir_p(work);
        std::string options = "lowerdir=" + host + ",upperdir=" + upper + ",workdir=" + work + ",userxattr";
        if (mount("overlay", target.c_str(), "overlay", 0, options.c_str()) < 0)
            fprintf(stderr, "kvtest sandbox: %s stays empty (overlay: %s)\n", host.c_str(), strerror(errno));
    }
    closedir(top);
}

} // namespace

void leak_check_at_exit() {
#if defined(__SANITIZE_ADDRESS__)
    if (in_sandbox())
        mount((std::string(state_dir) + "/proc").c_str(), "/proc", nullptr, MS_BIND | MS_REC, nullptr);
#endif
}

bool in_sandbox() {
    const char *v = getenv(in_sandbox_env);
    return v && strcmp(v, "1") == 0;
}

void enter_sandbox(bool keep_stdin) {
    if (in_sandbox())
        return;

    // Standard input is /dev/null: nothing a test runs may wait on a terminal.
    if (!keep_stdin) {
        int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd < 0)
            die("open /dev/null");
        check(dup2(null_fd, 0), "dup2 /dev/null to stdin");
        close(null_fd);
    }

    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const bool userns = uid != 0;
    int flags = CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC;
    if (userns)
        flags |= CLONE_NEWUSER;
    if (unshare(flags) < 0) {
        // A process with more than one thread cannot enter a user namespace; a test program run by qemu-user
        // (a cross build's suite) always has the emulator's own threads beside it.
        if (userns && errno == EINVAL)
            die("unshare with a user namespace (this process has threads, as every program run by qemu-user "
                "has: run an emulated suite as root)");
        die(userns ? "unshare with a user namespace (the kernel may forbid unprivileged user namespaces)"
                   : "unshare");
    }
    if (userns) {
        write_whole("/proc/self/setgroups", "deny");
        write_whole("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_whole("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "make / private");

    // The trees stay reachable through descriptors even if the staging tmpfs covers them.
    const std::string src = source_dir, bld = build_dir;
    // An ordinary user may not reach them (a clone below a private directory); the sandbox then goes without
    // them, as a program copied out of the build tree needs neither.
    auto open_tree = [userns](const std::string &path, const char *what) {
        int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 && userns && errno == EACCES)
            fprintf(stderr, "kvtest sandbox: the %s %s is out of this user's reach and stays outside\n", what,
                    path.c_str());
        else if (fd < 0)
            die(std::string("open ") + what + " " + path);
        return fd;
    };
    int src_fd = open_tree(src, "source tree");
    int bld_fd = open_tree(bld, "build tree");
    const bool src_reached = src_fd >= 0;
    const std::string src_via = "/proc/self/fd/" + std::to_string(src_fd);
    const std::string bld_via = "/proc/self/fd/" + std::to_string(bld_fd);

    // Staging: a tmpfs holding the overlay's upper and work directories and the new root.
    const std::string stage = "/tmp";
    check(mount("kvtest", stage.c_str(), "tmpfs", 0, "mode=0755"), "mount staging tmpfs at /tmp");
    const std::string root = stage + "/root";
    mkdir_p(stage + "/upper");
    mkdir_p(stage + "/work");
    mkdir_p(root);
    if (!userns) {
        std::string options = "lowerdir=/,upperdir=" + stage + "/upper,workdir=" + stage + "/work";
        check(mount("overlay", root.c_str(), "overlay", 0, options.c_str()),
              "mount overlay of / (" + options + ")");
    } else {
        overlay_each_top_directory(stage, root);
    }

    mount_tmpfs(root + "/proc", "mode=0755");
    mount_tmpfs(root + "/sys", "mode=0755");
    mount_tmpfs(root + "/dev", "mode=0755");
    mount_tmpfs(root + "/run", "mode=0755");
    mount_tmpfs(root + "/tmp", "mode=1777");

    // The shorter path first, so a tree nested in the other lands on top of it.
    auto bind_tree = [&](int fd, const std::string &via, const std::string &path) {
        if (fd >= 0) {
            bind(via, root + path, true);
            close(fd);
        }
    };
    if (src.size() <= bld.size()) {
        bind_tree(src_fd, src_via, src);
        bind_tree(bld_fd, bld_via, bld);
    } else {
        bind_tree(bld_fd, bld_via, bld);
        bind_tree(src_fd, src_via, src);
    }

    // As root the sandbox gets device nodes of its own, made with the host's numbers and modes: a test may
    // chmod or chown them (copy_file onto /dev/full, say) and the host's nodes must never see it. In a user
    // namespace mknod is refused, and so are chmod and chown of a bound node, so binding the host's is safe
    // there.
    for (const char *dev : {"null", "zero", "full", "random", "urandom"})
        provide_device(std::string("/dev/") + dev, root + "/dev/" + dev, userns);
    if (!userns) {
        for (const char *dev : {"loop-control", "btrfs-control"}) {
            std::string host = std::string("/dev/") + dev;
            if (access(host.c_str(), F_OK) == 0)
                provide_device(host, root + "/dev/" + dev, false);
        }
    }
    mkdir_p(root + "/dev/shm", 01777);
    check(chmod((root + "/dev/shm").c_str(), 01777), "chmod /dev/shm");
    const std::string self_fd = std::string(state_dir) + "/proc/self/fd";
    check(symlink(self_fd.c_str(), (root + "/dev/fd").c_str()), "symlink /dev/fd");
    check(symlink((self_fd + "/0").c_str(), (root + "/dev/stdin").c_str()), "symlink /dev/stdin");
    check(symlink((self_fd + "/1").c_str(), (root + "/dev/stdout").c_str()), "symlink /dev/stdout");
    check(symlink((self_fd + "/2").c_str(), (root + "/dev/stderr").c_str()), "symlink /dev/stderr");

    // A real procfs for the sandbox's own needs; the test's /proc is a plain tmpfs.
    bind("/proc", root + state_dir + "/proc", true);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Every sanitized program reads its own memory map, environment and executable from /proc/self when it
    // starts: those few entries lead to the real procfs. The rest of /proc/self stays the test's to write.
    mkdir_p(root + "/proc/self");
    for (const char *entry : {"maps", "environ", "exe", "cmdline", "auxv", "status", "task"})
        check(symlink((std::string(state_dir) + "/proc/self/" + entry).c_str(),
                      (root + "/proc/self/" + entry).c_str()),
              std::string("symlink /proc/self/") + entry);
#endif
    mkdir_p(root + paths::answers);

    check(chdir(root.c_str()), "chdir to the new root");
    check(int(syscall(SYS_pivot_root, ".", ".")), "pivot_root");
    check(umount2(".", MNT_DETACH), "detach the old root");
    check(chdir("/"), "chdir /");

    // Tests read the source tree but never change it.
    if (src_reached)
        check(mount(nullptr, src.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
              "remount the source tree read-only");

    bring_up_loopback();
    umask(022);
    setenv(in_sandbox_env, "1", 1);
#if defined(__SANITIZE_ADDRESS__)
    // The leak check at exit reads the process's tasks from /proc/PID, which the test's tmpfs does not have.
    // The test process puts the real procfs back for its own check (leak_check_at_exit); programs it starts
    // inside the sandbox (kvutil, the fake tools) cannot, so their leak check is off.
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan.empty() ? asan : asan + ":").append("detect_leaks=0").c_str(), 1);
#endif
    setenv("TMPDIR", "/tmp", 1);

    start_syslog_capture();
}

} // namespace kvtest
