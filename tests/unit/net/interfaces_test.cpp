// SPDX-License-Identifier: LGPL-2.1-or-later
// Network ports against the kernel of the sandbox's own network namespace: veth pairs, a tun device and the
// loopback, read through ioctls, getifaddrs, /sys/class/net and /proc/net/if_inet6.  Where a value's form
// matters more than the kernel (flags written in decimal, a speed the driver cannot tell) a small /sys
// fixture shows it.
#include "emulation.hpp"
#include "kavari.h"
#include "kernel_net.hpp"
#include "net/interfaces.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

using kernelnet::attr;
using kernelnet::ip;
using kernelnet::veth;
using kvtest::read_file_if;
using kvtest::write_file;

namespace {

std::string take(char *s) {
    std::string v = s ? s : "(null)";
    free(s);
    return v;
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

std::vector<std::string> listed(int capacity, int *result) {
    std::vector<char *> names(static_cast<size_t>(capacity), reinterpret_cast<char *>(1));
    *result = get_ifaces(names.data(), capacity);
    std::vector<std::string> v;
    for (int i = 0; i < *result; ++i) {
        v.push_back(names[static_cast<size_t>(i)]);
        free(names[static_cast<size_t>(i)]);
    }
    if (*result >= 0) {
        EXPECT_EQ(names[static_cast<size_t>(*result)], nullptr) << "the list ends with NULL";
    }
    return v;
}

// ---------------------------------------------------------------------------------------------------------------
// Listing

TEST(NetPorts, NameFilter) {
    const struct {
        const char *name;
        bool port;
    } cases[] = {
        {"eth0", true},   {"eth1.42", true}, {"eth", true},
        {"bond0", true},  {"bond12", true},  {"bond1a", true},
        {"bond", false},  {"bondx", false},  {"bonding_masters", false},
        {"lo", false},    {"veth0", false},  {"Eth0", false},
        {"wlan0", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kv::is_port_name(c.name), c.port) << c.name;
}

TEST(NetPorts, ListingFiltersAndSorts) {
    USE_KERNEL_NET();
    ASSERT_TRUE(veth("eth10", "bondx"));
    ASSERT_TRUE(veth("bond0", "eth2"));
    ASSERT_TRUE(veth("eth1", "xeth0"));
    int n;
    EXPECT_EQ(listed(16, &n), (std::vector<std::string>{"bond0", "eth1", "eth10", "eth2"}));
    EXPECT_EQ(n, 4);
}

// The last slot of the caller's array holds the NULL, so a full array keeps capacity - 1 names.
TEST(NetPorts, CapacityRule) {
    USE_KERNEL_NET();
    for (int i = 0; i < 20; i += 2)
        ASSERT_TRUE(veth("eth" + std::to_string(i), "eth" + std::to_string(i + 1)));
    int n;
    std::vector<std::string> v = listed(16, &n);
    EXPECT_EQ(n, 15);
    ASSERT_EQ(v.size(), 15u);
    EXPECT_EQ(v.front(), "eth0");
    EXPECT_EQ(v[2], "eth10");
    EXPECT_EQ(listed(20, &n).size(), 19u);
    EXPECT_EQ(listed(21, &n).size(), 20u);
    EXPECT_EQ(listed(1, &n).size(), 0u);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(get_ifaces(nullptr, 16), -1);
    char *one[1];
    EXPECT_EQ(get_ifaces(one, 0), -1);
}

TEST(NetPorts, ListingWithoutSysClassNet) {
    char *names[4];
    EXPECT_EQ(get_ifaces(names, 4), -1);
}

// ---------------------------------------------------------------------------------------------------------------
// Addresses

TEST(NetAddresses, MacOfEthernetOnly) {
    USE_KERNEL_NET();
    ASSERT_TRUE(veth("eth0", "peer0"));
    ASSERT_TRUE(ip("link set eth0 address 02:1a:2b:3c:4d:5e"));
    EXPECT_EQ(take(get_mac_address("eth0")), "021A2B3C4D5E");
    EXPECT_EQ(take(get_mac_address_colon("eth0")), "02:1A:2B:3C:4D:5E");
    // The loopback and a tun device have no Ethernet address.
    EXPECT_EQ(get_mac_address("lo"), nullptr);
    EXPECT_EQ(get_mac_address_colon("lo"), nullptr);
    if (kernelnet::tun("tun0")) {
        EXPECT_EQ(attr("tun0", "type"), "65534");
        EXPECT_EQ(get_mac_address("tun0"), nullptr);
    }
    for (const char *bad : {"nosuch0", "", "../eth0", "eth0 ", "abcdefghijklmnopq"})
        EXPECT_EQ(get_mac_address(bad), nullptr) << bad;
    EXPECT_EQ(get_mac_address(nullptr), nullptr);
}

TEST(NetAddresses, Ipv4OfAPortAndOfTheSystem) {
    USE_KERNEL_NET();
    ASSERT_TRUE(veth("eth0", "eth1"));
    ASSERT_TRUE(veth("bond0", "peer0"));
    char sys[16];
    get_sys_ip(sys);
    EXPECT_STREQ(sys, "No IP Address");

    ASSERT_TRUE(ip("addr add 192.0.2.7/24 dev eth1"));
    ASSERT_TRUE(ip("addr add 198.51.100.9/24 dev eth1"));
    ASSERT_TRUE(ip("addr add 203.0.113.1/24 dev peer0"));
    char dst[16] = "junk";
    get_iface_ip("eth1", dst);
    EXPECT_STREQ(dst, "192.0.2.7");
    get_iface_ip("eth0", dst);
    EXPECT_STREQ(dst, "0.0.0.0");
    get_iface_ip("nosuch0", dst);
    EXPECT_STREQ(dst, "0.0.0.0");
    strcpy(dst, "kept");
    get_iface_ip(nullptr, dst);
    EXPECT_STREQ(dst, "kept");
    // Ports in order (bond0, eth0, eth1): the first with an address; peer0 is no port.
    get_sys_ip(sys);
    EXPECT_STREQ(sys, "192.0.2.7");
}

// The address the kernel makes for a port that comes up, read both ways.
TEST(NetAddresses, Ipv6LinkLocalFromGetifaddrsAndIfInet6Agree) {
    USE_KERNEL_NET();
    ASSERT_TRUE(veth("eth0", "peer0"));
    ASSERT_TRUE(ip("link set eth0 address 02:1a:2b:3c:4d:5e"));
    ASSERT_TRUE(ip("-6 addr add 2001:db8::5/64 dev eth0 nodad"));
    ASSERT_TRUE(ip("link set peer0 up"));
    ASSERT_TRUE(ip("link set eth0 up"));
    char local[46] = "", link[46] = "";
    int prefix = -1;
    ASSERT_TRUE(eventually([&] { return get_iface_ipv6_local("eth0", local) == 0; }));
    EXPECT_STREQ(local, "fe80::1a:2bff:fe3c:4d5e");
    EXPECT_EQ(get_iface_ipv6_link("eth0", link, &prefix), 0);
    EXPECT_STREQ(link, local);
    EXPECT_EQ(prefix, 64);

    // Without its link-local address only the global one is left.
    ASSERT_TRUE(ip("-6 addr del " + std::string(local) + "/64 dev eth0"));
    EXPECT_EQ(get_iface_ipv6_local("eth0", local), -1);
    EXPECT_EQ(get_iface_ipv6_link("eth0", link, &prefix), -1);
    // A longer prefix, given by hand to a port that is down.
    ASSERT_TRUE(veth("eth1", "peer1"));
    ASSERT_TRUE(ip("-6 addr add fe80::abcd:1/80 dev eth1 nodad"));
    EXPECT_EQ(get_iface_ipv6_link("eth1", link, &prefix), 0);
    EXPECT_STREQ(link, "fe80::abcd:1");
    EXPECT_EQ(prefix, 80);
    EXPECT_EQ(get_iface_ipv6_local("eth1", local), 0);
    EXPECT_STREQ(local, "fe80::abcd:1");

    EXPECT_EQ(get_iface_ipv6_local("lo", local), -1);
    EXPECT_EQ(get_iface_ipv6_link("lo", link, &prefix), -1);
    EXPECT_EQ(get_iface_ipv6_local(nullptr, local), -22);
    EXPECT_EQ(get_iface_ipv6_link("eth0", nullptr, &prefix), -22);
    EXPECT_EQ(get_iface_ipv6_link("eth0", link, nullptr), -22);
}

TEST(NetAddresses, Ipv6LinkWithoutTheTable) {
    char link[46];
    int prefix;
    EXPECT_EQ(get_iface_ipv6_link("eth0", link, &prefix), -1);
}

TEST(NetAddresses, IfInet6Lines) {
    const struct {
        const char *line;
        bool ok;
        const char *address;
        unsigned prefix;
        const char *device;
        bool link_local;
    } cases[] = {
        {"fe80000000000000001a2bfffe3c4d5e 02 40 20 80     eth0\n", true, "fe80::1a:2bff:fe3c:4d5e", 64,
         "eth0", true},
        {"20010db8000000000000000000000005 02 40 00 80     eth0\n", true, "2001:db8::5", 64, "eth0", false},
        {"00000000000000000000000000000001 01 80 10 80       lo\n", true, "::1", 128, "lo", false},
        {"febf0000000000000000000000000001 05 0a 20 80 bond0.100", true, "febf::1", 10, "bond0.100", true},
        {"fec00000000000000000000000000001 05 0a 20 80 eth0", true, "fec0::1", 10, "eth0", false},
        {"", false, "", 0, "", false},
        {"fe80000000000000 02 40 20 80 eth0", false, "", 0, "", false},
        {"fe80zz00000000000000000000000001 02 40 20 80 eth0", false, "", 0, "", false},
        {"fe800000000000000000000000000001 02 40 20 80", false, "", 0, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::optional<kv::Inet6Entry> e = kv::parse_if_inet6_line(c.line);
        ASSERT_EQ(e.has_value(), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(e->address, c.address);
        EXPECT_EQ(e->prefix, c.prefix);
        EXPECT_EQ(e->device, c.device);
        EXPECT_EQ(e->link_local, c.link_local);
    }
    // A device name longer than the field and a NUL inside the line are read no further.
    std::string nul("fe800000000000000000000000000001 02 40 20 80 et\0h0", 50);
    std::optional<kv::Inet6Entry> e = kv::parse_if_inet6_line(nul);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->device, "et");
    e = kv::parse_if_inet6_line("fe800000000000000000000000000001 02 40 20 80 " + std::string(300, 'x'));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->device, std::string(20, 'x'));
}

// ---------------------------------------------------------------------------------------------------------------
// Flags, up and down, speeds

TEST(NetFlags, ReadAndSetUpOnTheKernel) {
    USE_KERNEL_NET();
    ASSERT_TRUE(veth("eth0", "peer0"));
    int flags = 0;
    ASSERT_EQ(get_iface_flags("eth0", &flags), 0);
    EXPECT_EQ(flags, std::stoi(attr("eth0", "flags"), nullptr, 16));
    EXPECT_EQ(flags & IFF_UP, 0);
    EXPECT_EQ(set_iface_up("eth0"), 0);
    ASSERT_EQ(get_iface_flags("eth0", &flags), 0);
    EXPECT_NE(flags & IFF_UP, 0);
    EXPECT_EQ(if_nametoindex("eth0") != 0, true);

    EXPECT_EQ(get_iface_flags("nosuch0", &flags), -19);
    EXPECT_EQ(set_iface_up("nosuch0"), -19);
    EXPECT_EQ(get_iface_flags(nullptr, &flags), -22);
    EXPECT_EQ(get_iface_flags("eth0", nullptr), -22);
    EXPECT_EQ(set_iface_up(nullptr), -22);
}

// The kernel shows the flags in hexadecimal; they go back in decimal.  A port whose flags cannot be read is
// not written.
TEST(NetFlags, WrittenBackInDecimal) {
    write_file("/sys/class/net/eth0/flags", "0x1002\n");
    EXPECT_EQ(set_iface_up("eth0"), 0);
    EXPECT_EQ(read_file_if("/sys/class/net/eth0/flags"), "4099");
    kvtest::make_dirs("/sys/class/net/eth1");
    EXPECT_EQ(set_iface_up("eth1"), -2);
    EXPECT_FALSE(kvtest::path_exists("/sys/class/net/eth1/flags"));
}

// Names that are no interface name never become a path: nothing is written outside /sys/class/net.
TEST(NetFlags, BadNamesBuildNoPath) {
    write_file("/sys/class/flags", "0x1002\n");
    write_file("/run/x/flags", "0x1002\n");
    kvtest::make_dirs("/sys/class/net");
    for (const char *bad : {"..", "../../../run/x", "a/b", "eth 0", "eth0\n", "abcdefghijklmnop", ""}) {
        int flags = 0;
        EXPECT_EQ(get_iface_flags(bad, &flags), -22) << bad;
        EXPECT_EQ(set_iface_up(bad), -22) << bad;
        int speed;
        EXPECT_EQ(get_iface_speed(bad, &speed), -22) << bad;
        EXPECT_EQ(get_offline_iface_speed(bad, &speed), -22) << bad;
        EXPECT_EQ(inet_set_mtu(bad, 9000), -22) << bad;
        EXPECT_EQ(set_wol(bad, 1), -22) << bad;
        EXPECT_EQ(inet_add_vlan(bad, 5), -22) << bad;
        EXPECT_EQ(inet_del_vlan(bad), -22) << bad;
        EXPECT_NE(set_iface_down(bad), 0) << bad;
    }
    EXPECT_EQ(read_file_if("/sys/class/flags"), "0x1002\n");
    EXPECT_EQ(read_file_if("/run/x/flags"), "0x1002\n");
}

TEST(NetFlags, DownThroughIfconfig) {
    USE_KERNEL_NET();
    ASSERT_TRUE(veth("eth0", "peer0"));
    ASSERT_TRUE(ip("addr add 192.0.2.7/24 dev eth0"));
    ASSERT_TRUE(ip("link set eth0 up"));
    EXPECT_EQ(set_iface_down("eth0"), 0);
    int flags = 0;
    ASSERT_EQ(get_iface_flags("eth0", &flags), 0);
    EXPECT_EQ(flags & IFF_UP, 0);
    char dst[16];
    get_iface_ip("eth0", dst);
    EXPECT_STREQ(dst, "0.0.0.0") << "ifconfig takes the address away";
    EXPECT_NE(set_iface_down("nosuch0"), 0);
}

TEST(NetSpeed, LinkSpeedOnTheKernel) {
    USE_KERNEL_NET();
    ASSERT_TRUE(veth("eth0", "peer0"));
    int speed = -5;
    // Without link the driver has no speed to show.
    EXPECT_EQ(get_iface_speed("eth0", &speed), -1);
    EXPECT_EQ(get_iface_speed("lo", &speed), -1);
    ASSERT_TRUE(ip("link set peer0 up"));
    ASSERT_TRUE(ip("link set eth0 up"));
    EXPECT_EQ(get_iface_speed("eth0", &speed), 0);
    EXPECT_EQ(speed, 10000);
    EXPECT_EQ(get_iface_speed("nosuch0", &speed), -19);
    EXPECT_EQ(get_iface_speed("eth0", nullptr), -22);
}

// A driver that shows "-1" (speed unknown) gives no speed rather than a speed of -1.
TEST(NetSpeed, UnknownSpeedIsNoSpeed) {
    const struct {
        const char *text;
        int result, speed;
    } cases[] = {{"1000\n", 0, 1000}, {"-1\n", -1, 7}, {"fast\n", -1, 7}, {"", -1, 7}};
    for (const auto &c : cases) {
        write_file("/sys/class/net/eth0/speed", c.text);
        int speed = 7;
        EXPECT_EQ(get_iface_speed("eth0", &speed), c.result) << c.text;
        EXPECT_EQ(speed, c.speed) << c.text;
    }
}

TEST(NetSpeed, SupportedModes) {
    const struct {
        uint32_t modes;
        int speed;
    } cases[] = {{0x1000, 10000},    {0x1000 | 0x20, 10000},
                 {0x30 | 0xc, 1000}, {0x10, 1000},
                 {0x20, 1000},       {0xc, 100},
                 {0x4, 100},         {0x8, 100},
                 {0x3, 0},           {0, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(kv::speed_of_supported_modes(c.modes), c.speed) << std::hex << c.modes;
}

// Drivers without ethtool settings (veth reports no supported modes; the loopback has no settings at all)
// and names the kernel does not know read as no speed, not as a failure.
TEST(NetSpeed, OfflineSpeedWithoutSettings) {
    USE_KERNEL_NET();
    ASSERT_TRUE(veth("eth0", "peer0"));
    for (const char *name : {"eth0", "lo", "nosuch0"}) {
        int speed = -5;
        EXPECT_EQ(get_offline_iface_speed(name, &speed), 0) << name;
        EXPECT_EQ(speed, 0) << name;
    }
    EXPECT_EQ(get_offline_iface_speed("eth0", nullptr), -22);
}

TEST(NetWol, DriversWithoutWakeOnLan) {
    KVTEST_SKIP_IF_UNTRANSLATED(ethtool);
    USE_KERNEL_NET();
    ASSERT_TRUE(veth("eth0", "peer0"));
    errno = 0;
    EXPECT_EQ(set_wol("eth0", 1), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(set_wol("eth0", 0), -1);
    errno = 0;
    EXPECT_EQ(set_wol("nosuch0", 1), -1);
    EXPECT_EQ(errno, ENODEV);
}

// ---------------------------------------------------------------------------------------------------------------
// MTU and the free-memory reserve

TEST(NetMtu, ReserveRule) {
    const struct {
        int64_t reserve, delta, ram, want;
    } cases[] = {
        {8192, 7500, 512, 23192},                              // 1500 -> 9000
        {23192, -7500, 512, 16384},                            // and back: never below 16384
        {40000, -7500, 512, 25000}, {8192, 20000, 512, 23192}, // the rise counts at most 7500
        {50000, 7500, 512, 51200},                             // at most 100 KiB per MiB of RAM
        {8192, 7500, 100, 10000}, // a machine too small for both bounds keeps the RAM bound
        {8192, 7500, -1, 23192},  // RAM unknown: no upper bound
    };
    for (const auto &c : cases)
        EXPECT_EQ(kv::mtu_free_reserve(c.reserve, c.delta, c.ram), c.want)
            << c.reserve << " " << c.delta << " " << c.ram;
}

// The reserve in the sandbox is the sandbox's own file (its /proc is a tmpfs); the host's stays untouched.
struct MtuOnKernel : ::testing::Test {
    std::string host_reserve;
    void SetUp() override {
        host_reserve = read_file_if("/run/kvtest/proc/sys/vm/min_free_kbytes").value_or("");
        write_file("/proc/sys/vm/min_free_kbytes", "8192\n");
    }
    void TearDown() override {
        EXPECT_EQ(read_file_if("/run/kvtest/proc/sys/vm/min_free_kbytes").value_or(""), host_reserve);
    }
    static int64_t reserve() {
        return std::stoll(read_file_if("/proc/sys/vm/min_free_kbytes").value_or("-1"));
    }
    static int64_t cap(int64_t r) { return std::min<int64_t>(r, 100 * get_sys_ram_total_mb()); }
};

TEST_F(MtuOnKernel, UpAndBackDownWithTheReserve) {
    USE_KERNEL_NET();
    ASSERT_TRUE(veth("eth0", "peer0"));
    ASSERT_TRUE(ip("link set peer0 up"));
    ASSERT_TRUE(ip("link set eth0 up"));
    const int changes = std::stoi(attr("eth0", "carrier_changes"));

    ASSERT_EQ(inet_set_mtu("eth0", 9000), 0);
    EXPECT_EQ(attr("eth0", "mtu"), "9000");
    EXPECT_EQ(reserve(), cap(23192));
    // The port went down for the change and came back up.
    EXPECT_EQ(std::stoi(attr("eth0", "carrier_changes")), changes + 2);
    int flags = 0;
    ASSERT_EQ(get_iface_flags("eth0", &flags), 0);
    EXPECT_NE(flags & IFF_UP, 0);

    ASSERT_EQ(inet_set_mtu("eth0", 1500), 0);
    EXPECT_EQ(attr("eth0", "mtu"), "1500");
    EXPECT_EQ(reserve(), cap(16384));
}

TEST_F(MtuOnKernel, SameMtuLeavesTheReserveButBouncesThePort) {
    USE_KERNEL_NET();
    ASSERT_TRUE(veth("eth0", "peer0"));
    ASSERT_TRUE(ip("link set peer0 up"));
    ASSERT_TRUE(ip("link set eth0 up"));
    const int changes = std::stoi(attr("eth0", "carrier_changes"));
    ASSERT_EQ(inet_set_mtu("eth0", 1500), 0);
    EXPECT_EQ(read_file_if("/proc/sys/vm/min_free_kbytes"), "8192\n") << "not written";
    EXPECT_EQ(std::stoi(attr("eth0", "carrier_changes")), changes + 2);
}

TEST_F(MtuOnKernel, PortThatIsDownStaysDown) {
    USE_KERNEL_NET();
    ASSERT_TRUE(veth("eth0", "peer0"));
    ASSERT_EQ(inet_set_mtu("eth0", 4000), 0);
    EXPECT_EQ(attr("eth0", "mtu"), "4000");
    int flags = 0;
    ASSERT_EQ(get_iface_flags("eth0", &flags), 0);
    EXPECT_EQ(flags & IFF_UP, 0);
}

// An MTU the driver refuses leaves the MTU and puts the reserve back, so that failed attempts do not raise it
// again and again.
TEST_F(MtuOnKernel, RefusedMtuRestoresTheReserve) {
    USE_KERNEL_NET();
    ASSERT_TRUE(veth("eth0", "peer0"));
    ASSERT_TRUE(ip("link set peer0 up"));
    ASSERT_TRUE(ip("link set eth0 up"));
    errno = 0;
    EXPECT_EQ(inet_set_mtu("eth0", 70000), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(attr("eth0", "mtu"), "1500");
    EXPECT_EQ(reserve(), 8192);
    int flags = 0;
    ASSERT_EQ(get_iface_flags("eth0", &flags), 0);
    EXPECT_NE(flags & IFF_UP, 0) << "back up after the refusal";

    write_file("/proc/sys/vm/min_free_kbytes", "8192\n");
    EXPECT_EQ(inet_set_mtu("nosuch0", 9000), -1);
    EXPECT_EQ(read_file_if("/proc/sys/vm/min_free_kbytes"), "8192\n");
}

// ---------------------------------------------------------------------------------------------------------------
// VLANs, link-layer counting

// The host kernel of this sandbox may lack the 8021q module: then the request fails with the kernel's errno
// and no device appears; where it has it, the device comes and goes.
TEST(NetVlan, AddAndDeleteOrTheKernelsRefusal) {
    KVTEST_SKIP_IF_UNTRANSLATED(vlan);
    USE_KERNEL_NET();
    ASSERT_TRUE(veth("eth0", "peer0"));
    int r = inet_add_vlan("eth0", 5);
    if (r == 0) {
        EXPECT_TRUE(kvtest::path_exists("/sys/class/net/eth0.5"));
        EXPECT_EQ(inet_del_vlan("eth0.5"), 0);
    } else {
        EXPECT_LT(r, 0);
        EXPECT_NE(r, -EINVAL) << "the request itself is well formed";
        EXPECT_EQ(inet_del_vlan("eth0.5"), r == -ENOPKG ? -ENOPKG : -ENODEV);
    }
    EXPECT_FALSE(kvtest::path_exists("/sys/class/net/eth0.5"));
    EXPECT_EQ(inet_add_vlan(nullptr, 5), 1);
    EXPECT_EQ(inet_del_vlan(nullptr), 1);
}

TEST(NetActive, RunningLinkLayerPortsAreCounted) {
    USE_KERNEL_NET();
    EXPECT_EQ(count_active_ifaces(), 0) << "the loopback does not count";
    ASSERT_TRUE(veth("eth0", "peer0"));
    ASSERT_TRUE(veth("eth1", "peer1"));
    ASSERT_TRUE(ip("link set eth0 up"));
    EXPECT_EQ(count_active_ifaces(), 0) << "up without carrier is not running";
    ASSERT_TRUE(ip("link set peer0 up"));
    EXPECT_TRUE(eventually([] { return count_active_ifaces() == 2; })) << count_active_ifaces();
}

// ---------------------------------------------------------------------------------------------------------------
// Waking other machines

// The real etherwake sends the broadcast magic packet on each port; the other end of the veth pair sees it.
TEST(NetWake, MagicPacketFromTheRealEtherwake) {
    USE_KERNEL_NET();
    if (!kvtest::path_exists("/usr/sbin/etherwake"))
        GTEST_SKIP() << "etherwake is not installed (Debian package etherwake)";
    ASSERT_TRUE(veth("eth0", "peer0"));
    ASSERT_TRUE(ip("link set peer0 up"));
    ASSERT_TRUE(ip("link set eth0 up"));
    int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(0x0842));
    ASSERT_GE(s, 0) << strerror(errno);
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(0x0842);
    ll.sll_ifindex = static_cast<int>(if_nametoindex("peer0"));
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&ll), sizeof ll), 0);

    EXPECT_EQ(send_wol_packet("02:aa:bb:cc:dd:ee"), 0);
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "no frame on peer0";
    unsigned char frame[256];
    ssize_t n = recv(s, frame, sizeof frame, 0);
    close(s);
    ASSERT_GE(n, 14 + 102);
    const unsigned char mac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    EXPECT_EQ(std::vector<unsigned char>(frame, frame + 6), std::vector<unsigned char>(6, 0xff))
        << "broadcast";
    EXPECT_EQ(frame[12], 0x08);
    EXPECT_EQ(frame[13], 0x42);
    const unsigned char *payload = frame + 14;
    EXPECT_EQ(std::vector<unsigned char>(payload, payload + 6), std::vector<unsigned char>(6, 0xff));
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(memcmp(payload + 6 + 6 * k, mac, 6), 0) << "repetition " << k;
}

// One run per port with the Part's arguments; the result is the status of the last run that failed.
TEST(NetWake, EveryPortAndTheLastFailure) {
    for (const char *port : {"bond0", "eth0", "eth1", "eth2"})
        kvtest::make_dirs(std::string("/sys/class/net/") + port);
    kvtest::fake_tool("/usr/sbin/etherwake");
    kvtest::answer("etherwake", {{"-i", "eth0"}, "", "", 3, {}});
    kvtest::answer("etherwake", {{"-i", "eth1"}, "", "", 5, {}});
    EXPECT_EQ(send_wol_packet("00:11:22:33:44:55"), 5);
    std::vector<kvtest::Call> c = kvtest::calls();
    ASSERT_EQ(c.size(), 4u);
    const char *order[] = {"bond0", "eth0", "eth1", "eth2"};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(c[i].argv,
                  (std::vector<std::string>{"etherwake", "-i", order[i], "-b", "00:11:22:33:44:55"}));

    kvtest::clear_calls();
    kvtest::answer("etherwake", {{"-i", "eth1"}, "", "", 0, {}});
    EXPECT_EQ(send_wol_packet("00:11:22:33:44:55"), 3);
}

TEST(NetWake, RefusedWithoutToolOrAddress) {
    kvtest::make_dirs("/sys/class/net/eth0");
    // Debian's etherwake may be installed on the host; the sandbox's root is a copy-on-write overlay.
    ::unlink("/usr/sbin/etherwake");
    EXPECT_EQ(send_wol_packet("00:11:22:33:44:55"), -1);
    kvtest::fake_tool("/usr/sbin/etherwake");
    EXPECT_EQ(send_wol_packet(nullptr), -1);
    EXPECT_EQ(send_wol_packet(""), -1);
    // An address that etherwake would read as an option.
    EXPECT_EQ(send_wol_packet("-D"), -1);
    EXPECT_TRUE(kvtest::calls().empty());
}

} // namespace
