// SPDX-License-Identifier: LGPL-2.1-or-later
// The appliance's network ports: listing them, their hardware, IPv4 and IPv6 link-local addresses, flags and
// speeds, bringing them up and down, their MTU, VLAN devices on them, wake-on-LAN, and waking other machines.
// Interface ioctls go to a fresh AF_INET datagram socket per call; names given by the caller are checked
// against the kernel's interface name rules before a /sys/class/net path or an interface request is built
// from them.
#include "net/interfaces.hpp"

#include "common/files.hpp"
#include "common/handle.hpp"
#include "common/names.hpp"
#include "common/strings.hpp"
#include "kavari.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/if_vlan.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <new>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace kv {
namespace {

constexpr const char sys_class_net[] = "/sys/class/net";
constexpr const char min_free_kbytes[] = "/proc/sys/vm/min_free_kbytes";
constexpr const char etherwake[] = "/usr/sbin/etherwake";

// The kernel's published argument blocks, at the sizes the ioctls expect.
static_assert(sizeof(struct ethtool_cmd) == 44, "ethtool settings block");
static_assert(sizeof(struct ethtool_wolinfo) == 20, "ethtool wake-on-LAN block");
static_assert(sizeof(struct vlan_ioctl_args) == 56, "VLAN request");

// Owns the list getifaddrs hands out.
class IfAddrs {
  public:
    IfAddrs() {
        if (getifaddrs(&list_) != 0)
            list_ = nullptr;
    }
    IfAddrs(const IfAddrs &) = delete;
    IfAddrs &operator=(const IfAddrs &) = delete;
    ~IfAddrs() {
        if (list_)
            freeifaddrs(list_);
    }
    explicit operator bool() const { return list_ != nullptr; }
    ifaddrs *begin() const { return list_; }

  private:
    ifaddrs *list_ = nullptr;
};

Fd inet_socket() {
    return Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

// An interface request naming iface; the name has passed valid_iface_name, so it fits with its NUL.
ifreq request_for(const char *iface) {
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, iface, sizeof ifr.ifr_name - 1);
    return ifr;
}

bool valid_iface(const char *iface) {
    return iface && valid_iface_name(iface);
}

// "/sys/class/net/IFACE" or "/sys/class/net/IFACE/ATTR" for a valid name.
std::string net_path(const char *iface, const char *attr = nullptr) {
    std::string path = std::string(sys_class_net) + "/" + iface;
    if (attr)
        path.append("/").append(attr);
    return path;
}

// An attribute of an existing interface: -EINVAL for a missing or bad name, -ENODEV when there is no such
// interface, -1 when nothing can be read; 0 with the trimmed text otherwise.
int read_attribute(const char *iface, const char *attr, char (&buf)[128]) {
    if (!valid_iface(iface))
        return -EINVAL;
    if (!exists(net_path(iface).c_str(), 'e'))
        return -ENODEV;
    if (read_from_sysfs(net_path(iface, attr).c_str(), buf, sizeof buf) <= 0)
        return -1;
    return 0;
}

// The name of the hardware address of iface in the given layout, or NULL.
char *mac_text(const char *iface, const char *format) {
    if (!valid_iface(iface))
        return nullptr;
    Fd sock = inet_socket();
    if (!sock)
        return nullptr;
    ifreq ifr = request_for(iface);
    if (ioctl(sock.get(), SIOCGIFHWADDR, &ifr) != 0 || ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER)
        return nullptr;
    char *text = static_cast<char *>(malloc(18));
    if (!text)
        return nullptr;
    const unsigned char *a = reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data);
    if (!format_to(text, 18, format, a[0], a[1], a[2], a[3], a[4], a[5])) {
        free(text);
        return nullptr;
    }
    return text;
}

// Sends a VLAN request; 0 or the negative errno.
int vlan_request(int cmd, const char *device, int vid) {
    if (!valid_iface_name(device))
        return -EINVAL;
    Fd sock = inet_socket();
    if (!sock)
        return -errno;
    vlan_ioctl_args args;
    memset(&args, 0, sizeof args);
    args.cmd = cmd;
    strncpy(args.device1, device, sizeof args.device1 - 1);
    args.u.VID = vid;
    args.vlan_qos = 0;
    return ioctl(sock.get(), SIOCSIFVLAN, &args) == 0 ? 0 : -errno;
}

} // namespace

