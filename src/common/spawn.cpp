// SPDX-License-Identifier: LGPL-2.1-or-later
// Starting children without copying the caller's address space, and serving their pipes.
//
// The child is made with clone(CLONE_VM | CLONE_VFORK) on a stack of its own: it runs in the caller's memory
// and the caller is suspended until the child has executed the program or ended.  Until then the child only
// makes plain system calls (no allocation, no locks, no cancellation points), and every signal is blocked so
// that no handler of the caller runs on the child's stack.
#include "common/spawn.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kv {
namespace {

struct ChildArgs {
    const SpawnSpec *spec;
    const sigset_t *caller_mask;
    unsigned highest_fd; // the last descriptor number a close loop must reach (from RLIMIT_NOFILE)
};

// The child runs on the small stack handed to clone, in the caller's memory. A sanitizer's bookkeeping would
// be wrong there (AddressSanitizer's shadow of a stack it does not know, ThreadSanitizer's state of the
// caller's thread, which the child would change as if it were that thread) and would write warnings into the
// output the caller captures. The child's few steps are left uninstrumented, and its signal calls go to the
// kernel.
#define KV_CHILD_CODE __attribute__((no_sanitize_address, no_sanitize_thread))

// Descriptor calls of the child go straight to the kernel: the libc wrappers of close and friends are
// cancellation points, which would consult the (shared) thread state of the suspended caller.
KV_CHILD_CODE int sys_close(int fd) {
    return static_cast<int>(::syscall(SYS_close, fd));
}
KV_CHILD_CODE int sys_fcntl(int fd, int cmd, long arg) {
    return static_cast<int>(::syscall(SYS_fcntl, fd, cmd, arg));
}
KV_CHILD_CODE int sys_dup3(int from, int to) {
    return static_cast<int>(::syscall(SYS_dup3, from, to, 0));
}

// The kernel's own signal calls: a wrapper that keeps a table of handlers (a sanitizer's) would have the
// child rewrite the caller's copy of it. The kernel takes the first 64 signals of a set (8 bytes).
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned char mask[8];
};
KV_CHILD_CODE void sys_default_action(int sig) {
    KernelSigaction dfl{};
    dfl.handler = SIG_DFL;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
}
KV_CHILD_CODE void sys_set_mask(const sigset_t *set) {
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, set, nullptr, sizeof(KernelSigaction::mask));
}

// Closes descriptors 3 to last (~0U: all of them); without close_range, one close per number up to loop_last.
KV_CHILD_CODE void close_from_3(unsigned last, unsigned loop_last) {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3U, last, 0U) == 0)
        return;
#endif
    for (unsigned fd = 3; fd <= loop_last; ++fd)
        sys_close(static_cast<int>(fd));
}

[[noreturn]] KV_CHILD_CODE void child_fail(const SpawnSpec &s) {
    ::_exit(s.exec_fail_status);
}

