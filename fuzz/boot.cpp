// SPDX-License-Identifier: LGPL-2.1-or-later
// What identifies the machine: the boot loader's description, the kernel command line, /etc/os_version, the
// DMI product UUID and the machine id. The input is the boot description, a NUL, then the command line.
#include "fuzz.hpp"
#include "system/systype.hpp"

#include <cstring>
#include <optional>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view in = kvfuzz::text(data, size);
    size_t nul = in.find('\0');
    std::string_view boot = in.substr(0, nul);
    std::string_view cmdline = nul == std::string_view::npos ? std::string_view{} : in.substr(nul + 1);

    sys_info info{};
    kv::parse_boot_identity(boot, info);
    kv::parse_os_version(cmdline, info);
    kv::split_model_number(info);
    (void)kv::parse_uuid(boot);
    (void)kv::parse_machine_id(boot);
    (void)kv::type_from_cmdline(cmdline);
    std::optional<std::string> b(std::in_place, boot), c(std::in_place, cmdline);
    (void)kv::detect_systype(b, c);
    (void)kv::detect_systype(std::nullopt, c);
    return 0;
}
