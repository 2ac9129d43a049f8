// SPDX-License-Identifier: LGPL-2.1-or-later
// Ports in use, against real TCP and UDP sockets over IPv4 and IPv6 in the sandbox's network namespace, and
// the proxy settings file: every form, scheme selection, and hostile lines (very long, cut short, NUL bytes,
// random bytes) that must give a clear NULL.
#include "kavari.h"
#include "kernel_net.hpp"
#include "net/ports.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using kvtest::write_file;

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Ports in use

struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0)
            close(fd);
    }
};

// A socket of the family and type bound to the loopback address and port (0: any).  Its local port.
int bound(Socket &s, int family, int type, int port) {
    s.fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (s.fd < 0)
        return -1;
    int one = 1;
    setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        a->sin6_addr = in6addr_loopback;
        int v6only = 1;
        setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
        len = sizeof *a;
    }
    if (bind(s.fd, reinterpret_cast<sockaddr *>(&ss), len) != 0)
        return -1;
    len = sizeof ss;
    getsockname(s.fd, reinterpret_cast<sockaddr *>(&ss), &len);
    return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
}

TEST(PortsInUse, TablesListed) {
    const char *want[] = {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_STREQ(ports_files[i], want[i]);
    EXPECT_EQ(ports_files[4], nullptr);
}

// One socket per family and protocol, each the only holder of its port; the state does not matter.
TEST(PortsInUse, RealSocketsOfEachTable) {
    USE_KERNEL_NET();
    struct Case {
        int family, type;
        bool listen;
        const char *what;
    } cases[] = {
        {AF_INET, SOCK_STREAM, true, "TCP over IPv4, listening"},
        {AF_INET6, SOCK_STREAM, true, "TCP over IPv6, listening"},
        {AF_INET, SOCK_DGRAM, false, "UDP over IPv4"},
        {AF_INET6, SOCK_DGRAM, false, "UDP over IPv6"},
    };
    int port = 47100;
    for (const Case &c : cases) {
        ++port;
        EXPECT_EQ(is_used_port(port), 0) << c.what << ": free before";
        Socket s;
        ASSERT_EQ(bound(s, c.family, c.type, port), port) << c.what << ": " << strerror(errno);
        if (c.listen) {
            ASSERT_EQ(listen(s.fd, 1), 0);
        }
        EXPECT_EQ(is_used_port(port), 1) << c.what;
    }
}

// A connected TCP socket's ephemeral port is a local port (established counts as well as listening); a port
// that is only a remote port is not in use here.
TEST(PortsInUse, LocalPortOnlyWhateverTheState) {
    USE_KERNEL_NET();
    Socket server, client, udp;
    int sport = bound(server, AF_INET6, SOCK_STREAM, 0);
    ASSERT_GT(sport, 0);
    ASSERT_EQ(listen(server.fd, 1), 0);
    int cport = bound(client, AF_INET6, SOCK_STREAM, 0);
    ASSERT_GT(cport, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<uint16_t>(sport));
    to.sin6_addr = in6addr_loopback;
    ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    EXPECT_EQ(is_used_port(cport), 1);
    // The server side closes: the client's socket waits to close, and its port is still in use.
    Socket accepted;
    accepted.fd = accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted.fd, 0);
    close(accepted.fd);
    accepted.fd = -1;
    close(server.fd);
    server.fd = -1;
    EXPECT_EQ(is_used_port(sport), 1) << "the closing server side";
    EXPECT_EQ(is_used_port(cport), 1) << "the client side, half closed";

    // A UDP socket that only names port 47999 as its peer.
    int uport = bound(udp, AF_INET, SOCK_DGRAM, 0);
    ASSERT_GT(uport, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(47999);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(udp.fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer), 0);
    EXPECT_EQ(is_used_port(uport), 1);
    EXPECT_EQ(is_used_port(47999), 0);
    EXPECT_EQ(is_used_port(-1), 0);
    EXPECT_EQ(is_used_port(65536 + uport), 0) << "no wrap onto a real port";
}

