// SPDX-License-Identifier: LGPL-2.1-or-later
// Btrfs device tiers: the appliance kernel's four device-type and tier ioctls, the texts they carry, and the
// reader of `btrfs fi show` that tells whether a file system still has unallocated device space.
#pragma once

#include "kavari.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kv::btrfs {

// Requests of the appliance kernel's btrfs extension (ioctl magic 0x94).  They are not among the published
// btrfs requests, whose numbers 59, 61, 62 and 63 mean other things, so the codes are spelled out.
constexpr unsigned long ioc_set_dev_type = 0x5000943BUL; // write, 59, volume-argument block
constexpr unsigned long ioc_get_dev_type = 0xD000943FUL; // read and write, 63, volume-argument block
constexpr unsigned long ioc_get_tier = 0x8004943DUL;     // read, 61, 32-bit tier flag
constexpr unsigned long ioc_set_tier = 0x4004943EUL;     // write, 62, 32-bit tier flag

// Bit of the device-type word that marks a device enabled as a tier device.
constexpr int64_t dev_type_tier_bit = 0x100;

// The published btrfs volume-argument layout: a 64-bit word and a NUL-terminated text.
struct VolArgs {
    int64_t word;
    char text[4088];
};
static_assert(sizeof(VolArgs) == 4096, "the extension's requests carry a 4096-byte block");

// Device-type text of one array of a pool: "/dev/mapper/NAME:TYPE:T" for an encrypted array, else
// "/dev/md/NAME:TYPE:T", with T 1 for a tier device.  False when it does not fit the block's text field.
bool set_dev_type_text(const raid_entry *array, char (&text)[sizeof(VolArgs::text)]) noexcept;

// The member device whose tier state is asked: "/dev/mapper/NAME" in an encrypted pool, else "/dev/" and the
// md device name.  False when it does not fit.
bool get_dev_type_text(const pool_entry *pool, const raid_entry *array,
                       char (&text)[sizeof(VolArgs::text)]) noexcept;

// Whether the output of `btrfs fi show` lists a device whose used amount is below its size.  The amounts
// carry a unit each ("300.00MiB", "1.00GiB"); they are compared in bytes.
bool show_has_free_chunks(std::string_view text) noexcept;

} // namespace kv::btrfs
