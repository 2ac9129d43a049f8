// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil: the command-line companion of libkavari.  Scripts (and generated spools) call it to reach the
// library, and administrators use it to look at the machine.
//
// The grammar is CLI11's: every command and verb is a subcommand of its own, so that each has its --help,
// the options -q, -v and --json go anywhere before or after the command, and a word that names nothing is a
// usage error (exit 2).  The words and options of a verb go on to the command's run function, which checks
// its operands before it changes anything.
#include "commands.hpp"
#include "library_log.hpp"
#include "names.hpp"

#include "kavari.h"
#include "text.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <map>
#include <memory>
#include <stdio_ext.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace kvutil {
namespace {

// Built during static initialisation by the Register objects of the command files.
std::vector<Command> &table() {
    // A function-local static is built on the first call, so a Register object in any source file
    // can add to it, whatever order the files are initialised in.
    static std::vector<Command> commands;
    return commands;
}

GlobalOptions globals;
ListingOptions listing;

std::vector<Command> sorted_commands() {
    // Sorts a copy, because the table's own order depends on the order in which the files' static
    // objects were initialised.
    std::vector<Command> v = table();
    std::sort(v.begin(), v.end(),
              [](const Command &a, const Command &b) { return std::strcmp(a.name, b.name) < 0; });
    return v;
}

// "  head    summary", the summary on a line of its own when the head is wider than the column.
std::string line(const std::string &head, const char *summary, int width) {
    if (static_cast<int>(head.size()) > width)
        return head + "\n" + std::string(static_cast<size_t>(width) + 1, ' ') + summary + "\n";
    std::string text = head;
    text.resize(static_cast<size_t>(width), ' ');
    return text + " " + summary + "\n";
}

std::string main_help() {
    std::string help =
        "Usage: kvutil [OPTIONS] COMMAND [VERB] [ARGS...]\n\n"
        "The command-line companion of libkavari, the system library of the Kavari storage "
        "appliances.\n\n"
        "Options (before or after the command):\n"
        "  -h, --help     show this help; with a command or verb, its own usage\n"
        "  -V, --version  show the version of kvutil\n"
        "  -q, --quiet    print only errors\n"
        "  -v, --verbose  also show what the library logs (the commands it runs, their output)\n"
        "                 and the output of the tools it runs\n"
        "  --json         JSON output, for the commands that have it\n\n"
        "Commands:\n";
    for (const Command &c : sorted_commands()) {
        help += line(std::string("  ") + c.name + " " + c.args, c.summary, 34);
        for (const Verb &v : c.verbs)
            help += line(std::string("    ") + v.path + " " + v.args, v.summary, 34);
    }
    help +=
        "\nkvutil help COMMAND [VERB] and kvutil COMMAND [VERB] --help show the usage of one command or "
        "verb.\n"
        "Exit status: 0 done; 1 the operation failed or its output could not be written; 2 a usage error or "
        "an\ninvalid operand (refused before anything runs).\n";
    return help;
}

int run_help(int, char **) {
    std::fputs(main_help().c_str(), stdout);
    return 0;
}

int run_version(int, char **) {
    std::printf("kvutil %s\n", KAVARI_VERSION);
    return 0;
}

const Register help_cmd({"help", "[COMMAND [VERB]]", "show this help, or the usage of a command or verb",
                         run_help});
const Register version_cmd({"version", "", "show the version of kvutil", run_version});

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

// ---------------------------------------------------------------------------------------------------------------
// Where output goes.  Every tool the library runs without capturing its output inherits descriptors 1 and 2;
// kvutil's own output goes to copies of them, so that descriptors 1 and 2 can lead to /dev/null: the tools'
// chatter ("mdadm: added /dev/sdb1") reaches the terminal only with -v.  With -q kvutil's own output other
// than errors goes to /dev/null as well.

// A stream on a copy of descriptor fd; when fd is closed, a stream every write to which fails, as a write to
// the closed descriptor would.
FILE *own_stream(int fd, const char *mode) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0)
        return std::fopen("/dev/null", "re");
    FILE *f = fdopen(copy, mode);
    if (!f)
        close(copy);
    return f;
}

void route_output() {
    FILE *out = own_stream(STDOUT_FILENO, "w");
    FILE *err = own_stream(STDERR_FILENO, "w");
    // Descriptors 1 and 2 stay open (on /dev/null when they are closed or not shown), so that no file the
    // library opens takes their number and receives a tool's output.
    const bool shown = globals.verbose;
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        if (shown && fcntl(fd, F_GETFD) >= 0)
            continue;
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0)
            continue;
        if (null != fd) {
            dup2(null, fd);
            close(null);
        } else {
            fcntl(fd, F_SETFD, 0);
        }
    }
    if (err) {
        setvbuf(err, nullptr, _IONBF, 0);
        stderr = err;
    }
    if (globals.quiet) {
        if (out)
            std::fclose(out);
        out = std::fopen("/dev/null", "we");
    }
    if (out)
        stdout = out;
}

