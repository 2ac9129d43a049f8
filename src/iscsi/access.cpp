// Who may reach a target's LUNs: initiator access lists and their mapped LUNs, one-way and mutual CHAP, the
// authentication and open-mode switches of a portal group; and the removal of a backstore's LUN, of whole
// targets and of everything the LIO target holds.
//
// Credentials are the caller's and go only to the kernel's auth files; nothing here logs them.
#include "iscsi/targets.hpp"
#include "iscsi/tree.hpp"

#include "common/files.hpp"
#include "kavari.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace kv::lio;

bool valid_group(const char *target, int tag) {
    return valid_target_name(target) && tag > 0 && tag <= max_number;
}

bool valid_number(int n) {
    return n >= 0 && n <= max_number;
}

std::string acl_path(const char *target, int tag, const char *initiator) {
    return group_path(target, tag) + "/acls/" + initiator;
}

std::string mapped_path(const char *target, int tag, const char *initiator, int mapped) {
    return acl_path(target, tag, initiator) + "/lun_" + std::to_string(mapped);
}

void remove_mapped_lun(const char *target, int tag, const char *initiator, int mapped) {
    std::string dir = mapped_path(target, tag, initiator, mapped);
    unlink((dir + "/lio_lun").c_str());
    rmdir(dir.c_str());
}

// Removes the mapped LUN of that number from every access list of the group; the combined results (non-zero
// for an entry that is no initiator name).
int remove_mapped_luns(const char *target, int tag, int mapped) {
    std::optional<std::vector<std::string>> entries = list_entries(group_path(target, tag) + "/acls");
    if (!entries)
        return 0;
    int result = 0;
    for (const std::string &e : *entries) {
        if (e[0] == '.')
            continue;
        if (!valid_initiator_name(e.c_str())) {
            result |= -22;
            continue;
        }
        remove_mapped_lun(target, tag, e.c_str(), mapped);
    }
    return result;
}

void remove_acl(const char *target, int tag, const char *initiator) {
    for (int mapped = 0; mapped <= max_number; ++mapped)
        if (is_dir(mapped_path(target, tag, initiator, mapped)))
            remove_mapped_lun(target, tag, initiator, mapped);
    rmdir(acl_path(target, tag, initiator).c_str());
}

int remove_acls(const char *target, int tag) {
    std::optional<std::vector<std::string>> entries = list_entries(group_path(target, tag) + "/acls");
    if (!entries)
        return 0;
    int result = 0;
    for (const std::string &e : *entries) {
        if (!valid_initiator_name(e.c_str())) {
            result |= -22;
            continue;
        }
        remove_acl(target, tag, e.c_str());
    }
    return result;
}

// A credential file's value as the kernel shows it, without the newline it adds; nullopt when unreadable.
std::optional<std::string> read_credential(const std::string &path) {
    std::optional<std::string> v = kv::read_text(path, 4096);
    if (v && !v->empty() && v->back() == '\n')
        v->pop_back();
    return v;
}

int set_credentials(const char *target, int tag, const char *initiator, const char *user, const char *secret,
                    const char *user_file, const char *secret_file) {
    if (!valid_group(target, tag) || !valid_initiator_name(initiator) || !user || !secret)
        return -22;
    std::string auth = acl_path(target, tag, initiator) + "/auth/";
    if (!is_dir(auth))
        return -19;
    if (int r = write_sysfs_string((auth + user_file).c_str(), user); r != 0)
        return r;
    // "NULL" clears a secret; an empty one would never reach the kernel.
    return write_sysfs_string((auth + secret_file).c_str(), *secret ? secret : "NULL");
}

// The group's LUN (tag 1) that links to the storage object link name; the target and the LUN number.
std::optional<std::pair<std::string, int>> find_backstore_lun(const char *link) {
    std::optional<std::vector<std::string>> targets = list_entries(iscsi_tree);
    if (!targets)
        return std::nullopt;
    for (const std::string &t : *targets) {
        if (t.rfind("iqn.", 0) != 0 || !valid_target_name(t.c_str()))
            continue;
        for (int lun = 0; lun <= max_number; ++lun) {
            std::string path = group_path(t.c_str(), 1) + "/lun/lun_" + std::to_string(lun) + "/" + link;
            if (exists(path.c_str(), 'l'))
                return std::make_pair(t, lun);
        }
    }
    return std::nullopt;
}

} // namespace

