// SPDX-License-Identifier: LGPL-2.1-or-later
// Bonding devices through the bonding driver's files under /sys/class/net: creating bonds, their mode,
// link-monitoring interval, transmit hash policy and primary port, adding and removing member ports, listing
// bonds and members, and the names of modes and hash policies that the management daemon stores.  Bond and
// port names are checked against the kernel's interface name rules before any path or value is built from
// them.
#include "common/files.hpp"
#include "common/names.hpp"
#include "common/strings.hpp"
#include "kavari.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" {

const struct bond_key BONDING_MODES[7] = {
    {0, "robin", "balance-rr"},     {1, "backup", "active-backup"}, {2, "xor", "balance-xor"},
    {3, "broadcast", "broadcast"},  {4, "lacp", "802.3ad"},         {5, "transmit", "balance-tlb"},
    {6, "adaptive", "balance-alb"},
};

const struct bond_key HASH_MODES[3] = {
    {0, "l2", ""},
    {1, "l3+4", ""},
    {2, "l2+3", ""},
};

} // extern "C"

namespace kv {
namespace {

constexpr const char sys_class_net[] = "/sys/class/net";
// The driver's lists are one line of a sysfs page.
constexpr size_t list_line_max = 4096;

bool valid(const char *name) {
    return name && valid_iface_name(name);
}

std::string bond_path(const char *bond, const char *attr = nullptr) {
    std::string path = std::string(sys_class_net) + "/" + bond;
    if (attr)
        path.append("/bonding/").append(attr);
    return path;
}

// The shape every attribute change takes: -EINVAL for a missing or bad bond (or port) name, -ENODEV when
// there is no such interface, else the write's result (0, or -1 when the driver refused the value).
template <typename... Args>
int write_bond_attr(const char *bond, const char *attr, const char *fmt, Args... args) {
    if (!valid(bond))
        return -EINVAL;
    if (!exists(bond_path(bond).c_str(), 'e'))
        return -ENODEV;
    return writetofile(bond_path(bond, attr).c_str(), "w", fmt, args...) == 0 ? 0 : -1;
}

int with_port(const char *bond, const char *port, const char *attr, const char *fmt) {
    if (!valid(port))
        return -EINVAL;
    return write_bond_attr(bond, attr, fmt, port);
}

// Splits a blank-separated list of names into a new array of owned copies: 0, or -ENOMEM with nothing
// left allocated.  An empty list gives count 0 and NULL.
int names_of(std::string_view line, int *count, char ***names) {
    std::vector<std::string_view> words;
    try {
        while (!line.empty()) {
            size_t start = 0;
            while (start < line.size() && is_space(line[start]))
                ++start;
            size_t end = start;
            while (end < line.size() && !is_space(line[end]))
                ++end;
            if (end > start)
                words.push_back(line.substr(start, end - start));
            line.remove_prefix(end);
        }
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
    if (words.empty())
        return 0;
    char **list = static_cast<char **>(calloc(words.size(), sizeof(char *)));
    if (!list)
        return -ENOMEM;
    for (size_t i = 0; i < words.size(); ++i) {
        list[i] = strndup(words[i].data(), words[i].size());
        if (!list[i]) {
            while (i > 0)
                free(list[--i]);
            free(list);
            return -ENOMEM;
        }
    }
    *count = static_cast<int>(words.size());
    *names = list;
    return 0;
}

// The first line of a list file of the driver; nullopt when it cannot be read.  An empty file is an empty
// list.
std::optional<std::string> list_line(const std::string &path) {
    std::optional<std::string> text = read_text(path, list_line_max);
    if (text) {
        if (size_t nl = text->find('\n'); nl != std::string::npos)
            text->resize(nl);
    }
    return text;
}

int convert(const bond_key *table, size_t rows, const char *name) {
    if (!name)
        return -EINVAL;
    for (size_t i = 0; i < rows; ++i)
        if (strcmp(table[i].key, name) == 0 || strcmp(table[i].name, name) == 0)
            return table[i].value;
    return -ENOENT;
}

} // namespace
} // namespace kv

extern "C" {

int bond_create(const char *bond) {
    if (!kv::valid(bond))
        return -EINVAL;
    if (exists(kv::bond_path(bond).c_str(), 'e'))
        return -EEXIST;
    return writetofile("/sys/class/net/bonding_masters", "w", "+%s", bond) == 0 ? 0 : -1;
}

int bond_set_mode(const char *bond, int mode) {
    if (mode == 4) {
        // 802.3ad needs at least one aggregated link before the mode is taken.
        int r = kv::write_bond_attr(bond, "min_links", "%u", 1u);
        if (r != 0)
            return r;
    }
    return kv::write_bond_attr(bond, "mode", "%u", static_cast<unsigned>(mode));
}

int bond_set_miimon(const char *bond, int interval) {
    return kv::write_bond_attr(bond, "miimon", "%u", static_cast<unsigned>(interval));
}

int bond_set_hash_policy(const char *bond, int policy) {
    return kv::write_bond_attr(bond, "xmit_hash_policy", "%u", static_cast<unsigned>(policy));
}

int bond_add_slave(const char *bond, const char *port) {
    return kv::with_port(bond, port, "slaves", "+%s");
}

int bond_remove_slave(const char *bond, const char *port) {
    return kv::with_port(bond, port, "slaves", "-%s");
}

int bond_set_primary(const char *bond, const char *port) {
    return kv::with_port(bond, port, "primary", "%s");
}

int bond_get_list(int *count, char ***names) {
    if (!count || !names)
        return -EINVAL;
    *count = 0;
    *names = nullptr;
    std::optional<std::string> line = kv::list_line("/sys/class/net/bonding_masters");
    if (!line || kv::strip(*line).empty())
        return -ENOENT;
    return kv::names_of(*line, count, names);
}

int bond_get_slave_list(const char *bond, int *count, char ***names) {
    if (!count || !names || !kv::valid(bond) || strncmp(bond, "bond", 4) != 0)
        return -EINVAL;
    *count = 0;
    *names = nullptr;
    std::optional<std::string> line = kv::list_line(kv::bond_path(bond, "slaves"));
    if (!line)
        return -ENOENT;
    return kv::names_of(*line, count, names);
}

int bond_convert_mode_to_key(const char *name) {
    return kv::convert(BONDING_MODES, 7, name);
}

int bond_convert_hash_policy_to_key(const char *name) {
    return kv::convert(HASH_MODES, 3, name);
}

} // extern "C"
