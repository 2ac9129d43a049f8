// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil's one vocabulary: the words and JSON values that `disks`, `scan`, `smart` and the storage commands
// use for the same facts, so that a disk's model, type, states and flags read the same in every command.
// JSON keys name their unit (`size_bytes`); states and flags are named, never codes or bit masks; a value
// the machine did not give is null.
#pragma once

#include "disk_identity.hpp"
#include "kavari.h"
#include "text.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvutil {

using Json = nlohmann::ordered_json;

// The state of an array or pool as a JSON word; null for the unknown code.
inline Json state_name(uint32_t state) {
    static const char *const names[] = {nullptr,    "healthy", "no_redundancy",
                                        "degraded", "failed",  "inactive"};
    return state < 6 && names[state] ? Json(names[state]) : Json(nullptr);
}

// The same in text: "no redundancy", "unknown".
inline std::string state_text(uint32_t state) {
    Json j = state_name(state);
    if (j.is_null())
        return "unknown";
    std::string s = j.get<std::string>();
    for (char &c : s)
        if (c == '_')
            c = ' ';
    return s;
}

inline const char *sync_action_name(uint32_t action) {
    static const char *const names[] = {"idle", "frozen", "check", "repair", "resync", "recover", "reshape"};
    return action < 7 ? names[action] : "unknown";
}

// The disk's type as the library names it; null when unknown.  The library's own table spells the 10K SAS
// type "SAS 10K PRM"; kvutil shows the word the user reads everywhere else.
inline Json disk_type_name(uint32_t type) {
    if (type < KV_DISK_SATA_SMR || type > KV_DISK_NVME_OPTANE)
        return nullptr;
    if (type == KV_DISK_SAS_10K)
        return "SAS 10K RPM";
    return disk_type_to_str(type);
}

// The rotation rate in revolutions per minute; null for solid state (rpm 1) and when unknown (0).
inline Json rpm_value(int32_t rpm) {
    return rpm > 1 ? Json(rpm) : Json(nullptr);
}

// Whether the disk is solid state; null when the disk did not say.
inline Json solid_state_value(int32_t rpm) {
    return rpm > 0 ? Json(rpm == 1) : Json(nullptr);
}

// A level as "5", "10", "JBOD"; null for the unknown code.
inline Json level_name(uint32_t level) {
    std::string s = raid_type_to_str(level);
    return s == "unknown" ? Json(nullptr) : Json(s);
}

// The self-test state of the SMART summary: the library cannot tell a passed test from none run.
inline Json selftest_name(int32_t state) {
    switch (state) {
    case 0:
        return "passed_or_none";
    case 1:
        return "failed";
    case 2:
        return "running";
    default:
        return nullptr;
    }
}

inline std::string selftest_text(int32_t state) {
    switch (state) {
    case 0:
        return "passed or none";
    case 1:
        return "failed";
    case 2:
        return "running";
    default:
        return "unknown";
    }
}

// The state of a disk in its arrays.
inline Json member_state_name(int32_t state) {
    switch (state) {
    case 1:
        return "in_sync";
    case 2:
        return "rebuilding";
    case 3:
        return "faulty";
    default:
        return nullptr;
    }
}

// A number the library gives as -1 when unknown.
inline Json number_or_null(int64_t v) {
    return v < 0 ? Json(nullptr) : Json(v);
}

inline Json text_or_null(std::string_view s) {
    return s.empty() ? Json(nullptr) : Json(std::string(s));
}

// What a disk is and where it sits, the same keys in every command that lists disks.
inline Json disk_identity_json(std::string_view name, const disk_entry &d) {
    Json j;
    j["name"] = std::string(name);
    j["chassis"] = d.chassis;
    j["slot"] = d.slot;
    j["model"] = text_or_null(field(d.model));
    j["serial"] = text_or_null(field(d.serial));
    j["firmware"] = text_or_null(field(d.firmware));
    j["type"] = disk_type_name(d.type);
    j["rpm"] = rpm_value(d.rpm);
    j["solid_state"] = solid_state_value(d.rpm);
    return j;
}

