// SPDX-License-Identifier: LGPL-2.1-or-later
// The table of system types and the detection of the type this machine is, cached in /run/.systype for the
// rest of the boot.
#include "system/systype.hpp"

#include "common/files.hpp"
#include "common/strings.hpp"
#include "kavari.h"
#include "system/models.hpp"

#include <cstdlib>
#include <new>

extern "C" {

// The stored order is the search order of the code comparisons.
const struct sys_type sys_types[] = {
    {0, 0, "UNKNOWN", 12, 0, 0x0080},  {19, 1, "T19", 2, 0, 0x1040},   {21, 1, "T21", 2, 0, 0x1040},
    {20, 1, "T20", 4, 0, 0x1042},      {22, 1, "T22", 4, 0, 0x1042},   {6, 1, "T06", 4, 0, 0x1161},
    {15, 1, "T15", 2, 2, 0x0800},      {16, 1, "T16", 4, 2, 0x0802},   {17, 1, "T17", 6, 2, 0x080e},
    {38, 1, "T38", 2, 2, 0x080a},      {39, 1, "T39", 4, 2, 0x080a},   {40, 1, "T40", 6, 2, 0x480a},
    {41, 1, "T41", 8, 2, 0x480a},      {18, 1, "T18", 6, 1, 0x080e},   {34, 1, "T34", 4, 2, 0x080a},
    {31, 1, "T31", 6, 2, 0x080a},      {35, 1, "T35", 8, 2, 0x080a},   {36, 1, "T36", 8, 2, 0x080a},
    {29, 1, "T29", 6, 1, 0x080e},      {42, 1, "T42", 4, 2, 0x4921},   {43, 1, "T43", 12, 2, 0x4921},
    {30, 1, "T30", 4, 2, 0x0921},      {27, 1, "T27", 12, 1, 0x0d21},  {28, 1, "T28", 12, 1, 0x0d21},
    {32, 1, "T32", 12, 2, 0x4b21},     {33, 1, "T33", 12, 2, 0x4b21},  {37, 1, "T37", 60, 2, 0x6b21},
    {1, 1, "T01", 6, 0, 0x0882},       {2, 1, "T02", 2, 2, 0x0880},    {3, 1, "T03", 4, 2, 0x0882},
    {4, 1, "T04", 6, 2, 0x0882},       {23, 1, "T23", 2, 0, 0x1040},   {24, 1, "T24", 2, 0, 0x1040},
    {25, 1, "T25", 2, 0, 0x1040},      {26, 1, "T26", 4, 0, 0x1042},   {5, 1, "T05", 4, 2, 0x0081},
    {7, 1, "T07", 4, 0, 0x00a1},       {8, 1, "T08", 12, 0, 0x00a1},   {9, 1, "T09", 12, 0, 0x00a1},
    {10, 1, "T10", 12, 0, 0x00a1},     {11, 1, "T11", 2, 0, 0x10c0},   {12, 1, "T12", 4, 0, 0x10c2},
    {13, 1, "T13", 4, 0, 0x0801},      {14, 1, "T14", 12, 0, 0x0801},  {44, 1, "T44", 12, 2, 0x4b21},
    {45, 1, "T45", 12, 2, 0x4b21},     {253, 1, "KVM", 12, 0, 0x0001}, {254, 1, "VIRTBOX", 12, 0, 0x0001},
    {255, 1, "VMWARE", 12, 0, 0x0001}, {0, 0, nullptr, 0, 0, 0},
};

} // extern "C"