extern "C" {

int lio_add_node_acl(const char *target, int tag, const char *initiator) {
    if (!valid_group(target, tag) || !valid_initiator_name(initiator))
        return -22;
    if (!is_dir(group_path(target, tag)))
        return -19;
    std::string acl = acl_path(target, tag, initiator);
    if (is_dir(acl))
        return 0;
    return make_dir(acl.data(), 0755);
}

int lio_del_node_acl(const char *target, int tag, const char *initiator) {
    if (!valid_group(target, tag) || !valid_initiator_name(initiator))
        return -22;
    remove_acl(target, tag, initiator);
    return 0;
}

int lio_del_node_acl_all(const char *target, int tag) {
    if (!valid_group(target, tag))
        return -22;
    return remove_acls(target, tag);
}

int lio_add_lun_acl(const char *target, int tag, const char *initiator, int lun, int mapped_lun) {
    if (!valid_group(target, tag) || !valid_initiator_name(initiator) || !valid_number(lun) ||
        !valid_number(mapped_lun))
        return -22;
    if (!is_dir(group_path(target, tag)))
        return -19;
    std::string dir = mapped_path(target, tag, initiator, mapped_lun);
    if (int r = make_dir(dir.data(), 0755); r != 0)
        return r;
    std::string group_lun = group_path(target, tag) + "/lun/lun_" + std::to_string(lun);
    return symlink(group_lun.c_str(), (dir + "/lio_lun").c_str()) == 0 ? 0 : -1;
}

int lio_del_lun_acl(const char *target, int tag, const char *initiator, int mapped_lun) {
    if (!valid_group(target, tag) || !valid_initiator_name(initiator) || !valid_number(mapped_lun))
        return -22;
    if (!is_dir(group_path(target, tag)))
        return -19;
    remove_mapped_lun(target, tag, initiator, mapped_lun);
    return 0;
}

int lio_del_lun_acl_all(const char *target, int tag, int mapped_lun) {
    if (!valid_group(target, tag) || !valid_number(mapped_lun))
        return -22;
    return remove_mapped_luns(target, tag, mapped_lun);
}

int lun_acl_exists(const char *target, int tag, int mapped_lun, const char *initiator) {
    if (!valid_target_name(target) || !valid_initiator_name(initiator))
        return 0;
    return access(mapped_path(target, tag, initiator, mapped_lun).c_str(), F_OK) == 0;
}

int lio_set_chap_auth(const char *target, int tag, const char *initiator, const char *user,
                      const char *secret) {
    return set_credentials(target, tag, initiator, user, secret, "userid", "password");
}

int lio_set_mutual_chap_auth(const char *target, int tag, const char *initiator, const char *user,
                             const char *secret) {
    return set_credentials(target, tag, initiator, user, secret, "userid_mutual", "password_mutual");
}

int lun_acl_check_chap_auth(const char *target, int tag, const char *initiator, const char *user,
                            const char *secret) {
    if (!valid_target_name(target) || !valid_initiator_name(initiator) || !user || !secret)
        return 0;
    std::string auth = acl_path(target, tag, initiator) + "/auth/";
    if (access(auth.c_str(), F_OK) != 0)
        return 0;
    // A match needs both stored values, read whole: a value that cannot be read is no match, and a prefix
    // of a longer stored secret is none either.
    std::optional<std::string> stored_user = read_credential(auth + "userid");
    if (!stored_user || *stored_user != user)
        return 0;
    std::optional<std::string> stored_secret = read_credential(auth + "password");
    return stored_secret && *stored_secret == (*secret ? secret : "NULL");
}

int lio_enable_auth(const char *target, int tag, int value) {
    if (!valid_group(target, tag))
        return -22;
    if (!is_dir(group_path(target, tag)))
        return -19;
    return write_number(group_path(target, tag) + "/attrib/authentication", value);
}

int target_auth_enabled(const char *target, int tag) {
    if (!valid_target_name(target))
        return 0;
    return read_number(group_path(target, tag) + "/attrib/authentication").value_or(0) == 1;
}

int lio_enable_demo_mode(const char *target, int tag, int on) {
    if (!valid_group(target, tag) || (on != 0 && on != 1))
        return -22;
    std::string attrib = group_path(target, tag);
    if (!is_dir(attrib))
        return -19;
    attrib += "/attrib/";
    // Open mode: no authentication, writable sessions, an access list made for any initiator and kept.
    const std::pair<const char *, int> steps[] = {{"authentication", !on},
                                                  {"demo_mode_write_protect", !on},
                                                  {"generate_node_acls", on},
                                                  {"cache_dynamic_acls", on}};
    for (const auto &[name, value] : steps)
        if (int r = write_number(attrib + name, value); r != 0)
            return r;
    return 0;
}

int lio_get_backstore_map(const char *link, char **target) {
    if (!valid_entry_name(link) || !target)
        return -22;
    std::optional<std::pair<std::string, int>> found = find_backstore_lun(link);
    if (!found)
        return -2;
    *target = strdup(found->first.c_str());
    if (!*target)
        return -12;
    return found->second;
}

int lio_unmap_lun(const char *link) {
    if (!valid_entry_name(link))
        return -22;
    std::optional<std::pair<std::string, int>> found = find_backstore_lun(link);
    if (!found)
        return -2;
    const char *target = found->first.c_str();
    int lun = found->second;
    // Sessions end while the group is disabled, so no initiator holds the LUN while it goes.
    set_group_enabled(target, 1, 0);
    remove_mapped_luns(target, 1, lun);
    remove_lun(target, 1, lun);
    set_group_enabled(target, 1, 1);
    return 0;
}

int lio_del_iqn(const char *target) {
    if (!valid_target_name(target))
        return -22;
    // The kernel removes each piece only once nothing hangs below it: portals, access lists and LUNs of a
    // disabled group first, then the group, and the target last.
    for (int tag = 0; tag <= max_number; ++tag) {
        if (!is_dir(group_path(target, tag)))
            continue;
        set_group_enabled(target, tag, 0);
        remove_portals(target, tag);
        remove_acls(target, tag);
        remove_luns(target, tag);
        rmdir(group_path(target, tag).c_str());
    }
    return rmdir((std::string(iscsi_tree) + "/" + target).c_str()) == 0 ? 0 : -1;
}

void lio_disable_all(void) {
    // Every target before any backstore: a backstore goes only once no LUN links to it.
    std::optional<std::vector<std::string>> targets = list_entries(iscsi_tree);
    if (!targets)
        return;
    for (const std::string &t : *targets)
        if (t.rfind("iqn.", 0) == 0)
            lio_del_iqn(t.c_str());
    std::optional<std::vector<std::string>> hbas = list_entries(core_tree);
    if (!hbas)
        return;
    for (const std::string &h : *hbas)
        if (h.rfind("fileio_", 0) == 0)
            tcm_del_dev(h.c_str());
}

} // extern "C"
