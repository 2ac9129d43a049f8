// SPDX-License-Identifier: LGPL-2.1-or-later
// Running one program and waiting for it: with an argument vector and no shell (exec_cmd and its family), or
// a shell command line (run_cmd, background_attached_process).  The program's standard input can be fed from
// a text, and its standard output and error captured into the caller's buffers.
#include "common/exec.hpp"
#include "common/spawn.hpp"
#include "kavari.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace kv {
namespace {

constexpr int max_args = 30;

// Slot 0 is the last path component of the program name, then at most 30 of the caller's arguments; a 31st
// and everything after it are dropped.
void build_argv(char *(&argv)[max_args + 2], char *name, va_list args) {
    argv[0] = name;
    int n = 1;
    while (n <= max_args) {
        char *a = va_arg(args, char *);
        if (!a)
            break;
        argv[n++] = a;
    }
    argv[n] = nullptr;
}

// The program-name copy that slot 0 of the vector points at; nullptr when memory is short.
char *name_copy(const char *prog) {
    const char *slash = std::strrchr(prog, '/');
    return ::strdup(slash ? slash + 1 : prog);
}

struct NameCopy {
    char *p;
    ~NameCopy() { std::free(p); }
};

bool open_pipe(Pipe &p, bool wanted, const char *fn) {
    if (!wanted || make_pipe(p))
        return true;
    int e = errno;
    syslog(LOG_WARNING, "%s: pipe error [%s]", fn, std::strerror(e));
    errno = e;
    return false;
}

// An argument as a shell would read it back: as it is when it holds only harmless characters, else in
// single quotes (a quote inside as '\'').
void append_quoted(std::string &line, const char *arg) {
    static const char plain[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./=:,+@%";
    if (*arg && std::strspn(arg, plain) == std::strlen(arg)) {
        line += arg;
        return;
    }
    line += '\'';
    for (const char *c = arg; *c; ++c) {
        if (*c == '\'')
            line += "'\\''";
        else
            line += *c;
    }
    line += '\'';
}

int run(const char *prog, const char *input, char *out, size_t outsize, char *err, size_t errsize,
        char *const envp[], va_list args) {
    if (!prog) {
        errno = EINVAL;
        return -1;
    }
    static const char fn[] = "_exec_cmd";
    Pipe in_pipe, out_pipe, err_pipe;
    if (!open_pipe(in_pipe, input != nullptr, fn) || !open_pipe(out_pipe, out != nullptr, fn) ||
        !open_pipe(err_pipe, err != nullptr, fn))
        return -1;

    NameCopy name{name_copy(prog)};
    if (!name.p) {
        errno = ENOMEM;
        return -1;
    }
    char *argv[max_args + 2];
    build_argv(argv, name.p, args);

    SpawnSpec spec;
    spec.path_or_name = prog;
    spec.path_lookup = true;
    spec.argv = argv;
    spec.envp = envp;
    spec.fd0 = in_pipe.rd.get();
    spec.fd1 = out_pipe.wr.get();
    spec.fd2 = err ? err_pipe.wr.get() : out_pipe.wr.get();
    // A command run through nice keeps the caller's priority as its base; every other tool starts at 0 rather
    // than inheriting a lowered priority of the calling daemon.
    spec.reset_priority = std::strcmp(prog, "nice") != 0;
    int e = 0;
    pid_t pid = spawn(spec, &e);
    if (pid < 0) {
        syslog(LOG_WARNING, "%s: fork error [%s]", fn, std::strerror(e));
        errno = e;
        return -1;
    }
    in_pipe.rd.reset();
    out_pipe.wr.reset();
    err_pipe.wr.reset();

    Capture co{std::move(out_pipe.rd), out, outsize};
    Capture ce{std::move(err_pipe.rd), err, errsize};
    serve(std::move(in_pipe.wr), input, co, ce);
    int r = wait_child(pid);
    log_ran_argv(prog, argv, r);
    return r;
}

int run_fd(const char *prog, int outfd, char *err, size_t errsize, char *const envp[], va_list args) {
    if (!prog || outfd < 0)
        return -EINVAL;
    static const char fn[] = "execvpe_cmd";
    Pipe err_pipe;
    if (!open_pipe(err_pipe, err != nullptr, fn))
        return -1;
    NameCopy name{name_copy(prog)};
    if (!name.p)
        return -ENOMEM;
    char *argv[max_args + 2];
    build_argv(argv, name.p, args);

    // The environment given is the program's whole environment, an absent one an empty environment.
    static char *const empty_env[] = {nullptr};
    SpawnSpec spec;
    spec.path_or_name = prog;
    spec.path_lookup = true;
    spec.argv = argv;
    spec.envp = envp ? envp : empty_env;
    spec.fd1 = outfd > 0 ? outfd : -1;
    spec.fd2 = err ? err_pipe.wr.get() : spec.fd1;
    spec.extra_close_fd = outfd > 2 ? outfd : -1; // duplicated onto standard output already
    int e = 0;
    pid_t pid = spawn(spec, &e);
    if (pid < 0) {
        syslog(LOG_WARNING, "%s: fork error [%s]", fn, std::strerror(e));
        errno = e;
        return -1;
    }
    err_pipe.wr.reset();

    Capture co;
    Capture ce{std::move(err_pipe.rd), err, errsize};
    serve(Fd(), nullptr, co, ce);
    int r = wait_child(pid);
    log_ran_argv(prog, argv, r);
    return r;
}

} // namespace
} // namespace kv

