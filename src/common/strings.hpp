// SPDX-License-Identifier: LGPL-2.1-or-later
// Character classes and trimming shared by the library's text parsers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

// White space of the POSIX locale: space, tab, newline, vertical tab, form feed, carriage return. Independent
// of the caller's locale.
constexpr bool is_space(char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The text without its leading and trailing white space.
std::string_view strip(std::string_view s) noexcept;

// The text in single quotes for /bin/sh, every quote inside it closed, escaped and reopened.
std::string shell_quote(std::string_view text);

// Formats into a buffer of SIZE bytes: true when the whole text fits. Otherwise (also when the format fails)
// false with the buffer emptied, so that a cut-off path or command line is never used.
[[nodiscard]] bool format_to(char *buf, size_t size, const char *fmt, ...) noexcept
    __attribute__((format(printf, 3, 4)));

} // namespace kv
