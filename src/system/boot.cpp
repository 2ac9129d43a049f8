// SPDX-License-Identifier: LGPL-2.1-or-later
// The boot loader's key-value description of the hardware (/proc/sys/dev/boot/info) and the platform
// driver's boot reason.
#include "common/files.hpp"
#include "kavari.h"
#include "system/systype.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace kv {

namespace {

constexpr std::string_view boot_info_separators = ":\t\n";

// The next run of text between separators, starting at pos; pos moves past it.
std::string_view next_piece(std::string_view line, size_t &pos) {
    size_t start = line.find_first_not_of(boot_info_separators, pos);
    if (start == std::string_view::npos) {
        pos = line.size();
        return {};
    }
    size_t end = line.find_first_of(boot_info_separators, start);
    if (end == std::string_view::npos)
        end = line.size();
    pos = end;
    return line.substr(start, end - start);
}

} // namespace

std::optional<std::string> boot_info_value(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        size_t pos = 0;
        std::string_view first = next_piece(line, pos);
        if (first.empty() || first != key)
            continue;
        return std::string(next_piece(line, pos));
    }
    return std::nullopt;
}

} // namespace kv

namespace {

char *boot_info_copy(const char *key) {
    std::string value;
    if (key) {
        if (auto text = kv::read_text(kv::boot_info_path, 1 << 16))
            value = kv::boot_info_value(*text, key).value_or("");
    }
    return strdup(value.c_str());
}

} // namespace

extern "C" {

char *get_boot_info(const char *key) {
    try {
        return boot_info_copy(key);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

int get_boot_info_as_int(const char *key) {
    char *value = get_boot_info(key);
    int n = value ? std::atoi(value) : 0;
    free(value);
    return n;
}

int is_boot_ro(void) {
    // The first line as a 16-byte line buffer holds it: at most 15 bytes, its newline kept.
    std::optional<std::string> text = kv::read_text(kv::boot_reason_path, 15);
    if (!text)
        return 0;
    std::string_view line = *text;
    if (size_t nl = line.find('\n'); nl != std::string_view::npos)
        line = line.substr(0, nl + 1);
    return line == "read_only" ? 1 : 0;
}

} // extern "C"
