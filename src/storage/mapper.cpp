// SPDX-License-Identifier: LGPL-2.1-or-later
// Device-mapper devices stacked on a disk's partitions or on an array: which kind they are (dm-crypt or LVM)
// is told by the prefix the kernel shows in their UUID.
#include "storage/discovery.hpp"

#include "kavari.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <syslog.h>

namespace kv {

int note_dm_holder(const char *dm, disk_entry *disk, raid_entry *array) noexcept {
    if (!dm || !disk)
        return EINVAL;
    char path[128];
    int len = std::snprintf(path, sizeof path, "/sys/block/%s/%s/%s", dm, "dm", "uuid");
    std::optional<std::string> uuid;
    if (len > 0 && static_cast<size_t>(len) < sizeof path)
        uuid = read_sysfs_word(path);
    if (!uuid || uuid->empty()) {
        syslog(LOG_INFO, "ERROR: %s UUID not found\n", dm);
        return EINVAL;
    }
    if (uuid->starts_with("CRYPT")) {
        disk->flags |= DISK_CRYPT;
        if (array)
            array->flags |= RAID_CRYPT;
    } else if (uuid->starts_with("LVM")) {
        disk->flags |= DISK_LVM;
        if (array)
            array->flags |= RAID_LVM;
    }
    return 0;
}

} // namespace kv
