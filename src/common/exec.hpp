// Running one program with an argument vector for code inside the library.
#pragma once

#include <initializer_list>

namespace kv {

// Runs PROG with ARGS (at most 16; no shell) where run_cmd would run TEXT through /bin/sh: a non-zero result
// is logged at LOG_WARNING as run_cmd logs it, "command failed [%d]: %s\n" with TEXT, the command as the log
// shows it. With QUIET the program's output and errors are read and dropped; otherwise they go to the
// caller's standard output and error. The result of the run: the exit status, KV_RUN_KILLED,
// KV_RUN_NOT_STARTABLE or -1 (where run_cmd gives 0 for a program killed by a signal).
int run_logged(const char *text, const char *prog, std::initializer_list<const char *> args,
               bool quiet = false) noexcept;

} // namespace kv
