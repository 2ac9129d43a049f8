// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil iscsi: what the kernel's LIO target serves, read from its configfs tree, and the changes the library
// makes to it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvutil::iscsi {

inline constexpr const char *target_tree = "/sys/kernel/config/target";

struct Backstore {
    std::string hba;    // fileio_N
    std::string object; // the storage object inside it (buffered_fileio)
    std::string file;   // backing file, from the info text
    std::optional<uint64_t> size;
    std::string mode; // the kernel's caching mode ("O_DSYNC", "Buffered-WCE")
    std::string serial;
    std::optional<long> enabled, write_cache, fua_write, thin;
};

struct Portal {
    std::string address; // without brackets
    int port;
};

struct Lun {
    int number;
    std::string link;      // the link's own name
    std::string backstore; // "HBA/OBJECT" it points at; empty when the LUN holds no link
};

struct MappedLun {
    int number;
    std::optional<int> lun; // the group's LUN the mapping points at
};

struct Acl {
    std::string initiator;
    std::string user, mutual_user;
    bool secret_set = false, mutual_secret_set = false;
    std::vector<MappedLun> mapped;
};

struct Group {
    int tag;
    std::optional<long> enabled, authentication, demo_mode, write_protect, max_connections;
    std::vector<Portal> portals;
    std::vector<Lun> luns;
    std::vector<Acl> acls;
};

struct Target {
    std::string name;
    std::optional<long> sessions;
    std::vector<Group> groups;
};

struct Tree {
    std::vector<Backstore> backstores;
    std::vector<Target> targets;
};

// Everything below the LIO tree, in number and name order; nullopt when the kernel offers no LIO target.
std::optional<Tree> read_tree();

int run_show(int argc, char **argv);

// Each object as kvutil iscsi show --json shows it.
nlohmann::json backstore_json(const Backstore &b);
nlohmann::json target_json(const Target &t);
nlohmann::json group_json(const Group &g);
nlohmann::json portal_json(const Portal &p);
nlohmann::json lun_json(const Lun &l);
nlohmann::json acl_json(const Acl &a);

} // namespace kvutil::iscsi
