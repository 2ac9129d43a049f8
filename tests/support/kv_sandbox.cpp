// kv-sandbox: runs a command inside the test sandbox, optionally on an appliance fixture.
//
//   kv-sandbox [--fixture NAME] [--shell] [--syslog] -- COMMAND [ARGS...]
//
// --fixture NAME  copies tests/fixtures/appliances/NAME/root onto / (modes and symlinks kept), then runs the
//                 fixture's setup.sh, if any, with /bin/sh inside the sandbox
// --shell         runs an interactive shell afterwards (or instead, without a command)
// --syslog        prints the captured syslog lines on stderr at the end
// The exit status is the command's (128+N when killed by signal N).
#include "sandbox.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

void usage() {
    fprintf(stderr, "usage: kv-sandbox [--fixture NAME] [--shell] [--syslog] -- COMMAND [ARGS...]\n");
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
    std::string fixture;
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
    if (fixture.find('/') != std::string::npos || fixture == "." || fixture == "..")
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
    return status;
}