namespace kv {

namespace {

// Only the 26 ASCII capitals change, whatever the locale; digits, punctuation and bytes above 0x7f
// come back as they are.
constexpr char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
    // Equal lengths are a precondition of the loop below, which indexes both texts with the same
    // i.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

bool starts_ignoring_case(std::string_view s, std::string_view prefix) noexcept {
    // The length test comes first so that the cut piece is as long as the prefix; an empty prefix
    // matches every text.
    return s.size() >= prefix.size() && equal_ignoring_case(s.substr(0, prefix.size()), prefix);
}

// The value of a "key=" parameter that starts a word of the command line, up to the next white space.
std::optional<std::string_view> cmdline_param(std::string_view cmdline, std::string_view key) noexcept {
    // A hit inside a longer word does not count, so the search resumes one byte further on. With
    // key "bdtype=", the line "xbdtype=T20 bdtype=T19" is hit at 1, rejected because 'x' precedes
    // it, then hit at 12, which gives "T19".
    for (size_t at = cmdline.find(key); at != std::string_view::npos; at = cmdline.find(key, at + 1)) {
        if (at > 0 && !is_space(cmdline[at - 1]))
            continue;
        std::string_view rest = cmdline.substr(at + key.size());
        size_t end = 0;
        while (end < rest.size() && !is_space(rest[end]))
            ++end;
        // A view into the caller's text, valid only as long as that text. A key followed directly
        // by a space or the end gives an empty value, which differs from nullopt.
        return rest.substr(0, end);
    }
    return std::nullopt;
}

// A missing value and one without leading digits both give 0, which type_from_model takes as a
// revision below 3.
int atoi_of(const std::optional<std::string> &text) {
    return text ? std::atoi(text->c_str()) : 0;
}

} // namespace

const sys_type &sys_type_by_id(unsigned id) noexcept {
    // The closing row's null code ends the loop, so a row added after it would never be found.
    for (const sys_type *t = sys_types; t->code; ++t)
        if (t->id == id)
            return *t;
    return sys_types[0];
}

// The first row can match too: "UNKNOWN" gives its id 0, which callers cannot tell from no match.
unsigned type_by_code(std::string_view text, bool ignore_case) noexcept {
    for (const sys_type *t = sys_types; t->code; ++t)
        if (ignore_case ? equal_ignoring_case(text, t->code) : text == t->code)
            return t->id;
    return 0;
}

unsigned type_from_sku(std::string_view sku) noexcept {
    // Held back as the fallback: a matching SKU name below overrides the table code. Among the
    // names the first match wins, so a short prefix listed early hides longer ones after it.
    unsigned type = type_by_code(sku, true);
    for (const ModelName &m : model_names()) {
        if ((m.source == ModelSource::sku && equal_ignoring_case(sku, m.text)) ||
            (m.source == ModelSource::sku_prefix && starts_ignoring_case(sku, m.text)))
            return m.type;
    }
    return type;
}

// One model text may stand in several entries. An entry whose revision does not fit only leaves
// the switch, and the search goes on: revision 3 passes over a model_rev_below_3 entry and can
// still match a later model_rev_3 one.
unsigned type_from_model(std::string_view model, int system_rev) noexcept {
    for (const ModelName &m : model_names()) {
        if (model != m.text)
            continue;
        switch (m.source) {
        case ModelSource::model:
            return m.type;
        case ModelSource::model_rev_below_3:
            // Negative revisions are excluded here, so -1, like 4, fits neither revision entry.
            if (system_rev >= 0 && system_rev < 3)
                return m.type;
            break;
        case ModelSource::model_rev_3:
            if (system_rev == 3)
                return m.type;
            break;
        default:
            break;
        }
    }
    return 0;
}

std::optional<std::string_view> cmdline_board_value(std::string_view cmdline) noexcept {
    // Presence decides, not content: an empty "bdtype=" still keeps "systype=" from being looked
    // at.
    if (auto v = cmdline_param(cmdline, "bdtype="))
        return v;
    return cmdline_param(cmdline, "systype=");
}

unsigned type_from_cmdline(std::string_view cmdline) noexcept {
    std::optional<std::string_view> value = cmdline_board_value(cmdline);
    if (!value)
        return 0;
    // Here a table code beats a board name, the reverse of type_from_sku.
    if (unsigned type = type_by_code(*value, true))
        return type;
    for (const ModelName &m : model_names())
        if (m.source == ModelSource::board && equal_ignoring_case(*value, m.text))
            return m.type;
    return 0;
}

unsigned detect_systype(const std::optional<std::string> &boot_info,
                        const std::optional<std::string> &cmdline) {
    // A source that yields 0 hands over to the next, so an unknown sku still lets the model and
    // then the command line decide.
    if (boot_info) {
        if (auto sku = boot_info_value(*boot_info, "sku"))
            if (unsigned type = type_from_sku(*sku))
                return type;
        if (auto model = boot_info_value(*boot_info, "model"))
            if (unsigned type = type_from_model(*model, atoi_of(boot_info_value(*boot_info, "system_rev"))))
                return type;
    }
    if (cmdline)
        if (unsigned type = type_from_cmdline(*cmdline))
            return type;
    // Last, so that a QEMU guest whose sku, model or command line names a type gets that type
    // rather than KVM. A missing vendor compares unequal.
    if (boot_info && boot_info_value(*boot_info, "vendor") == "QEMU")
        return systype_kvm;
    return 0;
}

namespace {

unsigned get_systype() {
    // The cache holds a code, not an id, and must match exactly. A missing file, an unknown code
    // or "UNKNOWN" leads to a fresh detection.
    if (auto cached = read_line(systype_cache_path))
        if (unsigned type = type_by_code(*cached, false))
            return type;

    // The boot loader's file and the first line of the command line (at most 383 bytes).
    unsigned type = detect_systype(read_text(boot_info_path, 1 << 16), read_line("/proc/cmdline", 383));
    // An undetected type is not stored, so the next call tries again. The write's result is
    // ignored, since the type is already known.
    if (type != 0)
        kavari_echo(sys_type_by_id(type).code, systype_cache_path, "w");
    return type;
}

} // namespace

} // namespace kv

extern "C" {

unsigned int get_systype(void) {
    try {
        // No exception may cross into C callers; running out of memory therefore reads as type 0,
        // the same as an unknown machine.
        return kv::get_systype();
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

} // extern "C"