bool is_port_name(std::string_view name) noexcept {
    if (name.starts_with("eth"))
        return true;
    return name.size() > 4 && name.starts_with("bond") && name[4] >= '0' && name[4] <= '9';
}

std::optional<std::vector<std::string>> list_ports() noexcept {
    try {
        Dir dir(opendir(sys_class_net));
        if (!dir)
            return std::nullopt;
        std::vector<std::string> names;
        while (const dirent *e = readdir(dir.get()))
            if (is_port_name(e->d_name))
                names.emplace_back(e->d_name);
        std::sort(names.begin(), names.end());
        return names;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return std::nullopt;
    }
}

bool is_ipv6_link_local(const void *in6) noexcept {
    const unsigned char *a = static_cast<const unsigned char *>(in6);
    return a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
}

std::optional<Inet6Entry> parse_if_inet6_line(std::string_view line) noexcept {
    try {
        // sscanf needs a terminated text; a NUL inside the line ends it there.
        std::string text(line.substr(0, std::min<size_t>(line.size(), 512)));
        char g[8][5];
        unsigned idx, plen, scope, flags;
        char dev[21];
        if (sscanf(text.c_str(), "%4s%4s%4s%4s%4s%4s%4s%4s %08x %02x %02x %02x %20s", g[0], g[1], g[2], g[3],
                   g[4], g[5], g[6], g[7], &idx, &plen, &scope, &flags, dev) != 13)
            return std::nullopt;
        char joined[48];
        if (!format_to(joined, sizeof joined, "%s:%s:%s:%s:%s:%s:%s:%s", g[0], g[1], g[2], g[3], g[4], g[5],
                       g[6], g[7]))
            return std::nullopt;
        in6_addr addr;
        char canonical[INET6_ADDRSTRLEN];
        if (inet_pton(AF_INET6, joined, &addr) != 1 ||
            !inet_ntop(AF_INET6, &addr, canonical, sizeof canonical))
            return std::nullopt;
        Inet6Entry e;
        e.address = canonical;
        e.ifindex = idx;
        e.prefix = plen;
        e.scope = scope;
        e.flags = flags;
        e.device = dev;
        e.link_local = is_ipv6_link_local(&addr);
        return e;
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

int64_t mtu_free_reserve(int64_t reserve, int64_t delta, int64_t ram_mb) noexcept {
    delta = std::min<int64_t>(delta, 7500);
    int64_t r = std::max<int64_t>(reserve + 2 * delta, 16384);
    if (ram_mb > 0)
        r = std::min<int64_t>(r, 100 * ram_mb);
    return r;
}

int speed_of_supported_modes(uint32_t supported) noexcept {
    if (supported & SUPPORTED_10000baseT_Full)
        return 10000;
    if (supported & (SUPPORTED_1000baseT_Half | SUPPORTED_1000baseT_Full))
        return 1000;
    if (supported & (SUPPORTED_100baseT_Half | SUPPORTED_100baseT_Full))
        return 100;
    return 0;
}

} // namespace kv

extern "C" {

int get_ifaces(char **names, int capacity) {
    if (!names || capacity < 1)
        return -1;
    std::optional<std::vector<std::string>> ports = kv::list_ports();
    if (!ports)
        return -1;
    // The last slot holds the terminating NULL, so a full array keeps one name less than its capacity.
    size_t keep = std::min(ports->size(), static_cast<size_t>(capacity) - 1);
    for (size_t i = 0; i < keep; ++i) {
        names[i] = strdup((*ports)[i].c_str());
        if (!names[i]) {
            while (i > 0)
                free(names[--i]);
            names[0] = nullptr;
            return -1;
        }
    }
    names[keep] = nullptr;
    return static_cast<int>(keep);
}

int count_active_ifaces(void) {
    kv::IfAddrs addrs;
    if (!addrs)
        return -1;
    int n = 0;
    for (const ifaddrs *a = addrs.begin(); a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET)
            continue;
        if ((a->ifa_flags & IFF_RUNNING) && !(a->ifa_flags & (IFF_LOOPBACK | IFF_MASTER)))
            ++n;
    }
    return n;
}

char *get_mac_address(const char *iface) {
    return kv::mac_text(iface, "%02X%02X%02X%02X%02X%02X");
}

char *get_mac_address_colon(const char *iface) {
    return kv::mac_text(iface, "%02X:%02X:%02X:%02X:%02X:%02X");
}

void get_iface_ip(const char *iface, char *dst) {
    if (!iface || !dst)
        return;
    strcpy(dst, "0.0.0.0");
    kv::IfAddrs addrs;
    for (const ifaddrs *a = addrs.begin(); a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || strcmp(a->ifa_name, iface) != 0)
            continue;
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr, text,
                      sizeof text))
            strncpyt(dst, text, INET_ADDRSTRLEN);
        return;
    }
}

