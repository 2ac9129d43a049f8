// SPDX-License-Identifier: LGPL-2.1-or-later
// Disk health: SMART attributes and thresholds, the ATA summary error log, the spin state and self-tests of
// SATA disks through ATA PASS-THROUGH (16), and the temperature, start-stop, power-on and error counter log
// pages of SAS disks, which reject ATA commands.  A file "/.smart_<disk>" substitutes values for a disk.
#include "disk/smart.hpp"
#include "disk/location.hpp"
#include "disk/sgio.hpp"

#include "common/files.hpp"
#include "kavari.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include <scsi/sg_cmds_basic.h>
#include <scsi/sg_cmds_extra.h>
#include <scsi/sg_lib.h>

namespace kv {

namespace {

constexpr int ata_timeout_seconds = 5;
constexpr int status_check_condition = 2;
constexpr size_t power_mode_sense = 64;

// How one SMART attribute lands in the summary.
struct AttributeSlot {
    uint8_t id;
    int index;
    int bits; // the low bits of the raw value that count; 8 is the first raw byte
};

constexpr AttributeSlot attribute_slots[] = {
    {5, SMART_REALLOCATED, 16},
    {196, SMART_REALLOC_EVENTS, 16},
    {10, SMART_SPIN_RETRIES, 32},
    {184, SMART_END_TO_END, 32},
    {188, SMART_TIMEOUTS, 16},
    {197, SMART_PENDING, 32},
    {198, SMART_OFFLINE_UNCORRECTABLE, 32},
    {194, SMART_TEMPERATURE, 8},
    {190, SMART_TEMPERATURE, 8},
    {4, SMART_START_STOP, 32},
    {9, SMART_POWER_ON_HOURS, 32},
    {12, SMART_POWER_CYCLES, 32},
    {193, SMART_LOAD_CYCLES, 32},
};

constexpr uint8_t airflow_temperature = 190;

const AttributeSlot *slot_of(int id) {
    for (const AttributeSlot &s : attribute_slots)
        if (s.id == id)
            return &s;
    return nullptr;
}

// The attributes whose thresholds fill indices 0 to 6, in index order.
constexpr uint8_t threshold_ids[] = {5, 196, 10, 184, 188, 197, 198};

// The attribute table of SMART READ DATA and READ THRESHOLDS: 30 entries of 12 bytes from byte 2.
constexpr size_t attribute_entries = 30;
constexpr size_t attribute_entry_size = 12;
constexpr size_t attribute_table = 2;

constexpr size_t selftest_status_byte = 363;
constexpr size_t short_poll_byte = 372;
constexpr size_t extended_poll_byte = 373;
constexpr size_t error_count_byte = 452;

int32_t clamp32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

void fill(SmartValues out) {
    std::fill(out.begin(), out.end(), -1);
}

} // namespace

AtaBlock ata_block(AtaCommand c) noexcept {
    // Byte 1: protocol (4 PIO data-in: 0x08, 3 non-data: 0x06); byte 2: 0x0e transfer from the device in
    // blocks counted in the count field, 0x20 CK_COND; 4 features; 6 count; 8, 10, 12 LBA low, mid, high; 14
    // command.
    AtaBlock b{};
    b[0] = 0x85;
    auto smart = [&b](uint8_t protocol, uint8_t feature, uint8_t count, uint8_t lba_low) {
        b[1] = protocol;
        b[2] = protocol == 0x08 ? 0x0e : 0;
        b[4] = feature;
        b[6] = count;
        b[8] = lba_low;
        b[10] = 0x4f;
        b[12] = 0xc2;
        b[14] = 0xb0;
    };
    switch (c) {
    case AtaCommand::smart_read_data:
        smart(0x08, 0xd0, 1, 0);
        break;
    case AtaCommand::smart_read_thresholds:
        smart(0x08, 0xd1, 1, 0);
        break;
    case AtaCommand::smart_read_error_log:
        smart(0x08, 0xd5, 1, 1);
        break;
    case AtaCommand::smart_short_selftest:
        smart(0x06, 0xd4, 0, 1);
        break;
    case AtaCommand::smart_extended_selftest:
        smart(0x06, 0xd4, 0, 2);
        break;
    case AtaCommand::smart_enable:
        smart(0x06, 0xd8, 0, 0);
        break;
    case AtaCommand::smart_return_status:
        smart(0x06, 0xda, 0, 0);
        b[2] = 0x20;
        break;
    case AtaCommand::check_power_mode:
    case AtaCommand::check_power_mode_legacy:
        b[1] = 0x06;
        b[2] = 0x20;
        b[14] = c == AtaCommand::check_power_mode ? 0xe5 : 0x98;
        break;
    }
    return b;
}

int SgCommands::ata(const AtaBlock &cdb, std::span<uint8_t> data, std::span<uint8_t> sense) {
    return sg_ll_ata_pt(fd_, cdb.data(), static_cast<int>(cdb.size()), ata_timeout_seconds,
                        data.empty() ? nullptr : data.data(), nullptr, static_cast<int>(data.size()),
                        sense.empty() ? nullptr : sense.data(), static_cast<int>(sense.size()), nullptr, 0,
                        nullptr, 0);
}

bool SgCommands::log_sense(int page, std::span<uint8_t> response) {
    // Page control 1: cumulative values.
    return sg_ll_log_sense(fd_, false, false, 1, page, 0, 0, response.data(),
                           static_cast<int>(response.size()), false, 0) == 0;
}

// --- Parsers
// -------------------------------------------------------------------------------------------------

int selftest_state(uint8_t status) noexcept {
    int code = status >> 4;
    if (code == 15)
        return 2;
    // Fatal error, unknown failed element, electrical, servo/seek or read element failure.
    if (code >= 3 && code <= 7)
        return 1;
    return 0;
}

void parse_smart_data(SmartSector data, SmartValues out) noexcept {
    fill(out);
    for (size_t n = 0; n < attribute_entries; ++n) {
        const uint8_t *e = data.data() + attribute_table + n * attribute_entry_size;
        const AttributeSlot *s = e[0] ? slot_of(e[0]) : nullptr;
        if (!s)
            continue;
        uint64_t raw = 0;
        for (int i = 5; i >= 0; --i)
            raw = raw << 8 | e[5 + i];
        // The airflow temperature stands in only for a disk that gives no other temperature.
        if (s->id == airflow_temperature && out[SMART_TEMPERATURE] > 0)
            continue;
        uint64_t mask = s->bits == 32 ? 0xffffffffu : (1u << s->bits) - 1;
        out[s->index] = static_cast<int32_t>(static_cast<uint32_t>(raw & mask));
    }
    out[SMART_SELFTEST_STATE] = selftest_state(data[selftest_status_byte]);
    out[SMART_SHORT_TEST_MINUTES] = data[short_poll_byte];
    out[SMART_EXTENDED_TEST_MINUTES] = data[extended_poll_byte];
}

void parse_smart_thresholds(SmartSector data, SmartValues out) noexcept {
    fill(out);
    for (size_t n = 0; n < attribute_entries; ++n) {
        const uint8_t *e = data.data() + attribute_table + n * attribute_entry_size;
        if (e[0] == 0)
            continue;
        for (size_t i = 0; i < std::size(threshold_ids); ++i)
            if (threshold_ids[i] == e[0])
                out[i] = e[1];
    }
}

size_t parse_smart_attributes(SmartSector data, const uint8_t *thresholds,
                              std::span<smart_attribute, SMART_ATTRIBUTES> out) noexcept {
    size_t n = 0;
    for (size_t i = 0; i < attribute_entries && n < out.size(); ++i) {
        const uint8_t *e = data.data() + attribute_table + i * attribute_entry_size;
        if (e[0] == 0)
            continue;
        // Bytes: 0 number, 1-2 flags, 3 normalized value, 4 worst, 5-10 raw value (little-endian).
        smart_attribute &a = out[n++];
        a.id = e[0];
        a.flags = e[1] | e[2] << 8;
        a.current = e[3];
        a.worst = e[4];
        uint64_t raw = 0;
        for (int b = 5; b >= 0; --b)
            raw = raw << 8 | e[5 + b];
        a.raw = static_cast<int64_t>(raw);
        a.threshold = -1;
        // The thresholds table lists the same attributes, by number; byte 1 of an entry is the threshold.
        for (size_t t = 0; thresholds && t < attribute_entries; ++t) {
            const uint8_t *te = thresholds + attribute_table + t * attribute_entry_size;
            if (te[0] == e[0]) {
                a.threshold = te[1];
                break;
            }
        }
    }
    return n;
}

int health_from_sense(std::span<const uint8_t> sense) noexcept {
    if (sense.size() < 8)
        return SMART_HEALTH_UNKNOWN;
    uint8_t response = sense[0] & 0x7f;
    int mid = -1, high = -1;
    if (response == 0x72 || response == 0x73) {
        // ATA Status Return descriptor: bytes 9 and 11 are LBA mid and high (bits 7 to 0).
        const uint8_t *d = sg_scsi_sense_desc_find(sense.data(), static_cast<int>(sense.size()), 9);
        if (d && static_cast<size_t>(d - sense.data()) + 12 <= sense.size() && d[1] >= 10) {
            mid = d[9];
            high = d[11];
        }
    } else if (response == 0x70 || response == 0x71) {
        // Fixed format: the command-specific information field carries LBA low, mid and high in bytes 9 to 11
        // when the additional sense code says ATA PASS-THROUGH INFORMATION AVAILABLE.
        if (sense.size() >= 14 && sense[12] == 0x00 && sense[13] == 0x1d) {
            mid = sense[10];
            high = sense[11];
        }
    }
    if (mid == 0x4f && high == 0xc2)
        return SMART_HEALTH_PASSED;
    if (mid == 0xf4 && high == 0x2c)
        return SMART_HEALTH_FAILED;
    return SMART_HEALTH_UNKNOWN;
}

int error_log_count(SmartSector log) noexcept {
    if (log[0] == 0)
        return 0;
    return log[error_count_byte] | log[error_count_byte + 1] << 8;
}

bool standby_from_sense(std::span<const uint8_t> sense) noexcept {
    if (sense.size() < 8)
        return false;
    uint8_t response = sense[0] & 0x7f;
    if (response == 0x72 || response == 0x73) {
        // ATA Status Return descriptor: byte 5 is the count register (bits 7 to 0).
        // The descriptor found may be cut off by the end of the sense data: its count byte must be inside.
        const uint8_t *d = sg_scsi_sense_desc_find(sense.data(), static_cast<int>(sense.size()), 9);
        return d && static_cast<size_t>(d - sense.data()) + 6 <= sense.size() && d[1] >= 4 && d[5] == 0x00;
    }
    if (response == 0x70 || response == 0x71) {
        // Fixed format carries the registers in the information field (error, status, device, count) when
        // the additional sense code says ATA PASS-THROUGH INFORMATION AVAILABLE.
        if (sense.size() < 14 || sense[12] != 0x00 || sense[13] != 0x1d)
            return false;
        return sense[6] == 0x00;
    }
    return false;
}

int64_t log_param_value(std::span<const uint8_t> page, int code, int nbytes) noexcept {
    if (page.size() < 4)
        return -1;
    size_t end = std::min(page.size(), size_t{4} + page[3]);
    size_t at = 4;
    while (at + 4 <= end) {
        int pcode = page[at] << 8 | page[at + 1];
        size_t len = page[at + 3];
        const uint8_t *value = page.data() + at + 4;
        if (at + 4 + len > end)
            return -1; // the parameter runs past the page
        if (pcode == code) {
            size_t n = nbytes > 0 ? std::min<size_t>(static_cast<size_t>(nbytes), len) : len;
            n = std::min<size_t>(n, 8);
            uint64_t v = 0;
            for (size_t i = 0; i < n; ++i)
                v = v << 8 | value[i];
            return static_cast<int64_t>(v);
        }
        at += 4 + len;
    }
    return -1;
}

std::optional<std::string> smart_override_path(std::string_view name) {
    constexpr size_t path_max = 31;
    if (name.empty())
        return std::nullopt;
    std::string path = "/.smart_" + std::string(name);
    if (path.size() > path_max)
        return std::nullopt;
    std::replace(path.begin() + 1, path.end(), '/', '_');
    return path;
}

void apply_smart_override(std::string_view text, SmartValues out) noexcept {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

        // "attribute,value": both decimal; the value is read from at most 31 characters.
        char buf[64];
        size_t n = std::min(line.size(), sizeof buf - 1);
        std::memcpy(buf, line.data(), n);
        buf[n] = '\0';
        char *comma;
        errno = 0;
        long id = std::strtol(buf, &comma, 10);
        if (comma == buf || *comma != ',' || errno)
            continue;
        char value_text[32];
        std::snprintf(value_text, sizeof value_text, "%s", comma + 1);
        char *end;
        long long value = std::strtoll(value_text, &end, 10);
        if (end == value_text)
            continue;
        if (const AttributeSlot *s = id > 0 && id < 256 ? slot_of(static_cast<int>(id)) : nullptr)
            out[s->index] = clamp32(value);
    }
}

