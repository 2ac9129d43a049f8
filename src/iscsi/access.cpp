// SPDX-License-Identifier: LGPL-2.1-or-later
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
#include <iterator>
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

// Removes the mapping's link and then the mapped LUN; the removal's -errno when the mapped LUN stays.
int remove_mapped_lun(const char *call, const char *target, int tag, const char *initiator, int mapped) {
    std::string dir = mapped_path(target, tag, initiator, mapped);
    unlink((dir + "/lio_lun").c_str());
    return remove_dir(call, dir);
}

// Removes the mapped LUN of that number from every access list of the group; the combined results (non-zero
// for an entry that is no initiator name, or a mapped LUN that stays).
int remove_mapped_luns(const char *call, const char *target, int tag, int mapped) {
    std::optional<std::vector<std::string>> entries = list_entries(group_path(target, tag) + "/acls");
    if (!entries)
        return 0;
    int result = 0;
    for (const std::string &e : *entries) {
        if (e[0] == '.')
            continue;
        if (!valid_initiator_name(e.c_str())) {
            result |= -EINVAL;
            continue;
        }
        result |= remove_mapped_lun(call, target, tag, e.c_str(), mapped);
    }
    return result;
}

// Removes the initiator's mapped LUNs and then its list; the removal's -errno when the list stays.
int remove_acl(const char *call, const char *target, int tag, const char *initiator) {
    for (int mapped = 0; mapped <= max_number; ++mapped)
        if (is_dir(mapped_path(target, tag, initiator, mapped)))
            remove_mapped_lun(call, target, tag, initiator, mapped);
    return remove_dir(call, acl_path(target, tag, initiator));
}

