// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil net: the appliance's network ports: listing them, one port's addresses, flags, speeds and MTU, up
// and down, the MTU, VLAN devices, wake-on-LAN of a port, and waking another machine.  Interface names are
// checked by the library (the kernel's rules) before anything is built from them.
#include "commands.hpp"
#include "kavari.h"
#include "subcommand.hpp"
#include "text.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace kvutil {
namespace {

using json = nlohmann::ordered_json;

constexpr unsigned flag_up = 0x1, flag_broadcast = 0x2, flag_loopback = 0x8, flag_running = 0x40,
                   flag_master = 0x400, flag_slave = 0x800, flag_multicast = 0x1000;

// Checks an interface name given on the command line: nullopt when the port exists (its flags stored),
// otherwise the exit status after one line on standard error.
std::optional<int> check_port(const char *cmd, const char *iface, int *flags) {
    int r = get_iface_flags(iface, flags);
    if (r == -EINVAL)
        return usage_error("%s: '%s' is not an interface name (1 to 15 bytes, no '/', ':' or blanks)", cmd,
                           iface);
    if (r == -ENODEV) {
        std::fprintf(stderr, "kvutil: %s: no interface %s\n", cmd, iface);
        return failed;
    }
    if (r != 0) {
        std::fprintf(stderr, "kvutil: %s: cannot read the flags of %s\n", cmd, iface);
        return failed;
    }
    return std::nullopt;
}

int done_or(const char *cmd, const char *iface, int r, const char *what) {
    if (r == 0)
        return std::fflush(stdout) == 0 ? 0 : 1;
    int e = r < 0 && r != -1 ? -r : errno;
    std::fprintf(stderr, "kvutil: %s: %s: %s: %s\n", cmd, iface, what, std::strerror(e));
    return failed;
}

std::string flag_names(unsigned f) {
    std::string s;
    const std::pair<unsigned, const char *> names[] = {{flag_up, "up"},
                                                       {flag_broadcast, "broadcast"},
                                                       {flag_loopback, "loopback"},
                                                       {flag_running, "running"},
                                                       {flag_master, "master"},
                                                       {flag_slave, "slave"},
                                                       {flag_multicast, "multicast"}};
    // Appended piece by piece: "" + a temporary string makes GCC 12 at -O3 warn falsely (-Wrestrict).
    for (const auto &[bit, name] : names) {
        if (!(f & bit))
            continue;
        if (!s.empty())
            s += ' ';
        s += name;
    }
    return s;
}

// ---------------------------------------------------------------------------------------------------------------

constexpr char ports_help[] = "Usage: kvutil net ports [--json]\n\n"
                              "Lists the appliance's network ports (eth*, bondN) in name order with their\n"
                              "hardware address, IPv4 address and whether they are up.\n";

int run_ports(int argc, char **argv) {
    bool as_json = false;
    if (std::optional<int> done = parse_args(argc, argv, {{"--json", &as_json}}, ports_help))
        return *done;
    char *names[256];
    int n = get_ifaces(names, 256);
    if (n < 0) {
        std::fprintf(stderr, "kvutil: net ports: /sys/class/net cannot be read\n");
        return failed;
    }
    json list = json::array();
    if (!as_json)
        std::printf("%-16s %-17s %-15s %s\n", "PORT", "MAC", "IPV4", "STATE");
    for (int i = 0; i < n; ++i) {
        std::string mac = take(get_mac_address_colon(names[i]));
        char ip[16];
        get_iface_ip(names[i], ip);
        int flags = 0;
        bool up = get_iface_flags(names[i], &flags) == 0 && (flags & flag_up);
        if (as_json)
            list.push_back({{"name", names[i]},
                            {"mac", mac.empty() ? json() : json(mac)},
                            {"ipv4", std::strcmp(ip, "0.0.0.0") == 0 ? json() : json(ip)},
                            {"up", up}});
        else
            std::printf("%-16s %-17s %-15s %s\n", names[i], mac.empty() ? "-" : mac.c_str(), ip,
                        up ? "up" : "down");
        std::free(names[i]);
    }
    if (as_json)
        return print_json(list);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

constexpr char show_help[] =
    "Usage: kvutil net show IFACE [--json]\n\n"
    "Shows one interface: hardware address, IPv4 address, IPv6 link-local address with its\n"
    "prefix length, flags, MTU, link speed and the fastest speed its driver supports.\n"
    "Values the interface does not have show as '-' (null in --json).\n";

int run_show(int argc, char **argv) {
    bool as_json = false;
    const char *iface = nullptr;
    if (std::optional<int> done = parse_args(argc, argv, {{"--json", &as_json}}, show_help, &iface, 1))
        return *done;
    int flags = 0;
    if (std::optional<int> bad = check_port(argv[0], iface, &flags))
        return *bad;
    std::string mac = take(get_mac_address_colon(iface));
    char ip[16];
    get_iface_ip(iface, ip);
    char ip6[46] = "";
    int prefix = 0;
    bool has_ip6 = get_iface_ipv6_link(iface, ip6, &prefix) == 0;
    int speed = 0, supported = 0;
    bool has_speed = get_iface_speed(iface, &speed) == 0;
    get_offline_iface_speed(iface, &supported);
    // The flags file holds the administrative flags only; whether the port runs (has its link) is its
    // carrier, which the driver reports while the port is up.
    char carrier[8] = "";
    bool running = read_from_sysfs((std::string("/sys/class/net/") + iface + "/carrier").c_str(), carrier,
                                   sizeof carrier) > 0 &&
                   carrier[0] == '1';
    char mtu_text[32] = "";
    std::string mtu_path = std::string("/sys/class/net/") + iface + "/mtu";
    std::optional<long> mtu;
    if (read_from_sysfs(mtu_path.c_str(), mtu_text, sizeof mtu_text) > 0)
        mtu = number(mtu_text, 0, INT_MAX);

    if (as_json) {
        json j = {{"name", iface},
                  {"mac", mac.empty() ? json() : json(mac)},
                  {"ipv4", std::strcmp(ip, "0.0.0.0") == 0 ? json() : json(ip)},
                  {"ipv6_link_local", has_ip6 ? json{{"address", ip6}, {"prefix", prefix}} : json()},
                  {"flags", flags},
                  {"up", (flags & flag_up) != 0},
                  {"running", running},
                  {"mtu", mtu ? json(*mtu) : json()},
                  {"speed", has_speed ? json(speed) : json()},
                  {"supported_speed", supported ? json(supported) : json()}};
        return print_json(j);
    }
    auto line = [](const char *label, const std::string &value) {
        std::printf("%-11s %s\n", label, value.empty() ? "-" : value.c_str());
    };
    const std::string hex = formatted("0x%x", static_cast<unsigned>(flags));
    line("name:", iface);
    line("mac:", mac);
    line("ipv4:", std::strcmp(ip, "0.0.0.0") == 0 ? "" : ip);
    line("ipv6:", has_ip6 ? std::string(ip6) + "/" + std::to_string(prefix) : "");
    line("flags:", std::string(hex) + " (" +
                       flag_names(static_cast<unsigned>(flags) | (running ? flag_running : 0)) + ")");
    line("mtu:", mtu ? std::to_string(*mtu) : "");
    line("speed:", has_speed ? std::to_string(speed) + " Mbit/s" : "");
    line("supported:", supported ? std::to_string(supported) + " Mbit/s" : "");
    return std::fflush(stdout) == 0 ? 0 : 1;
}

constexpr char up_help[] = "Usage: kvutil net up IFACE\n\nBrings the interface up.\n";
constexpr char down_help[] =
    "Usage: kvutil net down IFACE\n\n"
    "Takes the interface down and its IPv4 address away (ifconfig IFACE 0.0.0.0 down).\n";

int run_up(int argc, char **argv) {
    const char *iface = nullptr;
    if (std::optional<int> done = parse_args(argc, argv, {}, up_help, &iface, 1))
        return *done;
    int flags;
    if (std::optional<int> bad = check_port(argv[0], iface, &flags))
        return *bad;
    return done_or(argv[0], iface, set_iface_up(iface), "cannot bring it up");
}

int run_down(int argc, char **argv) {
    const char *iface = nullptr;
    if (std::optional<int> done = parse_args(argc, argv, {}, down_help, &iface, 1))
        return *done;
    int flags;
    if (std::optional<int> bad = check_port(argv[0], iface, &flags))
        return *bad;
    int st = set_iface_down(iface);
    if (st != 0) {
        std::fprintf(stderr, "kvutil: %s: %s: ifconfig failed with exit status %d\n", argv[0], iface, st);
        return failed;
    }
    return 0;
}

constexpr char mtu_help[] =
    "Usage: kvutil net mtu IFACE MTU\n\n"
    "Sets the MTU (68 to 65535 bytes; the driver may allow less). An interface that is\n"
    "up goes down for the change and comes back up; the kernel's free-memory reserve\n"
    "follows the change.\n";

int run_mtu(int argc, char **argv) {
    const char *args[2] = {};
    if (std::optional<int> done = parse_args(argc, argv, {}, mtu_help, args, 2))
        return *done;
    std::optional<long> mtu = number(args[1], 68, 65535);
    if (!mtu)
        return usage_error("%s: '%s' is not an MTU (68 to 65535)", argv[0], args[1]);
    int flags;
    if (std::optional<int> bad = check_port(argv[0], args[0], &flags))
        return *bad;
    return done_or(argv[0], args[0], inet_set_mtu(args[0], static_cast<int>(*mtu)), "cannot set the MTU");
}

constexpr char vlan_help[] =
    "Usage: kvutil net vlan add IFACE ID\n"
    "       kvutil net vlan del DEVICE\n\n"
    "Adds the VLAN device IFACE.ID (ID 0 to 4094) on a port, or deletes a VLAN device.\n";

int run_vlan(int argc, char **argv) {
    const char *args[3] = {};
    bool add = argc >= 2 && std::strcmp(argv[1], "add") == 0;
    if (std::optional<int> done = parse_args(argc, argv, {}, vlan_help, args, add ? 3 : 2))
        return *done;
    if (std::strcmp(args[0], "add") != 0 && std::strcmp(args[0], "del") != 0)
        return usage_error("%s: 'add' or 'del', not '%s' (see kvutil net vlan --help)", argv[0], args[0]);
    std::optional<long> id = add ? number(args[2], 0, 4094) : std::optional<long>(0);
    if (!id)
        return usage_error("%s: '%s' is not a VLAN id (0 to 4094)", argv[0], args[2]);
    int flags;
    if (std::optional<int> bad = check_port(argv[0], args[1], &flags))
        return *bad;
    if (!add)
        return done_or(argv[0], args[1], inet_del_vlan(args[1]), "cannot delete the VLAN device");
    return done_or(argv[0], args[1], inet_add_vlan(args[1], static_cast<int>(*id)), "cannot add the VLAN");
}

constexpr char wol_help[] = "Usage: kvutil net wol IFACE on|off\n\n"
                            "Switches wake-on-LAN by magic packet on or off for a port.\n";

int run_wol(int argc, char **argv) {
    const char *args[2] = {};
    if (std::optional<int> done = parse_args(argc, argv, {}, wol_help, args, 2))
        return *done;
    bool on = std::strcmp(args[1], "on") == 0;
    if (!on && std::strcmp(args[1], "off") != 0)
        return usage_error("%s: 'on' or 'off', not '%s'", argv[0], args[1]);
    int flags;
    if (std::optional<int> bad = check_port(argv[0], args[0], &flags))
        return *bad;
    return done_or(argv[0], args[0], set_wol(args[0], on ? 1 : 0), "the driver refuses wake-on-LAN");
}

constexpr char wake_help[] = "Usage: kvutil net wake MAC\n\n"
                             "Sends a wake-on-LAN magic packet for the machine with the hardware address\n"
                             "MAC (six hex pairs joined by ':') as a broadcast on every port (etherwake).\n";

bool mac_address(const char *text) {
    if (std::strlen(text) != 17)
        return false;
    for (int i = 0; i < 17; ++i) {
        bool colon = i % 3 == 2;
        if (colon ? text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

int run_wake(int argc, char **argv) {
    const char *mac = nullptr;
    if (std::optional<int> done = parse_args(argc, argv, {}, wake_help, &mac, 1))
        return *done;
    if (!mac_address(mac))
        return usage_error("%s: '%s' is not a hardware address (six hex pairs joined by ':')", argv[0], mac);
    int st = send_wol_packet(mac);
    if (st == -1) {
        std::fprintf(stderr, "kvutil: %s: /usr/sbin/etherwake is not installed\n", argv[0]);
        return failed;
    }
    if (st != 0) {
        std::fprintf(stderr, "kvutil: %s: etherwake failed with exit status %d\n", argv[0], st);
        return failed;
    }
    return 0;
}

const std::vector<Subcommand> subcommands = {
    {"ports", "[--json]", "list the network ports", run_ports},
    {"show", "IFACE [--json]", "addresses, flags, MTU and speeds of one interface", run_show},
    {"up", "IFACE", "bring an interface up", run_up},
    {"down", "IFACE", "take an interface down", run_down},
    {"mtu", "IFACE MTU", "set the MTU", run_mtu},
    {"vlan", "add IFACE ID | del DEV", "add or delete a VLAN device", run_vlan},
    {"wol", "IFACE on|off", "wake-on-LAN of a port", run_wol},
    {"wake", "MAC", "send a magic packet to wake another machine", run_wake},
};

int run_net(int argc, char **argv) {
    return dispatch("net", argc, argv, subcommands,
                    "Network ports: addresses, flags, speeds, MTU, VLANs and wake-on-LAN.\n");
}

const Register net_cmd({"net", "SUBCOMMAND ...", "network ports, VLANs and wake-on-LAN", run_net,
                        verbs_of(subcommands)});

} // namespace
} // namespace kvutil
