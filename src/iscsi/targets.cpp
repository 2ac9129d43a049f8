// SPDX-License-Identifier: LGPL-2.1-or-later
// iSCSI targets of the LIO target: target portal groups and their enable switch and connection limit, the
// network portals a group listens on, and LUNs linked to backstores.
#include "iscsi/targets.hpp"

#include "iscsi/tree.hpp"
#include "kavari.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace kv::lio;

// A target name and a tag the library may make: tags run from 1 to the largest number teardown looks at.
bool valid_group(const char *target, int tag) {
    return valid_target_name(target) && tag > 0 && tag <= max_number;
}

bool valid_port(int port) {
    return port >= 1 && port <= 65534;
}

std::string lun_path(const char *target, int tag, int lun) {
    return group_path(target, tag) + "/lun/lun_" + std::to_string(lun);
}

// The kernel's portal entry for a caller's address and port; empty when either is not acceptable.
std::string checked_portal(const char *address, int port) {
    if (!address || !valid_port(port))
        return {};
    std::optional<std::string> a = portal_address(address);
    return a ? portal_entry(*a, port) : std::string();
}

} // namespace

namespace kv::lio {

int set_group_enabled(const char *target, int tag, int value) {
    return write_number(group_path(target, tag) + "/enable", value);
}

int remove_portals(const char *target, int tag) {
    std::string np = group_path(target, tag) + "/np";
    std::optional<std::vector<std::string>> entries = list_entries(np);
    if (!entries)
        return 0;
    int result = 0;
    for (const std::string &e : *entries) {
        if (e.find(':') == std::string::npos)
            continue;
        // A portal is removed by its own name, IPv6 ones ("[ADDR]:PORT") as well as IPv4 ones; a removal
        // the kernel refuses counts as done, as for a single portal.
        if (!parse_portal_entry(e)) {
            result |= -EINVAL;
            continue;
        }
        rmdir((np + "/" + e).c_str());
    }
    return result;
}

int remove_lun(const char *target, int tag, int lun) {
    std::string dir = lun_path(target, tag, lun);
    std::optional<std::vector<std::string>> entries = list_entries(dir);
    if (!entries)
        return -1;
    int result = 0;
    // The links to storage objects go; the kernel's own entries of a LUN (its ALUA group and state
    // attributes, its statistics) are no links and cannot be removed, and leave with the LUN.
    for (const std::string &e : *entries) {
        if (e.find("alua_tg_pt_gp") != std::string::npos)
            continue;
        std::string path = dir + "/" + e;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            continue;
        result |= unlink(path.c_str());
    }
    return result | rmdir(dir.c_str());
}

int remove_luns(const char *target, int tag) {
    int result = 0;
    for (int lun = 0; lun <= max_number; ++lun)
        if (is_dir(lun_path(target, tag, lun)))
            result |= remove_lun(target, tag, lun);
    return result;
}

} // namespace kv::lio

