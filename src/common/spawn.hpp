// SPDX-License-Identifier: LGPL-2.1-or-later
// Starting a child program and serving its pipes.  The one way the library starts a process: without copying
// the caller's address space (the management daemon is large and runs many tools per operation), so the child
// shares the caller's memory until it has executed the program.
#pragma once

#include "common/handle.hpp"
#include "kavari.h"

#include <cstddef>
#include <sys/types.h>

namespace kv {

// What the child is and where its standard streams go.
struct SpawnSpec {
    const char *path_or_name = nullptr; // a path, or a name looked up in PATH when path_lookup is set
    bool path_lookup = false;           // execvpe (PATH of the caller's environment) instead of execve
    char *const *argv = nullptr;        // NULL-terminated argument vector
    char *const *envp = nullptr;        // environment of the program; nullptr for the caller's
    int fd0 = -1, fd1 = -1, fd2 = -1;   // descriptors that become standard input, output, error; -1 inherits
    int extra_close_fd = -1;            // one more caller descriptor (above 2) closed in the child
    bool reset_priority = false;        // run the program with nice value 0 instead of the caller's
    // Exit status of the child when the program cannot be executed.
    int exec_fail_status = KV_RUN_NOT_STARTABLE;
    bool close_fds = true;          // close descriptors 3 to 254 in the child
    bool close_all_fds = false;     // with close_fds: close every descriptor above 2, not only up to 254
    bool clear_signal_mask = false; // start the program with no signal blocked instead of the caller's mask
    // When executing the program fails with ETXTBSY (a file still open for writing somewhere), this program
    // and vector are executed instead; nullptr: none.
    const char *busy_path = nullptr;
    char *const *busy_argv = nullptr;
};

// Starts the child: it takes fd0..fd2 as its standard streams, closes descriptors 3 to 254 (when close_fds;
// every one above 2 with close_all_fds) and extra_close_fd, resets every signal disposition to the default,
// restores the caller's signal mask and executes the program (busy_path when the program's file is busy).
// A program that cannot be executed ends the child with exec_fail_status; that is not a failure here.
// Returns the process id, or -1 with *err (when given) and errno set when no child could be started.
pid_t spawn(const SpawnSpec &spec, int *err) noexcept;

// A pipe; both ends close-on-exec, so that no other thread's child inherits them.
struct Pipe {
    Fd rd, wr;
};
// Creates the pipe; false with errno set.
bool make_pipe(Pipe &p) noexcept;

// One captured stream of a child: the parent's read end and the caller's buffer.
struct Capture {
    Fd fd;
    char *buf = nullptr; // nullptr: what arrives is read and dropped
    size_t size = 0;
    size_t pos = 0;     // where the next chunk goes; advances by the length of each chunk as a string
    bool drain = false; // once the buffer is full: keep reading and drop (true) or close the pipe (false)
};

// Serves the child's pipes at once until all are done: writes input (the whole text, as the child accepts it)
// into in, then closes it; appends what arrives on out and err to their buffers in chunks of at most 1023
// bytes, each NUL-terminated within the buffer.  Any of the descriptors may be absent.  The descriptors are
// made non-blocking here.  A child that stops reading early does not raise SIGPIPE in the caller.
void serve(Fd in, const char *input, Capture &out, Capture &err) noexcept;

// Reads one chunk of at most 1023 bytes from c.fd and appends it as a string at c.pos, bounded by the room
// left (a chunk read into a full buffer, or with no buffer, is dropped).  1 when a chunk was read, -1 when
// the non-blocking pipe holds nothing now, 0 at end of file or on a read error.  c.fd is closed when the
// result is 0, and once the buffer is full unless the capture drains.
int append_chunk(Capture &c) noexcept;

// Waits for the child (retrying when interrupted): the wait result when it is 0 or less, KV_RUN_KILLED when
// the child was ended by a signal, else its exit status.
int wait_child(pid_t pid) noexcept;

} // namespace kv

namespace kv {

// write(2) with SIGPIPE held back in the calling thread, retried when interrupted: a reader that has gone
// costs the caller EPIPE, not the process.  A SIGPIPE that this write raised is taken off again; one that was
// pending before is left as it was.  write's result, with its errno.
ssize_t write_quietly(int fd, const void *buf, size_t n) noexcept;

} // namespace kv