// --- Exchanges with a disk
// -----------------------------------------------------------------------------------

int ata_retry(DiskCommands &disk, const AtaBlock &cdb, std::span<uint8_t> data) {
    int r = disk.ata(cdb, data, {});
    if (r == 0)
        return 0;
    // Some disks come with SMART switched off.
    disk.ata(ata_block(AtaCommand::smart_enable), {}, {});
    return disk.ata(cdb, data, {});
}

namespace {

// A parameter of a SAS log page read into a buffer of `size` bytes, or -1 when the page cannot be read, is
// another page, or lacks the parameter.
int64_t sas_log_value(DiskCommands &disk, int page, size_t size, int code, int nbytes) {
    alignas(64) uint8_t buf[128] = {};
    std::span<uint8_t> response(buf, std::min(size, sizeof buf));
    if (!disk.log_sense(page, response) || (response[0] & 0x3f) != page)
        return -1;
    return log_param_value(response, code, nbytes);
}

int read_sas(DiskCommands &disk, SmartValues out) {
    int64_t temperature = sas_log_value(disk, 0x0d, 64, 0, 0);
    // 255 is the temperature page's "no temperature".
    if (temperature == 255)
        temperature = -1;
    out[SMART_TEMPERATURE] = clamp32(temperature);
    if (temperature <= 0)
        return -1;
    // A SAS disk has no counterpart of the other values; values from earlier reads would be someone else's.
    fill(out);
    out[SMART_TEMPERATURE] = clamp32(temperature);
    out[SMART_START_STOP] = clamp32(sas_log_value(disk, 0x0e, 128, 4, 0));
    int64_t minutes = sas_log_value(disk, 0x15, 128, 0, 4);
    out[SMART_POWER_ON_HOURS] = clamp32(minutes < 0 ? minutes : minutes / 60);
    // Total uncorrected errors of the write, read and verify error counter pages.
    int64_t uncorrected = 0;
    for (int page : {0x02, 0x03, 0x05}) {
        int64_t v = sas_log_value(disk, page, 128, 6, 0);
        if (v < 0) {
            uncorrected = -1;
            break;
        }
        uncorrected += v;
    }
    out[SMART_OFFLINE_UNCORRECTABLE] = clamp32(uncorrected);
    return 0;
}

} // namespace

