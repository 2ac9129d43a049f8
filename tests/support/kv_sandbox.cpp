// SPDX-License-Identifier: LGPL-2.1-or-later
// kv-sandbox: runs a command inside the test sandbox, optionally on an appliance fixture.
//
//   kv-sandbox [--fixture NAME | --recorded LAYOUT] [--shell] [--syslog] -- COMMAND [ARGS...]
//
// --fixture NAME  copies tests/fixtures/appliances/NAME/root onto / (modes and symlinks kept), then runs the
//                 fixture's setup.sh, if any, with /bin/sh inside the sandbox
// --recorded LAYOUT
//                 lays down a storage layout recorded in the appliance VM (tests/fixtures/recorded/LAYOUT)
//                 with the /dev/disk/internal links its device manager makes, a device node for every mounted
//                 btrfs and a fake btrfs that answers "fi usage -b" with the recorded output
// --shell         runs an interactive shell afterwards (or instead, without a command)
// --syslog        prints the captured syslog lines on stderr at the end
// The exit status is the command's (128+N when killed by signal N).
#include "recorded_fixture.hpp"
#include "sandbox.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

void usage() {
    fprintf(
        stderr,
        "usage: kv-sandbox [--fixture NAME | --recorded LAYOUT] [--shell] [--syslog] -- COMMAND [ARGS...]\n");
    exit(2);
}

[[noreturn]] void die(const std::string &what) {
    fprintf(stderr, "kv-sandbox: %s: %s\n", what.c_str(), strerror(errno));
    exit(1);
}

std::string fixture_root; // set while copying

bool copy_file(const char *from, const std::string &to, mode_t mode) {
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    unlink(to.c_str());
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
    if (out < 0) {
        close(in);
        return false;
    }
    char buf[65536];
    ssize_t n;
    bool ok = true;
    while ((n = read(in, buf, sizeof buf)) > 0)
        if (write(out, buf, size_t(n)) != n)
            ok = false;
    ok = ok && n == 0 && fchmod(out, mode & 07777) == 0;
    close(in);
    close(out);
    return ok;
}

int copy_one(const char *path, const struct stat *st, int type, struct FTW *) {
    std::string rel = path + fixture_root.size();
    if (rel.empty())
        return 0;
    const std::string dest = rel; // rel starts with '/'
    switch (type) {
    case FTW_D:
        if (mkdir(dest.c_str(), st->st_mode & 07777) < 0 && errno != EEXIST)
            die("mkdir " + dest);
        return 0;
    case FTW_SL: {
        char target[4096];
        ssize_t n = readlink(path, target, sizeof target - 1);
        if (n < 0)
            die(std::string("readlink ") + path);
        target[n] = 0;
        struct stat old {};
        if (lstat(dest.c_str(), &old) == 0 && !S_ISDIR(old.st_mode))
            unlink(dest.c_str());
        if (symlink(target, dest.c_str()) < 0)
            die("symlink " + dest);
        return 0;
    }
    case FTW_F:
        if (!copy_file(path, dest, st->st_mode))
            die("copy to " + dest);
        return 0;
    default:
        errno = EINVAL;
        die(std::string("cannot copy ") + path);
    }
}

