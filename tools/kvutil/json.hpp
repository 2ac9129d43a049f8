// SPDX-License-Identifier: LGPL-2.1-or-later
// JSON output for kvutil's --json forms: strings quoted and escaped so that any bytes, including text read
// from the machine's files, give valid JSON.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace kvutil {

// The length of the well-formed UTF-8 sequence at the start of s, or 0 when it is not one.
inline size_t utf8_sequence(std::string_view s) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    auto cont = [&](size_t i) { return i < s.size() && (byte(i) & 0xc0) == 0x80; };
    unsigned char b = byte(0);
    if (b < 0x80)
        return 1;
    if (b >= 0xc2 && b <= 0xdf)
        return cont(1) ? 2 : 0;
    if (b >= 0xe0 && b <= 0xef) {
        // No overlong forms and no surrogates.
        if (!cont(1) || !cont(2) || (b == 0xe0 && byte(1) < 0xa0) || (b == 0xed && byte(1) > 0x9f))
            return 0;
        return 3;
    }
    if (b >= 0xf0 && b <= 0xf4) {
        if (!cont(1) || !cont(2) || !cont(3) || (b == 0xf0 && byte(1) < 0x90) ||
            (b == 0xf4 && byte(1) > 0x8f))
            return 0;
        return 4;
    }
    return 0;
}

// The text as a JSON string: quotes, backslashes and control characters escaped; bytes that are not UTF-8
// become U+FFFD.
inline std::string json_string(std::string_view s) {
    std::string out = "\"";
    while (!s.empty()) {
        unsigned char c = static_cast<unsigned char>(s[0]);
        size_t n = utf8_sequence(s);
        if (n == 0) {
            out += "\\ufffd";
            n = 1;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[(static_cast<unsigned char>(c) >> 4) & 0xf];
            out += hex[static_cast<unsigned char>(c) & 0xf];
        } else {
            out.append(s.substr(0, n));
        }
        s.remove_prefix(n);
    }
    out += '"';
    return out;
}

} // namespace kvutil
