// SPDX-License-Identifier: LGPL-2.1-or-later
// Helpers shared by the fuzz targets: each target is a libFuzzer entry point that hands the input to one
// family of the library's parsers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace kvfuzz {

inline std::string_view text(const uint8_t *data, size_t size) {
    return {reinterpret_cast<const char *>(data), size};
}

// The input cut at its first newline: (first line, the rest).
inline std::pair<std::string_view, std::string_view> first_line(std::string_view in) {
    size_t nl = in.find('\n');
    if (nl == std::string_view::npos)
        return {in, {}};
    return {in.substr(0, nl), in.substr(nl + 1)};
}

// Calls f with every line of the text (split at '\n', the newline left out), the last one also when empty.
template <typename F>
void for_each_line(std::string_view text, F f) {
    for (size_t at = 0; at <= text.size();) {
        size_t nl = text.find('\n', at);
        f(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
        if (nl == std::string_view::npos)
            break;
        at = nl + 1;
    }
}

} // namespace kvfuzz
