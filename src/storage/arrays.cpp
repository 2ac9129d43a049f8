// SPDX-License-Identifier: LGPL-2.1-or-later
// md arrays: reading a running array from sysfs, an array that is not running from one member's superblock
// (`mdadm --examine`), and resync progress from /proc/mdstat.
#include "storage/discovery.hpp"

#include "common/files.hpp"
#include "common/strings.hpp"
#include "storage/records.hpp"

#include "kavari.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

namespace {

// At most this much of one line of tool or procfs text is looked at.
constexpr size_t max_line = 255;

// Calls fn with each line of the text (without its newline) as a NUL-terminated string, cut to max_line
// characters.  fn returns false to stop.
template <typename Fn>
void for_each_line(std::string_view text, Fn fn) {
    char line[max_line + 1];
    // Empty lines inside the text reach fn as "", but a text that ends in a newline gives no extra
    // empty line after it.
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view l = text.substr(0, end);
        size_t n = l.size() < max_line ? l.size() : max_line;
        std::memcpy(line, l.data(), n);
        line[n] = '\0';
        // line lives in one buffer that the next round overwrites, so fn must copy what it wants
        // to keep; the second argument is the same line uncut.
        if (!fn(line, l))
            return;
        // npos + 1 wraps to 0, so without this break a last line lacking its newline would be
        // handed out endlessly.
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

// Cuts to the size of the array and always terminates; N is deduced, so dst has to be a real array
// and not a pointer. Source and destination must not overlap.
template <size_t N>
void copy_text(char (&dst)[N], std::string_view src) {
    size_t n = src.size() < N - 1 ? src.size() : N - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

bool uuid_zero(const uint16_t *uuid) {
    for (int i = 0; i < 8; ++i)
        if (uuid[i])
            return false;
    return true;
}

// A file that is missing or unreadable counts as 0, so callers cannot tell it from a true 0.
int64_t sysfs_number(const std::string &path) {
    return read_int64(path).value_or(0);
}

// The md level number of `mdadm --examine` ("raid5" -> 5) as a level code; 0 for levels it does not name.
unsigned int examine_level(int number) {
    switch (number) {
    case 0:
    case 1:
    case 5:
    case 6:
    case 10:
        return level_code(number);
    default:
        return 0;
    }
}

// Marks a root or swap array whose members are small enough to be the system partitions.
void mark_system(raid_entry *array) {
    // Needs name and member_size filled in beforehand; both readers call it only after that. The
    // flag is only ever added here.
    if ((std::strcmp(array->name, "0") == 0 || std::strcmp(array->name, "1") == 0) &&
        array->member_size <= system_member_max_sectors)
        array->flags |= RAID_SYSTEM;
}

// An array's lowest member disk type; 0 means none was seen yet.
void lower_disk_type(raid_entry *array, const disk_entry *disk) {
    if (array->disk_type == 0 || disk->type < array->disk_type)
        array->disk_type = disk->type;
}

// Compares entries by address, not by UUID or device number; the list ends at a null pointer and
// may be absent altogether.
bool has_raid(const disk_entry *disk, const raid_entry *array) {
    if (disk->raids)
        for (size_t i = 0; disk->raids[i]; ++i)
            if (disk->raids[i] == array)
                return true;
    return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Codes and labels

void parse_uuid(std::string_view text, uint16_t uuid[8]) noexcept {
    char buf[64];
    copy_text(buf, text);
    // Starts from zeros so that groups the text does not supply come out as 0; the caller's array
    // is overwritten even when nothing could be read.
    uint16_t u[8] = {};
    // Four hex digits make one word: "12345678-9abc-..." gives 0x1234, 0x5678, 0x9abc and so on.
    std::sscanf(buf, "%4hx%4hx-%4hx-%4hx-%4hx-%4hx%4hx%4hx", &u[0], &u[1], &u[2], &u[3], &u[4], &u[5], &u[6],
                &u[7]);
    std::memcpy(uuid, u, sizeof u);
}

bool parse_md_label(std::string_view label, uint32_t *host_id, char name[48]) noexcept {
    char buf[128];
    copy_text(buf, label);
    unsigned int id = 0;
    char n[48];
    // "1a2b:data" gives host id 0x1a2b and name "data". Both parts must convert before the outputs
    // are written, and the name ends at the first blank or after 47 characters.
    if (std::sscanf(buf, "%x:%47s", &id, n) != 2)
        return false;
    *host_id = id;
    std::memcpy(name, n, sizeof n);
    return true;
}

// Reads hex digits up to the first other character, so "1a2b:data" gives 0x1a2b and a label
// without leading hex digits gives 0. Beyond eight digits only the last eight count: "123456789"
// gives 0x23456789.
uint32_t label_host_id(std::string_view label) noexcept {
    uint64_t v = 0;
    for (char c : label) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0)
            break;
        v = v * 16 + static_cast<uint64_t>(d);
    }
    return static_cast<uint32_t>(v);
}

unsigned int md_level_code(std::string_view level) noexcept {
    if (level == "raid0")
        return KV_LEVEL_0;
    if (level == "raid1")
        return KV_LEVEL_1;
    if (level == "raid5")
        return KV_LEVEL_5;
    if (level == "raid6")
        return KV_LEVEL_6;
    if (level == "raid10")
        return KV_LEVEL_10;
    return KV_LEVEL_UNKNOWN;
}

unsigned int sync_action_code(std::string_view action) noexcept {
    // The position in this table is the code, and it is compared with the KV_SYNC_ constants
    // elsewhere, so the order must stay in step with them. "idle" has to remain first because
    // callers take any nonzero code as activity.
    static constexpr std::string_view actions[] = {"idle",   "frozen",  "check",  "repair",
                                                   "resync", "recover", "reshape"};
    for (unsigned int i = 0; i < std::size(actions); ++i)
        if (action == actions[i])
            return i;
    return static_cast<unsigned int>(-1);
}

uint32_t md_array_state(unsigned int level, int raid_disks, int64_t degraded) noexcept {
    if (degraded > 0) {
        // RAID 5 survives one missing member and RAID 6 two: with degraded at 2, the first is
        // failed and the second only degraded. Other levels are reported as degraded whatever the
        // count.
        if ((level == KV_LEVEL_5 && degraded > 1) || (level == KV_LEVEL_6 && degraded > 2))
            return KV_STATE_FAILED;
        return KV_STATE_DEGRADED;
    }
    return level == KV_LEVEL_0 || raid_disks == 1 ? KV_STATE_NOREDUND : KV_STATE_HEALTHY;
}

// The kernel lists a member's flags separated by commas, in its own order: "in_sync,write_mostly" for the
// rotating members of the root array, "write_mostly,spare" for such a member being rebuilt.  Faulty, in sync
// and spare exclude each other, wherever they stand in the list.
int32_t md_member_state(std::string_view state, unsigned int sync_action) noexcept {
    bool faulty = false, in_sync = false, spare = false;
    while (!state.empty()) {
        // Flags are compared whole, one per round; the last one has no comma after it, and taking
        // it empties the text, which ends the loop.
        size_t comma = state.find(',');
        std::string_view flag = state.substr(0, comma);
        faulty |= flag == "faulty";
        in_sync |= flag == "in_sync";
        spare |= flag == "spare";
        state.remove_prefix(comma == std::string_view::npos ? state.size() : comma + 1);
    }
    if (faulty)
        return 3;
    if (in_sync)
        return 1;
    // A spare counts as rebuilding only while the array resyncs or recovers: "write_mostly,spare"
    // gives 2 during a recovery, but 0 in an idle array, where the disk is just waiting.
    if (spare && (sync_action == KV_SYNC_RESYNC || sync_action == KV_SYNC_RECOVER))
        return 2;
    return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// /proc/mdstat

MdstatProgress parse_mdstat_progress(std::string_view mdstat, std::string_view dev_name) noexcept {
    MdstatProgress p;
    bool mine = false;
    for_each_line(mdstat, [&](const char *line, std::string_view) {
        // Only a line with text in its first column opens a section; indented and blank lines
        // belong to the section before them.
        if (line[0] != '\0' && !is_space(line[0])) {
            // A section starts: "md127 : active raid5 ..."
            std::string_view l(line);
            size_t end = 0;
            while (end < l.size() && !is_space(l[end]))
                ++end;
            // The whole first word has to match, so that "md1" does not pick up the section of
            // "md127".
            mine = l.substr(0, end) == dev_name;
            return true;
        }
        if (!mine)
            return true;
        char action[9] = {};
        unsigned long long done = 0, total = 0;
        int speed = 0;
        // Matches a line such as "[==>...] recovery = 12.6% (37043392/292945152) finish=127.5min
        // speed=33440K/sec". The starred conversions are skipped and not counted, which leaves
        // four: action, done, total and speed.
        if (std::sscanf(line, " [%*[=>.]] %8s = %*f%% (%llu/%llu) %*s speed=%d", action, &done, &total,
                        &speed) == 4) {
            p.found = p.full = true;
            std::memcpy(p.action, action, sizeof action);
            p.done_kib = done;
            p.total_kib = total;
            p.speed = speed;
            return false;
        }
        // A sync that is waiting shows no bar, only "resync=DELAYED" or the like. The word lands
        // in action and full stays unset, so apply_mdstat_progress reports no speed or position.
        if (std::sscanf(line, " resync=%8s", action) == 1) {
            p.found = true;
            std::memcpy(p.action, action, sizeof action);
            return false;
        }
        return true;
    });
    return p;
}

namespace {

// A figure computed in double into an integer field: the field's largest value for a figure beyond it (no
// array reports such progress, but the text may say anything), 0 for a negative or not-a-number one.
template <typename T>
T clamp_figure(double v) noexcept {
    constexpr double limit = static_cast<double>(std::numeric_limits<T>::max());
    if (!(v > 0))
        return 0;
    if (v >= limit)
        return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

} // namespace

void apply_mdstat_progress(const MdstatProgress &p, int64_t component_kib, raid_entry *array) noexcept {
    if (!p.full) {
        array->sync_speed = 0;
        array->sync_pos = 0;
        return;
    }
    double done = static_cast<double>(p.done_kib) * 2;
    double speed = p.speed;
    // A RAID 10 array counts its progress over all members' worth of blocks; scale it to one member.
    if (array->level == KV_LEVEL_10 && component_kib != 0) {
        double r = static_cast<double>(p.total_kib) / static_cast<double>(component_kib);
        if (r != 0) {
            done /= r;
            speed /= r;
        }
    }
    array->sync_speed = clamp_figure<int32_t>(speed);
    array->sync_pos = clamp_figure<int64_t>(done);
}

namespace {
thread_local MdstatMemo *current_mdstat = nullptr;
} // namespace

MdstatMemo::MdstatMemo() noexcept : outer_(current_mdstat) {
    current_mdstat = this;
}

MdstatMemo::~MdstatMemo() {
    current_mdstat = outer_;
}

std::optional<std::string> MdstatMemo::text() {
    MdstatMemo *memo = current_mdstat;
    if (!memo)
        return read_text("/proc/mdstat");
    if (!memo->text_)
        memo->text_ = read_text("/proc/mdstat");
    return memo->text_;
}

void read_mdstat_progress(raid_entry *array) noexcept {
    if (!array)
        return;
    MdstatProgress p;
    try {
        if (auto text = MdstatMemo::text())
            p = parse_mdstat_progress(*text, array->dev_name);
    } catch (const std::bad_alloc &) {
        note_read_fault(ENOMEM);
    }
    int64_t component = sysfs_number(std::string("/sys/block/") + array->dev_name + "/md/component_size");
    apply_mdstat_progress(p, component, array);
}

// ---------------------------------------------------------------------------------------------------------------
// mdadm --examine

void parse_mdadm_examine(std::string_view text, const char *partition, raid_entry *array) noexcept {
    for_each_line(text, [&](const char *line, std::string_view) {
        int n = 0;
        unsigned int id = 0;
        char name[64];
        uint16_t u[8];
        long long size = 0;
        if (std::sscanf(line, " Raid Devices : %d", &n) == 1) {
            array->raid_disks = n;
        } else if (std::sscanf(line, " Raid Level : raid%d", &n) == 1) {
            if (unsigned int code = examine_level(n))
                array->level = code;
        } else if (std::sscanf(line, " Name : %x:%63s", &id, name) == 2) {
            array->host_id = id;
            copy_text(array->name, name);
            copy_text(array->dev_name, partition ? partition : "");
        } else if (std::sscanf(line, " Array UUID : %4hx%4hx:%4hx%4hx:%4hx%4hx:%4hx%4hx", &u[0], &u[1], &u[2],
                               &u[3], &u[4], &u[5], &u[6], &u[7]) == 8) {
            std::memcpy(array->uuid, u, sizeof u);
        } else if (std::sscanf(line, " Array Size : %lld", &size) == 1) {
            // KiB into sectors; a figure no array can have (negative, or more sectors than a size can count)
            // is no size.
            if (size >= 0 && size <= INT64_MAX / 2)
                array->size = size * 2;
        }
        return true;
    });
}

raid_entry *examine_md_member(const char *partition, disk_entry *disk) noexcept {
    if (!partition || !disk || !disk->vol)
        return nullptr;
    char dev[96];
    int len = std::snprintf(dev, sizeof dev, "/dev/%s", partition);
    if (len < 0 || static_cast<size_t>(len) >= sizeof dev)
        return nullptr;
    // A member's superblock report is a few dozen lines; 16 KiB holds it many times over.
    std::string out;
    try {
        out.assign(16384, '\0');
    } catch (...) {
        note_read_fault(ENOMEM);
        return nullptr;
    }
    int status = exec_cmd("/sbin/mdadm", nullptr, out.data(), out.size(), nullptr, 0, "--examine", dev,
                          static_cast<char *>(nullptr));
    // Not started (no pipe, no process): the member could not be read.  A missing mdadm (100) leaves the
    // partition without an array.
    if (status < 0)
        note_read_fault(errno);
    if (status < 0 || status == KV_RUN_NOT_STARTABLE)
        return nullptr;
    out.resize(std::strlen(out.c_str()));

    raid_entry fresh{};
    fresh.state = KV_STATE_INACTIVE;
    fresh.vol = disk->vol;
    parse_mdadm_examine(out, partition, &fresh);
    // The partition lies beside its disk: /sys/block/sda/sda3/size.
    fresh.member_size = sysfs_number(std::string("/sys/block/") + disk->name + "/" + partition + "/size");
    mark_system(&fresh);

    volume *vol = disk->vol;
    raid_entry *array = uuid_zero(fresh.uuid) ? nullptr : find_raid_entry(vol->raids, 0, fresh.uuid);
    if (!array || array->state != KV_STATE_INACTIVE) {
        // Not known yet, or known as a running array that this member is no longer part of.
        array = add_raid_entry(&vol->raids);
        *array = fresh;
    }
    lower_disk_type(array, disk);
    if (!has_raid(disk, array))
        list_append(&disk->raids, array);
    add_disk_entry(disk, &array->disks);
    return array;
}

// ---------------------------------------------------------------------------------------------------------------
// Running arrays

namespace {

// Work md has recorded in the superblocks but not started: an array assembled after a power cut comes up
// auto-read-only ("read-auto") and starts its reshape or resync only on the first write, and until then its
// sync_action says "idle".  reshape_position is "none" unless a reshape is under way; resync_start is "none"
// (a very large number on old kernels) when the array is in sync, else the sector where the resync starts.
// The pending work is named as the action it will be, so that nothing takes the array for idle.
// A rebuild md has recorded but not started: a member in its slot, not in sync, whose recovery_start tells
// how far it was rebuilt (the smallest such); or, on an auto-read-only degraded array, a spare that md takes
// on as soon as the array is written. The sectors rebuilt, or nothing.
template <typename Sector>
std::optional<int64_t> pending_rebuild(const std::string &dir, const Sector &sector) noexcept {
    std::optional<int64_t> rebuilt;
    bool spare = false;
    Dir d{::opendir((dir + "/md").c_str())};
    if (!d)
        return std::nullopt;
    while (dirent *e = ::readdir(d.get())) {
        if (std::strncmp(e->d_name, "dev-", 4) != 0)
            continue;
        const std::string member = dir + "/md/" + e->d_name;
        const std::string state = read_sysfs_word(member + "/state").value_or("");
        if (state.find("faulty") != std::string::npos || state.find("in_sync") != std::string::npos)
            continue;
        if (sector(read_sysfs_word(member + "/slot"))) {
            if (std::optional<int64_t> at = sector(read_sysfs_word(member + "/recovery_start")))
                rebuilt = rebuilt ? std::min(*rebuilt, *at) : *at;
        } else if (state.find("spare") != std::string::npos) {
            spare = true;
        }
    }
    if (rebuilt)
        return rebuilt;
    if (spare && sysfs_number(dir + "/md/degraded") > 0 &&
        read_sysfs_word(dir + "/md/array_state").value_or("") == "read-auto")
        return 0;
    return std::nullopt;
}

void read_pending_work(const std::string &dir, raid_entry *array) noexcept {
    if (array->level == KV_LEVEL_0 || array->state == KV_STATE_INACTIVE)
        return;
    auto sector = [](const std::optional<std::string> &word) -> std::optional<int64_t> {
        if (!word || word->empty() || *word == "none")
            return std::nullopt;
        char *end = nullptr;
        errno = 0;
        unsigned long long n = std::strtoull(word->c_str(), &end, 10);
        if (errno || *end || n >= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return static_cast<int64_t>(n);
    };
    if (sector(read_sysfs_word(dir + "/md/reshape_position"))) {
        array->sync_action = KV_SYNC_RESHAPE;
        array->flags |= RAID_SYNC_PENDING;
    } else if (std::optional<int64_t> start = sector(read_sysfs_word(dir + "/md/resync_start"))) {
        array->sync_action = KV_SYNC_RESYNC;
        array->flags |= RAID_SYNC_PENDING;
        array->sync_pos = array->member_size > 0 && *start > array->member_size ? array->member_size : *start;
    } else if (std::optional<int64_t> rebuilt = pending_rebuild(dir, sector)) {
        array->sync_action = KV_SYNC_RECOVER;
        array->flags |= RAID_SYNC_PENDING;
        array->sync_pos = *rebuilt;
    }
    array->sync_speed = 0;
}

} // namespace

raid_entry *read_md_array(const char *md, disk_entry *disk, int number, blkid_cache cache) noexcept {
    if (!md || !disk || !disk->vol)
        return nullptr;
    volume *vol = disk->vol;
    const std::string dir = std::string("/sys/block/") + md;
    int64_t devno = read_dev_number(dir + "/dev");
    uint64_t dev = devno > 0 ? static_cast<uint64_t>(devno) : 0;
    static constexpr uint16_t no_uuid[8] = {};

    raid_entry *array = find_raid_entry(vol->raids, dev, no_uuid);
    if (!array)
        array = add_raid_entry(&vol->raids);
    if (!find_raid_entry(disk->raids, dev, no_uuid) && !has_raid(disk, array))
        list_append(&disk->raids, array);

    copy_text(array->dev_name, md);
    array->vol = vol;
    array->dev = dev;
    array->flags |= RAID_ACTIVE;
    array->size = sysfs_number(dir + "/size");
    if (array->size < 0)
        return nullptr;

    if (auto level = read_sysfs_word(dir + "/md/level"))
        array->level = md_level_code(*level);
    array->raid_disks = static_cast<int32_t>(sysfs_number(dir + "/md/raid_disks"));
    array->state = md_array_state(array->level, array->raid_disks, sysfs_number(dir + "/md/degraded"));
    if (auto st = read_sysfs_word(dir + "/md/array_state"); st && *st == "inactive")
        array->state = KV_STATE_INACTIVE;
    if (auto bitmap = read_sysfs_word(dir + "/md/bitmap/location"); bitmap && *bitmap != "none")
        array->flags |= RAID_BITMAP;

    // The first member tells the member size, the array UUID and the md name.
    bool named = false;
    Dir slaves{::opendir((dir + "/slaves").c_str())};
    if (!slaves)
        note_read_fault(errno);
    if (Dir d = std::move(slaves)) {
        while (dirent *e = ::readdir(d.get())) {
            if (e->d_name[0] == '.')
                continue;
            int64_t size = sysfs_number(dir + "/slaves/" + e->d_name + "/size");
            if (size < 0)
                continue;
            array->member_size = size;
            if (auto uuid = blkid_tag(cache, "UUID", e->d_name)) {
                uint16_t *u = array->uuid;
                std::sscanf(uuid->c_str(), "%04hx%04hx-%04hx-%04hx-%04hx-%04hx%04hx%04hx", &u[0], &u[1],
                            &u[2], &u[3], &u[4], &u[5], &u[6], &u[7]);
            }
            if (auto label = blkid_tag(cache, "LABEL", e->d_name))
                named = parse_md_label(*label, &array->host_id, array->name);
            break;
        }
    }
    if (!named)
        copy_text(array->name, md);
    mark_system(array);

    unsigned int action = 0;
    if (auto word = read_sysfs_word(dir + "/md/sync_action")) {
        unsigned int code = sync_action_code(*word);
        action = code == static_cast<unsigned int>(-1) ? array->sync_action : code;
    }
    array->sync_action = action;
    array->flags &= ~RAID_SYNC_PENDING;
    if (action)
        read_mdstat_progress(array);
    else
        read_pending_work(dir, array);

    // A member disk's host stands in only when the md name carries none: an exported array's name says
    // 00000000 itself, and its disks' root array members still carry the exporting machine's host.
    if (!named && array->host_id == 0 && disk->host_id != 0)
        array->host_id = disk->host_id;

    char member[160];
    int len = number > 0 ? std::snprintf(member, sizeof member, "/sys/block/%s/%s/dev-%s%d/%s", md, "md",
                                         disk->name, number, "state")
                         : std::snprintf(member, sizeof member, "/sys/block/%s/%s/dev-%s/%s", md, "md",
                                         disk->name, "state");
    if (len > 0 && static_cast<size_t>(len) < sizeof member)
        if (auto st = read_sysfs_word(member)) {
            int32_t ms = md_member_state(*st, array->sync_action);
            if (ms > disk->member_state)
                disk->member_state = ms;
        }

    lower_disk_type(array, disk);
    add_disk_entry(disk, &array->disks);
    return array;
}

} // namespace kv
