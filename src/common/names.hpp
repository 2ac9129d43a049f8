// SPDX-License-Identifier: LGPL-2.1-or-later
// The one validator for names that the library places into shell text (spool lines, command lines, sed
// patterns).  A name that fails it is refused with EINVAL before anything is built.
#pragma once

#include <cstddef>
#include <string_view>

namespace kv {

// Longest pool, array, mapping or device name: one path component (/NAME, /dev/md/NAME-N).
constexpr size_t max_name_length = 255;
// Longest kernel disk name (the kernel's DISK_NAME_LEN less its NUL).
constexpr size_t max_disk_name_length = 31;

// Pool, array, mapping and device names: 1 to max_name_length ASCII letters, digits, '-', '_' and '.';
// not "." or ".."; not starting with '-', which a program would read as an option.
bool valid_name(std::string_view name) noexcept;

// Kernel disk names (sda, nvme0n1): 1 to max_disk_name_length ASCII letters and digits.
bool valid_disk_name(std::string_view name) noexcept;

// Longest network interface name (the kernel's IFNAMSIZ less its NUL).
constexpr size_t max_iface_name_length = 15;

// Network interface and bond names as the kernel accepts them: 1 to max_iface_name_length bytes, not "." or
// "..", no '/', ':', NUL or white space; and, unlike the kernel, not starting with '-', which the tools
// given the name would read as an option.  Such a name is one component under /sys/class/net and fits the
// name field of an interface request.
bool valid_iface_name(std::string_view name) noexcept;

} // namespace kv