KV_CHILD_CODE int child_main(void *p) {
    const auto *a = static_cast<const ChildArgs *>(p);
    const SpawnSpec &s = *a->spec;

    // Own copy of the dispositions (no CLONE_SIGHAND): the caller's handlers must not run here, and the
    // program starts with every signal at its default, not with what the caller chose to ignore.
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sys_default_action(sig);

    // Standard streams.  A source that is itself one of 0..2 but meant for another slot is first moved out of
    // the way, so that no dup2 overwrites a source still needed.
    int src[3] = {s.fd0, s.fd1, s.fd2};
    for (int i = 0; i < 3; ++i) {
        if (src[i] >= 0 && src[i] < 3 && src[i] != i) {
            src[i] = sys_fcntl(src[i], F_DUPFD_CLOEXEC, 3);
            if (src[i] < 0)
                child_fail(s);
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (src[i] < 0)
            continue;
        if (src[i] == i) {
            if (sys_fcntl(i, F_SETFD, 0) < 0) // keep it across exec
                child_fail(s);
        } else if (sys_dup3(src[i], i) < 0) {
            child_fail(s);
        }
    }

    if (s.close_fds)
        close_from_3(s.close_all_fds ? ~0U : 254U, s.close_all_fds ? a->highest_fd : 254U);
    if (s.extra_close_fd > 2)
        sys_close(s.extra_close_fd);

    if (s.reset_priority)
        ::setpriority(PRIO_PROCESS, 0, 0);

    sigset_t none{}; // the empty set, without a library call
    sys_set_mask(s.clear_signal_mask ? &none : a->caller_mask);

    char *const *envp = s.envp ? s.envp : environ;
    if (s.path_lookup)
        ::execvpe(s.path_or_name, s.argv, envp);
    else
        ::execve(s.path_or_name, s.argv, envp);
    if (errno == ETXTBSY && s.busy_path && s.busy_argv)
        ::execve(s.busy_path, s.busy_argv, envp);
    child_fail(s);
}

// Room for the child's own frames and for what execvpe keeps on the stack: one PATH candidate, and the
// argument vector again when it falls back to running a script with /bin/sh.
// The child shares the caller's memory and the caller waits until it has executed the program: no copy of the
// caller's pages, however large the daemon. ThreadSanitizer cannot follow a second process running in the
// memory of one of its threads (it takes the child's steps for that thread's and reports races the program
// does not have), so its builds give the child a copy instead; the child's steps are the same either way.
#if defined(__SANITIZE_THREAD__)
constexpr int child_clone_flags = SIGCHLD;
#else
constexpr int child_clone_flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
#endif

size_t child_stack_size(char *const *argv) {
    size_t argc = 0;
    while (argv[argc])
        ++argc;
    size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_t want = size_t{64} * 1024 + (argc + 3) * sizeof(char *);
    return (want + page - 1) / page * page;
}

ssize_t read_retry(int fd, void *buf, size_t n) {
    ssize_t r;
    do
        r = ::read(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}

void set_nonblocking(const Fd &fd) {
    if (!fd)
        return;
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK))
        ::fcntl(fd.get(), F_SETFL, fl | O_NONBLOCK);
}

} // namespace

pid_t spawn(const SpawnSpec &spec, int *err) noexcept {
    auto fail = [err](int e) {
        if (err)
            *err = e;
        errno = e;
        return static_cast<pid_t>(-1);
    };
    if (!spec.path_or_name || !spec.argv)
        return fail(EINVAL);

    int saved_errno = errno;
    size_t stack_size = child_stack_size(spec.argv);
    void *stack =
        ::mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
        return fail(errno);

    int cancel_state;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    sigset_t all, caller_mask;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &caller_mask);

    struct rlimit nofile {};
    unsigned highest_fd = 1023;
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY && nofile.rlim_cur > 0)
        highest_fd = static_cast<unsigned>(std::min<rlim_t>(nofile.rlim_cur - 1, 1U << 20));
    ChildArgs args{&spec, &caller_mask, highest_fd};
    pid_t pid = ::clone(child_main, static_cast<char *>(stack) + stack_size, child_clone_flags, &args);
    int clone_errno = errno;

    ::pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
    ::pthread_setcancelstate(cancel_state, nullptr);
    // The child has executed the program or ended by now: its stack is free.
    ::munmap(stack, stack_size);

    if (pid < 0)
        return fail(clone_errno);
    errno = saved_errno; // the child shared our errno while it ran
    return pid;
}

int append_chunk(Capture &c) noexcept {
    if (!c.fd)
        return 0;
    char chunk[1024];
    ssize_t r = read_retry(c.fd.get(), chunk, sizeof chunk - 1);
    if (r < 0 && errno == EAGAIN)
        return -1;
    if (r <= 0) {
        c.fd.reset();
        return 0;
    }
    if (c.buf && c.pos < c.size) {
        chunk[r] = '\0';
        std::snprintf(c.buf + c.pos, c.size - c.pos, "%s", chunk);
        c.pos += std::strlen(chunk);
    }
    if (c.buf && c.pos >= c.size && !c.drain)
        c.fd.reset();
    return 1;
}

