// SPDX-License-Identifier: LGPL-2.1-or-later
// Names and paths of disks: /dev/disk/internal link names ("CHASSIS:SLOT:MODEL:SERIAL:FIRMWARE:RPM") and the
// number readers used on sysfs device paths.
#include "disk/location.hpp"
#include "fuzz.hpp"
#include "storage/discovery.hpp"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view in = kvfuzz::text(data, size);
    disk_entry disk{};
    kv::parse_internal_link(in, &disk);
    if (strnlen(disk.model, sizeof disk.model) == sizeof disk.model ||
        strnlen(disk.serial, sizeof disk.serial) == sizeof disk.serial ||
        strnlen(disk.firmware, sizeof disk.firmware) == sizeof disk.firmware)
        __builtin_trap();
    (void)kv::device_basename(in);
    (void)kv::leading_number(in);
    auto [word, path] = kvfuzz::first_line(in);
    (void)kv::number_after(path, word);
    return 0;
}
