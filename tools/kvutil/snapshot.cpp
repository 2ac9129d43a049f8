// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil snapshot ...: the snapper snapshots of shares.  Reading: the configurations, a configuration's
// snapshots, the changes between two snapshots, the snapshots in which a path changed (each as aligned text
// or, with --json, JSON).  Changing: creating and deleting a named snapshot of a share, cloning a named
// snapshot into a new share.
#include "commands.hpp"

#include "kavari.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kvutil {
namespace {

constexpr char help[] =
    "Usage: kvutil snapshot configs [--json]\n"
    "       kvutil snapshot list CONFIG|SUBVOLUME [--json]\n"
    "       kvutil snapshot status CONFIG FROM TO [--json]\n"
    "       kvutil snapshot versions PATH [--json]\n"
    "       kvutil snapshot create SUBVOLUME NAME [--json]\n"
    "       kvutil snapshot delete SUBVOLUME NAME\n"
    "       kvutil snapshot clone POOL SHARE NAME TARGET-POOL TARGET-NAME\n\n"
    "The snapper snapshots of shares. A SUBVOLUME is the share's path as its snapper configuration names it\n"
    "(/POOL/SHARE); a snapshot NAME is the one it was created with. TO 0 is the live share. Operands that\n"
    "begin with '-' follow '--'.\n";

// The words of a command line: operands, and whether --json was given.
struct Words {
    std::vector<const char *> operands;
    bool json = false;
};

// Splits argv[1..] into options and operands; the exit status when the command ends here.
std::optional<int> split(int argc, char **argv, Words *w) {
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (options && std::strcmp(a, "--") == 0) {
            options = false;
        } else if (options && (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0)) {
            std::fputs(help, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        } else if (options && std::strcmp(a, "--json") == 0) {
            w->json = true;
        } else if (options && a[0] == '-' && a[1] != '\0') {
            return usage_error("snapshot: unknown argument '%s' (see kvutil snapshot --help)", a);
        } else {
            w->operands.push_back(a);
        }
    }
    return std::nullopt;
}

void print_json(const nlohmann::json &j) {
    std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

// A failure of the library, in one line: what failed and why, in words (errno-style codes by their text).
int failed(const char *what, const char *subject, int code) {
    int e = code < 0 ? -code : code;
    if (e == ENOENT || e == ENOEXEC || e == ENOMEM || e == ENODEV || e == EINVAL)
        std::fprintf(stderr, "kvutil: snapshot %s %s: %s\n", what, subject,
                     e == ENOENT    ? "no such configuration or snapshot"
                     : e == ENOEXEC ? "snapper cannot be run"
                     : e == ENODEV  ? "the configuration file cannot be read"
                                    : std::strerror(e));
    else
        std::fprintf(stderr, "kvutil: snapshot %s %s: snapper failed with exit status %d\n", what, subject,
                     code);
    return 1;
}

std::optional<unsigned long> number_operand(const char *text) {
    unsigned long n = 0;
    std::string_view s(text);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty())
        return std::nullopt;
    return n;
}

const char *type_text(int type) {
    return type == SNAPSHOT_PRE ? "pre" : type == SNAPSHOT_POST ? "post" : "single";
}

// One snapshot as snapshot list --json shows it.
nlohmann::json snapshot_json(const snapper_snapshot *s) {
    return {{"number", s->number},
            {"type", type_text(s->type)},
            {"pre_number", s->pre_number},
            {"date", s->date},
            {"user", s->user},
            {"cleanup", s->cleanup},
            {"description", s->description},
            {"userdata", s->userdata}};
}

int run_configs(const Words &w) {
    if (!w.operands.empty())
        return usage_error("snapshot configs: unexpected argument '%s'", w.operands[0]);
    snapper_config *configs = nullptr;
    unsigned count = 0;
    int r = snapper_get_configs(&configs, &count);
    if (r != 0)
        return failed("configs", "", r);
    nlohmann::json j = nlohmann::json::array();
    size_t width = 6;
    for (unsigned i = 0; i < count; ++i)
        width = std::max(width, std::strlen(configs[i].name));
    if (!w.json)
        std::printf("%-*s  %s\n", static_cast<int>(width), "CONFIG", "SUBVOLUME");
    for (unsigned i = 0; i < count; ++i) {
        if (w.json)
            j.push_back({{"name", configs[i].name}, {"subvolume", configs[i].subvolume}});
        else
            std::printf("%-*s  %s\n", static_cast<int>(width), configs[i].name, configs[i].subvolume);
        std::free(configs[i].name);
        std::free(configs[i].subvolume);
    }
    std::free(configs);
    if (w.json)
        print_json(j);
    return 0;
}

int run_list(const Words &w) {
    if (w.operands.size() != 1)
        return usage_error("snapshot list: give one CONFIG or SUBVOLUME (see kvutil snapshot --help)");
    std::string config = w.operands[0];
    if (config.front() == '/') {
        char *name = nullptr;
        int r = snapper_get_config_name(config.c_str(), &name);
        if (r != 0)
            return failed("list", w.operands[0], r);
        config = name;
        std::free(name);
    }
    snapper_snapshot *list = nullptr;
    unsigned count = 0;
    int r = snapper_get_list(config.c_str(), &list, &count);
    if (r != 0) {
        snapper_free_snapshot(list);
        return failed("list", w.operands[0], r);
    }
    nlohmann::json j = nlohmann::json::array();
    if (!w.json)
        std::printf("%6s  %-6s  %5s  %-19s  %-8s  %-8s  %-20s  %s\n", "NUMBER", "TYPE", "PRE", "DATE", "USER",
                    "CLEANUP", "DESCRIPTION", "USERDATA");
    for (snapper_snapshot *s = list; s; s = s->next) {
        if (w.json)
            j.push_back(snapshot_json(s));
        else
            std::printf("%6d  %-6s  %5s  %-19s  %-8s  %-8s  %-20s  %s\n", s->number, type_text(s->type),
                        s->pre_number ? std::to_string(s->pre_number).c_str() : "", s->date, s->user,
                        s->cleanup, s->description, s->userdata);
    }
    snapper_free_snapshot(list);
    if (w.json)
        print_json({{"config", config}, {"snapshots", j}});
    return 0;
}

int run_status(const Words &w) {
    if (w.operands.size() != 3)
        return usage_error("snapshot status: give CONFIG FROM TO (see kvutil snapshot --help)");
    auto from = number_operand(w.operands[1]), to = number_operand(w.operands[2]);
    if (!from || !to)
        return usage_error("snapshot status: FROM and TO are snapshot numbers");
    char **lines = nullptr;
    unsigned count = 0;
    int r = snapper_get_status(w.operands[0], *from, *to, &lines, &count);
    if (r != 0)
        return failed("status", w.operands[0], r);
    nlohmann::json j = nlohmann::json::array();
    for (unsigned i = 0; i < count; ++i) {
        std::string_view line(lines[i]);
        size_t blank = line.find(' ');
        std::string_view status = line.substr(0, blank);
        std::string_view path = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
        if (w.json)
            j.push_back({{"status", status}, {"path", path}});
        else
            std::printf("%s\n", lines[i]);
        std::free(lines[i]);
    }
    std::free(lines);
    if (w.json)
        print_json(j);
    return 0;
}

int run_versions(const Words &w) {
    if (w.operands.size() != 1)
        return usage_error("snapshot versions: give one PATH (see kvutil snapshot --help)");
    int *numbers = nullptr;
    unsigned count = 0;
    int r = snapper_get_file_versions(w.operands[0], &numbers, &count);
    if (r < 0) {
        std::fprintf(stderr, "kvutil: snapshot versions %s: %s\n", w.operands[0], std::strerror(errno));
        return 1;
    }
    if (r != 0) {
        std::free(numbers);
        return failed("versions", w.operands[0], r);
    }
    nlohmann::json j = nlohmann::json::array();
    for (unsigned i = 0; i < count; ++i) {
        if (w.json)
            j.push_back(numbers[i]);
        else
            std::printf("%d\n", numbers[i]);
    }
    std::free(numbers);
    if (w.json)
        print_json(j);
    return 0;
}

// The snapshot NAME of SUBVOLUME, just made, as snapshot list --json shows it.
int print_made(const char *subvolume, const char *name) {
    int number = 0;
    char *config = nullptr;
    int r = snapper_get_snapshot_number(subvolume, name, &number);
    if (r == 0)
        r = snapper_get_config_name(subvolume, &config);
    snapper_snapshot *list = nullptr;
    unsigned count = 0;
    if (r == 0)
        r = snapper_get_list(config, &list, &count);
    std::free(config);
    const snapper_snapshot *made = nullptr;
    for (const snapper_snapshot *s = list; s && r == 0; s = s->next)
        if (s->number == number)
            made = s;
    if (made)
        print_json(snapshot_json(made));
    else
        std::fprintf(stderr, "kvutil: snapshot create %s: made, but snapper does not list it in %s\n", name,
                     subvolume);
    snapper_free_snapshot(list);
    return made && std::fflush(stdout) == 0 ? 0 : 1;
}

int run_change(const Words &w, const char *what) {
    bool create = std::strcmp(what, "create") == 0, clone = std::strcmp(what, "clone") == 0;
    if (w.json && !create)
        return usage_error("snapshot %s: --json is for the reading commands and create", what);
    size_t want = clone ? 5 : 2;
    if (w.operands.size() != want)
        return usage_error("snapshot %s: give %s (see kvutil snapshot --help)", what,
                           clone ? "POOL SHARE NAME TARGET-POOL TARGET-NAME" : "SUBVOLUME NAME");
    const auto &o = w.operands;
    int r = clone    ? zfs_snapshot_clone(o[0], o[1], o[2], o[3], o[4])
            : create ? snapshot_create(o[0], o[1])
                     : snapshot_delete(o[0], o[1]);
    if (r == -EEXIST) {
        if (clone)
            std::fprintf(stderr, "kvutil: snapshot clone %s: /%s/%s exists\n", o[2], o[3], o[4]);
        else
            std::fprintf(stderr, "kvutil: snapshot create %s: a snapshot of that name exists in %s\n", o[1],
                         o[0]);
        return 1;
    }
    if (r != 0)
        return failed(what, o[clone ? 2 : 1], r);
    return w.json ? print_made(o[0], o[1]) : 0;
}

int run_snapshot(int argc, char **argv) {
    if (argc < 2)
        return usage_error("snapshot: give a subcommand (see kvutil snapshot --help)");
    const char *sub = argv[1];
    if (std::strcmp(sub, "--help") == 0 || std::strcmp(sub, "-h") == 0) {
        std::fputs(help, stdout);
        return 0;
    }
    Words w;
    if (auto status = split(argc - 1, argv + 1, &w))
        return *status;
    try {
        if (std::strcmp(sub, "configs") == 0)
            return run_configs(w);
        if (std::strcmp(sub, "list") == 0)
            return run_list(w);
        if (std::strcmp(sub, "status") == 0)
            return run_status(w);
        if (std::strcmp(sub, "versions") == 0)
            return run_versions(w);
        if (std::strcmp(sub, "create") == 0 || std::strcmp(sub, "delete") == 0 ||
            std::strcmp(sub, "clone") == 0)
            return run_change(w, sub);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kvutil: snapshot %s: %s\n", sub, e.what());
        return 1;
    }
    return usage_error("snapshot: unknown subcommand '%s' (see kvutil snapshot --help)", sub);
}

// Each verb's own help.
constexpr char configs_help[] = "Usage: kvutil snapshot configs [--json]\n\n"
                                "The snapper configurations: each name and the subvolume it snapshots.\n";
constexpr char list_help[] =
    "Usage: kvutil snapshot list CONFIG|SUBVOLUME [--json]\n\n"
    "The snapshots of the configuration CONFIG, or of the one that snapshots SUBVOLUME "
    "(/POOL/SHARE):\nnumber, type, pre number, date, user, cleanup, description and user data.\n";
constexpr char status_help[] =
    "Usage: kvutil snapshot status CONFIG FROM TO [--json]\n\n"
    "The files changed between the snapshots FROM and TO of CONFIG; TO 0 is the live share.\n";
constexpr char versions_help[] = "Usage: kvutil snapshot versions PATH [--json]\n\n"
                                 "The numbers of the snapshots in which PATH changed.\n";
constexpr char create_help[] = "Usage: kvutil snapshot create SUBVOLUME NAME [--json]\n\n"
                               "Creates the snapshot NAME of the share SUBVOLUME (/POOL/SHARE); refused when "
                               "one of that name exists.\nOperands that begin with '-' follow '--'.\n\n"
                               "  --json  print the new snapshot as kvutil snapshot list --json shows it\n";
constexpr char delete_help[] = "Usage: kvutil snapshot delete SUBVOLUME NAME\n\n"
                               "Deletes the snapshot NAME of the share SUBVOLUME (/POOL/SHARE).\nOperands "
                               "that begin with '-' follow '--'.\n";
constexpr char clone_help[] = "Usage: kvutil snapshot clone POOL SHARE NAME TARGET-POOL TARGET-NAME\n\n"
                              "Makes the snapshot NAME of /POOL/SHARE a new share /TARGET-POOL/TARGET-NAME; "
                              "refused when that exists.\n";

const Register
    snapshot_cmd({"snapshot",
                  "SUBCOMMAND ...",
                  "list, create, delete and clone share snapshots",
                  run_snapshot,
                  {{"configs", "[--json]", "the snapper configurations", configs_help},
                   {"list", "CONFIG|SUBVOLUME [--json]", "a configuration's snapshots", list_help},
                   {"status", "CONFIG FROM TO [--json]", "the changes between two snapshots", status_help},
                   {"versions", "PATH [--json]", "the snapshots in which a path changed", versions_help},
                   {"create", "SUBVOLUME NAME [--json]", "a named snapshot of a share", create_help},
                   {"delete", "SUBVOLUME NAME", "delete a named snapshot", delete_help},
                   {"clone", "POOL SHARE NAME TARGET-POOL TARGET-NAME", "clone a snapshot into a new share",
                    clone_help}}});

} // namespace
} // namespace kvutil