void get_sys_ip(char *dst) {
    if (!dst)
        return;
    char *names[16];
    int n = get_ifaces(names, 16);
    bool found = false;
    for (int i = 0; i < n; ++i) {
        if (!found) {
            get_iface_ip(names[i], dst);
            found = strcmp(dst, "0.0.0.0") != 0;
        }
        free(names[i]);
    }
    if (!found)
        strcpy(dst, "No IP Address");
}

int get_iface_ipv6_local(const char *iface, char *dst) {
    if (!iface || !dst)
        return -EINVAL;
    kv::IfAddrs addrs;
    int failure = -1;
    for (const ifaddrs *a = addrs.begin(); a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET6 || strcmp(a->ifa_name, iface) != 0)
            continue;
        const in6_addr &addr = reinterpret_cast<const sockaddr_in6 *>(a->ifa_addr)->sin6_addr;
        char text[INET6_ADDRSTRLEN];
        if (!inet_ntop(AF_INET6, &addr, text, sizeof text)) {
            failure = -errno;
            continue;
        }
        if (kv::is_ipv6_link_local(&addr)) {
            strncpyt(dst, text, INET6_ADDRSTRLEN);
            return 0;
        }
    }
    return failure;
}

int get_iface_ipv6_link(const char *iface, char *dst, int *prefix) {
    if (!iface || !dst || !prefix)
        return -EINVAL;
    kv::File f = kv::open_file("/proc/net/if_inet6", "r");
    if (!f)
        return -1;
    char *line = nullptr;
    size_t cap = 0;
    int result = -1;
    while (getline(&line, &cap, f.get()) > 0) {
        std::optional<kv::Inet6Entry> e = kv::parse_if_inet6_line(line);
        if (!e || e->device != iface || !e->link_local)
            continue;
        strncpyt(dst, e->address.c_str(), INET6_ADDRSTRLEN);
        *prefix = static_cast<int>(e->prefix);
        result = 0;
        break;
    }
    free(line);
    return result;
}

int get_iface_flags(const char *iface, int *flags) {
    if (!flags)
        return -EINVAL;
    char buf[128];
    int r = kv::read_attribute(iface, "flags", buf);
    if (r != 0)
        return r;
    *flags = static_cast<int>(strtoul(buf, nullptr, 16));
    return 0;
}

int set_iface_up(const char *iface) {
    int flags;
    int r = get_iface_flags(iface, &flags);
    if (r == -EINVAL || r == -ENODEV)
        return r;
    if (r != 0)
        return -ENOENT;
    // The kernel shows the flags in hexadecimal and reads them back with any base; decimal is written.
    return writetofile(kv::net_path(iface, "flags").c_str(), "w", "%lu",
                       static_cast<unsigned long>(static_cast<unsigned>(flags) | IFF_UP));
}

int set_iface_down(const char *iface) {
    if (!kv::valid_iface(iface))
        return -EINVAL;
    return exec_cmd("/sbin/ifconfig", nullptr, nullptr, 0, nullptr, 0, iface, "0.0.0.0", "down",
                    static_cast<char *>(nullptr));
}

int get_iface_speed(const char *iface, int *speed) {
    if (!speed)
        return -EINVAL;
    char buf[128];
    int r = kv::read_attribute(iface, "speed", buf);
    if (r != 0)
        return r;
    // Drivers without link show -1 (speed unknown): that is no speed.
    char *end;
    errno = 0;
    long v = strtol(buf, &end, 10);
    if (end == buf || errno || v < 0 || v > INT32_MAX)
        return -1;
    *speed = static_cast<int>(v);
    return 0;
}

