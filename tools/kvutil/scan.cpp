// kvutil scan [--json] [--health] [--identify] [--apply]: the storage picture of this machine from one
// volume_scan, as a tree (chassis, their disks, the arrays on them, the pools on the arrays) or as JSON.
#include "commands.hpp"
#include "json.hpp"
#include "storage_ops.hpp"

#include "kavari.h"
#include "text.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace kvutil {
namespace {

const char *state_text(uint32_t state) {
    static const char *const names[] = {"unknown",  "healthy", "no redundancy",
                                        "degraded", "failed",  "inactive"};
    return state < 6 ? names[state] : "unknown";
}

const char *sync_text(uint32_t action) {
    static const char *const names[] = {"idle", "frozen", "check", "repair", "resync", "recover", "reshape"};
    return action < 7 ? names[action] : "unknown";
}

// Sizes in sectors or KiB as "12.0 GiB".
std::string size_text(double bytes) {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    int u = 0;
    while (bytes >= 1024 && u < 5) {
        bytes /= 1024;
        ++u;
    }
    return formatted("%.1f %s", bytes, units[u]);
}

std::string sync_progress(uint32_t action, int64_t done, int64_t total, int speed, bool pending = false) {
    if (action == KV_SYNC_IDLE || total <= 0)
        return "";
    if (pending)
        return formatted(", %s pending at %.1f%%, not running", sync_text(action),
                         100.0 * double(done) / double(total));
    return formatted(", %s %.1f%% at %d K/s", sync_text(action), 100.0 * double(done) / double(total), speed);
}

// The pool's work is all recorded in its arrays and none of it runs (arrays auto-read-only after a power
// cut).
bool work_held_back(const pool_entry *pool) {
    bool pending = false;
    for (raid_entry **r = pool->raids; r && *r; ++r) {
        if ((*r)->sync_action != KV_SYNC_IDLE && !((*r)->flags & RAID_SYNC_PENDING))
            return false;
        pending |= ((*r)->flags & RAID_SYNC_PENDING) != 0;
    }
    return pending;
}

void print_tree(const volume *v) {
    for (chassis_entry **c = v->chassis; c && *c; ++c) {
        std::printf("chassis %d%s\n", (*c)->chassis, (*c)->chassis == 0 ? " (main unit)" : "");
        for (disk_entry **d = (*c)->disks; d && *d; ++d) {
            std::printf("  bay %d: %s %s %s, %s, %s\n", (*d)->slot, (*d)->name, (*d)->model, (*d)->serial,
                        disk_type_to_str((*d)->type), size_text(double((*d)->sectors) * 512).c_str());
            for (raid_entry **r = (*d)->raids; r && *r; ++r)
                std::printf("    array %s (%s)\n", (*r)->name, (*r)->dev_name);
        }
    }
    for (raid_entry **r = v->raids; r && *r; ++r)
        std::printf("array %s (%s): RAID %s, %s, %d members, %s%s%s\n", (*r)->name, (*r)->dev_name,
                    raid_type_to_str((*r)->level), state_text((*r)->state), (*r)->raid_disks,
                    size_text(double((*r)->size) * 512).c_str(),
                    (*r)->flags & RAID_CRYPT ? ", encrypted" : "",
                    sync_progress((*r)->sync_action, (*r)->sync_pos, (*r)->member_size, (*r)->sync_speed,
                                  (*r)->flags & RAID_SYNC_PENDING)
                        .c_str());
    for (pool_entry **p = v->pools; p && *p; ++p) {
        std::printf("pool %s: RAID %s, %s, %s, %s free, mounted at %s%s%s%s\n", (*p)->name,
                    raid_type_to_str((*p)->level), state_text((*p)->state),
                    size_text(double((*p)->size_kib) * 1024).c_str(),
                    size_text(double((*p)->free_kib) * 1024).c_str(), (*p)->mount[0] ? (*p)->mount : "-",
                    (*p)->flags & POOL_CRYPT ? ", encrypted" : "",
                    (*p)->flags & POOL_TIERED ? ", tiered" : "",
                    sync_progress((*p)->sync_action, (*p)->sync_done, (*p)->sync_total, (*p)->sync_speed,
                                  work_held_back(*p))
                        .c_str());
        for (raid_entry **r = (*p)->raids; r && *r; ++r)
            std::printf("  array %s\n", (*r)->name);
    }
}

void print_json(const volume *v) {
    std::printf("{\"disks\":[");
    for (disk_entry **d = v->disks; d && *d; ++d)
        std::printf("%s{\"name\":%s,\"chassis\":%d,\"slot\":%d,\"model\":%s,\"serial\":%s,\"type\":%s,"
                    "\"sectors\":%" PRId64 ",\"free\":%" PRId64 ",\"flags\":%u,\"member_state\":%d}",
                    d == v->disks ? "" : ",", json_string((*d)->name).c_str(), (*d)->chassis, (*d)->slot,
                    json_string((*d)->model).c_str(), json_string((*d)->serial).c_str(),
                    json_string(disk_type_to_str((*d)->type)).c_str(), (*d)->sectors, (*d)->free, (*d)->flags,
                    (*d)->member_state);
    std::printf("],\"arrays\":[");
    for (raid_entry **r = v->raids; r && *r; ++r) {
        std::printf(
            "%s{\"name\":%s,\"device\":%s,\"level\":%s,\"state\":%s,\"raid_disks\":%d,\"sectors\":%" PRId64
            ",\"sync_action\":%s,\"sync_pending\":%s,\"sync_pos\":%" PRId64 ",\"sync_speed\":%d,\"flags\":%u,"
            "\"disks\":[",
            r == v->raids ? "" : ",", json_string((*r)->name).c_str(), json_string((*r)->dev_name).c_str(),
            json_string(raid_type_to_str((*r)->level)).c_str(), json_string(state_text((*r)->state)).c_str(),
            (*r)->raid_disks, (*r)->size, json_string(sync_text((*r)->sync_action)).c_str(),
            (*r)->flags & RAID_SYNC_PENDING ? "true" : "false", (*r)->sync_pos, (*r)->sync_speed,
            (*r)->flags);
        for (disk_entry **d = (*r)->disks; d && *d; ++d)
            std::printf("%s%s", d == (*r)->disks ? "" : ",", json_string((*d)->name).c_str());
        std::printf("]}");
    }
    std::printf("],\"pools\":[");
    for (pool_entry **p = v->pools; p && *p; ++p) {
        std::printf(
            "%s{\"name\":%s,\"host_id\":\"%08x\",\"mount\":%s,\"level\":%s,\"state\":%s,\"size_kib\":%" PRId64
            ",\"free_kib\":%" PRId64 ",\"data_used_kib\":%" PRId64
            ",\"balance_pct\":%d,\"sync_done\":%" PRId64 ",\"sync_total\":%" PRId64
            ",\"flags\":%u,\"arrays\":[",
            p == v->pools ? "" : ",", json_string((*p)->name).c_str(), (*p)->host_id,
            json_string((*p)->mount).c_str(), json_string(raid_type_to_str((*p)->level)).c_str(),
            json_string(state_text((*p)->state)).c_str(), (*p)->size_kib, (*p)->free_kib, (*p)->data_used_kib,
            (*p)->balance_pct, (*p)->sync_done, (*p)->sync_total, (*p)->flags);
        for (raid_entry **r = (*p)->raids; r && *r; ++r)
            std::printf("%s%s", r == (*p)->raids ? "" : ",", json_string((*r)->name).c_str());
        std::printf("]}");
    }
    std::printf("]}\n");
}

constexpr char help[] =
    "Usage: kvutil scan [--json] [--health] [--identify] [--apply] [--watch]\n\n"
    "Shows the storage of this machine from one volume scan: chassis, disks in their bays,\n"
    "arrays and pools with levels, states, sizes and sync progress.\n\n"
    "  --json      print the picture as JSON, for scripts\n"
    "  --health    also read each disk's spin state, SMART data and ATA error count\n"
    "  --identify  also read each disk's full identity from the disk itself\n"
    "  --apply     afterwards push the btrfs device types and tune the root array\n"
    "  --watch     first follow every resync and rebuild with a progress bar until all pools are idle\n";

int run_scan(int argc, char **argv) {
    bool json = false, health = false, identify = false, apply = false, watch = false;
    if (std::optional<int> done = parse_args(argc, argv,
                                             {{"--json", &json},
                                              {"--health", &health},
                                              {"--identify", &identify},
                                              {"--apply", &apply},
                                              {"--watch", &watch}},
                                             help))
        return *done;
    if (watch && json)
        return usage_error("scan: --watch draws progress lines and cannot go with --json");
    note_unknown_system(argv[0]);
    if (watch && wait_until_idle(nullptr, 2) != 0)
        return 1;
    unsigned flags =
        VS_NEW | (health ? VS_HEALTH : 0u) | (identify ? VS_IDENTIFY : 0u) | (apply ? VS_APPLY : 0u);
    volume *v = nullptr;
    int r = volume_scan(&v, flags);
    if (r < 0) {
        std::fprintf(stderr, "kvutil: scan: the storage of this machine could not be scanned: %s\n",
                     std::strerror(errno ? errno : EIO));
        free_volume(v);
        return 1;
    }
    if (json)
        print_json(v);
    else
        print_tree(v);
    free_volume(v);
    return 0;
}

const Register scan_cmd({"scan", "[--json] [--health] [--identify] [--apply] [--watch]",
                         "show the storage: chassis, disks, arrays and pools", run_scan});

} // namespace
} // namespace kvutil