extern "C" {

KAVARI_API int _exec_cmd(const char *prog, const char *input, char *out, size_t outsize, char *err,
                         size_t errsize, char *const envp[], va_list args) {
    va_list copy;
    va_copy(copy, args);
    int r = kv::run(prog, input, out, outsize, err, errsize, envp, copy);
    va_end(copy);
    return r;
}

KAVARI_API int exec_cmd(const char *prog, const char *input, char *out, size_t outsize, char *err,
                        size_t errsize, ...) {
    va_list args;
    va_start(args, errsize);
    int r = kv::run(prog, input, out, outsize, err, errsize, nullptr, args);
    va_end(args);
    return r;
}

KAVARI_API int exec_env_cmd(const char *prog, const char *input, char *out, size_t outsize, char *err,
                            size_t errsize, char *const envp[], ...) {
    va_list args;
    va_start(args, envp);
    int r = kv::run(prog, input, out, outsize, err, errsize, envp, args);
    va_end(args);
    return r;
}

KAVARI_API int execvpe_cmd(const char *prog, int outfd, char *err, size_t errsize, char *const envp[], ...) {
    va_list args;
    va_start(args, envp);
    int r = kv::run_fd(prog, outfd, err, errsize, envp, args);
    va_end(args);
    return r;
}

KAVARI_API int run_cmd(const char *cmdline) {
    if (!cmdline) {
        errno = EINVAL;
        return 255;
    }
    // system() starts /bin/sh -c without copying the address space (glibc starts it with posix_spawn).
    // run_cmd is the library's one runner of shell text; everything else runs an argument vector.
    int status = std::system(cmdline); // NOLINT(cert-env33-c)
    int r = (status >> 8) & 0xff;
    kv::log_ran_text(cmdline, status == -1 ? -1 : WIFSIGNALED(status) ? KV_RUN_KILLED : r);
    if (r != 0)
        syslog(LOG_WARNING, "command failed [%d]: %s\n", r, cmdline);
    return r;
}

KAVARI_API pid_t background_attached_process(const char *cmdline) {
    if (!cmdline) {
        errno = EINVAL;
        return -1;
    }
    char sh[] = "sh", dash_c[] = "-c";
    char *argv[] = {sh, dash_c, const_cast<char *>(cmdline), nullptr};
    kv::SpawnSpec spec;
    spec.path_or_name = "/bin/sh";
    spec.argv = argv;
    spec.exec_fail_status = 127;
    spec.close_fds = false; // a forked child would keep the caller's descriptors; so does this one
    return kv::spawn(spec, nullptr);
}

KAVARI_API char *add_arg(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char *s = nullptr;
    int n = fmt ? ::vasprintf(&s, fmt, args) : -1;
    va_end(args);
    if (n < 0) {
        syslog(LOG_WARNING, "Out of memory");
        return ::strdup("");
    }
    return s;
}

KAVARI_API void argv_free(char **argv) {
    if (!argv)
        return;
    for (char **p = argv; *p; ++p)
        std::free(*p);
}

KAVARI_API void stop_snapperd(void) {
    char out[4];
    exec_cmd("killall", nullptr, out, sizeof out, nullptr, 0, "snapperd", static_cast<char *>(nullptr));
}

} // extern "C"

namespace kv {

const char *run_result_text(int result, char *buf, size_t size) noexcept {
    if (result == KV_RUN_KILLED)
        return "killed by a signal";
    if (result < 0)
        return "not started";
    std::snprintf(buf, size, "exit status %d", result);
    return buf;
}

void log_ran_text(const char *text, int result) noexcept {
    const int saved = errno; // the caller's errno tells why a run failed, not the logging
    char status[32];
    syslog(LOG_DEBUG, "ran: %s (%s)", text, run_result_text(result, status, sizeof status));
    errno = saved;
}

void log_ran_argv(const char *prog, char *const argv[], int result) noexcept {
    try {
        std::string line;
        append_quoted(line, prog);
        for (int i = 1; argv[i]; ++i) {
            line += ' ';
            append_quoted(line, argv[i]);
        }
        log_ran_text(line.c_str(), result);
    } catch (...) {
        log_ran_text(prog, result); // no memory for the whole line: the program at least
    }
}

int run_logged(const char *text, const char *prog, std::initializer_list<const char *> args,
               bool quiet) noexcept {
    constexpr size_t max_logged_args = 16;
    const char *a[max_logged_args + 1] = {};
    if (!text || !prog || args.size() > max_logged_args) {
        errno = EINVAL;
        return -1;
    }
    size_t n = 0;
    for (const char *arg : args)
        a[n++] = arg;
    // Output read and dropped, as a command line ending in ">/dev/null 2>/dev/null" drops it; the tools run
    // this way print a line or two.
    char out[4096];
    int r = exec_cmd(prog, nullptr, quiet ? out : nullptr, quiet ? sizeof out : 0, nullptr, 0, a[0], a[1],
                     a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15],
                     static_cast<char *>(nullptr));
    if (r != 0)
        syslog(LOG_WARNING, "command failed [%d]: %s\n", r, text);
    return r;
}

} // namespace kv
