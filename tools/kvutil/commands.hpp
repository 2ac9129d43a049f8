// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil's command table.  Each command lives in a file of its own, named after what it does, and enters the
// table through a static `Register` object in that file, so adding a command touches no other file.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace kvutil {

// A verb of a command ("pool create"), or of a subject of it ("iscsi lun add": path "lun add").  The grammar
// knows it by name, so that "kvutil CMD VERB --help" and "kvutil help CMD VERB" show its own usage and the
// completion offers it; the command's run function still carries it out.
struct Verb {
    const char *path;
    const char *args;    // argument synopsis shown by kvutil --help
    const char *summary; // one line shown by kvutil --help
    // The verb's help text ("Usage: kvutil CMD VERB ..."); nullptr when the command prints it itself for
    // "VERB --help".
    const char *help = nullptr;
    // After the verb's first operand every word is an operand, even one that begins with '-' (a text to
    // show).
    bool verbatim = false;
};

struct Command {
    const char *name;
    const char *args;    // argument synopsis shown by --help
    const char *summary; // one line shown by --help
    // argv[0] is the command name, the verb's words follow; the result is the process exit status.
    int (*run)(int argc, char **argv);
    std::vector<Verb> verbs = {};
};

// The options that go anywhere on the command line, before or after the command.
struct GlobalOptions {
    bool quiet = false;   // -q: only errors reach the terminal
    bool verbose = false; // -v: also what the library logs and the output of the tools it runs
};
const GlobalOptions &global_options();

// The options of the listings (disks, scan): exact sizes in bytes (--bytes) and the columns to show
// (-o COLUMNS, a comma-separated list as lsblk takes it; empty for the default columns).
struct ListingOptions {
    bool bytes = false;
    std::string columns;
};
const ListingOptions &listing_options();

// Adds a command to the table; commands are listed by --help in name order.
struct Register {
    explicit Register(const Command &c) noexcept;
};

// The exit status of a usage error, and of an operand that names nothing on this machine (a disk or pool
// that is not there): both are refused before anything runs.
constexpr int invalid_operand = 2;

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
// does not begin with '-' (after "--", any word).  nullopt when the command goes on; otherwise the exit
// status to end with: 0 after the help, 2 after a usage error (reported on standard error, naming the command
// from argv[0]).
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