// Tables that cannot be read are passed over; the others are still read.
TEST(PortsInUse, UnreadableTablesArePassedOver) {
    write_file(
        "/proc/net/udp6",
        "  sl  local_address                         remote_address                        st tx_queue "
        "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
        "  109: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 07 "
        "00000000:00000000 00:00000000 00000000     0        0 26727 2 0000000000000000 0\n");
    EXPECT_EQ(is_used_port(8080), 1);
    EXPECT_EQ(is_used_port(109), 0);
    EXPECT_EQ(is_used_port(0), 0);
}

TEST(PortsInUse, TableLines) {
    const struct {
        const char *line;
        std::optional<unsigned> port;
    } cases[] = {
        {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
         std::nullopt},
        {"   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 12345 1",
         0x1f90},
        {"   1: 0100007F:A2C4 0100007F:0016 01 00000000:00000000 00:00000000 00000000     0        0 2 1",
         0xa2c4},
        {"  12: 00000000000000000000000001000000:0035 00000000000000000000000000000000:0000 07 0", 0x35},
        {"", std::nullopt},
        {"x: 0100007F:1F90", std::nullopt},
        {"   0: 0100007F", std::nullopt},
        {"   0: 0100007F:zz", std::nullopt},
        // Wider than a port (found by fuzzing): no entry of the kernel's.
        {"   0: 0100007F:10000 00000000:0000 0A", std::nullopt},
        {"   0: 0100007F:FFFF 00000000:0000 0A", 0xffff},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kv::socket_table_local_port(c.line), c.port) << c.line;
}

// ---------------------------------------------------------------------------------------------------------------
// Proxy settings

struct Want {
    const char *scheme, *host;
    uint16_t port;
    const char *user, *password;
};

void expect_proxy(proxy_info *p, const Want &w, const std::string &what) {
    ASSERT_NE(p, nullptr) << what;
    EXPECT_STREQ(p->scheme, w.scheme) << what;
    EXPECT_STREQ(p->host, w.host) << what;
    EXPECT_EQ(p->port, w.port) << what;
    if (w.user) {
        EXPECT_STREQ(p->user, w.user) << what;
        EXPECT_STREQ(p->password, w.password) << what;
    } else {
        EXPECT_EQ(p->user, nullptr) << what;
        EXPECT_EQ(p->password, nullptr) << what;
    }
    free_proxy_info(p);
}

TEST(Proxy, EveryForm) {
    const struct {
        const char *line;
        Want want;
    } cases[] = {
        {"https_proxy=proxy.example:3128", {"https", "proxy.example", 3128, nullptr, nullptr}},
        {"http_proxy=10.0.0.1:8080\n", {"http", "10.0.0.1", 8080, nullptr, nullptr}},
        {"http_proxy=bob:s3cret@proxy.example:8080", {"http", "proxy.example", 8080, "bob", "s3cret"}},
        {"https_proxy=bob:s3cret@proxy.example:443", {"https", "proxy.example", 443, "bob", "s3cret"}},
        // The password may hold ':' (not '@'); the host takes what follows the first '@' up to ':'.
        {"http_proxy=u:p:q@h:1", {"http", "h", 1, "u", "p:q"}},
        {"http_proxy=u:p@h@x:1", {"http", "h@x", 1, "u", "p"}},
        // What follows the port is not part of it.
        {"http_proxy=h:8080/path", {"http", "h", 8080, nullptr, nullptr}},
        {"http_proxy=h: 8080", {"http", "h", 8080, nullptr, nullptr}},
        {"http_proxy=h:65535", {"http", "h", 65535, nullptr, nullptr}},
        {"http_proxy=h:+80", {"http", "h", 80, nullptr, nullptr}},
    };
    for (const auto &c : cases)
        expect_proxy(parse_proxy(c.line), c.want, c.line);
}

