// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil scan [--json] [--bytes] [-o COLUMNS] [--health] [--identify] [--apply] [--watch]: the storage
// picture of this machine from one volume_scan, as a tree (chassis, their disks, the system's root and swap
// arrays, the data arrays, the pools on them), as a table of disks, or as JSON.
#include "columns.hpp"
#include "commands.hpp"
#include "disk_identity.hpp"
#include "storage_ops.hpp"
#include "vocabulary.hpp"

#include "kavari.h"
#include "text.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kvutil {
namespace {

std::string sync_progress(uint32_t action, int64_t done, int64_t total, int speed, bool pending, bool bytes) {
    if (action == KV_SYNC_IDLE || total <= 0)
        return "";
    double pct = 100.0 * double(done) / double(total);
    if (pending) {
        return formatted(", %s pending at %.1f%%, not running", sync_action_name(action), pct);
    }
    std::string rate = speed > 0 ? size_text(int64_t(speed) * 1024, bytes) + "/s" : "unknown speed";
    return formatted(", %s %.1f%% at %s", sync_action_name(action), pct, rate.c_str());
}

// The health of a disk in text, for --health.
std::string health_text(const disk_entry *d) {
    if (d->flags & DISK_DOWN)
        return "standby";
    auto v = [&](int i, const char *unit = "") {
        return d->smart[i] < 0 ? std::string("unknown") : std::to_string(d->smart[i]) + unit;
    };
    return v(SMART_TEMPERATURE, " C") + ", realloc " + v(SMART_REALLOCATED) + ", pending " +
           v(SMART_PENDING) + ", uncorrectable " + v(SMART_OFFLINE_UNCORRECTABLE) + ", self-test " +
           selftest_text(d->smart[SMART_SELFTEST_STATE]) + ", ata errors " +
           (d->ata_errors < 0 ? std::string("unknown") : std::to_string(d->ata_errors));
}

struct Options {
    bool bytes = false;
    bool health = false;
};

std::string array_line(const raid_entry *r, const Options &o) {
    return formatted("RAID %s, %s, %d members, ", raid_type_to_str(r->level), state_text(r->state).c_str(),
                     r->raid_disks) +
           size_text(r->size * 512, o.bytes) + (r->flags & RAID_CRYPT ? ", encrypted" : "") +
           sync_progress(r->sync_action, r->sync_pos, r->member_size, r->sync_speed,
                         r->flags & RAID_SYNC_PENDING, o.bytes);
}

std::string disk_array_text(const raid_entry *r) {
    if (system_role(r))
        return system_array_text(r);
    return std::string("array ") + r->name + " (" + r->dev_name + ")";
}

void print_arrays_and_pools(const volume *v, const Options &o) {
    bool system = false;
    for (raid_entry **r = v->raids; r && *r; ++r) {
        if (!system_role(*r))
            continue;
        if (!system)
            std::printf("system arrays:\n");
        system = true;
        std::printf("  %s: %s\n", system_array_text(*r).c_str(), array_line(*r, o).c_str());
    }
    for (raid_entry **r = v->raids; r && *r; ++r)
        if (!system_role(*r))
            std::printf("array %s (%s): %s\n", (*r)->name, (*r)->dev_name, array_line(*r, o).c_str());
    for (pool_entry **p = v->pools; p && *p; ++p) {
        if ((*p)->flags & POOL_SYSTEM)
            continue;
        std::printf("pool %s: RAID %s, %s, %s, %s free, mounted at %s%s%s%s\n", (*p)->name,
                    raid_type_to_str((*p)->level), state_text((*p)->state).c_str(),
                    size_text((*p)->size_kib * 1024, o.bytes).c_str(),
                    size_text((*p)->free_kib * 1024, o.bytes).c_str(), (*p)->mount[0] ? (*p)->mount : "-",
                    (*p)->flags & POOL_CRYPT ? ", encrypted" : "",
                    (*p)->flags & POOL_TIERED ? ", tiered" : "",
                    sync_progress((*p)->sync_action, (*p)->sync_done, (*p)->sync_total, (*p)->sync_speed,
                                  work_held_back(*p), o.bytes)
                        .c_str());
        for (raid_entry **r = (*p)->raids; r && *r; ++r)
            std::printf("  array %s\n", (*r)->name);
    }
}

void print_tree(const volume *v, const Options &o) {
    for (chassis_entry **c = v->chassis; c && *c; ++c) {
        std::printf("chassis %d%s\n", (*c)->chassis, (*c)->chassis == 0 ? " (main unit)" : "");
        for (disk_entry **d = (*c)->disks; d && *d; ++d) {
            Json type = disk_type_name((*d)->type);
            std::string line = "  bay " + std::to_string((*d)->slot) + ": " + (*d)->name + " " +
                               printable(readable_model(**d)) + " " + printable(field((*d)->serial)) + ", " +
                               (type.is_null() ? std::string("unknown type") : type.get<std::string>()) +
                               ", " + size_text((*d)->sectors * 512, o.bytes);
            if (o.health)
                line += ", " + health_text(*d);
            std::printf("%s\n", line.c_str());
            for (raid_entry **r = (*d)->raids; r && *r; ++r)
                std::printf("    %s\n", disk_array_text(*r).c_str());
        }
    }
    print_arrays_and_pools(v, o);
}

struct DiskRow {
    const disk_entry *d;
    Options o;
};

const std::vector<Column<DiskRow>> &columns() {
    static const std::vector<Column<DiskRow>> all = {
        {"BAY",
         [](const DiskRow &r) { return std::to_string(r.d->chassis) + ":" + std::to_string(r.d->slot); }},
        {"DEVICE", [](const DiskRow &r) { return printable(r.d->name); }},
        {"MODEL", [](const DiskRow &r) { return printable(readable_model(*r.d)); }},
        {"SERIAL", [](const DiskRow &r) { return r.d->serial[0] ? printable(field(r.d->serial)) : "-"; }},
        {"TYPE",
         [](const DiskRow &r) {
             Json t = disk_type_name(r.d->type);
             return t.is_null() ? std::string("-") : t.get<std::string>();
         }},
        {"SIZE", [](const DiskRow &r) { return size_text(r.d->sectors * 512, r.o.bytes); }},
        {"FREE", [](const DiskRow &r) { return size_text(r.d->free * 512, r.o.bytes); }},
        {"MEMBER",
         [](const DiskRow &r) {
             Json m = member_state_name(r.d->member_state);
             return m.is_null() ? std::string("-") : m.get<std::string>();
         }},
        {"ARRAYS",
         [](const DiskRow &r) {
             std::string out;
             for (raid_entry **a = r.d->raids; a && *a; ++a)
                 out +=
                     std::string(out.empty() ? "" : ",") + (system_role(*a) ? system_role(*a) : (*a)->name);
             return out.empty() ? std::string("-") : out;
         }},
        {"HEALTH", [](const DiskRow &r) { return r.o.health ? health_text(r.d) : std::string("-"); }},
    };
    return all;
}

const std::vector<std::string> default_columns = {"BAY",  "DEVICE", "MODEL", "SERIAL",
                                                  "TYPE", "SIZE",   "ARRAYS"};

constexpr char help[] =
    "Usage: kvutil scan [--json] [--bytes] [-o COLUMNS] [--health] [--identify] [--apply] [--watch]\n\n"
    "Shows the storage of this machine from one volume scan: chassis, disks in their bays, the\n"
    "system's root and swap arrays, the data arrays and pools with levels, states, sizes and sync\n"
    "progress.\n\n"
    "  --json        print the picture as JSON, for scripts (keys in kvutil(1))\n"
    "  --bytes       print sizes in bytes rather than in KiB, MiB, GiB\n"
    "  -o COLUMNS    list the disks as a table of these columns, comma-separated, or +COLUMNS to add\n"
    "                to the default ones: bay device model serial type size free member arrays health\n"
    "  --health      also read each disk's spin state, SMART data and ATA error count\n"
    "  --identify    also read each disk's full identity from the disk itself\n"
    "  --apply       afterwards push the btrfs device types and tune the root array\n"
    "  --watch       first follow every resync and rebuild until all pools and system arrays are idle\n";

int run_scan(int argc, char **argv) {
    bool json = false, health = false, identify = false, apply = false, watch = false, bytes = false;
    const char *columns_arg = nullptr;
    if (std::optional<int> done = parse_args(argc, argv,
                                             {{"--json", &json},
                                              {"--bytes", &bytes},
                                              {"-o", nullptr, &columns_arg},
                                              {"--health", &health},
                                              {"--identify", &identify},
                                              {"--apply", &apply},
                                              {"--watch", &watch}},
                                             help))
        return *done;
    if (watch && json)
        return usage_error("scan: --watch draws progress lines and cannot go with --json");
    // --bytes and -o are taken by the grammar wherever they stand on the line.
    bytes = bytes || listing_options().bytes;
    std::string columns_text = columns_arg ? columns_arg : listing_options().columns;
    auto chosen = choose_columns<DiskRow>("scan", columns_text.c_str(), columns(), default_columns);
    if (!chosen)
        return 2;
    note_unknown_system(argv[0]);
    if (watch && wait_until_idle(nullptr, 2) != 0)
        return 1;
    unsigned flags =
        VS_NEW | (health ? VS_HEALTH : 0u) | (identify ? VS_IDENTIFY : 0u) | (apply ? VS_APPLY : 0u);
    volume *v = nullptr;
    int r = volume_scan(&v, flags);
    if (r < 0) {
        std::fprintf(stderr, "kvutil: scan: the storage of this machine could not be scanned: %s\n",
                     failure_text(r, errno).c_str());
        free_volume(v);
        return 1;
    }
    Options o{bytes, health};
    int rc = 0;
    if (json) {
        rc = print_document(volume_json(v, health));
    } else if (!columns_text.empty()) {
        std::vector<DiskRow> rows;
        for (disk_entry **d = v->disks; d && *d; ++d)
            rows.push_back({*d, o});
        print_table(*chosen, rows);
        print_arrays_and_pools(v, o);
    } else {
        print_tree(v, o);
    }
    free_volume(v);
    if (rc == 0 && std::fflush(stdout) != 0)
        rc = 1;
    return rc;
}

const Register scan_cmd({"scan",
                         "[--json] [--bytes] [-o COLUMNS] [--health] [--identify] [--apply] [--watch]",
                         "show the storage: chassis, disks, arrays and pools", run_scan});

} // namespace
} // namespace kvutil
