// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil port used N: whether a TCP or UDP port (over IPv4 or IPv6) is some socket's local port, before a
// service is moved to it.
#include "commands.hpp"
#include "kavari.h"
#include "subcommand.hpp"

#include <cstdio>
#include <cstring>
#include <optional>

namespace kvutil {
namespace {

constexpr char used_help[] =
    "Usage: kvutil port used PORT [--json]\n\n"
    "Tells whether PORT (1 to 65535) is the local port of a TCP or UDP socket over\n"
    "IPv4 or IPv6, in whatever state: prints \"used\" or \"free\". Exit status 0 when it\n"
    "is used, 1 when it is free, 2 after a usage error.\n";

int run_used(int argc, char **argv) {
    bool as_json = false;
    const char *arg = nullptr;
    if (std::optional<int> done = parse_args(argc, argv, {{"--json", &as_json}}, used_help, &arg, 1))
        return *done;
    std::optional<long> port = number(arg, 1, 65535);
    if (!port)
        return usage_error("%s: '%s' is not a port number (1 to 65535)", argv[0], arg);
    bool used = is_used_port(static_cast<int>(*port)) == 1;
    int st = as_json ? print_json({{"port", *port}, {"used", used}})
                     : (std::printf("%s\n", used ? "used" : "free"), std::fflush(stdout) == 0 ? 0 : 1);
    return st != 0 ? st : (used ? 0 : 1);
}

const std::vector<Subcommand> subcommands = {
    {"used", "PORT [--json]", "whether a TCP or UDP port is in use", run_used},
};

int run_port(int argc, char **argv) {
    return dispatch("port", argc, argv, subcommands, "TCP and UDP ports of the appliance.\n");
}

const Register port_cmd({"port", "SUBCOMMAND ...", "TCP and UDP ports in use", run_port,
                         verbs_of(subcommands)});

} // namespace
} // namespace kvutil
