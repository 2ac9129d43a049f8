// SPDX-License-Identifier: LGPL-2.1-or-later
// Disk health: the SMART summary, thresholds, ATA error log, spin state and self-tests of SATA disks (ATA
// PASS-THROUGH (16)) and the health log pages of SAS disks (LOG SENSE).  The command blocks and the parsers
// of what the disks answer are functions of bytes; the exchanges with a disk go through DiskCommands, so the
// same logic runs over SG_IO and over a scripted disk.
#pragma once

#include "kavari.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kv {

using AtaBlock = std::array<uint8_t, 16>;
using SmartValues = std::span<int32_t, SMART_VALUES>;

constexpr size_t smart_sector = 512;
using SmartSector = std::span<const uint8_t, smart_sector>;

// The ATA commands sent through ATA PASS-THROUGH (16).
enum class AtaCommand {
    smart_read_data,
    smart_read_thresholds,
    smart_read_error_log, // the summary SMART error log (log address 1)
    smart_short_selftest, // EXECUTE OFF-LINE IMMEDIATE, short self-test in off-line mode
    smart_extended_selftest,
    smart_enable,
    check_power_mode,        // with CK_COND: the registers come back in the sense data
    check_power_mode_legacy, // the same with the older operation code 0x98
    smart_return_status,     // with CK_COND: the verdict comes back in the LBA registers of the sense data
};

// The command block; byte 0 (the operation code) and the control byte are the SCSI generic library's.
AtaBlock ata_block(AtaCommand c) noexcept;

// What the disk answers, apart from how it is asked.
class DiskCommands {
  public:
    virtual ~DiskCommands() = default;
    // ATA PASS-THROUGH (16), 5-second time-out, data from the device into `data` (none when empty), sense
    // data into `sense` (when not empty): the SCSI status (0 good, 2 check condition) or -1.
    virtual int ata(const AtaBlock &cdb, std::span<uint8_t> data, std::span<uint8_t> sense) = 0;
    // LOG SENSE of the page's cumulative values into `response`: true when the command succeeded.
    virtual bool log_sense(int page, std::span<uint8_t> response) = 0;
    // INQUIRY of a vital product data page into `response`: true when the command succeeded.  A disk that
    // is asked only for its health need not answer it.
    virtual bool inquiry_vpd(int, std::span<uint8_t>) { return false; }
    // MODE SENSE (10) of a page's current values, block descriptors allowed, into `response`: true when the
    // command succeeded.
    virtual bool mode_sense(int, std::span<uint8_t>) { return false; }
};

// DiskCommands over a device opened with the SCSI generic library, for the health commands; the descriptor
// stays the caller's.  (The identity read sends its own few commands through SG_IO.)
class SgCommands final : public DiskCommands {
  public:
    explicit SgCommands(int sg_fd) : fd_(sg_fd) {}
    int ata(const AtaBlock &cdb, std::span<uint8_t> data, std::span<uint8_t> sense) override;
    bool log_sense(int page, std::span<uint8_t> response) override;

  private:
    int fd_;
};

// --- Parsers
// -------------------------------------------------------------------------------------------------

// SMART READ DATA: every value -1, then the attribute table, the self-test state and the polling times.
void parse_smart_data(SmartSector data, SmartValues out) noexcept;

// The self-test state (0 none or passed, 1 failed, 2 running) of a self-test execution status byte.
int selftest_state(uint8_t status) noexcept;

// SMART READ THRESHOLDS: every value -1, then the thresholds of the attributes behind indices 0 to 6.
void parse_smart_thresholds(SmartSector data, SmartValues out) noexcept;

// The attribute table of SMART READ DATA, with the thresholds of READ THRESHOLDS when given (else -1): the
// number of entries written to `out` (entries with attribute number 0 are skipped).
size_t parse_smart_attributes(SmartSector data, const uint8_t *thresholds,
                              std::span<smart_attribute, SMART_ATTRIBUTES> out) noexcept;

// The verdict of SMART RETURN STATUS from the sense data it came back with (CK_COND): LBA mid and high 0x4f
// and 0xc2 passed, 0xf4 and 0x2c threshold exceeded; SMART_HEALTH_UNKNOWN when the registers are not there.
int health_from_sense(std::span<const uint8_t> sense) noexcept;

// The device error count of a summary SMART error log; 0 for a log of version 0.
int error_log_count(SmartSector log) noexcept;

// Whether the sense data of CHECK POWER MODE with CK_COND report standby (count register 0x00): from the ATA
// Status Return descriptor of descriptor-format sense, or from the information field of fixed-format sense
// carrying ATA PASS-THROUGH INFORMATION AVAILABLE.  false when the registers are not there.
bool standby_from_sense(std::span<const uint8_t> sense) noexcept;

// The big-endian value of parameter `code` of a log page, made of `nbytes` value bytes (0: all of them; at
// most the parameter's own and at most 8), or -1 when the page holds no such parameter.  The walk stays
// inside the page length (byte 3) and inside the buffer.
int64_t log_param_value(std::span<const uint8_t> page, int code, int nbytes) noexcept;

// The override file of a device name: "/.smart_" and the name, every '/' after the leading one turned into
// '_'; nullopt when the name is empty or the path would not fit in 31 bytes.
std::optional<std::string> smart_override_path(std::string_view name);

// Lines "attribute,value" of an override file into the summary; unlisted attributes and lines that are no
// such pair are skipped, values not in the text are left alone.
void apply_smart_override(std::string_view text, SmartValues out) noexcept;

// --- Exchanges with a disk
// -----------------------------------------------------------------------------------

// The command, and when it fails SMART ENABLE OPERATIONS and the command once more: the last result.
int ata_retry(DiskCommands &disk, const AtaBlock &cdb, std::span<uint8_t> data);

// The summary from SMART READ DATA, or for a disk that rejects it from the SAS log pages: 0, or -1 when
// neither gives data (index 7 then holds what the temperature page gave, 0 or -1, and the rest is as it
// was).
int read_smart(DiskCommands &disk, SmartValues out);

// The thresholds: 0, or -1 with the record untouched.
int read_smart_thresholds(DiskCommands &disk, SmartValues out);

// The device error count of the summary error log, 0 when unknown.
int read_ata_errors(DiskCommands &disk);

// The attribute table with thresholds: the number of entries, or -1 when SMART READ DATA fails.
int read_smart_attributes(DiskCommands &disk, std::span<smart_attribute, SMART_ATTRIBUTES> out);

// The disk's health verdict: SMART RETURN STATUS (SMART enabled and the command repeated once when the first
// brings no registers back); for a disk without ATA, the informational exceptions log page (additional sense
// code 0: passed).  SMART_HEALTH_UNKNOWN when neither answers.
int read_smart_health(DiskCommands &disk);

// Whether the disk reports standby to CHECK POWER MODE.
bool read_standby(DiskCommands &disk);

// Starts a self-test (smart_short_selftest or smart_extended_selftest): -1 when it could not be started, else
// the polling time of that test from the SMART data read afterwards, 0 when that cannot be read.
int start_selftest(DiskCommands &disk, AtaCommand test);

} // namespace kv
