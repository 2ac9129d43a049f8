// SPDX-License-Identifier: LGPL-2.1-or-later
// Running one program with an argument vector for code inside the library.
#pragma once

#include <cstddef>
#include <initializer_list>

namespace kv {

// Runs PROG with ARGS (at most 16; no shell) where run_cmd would run TEXT through /bin/sh: a non-zero result
// is logged at LOG_WARNING as run_cmd logs it, "command failed [%d]: %s\n" with TEXT, the command as the log
// shows it. With QUIET the program's output and errors are read and dropped; otherwise they go to the
// caller's standard output and error. The result of the run: the exit status, KV_RUN_KILLED,
// KV_RUN_NOT_STARTABLE or -1 (where run_cmd gives 0 for a program killed by a signal).
int run_logged(const char *text, const char *prog, std::initializer_list<const char *> args,
               bool quiet = false) noexcept;

// What became of a run, in words: "exit status 3", "killed by a signal", "not started".
const char *run_result_text(int result, char *buf, size_t size) noexcept;

// Logs at LOG_DEBUG one line for a finished run: "ran: COMMAND (exit status 0)".  Every program and script
// the library runs goes through here, so that a caller that shows the debug log sees what was run and how it
// ended.  ARGV is the vector as executed; PROG replaces slot 0 (the name as the caller gave it, with its
// directory).  Arguments that the shell would split or expand are shown in single quotes.
void log_ran_argv(const char *prog, char *const argv[], int result) noexcept;
// The same for a shell command line or a script, shown as it is.
void log_ran_text(const char *text, int result) noexcept;

} // namespace kv
