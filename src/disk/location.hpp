// SPDX-License-Identifier: LGPL-2.1-or-later
// Where a disk sits: the wiring rules that turn a block device's sysfs path into a chassis and a bay, per
// hardware model, and the port-multiplier, SAS phy and enclosure lookups they use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv {

// Results of a location lookup besides 0 (placed).
constexpr int location_no_link = -1;      // no /sys/block/<name> link, or a USB or SD/MMC device
constexpr int location_lookup_failed = 1; // no SCSI host in the path, or a lookup the model needs failed
constexpr int location_foreign_host = 2;  // the model has no disk bays on that SCSI host

// The last path component of a device name or path ("sda" for "/dev/sda").
std::string_view device_basename(std::string_view name) noexcept;

// The target of /sys/block/<name> (the device path text), or nullopt when it is not a link.
std::optional<std::string> device_path_text(std::string_view name);

// The decimal number at the start of the text (leading blanks and a sign allowed, as scanf's %d); 0 when
// there is none.
int leading_number(std::string_view text) noexcept;

// The number that follows the first occurrence of the word in the text, or nullopt when the word is absent.
std::optional<int> number_after(std::string_view text, std::string_view word) noexcept;

// The model's wiring rule applied to a device path text: 0 with chassis and slot written, or
// location_lookup_failed or location_foreign_host with the outputs untouched.  name is the kernel name (for
// the enclosure lookup); the port-multiplier, phy and enclosure files are read from sysfs.
int locate(unsigned systype, std::string_view name, std::string_view link, int &chassis, int &slot);

// Whether the device path text could place a disk in the bay (chassis, slot) at all, judged from the text
// alone and reading nothing: false only when the model's rule, whatever its sysfs lookups answer, places
// the disk elsewhere or nowhere.  The chassis never depends on a lookup; the slot is compared only when the
// text alone gives it.
bool could_be_in_bay(unsigned systype, std::string_view name, std::string_view link, int chassis, int slot);

// The first "sd" disk of /sys/block (in directory order) that sits in the bay (chassis, slot), passing over
// the one named other_than; nullopt when there is none.  Every disk costs its link; only those the text
// leaves in the bay are looked up further.
std::optional<std::string> first_disk_in_bay(int chassis, int slot, unsigned systype,
                                             std::string_view other_than);

// The whole lookup for a kernel name or path; systype nullptr detects the machine's type.
int disk_location(std::string_view name, const unsigned *systype, int &chassis, int &slot);

// The port-multiplier link (SCSI channel) of a disk behind a multiplier of at least three links, else -1.
int pmp_link_slot(std::string_view link);

// The SAS phy number + 4 of an end device, the host number when no phy of that host is listed, -1 when the
// disk is no SAS end device or its port cannot be listed.
int sas_phy_slot(std::string_view link, int host);

// The SES enclosure slot of the disk, or -1.
int enclosure_slot(std::string_view name);

} // namespace kv
