// SPDX-License-Identifier: LGPL-2.1-or-later
// External storage: which USB, eSATA or SD/MMC port of a hardware model a block device hangs off, the
// spin-down state file, and the resync figures of a pool.  The lookups here are functions of text, so that
// the port tables can be tested on sysfs link texts of every model.
#pragma once

#include <string_view>

namespace kv {

// Where the appliance's disk spin-down handling records the state of each disk.
inline constexpr const char spindown_path[] = "/run/spindown";
// The boot flash whose write protection toggle_flash switches.
inline constexpr const char boot_flash_path[] = "/dev/mtd1";

// The location of a USB port path (the text after the bus directory "usbN/", such as "1-2/..." or
// "1-1/1-1.5/...") on the model; -1 when the model has no such port or no USB port table.
int usb_port_location(unsigned systype, std::string_view port_path) noexcept;

// Results of esata_port_location besides 0.
constexpr int esata_no_ports = -1;     // the model has no eSATA ports
constexpr int esata_unknown_port = -2; // the libata port is no eSATA port of the model

// The location of libata port number port on the model: 0 with location written, or esata_no_ports or
// esata_unknown_port.
int esata_port_location(unsigned systype, int port, int &location) noexcept;

// The whole lookup on a device path text (the target of /sys/block/NAME): 0 when external (kind and location
// written), 1 when on none of the port families or a USB path is too short, -1 with errno ENOTSUP or EFAULT
// for an eSATA device of a model without eSATA ports or on an unknown port.
int ext_location(unsigned systype, std::string_view link, int &kind, int &location) noexcept;

// True when some line of the spin-down state text has '1' right after its first ':'.
bool any_disk_spun_down(std::string_view text) noexcept;

} // namespace kv
