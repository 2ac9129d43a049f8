// SPDX-License-Identifier: LGPL-2.1-or-later
// Text formatted as printf formats it, into a string of whatever length it takes: kvutil's lines are never
// cut short by a buffer.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

inline std::string formatted(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

inline std::string formatted(const char *fmt, ...) {
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<size_t>(n));
        std::vsnprintf(text.data(), text.size() + 1, fmt, again);
    }
    va_end(again);
    return text;
}