// Removes every access list of the group; the combined results (non-zero for an entry that is no initiator
// name, or a list that stays).
int remove_acls(const char *call, const char *target, int tag) {
    std::optional<std::vector<std::string>> entries = list_entries(group_path(target, tag) + "/acls");
    if (!entries)
        return 0;
    int result = 0;
    for (const std::string &e : *entries) {
        if (!valid_initiator_name(e.c_str())) {
            result |= -EINVAL;
            continue;
        }
        result |= remove_acl(call, target, tag, e.c_str());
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

// The kernel keeps CHAP user names and secrets in 256-byte fields and refuses longer ones.
constexpr size_t max_credential = 255;

// Writes one pair of credentials, the user name first.  Everything that can be known is checked before the
// first write; when the secret cannot be written the user name goes back to what it was (cleared when that
// is unknown), so that no old secret is left in force under the new name.  Credentials are never logged.
int set_credentials(const char *call, const char *target, int tag, const char *initiator, const char *user,
                    const char *secret, const char *user_file, const char *secret_file) {
    if (!valid_group(target, tag) || !valid_initiator_name(initiator) || !user || !secret)
        return report(-EINVAL, "%s: invalid arguments", call);
    if (!*user)
        return report(-EINVAL, "%s: %s tpgt_%d %s: an empty user name is refused", call, target, tag,
                      initiator);
    if (strlen(user) > max_credential || strlen(secret) > max_credential)
        return report(-EINVAL, "%s: %s tpgt_%d %s: credentials longer than %zu characters are refused", call,
                      target, tag, initiator, max_credential);
    std::string auth = acl_path(target, tag, initiator) + "/auth/";
    if (!is_dir(auth))
        return report(-ENODEV, "%s: no access list %s of %s tpgt_%d", call, initiator, target, tag);
    std::optional<std::string> old_user = read_credential(auth + user_file);
    if (write_sysfs_string((auth + user_file).c_str(), user) != 0)
        return report(-1, "%s: %s tpgt_%d %s: %s could not be written", call, target, tag, initiator,
                      user_file);
    // "NULL" clears a secret; an empty one would never reach the kernel.
    if (write_sysfs_string((auth + secret_file).c_str(), *secret ? secret : "NULL") != 0) {
        const char *back = old_user && !old_user->empty() ? old_user->c_str() : "NULL";
        bool restored = write_sysfs_string((auth + user_file).c_str(), back) == 0;
        return report(-1, "%s: %s tpgt_%d %s: %s could not be written; %s", call, target, tag, initiator,
                      secret_file,
                      restored ? "the user name is back to its old value"
                               : "the user name could not be set back either");
    }
    return 0;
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
        return report(-EINVAL, "lio_add_node_acl: invalid arguments");
    if (!is_dir(group_path(target, tag)))
        return report(-ENODEV, "lio_add_node_acl: no portal group %s tpgt_%d", target, tag);
    std::string acl = acl_path(target, tag, initiator);
    if (is_dir(acl))
        return 0;
    MadeDirs made("lio_add_node_acl");
    if (made.make(acl) != 0)
        return report(-1, "lio_add_node_acl: %s could not be made: %s", acl.c_str(), strerror(errno));
    return 0;
}

int lio_del_node_acl(const char *target, int tag, const char *initiator) {
    if (!valid_group(target, tag) || !valid_initiator_name(initiator))
        return report(-EINVAL, "lio_del_node_acl: invalid arguments");
    return remove_acl("lio_del_node_acl", target, tag, initiator);
}

int lio_del_node_acl_all(const char *target, int tag) {
    if (!valid_group(target, tag))
        return report(-EINVAL, "lio_del_node_acl_all: invalid arguments");
    return remove_acls("lio_del_node_acl_all", target, tag);
}

int lio_add_lun_acl(const char *target, int tag, const char *initiator, int lun, int mapped_lun) {
    if (!valid_group(target, tag) || !valid_initiator_name(initiator) || !valid_number(lun) ||
        !valid_number(mapped_lun))
        return report(-EINVAL, "lio_add_lun_acl: invalid arguments");
    if (!is_dir(group_path(target, tag)))
        return report(-ENODEV, "lio_add_lun_acl: no portal group %s tpgt_%d", target, tag);
    std::string group_lun = group_path(target, tag) + "/lun/lun_" + std::to_string(lun);
    if (!is_dir(group_lun))
        return report(-ENODEV, "lio_add_lun_acl: no LUN %s tpgt_%d lun_%d", target, tag, lun);
    std::string dir = mapped_path(target, tag, initiator, mapped_lun);
    if (access(dir.c_str(), F_OK) == 0)
        return report(-EEXIST, "lio_add_lun_acl: %s tpgt_%d %s: mapped lun_%d exists already", target, tag,
                      initiator, mapped_lun);
    // The mapped LUN is made with the initiator's list when that is missing; when the kernel refuses the
    // link, both go again.
    MadeDirs made("lio_add_lun_acl");
    if (made.make(dir) != 0)
        return report(-1, "lio_add_lun_acl: %s could not be made: %s", dir.c_str(), strerror(errno));
    if (symlink(group_lun.c_str(), (dir + "/lio_lun").c_str()) != 0) {
        report(0,
               "lio_add_lun_acl: %s tpgt_%d %s: the link of mapped lun_%d to lun_%d could not be made (%s); "
               "the mapping is removed",
               target, tag, initiator, mapped_lun, lun, strerror(errno));
        made.undo();
        return -1;
    }
    return 0;
}

int lio_del_lun_acl(const char *target, int tag, const char *initiator, int mapped_lun) {
    if (!valid_group(target, tag) || !valid_initiator_name(initiator) || !valid_number(mapped_lun))
        return report(-EINVAL, "lio_del_lun_acl: invalid arguments");
    if (!is_dir(group_path(target, tag)))
        return report(-ENODEV, "lio_del_lun_acl: no portal group %s tpgt_%d", target, tag);
    return remove_mapped_lun("lio_del_lun_acl", target, tag, initiator, mapped_lun);
}

int lio_del_lun_acl_all(const char *target, int tag, int mapped_lun) {
    if (!valid_group(target, tag) || !valid_number(mapped_lun))
        return report(-EINVAL, "lio_del_lun_acl_all: invalid arguments");
    return remove_mapped_luns("lio_del_lun_acl_all", target, tag, mapped_lun);
}

int lun_acl_exists(const char *target, int tag, int mapped_lun, const char *initiator) {
    if (!valid_target_name(target) || !valid_initiator_name(initiator))
        return 0;
    return access(mapped_path(target, tag, initiator, mapped_lun).c_str(), F_OK) == 0;
}

int lio_set_chap_auth(const char *target, int tag, const char *initiator, const char *user,
                      const char *secret) {
    return set_credentials("lio_set_chap_auth", target, tag, initiator, user, secret, "userid", "password");
}

int lio_set_mutual_chap_auth(const char *target, int tag, const char *initiator, const char *user,
                             const char *secret) {
    return set_credentials("lio_set_mutual_chap_auth", target, tag, initiator, user, secret, "userid_mutual",
                           "password_mutual");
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
        return report(-EINVAL, "lio_enable_auth: invalid arguments");
    if (!is_dir(group_path(target, tag)))
        return report(-ENODEV, "lio_enable_auth: no portal group %s tpgt_%d", target, tag);
    if (int r = write_number(group_path(target, tag) + "/attrib/authentication", value); r != 0)
        return report(r, "lio_enable_auth: %s tpgt_%d: attrib/authentication could not be written", target,
                      tag);
    return 0;
}

int target_auth_enabled(const char *target, int tag) {
    if (!valid_target_name(target))
        return 0;
    return read_number(group_path(target, tag) + "/attrib/authentication").value_or(0) == 1;
}

int lio_enable_demo_mode(const char *target, int tag, int on) {
    if (!valid_group(target, tag) || (on != 0 && on != 1))
        return report(-EINVAL, "lio_enable_demo_mode: invalid arguments");
    std::string attrib = group_path(target, tag);
    if (!is_dir(attrib))
        return report(-ENODEV, "lio_enable_demo_mode: no portal group %s tpgt_%d", target, tag);
    attrib += "/attrib/";
    // Open mode: no authentication, writable sessions, an access list made for any initiator and kept.
    const std::pair<const char *, int> steps[] = {{"authentication", !on},
                                                  {"demo_mode_write_protect", !on},
                                                  {"generate_node_acls", on},
                                                  {"cache_dynamic_acls", on}};
    // When a switch cannot be written, those written before it are set back: half of open mode could
    // leave a group without authentication that still admits only listed initiators.
    std::optional<long> old[std::size(steps)];
    for (size_t i = 0; i < std::size(steps); ++i)
        old[i] = read_number(attrib + steps[i].first);
    for (size_t i = 0; i < std::size(steps); ++i) {
        if (int r = write_number(attrib + steps[i].first, steps[i].second); r != 0) {
            report(r, "lio_enable_demo_mode: %s tpgt_%d: attrib/%s could not be written", target, tag,
                   steps[i].first);
            while (i-- > 0) {
                const std::optional<long> before = old[i];
                if (!before || write_number(attrib + steps[i].first, static_cast<int>(*before)) != 0)
                    report(0, "lio_enable_demo_mode: %s tpgt_%d: attrib/%s stays %d", target, tag,
                           steps[i].first, steps[i].second);
            }
            return r;
        }
    }
    return 0;
}

int lio_get_backstore_map(const char *link, char **target) {
    if (!valid_entry_name(link) || !target)
        return -EINVAL;
    std::optional<std::pair<std::string, int>> found = find_backstore_lun(link);
    if (!found)
        return -ENOENT;
    *target = strdup(found->first.c_str());
    if (!*target)
        return -ENOMEM;
    return found->second;
}

int lio_unmap_lun(const char *link) {
    if (!valid_entry_name(link))
        return report(-EINVAL, "lio_unmap_lun: invalid arguments");
    std::optional<std::pair<std::string, int>> found = find_backstore_lun(link);
    if (!found)
        return report(-ENOENT, "lio_unmap_lun: no LUN of portal group 1 links to %s", link);
    const char *target = found->first.c_str();
    int lun = found->second;
    // Sessions end while the group is disabled, so no initiator holds the LUN while it goes.
    set_group_enabled(target, 1, 0);
    remove_mapped_luns("lio_unmap_lun", target, 1, lun);
    remove_lun(target, 1, lun);
    set_group_enabled(target, 1, 1);
    if (is_dir(group_path(target, 1) + "/lun/lun_" + std::to_string(lun)))
        return report(-EBUSY, "lio_unmap_lun: %s tpgt_1 lun_%d stays", target, lun);
    return 0;
}

int lio_del_iqn(const char *target) {
    if (!valid_target_name(target))
        return report(-EINVAL, "lio_del_iqn: invalid arguments");
    // The kernel removes each piece only once nothing hangs below it: portals, access lists and LUNs of a
    // disabled group first, then the group, and the target last.
    for (int tag = 0; tag <= max_number; ++tag) {
        if (!is_dir(group_path(target, tag)))
            continue;
        set_group_enabled(target, tag, 0);
        remove_portals(target, tag);
        remove_acls("lio_del_iqn", target, tag);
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