// ---------------------------------------------------------------------------------------------------------------
// The grammar.

// Help texts the grammar prints itself, by subcommand.
std::map<const CLI::App *, std::string> &help_texts() {
    static std::map<const CLI::App *, std::string> texts;
    return texts;
}

class HelpText : public CLI::FormatterBase {
  public:
    std::string make_help(const CLI::App *app, std::string, CLI::AppFormatMode) const override {
        auto it = help_texts().find(app);
        return it == help_texts().end() ? std::string() : it->second;
    }
};

// The words of the command line up to the subcommand: "pool create".
std::string path_of(const CLI::App *app) {
    std::string path;
    for (; app && app->get_parent(); app = app->get_parent())
        path = app->get_name() + (path.empty() ? "" : " ") + path;
    return path;
}

void add_global_options(CLI::App *app) {
    app->add_flag("-q,--quiet", globals.quiet);
    app->add_flag("-v,--verbose", globals.verbose);
}

CLI::App *add_node(CLI::App *parent, const std::string &name, const char *summary) {
    CLI::App *app = parent->add_subcommand(name, summary ? summary : "");
    app->allow_extras();
    app->require_subcommand(0, 1);
    // Without a help text of the grammar's own, --help goes on to the command, which prints its help.
    app->set_help_flag();
    add_global_options(app);
    return app;
}

// A subject ("iscsi lun") that only groups verbs: its help lists them.
std::string subject_help(const std::string &path, const Command &c) {
    std::string help = "Usage: kvutil " + path + " VERB [ARGS...]\n\n";
    const std::string subject = path.substr(std::strlen(c.name) + 1);
    for (const Verb &v : c.verbs)
        if (std::string(v.path).rfind(subject + " ", 0) == 0)
            help += line(std::string("  kvutil ") + c.name + " " + v.path + " " + v.args, v.summary, 56);
    return help;
}

void give_help(CLI::App *app, std::string text) {
    app->set_help_flag("-h,--help", "show this verb's usage");
    help_texts()[app] = std::move(text);
}

void declare(CLI::App &root, const Command &c) {
    CLI::App *cmd = add_node(&root, c.name, c.summary);
    for (const Verb &v : c.verbs) {
        CLI::App *node = cmd;
        std::vector<std::string> words = CLI::detail::split(v.path, ' ');
        for (size_t i = 0; i < words.size(); ++i) {
            CLI::App *next = nullptr;
            for (CLI::App *sub : node->get_subcommands({}))
                if (sub->get_name() == words[i])
                    next = sub;
            if (!next) {
                const bool last = i + 1 == words.size();
                next = add_node(node, words[i], last ? v.summary : "");
                if (!last)
                    give_help(next, subject_help(path_of(next), c));
            }
            node = next;
        }
        if (v.help)
            give_help(node, v.help);
        if (v.verbatim)
            node->prefix_command();
    }
}

// The deepest subcommand the command line chose.
CLI::App *chosen(CLI::App *app) {
    for (;;) {
        std::vector<CLI::App *> subs = app->get_subcommands();
        if (subs.empty())
            return app;
        app = subs.front();
    }
}

const Command *find_command(const std::string &name) {
    for (const Command &c : table())
        if (name == c.name)
            return &c;
    return nullptr;
}

CLI::App *find_node(CLI::App &root, const std::vector<std::string> &words) {
    CLI::App *node = &root;
    for (const std::string &w : words) {
        CLI::App *next = nullptr;
        for (CLI::App *sub : node->get_subcommands({}))
            if (sub->get_name() == w)
                next = sub;
        if (!next)
            return nullptr;
        node = next;
    }
    return node;
}

int run_command(const Command &c, std::vector<std::string> words) {
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return c.run(static_cast<int>(words.size()), argv.data());
}

int usage(const std::string &message) {
    std::fprintf(stderr, "kvutil: %s\n", message.c_str());
    return 2;
}

} // namespace

const GlobalOptions &global_options() {
    return globals;
}

const ListingOptions &listing_options() {
    return listing;
}

// Runs before main, where nothing could catch an exception; being noexcept, it ends the program if
// the table cannot grow.
Register::Register(const Command &c) noexcept {
    table().push_back(c);
}

// Returns the usage status 2, so that callers can print the message and leave with a single return
// statement.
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
    if (get_systype() == 0 && !globals.quiet)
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
    bool before_end = true; // until "--"
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (before_end && std::strcmp(arg, "--") == 0) {
            before_end = false;
            continue;
        }
        if (!before_end) {
            if (taken == room)
                return usage_error("%s: unexpected argument '%s' (see kvutil %s --help)", cmd, arg, cmd);
            operands[taken++] = arg;
            continue;
        }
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

