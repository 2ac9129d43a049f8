// SPDX-License-Identifier: LGPL-2.1-or-later
// The network ports of the appliance: which entries of /sys/class/net are ports, and the readers and rules
// that the port operations are built on, apart from the kernel calls so that they can be tested on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// The appliance's own ports: names beginning with "eth", or with "bond" followed by a decimal digit.
bool is_port_name(std::string_view name) noexcept;

// The ports under /sys/class/net in alphabetical order; nullopt when the directory cannot be read.
std::optional<std::vector<std::string>> list_ports() noexcept;

// One entry of /proc/net/if_inet6.
struct Inet6Entry {
    std::string address; // canonical text, "fe80::1"
    unsigned ifindex = 0;
    unsigned prefix = 0;
    unsigned scope = 0;
    unsigned flags = 0;
    std::string device;
    bool link_local = false; // in fe80::/10
};

// Reads one line of /proc/net/if_inet6: eight groups of four hex digits, then the interface index, prefix
// length, scope and flags in hex and the device name.  nullopt when the line is not such an entry.
std::optional<Inet6Entry> parse_if_inet6_line(std::string_view line) noexcept;

// Whether the text form of an IPv6 address lies in fe80::/10.
bool is_ipv6_link_local(const void *in6_addr) noexcept;

// The free-memory reserve (/proc/sys/vm/min_free_kbytes) after an MTU change by delta bytes: jumbo frames
// need more atomic memory for receive buffers.  The delta counts at most 7500 upwards; the reserve moves by
// twice the delta, stays at least 16384 KiB and at most 100 KiB per MiB of RAM (when ram_mb is known, > 0),
// the upper bound winning on a machine too small for both.
int64_t mtu_free_reserve(int64_t reserve, int64_t delta, int64_t ram_mb) noexcept;

// The fastest speed, in Mbit/s, of the supported-modes word of an ethtool settings block: 10000, 1000, 100
// or 0.
int speed_of_supported_modes(uint32_t supported) noexcept;

} // namespace kv
