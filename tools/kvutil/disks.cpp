// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil disks [--json] [--bytes] [-o COLUMNS]: every disk in a bay of this machine, in bay order, with where
// it sits, what it is (model, serial number, firmware, type, rotation rate, size, write cache, power
// management, security lock, erase time), the name of its /dev/disk/internal link and a health summary.
#include "columns.hpp"
#include "commands.hpp"
#include "disk_identity.hpp"
#include "kavari.h"
#include "vocabulary.hpp"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvutil {
namespace {

constexpr char help[] =
    "Usage: kvutil disks [--json] [--bytes] [-o COLUMNS]\n\n"
    "Lists every disk in a bay of this machine, ordered by chassis and slot: its bay, kernel name,\n"
    "model, serial number, firmware, type, size, write cache, advanced power management, security\n"
    "lock, erase time, its temperature and a SMART summary (reallocated and pending sectors,\n"
    "offline uncorrectable sectors, power-on hours, self-test state, ATA error count). Disks in\n"
    "standby are not woken. Values a disk does not report show as '-' (null in --json).\n\n"
    "  --json        print an array of objects, one per disk (keys in kvutil(1))\n"
    "  --bytes       print sizes in bytes rather than in KiB, MiB, GiB\n"
    "  -o COLUMNS    the columns to print, comma-separated, or +COLUMNS to add to the default ones:\n"
    "                bay device model serial firmware type rpm size cache apm locked erase temp\n"
    "                smart link\n";

// What one line of the listing shows.
struct DiskRow {
    std::string name;
    disk_entry d;
    bool identified = false;
    int64_t size_bytes = -1;
    bool standby = false;
    bool health_read = false; // SMART values could be read
    int ata_errors = 0;
    std::string link;
    bool bytes = false;
};

// The size of the disk from sysfs, in bytes; -1 when it cannot be read.
int64_t disk_size_bytes(const std::string &name) {
    char buf[32] = {};
    std::string path = "/sys/block/" + name + "/size";
    if (read_from_sysfs(path.c_str(), buf, sizeof buf) <= 0)
        return -1;
    char *end;
    long long sectors = std::strtoll(buf, &end, 10);
    return end == buf || sectors < 0 ? -1 : int64_t(sectors) * 512;
}

std::string dash_or(int64_t v, const char *unit = "") {
    return v < 0 ? "-" : std::to_string(v) + unit;
}

std::string yes_no(const DiskRow &r, bool b) {
    return r.identified ? (b ? "yes" : "no") : "-";
}

std::string smart_text(const DiskRow &r) {
    if (r.standby)
        return "standby";
    if (!r.health_read)
        return "-";
    const int32_t *s = r.d.smart;
    return "realloc " + dash_or(s[SMART_REALLOCATED]) + ", pending " + dash_or(s[SMART_PENDING]) +
           ", uncorrectable " + dash_or(s[SMART_OFFLINE_UNCORRECTABLE]) + ", hours " +
           dash_or(s[SMART_POWER_ON_HOURS]) + ", self-test " + selftest_text(s[SMART_SELFTEST_STATE]) +
           ", ata errors " + std::to_string(r.ata_errors);
}

const std::vector<Column<DiskRow>> &columns() {
    static const std::vector<Column<DiskRow>> all = {
        {"BAY",
         [](const DiskRow &r) { return std::to_string(r.d.chassis) + ":" + std::to_string(r.d.slot); }},
        {"DEVICE", [](const DiskRow &r) { return printable(r.name); }},
        {"MODEL", [](const DiskRow &r) { return printable(field(r.d.model)); }},
        {"SERIAL", [](const DiskRow &r) { return r.d.serial[0] ? printable(field(r.d.serial)) : "-"; }},
        {"FIRMWARE", [](const DiskRow &r) { return r.d.firmware[0] ? printable(field(r.d.firmware)) : "-"; }},
        {"TYPE",
         [](const DiskRow &r) {
             Json t = disk_type_name(r.d.type);
             return t.is_null() ? std::string("-") : t.get<std::string>();
         }},
        {"RPM",
         [](const DiskRow &r) { return r.d.rpm == 1  ? "ssd"
                                       : r.d.rpm > 1 ? std::to_string(r.d.rpm)
                                                     : "-"; }},
        {"SIZE", [](const DiskRow &r) { return r.size_bytes < 0 ? "-" : size_text(r.size_bytes, r.bytes); }},
        {"CACHE", [](const DiskRow &r) { return yes_no(r, r.d.write_cache); }},
        {"APM", [](const DiskRow &r) { return yes_no(r, r.d.flags & DISK_APM); }},
        {"LOCKED", [](const DiskRow &r) { return yes_no(r, r.d.flags & DISK_SEC_LOCKED); }},
        {"ERASE",
         [](const DiskRow &r) {
             return r.d.erase_minutes > 0 ? std::to_string(r.d.erase_minutes) + " min" : "-";
         }},
        {"TEMP",
         [](const DiskRow &r) { return r.health_read ? dash_or(r.d.smart[SMART_TEMPERATURE], " C") : "-"; }},
        {"SMART", smart_text},
        {"LINK", [](const DiskRow &r) { return r.link; }},
    };
    return all;
}

const std::vector<std::string> default_columns = {"BAY",   "DEVICE", "MODEL", "SERIAL", "FIRMWARE",
                                                  "TYPE",  "SIZE",   "CACHE", "APM",    "LOCKED",
                                                  "ERASE", "TEMP",   "SMART"};

Json row_json(const DiskRow &r) {
    Json j = disk_identity_json(r.name, r.d);
    j["size_bytes"] = number_or_null(r.size_bytes);
    j["identified"] = r.identified;
    j["write_cache"] = r.identified ? Json(bool(r.d.write_cache)) : Json(nullptr);
    j["apm"] = r.identified ? Json(bool(r.d.flags & DISK_APM)) : Json(nullptr);
    j["security_locked"] = r.identified ? Json(bool(r.d.flags & DISK_SEC_LOCKED)) : Json(nullptr);
    j["erase_minutes"] = r.d.erase_minutes > 0 ? Json(r.d.erase_minutes) : Json(nullptr);
    j["link"] = r.link;
    j["standby"] = r.standby;
    j["smart"] = r.health_read ? smart_json(r.d.smart) : Json(nullptr);
    j["ata_errors"] = r.health_read ? Json(r.ata_errors) : Json(nullptr);
    return j;
}

} // namespace