bool make_pipe(Pipe &p) noexcept {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    p.rd.reset(fds[0]);
    p.wr.reset(fds[1]);
    return true;
}

void serve(Fd in, const char *input, Capture &out, Capture &err) noexcept {
    size_t in_len = input ? std::strlen(input) : 0;
    size_t in_pos = 0;
    if (in_len == 0)
        in.reset();
    for (Capture *c : {&out, &err})
        if (c->buf && !c->drain && c->pos >= c->size)
            c->fd.reset();
    set_nonblocking(in);
    set_nonblocking(out.fd);
    set_nonblocking(err.fd);

    // Writing to a child that has gone raises SIGPIPE in this thread.  It stays blocked here while we write,
    // and one that our own write raised is taken off again, so the caller's disposition never sees it.
    sigset_t pipe_set, saved_mask;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    bool masked = false, pending_before = false;
    if (in) {
        masked = ::pthread_sigmask(SIG_BLOCK, &pipe_set, &saved_mask) == 0;
        sigset_t pending;
        if (masked && ::sigpending(&pending) == 0)
            pending_before = sigismember(&pending, SIGPIPE) == 1;
    }

    while (in || out.fd || err.fd) {
        pollfd pfd[3];
        nfds_t n = 0;
        int in_ix = -1, out_ix = -1, err_ix = -1;
        if (in) {
            in_ix = static_cast<int>(n);
            pfd[n++] = {in.get(), POLLOUT, 0};
        }
        if (out.fd) {
            out_ix = static_cast<int>(n);
            pfd[n++] = {out.fd.get(), POLLIN, 0};
        }
        if (err.fd) {
            err_ix = static_cast<int>(n);
            pfd[n++] = {err.fd.get(), POLLIN, 0};
        }
        int r = ::poll(pfd, n, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break; // the pipes close below; the child sees end of file or SIGPIPE
        }
        if (in_ix >= 0 && pfd[in_ix].revents) {
            ssize_t w = ::write(in.get(), input + in_pos, in_len - in_pos);
            if (w > 0) {
                in_pos += static_cast<size_t>(w);
                if (in_pos == in_len)
                    in.reset(); // end of file for the child
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                if (errno == EPIPE && masked && !pending_before) {
                    static const timespec no_wait = {0, 0};
                    ::sigtimedwait(&pipe_set, nullptr, &no_wait);
                }
                in.reset();
            }
        }
        if (out_ix >= 0 && pfd[out_ix].revents)
            append_chunk(out);
        if (err_ix >= 0 && pfd[err_ix].revents)
            append_chunk(err);
    }
    in.reset();
    out.fd.reset();
    err.fd.reset();
    if (masked)
        ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
}

int wait_child(pid_t pid) noexcept {
    int status = 0;
    pid_t r;
    do
        r = ::waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    if (r <= 0)
        return static_cast<int>(r);
    if (WIFSIGNALED(status))
        return KV_RUN_KILLED;
    return WEXITSTATUS(status);
}

} // namespace kv

namespace kv {

ssize_t write_quietly(int fd, const void *buf, size_t n) noexcept {
    sigset_t pipe_only, old, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    bool masked = ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old) == 0;
    sigemptyset(&pending);
    bool was_pending = masked && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    ssize_t r;
    do
        r = ::write(fd, buf, n);
    while (r < 0 && errno == EINTR);
    int saved = errno;
    if (r < 0 && saved == EPIPE && masked && !was_pending) {
        // The signal this write raised is pending on this thread: consume it before the mask is restored.
        static const timespec no_wait = {0, 0};
        while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    if (masked)
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return r;
}

} // namespace kv
