// SPDX-License-Identifier: LGPL-2.1-or-later
// Creating, finding, describing and freeing the storage records, and growing the lists that hold them.
#include "storage/records.hpp"

#include "kavari.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr uint64_t unknown_dev = UINT64_MAX;

// An all-zero UUID is one that was never read.
bool uuid_known(const uint16_t *uuid) {
    if (!uuid)
        return false;
    for (int i = 0; i < 8; ++i)
        if (uuid[i])
            return true;
    return false;
}

bool uuid_equal(const uint16_t *a, const uint16_t *b) {
    return std::memcmp(a, b, 8 * sizeof(uint16_t)) == 0;
}

// calloc, or the end of the process: the callers of the record constructors cannot handle a missing record.
template <typename T>
T *new_record() {
    T *r = static_cast<T *>(std::calloc(1, sizeof(T)));
    if (!r)
        kv::end_without_memory(kv::record_kind<T>(), false);
    return r;
}

void free_disk(disk_entry *d) {
    std::free(d->raids);
    std::free(d->pools);
    std::free(d);
}

void free_pool(pool_entry *p) {
    std::free(p->raids);
    std::free(p->disks);
    std::free(p->chassis);
    std::free(p);
}

// The text of a fixed-size record field, terminated even if the field was filled to its last byte.
template <size_t N>
void copy_field(char (&dst)[N], const char (&src)[N]) {
    size_t len = strnlen(src, N - 1);
    std::memcpy(dst, src, len);
    dst[len] = '\0';
}

} // namespace

namespace kv {

void end_without_memory(const char *what, bool list) noexcept {
    if (list)
        syslog(LOG_ERR, "ERROR: no memory to grow the %s list", what);
    else
        syslog(LOG_ERR, "ERROR: no memory for a new %s entry", what);
    // Exit handlers and static destructors would run while other threads still use the library.
    _exit(12);
}

disk_entry *new_disk_entry() noexcept {
    disk_entry *d = new_record<disk_entry>();
    d->dev = unknown_dev;
    for (int32_t &v : d->smart)
        v = -1;
    return d;
}

pool_entry *add_pool_entry(volume *vol) noexcept {
    pool_entry *p = new_record<pool_entry>();
    p->balance_pct = -1;
    p->vol = vol;
    list_append(&vol->pools, p);
    return p;
}

namespace {

// The first entry with the device number or the UUID; an unknown number (0) or UUID (all zero) matches
// nothing.
template <typename Entry>
Entry *find_entry(Entry *const *list, uint64_t dev, const uint16_t *uuid) noexcept {
    bool by_uuid = uuid_known(uuid);
    if (list)
        for (size_t i = 0; list[i]; ++i)
            if ((dev != 0 && list[i]->dev == dev) || (by_uuid && uuid_equal(list[i]->uuid, uuid)))
                return list[i];
    return nullptr;
}

} // namespace

pool_entry *find_pool_entry(pool_entry *const *list, uint64_t dev, const uint16_t *uuid) noexcept {
    return find_entry(list, dev, uuid);
}

raid_entry *find_raid_entry(raid_entry *const *list, uint64_t dev, const uint16_t *uuid) noexcept {
    return find_entry(list, dev, uuid);
}

chassis_entry *get_chassis_entry(chassis_entry ***list, int32_t chassis) noexcept {
    if (*list)
        for (size_t i = 0; (*list)[i]; ++i)
            if ((*list)[i]->chassis == chassis)
                return (*list)[i];
    auto *group = static_cast<chassis_entry *>(std::calloc(1, sizeof(chassis_entry)));
    if (!group) {
        errno = ENOMEM;
        return nullptr;
    }
    group->chassis = chassis;
    if (list_append(list, group) < 0) {
        std::free(group);
        return nullptr;
    }
    return group;
}

int add_chassis_to_pool(pool_entry *pool, chassis_entry *group) noexcept {
    if (pool->chassis)
        for (size_t i = 0; pool->chassis[i]; ++i)
            if (pool->chassis[i]->chassis == group->chassis)
                return 0;
    return list_append(&pool->chassis, group) < 0 ? -1 : 0;
}

void drop_last_disk(volume *vol) noexcept {
    size_t n = list_count(vol->disks);
    if (n == 0)
        return;
    disk_entry *d = vol->disks[n - 1];
    vol->disks[n - 1] = nullptr;
    // Nothing may keep pointing at the freed entry.
    if (d->group)
        list_remove(d->group->disks, d);
    if (d->raids)
        for (size_t i = 0; d->raids[i]; ++i)
            list_remove(d->raids[i]->disks, d);
    if (d->pools)
        for (size_t i = 0; d->pools[i]; ++i)
            list_remove(d->pools[i]->disks, d);
    free_disk(d);
}

} // namespace kv