int get_offline_iface_speed(const char *iface, int *speed) {
    if (!speed || !kv::valid_iface(iface))
        return -EINVAL;
    kv::Fd sock = kv::inet_socket();
    if (!sock)
        return -1;
    ifreq ifr = kv::request_for(iface);
    ethtool_cmd cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.cmd = ETHTOOL_GSET;
    ifr.ifr_data = reinterpret_cast<char *>(&cmd);
    // A port whose driver has no settings (or no such port) reads as one without supported modes.
    if (ioctl(sock.get(), SIOCETHTOOL, &ifr) != 0)
        cmd.supported = 0;
    *speed = kv::speed_of_supported_modes(cmd.supported);
    return 0;
}

int inet_set_mtu(const char *iface, int mtu) {
    if (!kv::valid_iface(iface))
        return -EINVAL;
    kv::Fd sock = kv::inet_socket();
    if (!sock)
        return -1;
    ifreq ifr = kv::request_for(iface);

    // The free-memory reserve follows the MTU before the change; it is put back if the change fails, so
    // that failed attempts do not ratchet it up.
    std::optional<int64_t> old_reserve;
    if (ioctl(sock.get(), SIOCGIFMTU, &ifr) == 0) {
        int64_t delta = static_cast<int64_t>(mtu) - ifr.ifr_mtu;
        std::optional<int64_t> reserve = kv::read_int64(kv::min_free_kbytes);
        if (reserve && std::min<int64_t>(delta, 7500) != 0) {
            int64_t next = kv::mtu_free_reserve(*reserve, delta, get_sys_ram_total_mb());
            if (writetofile(kv::min_free_kbytes, "w", "%d", static_cast<int>(next)) == 0)
                old_reserve = reserve;
        }
    }

    ifreq flags = kv::request_for(iface);
    bool was_up = ioctl(sock.get(), SIOCGIFFLAGS, &flags) == 0 && (flags.ifr_flags & IFF_UP);
    if (was_up) {
        ifreq down = flags;
        down.ifr_flags = static_cast<short>(flags.ifr_flags & ~IFF_UP);
        ioctl(sock.get(), SIOCSIFFLAGS, &down);
    }

    ifr = kv::request_for(iface);
    ifr.ifr_mtu = mtu;
    int r = ioctl(sock.get(), SIOCSIFMTU, &ifr);
    int saved = errno;

    if (was_up)
        ioctl(sock.get(), SIOCSIFFLAGS, &flags);
    if (r != 0 && old_reserve)
        writetofile(kv::min_free_kbytes, "w", "%d", static_cast<int>(*old_reserve));
    errno = saved;
    return r;
}

int inet_add_vlan(const char *parent, int vid) {
    if (!parent)
        return 1;
    return kv::vlan_request(ADD_VLAN_CMD, parent, vid);
}

int inet_del_vlan(const char *vlan) {
    if (!vlan)
        return 1;
    return kv::vlan_request(DEL_VLAN_CMD, vlan, 0);
}

int set_wol(const char *iface, int on) {
    if (!kv::valid_iface(iface))
        return -EINVAL;
    kv::Fd sock = kv::inet_socket();
    if (!sock)
        return -1;
    ifreq ifr = kv::request_for(iface);
    ethtool_wolinfo wol;
    memset(&wol, 0, sizeof wol);
    wol.cmd = ETHTOOL_SWOL;
    wol.wolopts = on ? WAKE_MAGIC : 0;
    ifr.ifr_data = reinterpret_cast<char *>(&wol);
    return ioctl(sock.get(), SIOCETHTOOL, &ifr);
}

int send_wol_packet(const char *mac) {
    // An address beginning with '-' would reach etherwake as an option.
    if (!mac || !*mac || *mac == '-' || !exists(kv::etherwake, 'f'))
        return -1;
    char *names[32];
    int n = get_ifaces(names, 32);
    int result = 0;
    for (int i = 0; i < n; ++i) {
        int st = exec_cmd(kv::etherwake, nullptr, nullptr, 0, nullptr, 0, "-i", names[i], "-b", mac,
                          static_cast<char *>(nullptr));
        if (st != 0)
            result = st;
        free(names[i]);
    }
    return result;
}

} // extern "C"
