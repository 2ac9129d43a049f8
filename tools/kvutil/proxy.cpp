// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil proxy [http|https]: the system-wide web proxy the web interface stores.  The password is never
// printed; the output only says whether one is set.
#include "commands.hpp"
#include "kavari.h"
#include "subcommand.hpp"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace kvutil {
namespace {

using json = nlohmann::ordered_json;

constexpr char help[] = "Usage: kvutil proxy [http|https] [--json]\n\n"
                        "Shows the system-wide proxy for HTTP or HTTPS (both when no scheme is given):\n"
                        "host, port, user name and whether a password is set (the password itself is\n"
                        "never shown). A scheme without a proxy shows as '-' (null in --json).\n";

int run_proxy(int argc, char **argv) {
    bool as_json = false;
    const char *scheme = nullptr;
    if (std::optional<int> done = parse_args(argc, argv, {{"--json", &as_json}}, help, &scheme))
        return *done;
    if (scheme && std::strcmp(scheme, "http") != 0 && std::strcmp(scheme, "https") != 0)
        return usage_error("proxy: 'http' or 'https', not '%s' (see kvutil proxy --help)", scheme);
    const char *const both[] = {"http", "https"};
    json all = json::object();
    for (const char *s : both) {
        if (scheme && std::strcmp(scheme, s) != 0)
            continue;
        proxy_info *p = get_global_proxy_info(s);
        json j;
        if (p)
            j = {{"host", p->host},
                 {"port", p->port},
                 {"user", p->user ? json(p->user) : json()},
                 {"password", p->password != nullptr}};
        if (as_json) {
            all[s] = j;
        } else if (!p) {
            std::printf("%-6s -\n", (std::string(s) + ":").c_str());
        } else {
            std::string who = p->user ? std::string(" user ") + p->user : "";
            std::printf("%-6s %s:%u%s%s\n", (std::string(s) + ":").c_str(), p->host, p->port, who.c_str(),
                        p->password ? " (password set)" : "");
        }
        free_proxy_info(p);
    }
    if (as_json)
        return print_json(scheme ? all[scheme] : all);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

const Register proxy_cmd({"proxy", "[http|https] [--json]", "the system-wide web proxy", run_proxy});

} // namespace
} // namespace kvutil