int run_disks(int argc, char **argv) {
    bool json = false, bytes = false;
    const char *columns_arg = nullptr;
    if (std::optional<int> done = parse_args(
            argc, argv, {{"--json", &json}, {"--bytes", &bytes}, {"-o", nullptr, &columns_arg}}, help))
        return *done;
    // --bytes and -o are taken by the grammar wherever they stand on the line.
    bytes = bytes || listing_options().bytes;
    std::string columns_text = columns_arg ? columns_arg : listing_options().columns;
    auto chosen = choose_columns<DiskRow>("disks", columns_text.c_str(), columns(), default_columns);
    if (!chosen)
        return 2;
    note_unknown_system(argv[0]);

    std::vector<DiskRow> rows;
    const std::vector<InternalDisk> disks = internal_disks();
    for (const InternalDisk &disk : disks) {
        DiskRow r;
        // Health is read by the record's name: one cut short would name another disk. (Kernel names are at
        // most 31 characters.)
        if (disk.name.size() >= sizeof r.d.name)
            continue;
        r.name = disk.name;
        r.identified = identify_disk(disk.name, r.d) == 0;
        r.d.chassis = disk.chassis;
        r.d.slot = disk.slot;
        std::memcpy(r.d.name, disk.name.c_str(), disk.name.size() + 1);
        complete_identity(r.d);
        r.size_bytes = disk_size_bytes(disk.name);
        r.standby = disk_is_down(&r.d) == 1;
        if (!r.standby) {
            r.health_read = get_smart_data(r.d.name, r.d.smart) == 0 && smart_known(r.d.smart);
            r.ata_errors = get_ata_errors(&r.d);
        }
        r.link = link_name(r.d, shares_bay(disks, disk.name, r.d.chassis, r.d.slot));
        r.bytes = bytes;
        rows.push_back(std::move(r));
    }
    if (json) {
        Json out = Json::array();
        for (const DiskRow &r : rows)
            out.push_back(row_json(r));
        return print_document(out);
    }
    print_table(*chosen, rows);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

const Register disks_cmd({"disks", "[--json] [--bytes] [-o COLUMNS]",
                          "list the disks in the bays of this machine", run_disks});

} // namespace kvutil