extern "C" {

int lio_add_target(const char *target, int tag) {
    if (!valid_group(target, tag))
        return report(-EINVAL, "lio_add_target: invalid arguments");
    std::string group = group_path(target, tag);
    if (is_dir(group))
        return 0;
    // Making the group makes the target on the way.
    MadeDirs made("lio_add_target");
    if (made.make(group) != 0)
        return report(-1, "lio_add_target: %s could not be made: %s", group.c_str(), strerror(errno));
    return 0;
}

int lio_enable_tpg(const char *target, int tag, int value) {
    if (!valid_group(target, tag))
        return report(-EINVAL, "lio_enable_tpg: invalid arguments");
    if (!is_dir(group_path(target, tag)))
        return report(-ENODEV, "lio_enable_tpg: no portal group %s tpgt_%d", target, tag);
    if (int r = set_group_enabled(target, tag, value); r != 0)
        return report(r, "lio_enable_tpg: %s tpgt_%d: enable could not be written", target, tag);
    return 0;
}

int tpg_enabled(const char *target, int tag) {
    if (!valid_target_name(target))
        return 0;
    return read_number(group_path(target, tag) + "/enable").value_or(0) == 1;
}

int lio_set_max_conn(const char *target, int max) {
    if (!valid_target_name(target))
        return report(-EINVAL, "lio_set_max_conn: invalid arguments");
    // The connection limit is a parameter of the first portal group, the one the appliance serves.
    if (int r = write_number(group_path(target, 1) + "/param/MaxConnections", max, true); r != 0)
        return report(r, "lio_set_max_conn: %s tpgt_1: MaxConnections could not be written", target);
    return 0;
}

int get_max_connections(const char *target, int tag) {
    if (!valid_target_name(target))
        return 0;
    return static_cast<int>(read_number(group_path(target, tag) + "/param/MaxConnections").value_or(0));
}

int lio_get_sessions(const char *target) {
    if (!valid_target_name(target))
        return -EINVAL;
    std::string path = std::string(iscsi_tree) + "/" + target + "/fabric_statistics/iscsi_instance/sessions";
    return static_cast<int>(read_number(path).value_or(0));
}

int lio_add_np(const char *target, int tag, const char *address, int port) {
    std::string entry = checked_portal(address, port);
    if (!valid_group(target, tag) || entry.empty())
        return report(-EINVAL, "lio_add_np: invalid arguments");
    // Making the portal makes a missing target and group on the way; a portal the kernel cannot open
    // (an address of no interface) takes them away again.
    std::string path = group_path(target, tag) + "/np/" + entry;
    MadeDirs made("lio_add_np");
    if (made.make(path) != 0)
        return report(-1, "lio_add_np: %s could not be made: %s", path.c_str(), strerror(errno));
    return 0;
}

int lio_del_np(const char *target, int tag, const char *address, int port) {
    std::string entry = checked_portal(address, port);
    if (!valid_group(target, tag) || entry.empty())
        return report(-EINVAL, "lio_del_np: invalid arguments");
    return remove_dir("lio_del_np", group_path(target, tag) + "/np/" + entry);
}

int lio_del_np_all(const char *target, int tag) {
    if (!valid_group(target, tag))
        return report(-EINVAL, "lio_del_np_all: invalid arguments");
    return remove_portals(target, tag);
}

int lio_update_nps(const char *target, int tag, int count, const char *const *addresses, int port) {
    if (!valid_group(target, tag) || !addresses || count < 0 || !valid_port(port))
        return report(-EINVAL, "lio_update_nps: invalid arguments");
    std::vector<std::string> wanted;
    for (int i = 0; i < count; ++i)
        if (std::optional<std::string> a = addresses[i] ? portal_address(addresses[i]) : std::nullopt)
            wanted.push_back(*a);
    int result = 0;
    std::string np = group_path(target, tag) + "/np";
    if (std::optional<std::vector<std::string>> entries = list_entries(np)) {
        for (const std::string &e : *entries) {
            if (e.find(':') == std::string::npos)
                continue;
            std::optional<Portal> p = parse_portal_entry(e);
            if (!p) {
                result |= -EINVAL;
                continue;
            }
            // A portal on an address that stays is kept, whatever its port.
            if (std::find(wanted.begin(), wanted.end(), p->address) == wanted.end())
                rmdir((np + "/" + e).c_str());
        }
    }
    for (int i = 0; i < count; ++i)
        result |= lio_add_np(target, tag, addresses[i], port);
    return result;
}

int lio_add_lun(const char *target, int tag, int lun, const char *link, const char *hba) {
    if (!valid_group(target, tag) || lun < 0 || lun > max_number || !valid_entry_name(link) ||
        !valid_entry_name(hba))
        return report(-EINVAL, "lio_add_lun: invalid arguments");
    std::string dir = lun_path(target, tag, lun);
    if (access(dir.c_str(), F_OK) == 0)
        return report(-EEXIST, "lio_add_lun: %s tpgt_%d lun_%d exists already", target, tag, lun);
    std::string object = std::string(core_tree) + "/" + hba + "/buffered_fileio";
    if (!is_dir(object))
        return report(-ENODEV, "lio_add_lun: no backstore %s for %s tpgt_%d lun_%d", hba, target, tag, lun);
    // The LUN is made with the target and group when they are missing; a LUN without its link would be
    // a LUN of no storage, so when the kernel refuses the link everything made here goes again.
    MadeDirs made("lio_add_lun");
    if (made.make(dir) != 0)
        return report(-1, "lio_add_lun: %s could not be made: %s", dir.c_str(), strerror(errno));
    if (symlink(object.c_str(), (dir + "/" + link).c_str()) != 0) {
        report(0,
               "lio_add_lun: %s tpgt_%d lun_%d: the link to backstore %s could not be made (%s); the LUN "
               "is removed",
               target, tag, lun, hba, strerror(errno));
        made.undo();
        return -1;
    }
    return 0;
}

int lun_exists(const char *target, int tag, int lun) {
    if (!valid_target_name(target))
        return 0;
    return access(lun_path(target, tag, lun).c_str(), F_OK) == 0;
}

int lio_del_port(const char *target, int tag, int lun) {
    if (!valid_group(target, tag) || lun < 0 || lun > max_number)
        return report(-EINVAL, "lio_del_port: invalid arguments");
    return remove_lun(target, tag, lun);
}

int lio_del_port_all(const char *target, int tag) {
    if (!valid_group(target, tag))
        return report(-EINVAL, "lio_del_port_all: invalid arguments");
    return remove_luns(target, tag);
}

int lio_del_tpg(const char *target, int tag) {
    if (!valid_group(target, tag))
        return report(-EINVAL, "lio_del_tpg: invalid arguments");
    // The kernel removes a group only once its portals, LUNs and access lists are gone.
    return remove_dir("lio_del_tpg", group_path(target, tag));
}

} // extern "C"