// Fills what a disk's own identity left out (a disk that answers no IDENTIFY) from its internal link, where
// the storage scan reads it, so that every command names one disk alike.  Only the link is read: nothing
// asks the disk, so a disk in standby stays spun down.
inline void complete_identity(disk_entry &d) {
    disk_entry known;
    if (!read_internal_link(std::string(field(d.name)), known))
        return;
    if (!d.model[0])
        store(d.model, readable_model(known));
    if (!d.serial[0])
        store(d.serial, field(known.serial));
    if (!d.firmware[0])
        store(d.firmware, field(known.firmware));
    if (!d.type && !d.rpm) {
        d.type = known.type;
        d.rpm = known.rpm;
    }
}

// Whether a SMART summary holds any value; a disk that could not be asked leaves all of them unknown.
inline bool smart_known(const int32_t *smart) {
    for (int i = 0; i < SMART_VALUES; ++i)
        if (smart[i] >= 0)
            return true;
    return false;
}

// The JSON names of the SMART summary, in the library's index order.
inline const char *const smart_keys[SMART_VALUES] = {
    "reallocated",  "reallocation_events",   "spin_retries",   "end_to_end_errors",  "command_timeouts",
    "pending",      "offline_uncorrectable", "temperature",    "start_stop",         "power_on_hours",
    "power_cycles", "load_cycles",           "selftest_state", "short_test_minutes", "extended_test_minutes",
};

// The SMART summary of a disk: numbers, null where the disk gave none, the self-test state by name.
inline Json smart_json(const int32_t *smart) {
    Json j = Json::object();
    for (int i = 0; i < SMART_VALUES; ++i)
        j[smart_keys[i]] = i == SMART_SELFTEST_STATE ? selftest_name(smart[i]) : number_or_null(smart[i]);
    return j;
}

using FlagNames = std::vector<std::pair<uint32_t, const char *>>;

inline const FlagNames &disk_flag_names() {
    static const FlagNames names = {
        {DISK_CRYPT, "encrypted"},
        {DISK_LVM, "lvm"},
        {DISK_GLOBAL_SPARE, "global_spare"},
        {DISK_4K, "4k_sectors"},
        {DISK_DOWN, "standby"},
        {DISK_APM, "apm"},
        {DISK_SEC_LOCKED, "security_locked"},
        {DISK_NEW_MEMBER, "new_member"},
        {DISK_NO_SYSTEM, "no_system"},
        {DISK_DISCARD, "discard"},
        {DISK_DISCARD_ZEROES, "discard_zeroes"},
    };
    return names;
}

inline const FlagNames &raid_flag_names() {
    static const FlagNames names = {
        {RAID_CRYPT, "encrypted"}, {RAID_TIER, "tier"},
        {RAID_ACTIVE, "active"},   {RAID_LVM, "lvm"},
        {RAID_SYSTEM, "system"},   {RAID_BITMAP, "bitmap"},
        {RAID_RESHAPE, "reshape"}, {RAID_DISCARD, "discard"},
        {RAID_TAKEN, "taken"},     {RAID_SYNC_PENDING, "sync_pending"},
    };
    return names;
}

inline const FlagNames &pool_flag_names() {
    static const FlagNames names = {
        {POOL_CRYPT, "encrypted"},
        {POOL_TIERED, "tiered"},
        {POOL_MD, "md"},
        {POOL_LVM, "lvm"},
        {POOL_SYSTEM, "system"},
        {POOL_DATASUM, "datasum"},
        {POOL_LAYERED, "layered"},
        {POOL_SPLIT, "split"},
        {POOL_BITMAP, "bitmap"},
        {POOL_NO_FSTAB, "no_fstab"},
        {POOL_STRIPED, "striped"},
        {POOL_SWAP_LOCKED, "swap_locked"},
        {POOL_EVENT_LOCKED, "event_locked"},
        {POOL_DISCARD, "discard"},
        {POOL_READONLY, "readonly"},
    };
    return names;
}