// The first line of a file without trailing blanks, "" when missing.
std::string first_line(const std::string &path) {
    std::string s = kvtest::read_file_if(path).value_or("");
    s = s.substr(0, s.find('\n'));
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// What the appliance's device manager and the mounted pools add to a recorded layout.
void complete_recorded(const std::string &layout) {
    // One internal link per disk, bays in kernel-name order, as the KVM guest's AHCI ports give them.
    for (int bay = 0; bay < 26; ++bay) {
        std::string name = std::string("sd") + char('a' + bay);
        if (!kvtest::path_exists("/sys/block/" + name))
            break;
        kvtest::add_internal_link(0, bay, first_line("/sys/block/" + name + "/device/model"),
                                  "KVSER000" + std::to_string(bay), "2.5+", "7200", name);
    }
    // A recorded mount source is a link to a sparse file; the library tells mounts apart by device number,
    // so the source becomes a block node with the recorded number (the superblocks stay in /dev/NAME).
    std::istringstream mounts(kvtest::read_file_if("/proc/mounts").value_or(""));
    std::string line;
    bool btrfs_faked = false;
    while (std::getline(mounts, line)) {
        std::istringstream f(line);
        std::string source, target, type;
        if (!(f >> source >> target >> type) || type != "btrfs" || source.rfind("/dev/", 0) != 0)
            continue;
        std::string link = kvtest::read_link(source);
        std::string dev =
            (link.empty() ? source : link).substr((link.empty() ? source : link).rfind('/') + 1);
        unsigned major = 0, minor = 0;
        if (sscanf(first_line("/sys/block/" + dev + "/dev").c_str(), "%u:%u", &major, &minor) != 2) {
            fprintf(stderr, "kv-sandbox: no device number for %s (%s)\n", source.c_str(), dev.c_str());
            exit(1);
        }
        kvtest::remove_path(source);
        if (mknod(source.c_str(), S_IFBLK | 0600, makedev(major, minor)) < 0)
            die("mknod " + source);
        // statfs of the pool must answer for a file system of the device's size, not for the sandbox's root.
        kvtest::make_dirs(target);
        std::string opts =
            "size=" + std::to_string(std::stoull("0" + first_line("/sys/block/" + dev + "/size")) * 512);
        if (mount("pool", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) < 0)
            die("mount a stand-in for " + target);
        if (!btrfs_faked) {
            kvtest::fake_tool("/usr/bin/btrfs");
            btrfs_faked = true;
        }
        std::string pool = target.substr(target.rfind('/') + 1);
        kvtest::answer("btrfs", {{"fi", "usage", "-b", target},
                                 kvtest::recorded_tool_output(layout, "btrfs-fi-usage-b-" + pool + ".txt"),
                                 "",
                                 0,
                                 {}});
    }
}

int run(const std::vector<std::string> &command) {
    std::vector<char *> argv;
    for (const auto &a : command)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        execvp(argv[0], argv.data());
        fprintf(stderr, "kv-sandbox: cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            die("waitpid");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char **argv) {
    std::string fixture, recorded;
    bool shell = false, print_syslog = false;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--fixture" && i + 1 < argc)
            fixture = argv[++i];
        else if (a == "--recorded" && i + 1 < argc)
            recorded = argv[++i];
        else if (a == "--shell")
            shell = true;
        else if (a == "--syslog")
            print_syslog = true;
        else
            usage();
    }
    std::vector<std::string> command(argv + i, argv + argc);
    if (command.empty() && !shell)
        usage();
    for (const std::string &name : {fixture, recorded})
        if (name.find('/') != std::string::npos || name == "." || name == "..")
            usage();
    if (!fixture.empty() && !recorded.empty())
        usage();

    kvtest::enter_sandbox(true);

    if (!fixture.empty()) {
        std::string dir = std::string(kvtest::source_dir) + "/tests/fixtures/appliances/" + fixture;
        fixture_root = dir + "/root";
        struct stat st {};
        if (stat(fixture_root.c_str(), &st) < 0)
            die("fixture " + fixture_root);
        if (nftw(fixture_root.c_str(), copy_one, 32, FTW_PHYS) != 0)
            die("copy fixture " + fixture);
        std::string setup = dir + "/setup.sh";
        if (access(setup.c_str(), F_OK) == 0) {
            int rc = run({"/bin/sh", "-e", setup});
            if (rc != 0) {
                fprintf(stderr, "kv-sandbox: %s failed with status %d\n", setup.c_str(), rc);
                return 1;
            }
        }
    }

    if (!recorded.empty()) {
        struct stat st {};
        if (stat(kvtest::recorded_layout_dir(recorded).c_str(), &st) < 0)
            die("recorded layout " + kvtest::recorded_layout_dir(recorded));
        kvtest::lay_down_recorded(recorded);
        complete_recorded(recorded);
    }

    int status = 0;
    if (!command.empty())
        status = run(command);
    if (shell) {
        const char *sh = getenv("SHELL");
        run({sh && *sh ? sh : "/bin/bash", "-i"});
    }
    if (print_syslog) {
        for (const auto &l : kvtest::syslog_lines())
            fprintf(stderr, "syslog: <%d.%d> %s[%d]: %s%s", l.facility >> 3, l.level, l.ident.c_str(),
                    int(l.pid), l.text.c_str(), !l.text.empty() && l.text.back() == '\n' ? "" : "\n");
    }
    kvtest::leak_check_at_exit();
    return status;
}
