// SPDX-License-Identifier: LGPL-2.1-or-later
// What disks answer: ATA IDENTIFY DEVICE, SMART READ DATA and THRESHOLDS and the summary error log (one
// 512-byte sector each: the input, cut or padded with zeros), the sense data of CHECK POWER MODE, SCSI log
// pages, the block device characteristics page and the rigid disk geometry mode page (the input as it is),
// the sense data of SMART RETURN STATUS, the attribute table, and SMART override files.
#include "disk/identify.hpp"
#include "disk/smart.hpp"
#include "fuzz.hpp"

#include <array>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::array<uint8_t, 512> sector{};
    memcpy(sector.data(), data, size < sector.size() ? size : sector.size());
    std::span<const uint8_t, 512> s(sector);

    disk_entry disk{};
    kv::apply_identify(s, disk);
    if (strnlen(disk.model, sizeof disk.model) == sizeof disk.model ||
        strnlen(disk.serial, sizeof disk.serial) == sizeof disk.serial ||
        strnlen(disk.firmware, sizeof disk.firmware) == sizeof disk.firmware)
        __builtin_trap();
    std::array<int32_t, SMART_VALUES> values{};
    kv::parse_smart_data(s, values);
    kv::parse_smart_thresholds(s, values);
    (void)kv::error_log_count(s);
    (void)kv::selftest_state(sector[363]);
    std::array<smart_attribute, SMART_ATTRIBUTES> attrs{};
    if (kv::parse_smart_attributes(s, sector.data(), attrs) > attrs.size())
        __builtin_trap();

    std::span<const uint8_t> raw(data, size);
    (void)kv::standby_from_sense(raw);
    (void)kv::rotation_rate_from_mode_page(raw);
    (void)kv::rotation_rate_from_characteristics_page(raw);
    (void)kv::health_from_sense(raw);
    int code = size > 0 ? data[0] : 0;
    int nbytes = size > 1 ? data[1] % 10 : 0;
    (void)kv::log_param_value(raw, code, nbytes);
    kv::apply_smart_override(kvfuzz::text(data, size), values);
    return 0;
}