int read_smart(DiskCommands &disk, SmartValues out) {
    alignas(64) uint8_t data[smart_sector] = {};
    if (ata_retry(disk, ata_block(AtaCommand::smart_read_data), data) != 0)
        return read_sas(disk, out);
    parse_smart_data(SmartSector(data), out);
    return 0;
}

int read_smart_thresholds(DiskCommands &disk, SmartValues out) {
    alignas(64) uint8_t data[smart_sector] = {};
    if (ata_retry(disk, ata_block(AtaCommand::smart_read_thresholds), data) != 0)
        return -1;
    parse_smart_thresholds(SmartSector(data), out);
    return 0;
}

int read_ata_errors(DiskCommands &disk) {
    alignas(64) uint8_t log[smart_sector] = {};
    if (ata_retry(disk, ata_block(AtaCommand::smart_read_error_log), log) != 0)
        return 0;
    return error_log_count(SmartSector(log));
}

int read_smart_attributes(DiskCommands &disk, std::span<smart_attribute, SMART_ATTRIBUTES> out) {
    alignas(64) uint8_t data[smart_sector] = {};
    if (ata_retry(disk, ata_block(AtaCommand::smart_read_data), data) != 0)
        return -1;
    alignas(64) uint8_t thresholds[smart_sector] = {};
    bool have_thresholds = ata_retry(disk, ata_block(AtaCommand::smart_read_thresholds), thresholds) == 0;
    return static_cast<int>(
        parse_smart_attributes(SmartSector(data), have_thresholds ? thresholds : nullptr, out));
}

