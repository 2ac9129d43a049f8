// SPDX-License-Identifier: LGPL-2.1-or-later
// The storage records (volume, chassis, disk, array and pool entries): the library's one way to grow the
// NULL-ended pointer lists that hold them, and the internal operations that create, find and drop entries.
#pragma once

#include "kavari.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

namespace kv {

// Number of elements before the terminating NULL; 0 for a NULL list.
template <typename T>
size_t list_count(T *const *list) noexcept {
    size_t n = 0;
    if (list)
        while (list[n])
            ++n;
    return n;
}

// Lists of disks, arrays and pools: without them the caller cannot go on, so failing to grow one ends the
// process.
template <typename T>
inline constexpr bool is_storage_record_v =
    std::is_same_v<T, disk_entry> || std::is_same_v<T, raid_entry> || std::is_same_v<T, pool_entry>;

// "disk", "raid" or "pool", for the log line written before the process ends.
template <typename T>
constexpr const char *record_kind() noexcept {
    static_assert(is_storage_record_v<T>, "only lists of disks, arrays and pools end the process");
    if constexpr (std::is_same_v<T, disk_entry>)
        return "disk";
    else if constexpr (std::is_same_v<T, raid_entry>)
        return "raid";
    else
        return "pool";
}

// Logs at LOG_ERR that no memory was left for a list or record of the given kind and ends the process with
// exit status 12 (ENOMEM) at once, without running exit handlers.
[[noreturn]] void end_without_memory(const char *what, bool list) noexcept;

// The one way lists grow.  Makes room for one more element: the array is reallocated to the current count
// plus two slots, both new slots are set to NULL, and the index of the free slot (the old count) is returned
// for the caller to store the new element in.  When the memory cannot be had, a list of disks, arrays or
// pools is freed and the process ends with exit status 12; any other list is left as it was and -1 is
// returned with errno ENOMEM.
//
// Only the pointer array is freed before the end: most lists merely refer to records that the volume owns,
// and a list cannot tell which kind it is, so freeing its elements could free records still listed
// elsewhere.  The freed array leaves room for the log line.
template <typename T>
int grow_list(T ***list) noexcept {
    size_t n = list_count(*list);
    void *p = std::realloc(*list, (n + 2) * sizeof(T *));
    if (!p) {
        if constexpr (is_storage_record_v<T>) {
            std::free(*list);
            *list = nullptr;
            end_without_memory(record_kind<T>(), true);
        }
        errno = ENOMEM;
        return -1;
    }
    *list = static_cast<T **>(p);
    (*list)[n] = nullptr;
    (*list)[n + 1] = nullptr;
    return static_cast<int>(n);
}

// Appends an element; its index, or -1 with errno ENOMEM (only for lists that do not end the process).
template <typename T>
int list_append(T ***list, T *item) noexcept {
    int i = grow_list(list);
    if (i >= 0)
        (*list)[i] = item;
    return i;
}

// Removes every occurrence of the element, keeping the order of the others; the array keeps its size.
template <typename T>
void list_remove(T **list, const T *item) noexcept {
    if (!list)
        return;
    size_t out = 0;
    for (size_t i = 0; list[i]; ++i)
        if (list[i] != item)
            list[out++] = list[i];
    list[out] = nullptr;
}

// A disk entry with every field zero except dev (all ones, unknown) and the SMART values (all -1).  Ends the
// process (status 12) when no memory is left, so the result is never NULL.
disk_entry *new_disk_entry() noexcept;

// Appends a new pool entry to the volume's pool list: zero-filled except balance_pct (-1) and vol (the
// volume).  Ends the process (status 12) when no memory is left, so the result is never NULL.
pool_entry *add_pool_entry(volume *vol) noexcept;

// The first pool whose dev equals the device number or whose uuid equals the 16 bytes.  Device number 0 and
// an all-zero (or NULL) UUID stand for "unknown" and match nothing.
pool_entry *find_pool_entry(pool_entry *const *list, uint64_t dev, const uint16_t *uuid) noexcept;

// The first array whose dev equals the (non-zero) device number or whose uuid equals the 16 bytes; an
// all-zero (or NULL) UUID matches nothing.
raid_entry *find_raid_entry(raid_entry *const *list, uint64_t dev, const uint16_t *uuid) noexcept;

// The group with the chassis number, or a new zero-filled group with that number appended to the list (its
// vol is left to the caller).  NULL with errno ENOMEM when no memory is left; the list is then unchanged.
chassis_entry *get_chassis_entry(chassis_entry ***list, int32_t chassis) noexcept;

// Appends the group to the pool's chassis list unless a group with the same chassis number is there already.
// 0, or -1 with errno ENOMEM (the list is then unchanged).
int add_chassis_to_pool(pool_entry *pool, chassis_entry *group) noexcept;

// Takes the last disk off the volume's disk list (its slot becomes the list end), removes it from the lists
// of its chassis group, arrays and pools that refer to it, and frees it with its own lists.
void drop_last_disk(volume *vol) noexcept;

// RAID level code of an md level number (0, 1, 5, 6, 10; 50 and 60 for the striped pool levels); 0 for any
// other number.
unsigned int level_code(long number) noexcept;

// File system code of a blkid or fstab type name ("btrfs" 6 ...); 0 for another name or none.
uint32_t fs_type_code(const char *name) noexcept;

} // namespace kv
