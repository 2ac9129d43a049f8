// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil net, bond, port and proxy: the commands against the kernel of the sandbox's own network namespace
// (veth ports, real sockets), the bonding driver's files as a fixture (the sandbox's kernel has no bonding
// driver), the proxy file, and the arguments every command refuses before anything is built from them.
#include "../net/kernel_net.hpp"
#include "emulation.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using kernelnet::attr;
using kernelnet::ip;
using kernelnet::veth;
using kvtest::read_file_if;
using kvtest::write_file;

namespace {

int kvutil(const std::string &args, std::string *out) {
    return kvtest::run_shell(std::string(kvtest::kvutil_program) + " " + args, out);
}

template <typename F>
bool eventually(F ok) {
    for (int i = 0; i < 100; ++i) {
        if (ok())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ok();
}

// eth0 and eth1, a veth pair with set hardware addresses, both up; eth0 with an IPv4 address and its IPv6
// link-local address (from the hardware address), which comes once the pair has its link.
void two_ports() {
    ASSERT_TRUE(veth("eth0", "eth1"));
    ASSERT_TRUE(ip("link set eth0 address 02:4b:56:00:00:10"));
    ASSERT_TRUE(ip("link set eth1 address 02:4b:56:00:00:11"));
    ASSERT_TRUE(ip("addr add 192.0.2.10/24 dev eth0"));
    ASSERT_TRUE(ip("link set eth0 up"));
    ASSERT_TRUE(ip("link set eth1 up"));
    ASSERT_TRUE(eventually([] {
        return read_file_if("/proc/net/if_inet6").value_or("").find("fe80000000000000004b56fffe000010") !=
               std::string::npos;
    }));
}

TEST(KvutilNet, ShowAPort) {
    USE_KERNEL_NET();
    two_ports();
    std::string out;
    EXPECT_EQ(kvutil("net show eth0 --json", &out), 0);
    // veth tells no supported modes through the old ethtool settings, so only its link speed shows.
    EXPECT_EQ(out, "{\"name\":\"eth0\",\"mac\":\"02:4B:56:00:00:10\",\"ipv4\":\"192.0.2.10\","
                   "\"ipv6_link_local\":{\"address\":\"fe80::4b:56ff:fe00:10\",\"prefix\":64},\"flags\":4099,"
                   "\"up\":true,\"running\":true,\"mtu\":1500,\"speed\":10000,\"supported_speed\":null}\n");
    EXPECT_EQ(kvutil("net show eth0", &out), 0);
    EXPECT_EQ(out, "name:       eth0\n"
                   "mac:        02:4B:56:00:00:10\n"
                   "ipv4:       192.0.2.10\n"
                   "ipv6:       fe80::4b:56ff:fe00:10/64\n"
                   "flags:      0x1003 (up broadcast running multicast)\n"
                   "mtu:        1500\n"
                   "speed:      10000 Mbit/s\n"
                   "supported:  -\n");
    // A port that is down: no link, no speed, no link-local address.
    ASSERT_TRUE(ip("link set eth1 down"));
    EXPECT_EQ(kvutil("net show eth1 --json", &out), 0);
    EXPECT_EQ(out, "{\"name\":\"eth1\",\"mac\":\"02:4B:56:00:00:11\",\"ipv4\":null,\"ipv6_link_local\":null,"
                   "\"flags\":4098,\"up\":false,\"running\":false,\"mtu\":1500,\"speed\":null,"
                   "\"supported_speed\":null}\n");
}

TEST(KvutilNet, PortsListed) {
    USE_KERNEL_NET();
    two_ports();
    ASSERT_TRUE(ip("link set eth1 down"));
    ASSERT_TRUE(veth("bond0", "peer0"));
    std::string out;
    EXPECT_EQ(kvutil("net ports", &out), 0);
    EXPECT_EQ(
        out, "PORT             MAC               IPV4            STATE\n"
             "bond0            " +
                 [] {
                     std::string mac = attr("bond0", "address");
                     for (char &c : mac)
                         c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
                     return mac;
                 }() +
                 " 0.0.0.0         down\n"
                 "eth0             02:4B:56:00:00:10 192.0.2.10      up\n"
                 "eth1             02:4B:56:00:00:11 0.0.0.0         down\n");
    ASSERT_TRUE(ip("link del bond0"));
    EXPECT_EQ(kvutil("net ports --json", &out), 0);
    EXPECT_EQ(out, "[{\"name\":\"eth0\",\"mac\":\"02:4B:56:00:00:10\",\"ipv4\":\"192.0.2.10\",\"up\":true},"
                   "{\"name\":\"eth1\",\"mac\":\"02:4B:56:00:00:11\",\"ipv4\":null,\"up\":false}]\n");
}

TEST(KvutilNet, UpDownAndMtu) {
    USE_KERNEL_NET();
    two_ports();
    ASSERT_TRUE(ip("link set eth1 down"));
    std::string out;
    EXPECT_EQ(kvutil("net up eth1", &out), 0) << out;
    EXPECT_EQ(std::stoul(attr("eth1", "flags"), nullptr, 16) & 0x1, 1u);
    EXPECT_EQ(kvutil("net mtu eth0 9000", &out), 0) << out;
    EXPECT_EQ(attr("eth0", "mtu"), "9000");
    EXPECT_EQ(std::stoul(attr("eth0", "flags"), nullptr, 16) & 0x1, 1u) << "back up after the change";
    EXPECT_EQ(kvutil("net mtu eth9 9000 2>&1", &out), 1);
    EXPECT_EQ(out, "kvutil: net mtu: no interface eth9\n");
    if (access("/sbin/ifconfig", X_OK) == 0) {
        EXPECT_EQ(kvutil("net down eth0 2>&1", &out), 0) << out;
        EXPECT_EQ(std::stoul(attr("eth0", "flags"), nullptr, 16) & 0x1, 0u);
        EXPECT_EQ(kvtest::run_shell("ip -4 -o addr show dev eth0", &out), 0);
        EXPECT_EQ(out, "") << "the IPv4 address went with it";
    }
}

// What the kernel answers on a veth pair, passed on as a failure with its reason.
TEST(KvutilNet, KernelRefusals) {
    KVTEST_SKIP_IF_UNTRANSLATED(ethtool);
    USE_KERNEL_NET();
    two_ports();
    std::string out;
    EXPECT_EQ(kvutil("net wol eth0 on 2>&1", &out), 1);
    EXPECT_EQ(out, "kvutil: net wol: eth0: the driver refuses wake-on-LAN: Operation not supported\n");
    // Without the 8021q module (or as the sandbox's kernel has it) the VLAN ioctl fails; with it the device
    // comes and goes.
    int st = kvutil("net vlan add eth0 42 2>&1", &out);
    if (st == 0) {
        EXPECT_TRUE(kvtest::path_exists("/sys/class/net/eth0.42"));
        EXPECT_EQ(kvutil("net vlan del eth0.42 2>&1", &out), 0) << out;
        EXPECT_FALSE(kvtest::path_exists("/sys/class/net/eth0.42"));
    } else {
        EXPECT_EQ(st, 1);
        EXPECT_EQ(out.rfind("kvutil: net vlan: eth0: cannot add the VLAN: ", 0), 0u) << out;
    }
}

TEST(KvutilPort, UsedAndFree) {
    USE_KERNEL_NET();
    int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const std::string port = std::to_string(ntohs(a.sin6_port));
    std::string out;
    EXPECT_EQ(kvutil("port used " + port, &out), 0);
    EXPECT_EQ(out, "used\n");
    EXPECT_EQ(kvutil("port used " + port + " --json", &out), 0);
    EXPECT_EQ(out, "{\"port\":" + port + ",\"used\":true}\n");
    close(s);
    EXPECT_EQ(kvutil("port used " + port, &out), 1);
    EXPECT_EQ(out, "free\n");
}

// The bonding driver's files as a fixture: what each command writes, and the listing.
TEST(KvutilBond, CommandsWriteTheDriversFiles) {
    const std::string b = "/sys/class/net/bond0/bonding/";
    for (const char *f : {"mode", "min_links", "miimon", "xmit_hash_policy", "slaves", "primary"})
        write_file(b + f, "");
    write_file("/sys/class/net/bonding_masters", "");
    const struct {
        const char *args, *file, *written;
    } cases[] = {
        {"bond create bond1", "/sys/class/net/bonding_masters", "+bond1"},
        {"bond mode bond0 lacp", "min_links", "1"},
        {"bond mode bond0 lacp", "mode", "4"},
        {"bond mode bond0 active-backup", "mode", "1"},
        {"bond miimon bond0 100", "miimon", "100"},
        {"bond hash bond0 l3+4", "xmit_hash_policy", "1"},
        {"bond primary bond0 eth2", "primary", "eth2"},
        {"bond add bond0 eth1", "slaves", "+eth1"},
        {"bond remove bond0 eth1", "slaves", "-eth1"},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(kvutil(std::string(c.args) + " 2>&1", &out), 0) << c.args << ": " << out;
        std::string file = c.file[0] == '/' ? c.file : b + c.file;
        EXPECT_EQ(read_file_if(file).value_or("(none)"), c.written) << c.args;
    }
    std::string out;
    EXPECT_EQ(kvutil("bond create bond0 2>&1", &out), 1);
    EXPECT_EQ(out, "kvutil: bond create: an interface named bond0 exists already\n");
    EXPECT_EQ(kvutil("bond miimon bond7 100 2>&1", &out), 1);
    EXPECT_EQ(out, "kvutil: bond miimon: no interface bond7\n");
}

TEST(KvutilBond, List) {
    std::string out;
    EXPECT_EQ(kvutil("bond list --json", &out), 0);
    EXPECT_EQ(out, "[]\n") << "no bonding driver";
    write_file("/sys/class/net/bonding_masters", "bond0 bond1 team0\n");
    write_file("/sys/class/net/bond0/bonding/mode", "active-backup 1\n");
    write_file("/sys/class/net/bond0/bonding/slaves", "eth1 eth2\n");
    write_file("/sys/class/net/bond1/bonding/mode", "802.3ad 4\n");
    write_file("/sys/class/net/bond1/bonding/slaves", "\n");
    EXPECT_EQ(kvutil("bond list", &out), 0);
    EXPECT_EQ(out, "BOND             MODE           PORTS\n"
                   "bond0            active-backup  eth1 eth2\n"
                   "bond1            802.3ad        -\n"
                   "team0            -              -\n");
    EXPECT_EQ(kvutil("bond list --json", &out), 0);
    EXPECT_EQ(out, "[{\"name\":\"bond0\",\"mode\":\"active-backup\",\"ports\":[\"eth1\",\"eth2\"]},"
                   "{\"name\":\"bond1\",\"mode\":\"802.3ad\",\"ports\":[]},"
                   "{\"name\":\"team0\",\"mode\":null,\"ports\":null}]\n");
}

TEST(KvutilProxy, BothSchemesPasswordNeverShown) {
    std::string out;
    EXPECT_EQ(kvutil("proxy", &out), 0);
    EXPECT_EQ(out, "http:  -\nhttps: -\n");
    write_file("/etc/panelry/proxy.conf", "http_proxy=alice:s3cret@proxy.example:3128\n"
                                          "https_proxy=secure.example:8443\n");
    EXPECT_EQ(kvutil("proxy", &out), 0);
    EXPECT_EQ(out, "http:  proxy.example:3128 user alice (password set)\n"
                   "https: secure.example:8443\n");
    EXPECT_EQ(kvutil("proxy http --json", &out), 0);
    EXPECT_EQ(out, "{\"host\":\"proxy.example\",\"port\":3128,\"user\":\"alice\",\"password\":true}\n");
    EXPECT_EQ(kvutil("proxy --json", &out), 0);
    EXPECT_EQ(out,
              "{\"http\":{\"host\":\"proxy.example\",\"port\":3128,\"user\":\"alice\",\"password\":true},"
              "\"https\":{\"host\":\"secure.example\",\"port\":8443,\"user\":null,\"password\":false}}\n");
    write_file("/etc/panelry/proxy.conf", "http_proxy=alice:s3cret@proxy.example:3128\n");
    EXPECT_EQ(kvutil("proxy https --json", &out), 0);
    EXPECT_EQ(out, "null\n");
}

// Usage errors (status 2) come before anything is read or written; names the kernel would refuse never
// reach the library's paths.
TEST(KvutilNet, ArgumentsRefused) {
    write_file("/sys/class/net/bond0/bonding/slaves", "");
    const struct {
        const char *args, *error;
    } cases[] = {
        {"net", "net: a subcommand is needed (see kvutil net --help)"},
        {"net route", "net: unknown subcommand 'route' (see kvutil net --help)"},
        {"net show", "net show: missing argument (see kvutil net show --help)"},
        {"net show eth0 eth1", "net show: unexpected argument 'eth1' (see kvutil net show --help)"},
        {"net show ../eth0",
         "net show: '../eth0' is not an interface name (1 to 15 bytes, no '/', ':' or blanks)"},
        {"net show abcdefghijklmnop",
         "net show: 'abcdefghijklmnop' is not an interface name (1 to 15 bytes, no '/', ':' or blanks)"},
        {"net up 'eth0 x'",
         "net up: 'eth0 x' is not an interface name (1 to 15 bytes, no '/', ':' or blanks)"},
        {"net mtu eth0 67", "net mtu: '67' is not an MTU (68 to 65535)"},
        {"net mtu eth0 9000x", "net mtu: '9000x' is not an MTU (68 to 65535)"},
        {"net vlan add eth0", "net vlan: missing argument (see kvutil net vlan --help)"},
        {"net vlan add eth0 4095", "net vlan: '4095' is not a VLAN id (0 to 4094)"},
        {"net vlan move eth0", "net vlan: 'add' or 'del', not 'move' (see kvutil net vlan --help)"},
        {"net wol eth0 maybe", "net wol: 'on' or 'off', not 'maybe'"},
        {"net wake 00:11:22:33:44",
         "net wake: '00:11:22:33:44' is not a hardware address (six hex pairs joined by ':')"},
        {"net wake 00:11:22:33:44:5g",
         "net wake: '00:11:22:33:44:5g' is not a hardware address (six hex pairs joined by ':')"},
        {"bond create bond0/x",
         "bond create: 'bond0/x' is not an interface name (1 to 15 bytes, no '/', ':' or blanks)"},
        {"bond add bond0 ../../x",
         "bond add: '../../x' is not an interface name (1 to 15 bytes, no '/', ':' or blanks)"},
        {"bond mode bond0 Robin", "bond mode: unknown bonding mode 'Robin' (see kvutil bond mode --help)"},
        {"bond mode bond0 4", "bond mode: unknown bonding mode '4' (see kvutil bond mode --help)"},
        {"bond hash bond0 layer3+4",
         "bond hash: unknown hash policy 'layer3+4' (see kvutil bond hash --help)"},
        {"bond miimon bond0 -5", "bond miimon: unknown argument '-5' (see kvutil bond miimon --help)"},
        {"bond miimon bond0 fast", "bond miimon: 'fast' is not an interval in milliseconds"},
        {"bond primary bond0", "bond primary: missing argument (see kvutil bond primary --help)"},
        {"port used 0", "port used: '0' is not a port number (1 to 65535)"},
        {"port used 65536", "port used: '65536' is not a port number (1 to 65535)"},
        {"proxy ftp", "proxy: 'http' or 'https', not 'ftp' (see kvutil proxy --help)"},
        {"proxy http https", "proxy: unexpected argument 'https' (see kvutil proxy --help)"},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(kvutil(std::string(c.args) + " 2>&1", &out), 2) << c.args << ": " << out;
        EXPECT_EQ(out, std::string("kvutil: ") + c.error + "\n") << c.args;
    }
    EXPECT_EQ(read_file_if("/sys/class/net/bond0/bonding/slaves"), "") << "nothing written";
    std::string out;
    EXPECT_EQ(kvutil("net show nosuch0 2>&1", &out), 1);
    EXPECT_EQ(out, "kvutil: net show: no interface nosuch0\n");
    for (const char *help : {"net --help", "net show --help", "bond -h", "bond mode --help",
                             "port used --help", "proxy --help"}) {
        EXPECT_EQ(kvutil(help, &out), 0) << help;
        EXPECT_EQ(out.rfind("Usage: kvutil ", 0), 0u) << help << ":\n" << out;
    }
}

} // namespace