namespace {

int kvutil_main(int argc, char **argv) {
    using namespace kvutil;
    // The completion's own verb, outside the grammar and the listing.
    if (argc >= 3 && argc <= 4 && std::strcmp(argv[1], "__names") == 0) {
        route_output();
        return finish_output("__names", print_names(argv[2], argc == 4 ? argv[3] : nullptr), errno);
    }
    // The device manager's rule runs "kvutil internal-link DEVICE" for every disk at every boot and hot-plug.
    // That form (no option, an operand that is no option either) goes straight to the command: building the
    // grammar of every command would cost more than naming the link.  What the grammar would hand the
    // command is the same two words.
    if (argc == 3 && std::strcmp(argv[1], "internal-link") == 0 && argv[2][0] != '-') {
        if (const Command *c = find_command(argv[1])) {
            route_output();
            return finish_output(c->name, c->run(2, argv + 1), errno);
        }
    }
    // "--" ends the options: every word after it is an operand of the verb, whatever it begins with.
    std::vector<std::string> args, operands;
    bool operands_only = false;
    for (int i = 1; i < argc; ++i) {
        if (!operands_only && std::strcmp(argv[i], "--") == 0)
            operands_only = true;
        (operands_only ? operands : args).push_back(argv[i]);
    }

    CLI::App root{"kvutil", "kvutil"};
    root.formatter(std::make_shared<HelpText>());
    root.allow_extras();
    root.require_subcommand(0, 1);
    bool json = false, version = false;
    add_global_options(&root);
    root.add_flag("--json", json);
    root.add_flag("-V,--version", version);
    give_help(&root, main_help());
    for (const Command &c : sorted_commands())
        declare(root, c);
    for (const char *name : {"disks", "scan"}) {
        CLI::App *node = find_node(root, {name});
        node->add_flag("--bytes", listing.bytes, "sizes in bytes");
        node->add_option("-o,--output", listing.columns, "the columns to show");
    }
    // "help --help" and "version --help" are the main help.
    give_help(find_node(root, {"help"}), main_help());
    give_help(find_node(root, {"version"}), main_help());

    std::reverse(args.begin(), args.end());
    try {
        root.parse(args);
    } catch (const CLI::CallForHelp &) {
        CLI::App *app = chosen(&root);
        if (app == &root && !root.remaining().empty())
            return usage("unknown command '" + root.remaining().front() + "' (see kvutil --help)");
        // With -q nothing but errors is printed, a help text as little as any other output.
        if (!globals.quiet)
            std::fputs(help_texts()[app].c_str(), stdout);
        return finish_output("help", 0, errno);
    } catch (const CLI::ParseError &e) {
        return usage(std::string(e.what()) + " (see kvutil --help)");
    }
    if (version)
        return finish_output("version", run_version(0, nullptr), 0);

    CLI::App *leaf = chosen(&root);
    if (leaf == &root) {
        std::vector<std::string> extra = root.remaining();
        if (extra.empty() && operands.empty()) {
            std::fputs(main_help().c_str(), stderr);
            return 2;
        }
        return usage("unknown command '" + (extra.empty() ? operands.front() : extra.front()) +
                     "' (see kvutil --help)");
    }
    // The command's words: the subcommands chosen, each followed by what it did not take itself.
    std::vector<std::string> words;
    std::vector<CLI::App *> path;
    for (CLI::App *app = leaf; app != &root; app = app->get_parent())
        path.insert(path.begin(), app);
    for (CLI::App *app : path) {
        words.push_back(app->get_name());
        std::vector<std::string> rest = app->remaining();
        words.insert(words.end(), rest.begin(), rest.end());
    }
    if (json)
        words.push_back("--json");
    words.insert(words.end(), operands.begin(), operands.end());
    const Command *cmd = find_command(words.front());

    route_output();
    show_library_log(globals.verbose);
    int status;
    if (std::strcmp(cmd->name, "help") == 0 && words.size() > 1) {
        // kvutil help CMD [VERB]: the help the grammar holds, else the command's own.
        std::vector<std::string> topic(words.begin() + 1, words.end());
        const Command *about = find_command(topic.front());
        // The deepest subcommand the words name; words beyond it go to a command that reads them itself.
        size_t known = topic.size();
        while (known > 1 && !find_node(root, {topic.begin(), topic.begin() + static_cast<long>(known)}))
            --known;
        CLI::App *node = find_node(root, {topic.begin(), topic.begin() + static_cast<long>(known)});
        if (node && known < topic.size() && (help_texts().count(node) || !node->get_subcommands({}).empty()))
            node = nullptr;
        if (!about || !node)
            return usage("help: no command or verb '" + CLI::detail::join(topic, " ") +
                         "' (see kvutil --help)");
        if (known == topic.size() && help_texts().count(node)) {
            std::fputs(help_texts()[node].c_str(), stdout);
            status = 0;
        } else {
            topic.push_back("--help");
            status = run_command(*about, topic);
        }
    } else {
        status = run_command(*cmd, words);
    }
    return finish_output(cmd->name, status, errno);
}

} // namespace

int main(int argc, char **argv) {
    // Running out of memory (or any other exception a command lets through) ends kvutil with a message and
    // status 1, never with an abort.
    try {
        return kvutil_main(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kvutil: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "kvutil: unexpected failure\n");
    }
    return 1;
}