int read_smart_health(DiskCommands &disk) {
    const AtaBlock status = ata_block(AtaCommand::smart_return_status);
    uint8_t sense[power_mode_sense] = {};
    int r = disk.ata(status, {}, sense);
    int verdict = r == status_check_condition ? health_from_sense(sense) : SMART_HEALTH_UNKNOWN;
    if (verdict == SMART_HEALTH_UNKNOWN && r != -1) {
        // Some disks come with SMART switched off.
        disk.ata(ata_block(AtaCommand::smart_enable), {}, {});
        std::memset(sense, 0, sizeof sense);
        r = disk.ata(status, {}, sense);
        verdict = r == status_check_condition ? health_from_sense(sense) : SMART_HEALTH_UNKNOWN;
    }
    if (verdict != SMART_HEALTH_UNKNOWN)
        return verdict;
    // Informational exceptions page, parameter 0: its first value byte is the additional sense code of the
    // failure the disk predicts, 0 when it predicts none.
    alignas(64) uint8_t page[64] = {};
    if (!disk.log_sense(0x2f, page) || (page[0] & 0x3f) != 0x2f)
        return SMART_HEALTH_UNKNOWN;
    int64_t asc = log_param_value(page, 0, 1);
    if (asc < 0)
        return SMART_HEALTH_UNKNOWN;
    return asc == 0 ? SMART_HEALTH_PASSED : SMART_HEALTH_FAILED;
}

