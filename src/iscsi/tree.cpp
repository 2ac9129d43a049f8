// SPDX-License-Identifier: LGPL-2.1-or-later
// The LIO configfs tree: names that may become its entries, portal names, and the reads and writes of its
// attribute files.
#include "iscsi/tree.hpp"

#include "common/files.hpp"
#include "common/handle.hpp"
#include "common/names.hpp"
#include "kavari.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace kv::lio {

namespace {

constexpr bool iscsi_name_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
}

// One of the iSCSI name forms given, then only iSCSI name characters; never "..", so that no reading of
// the name as a path can climb out of its directory.
bool valid_iscsi_name(const char *name, std::initializer_list<std::string_view> forms) noexcept {
    if (!name)
        return false;
    std::string_view n(name);
    if (n.size() > max_iscsi_name || n.find("..") != std::string_view::npos)
        return false;
    bool form = std::any_of(forms.begin(), forms.end(),
                            [&](std::string_view f) { return n.size() > f.size() && n.starts_with(f); });
    return form && std::all_of(n.begin(), n.end(), iscsi_name_char);
}

} // namespace

bool valid_target_name(const char *name) noexcept {
    return valid_iscsi_name(name, {"iqn."});
}

bool valid_initiator_name(const char *name) noexcept {
    return valid_iscsi_name(name, {"iqn.", "eui.", "naa."});
}

bool valid_entry_name(const char *name) noexcept {
    return name && kv::valid_name(name);
}

std::optional<std::string> portal_address(std::string_view address) {
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    if (address.empty() || address.size() >= INET6_ADDRSTRLEN)
        return std::nullopt;
    char text[INET6_ADDRSTRLEN];
    memcpy(text, address.data(), address.size());
    text[address.size()] = '\0';
    unsigned char bin[sizeof(struct in6_addr)];
    char out[INET6_ADDRSTRLEN];
    for (int family : {AF_INET, AF_INET6})
        if (inet_pton(family, text, bin) == 1 && inet_ntop(family, bin, out, sizeof out))
            return std::string(out);
    return std::nullopt;
}

std::string portal_entry(const std::string &address, int port) {
    std::string p = std::to_string(port);
    if (address.find(':') != std::string::npos)
        return "[" + address + "]:" + p;
    return address + ":" + p;
}

std::optional<Portal> parse_portal_entry(std::string_view entry) {
    // The port follows the last colon: an IPv6 address carries colons of its own inside the brackets.
    size_t colon = entry.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == entry.size())
        return std::nullopt;
    std::string_view port_text = entry.substr(colon + 1);
    int port = -1;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535)
        return std::nullopt;
    std::string_view address = entry.substr(0, colon);
    // IPv6 portals must be bracketed, IPv4 ones must not.
    bool bracketed = address.size() >= 2 && address.front() == '[' && address.back() == ']';
    if (bracketed != (address.find(':') != std::string_view::npos))
        return std::nullopt;
    std::optional<std::string> a = portal_address(address);
    if (!a)
        return std::nullopt;
    return Portal{*a, port};
}

std::string group_path(const char *target, int tag) {
    return std::string(iscsi_tree) + "/" + target + "/tpgt_" + std::to_string(tag);
}

bool is_dir(const std::string &path) noexcept {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::vector<std::string>> list_entries(const std::string &path) {
    kv::Dir dir(::opendir(path.c_str()));
    if (!dir)
        return std::nullopt;
    std::vector<std::string> names;
    while (const struct dirent *e = ::readdir(dir.get()))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    return names;
}

int write_number(const std::string &path, int value, bool newline) noexcept {
    return writetofile(path.c_str(), "w", newline ? "%d\n" : "%d", value);
}

std::optional<long> read_number(const std::string &path) noexcept {
    std::optional<std::string> line = kv::read_line(path, 15);
    if (!line)
        return std::nullopt;
    return strtol(line->c_str(), nullptr, 10);
}

int report(int code, const char *format, ...) noexcept {
    int saved = errno;
    va_list ap;
    va_start(ap, format);
    vsyslog(LOG_ERR, format, ap);
    va_end(ap);
    errno = saved;
    return code;
}

int remove_dir(const char *call, const std::string &path) noexcept {
    if (rmdir(path.c_str()) == 0 || errno == ENOENT)
        return 0;
    int e = errno;
    return report(-e, "%s: %s stays: %s", call, path.c_str(), strerror(e));
}

int MadeDirs::make(const std::string &path) {
    // The missing directories, from PATH up to the first one that is there.
    std::vector<std::string> missing;
    struct stat st;
    for (std::string p = path; !p.empty() && p != "/" && lstat(p.c_str(), &st) != 0 && errno == ENOENT;
         p = p.substr(0, p.find_last_of('/')))
        missing.push_back(p);
    std::string copy = path;
    if (make_dir(copy.data(), 0755) != 0) {
        int e = errno;
        remove(missing);
        errno = e;
        return -1;
    }
    made_.insert(made_.begin(), missing.begin(), missing.end());
    return 0;
}

void MadeDirs::undo() noexcept {
    remove(made_);
}

void MadeDirs::remove(std::vector<std::string> &dirs) noexcept {
    for (const std::string &d : dirs)
        remove_dir(call_, d);
    dirs.clear();
}

} // namespace kv::lio
