// SPDX-License-Identifier: LGPL-2.1-or-later
// Mount table files edited in place: every line that is not changed is copied byte for byte, and the new file
// replaces the old one through a flushed temporary copy and a rename.
#include "common/fstab.hpp"

#include "common/files.hpp"
#include "common/handle.hpp"
#include "common/strings.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {
namespace {

// Mount tables are small; anything larger is not one.
constexpr size_t max_table_size = 16 << 20;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string decode_field(std::string_view f) {
    std::string out;
    out.reserve(f.size());
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] == '\\' && f.size() - i >= 4 && f[i + 1] >= '0' && f[i + 1] <= '3' && f[i + 2] >= '0' &&
            f[i + 2] <= '7' && f[i + 3] >= '0' && f[i + 3] <= '7') {
            out += static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0'));
            i += 3;
        } else {
            out += f[i];
        }
    }
    return out;
}

void encode_field(std::string &out, const std::string &f) {
    if (f.empty()) {
        out += '-'; // an empty field would shift the ones after it
        return;
    }
    for (char c : f) {
        switch (c) {
        case ' ':
            out += "\\040";
            break;
        case '\t':
            out += "\\011";
            break;
        case '\n':
            out += "\\012";
            break;
        case '\\':
            out += "\\134";
            break;
        default:
            // Other control characters as octal escapes too: the reader decodes every such escape, and a
            // bare form feed or vertical tab would split the field when the table is read again.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                const unsigned char u = static_cast<unsigned char>(c);
                out += '\\';
                out += static_cast<char>('0' + (u >> 6));
                out += static_cast<char>('0' + ((u >> 3) & 7));
                out += static_cast<char>('0' + (u & 7));
            } else {
                out += c;
            }
        }
    }
}

int number_field(std::string_view f) {
    std::string s(f);
    return static_cast<int>(std::strtol(s.c_str(), nullptr, 10));
}

} // namespace

bool parse_fstab_line(std::string_view line, FstabEntry &entry) {
    std::string_view fields[6];
    size_t n = 0, i = 0;
    while (n < 6) {
        while (i < line.size() && is_blank(line[i]))
            ++i;
        if (i >= line.size() || line[i] == '\n' || line[i] == '\r')
            break;
        if (n == 0 && line[i] == '#')
            return false;
        size_t start = i;
        while (i < line.size() && !is_space(line[i]))
            ++i;
        fields[n++] = line.substr(start, i - start);
    }
    if (n < 2)
        return false;
    entry = FstabEntry{};
    entry.spec = decode_field(fields[0]);
    entry.dir = decode_field(fields[1]);
    if (n > 2)
        entry.type = decode_field(fields[2]);
    if (n > 3)
        entry.opts = decode_field(fields[3]);
    if (n > 4)
        entry.freq = number_field(fields[4]);
    if (n > 5)
        entry.passno = number_field(fields[5]);
    return true;
}

std::string format_fstab_entry(const FstabEntry &e) {
    std::string out;
    encode_field(out, e.spec);
    // A line that begins with '#' is a comment: a first field that does is written with its '#' escaped.
    if (!out.empty() && out[0] == '#')
        out.replace(0, 1, "\\043");
    out += ' ';
    encode_field(out, e.dir);
    out += ' ';
    encode_field(out, e.type);
    out += ' ';
    encode_field(out, e.opts.empty() ? std::string("defaults") : e.opts);
    out += ' ';
    out += std::to_string(e.freq);
    out += ' ';
    out += std::to_string(e.passno);
    return out;
}

int rewrite_fstab(const char *path, const FstabEdit &edit) noexcept {
    if (!path || !*path || !edit) {
        errno = EINVAL;
        return -1;
    }
    try {
        char resolved[PATH_MAX];
        if (!::realpath(path, resolved))
            return -1;
        std::optional<std::string> old = read_text(resolved, max_table_size);
        if (!old)
            return -1;
        std::string text;
        text.reserve(old->size());
        bool changed = false;
        std::string_view rest = *old;
        while (!rest.empty()) {
            size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
            rest.remove_prefix(line.size());
            FstabEntry entry, replacement;
            FstabAction action = FstabAction::keep;
            if (parse_fstab_line(line, entry))
                action = edit(entry, replacement);
            switch (action) {
            case FstabAction::keep:
                text += line;
                break;
            case FstabAction::drop:
                changed = true;
                break;
            case FstabAction::replace:
                changed = true;
                text += format_fstab_entry(replacement);
                text += '\n';
                break;
            }
        }
        if (!changed)
            return 0;
        return replace_file(resolved, text); // the old file's owner and mode
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

} // namespace kv
