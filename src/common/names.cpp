// SPDX-License-Identifier: LGPL-2.1-or-later
// Validation of names before they go into shell text.
#include "common/names.hpp"

#include "common/strings.hpp"

#include <algorithm>

namespace kv {

namespace {

// Both checks compare bytes with fixed ASCII ranges, whatever the locale, so quotes, spaces,
// slashes and UTF-8 letters fail.
constexpr bool is_alnum(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

bool valid_name(std::string_view name) noexcept {
    // The empty test must precede front(), which is undefined on an empty view.
    if (name.empty() || name.size() > max_name_length || name == "." || name == ".." || name.front() == '-')
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return is_alnum(c) || c == '-' || c == '_' || c == '.'; });
}

bool valid_disk_name(std::string_view name) noexcept {
    // all_of is true for an empty range, hence the separate empty test.
    return !name.empty() && name.size() <= max_disk_name_length &&
           std::all_of(name.begin(), name.end(), is_alnum);
}

bool valid_iface_name(std::string_view name) noexcept {
    // The kernel would take a name that begins with '-'; the tools the library hands it to (ifconfig,
    // etherwake) would read it as an option.
    if (name.empty() || name.size() > max_iface_name_length || name == "." || name == ".." ||
        name.front() == '-')
        return false;
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return c == '/' || c == ':' || c == '\0' || is_space(c); });
}

} // namespace kv