extern "C" {

int grow_raid_list(raid_entry ***list) {
    if (!list) {
        errno = EINVAL;
        return -1;
    }
    return kv::grow_list(list);
}

int grow_pool_list(pool_entry ***list) {
    if (!list) {
        errno = EINVAL;
        return -1;
    }
    return kv::grow_list(list);
}

raid_entry *add_raid_entry(raid_entry ***list) {
    if (!list) {
        errno = EINVAL;
        return nullptr;
    }
    raid_entry *r = new_record<raid_entry>();
    kv::list_append(list, r);
    return r;
}

// An unknown device number (all ones) identifies no disk, so such an entry is always appended: discovery
// appends each new entry before it has read the device number.  When the list already holds the disk, the
// list is left unchanged and the index of the entry already there is returned.
int add_disk_entry(disk_entry *disk, disk_entry ***list) {
    if (!disk || !list) {
        errno = EINVAL;
        return -1;
    }
    if (disk->dev != unknown_dev && *list)
        for (size_t i = 0; (*list)[i]; ++i)
            if ((*list)[i]->dev == disk->dev)
                return static_cast<int>(i);
    return kv::list_append(list, disk);
}

disk_entry *find_disk_by_dev(disk_entry **list, const char *name) {
    if (!list || !name)
        return nullptr;
    for (size_t i = 0; list[i]; ++i)
        if (std::strncmp(list[i]->name, name, sizeof list[i]->name) == 0)
            return list[i];
    return nullptr;
}

// A disk is free for a new pool unless it is a global hot spare or already serves a data pool; the root and
// swap pools sit on every disk and do not count.
int disk_is_available(const disk_entry *disk) {
    if (!disk || (disk->flags & DISK_GLOBAL_SPARE))
        return 0;
    if (disk->pools)
        for (size_t i = 0; disk->pools[i]; ++i)
            if (!(disk->pools[i]->flags & POOL_SYSTEM))
                return 0;
    return 1;
}

// One buffer per thread, so that two threads describing disks at once cannot tear each other's text; within
// a thread the next call overwrites it.
const char *full_diskname(const disk_entry *disk) {
    static thread_local char text[64];
    if (!disk) {
        text[0] = '\0';
        return text;
    }
    char name[sizeof disk->name];
    char model[sizeof disk->model];
    copy_field(name, disk->name);
    copy_field(model, disk->model);
    // A description longer than the buffer is cut short; it only goes into log lines.
    int n = snprintf(text, sizeof text, "%d:%d (%s,%s,%lldGB)", disk->chassis, disk->slot, name, model,
                     static_cast<long long>(disk->sectors >> 21));
    if (n < 0)
        text[0] = '\0';
    return text;
}

void free_raid_list(raid_entry **list) {
    if (!list)
        return;
    for (size_t i = 0; list[i]; ++i) {
        std::free(list[i]->disks);
        std::free(list[i]);
    }
    std::free(list);
}

void free_disk_list(disk_entry **list) {
    if (!list)
        return;
    for (size_t i = 0; list[i]; ++i)
        free_disk(list[i]);
    std::free(list);
}

void free_volume(volume *vol) {
    if (!vol)
        return;
    if (vol->chassis) {
        for (size_t i = 0; vol->chassis[i]; ++i) {
            std::free(vol->chassis[i]->disks);
            std::free(vol->chassis[i]);
        }
        std::free(vol->chassis);
    }
    if (vol->pools) {
        for (size_t i = 0; vol->pools[i]; ++i)
            free_pool(vol->pools[i]);
        std::free(vol->pools);
    }
    free_raid_list(vol->raids);
    free_disk_list(vol->disks);
    std::free(vol);
}

} // extern "C"
