// kvutil: the command-line companion of libkavari.  Scripts (and generated spools) call it to reach the
// library, and administrators use it to look at the machine.
#include "commands.hpp"

#include "kavari.h"
#include "text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdio_ext.h>
#include <vector>

namespace kvutil {
namespace {

// Built during static initialisation by the Register objects of the command files.
std::vector<Command> &table() {
    static std::vector<Command> commands;
    return commands;
}

std::vector<Command> sorted_commands() {
    std::vector<Command> v = table();
    std::sort(v.begin(), v.end(),
              [](const Command &a, const Command &b) { return std::strcmp(a.name, b.name) < 0; });
    return v;
}

void print_help(FILE *out) {
    std::fprintf(out, "Usage: kvutil [--help] [--version] COMMAND [ARGS...]\n\n"
                      "The command-line companion of libkavari, the system library of the Kavari storage "
                      "appliances.\n\nCommands:\n");
    for (const Command &c : sorted_commands()) {
        std::fprintf(out, "  %-32s %s\n", formatted("%s %s", c.name, c.args).c_str(), c.summary);
    }
}

int run_help(int, char **) {
    print_help(stdout);
    return 0;
}

int run_version(int, char **) {
    std::printf("kvutil %s\n", KAVARI_VERSION);
    return 0;
}

const Register help_cmd({"help", "", "show this help", run_help});
const Register version_cmd({"version", "", "show the version of kvutil", run_version});

const Command *find_command(const char *name) {
    for (const Command &c : table())
        if (std::strcmp(c.name, name) == 0)
            return &c;
    return nullptr;
}

// The exit status once the command has run: output that could not be written (a full disk, a closed
// descriptor) fails the command, whatever the command itself answered, with one message on standard error.
// An error seen by a flush of the command's own is in err, the errno it left.  A closed standard output
// that nothing was written to is no failure.
int finish_output(const char *cmd, int status, int err) {
    bool failed = std::ferror(stdout) != 0;
    const bool pending = __fpending(stdout) != 0;
    if (std::fflush(stdout) != 0 && !failed) {
        failed = true;
        err = errno;
    }
    if (std::fclose(stdout) != 0 && !failed && (pending || errno != EBADF)) {
        failed = true;
        err = errno;
    }
    if (!failed)
        return status;
    if (err != 0)
        std::fprintf(stderr, "kvutil: %s: cannot write the output: %s\n", cmd, std::strerror(err));
    else
        std::fprintf(stderr, "kvutil: %s: cannot write the output\n", cmd);
    return status == 0 ? 1 : status;
}

} // namespace

Register::Register(const Command &c) noexcept {
    table().push_back(c);
}

int usage_error(const char *fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    std::fputs("kvutil: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    return 2;
}

void note_unknown_system(const char *cmd) {
    if (get_systype() == 0)
        std::fprintf(stderr,
                     "kvutil: %s: the system type of this machine is unknown, so no bays are mapped\n", cmd);
}

std::optional<int> parse_args(int argc, char **argv, std::initializer_list<Option> options, const char *help,
                              const char **operand) {
    return parse_args(argc, argv, options, help, operand, operand ? -1 : 0);
}

// count -1: at most one operand, which may be left out (the form with one optional operand).
std::optional<int> parse_args(int argc, char **argv, std::initializer_list<Option> options, const char *help,
                              const char **operands, int count) {
    const char *cmd = argv[0];
    const int room = count < 0 ? 1 : count;
    int taken = 0;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::fputs(help, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        const Option *option = nullptr;
        for (const Option &o : options)
            if (std::strcmp(arg, o.name) == 0)
                option = &o;
        if (option && option->value) {
            if (++i == argc)
                return usage_error("%s: %s takes a value (see kvutil %s --help)", cmd, arg, cmd);
            *option->value = argv[i];
        } else if (option) {
            *option->flag = true;
        } else if (taken < room && arg[0] != '-') {
            operands[taken++] = arg;
        } else if (room > 0 && arg[0] != '-') {
            return usage_error("%s: unexpected argument '%s' (see kvutil %s --help)", cmd, arg, cmd);
        } else {
            return usage_error("%s: unknown argument '%s' (see kvutil %s --help)", cmd, arg, cmd);
        }
    }
    if (count > 0 && taken < count)
        return usage_error("%s: missing argument (see kvutil %s --help)", cmd, cmd);
    return std::nullopt;
}

} // namespace kvutil

int main(int argc, char **argv) {
    using namespace kvutil;
    if (argc < 2) {
        print_help(stderr);
        return 2;
    }
    const char *name = argv[1];
    if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0)
        name = "help";
    else if (std::strcmp(name, "--version") == 0 || std::strcmp(name, "-V") == 0)
        name = "version";
    const Command *cmd = find_command(name);
    if (!cmd)
        return usage_error("unknown command '%s' (see kvutil --help)", name);
    int status = cmd->run(argc - 1, argv + 1);
    return finish_output(cmd->name, status, errno);
}