// The set bits as a list of names; a bit without a name shows as its hexadecimal value, so that nothing set
// is hidden.
inline Json flag_list(uint32_t flags, const FlagNames &names) {
    Json out = Json::array();
    for (const auto &[bit, name] : names)
        if (flags & bit) {
            out.push_back(name);
            flags &= ~bit;
        }
    for (uint32_t bit = 1; bit; bit <<= 1)
        if (flags & bit) {
            out.push_back(formatted("0x%x", bit));
        }
    return out;
}

// What a system array is for: "root" (md0, the system's own file system) or "swap" (md1); nullptr for the
// arrays of data pools.
inline const char *system_role(const raid_entry *r) {
    if (!(r->flags & RAID_SYSTEM))
        return nullptr;
    if (std::string_view(r->name) == "1" || (r->pool && std::string_view(r->pool->name) == "swap"))
        return "swap";
    return "root";
}

// The role of a system pool: that of its first array.
inline const char *system_role(const pool_entry *p) {
    if (!(p->flags & POOL_SYSTEM))
        return nullptr;
    if (p->raids && p->raids[0])
        if (const char *role = system_role(p->raids[0]))
            return role;
    return std::string_view(p->name) == "swap" ? "swap" : "root";
}

// "root array md0", "swap array md1": how the system's arrays are named to the user.
inline std::string system_array_text(const raid_entry *r) {
    return std::string(system_role(r) ? system_role(r) : "system") + " array " + r->dev_name;
}

// Sync progress keys shared by arrays and pools: the action md runs (or has recorded, when pending), how far
// it is in bytes and md's speed in bytes per second; null where idle.
inline void add_sync(Json &j, uint32_t action, bool pending, int64_t done_sectors, int64_t total_sectors,
                     int32_t speed_kib) {
    bool idle = action == KV_SYNC_IDLE;
    j["sync_action"] = sync_action_name(action);
    j["sync_pending"] = pending;
    j["sync_done_bytes"] = idle || total_sectors <= 0 ? Json(nullptr) : Json(done_sectors * 512);
    j["sync_total_bytes"] = idle || total_sectors <= 0 ? Json(nullptr) : Json(total_sectors * 512);
    j["sync_speed_bytes_per_second"] =
        idle || pending || speed_kib <= 0 ? Json(nullptr) : Json(int64_t(speed_kib) * 1024);
}

inline Json name_list(raid_entry **list) {
    Json out = Json::array();
    for (raid_entry **r = list; r && *r; ++r)
        out.push_back((*r)->name);
    return out;
}

inline Json name_list(disk_entry **list) {
    Json out = Json::array();
    for (disk_entry **d = list; d && *d; ++d)
        out.push_back((*d)->name);
    return out;
}

// A disk of a volume scan; `health` when the scan read SMART values.
inline Json disk_json(const disk_entry *d, bool health) {
    Json j = disk_identity_json(d->name, *d);
    j["model"] = text_or_null(readable_model(*d));
    j["size_bytes"] = number_or_null(d->sectors < 0 ? -1 : d->sectors * 512);
    j["free_bytes"] = number_or_null(d->free < 0 ? -1 : d->free * 512);
    j["flags"] = flag_list(d->flags, disk_flag_names());
    j["member_state"] = member_state_name(d->member_state);
    j["arrays"] = name_list(d->raids);
    j["standby"] = health ? Json(bool(d->flags & DISK_DOWN)) : Json(nullptr);
    bool read = health && !(d->flags & DISK_DOWN) && smart_known(d->smart);
    j["smart"] = read ? smart_json(d->smart) : Json(nullptr);
    j["ata_errors"] = read ? number_or_null(d->ata_errors) : Json(nullptr);
    return j;
}

