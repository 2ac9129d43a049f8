// Character classes and trimming shared by the library's text parsers.
#pragma once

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

} // namespace kv
