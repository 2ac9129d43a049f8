// kvutil's command table.  Each command lives in a file of its own, named after what it does, and enters the
// table through a static `Register` object in that file, so adding a command touches no other file.
#pragma once

#include <initializer_list>
#include <optional>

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

// An option of a command: a switch ("--json") sets its flag; an option with a value ("--selftest short")
// stores the argument that follows it.
struct Option {
    const char *name;
    bool *flag = nullptr;
    const char **value = nullptr;
};

// The argument loop the commands share.  Each of argv[1..] is one of the options, "--help" or "-h" (which
// prints the help text on standard output), or, for a command that takes one, its operand: one word that
// does not begin with '-'.  nullopt when the command goes on; otherwise the exit status to end with: 0 after
// the help, 2 after a usage error (reported on standard error, naming the command from argv[0]).
std::optional<int> parse_args(int argc, char **argv, std::initializer_list<Option> options, const char *help,
                              const char **operand = nullptr);

// The same for a command that takes exactly `count` operands: they are stored in order into operands[0 ..
// count-1]; fewer or more words are a usage error.
std::optional<int> parse_args(int argc, char **argv, std::initializer_list<Option> options, const char *help,
                              const char **operands, int count);

// On a machine that is no known model the library maps no bay, so a listing of the disks in the bays comes
// out empty; this tells the user why, on standard error ("kvutil: CMD: ..."), and leaves the exit status
// alone.
void note_unknown_system(const char *cmd);

} // namespace kvutil
