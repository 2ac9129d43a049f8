// SPDX-License-Identifier: LGPL-2.1-or-later
// snapper's output: the configuration table, the snapshot table (read by its header row), status lines, and
// the settings file whose SNAPPER_CONFIGS list a stale name is blanked from. The input's first line is the
// path or name the status and settings readers look for.
#include "btrfs/snapshots.hpp"
#include "fuzz.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto [first, rest] = kvfuzz::first_line(kvfuzz::text(data, size));
    const std::string_view word = first, text = rest;
    (void)kv::snapper::parse_configs(text);
    (void)kv::snapper::parse_list(text);
    kvfuzz::for_each_line(text, [&](std::string_view line) {
        (void)kv::snapper::status_path(line);
        (void)kv::snapper::status_line_matches(line, word, false);
        (void)kv::snapper::status_line_matches(line, word, true);
    });
    // Blanking keeps every byte but the name's: the text keeps its length.
    if (auto blanked = kv::snapper::blank_config_name(text, word); blanked && blanked->size() != text.size())
        __builtin_trap();
    (void)kv::snapper::valid_config_name(word);
    return 0;
}