bool read_standby(DiskCommands &disk) {
    uint8_t sense[power_mode_sense] = {};
    int r = disk.ata(ata_block(AtaCommand::check_power_mode), {}, sense);
    if (r != status_check_condition) {
        std::memset(sense, 0, sizeof sense);
        r = disk.ata(ata_block(AtaCommand::check_power_mode_legacy), {}, sense);
    }
    return r == status_check_condition && standby_from_sense(sense);
}

int start_selftest(DiskCommands &disk, AtaCommand test) {
    // A non-data command goes without a data buffer: the SCSI-to-ATA layer rejects a data-in transfer that
    // the command block does not announce (invalid field in byte 2).
    if (ata_retry(disk, ata_block(test), {}) != 0)
        return -1;
    int32_t values[SMART_VALUES];
    if (read_smart(disk, SmartValues(values)) != 0)
        return 0;
    int minutes = values[test == AtaCommand::smart_short_selftest ? SMART_SHORT_TEST_MINUTES
                                                                  : SMART_EXTENDED_TEST_MINUTES];
    return minutes < 0 ? 0 : minutes;
}

namespace {

// The override file of the name, if there is one, into the summary: true when it was there.
bool override_from_file(std::string_view name, SmartValues out) {
    auto path = smart_override_path(name);
    if (!path)
        return false;
    auto text = read_text(*path, size_t{64} * 1024);
    if (!text)
        return false;
    apply_smart_override(*text, out);
    return true;
}

std::string device_file(std::string_view name) {
    return "/dev/" + std::string(device_basename(name));
}

int smart_data(std::string_view name, SmartValues out) {
    if (override_from_file(device_basename(name), out))
        return 0;
    SgDevice dev(device_file(name).c_str());
    if (!dev)
        return -1;
    SgCommands disk(dev.get());
    return read_smart(disk, out);
}

int smart_thresholds(std::string_view name, SmartValues out) {
    SgDevice dev(device_file(name).c_str());
    if (!dev)
        return -1;
    SgCommands disk(dev.get());
    return read_smart_thresholds(disk, out);
}

int ata_errors(std::string_view name) {
    SgDevice dev(device_file(name).c_str());
    if (!dev)
        return 0;
    SgCommands disk(dev.get());
    return read_ata_errors(disk);
}

int smart_attributes(std::string_view name, std::span<smart_attribute, SMART_ATTRIBUTES> out) {
    SgDevice dev(device_file(name).c_str());
    if (!dev)
        return -1;
    SgCommands disk(dev.get());
    return read_smart_attributes(disk, out);
}

int smart_health(std::string_view name) {
    SgDevice dev(device_file(name).c_str());
    if (!dev)
        return SMART_HEALTH_UNKNOWN;
    SgCommands disk(dev.get());
    return read_smart_health(disk);
}

int is_down(std::string_view name) {
    SgDevice dev(device_file(name).c_str());
    if (!dev)
        return 0;
    SgCommands disk(dev.get());
    return read_standby(disk) ? 1 : 0;
}

int selftest(const char *path, AtaCommand test) {
    SgDevice dev(path);
    if (!dev)
        return -1;
    SgCommands disk(dev.get());
    return start_selftest(disk, test);
}

// The self-test state read from the device at the path, -1 when it cannot be read.
int selftest_state_of(const char *path) {
    SgDevice dev(path);
    if (!dev)
        return -1;
    SgCommands disk(dev.get());
    int32_t values[SMART_VALUES];
    if (read_smart(disk, SmartValues(values)) != 0)
        return -1;
    return values[SMART_SELFTEST_STATE];
}

int test_failed(const char *path) {
    int state = selftest_state_of(path);
    while (state == 2) {
        ::sleep(10);
        state = selftest_state_of(path);
    }
    return state == 1 ? 1 : 0;
}

} // namespace
} // namespace kv

