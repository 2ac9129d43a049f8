// SPDX-License-Identifier: LGPL-2.1-or-later
// In the appliance VM, on the real drivers: two extra network ports (an Intel 82540EM on e1000 and a RealTek
// 8139C+ on 8139cp, both on one emulated hub) joined into a bond through the bonding driver's files, VLAN
// devices made and removed through the 8021q module, link and supported speeds, wake-on-LAN, the MTU with
// the free-memory reserve, and a magic packet sent by the real etherwake seen on the other port.
//
// The runner starts the VM with --nics 3 --nic-models e1000,rtl8139; the ports are found by the hardware
// addresses it gives (KV_NIC_MACS).
#include "kavari.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

bool present(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

std::vector<std::string> words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> v;
    for (std::string w; in >> w;)
        v.push_back(w);
    return v;
}

// The interface holding the hardware address, "" if none does.
std::string port_with_mac(const std::string &mac) {
    DIR *d = opendir("/sys/class/net");
    if (!d)
        return {};
    std::string found;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.' && slurp(std::string("/sys/class/net/") + e->d_name + "/address") == mac)
            found = e->d_name;
    closedir(d);
    return found;
}

template <typename F>
bool eventually(F ok, int tenths = 100) {
    for (int i = 0; i < tenths; ++i) {
        if (ok())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return ok();
}

std::string upper(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

struct Port {
    std::string name, mac, driver;
};

// The extra ports of the runner, their drivers loaded: [0] on e1000, [1] on 8139cp.
const std::vector<Port> &ports() {
    static std::vector<Port> list = [] {
        std::vector<Port> v;
        if (std::system("modprobe -a e1000 8139cp") != 0)
            return v;
        for (const std::string &mac : words(std::getenv("KV_NIC_MACS") ? std::getenv("KV_NIC_MACS") : "")) {
            Port p;
            p.mac = mac;
            eventually([&] { return !(p.name = port_with_mac(mac)).empty(); });
            char link[256] = "";
            ssize_t n =
                readlink(("/sys/class/net/" + p.name + "/device/driver").c_str(), link, sizeof link - 1);
            if (n > 0) {
                link[n] = '\0';
                p.driver = strrchr(link, '/') + 1;
            }
            v.push_back(p);
        }
        return v;
    }();
    return list;
}

#define NEED_PORTS()                                                                                         \
    do {                                                                                                     \
        ASSERT_EQ(ports().size(), 2u) << "run with --nics 3 --nic-models e1000,rtl8139";                     \
        ASSERT_FALSE(ports()[0].name.empty());                                                               \
        ASSERT_FALSE(ports()[1].name.empty());                                                               \
        ASSERT_EQ(ports()[0].driver, "e1000");                                                               \
        ASSERT_EQ(ports()[1].driver, "8139cp");                                                              \
    } while (0)

int wake_options(const std::string &iface) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    strncpy(ifr.ifr_name, iface.c_str(), IFNAMSIZ - 1);
    ethtool_wolinfo wol{};
    wol.cmd = ETHTOOL_GWOL;
    ifr.ifr_data = reinterpret_cast<char *>(&wol);
    int r = ioctl(s, SIOCETHTOOL, &ifr);
    close(s);
    return r == 0 ? static_cast<int>(wol.wolopts) : -1;
}

std::vector<std::string> take_names(int count, char **names) {
    std::vector<std::string> v;
    for (int i = 0; i < count; ++i) {
        v.push_back(names[i]);
        free(names[i]);
    }
    free(names);
    return v;
}

void bring_up(const std::string &iface) {
    ASSERT_EQ(set_iface_up(iface.c_str()), 0) << iface;
}

TEST(NetworkVm, PortsAreListedWithTheirHardwareAddresses) {
    NEED_PORTS();
    char *names[16];
    int n = get_ifaces(names, 16);
    std::vector<std::string> listed;
    for (int i = 0; i < n; ++i) {
        listed.push_back(names[i]);
        free(names[i]);
    }
    for (const Port &p : ports()) {
        EXPECT_NE(std::find(listed.begin(), listed.end(), p.name), listed.end()) << p.name;
        char *mac = get_mac_address_colon(p.name.c_str());
        ASSERT_NE(mac, nullptr);
        EXPECT_EQ(mac, upper(p.mac));
        free(mac);
    }
}

// The supported modes come from the driver whether or not the link is up: 10/100/1000 on the 82540EM,
// 10/100 on the 8139C+.  The link speed is the driver's once the port runs.
TEST(NetworkVm, OfflineAndLinkSpeedsOfTheDrivers) {
    NEED_PORTS();
    const int offline[] = {1000, 100};
    for (size_t i = 0; i < 2; ++i) {
        const char *name = ports()[i].name.c_str();
        int speed = -5;
        EXPECT_EQ(get_offline_iface_speed(name, &speed), 0);
        EXPECT_EQ(speed, offline[i]) << name;
        bring_up(name);
        EXPECT_TRUE(eventually([&] { return get_iface_speed(name, &speed) == 0 && speed == offline[i]; }))
            << name << " runs at " << speed;
    }
}

// Magic-packet wake-up through SIOCETHTOOL: the 8139C+ keeps it in its configuration register, which the
// driver reads back; the emulated 82540EM offers the PCI device no wake-up, and the driver refuses.
TEST(NetworkVm, WakeOnLanOnAndOff) {
    NEED_PORTS();
    const char *rtl = ports()[1].name.c_str();
    EXPECT_EQ(set_wol(rtl, 1), 0) << strerror(errno);
    EXPECT_EQ(wake_options(rtl), WAKE_MAGIC);
    EXPECT_EQ(set_wol(rtl, 0), 0) << strerror(errno);
    EXPECT_EQ(wake_options(rtl), 0);

    const char *e1000 = ports()[0].name.c_str();
    errno = 0;
    int r = set_wol(e1000, 1);
    std::cout << "set_wol on e1000: " << r << " (" << strerror(errno) << "), options " << wake_options(e1000)
              << "\n";
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
}

// etherwake runs on every port; the broadcast magic packet sent on one extra port crosses the hub.
TEST(NetworkVm, MagicPacketReachesThePortAcrossTheHub) {
    NEED_PORTS();
    const std::string &rx = ports()[1].name;
    // The emulated PHYs take a moment to report link after the port comes up; a frame sent before is lost.
    for (const Port &p : ports()) {
        bring_up(p.name);
        ASSERT_TRUE(eventually([&] { return slurp("/sys/class/net/" + p.name + "/carrier") == "1"; }))
            << p.name << " has no link";
    }
    int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(0x0842));
    ASSERT_GE(s, 0) << strerror(errno);
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(0x0842);
    ll.sll_ifindex = static_cast<int>(if_nametoindex(rx.c_str()));
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&ll), sizeof ll), 0);

    EXPECT_EQ(send_wol_packet("02:4b:56:00:00:99"), 0);
    const unsigned char target[6] = {0x02, 0x4b, 0x56, 0x00, 0x00, 0x99};
    bool seen = false;
    for (int tries = 0; tries < 20 && !seen; ++tries) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 500) != 1)
            continue;
        unsigned char frame[256];
        ssize_t n = recv(s, frame, sizeof frame, 0);
        if (n < 14 + 6 + 96)
            continue;
        const unsigned char *payload = frame + 14;
        seen = std::all_of(payload, payload + 6, [](unsigned char b) { return b == 0xff; });
        for (int k = 0; k < 16 && seen; ++k)
            seen = memcmp(payload + 6 + 6 * k, target, 6) == 0;
    }
    close(s);
    EXPECT_TRUE(seen) << "no magic packet for 02:4b:56:00:00:99 on " << rx << "; frames received by " << rx
                      << ": " << slurp("/sys/class/net/" + rx + "/statistics/rx_packets") << ", sent by "
                      << ports()[0].name << ": "
                      << slurp("/sys/class/net/" + ports()[0].name + "/statistics/tx_packets");
}

