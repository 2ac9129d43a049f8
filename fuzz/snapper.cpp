// snapper's output: the configuration table, the snapshot table (read by its header row), status lines, and
// the settings file whose SNAPPER_CONFIGS list a stale name is blanked from. The input's first line is the
// path or name the status and settings readers look for.
#include "btrfs/snapshots.hpp"
#include "fuzz.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto [word, text] = kvfuzz::first_line(kvfuzz::text(data, size));
    (void)kv::snapper::parse_configs(text);
    (void)kv::snapper::parse_list(text);
    for (size_t at = 0; at <= text.size();) {
        size_t nl = text.find('\n', at);
        std::string_view line =
            text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        (void)kv::snapper::status_path(line);
        (void)kv::snapper::status_line_matches(line, word, false);
        (void)kv::snapper::status_line_matches(line, word, true);
        if (nl == std::string_view::npos)
            break;
        at = nl + 1;
    }
    // Blanking keeps every byte but the name's: the text keeps its length.
    if (auto blanked = kv::snapper::blank_config_name(text, word); blanked && blanked->size() != text.size())
        __builtin_trap();
    (void)kv::snapper::valid_config_name(word);
    return 0;
}
