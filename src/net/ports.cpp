// SPDX-License-Identifier: LGPL-2.1-or-later
// Whether a TCP or UDP port is in use on this machine, from the kernel's socket tables; and the system-wide
// HTTP or HTTPS proxy that the web interface keeps in /etc/panelry/proxy.conf.
#include "net/ports.hpp"

#include "common/files.hpp"
#include "common/handle.hpp"
#include "kavari.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

extern "C" {

const char *const ports_files[] = {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6",
                                   nullptr};

} // extern "C"

namespace kv {
namespace {

constexpr const char proxy_conf[] = "/etc/panelry/proxy.conf";

// One or more characters up to (not including) stop or the end of the text, taken off the front.
std::optional<std::string_view> take_until(std::string_view &s, char stop) {
    size_t n = std::min(s.find(stop), s.size());
    if (n == 0)
        return std::nullopt;
    std::string_view field = s.substr(0, n);
    s.remove_prefix(n);
    return field;
}

bool take(std::string_view &s, std::string_view literal) {
    if (!s.starts_with(literal))
        return false;
    s.remove_prefix(literal.size());
    return true;
}

// A decimal port after optional blanks and an optional '+'; what follows the digits is not looked at.  A
// number outside 0..65535 is no port (it would otherwise wrap to another one).
std::optional<uint16_t> take_port(std::string_view &s) {
    while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r')))
        s.remove_prefix(1);
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    unsigned long v = 0;
    size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') {
        v = v * 10 + static_cast<unsigned long>(s[digits] - '0');
        if (v > 65535)
            return std::nullopt;
        ++digits;
    }
    if (digits == 0)
        return std::nullopt;
    s.remove_prefix(digits);
    return static_cast<uint16_t>(v);
}

struct ProxyFields {
    std::string_view user, password, host;
    uint16_t port = 0;
};

// "<prefix>USER:PASSWORD@HOST:PORT": user and host without ':', password without '@'.
std::optional<ProxyFields> with_credentials(std::string_view s, std::string_view prefix) {
    if (!take(s, prefix))
        return std::nullopt;
    auto user = take_until(s, ':');
    if (!user || !take(s, ":"))
        return std::nullopt;
    auto password = take_until(s, '@');
    if (!password || !take(s, "@"))
        return std::nullopt;
    auto host = take_until(s, ':');
    if (!host || !take(s, ":"))
        return std::nullopt;
    auto port = take_port(s);
    if (!port)
        return std::nullopt;
    return ProxyFields{*user, *password, *host, *port};
}

// "<prefix>HOST:PORT".
std::optional<ProxyFields> without_credentials(std::string_view s, std::string_view prefix) {
    if (!take(s, prefix))
        return std::nullopt;
    auto host = take_until(s, ':');
    if (!host || !take(s, ":"))
        return std::nullopt;
    auto port = take_port(s);
    if (!port)
        return std::nullopt;
    ProxyFields f;
    f.host = *host;
    f.port = *port;
    return f;
}

char *copy(std::string_view s) {
    return strndup(s.data(), s.size());
}

proxy_info *new_proxy(const char *scheme, const ProxyFields &f, bool credentials) {
    proxy_info *p = static_cast<proxy_info *>(calloc(1, sizeof(proxy_info)));
    if (!p)
        return nullptr;
    p->scheme = strdup(scheme);
    p->host = copy(f.host);
    p->port = f.port;
    if (credentials) {
        p->user = copy(f.user);
        p->password = copy(f.password);
    }
    if (!p->scheme || !p->host || (credentials && (!p->user || !p->password))) {
        free_proxy_info(p);
        return nullptr;
    }
    return p;
}

} // namespace

std::optional<unsigned> socket_table_local_port(std::string_view line) noexcept {
    try {
        std::string text(line);
        unsigned port;
        // A port is 16 bits: a wider figure marks no socket entry of the kernel's.
        if (sscanf(text.c_str(), "%*d: %*[^:]:%x", &port) != 1 || port > 0xffff)
            return std::nullopt;
        return port;
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

} // namespace kv

extern "C" {

int is_used_port(int port) {
    if (port < 0 || port > 65535)
        return 0;
    char *line = nullptr;
    size_t cap = 0;
    int used = 0;
    for (const char *const *table = ports_files; *table && !used; ++table) {
        kv::File f = kv::open_file(*table, "r");
        if (!f)
            continue;
        ssize_t n;
        while (!used && (n = getline(&line, &cap, f.get())) > 0) {
            std::optional<unsigned> local = kv::socket_table_local_port(std::string_view(line, n));
            used = local && *local == static_cast<unsigned>(port);
        }
    }
    free(line);
    return used;
}

struct proxy_info *parse_proxy(const char *line) {
    if (!line)
        return nullptr;
    std::string_view s(line);
    static constexpr const char *schemes[] = {"https", "http"};
    static constexpr std::string_view prefixes[] = {"https_proxy=", "http_proxy="};
    bool credentials = s.find('@') != std::string_view::npos;
    for (int i = 0; i < 2; ++i) {
        std::optional<kv::ProxyFields> f =
            credentials ? kv::with_credentials(s, prefixes[i]) : kv::without_credentials(s, prefixes[i]);
        if (f)
            return kv::new_proxy(schemes[i], *f, credentials);
    }
    return nullptr;
}

struct proxy_info *get_global_proxy_info(const char *scheme) {
    if (!scheme)
        return nullptr;
    kv::File f = kv::open_file(kv::proxy_conf, "r");
    if (!f)
        return nullptr;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    proxy_info *found = nullptr;
    while (!found && (n = getline(&line, &cap, f.get())) > 0) {
        size_t len = static_cast<size_t>(n);
        if (line[len - 1] == '\n')
            line[--len] = '\0';
        // A line too long to be read whole, or one holding a NUL byte, is not a setting: parsing a piece of
        // it could take something else for one.
        if (len == 0 || len > kv::proxy_line_max || memchr(line, '\0', len))
            continue;
        proxy_info *p = parse_proxy(line);
        if (p && strcmp(p->scheme, scheme) == 0)
            found = p;
        else
            free_proxy_info(p);
    }
    free(line);
    return found;
}

void free_proxy_info(struct proxy_info *info) {
    if (!info)
        return;
    free(info->scheme);
    free(info->host);
    free(info->user);
    free(info->password);
    free(info);
}

} // extern "C"