extern "C" {

int disk_is_down(const struct disk_entry *disk) {
    if (!disk)
        return 0;
    try {
        return kv::is_down(std::string_view(disk->name, strnlen(disk->name, sizeof disk->name)));
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

int get_smart_data(const char *name, int32_t smart[SMART_VALUES]) {
    if (!name || !smart)
        return -1;
    try {
        return kv::smart_data(name, kv::SmartValues(smart, SMART_VALUES));
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int get_smart_thresholds(const char *name, int32_t thresholds[SMART_VALUES]) {
    if (!name || !thresholds)
        return -1;
    try {
        return kv::smart_thresholds(name, kv::SmartValues(thresholds, SMART_VALUES));
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int get_smart_attributes(const char *name, struct smart_attribute attrs[SMART_ATTRIBUTES]) {
    if (!name || !attrs)
        return -1;
    try {
        return kv::smart_attributes(name,
                                    std::span<smart_attribute, SMART_ATTRIBUTES>(attrs, SMART_ATTRIBUTES));
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int get_smart_health(const char *name) {
    if (!name)
        return SMART_HEALTH_UNKNOWN;
    try {
        return kv::smart_health(name);
    } catch (const std::bad_alloc &) {
        return SMART_HEALTH_UNKNOWN;
    }
}

int get_ata_errors(const struct disk_entry *disk) {
    if (!disk)
        return 0;
    try {
        return kv::ata_errors(std::string_view(disk->name, strnlen(disk->name, sizeof disk->name)));
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

int get_disk_temp(const char *name) {
    int32_t values[SMART_VALUES];
    std::fill(std::begin(values), std::end(values), -1);
    if (get_smart_data(name, values) != 0)
        return -1;
    return values[SMART_TEMPERATURE];
}

int start_smart_test(const char *devpath) {
    if (!devpath)
        return -1;
    return kv::selftest(devpath, kv::AtaCommand::smart_short_selftest);
}

int start_smart_extended_test(const char *devpath) {
    if (!devpath)
        return -1;
    return kv::selftest(devpath, kv::AtaCommand::smart_extended_selftest);
}

int smart_test_failed(const char *devpath) {
    if (!devpath)
        return 0;
    return kv::test_failed(devpath);
}

int get_smart_data_for_test(const char *name, int32_t smart[SMART_VALUES]) {
    if (!name || !smart)
        return 1;
    try {
        return kv::override_from_file(name, kv::SmartValues(smart, SMART_VALUES)) ? 0 : 1;
    } catch (const std::bad_alloc &) {
        return 1;
    }
}

int ata_pt_retry(int sg_fd, const uint8_t cdb[16], uint8_t *data, int len) {
    if (!cdb || sg_fd < 0 || len < 0 || (len > 0 && !data))
        return -1;
    kv::SgCommands disk(sg_fd);
    kv::AtaBlock block;
    std::memcpy(block.data(), cdb, block.size());
    return kv::ata_retry(disk, block, std::span<uint8_t>(data, data ? static_cast<size_t>(len) : 0));
}

int64_t log_param_value(const uint8_t *page, int code, int nbytes) {
    if (!page)
        return -1;
    // The page's own length bounds it: the header and byte 3's count of parameter bytes.
    return kv::log_param_value(std::span<const uint8_t>(page, size_t{4} + page[3]), code, nbytes);
}

} // extern "C"
