// SPDX-License-Identifier: LGPL-2.1-or-later
// System type detection and machine identity: the internal interface other subsystems use, and the text
// parsers behind the exported functions (functions of text, tested on samples).
#pragma once

#include "kavari.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

inline constexpr const char systype_cache_path[] = "/run/.systype";
inline constexpr const char boot_info_path[] = "/proc/sys/dev/boot/info";
inline constexpr const char boot_reason_path[] = "/dev/boot_reason";

// System type ids of the virtual machines.
inline constexpr unsigned systype_kvm = 253;
inline constexpr unsigned systype_virtualbox = 254;
inline constexpr unsigned systype_vmware = 255;

// The table row with the id; the unknown row (the first) when there is none.
const sys_type &sys_type_by_id(unsigned id) noexcept;

// The id of the first row whose code equals the text (exactly, or ignoring ASCII case); 0 when none does.
unsigned type_by_code(std::string_view text, bool ignore_case) noexcept;

// The value of a key in the boot loader's description: the second piece of the first line whose first piece
// is the key, pieces being the runs of text between ':', tab and newline.  "" when the line has the key but
// no value; nullopt when no line has the key.
std::optional<std::string> boot_info_value(std::string_view text, std::string_view key);

// Detection by the boot loader's "sku" value: a type code (ignoring case), then the variant SKUs.
unsigned type_from_sku(std::string_view sku) noexcept;

// Detection by the boot loader's marketing "model" name; system_rev picks between the two revisions of one
// model.  0 when the name is not known (or the revision does not fit).
unsigned type_from_model(std::string_view model, int system_rev) noexcept;

// The value of "bdtype=" or else "systype=" on the kernel command line; nullopt when neither is there.
std::optional<std::string_view> cmdline_board_value(std::string_view cmdline) noexcept;

// Detection by the kernel command line: the board value as a type code (ignoring case), else as a board
// name.
unsigned type_from_cmdline(std::string_view cmdline) noexcept;

// Detection from the boot loader's description and the kernel command line (the sources after the cache),
// in order; 0 when nothing matches.
unsigned detect_systype(const std::optional<std::string> &boot_info,
                        const std::optional<std::string> &cmdline);

// The 16 bytes of a DMI product UUID "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hex digits of either case).
std::optional<std::array<uint8_t, 16>> parse_uuid(std::string_view text) noexcept;

// The 16 bytes of a machine id: 32 hex digits, no dashes.
std::optional<std::array<uint8_t, 16>> parse_machine_id(std::string_view text) noexcept;

// Fills vendor, model, serial, board and system revision from the boot loader's description, line by line.
void parse_boot_identity(std::string_view text, sys_info &info) noexcept;

// Fills firmware name, version and build time from the text of /etc/os_version.
void parse_os_version(std::string_view text, sys_info &info) noexcept;

// Moves the part of the model text after its first blank into the model number.
void split_model_number(sys_info &info) noexcept;

// The model number that ends the SNMP system object identifier of a type; 0 for the types without one.
int sys_object_number(unsigned type) noexcept;

// The UUID as 8-4-4-4-12 lower-case hex digits.
std::string format_uuid(const uint8_t uuid[16]);

} // namespace kv
