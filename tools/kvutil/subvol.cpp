// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil subvol show PATH [--json]: what the kernel says about the btrfs subvolume holding PATH: its id, its
// generation (after committing the running transaction), its UUIDs, its flags and, when quotas are on, the
// bytes its quota group references and its limit.
#include "commands.hpp"

#include "kavari.h"
#include "text.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace kvutil {
namespace {

constexpr char help[] =
    "Usage: kvutil subvol show PATH [--json]\n\n"
    "The btrfs subvolume holding PATH: id, generation, UUID, parent UUID, received UUID,\n"
    "read-only, autodefrag and case-insensitive flags, and with quotas on the bytes its\n"
    "quota group references and its limit (0: none). A UUID that is not set shows as '-'\n"
    "(null in --json).\n";

std::string uuid_text(const uint8_t u[16]) {
    bool set = false;
    for (int i = 0; i < 16; ++i)
        set = set || u[i] != 0;
    if (!set)
        return "";
    return formatted("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2],
                     u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}

nlohmann::json uuid_json(const std::string &u) {
    return u.empty() ? nlohmann::json(nullptr) : nlohmann::json(u);
}

int run_subvol(int argc, char **argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(help, stdout);
        return 0;
    }
    if (argc < 2 || std::strcmp(argv[1], "show") != 0)
        return usage_error("subvol: the subcommand is show (see kvutil subvol --help)");
    bool json = false;
    const char *path = nullptr;
    if (auto status = parse_args(argc - 1, argv + 1, {{"--json", &json}}, help, &path))
        return *status;
    if (!path)
        return usage_error("subvol show: give a PATH (see kvutil subvol --help)");

    uint64_t id = 0, generation = 0;
    int r = btrfs_get_subvolid(path, &id);
    if (r != 0) {
        std::fprintf(stderr, "kvutil: subvol show %s: not a path on btrfs (%s)\n", path,
                     std::strerror(r < 0 && r != -1 ? -r
                                   : errno          ? errno
                                                    : EINVAL));
        return 1;
    }
    r = btrfs_get_transid(path, &generation);
    uint8_t u[16] = {}, p[16] = {}, rcv[16] = {};
    int ru = btrfs_get_uuid(path, u, p, rcv);
    if (r != 0 || ru != 0) {
        const int e = r ? r : ru;
        std::fprintf(stderr, "kvutil: subvol show %s: the kernel does not answer (%s)\n", path,
                     std::strerror(e < 0 && e != -1 ? -e
                                   : errno          ? errno
                                                    : EIO));
        return 1;
    }
    bool ro = btrfs_subvol_is_ro(path), defrag = btrfs_subvol_get_autodefrag(path),
         ci = btrfs_subvol_get_caseinsensitive(path), quotas = btrfs_quota_enabled(path);
    uint64_t referenced = 0, limit = 0;
    if (quotas)
        btrfs_get_qgroup_info(path, &referenced, &limit);
    std::string uuid = uuid_text(u), parent = uuid_text(p), received = uuid_text(rcv);

    if (json) {
        nlohmann::json j = {{"path", path},
                            {"id", id},
                            {"generation", generation},
                            {"uuid", uuid_json(uuid)},
                            {"parent_uuid", uuid_json(parent)},
                            {"received_uuid", uuid_json(received)},
                            {"readonly", ro},
                            {"autodefrag", defrag},
                            {"caseinsensitive", ci},
                            {"quotas", quotas}};
        if (quotas) {
            j["referenced"] = referenced;
            j["max_referenced"] = limit;
        }
        std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        return 0;
    }
    auto dash = [](const std::string &s) { return s.empty() ? "-" : s.c_str(); };
    std::printf("path:             %s\n", path);
    std::printf("id:               %" PRIu64 "\n", id);
    std::printf("generation:       %" PRIu64 "\n", generation);
    std::printf("uuid:             %s\n", dash(uuid));
    std::printf("parent uuid:      %s\n", dash(parent));
    std::printf("received uuid:    %s\n", dash(received));
    std::printf("read-only:        %s\n", ro ? "yes" : "no");
    std::printf("autodefrag:       %s\n", defrag ? "yes" : "no");
    std::printf("case-insensitive: %s\n", ci ? "yes" : "no");
    if (quotas) {
        std::printf("referenced:       %" PRIu64 "\n", referenced);
        std::printf("limit:            %" PRIu64 "\n", limit);
    } else {
        std::printf("quotas:           off\n");
    }
    return 0;
}

const Register subvol_cmd({"subvol",
                           "show PATH [--json]",
                           "show a btrfs subvolume's identity and quota",
                           run_subvol,
                           {{"show", "PATH [--json]", "a subvolume's identity and quota"}}});

} // namespace
} // namespace kvutil
