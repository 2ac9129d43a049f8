// SPDX-License-Identifier: LGPL-2.1-or-later
// Readers behind the port and proxy services, apart from the files so that they can be tested on their own.
#pragma once

#include <optional>
#include <string_view>

namespace kv {

// The local port of one entry of a kernel socket table (/proc/net/tcp, tcp6, udp, udp6): the entry number,
// a colon, the local address up to its colon, then the port in hexadecimal.  nullopt for the header line and
// anything else that is not an entry.
std::optional<unsigned> socket_table_local_port(std::string_view line) noexcept;

// Longest line of the proxy file that is read; a longer one is passed over whole rather than cut.
constexpr size_t proxy_line_max = 511;

} // namespace kv