TEST(Proxy, LinesWithoutASetting) {
    const std::string long_host(1 << 20, 'h');
    const std::string cases[] = {
        "http_proxy=proxy.example", // no port
        "http_proxy=proxy.example:",
        "http_proxy=:8080",
        "http_proxy=h:port",
        "http_proxy=h:65536", // would wrap to port 0
        "http_proxy=h:99999999999999999999",
        "http_proxy=h:-1",
        "http_proxy=bob@h:80", // credentials without a password
        "http_proxy=bob:@h:80",
        "http_proxy=:pw@h:80",
        "http_proxy=u:p@:80",
        "http_proxy=u:p@h",
        "HTTP_PROXY=h:80",
        " http_proxy=h:80",
        "ftp_proxy=h:21",
        "https_proxy",
        "http_proxy=",
        "",
        "@",
        "http_proxy=" + long_host, // very long, no port
        "http_proxy=u:" + long_host + "@",
    };
    for (const std::string &line : cases)
        EXPECT_EQ(parse_proxy(line.c_str()), nullptr) << line.substr(0, 60);
    EXPECT_EQ(parse_proxy(nullptr), nullptr);
    // A very long but whole setting is still one.
    expect_proxy(parse_proxy(("http_proxy=" + long_host + ":80").c_str()),
                 {"http", long_host.c_str(), 80, nullptr, nullptr}, "long host");
}

// Random bytes around the forms: never a crash; any record that comes back is well formed.  (Leaks show
// under the sanitizer builds.)
TEST(Proxy, RandomLines) {
    std::mt19937 rng(20261224);
    const std::string alphabet = "ht_pxyos=:@0123456789 \t\n\x01\xff";
    const std::string seeds[] = {"http_proxy=", "https_proxy=", "http_proxy=u:p@", ""};
    for (int i = 0; i < 20000; ++i) {
        std::string line = seeds[rng() % 4];
        size_t n = rng() % 40;
        for (size_t k = 0; k < n; ++k)
            line += alphabet[rng() % alphabet.size()];
        proxy_info *p = parse_proxy(line.c_str());
        if (p) {
            EXPECT_TRUE(strcmp(p->scheme, "http") == 0 || strcmp(p->scheme, "https") == 0);
            EXPECT_NE(p->host, nullptr);
            EXPECT_GT(strlen(p->host), 0u);
            EXPECT_EQ(p->user == nullptr, p->password == nullptr);
        }
        free_proxy_info(p);
    }
}

TEST(Proxy, FileSchemeSelection) {
    write_file("/etc/panelry/proxy.conf", "\n"
                                          "http_proxy=alice:pw@web.example:8080\n"
                                          "garbage\n"
                                          "https_proxy=secure.example:8443\n"
                                          "http_proxy=second.example:81\n");
    expect_proxy(get_global_proxy_info("http"), {"http", "web.example", 8080, "alice", "pw"}, "http");
    expect_proxy(get_global_proxy_info("https"), {"https", "secure.example", 8443, nullptr, nullptr},
                 "https");
    EXPECT_EQ(get_global_proxy_info("ftp"), nullptr);
    EXPECT_EQ(get_global_proxy_info(nullptr), nullptr);

    write_file("/etc/panelry/proxy.conf", "http_proxy=web.example:8080\n");
    EXPECT_EQ(get_global_proxy_info("https"), nullptr);
    expect_proxy(get_global_proxy_info("http"), {"http", "web.example", 8080, nullptr, nullptr}, "only http");
}

TEST(Proxy, NoFile) {
    EXPECT_EQ(get_global_proxy_info("http"), nullptr);
}

// A line too long to be read whole is passed over whole: its tail is not taken for a setting of its own.  A
// line holding a NUL byte is no setting either; the lines around both still count.
TEST(Proxy, HostileFileLines) {
    std::string text = std::string(600, 'x') + "https_proxy=evil.example:1\n";
    text += std::string("https_proxy=nul.example:2\0junk\n", 31);
    text += std::string(511 - 25, 'y') + "\n";
    text += "https_proxy=good.example:3\n";
    write_file("/etc/panelry/proxy.conf", text);
    expect_proxy(get_global_proxy_info("https"), {"https", "good.example", 3, nullptr, nullptr}, "good");

    // The longest line that is read: 511 characters.
    std::string host(511 - 14, 'h');
    write_file("/etc/panelry/proxy.conf", "https_proxy=" + host + ":9\n");
    expect_proxy(get_global_proxy_info("https"), {"https", host.c_str(), 9, nullptr, nullptr}, "511");
    write_file("/etc/panelry/proxy.conf", "https_proxy=h" + host + ":9\n");
    EXPECT_EQ(get_global_proxy_info("https"), nullptr) << "512 characters";

    write_file("/etc/panelry/proxy.conf", std::string(4 << 20, '\0'));
    EXPECT_EQ(get_global_proxy_info("http"), nullptr);
}

} // namespace
