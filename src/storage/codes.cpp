// SPDX-License-Identifier: LGPL-2.1-or-later
// The code tables of the storage records and their conversions to and from text: RAID levels, disk types and
// file system types.
#include "storage/records.hpp"

#include "kavari.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// Indexed by level code; code 2 belongs to no level.
constexpr const char *level_texts[] = {"unknown", "0", "unknown", "JBOD", "50", "5", "10", "1", "60", "6"};

struct DiskType {
    const char *text;
    const char *type_class;
};

// Indexed by disk type code - 1.
constexpr DiskType disk_types[] = {
    {"SATA SMR", "SATA SMR"}, {"SATA 5900 RPM", "SATA"}, {"SATA 7200 RPM", "SATA"}, {"SAS 7200 RPM", "SAS"},
    {"SAS 10K PRM", "SAS"},   {"SAS 15K RPM", "SAS"},    {"SATA SSD", "SATA SSD"},  {"SAS SSD", "SAS SSD"},
    {"NVMe SSD", "NVMe"},     {"NVMe Optane", "Optane"},
};

const DiskType *disk_type(unsigned int code) {
    return code >= 1 && code <= std::size(disk_types) ? &disk_types[code - 1] : nullptr;
}

struct FsType {
    const char *name;
    uint32_t code;
};

constexpr FsType fs_types[] = {
    {"ext2", KV_FS_EXT2},
    {"ext3", KV_FS_EXT3},
    {"ext4", KV_FS_EXT4},
    {"xfs", KV_FS_XFS},
    {"btrfs", KV_FS_BTRFS},
    {"swap", KV_FS_SWAP},
    {"zfs_member", KV_FS_ZFS_MEMBER},
    {"ntfs", KV_FS_NTFS},
    {"vfat", KV_FS_VFAT},
};

} // namespace

namespace kv {

unsigned int level_code(long number) noexcept {
    switch (number) {
    case 0:
        return KV_LEVEL_0;
    case 1:
        return KV_LEVEL_1;
    case 5:
        return KV_LEVEL_5;
    case 6:
        return KV_LEVEL_6;
    case 10:
        return KV_LEVEL_10;
    case 50:
        return KV_LEVEL_50;
    case 60:
        return KV_LEVEL_60;
    default:
        return KV_LEVEL_UNKNOWN;
    }
}

uint32_t fs_type_code(const char *name) noexcept {
    if (name)
        for (const FsType &t : fs_types)
            if (std::strcmp(t.name, name) == 0)
                return t.code;
    return KV_FS_NONE;
}

} // namespace kv

extern "C" {

const char *raid_type_to_str(unsigned int level) {
    return level < std::size(level_texts) ? level_texts[level] : level_texts[KV_LEVEL_UNKNOWN];
}

// Only a complete base-10 number is a level: "", "5x" and "JBOD" all give 0.
unsigned int raid_str_to_type(const char *text) {
    if (!text || !*text)
        return KV_LEVEL_UNKNOWN;
    char *end = nullptr;
    int saved = errno;
    errno = 0;
    long n = std::strtol(text, &end, 10);
    bool whole = end != text && *end == '\0' && errno != ERANGE;
    errno = saved;
    if (!whole)
        return KV_LEVEL_UNKNOWN;
    return kv::level_code(n);
}

const char *disk_type_to_str(unsigned int type) {
    const DiskType *t = disk_type(type);
    return t ? t->text : "Unknown";
}

const char *disk_type_to_class(unsigned int type) {
    const DiskType *t = disk_type(type);
    return t ? t->type_class : "unknown";
}

} // extern "C"
