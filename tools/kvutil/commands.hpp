// kvutil's command table.  Each command lives in a file of its own, named after what it does, and enters the
// table through a static `Register` object in that file, so adding a command touches no other file.
#pragma once

namespace kvutil {

struct Command {
    const char *name;
    const char *args;    // argument synopsis shown by --help
    const char *summary; // one line shown by --help
    // argv[0] is the command name; the result is the process exit status.
    int (*run)(int argc, char **argv);
};

// Adds a command to the table; commands are listed by --help in name order.
struct Register {
    explicit Register(const Command &c) noexcept;
};

// Prints "kvutil: <message>" on standard error; returns the exit status for a usage error (2).
int usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace kvutil