TEST(NetworkVm, MtuOnTheRealDriverMovesTheFreeMemoryReserve) {
    NEED_PORTS();
    const std::string &p = ports()[0].name;
    const std::string reserve_file = "/proc/sys/vm/min_free_kbytes";
    const std::string before = slurp(reserve_file);
    bring_up(p);
    ASSERT_EQ(slurp("/sys/class/net/" + p + "/mtu"), "1500");
    long reserve = std::stol(before);
    long ram = static_cast<long>(get_sys_ram_total_mb());

    ASSERT_EQ(inet_set_mtu(p.c_str(), 9000), 0) << strerror(errno);
    EXPECT_EQ(slurp("/sys/class/net/" + p + "/mtu"), "9000");
    long raised = std::min(std::max(reserve + 15000, 16384L), 100 * ram);
    EXPECT_EQ(std::stol(slurp(reserve_file)), raised);
    int flags = 0;
    EXPECT_EQ(get_iface_flags(p.c_str(), &flags), 0);
    EXPECT_TRUE(flags & 0x1) << "the port came back up";

    // More than the driver takes: refused, the reserve put back.
    EXPECT_EQ(inet_set_mtu(p.c_str(), 20000), -1);
    EXPECT_EQ(std::stol(slurp(reserve_file)), raised);

    ASSERT_EQ(inet_set_mtu(p.c_str(), 1500), 0);
    EXPECT_EQ(slurp("/sys/class/net/" + p + "/mtu"), "1500");
    EXPECT_EQ(std::stol(slurp(reserve_file)), std::min(std::max(raised - 15000, 16384L), 100 * ram));
    std::ofstream(reserve_file) << before;
}

