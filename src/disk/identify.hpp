// SPDX-License-Identifier: LGPL-2.1-or-later
// A disk's identity from the bytes it answers: the ATA IDENTIFY DEVICE words and the SCSI rigid disk geometry
// mode page.  Functions of bytes, apart from the pass-through that fetches them.
#pragma once

#include "kavari.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kv {

constexpr size_t identify_size = 512;

// IDENTIFY word i (little-endian in the buffer).
constexpr uint16_t identify_word(std::span<const uint8_t, identify_size> id, size_t i) noexcept {
    return static_cast<uint16_t>(id[2 * i] | (id[2 * i + 1] << 8));
}

// An ATA string of `words` words starting at word `first`: each word carries its first character in the high
// byte; leading and trailing blanks (and NUL padding) removed.
std::string ata_string(std::span<const uint8_t, identify_size> id, size_t first, size_t words);

// Fills model, serial, firmware, write_cache, erase_minutes (when the disk reports an erase time), rpm and
// the DISK_APM and DISK_SEC_LOCKED flags from an IDENTIFY DEVICE response; type is left alone.
void apply_identify(std::span<const uint8_t, identify_size> id, disk_entry &disk) noexcept;

// The medium rotation rate from a MODE SENSE (10) response for the rigid disk drive geometry page (0x04):
// the page follows the header and the block descriptors the header announces.  nullopt when the response is
// too short or holds another page.
std::optional<int> rotation_rate_from_mode_page(std::span<const uint8_t> response) noexcept;

// The medium rotation rate from the block device characteristics VPD page (0xb1): 1 for a solid-state disk,
// else revolutions per minute.  nullopt when the response is another page, too short to hold the rate, or
// the disk reports no rate (0, or a value in the reserved ranges).
std::optional<int> rotation_rate_from_characteristics_page(std::span<const uint8_t> response) noexcept;

// The disk type code by the rotation rate, for an ATA disk (one the kernel shows with vendor "ATA", one that
// answers IDENTIFY) or another (SAS): solid state for 1, else by speed class.  The storage scan types its
// disks with it, so the pool tiers and every report of a disk's type agree.
uint32_t disk_type_of(bool ata, int rpm) noexcept;

class DiskCommands;

// The identity of a placed disk from what it answers: IDENTIFY DEVICE, or for a disk without ATA its rotation
// rate (the block device characteristics page, else the rigid disk geometry page); the type from the rate in
// both cases.  0, or the pass-through's result when the disk gives neither (the entry is then untouched).
int read_identity(DiskCommands &disk, disk_entry &entry);

// --- The identity's commands, sent through the kernel's SG_IO on the disk's own block device

// INQUIRY of vital product data page `page` with an allocation length of `length` bytes.
std::array<uint8_t, 6> inquiry_vpd_block(int page, uint16_t length) noexcept;

// MODE SENSE (10) of page `page`, current values, block descriptors allowed, `length` bytes at most.
std::array<uint8_t, 10> mode_sense10_block(int page, uint16_t length) noexcept;

// What the kernel reported for one exchange (the fields it fills in an sg_io_hdr).
struct SgReply {
    uint8_t status = 0;             // the SCSI status byte
    uint16_t host_status = 0;       // the host adapter's view: 0 the command reached the device
    uint16_t driver_status = 0;     // the driver's view: 0, or DRIVER_SENSE when sense data came back
    std::span<const uint8_t> sense; // the sense data written (sb_len_wr bytes)
};

// The SCSI status of an exchange that reached the device and came back (0 good, 2 check condition ...), or
// -1 when the transport failed (the adapter lost the device, the driver timed out).
int sg_status(const SgReply &reply) noexcept;

// Whether the command succeeded: good status, or a check condition whose sense key is RECOVERED ERROR (the
// device completed it after recovering).
bool sg_succeeded(const SgReply &reply) noexcept;

// The type code of a SAS disk with this rotation rate: solid state for 1, else by speed class.
uint32_t sas_disk_type(int rpm) noexcept;

} // namespace kv