inline Json array_json(const raid_entry *r) {
    Json j;
    j["name"] = r->name;
    j["device"] = r->dev_name;
    const char *role = system_role(r);
    j["role"] = role ? role : "data";
    j["level"] = level_name(r->level);
    j["state"] = state_name(r->state);
    j["flags"] = flag_list(r->flags, raid_flag_names());
    j["members"] = r->raid_disks;
    j["size_bytes"] = r->size * 512;
    add_sync(j, r->sync_action, r->flags & RAID_SYNC_PENDING, r->sync_pos, r->member_size, r->sync_speed);
    j["disks"] = name_list(r->disks);
    j["pool"] = r->pool && !(r->pool->flags & POOL_SYSTEM) ? Json(r->pool->name) : Json(nullptr);
    return j;
}

// Whether all the pool's recorded work waits in its arrays and none of it runs (arrays auto-read-only after a
// power cut).
inline bool work_held_back(const pool_entry *pool) {
    bool pending = false;
    for (raid_entry **r = pool->raids; r && *r; ++r) {
        if ((*r)->sync_action != KV_SYNC_IDLE && !((*r)->flags & RAID_SYNC_PENDING))
            return false;
        pending |= ((*r)->flags & RAID_SYNC_PENDING) != 0;
    }
    return pending;
}

inline Json pool_json(const pool_entry *p) {
    Json j;
    j["name"] = p->name;
    j["host_id"] = formatted("%08x", p->host_id);
    j["mount"] = text_or_null(field(p->mount));
    j["level"] = level_name(p->level);
    j["state"] = state_name(p->state);
    j["flags"] = flag_list(p->flags, pool_flag_names());
    j["size_bytes"] = p->size_kib * 1024;
    j["free_bytes"] = p->free_kib * 1024;
    j["data_used_bytes"] = p->data_used_kib * 1024;
    j["balance_percent"] = number_or_null(p->balance_pct);
    add_sync(j, p->sync_action, work_held_back(p), p->sync_done, p->sync_total, p->sync_speed);
    j["arrays"] = name_list(p->raids);
    j["disks"] = name_list(p->disks);
    return j;
}

// The whole picture of a volume scan: disks, every array (with its role) and the data pools; the root and
// swap arrays are the system's, not pools.
inline Json volume_json(const volume *v, bool health) {
    Json j;
    j["disks"] = Json::array();
    for (disk_entry **d = v->disks; d && *d; ++d)
        j["disks"].push_back(disk_json(*d, health));
    j["arrays"] = Json::array();
    for (raid_entry **r = v->raids; r && *r; ++r)
        j["arrays"].push_back(array_json(*r));
    j["pools"] = Json::array();
    for (pool_entry **p = v->pools; p && *p; ++p)
        if (!((*p)->flags & POOL_SYSTEM))
            j["pools"].push_back(pool_json(*p));
    return j;
}

// A size for a person: "6.0 GiB", or the exact byte count with --bytes.
inline std::string size_text(int64_t bytes, bool exact) {
    if (exact || bytes < 1024)
        return std::to_string(bytes) + (exact ? "" : " B");
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double v = double(bytes);
    int u = 0;
    // A value that rounds to 1024.0 is shown in the next unit ("1.0 GiB", not "1024.0 MiB").  Compared with
    // the half-way point rather than through std::round, which would make kvutil load the maths library at
    // every start.
    while (v * 10 >= 10239.5 && u < 6) {
        v /= 1024;
        ++u;
    }
    return formatted("%.1f %s", v, units[u]);
}

// Text for a terminal: control characters shown as '?'.
inline std::string printable(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

// One JSON document on a line; bytes that are not UTF-8 (text read from the machine) become U+FFFD.
// Returns the exit status: 1 when the output cannot be written.
inline int print_document(const Json &j, bool pretty = false) {
    std::string text = j.dump(pretty ? 1 : -1, ' ', false, Json::error_handler_t::replace);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

} // namespace kvutil
