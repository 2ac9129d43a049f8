// SPDX-License-Identifier: LGPL-2.1-or-later
// Network texts: lines of /proc/net/if_inet6 and of the socket tables (/proc/net/tcp, tcp6, udp, udp6), and
// the proxy settings line (the input up to its first NUL).
#include "fuzz.hpp"
#include "kavari.h"
#include "net/interfaces.hpp"
#include "net/ports.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text = kvfuzz::text(data, size);
    kvfuzz::for_each_line(text, [&](std::string_view line) {
        (void)kv::parse_if_inet6_line(line);
        if (auto port = kv::socket_table_local_port(line); port && *port > 65535)
            __builtin_trap();
    });
    std::string line(text.substr(0, text.find('\0')));
    free_proxy_info(parse_proxy(line.c_str()));
    return 0;
}
