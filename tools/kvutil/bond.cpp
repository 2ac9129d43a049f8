// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil bond: bonding devices through the bonding driver: creating a bond, its mode, link monitoring,
// transmit hash policy and primary port, adding and removing member ports, and listing bonds with their
// members. Modes and hash policies are given by the names the management daemon stores (or the driver's own
// mode names); bond and port names are checked against the kernel's rules before the library builds a path.
#include "commands.hpp"
#include "kavari.h"
#include "subcommand.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kvutil {
namespace {

using json = nlohmann::ordered_json;

// The library refuses a name the kernel would not take with -EINVAL before it builds any path from it; a
// flags query is the cheapest call that says so for a name whether or not the interface exists.
bool interface_name(const char *name) {
    int flags;
    return get_iface_flags(name, &flags) != -EINVAL;
}

std::optional<int> check_names(const char *cmd, std::initializer_list<const char *> names) {
    for (const char *name : names)
        if (!interface_name(name))
            return usage_error("%s: '%s' is not an interface name (1 to 15 bytes, no '/', ':' or blanks)",
                               cmd, name);
    return std::nullopt;
}

// The result of an attribute change of the library, as the exit status after one line on standard error.
int outcome(const char *cmd, const char *bond, int r, const char *what) {
    switch (r) {
    case 0:
        return 0;
    case -ENODEV:
        std::fprintf(stderr, "kvutil: %s: no interface %s\n", cmd, bond);
        return failed;
    case -EINVAL:
        return usage_error("%s: '%s' is not a bond name", cmd, bond);
    default:
        std::fprintf(stderr, "kvutil: %s: %s: the bonding driver refused %s\n", cmd, bond, what);
        return failed;
    }
}

std::vector<std::string> take_list(int count, char **names) {
    std::vector<std::string> v;
    v.reserve(count > 0 ? static_cast<size_t>(count) : 0);
    for (int i = 0; i < count; ++i)
        v.push_back(take(names[i]));
    std::free(names);
    return v;
}

std::string names_text(const std::vector<std::string> &names) {
    std::string s;
    for (const std::string &n : names)
        s += (s.empty() ? "" : " ") + n;
    return s;
}

// ---------------------------------------------------------------------------------------------------------------

constexpr char create_help[] =
    "Usage: kvutil bond create BOND\n\n"
    "Creates the bonding device BOND (bond0, bond1, ...) through the bonding driver.\n";

int run_create(int argc, char **argv) {
    const char *bond = nullptr;
    if (std::optional<int> done = parse_args(argc, argv, {}, create_help, &bond, 1))
        return *done;
    if (std::optional<int> bad = check_names(argv[0], {bond}))
        return *bad;
    int r = bond_create(bond);
    if (r == -EEXIST) {
        std::fprintf(stderr, "kvutil: %s: an interface named %s exists already\n", argv[0], bond);
        return failed;
    }
    if (r != 0) {
        std::fprintf(stderr,
                     "kvutil: %s: %s: /sys/class/net/bonding_masters cannot be written (bonding driver "
                     "not loaded?)\n",
                     argv[0], bond);
        return failed;
    }
    return 0;
}

std::string table_names(const bond_key *table, size_t rows, bool with_second) {
    std::string s;
    for (size_t i = 0; i < rows; ++i) {
        s += std::string("  ") + table[i].key;
        if (with_second && table[i].name[0])
            s += std::string(" (") + table[i].name + ")";
        s += "\n";
    }
    return s;
}

int run_mode(int argc, char **argv) {
    static const std::string help = "Usage: kvutil bond mode BOND MODE\n\n"
                                    "Sets the bonding mode; 802.3ad (lacp) first asks for at least one link\n"
                                    "(min_links 1). MODE is one of (or the driver's name in brackets):\n" +
                                    table_names(BONDING_MODES, 7, true);
    const char *args[2] = {};
    if (std::optional<int> done = parse_args(argc, argv, {}, help.c_str(), args, 2))
        return *done;
    if (std::optional<int> bad = check_names(argv[0], {args[0]}))
        return *bad;
    int mode = bond_convert_mode_to_key(args[1]);
    if (mode < 0)
        return usage_error("%s: unknown bonding mode '%s' (see kvutil bond mode --help)", argv[0], args[1]);
    return outcome(argv[0], args[0], bond_set_mode(args[0], mode), "the mode");
}

constexpr char miimon_help[] = "Usage: kvutil bond miimon BOND MS\n\n"
                               "Sets how often the bond checks its members' links, in milliseconds (0 stops\n"
                               "link monitoring).\n";

int run_miimon(int argc, char **argv) {
    const char *args[2] = {};
    if (std::optional<int> done = parse_args(argc, argv, {}, miimon_help, args, 2))
        return *done;
    if (std::optional<int> bad = check_names(argv[0], {args[0]}))
        return *bad;
    std::optional<long> ms = number(args[1], 0, 2147483647);
    if (!ms)
        return usage_error("%s: '%s' is not an interval in milliseconds", argv[0], args[1]);
    return outcome(argv[0], args[0], bond_set_miimon(args[0], static_cast<int>(*ms)), "the interval");
}

int run_hash(int argc, char **argv) {
    static const std::string help = "Usage: kvutil bond hash BOND POLICY\n\n"
                                    "Sets the transmit hash policy of a balancing bond; POLICY is one of:\n" +
                                    table_names(HASH_MODES, 3, false);
    const char *args[2] = {};
    if (std::optional<int> done = parse_args(argc, argv, {}, help.c_str(), args, 2))
        return *done;
    if (std::optional<int> bad = check_names(argv[0], {args[0]}))
        return *bad;
    int policy = bond_convert_hash_policy_to_key(args[1]);
    if (policy < 0)
        return usage_error("%s: unknown hash policy '%s' (see kvutil bond hash --help)", argv[0], args[1]);
    return outcome(argv[0], args[0], bond_set_hash_policy(args[0], policy), "the hash policy");
}

// primary, add and remove: a bond and one of its ports.
int with_port(int argc, char **argv, const char *help, int (*call)(const char *, const char *),
              const char *what) {
    const char *args[2] = {};
    if (std::optional<int> done = parse_args(argc, argv, {}, help, args, 2))
        return *done;
    if (std::optional<int> bad = check_names(argv[0], {args[0], args[1]}))
        return *bad;
    return outcome(argv[0], args[0], call(args[0], args[1]), what);
}

int run_primary(int argc, char **argv) {
    return with_port(argc, argv,
                     "Usage: kvutil bond primary BOND PORT\n\n"
                     "Makes PORT the primary member of an active-backup bond: it carries the traffic\n"
                     "whenever its link is up.\n",
                     bond_set_primary, "the primary port");
}

int run_add(int argc, char **argv) {
    return with_port(argc, argv,
                     "Usage: kvutil bond add BOND PORT\n\n"
                     "Adds PORT to the bond; the driver takes only a port that is down.\n",
                     bond_add_slave, "the port");
}

int run_remove(int argc, char **argv) {
    return with_port(argc, argv, "Usage: kvutil bond remove BOND PORT\n\nRemoves PORT from the bond.\n",
                     bond_remove_slave, "the removal");
}

constexpr char list_help[] = "Usage: kvutil bond list [--json]\n\n"
                             "Lists the bonds with their mode and member ports. Values a bond does not\n"
                             "report show as '-' (null in --json).\n";

int run_list(int argc, char **argv) {
    bool as_json = false;
    if (std::optional<int> done = parse_args(argc, argv, {{"--json", &as_json}}, list_help))
        return *done;
    int count = 0;
    char **names = nullptr;
    int r = bond_get_list(&count, &names);
    if (r == -ENOMEM) {
        std::fprintf(stderr, "kvutil: %s: out of memory\n", argv[0]);
        return failed;
    }
    std::vector<std::string> bonds = take_list(count, names);
    json list = json::array();
    if (!as_json && !bonds.empty())
        std::printf("%-16s %-14s %s\n", "BOND", "MODE", "PORTS");
    for (const std::string &bond : bonds) {
        char mode[64] = "";
        std::string path = "/sys/class/net/" + bond + "/bonding/mode";
        // The driver shows "active-backup 1": its name, then the number.
        if (read_from_sysfs(path.c_str(), mode, sizeof mode) > 0)
            mode[std::strcspn(mode, " \n")] = '\0';
        int n = 0;
        char **ports = nullptr;
        std::optional<std::vector<std::string>> members;
        if (bond_get_slave_list(bond.c_str(), &n, &ports) == 0)
            members = take_list(n, ports);
        if (as_json) {
            json j = {{"name", bond}, {"mode", mode[0] ? json(mode) : json()}, {"ports", json()}};
            if (members)
                j["ports"] = *members;
            list.push_back(j);
        } else {
            std::printf("%-16s %-14s %s\n", bond.c_str(), mode[0] ? mode : "-",
                        members ? (members->empty() ? "-" : names_text(*members).c_str()) : "-");
        }
    }
    if (as_json)
        return print_json(list);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

const std::vector<Subcommand> subcommands = {
    {"create", "BOND", "create a bond", run_create},
    {"mode", "BOND MODE", "set the bonding mode", run_mode},
    {"miimon", "BOND MS", "set the link-monitoring interval", run_miimon},
    {"hash", "BOND POLICY", "set the transmit hash policy", run_hash},
    {"primary", "BOND PORT", "set the primary port", run_primary},
    {"add", "BOND PORT", "add a port to a bond", run_add},
    {"remove", "BOND PORT", "remove a port from a bond", run_remove},
    {"list", "[--json]", "list the bonds and their ports", run_list},
};

int run_bond(int argc, char **argv) {
    return dispatch("bond", argc, argv, subcommands, "Bonding devices and their member ports.\n");
}

const Register bond_cmd({"bond", "SUBCOMMAND ...", "bonding devices and their ports", run_bond,
                         verbs_of(subcommands)});

} // namespace
} // namespace kvutil