TEST(NetworkVm, VlanDevicesComeAndGo) {
    NEED_PORTS();
    const std::string parent = ports()[0].name, vlan = parent + ".42";
    ASSERT_EQ(inet_add_vlan(parent.c_str(), 42), 0);
    EXPECT_TRUE(present("/sys/class/net/" + vlan));
    EXPECT_NE(slurp("/proc/net/vlan/" + vlan).find("VID: 42"), std::string::npos);
    EXPECT_EQ(inet_add_vlan(parent.c_str(), 42), -EEXIST);
    EXPECT_EQ(inet_add_vlan("nosuch0", 42), -ENODEV);
    EXPECT_EQ(inet_add_vlan(parent.c_str(), 4095), -ERANGE);
    EXPECT_EQ(inet_del_vlan(vlan.c_str()), 0);
    EXPECT_FALSE(present("/sys/class/net/" + vlan));
    EXPECT_EQ(inet_del_vlan(vlan.c_str()), -ENODEV);
}

// A bond of the two extra ports, set up as the management daemon does, read back from the driver's files.
TEST(NetworkVm, BondOfTwoPortsThroughTheDriversFiles) {
    NEED_PORTS();
    const std::string a = ports()[0].name, b = ports()[1].name;
    const std::string bonding = "/sys/class/net/bond0/bonding/";
    for (const Port &p : ports())
        bring_up(p.name);
    const int active_before = count_active_ifaces();

    ASSERT_EQ(bond_create("bond0"), 0);
    EXPECT_EQ(bond_create("bond0"), -17);
    int count = 0;
    char **names = nullptr;
    ASSERT_EQ(bond_get_list(&count, &names), 0);
    EXPECT_EQ(take_names(count, names), std::vector<std::string>{"bond0"});

    // 802.3ad: min_links first, then the mode.
    ASSERT_EQ(bond_set_mode("bond0", bond_convert_mode_to_key("lacp")), 0);
    EXPECT_EQ(slurp(bonding + "mode"), "802.3ad 4");
    EXPECT_EQ(slurp(bonding + "min_links"), "1");
    EXPECT_EQ(bond_set_hash_policy("bond0", bond_convert_hash_policy_to_key("l3+4")), 0);
    EXPECT_EQ(slurp(bonding + "xmit_hash_policy"), "layer3+4 1");
    EXPECT_EQ(bond_set_hash_policy("bond0", 9), -1);
    // Active-backup with a primary port and link monitoring.
    ASSERT_EQ(bond_set_mode("bond0", bond_convert_mode_to_key("backup")), 0);
    EXPECT_EQ(slurp(bonding + "mode"), "active-backup 1");
    EXPECT_EQ(bond_set_mode("bond0", 7), -1);
    EXPECT_EQ(bond_set_miimon("bond0", 100), 0);
    EXPECT_EQ(slurp(bonding + "miimon"), "100");

    // The driver takes only ports that are down.
    for (const std::string &p : {a, b}) {
        ASSERT_EQ(set_iface_down(p.c_str()), 0);
        EXPECT_EQ(bond_add_slave("bond0", p.c_str()), 0) << p;
    }
    EXPECT_EQ(bond_add_slave("bond0", "nosuch0"), -1);
    EXPECT_EQ(bond_set_primary("bond0", b.c_str()), 0);
    EXPECT_EQ(slurp(bonding + "primary"), b);
    ASSERT_EQ(bond_get_slave_list("bond0", &count, &names), 0);
    EXPECT_EQ(take_names(count, names), (std::vector<std::string>{a, b}));
    EXPECT_EQ(slurp("/sys/class/net/" + a + "/master/bonding/mode"), "active-backup 1");

    bring_up("bond0");
    int flags = 0;
    ASSERT_EQ(get_iface_flags("bond0", &flags), 0);
    EXPECT_TRUE(flags & 0x400) << "bonding master flag";
    EXPECT_TRUE(eventually([&] { return slurp(bonding + "active_slave") == b; }))
        << "active " << slurp(bonding + "active_slave");
    // Slaves still count as active ports; the bond itself does not.
    EXPECT_TRUE(eventually([&] { return count_active_ifaces() == active_before; }))
        << count_active_ifaces() << " active, " << active_before << " before the bond";

    EXPECT_EQ(bond_remove_slave("bond0", a.c_str()), 0);
    ASSERT_EQ(bond_get_slave_list("bond0", &count, &names), 0);
    EXPECT_EQ(take_names(count, names), std::vector<std::string>{b});
    EXPECT_EQ(bond_remove_slave("bond0", b.c_str()), 0);
    ASSERT_EQ(bond_get_slave_list("bond0", &count, &names), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(names, nullptr);

    EXPECT_EQ(writetofile("/sys/class/net/bonding_masters", "w", "-bond0"), 0);
    EXPECT_EQ(bond_get_list(&count, &names), -2);
    EXPECT_EQ(bond_set_miimon("bond0", 100), -19);
}

// kvutil's commands on the real drivers: a VLAN device, and a bond of both ports through the bond group,
// listed back from the driver.
int kvutil(const std::string &args, std::string *out) {
    const char *build = std::getenv("KV_BUILD");
    std::string cmd = std::string(build ? build : ".") + "/tools/kvutil/kvutil " + args + " 2>&1";
    out->clear();
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out->append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(NetworkVm, KvutilVlanAndBondCommands) {
    NEED_PORTS();
    const std::string a = ports()[0].name, b = ports()[1].name;
    std::string out;
    EXPECT_EQ(kvutil("net vlan add " + a + " 7", &out), 0) << out;
    EXPECT_TRUE(present("/sys/class/net/" + a + ".7"));
    EXPECT_EQ(kvutil("net vlan add " + a + " 7", &out), 1);
    EXPECT_EQ(out, "kvutil: net vlan: " + a + ": cannot add the VLAN: File exists\n");
    EXPECT_EQ(kvutil("net vlan del " + a + ".7", &out), 0) << out;
    EXPECT_FALSE(present("/sys/class/net/" + a + ".7"));

    EXPECT_EQ(kvutil("net wol " + b + " on", &out), 0) << out;
    EXPECT_EQ(wake_options(b), WAKE_MAGIC);
    EXPECT_EQ(kvutil("net wol " + b + " off", &out), 0) << out;
    EXPECT_EQ(wake_options(b), 0);
    EXPECT_EQ(kvutil("net wol " + a + " on", &out), 1);
    EXPECT_EQ(out, "kvutil: net wol: " + a + ": the driver refuses wake-on-LAN: Operation not supported\n");
    EXPECT_EQ(kvutil("net show " + a + " --json", &out), 0);
    EXPECT_NE(out.find("\"supported_speed\":1000}"), std::string::npos) << out;

    for (const std::string &p : {a, b})
        ASSERT_EQ(set_iface_down(p.c_str()), 0);
    const std::string steps[] = {"bond create bond1",     "bond mode bond1 lacp", "bond hash bond1 l2+3",
                                 "bond miimon bond1 50",  "bond add bond1 " + a,  "bond add bond1 " + b,
                                 "bond remove bond1 " + a};
    for (const std::string &step : steps)
        EXPECT_EQ(kvutil(step, &out), 0) << step << ": " << out;
    EXPECT_EQ(slurp("/sys/class/net/bond1/bonding/min_links"), "1");
    EXPECT_EQ(slurp("/sys/class/net/bond1/bonding/xmit_hash_policy"), "layer2+3 2");
    EXPECT_EQ(kvutil("bond list --json", &out), 0);
    EXPECT_EQ(out, "[{\"name\":\"bond1\",\"mode\":\"802.3ad\",\"ports\":[\"" + b + "\"]}]\n");
    // A mode the driver does not know is refused by kvutil before the driver sees it.
    EXPECT_EQ(kvutil("bond mode bond1 lacp2", &out), 2);
    EXPECT_EQ(kvutil("bond remove bond1 " + b, &out), 0) << out;
    EXPECT_EQ(writetofile("/sys/class/net/bonding_masters", "w", "-bond1"), 0);
    EXPECT_EQ(kvutil("bond list", &out), 0);
    EXPECT_EQ(out, "");
}

} // namespace
