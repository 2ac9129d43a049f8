// SPDX-License-Identifier: LGPL-2.1-or-later
// Files of shell-variable assignments: reading a value, and rewriting one assignment. The input's first line
// is the variable's name and its new value ("NAME=value"), the rest the file.
#include "fuzz.hpp"
#include "system/settings.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto [assignment, file] = kvfuzz::first_line(kvfuzz::text(data, size));
    size_t eq = assignment.find('=');
    std::string_view name = assignment.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : assignment.substr(eq + 1);
    (void)kv::shell_var_value(file, name);
    if (!kv::valid_shell_var_name(name))
        return 0;
    auto quoted = kv::shell_value_text(value);
    if (!quoted)
        return 0;
    std::string rewritten = kv::replace_shell_var(file, name, *quoted);
    // The value written is the value read back, whatever the file held before.
    auto back = kv::shell_var_value(rewritten, name);
    if (!back || *back != *quoted)
        __builtin_trap();
    return 0;
}
