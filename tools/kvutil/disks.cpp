// kvutil disks [--json]: every disk in a bay of this machine, in bay order, with where it sits, what it is
// (model, serial number, firmware, rotation rate, write cache, power management, security lock, erase time)
// and the name of its /dev/disk/internal link.
#include "commands.hpp"
#include "disk_identity.hpp"
#include "json.hpp"
#include "kavari.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvutil {
namespace {

// Text for a terminal: control characters shown as '?'.
std::string printable(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

std::string rotation(int rpm) {
    if (rpm == 1)
        return "ssd";
    if (rpm <= 0)
        return "-";
    return std::to_string(rpm);
}

constexpr char help[] =
    "Usage: kvutil disks [--json]\n\n"
    "Lists every disk in a bay of this machine, ordered by chassis and slot: its kernel name,\n"
    "model, serial number, firmware, rotation rate (ssd for solid state), write cache, advanced\n"
    "power management, security lock, erase time, the name of its /dev/disk/internal link, its\n"
    "temperature and a SMART summary (reallocated and pending sectors, offline uncorrectable\n"
    "sectors, power-on hours, self-test state, ATA error count). Disks in standby are not woken.\n"
    "Values a disk does not report show as '-' (null in --json).\n";

const char *yes_no(bool b) {
    return b ? "yes" : "no";
}

const char *json_bool(bool b) {
    return b ? "true" : "false";
}

std::string number_or_null(int32_t v) {
    return v < 0 ? "null" : std::to_string(v);
}

std::string number_or_dash(int32_t v) {
    return v < 0 ? "-" : std::to_string(v);
}

// The health of a disk as the storage scan reads it.
struct Health {
    bool standby = false;
    bool read = false; // SMART values could be read
    int ata_errors = 0;
};

Health read_health(disk_entry &d) {
    Health h;
    h.standby = disk_is_down(&d) == 1;
    if (h.standby)
        return h;
    h.read = get_smart_data(d.name, d.smart) == 0;
    h.ata_errors = get_ata_errors(&d);
    return h;
}

// The values of the summary shown here, with their JSON names.
constexpr std::pair<int, const char *> summary[] = {
    {SMART_TEMPERATURE, "temperature"},
    {SMART_REALLOCATED, "reallocated"},
    {SMART_PENDING, "pending"},
    {SMART_OFFLINE_UNCORRECTABLE, "offline_uncorrectable"},
    {SMART_POWER_ON_HOURS, "power_on_hours"},
    {SMART_SELFTEST_STATE, "selftest_state"},
};

std::string smart_json(const disk_entry &d, const Health &h) {
    std::string out = ",\"standby\":" + std::string(json_bool(h.standby)) + ",\"smart\":";
    if (!h.read)
        return out + "null,\"ata_errors\":null";
    out += "{";
    for (const auto &[index, key] : summary)
        out += std::string(index == summary[0].first ? "" : ",") + "\"" + key +
               "\":" + number_or_null(d.smart[index]);
    return out + "},\"ata_errors\":" + std::to_string(h.ata_errors);
}

std::string smart_text(const disk_entry &d, const Health &h) {
    if (h.standby)
        return "standby";
    if (!h.read)
        return "-";
    return "realloc " + number_or_dash(d.smart[SMART_REALLOCATED]) + ", pending " +
           number_or_dash(d.smart[SMART_PENDING]) + ", uncorrectable " +
           number_or_dash(d.smart[SMART_OFFLINE_UNCORRECTABLE]) + ", hours " +
           number_or_dash(d.smart[SMART_POWER_ON_HOURS]) + ", ata errors " + std::to_string(h.ata_errors);
}

} // namespace

int run_disks(int argc, char **argv) {
    bool json = false;
    if (std::optional<int> done = parse_args(argc, argv, {{"--json", &json}}, help))
        return *done;
    note_unknown_system(argv[0]);

    if (json)
        std::printf("[");
    else
        std::printf("%-6s %-8s %-40s %-20s %-8s %-6s %-5s %-3s %-6s %-7s %-4s %s\n", "BAY", "DEVICE", "MODEL",
                    "SERIAL", "FIRMWARE", "RPM", "CACHE", "APM", "LOCKED", "ERASE", "TEMP", "SMART");
    bool first = true;
    const std::vector<InternalDisk> disks = internal_disks();
    for (const InternalDisk &disk : disks) {
        disk_entry d;
        // Health is read by the record's name: one cut short would name another disk. (Kernel names are at
        // most 31 characters.)
        if (disk.name.size() >= sizeof d.name)
            continue;
        bool identified = identify_disk(disk.name, d) == 0;
        d.chassis = disk.chassis;
        d.slot = disk.slot;
        bool apm = d.flags & DISK_APM, locked = d.flags & DISK_SEC_LOCKED;
        std::memcpy(d.name, disk.name.c_str(), disk.name.size() + 1);
        Health health = read_health(d);
        if (json) {
            std::printf("%s\n {\"name\":%s,\"chassis\":%d,\"slot\":%d,\"identified\":%s,\"model\":%s,"
                        "\"serial\":%s,\"firmware\":%s,\"rpm\":%d,\"type\":%u,\"write_cache\":%s,\"apm\":%s,"
                        "\"security_locked\":%s,\"erase_minutes\":%d,\"link\":%s%s}",
                        first ? "" : ",", json_string(disk.name).c_str(), d.chassis, d.slot,
                        json_bool(identified), json_string(field(d.model)).c_str(),
                        json_string(field(d.serial)).c_str(), json_string(field(d.firmware)).c_str(), d.rpm,
                        d.type, json_bool(d.write_cache), json_bool(apm), json_bool(locked), d.erase_minutes,
                        json_string(link_name(d, shares_bay(disks, disk.name, d.chassis, d.slot))).c_str(),
                        smart_json(d, health).c_str());
        } else {
            std::string bay = std::to_string(d.chassis) + ":" + std::to_string(d.slot);
            std::string erase = d.erase_minutes > 0 ? std::to_string(d.erase_minutes) + " min" : "-";
            std::string temp = health.read ? number_or_dash(d.smart[SMART_TEMPERATURE]) : "-";
            std::printf("%-6s %-8s %-40s %-20s %-8s %-6s %-5s %-3s %-6s %-7s %-4s %s\n", bay.c_str(),
                        printable(disk.name).c_str(), printable(field(d.model)).c_str(),
                        printable(field(d.serial)).c_str(), printable(field(d.firmware)).c_str(),
                        rotation(d.rpm).c_str(), identified ? yes_no(d.write_cache) : "-",
                        identified ? yes_no(apm) : "-", identified ? yes_no(locked) : "-", erase.c_str(),
                        temp.c_str(), smart_text(d, health).c_str());
        }
        first = false;
    }
    if (json)
        std::printf("%s]\n", first ? "" : "\n");
    return std::fflush(stdout) == 0 ? 0 : 1;
}

const Register disks_cmd({"disks", "[--json]", "list the disks in the bays of this machine", run_disks});

} // namespace kvutil
