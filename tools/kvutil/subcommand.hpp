// SPDX-License-Identifier: LGPL-2.1-or-later
// Commands with subcommands ("kvutil net show eth0", "kvutil bond add bond0 eth1"): the table of a group,
// the dispatch that gives each subcommand an argument vector named after it ("net show"), so that the
// shared argument reader's messages name it, and JSON printed through nlohmann-json.
#pragma once

#include "commands.hpp"
#include "text.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kvutil {

struct Subcommand {
    const char *name;
    const char *args;
    const char *summary;
    int (*run)(int argc, char **argv); // argv[0] is "GROUP NAME"
};

// The subcommands as the grammar knows them; each prints its own help.
inline std::vector<Verb> verbs_of(const std::vector<Subcommand> &subs) {
    std::vector<Verb> verbs;
    verbs.reserve(subs.size());
    for (const Subcommand &s : subs)
        verbs.push_back({s.name, s.args, s.summary});
    return verbs;
}

// The group's help: its usage line and one line per subcommand.
inline std::string group_help(const char *group, const std::vector<Subcommand> &subs, const char *text) {
    std::string help = std::string("Usage: kvutil ") + group + " SUBCOMMAND [ARGS...]\n\n" + text + "\n";
    for (const Subcommand &s : subs) {
        help += formatted("  %s %-28s %s\n", group, (std::string(s.name) + " " + s.args).c_str(), s.summary);
    }
    return help;
}

inline int dispatch(const char *group, int argc, char **argv, const std::vector<Subcommand> &subs,
                    const char *text) {
    if (argc < 2)
        return usage_error("%s: a subcommand is needed (see kvutil %s --help)", group, group);
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(group_help(group, subs, text).c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    for (const Subcommand &s : subs) {
        if (std::strcmp(argv[1], s.name) != 0)
            continue;
        std::string name = std::string(group) + " " + s.name;
        std::vector<char *> args(argv + 1, argv + argc);
        args[0] = name.data();
        args.push_back(nullptr);
        return s.run(argc - 1, args.data());
    }
    return usage_error("%s: unknown subcommand '%s' (see kvutil %s --help)", group, argv[1], group);
}

// One JSON document on a line; bytes that are not UTF-8 (text read from the machine) become U+FFFD.
inline int print_json(const nlohmann::ordered_json &j) {
    std::string text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::printf("%s\n", text.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// A decimal number in [lo, hi], the whole text.
inline std::optional<long> number(const char *text, long lo, long hi) {
    if (!text || !std::isdigit(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    char *end;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || *end || v < lo || v > hi)
        return std::nullopt;
    return v;
}

// A text the library handed over, taken into a string and freed ("" for NULL).
inline std::string take(char *s) {
    std::string v = s ? s : "";
    std::free(s);
    return v;
}

// Exit status of a change that failed on the machine (as opposed to a usage error, 2).
constexpr int failed = 1;

} // namespace kvutil
