// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil psu status [--json]: the state of the two power supplies of the models that monitor them.
#include "commands.hpp"
#include "kavari.h"
#include "text.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace kvutil {
namespace {

constexpr char help[] =
    "Usage: kvutil psu status [--json]\n\n"
    "Shows the state of both power supplies: on models that read them over SMBus the status byte of the\n"
    "supply, on models that read their PMBus input voltage 1 when the supply has power and 0 when not.\n"
    "Models with a single supply have no monitoring.\n";

int run_psu(int argc, char **argv) {
    bool json = false;
    const char *action = nullptr;
    if (std::optional<int> done = parse_args(argc, argv, {{"--json", &json}}, help, &action))
        return *done;
    if (!action || std::strcmp(action, "status") != 0)
        return usage_error("psu: status expected (see kvutil psu --help)");
    nlohmann::json supplies = nlohmann::json::array();
    bool monitored = true;
    bool failed = false;
    std::string text;
    for (int supply = 1; supply <= 2 && monitored; ++supply) {
        int address = 0, reg = 0;
        int r = get_psu_addr(0, supply, &address, &reg);
        if (r == 1) {
            monitored = false;
            break;
        }
        if (r != 0) {
            std::fprintf(stderr, "kvutil: psu: supply %d: %s\n", supply, std::strerror(errno));
            return 1;
        }
        errno = 0;
        int status = get_psu_power_status(0, supply);
        int err = errno;
        nlohmann::json s = {{"supply", supply}, {"address", address}, {"register", reg}, {"status", status}};
        if (status < 0) {
            failed = true;
            s["error"] = std::strerror(err);
            text += formatted("%-6d  0x%02x     0x%03x     error: %s\n", supply, address, reg,
                              std::strerror(err));
        } else {
            text += formatted("%-6d  0x%02x     0x%03x     %d\n", supply, address, reg, status);
        }
        supplies.push_back(s);
    }
    if (json)
        std::printf("%s\n",
                    nlohmann::json({{"monitored", monitored}, {"supplies", supplies}}).dump().c_str());
    else if (!monitored)
        std::printf("this model has no power-supply monitoring\n");
    else
        std::printf("supply  address  register  status\n%s", text.c_str());
    if (std::fflush(stdout) != 0)
        return 1;
    return failed ? 1 : 0;
}

} // namespace

// Each verb's own help.
constexpr char status_help[] =
    "Usage: kvutil psu status [--json]\n\n"
    "Shows the state of both power supplies: on models that read them over SMBus the status byte of "
    "the\nsupply, on models that read their PMBus input voltage 1 when the supply has power and 0 when "
    "not.\nModels with a single supply have no monitoring.\n";

const Register psu_cmd({"psu",
                        "status [--json]",
                        "show the state of the power supplies",
                        run_psu,
                        {{"status", "[--json]", "the state of both supplies", status_help}}});

} // namespace kvutil
