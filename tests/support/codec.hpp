// SPDX-License-Identifier: LGPL-2.1-or-later
// The record format shared by the fake tool and the test side: journal entries and scripted answers.
//
// A record is a list of byte strings, each written as "<decimal length>\n<bytes>\n", preceded by
// "R<field count>\n". Any byte may appear in a field, newlines and NULs included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvtest::codec {

inline std::string encode(const std::vector<std::string> &fields) {
    // Appended piece by piece: "R" + a temporary string makes GCC 12 at -O3 warn falsely (-Wrestrict) inside
    // std::string's operator+.
    std::string out = "R";
    out += std::to_string(fields.size());
    out += '\n';
    for (const auto &f : fields) {
        out += std::to_string(f.size());
        out += '\n';
        out += f;
        out += '\n';
    }
    return out;
}

// Reads a decimal number ended by '\n' at POS; advances POS past the newline.
inline std::optional<size_t> read_number(std::string_view text, size_t &pos) {
    size_t n = 0, digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        if (n > (SIZE_MAX - 9) / 10)
            return std::nullopt;
        n = n * 10 + size_t(text[pos] - '0');
        ++pos;
        ++digits;
    }
    if (digits == 0 || pos >= text.size() || text[pos] != '\n')
        return std::nullopt;
    ++pos;
    return n;
}

// Decodes the record starting at POS and advances POS past it; nullopt (POS unchanged) when malformed or cut
// off.
inline std::optional<std::vector<std::string>> decode(std::string_view text, size_t &pos) {
    size_t p = pos;
    if (p >= text.size() || text[p] != 'R')
        return std::nullopt;
    ++p;
    auto count = read_number(text, p);
    if (!count)
        return std::nullopt;
    std::vector<std::string> fields;
    for (size_t i = 0; i < *count; ++i) {
        auto len = read_number(text, p);
        if (!len || text.size() - p < *len + 1 || text[p + *len] != '\n')
            return std::nullopt;
        fields.emplace_back(text.substr(p, *len));
        p += *len + 1;
    }
    pos = p;
    return fields;
}

// Every complete record of TEXT, in order; stops at the first malformed one.
inline std::vector<std::vector<std::string>> decode_all(std::string_view text) {
    std::vector<std::vector<std::string>> out;
    size_t pos = 0;
    while (pos < text.size()) {
        auto r = decode(text, pos);
        if (!r)
            break;
        out.push_back(std::move(*r));
    }
    return out;
}

} // namespace kvtest::codec
