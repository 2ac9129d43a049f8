// SPDX-License-Identifier: LGPL-2.1-or-later
#include "recorded_fixture.hpp"

#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kvtest {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Undoes dump-layout's escaping (\\, \n, \t, \xNN); false on a broken escape.
bool unescape(std::string_view in, std::string *out) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out->push_back(in[i]);
            continue;
        }
        // A backslash at the very end has nothing to escape. On any false return the output may
        // hold the part decoded so far.
        if (++i == in.size())
            return false;
        switch (in[i]) {
        case '\\':
            out->push_back('\\');
            break;
        case 'n':
            out->push_back('\n');
            break;
        case 't':
            out->push_back('\t');
            break;
        case 'x': {
            // Both digits are bounds-checked before being read. For \x41 they are 4 and 1, giving
            // 4 << 4 | 1 = 65, the letter A.
            int hi = i + 1 < in.size() ? hex_digit(in[i + 1]) : -1;
            int lo = i + 2 < in.size() ? hex_digit(in[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                return false;
            out->push_back(static_cast<char>(hi << 4 | lo));
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

// Two digits make one byte, so an odd length is refused at once. Empty input succeeds with an
// empty result.
bool unhex(std::string_view in, std::string *out) {
    if (in.size() % 2)
        return false;
    out->clear();
    for (size_t i = 0; i < in.size(); i += 2) {
        int hi = hex_digit(in[i]), lo = hex_digit(in[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(static_cast<char>(hi << 4 | lo));
    }
    return true;
}

bool parse_u64(std::string_view s, uint64_t *v) {
    // Nineteen digits can't overflow, as 9999999999999999999 is below the 64-bit maximum of
    // 18446744073709551615. Leading zeros count towards the limit, and *v is set only on success.
    if (s.empty() || s.size() > 19)
        return false;
    uint64_t r = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        r = r * 10 + static_cast<uint64_t>(c - '0');
    }
    *v = r;
    return true;
}

// Splits "WORD REST" at the first blank.
std::string_view take_word(std::string_view *line) {
    // Without a blank the whole line is the word and the rest becomes empty. Only one blank is
    // consumed, so a second one would yield an empty word next.
    size_t sp = line->find(' ');
    std::string_view w = line->substr(0, sp);
    *line = sp == std::string_view::npos ? std::string_view() : line->substr(sp + 1);
    return w;
}

} // namespace

std::vector<RecordedEntry> parse_recorded_machine(std::string_view text) {
    std::vector<RecordedEntry> entries;
    size_t lineno = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++lineno;
        if (line.empty())
            continue;
        std::string_view kind = take_word(&line);
        bool ok = kind.size() == 1;
        if (ok && kind[0] == 'r') {
            std::string_view off = take_word(&line);
            uint64_t offset = 0;
            std::string bytes;
            // An "r" line adds a block to the "b" entry directly before it in the list. It must
            // hold 512 bytes, start on a multiple of 512 and end within the image: with size
            // 1048576 the last allowed offset is 1048064. The emptiness test comes first because
            // back() needs an entry.
            ok = !entries.empty() && entries.back().kind == 'b' && parse_u64(off, &offset) &&
                 unhex(line, &bytes) && bytes.size() == 512 && offset % 512 == 0 &&
                 offset + 512 <= entries.back().size;
            if (ok)
                entries.back().blocks.emplace_back(offset, std::move(bytes));
        } else if (ok) {
            RecordedEntry e;
            e.kind = kind[0];
            std::string_view path = take_word(&line);
            // The path is escaped in the manifest, so a blank inside it must be written as \x20 or
            // take_word would end it there.
            ok = unescape(path, &e.path) && !e.path.empty() && e.path[0] == '/' &&
                 e.path.find("/../") == std::string::npos;
            switch (e.kind) {
            case 'd':
                // A directory has no value, so anything after its path makes the line malformed.
                ok = ok && line.empty();
                break;
            case 'f':
            case 'l':
                ok = ok && unescape(line, &e.value);
                break;
            case 'b':
                ok = ok && parse_u64(line, &e.size);
                break;
            default:
                ok = false;
            }
            if (ok)
                entries.push_back(std::move(e));
        }
        // The words already taken are gone from the line, so the message shows only the remainder;
        // the line number locates the entry.
        if (!ok)
            ADD_FAILURE() << "recorded machine, line " << lineno << " is malformed: " << line.substr(0, 80);
    }
    return entries;
}

std::string recorded_layout_dir(const std::string &layout) {
    return std::string(source_dir) + "/tests/fixtures/recorded/" + layout;
}

void lay_down_recorded(const std::string &layout) {
    const std::string manifest = recorded_layout_dir(layout) + "/machine.txt";
    std::optional<std::string> text = read_file_if(manifest);
    if (!text) {
        ADD_FAILURE() << "no recorded layout " << layout << " (" << manifest << ")";
        return;
    }
    for (const RecordedEntry &e : parse_recorded_machine(*text)) {
        switch (e.kind) {
        case 'd':
            make_dirs(e.path);
            break;
        case 'f':
            write_file(e.path, e.value);
            break;
        case 'l':
            make_symlink(e.value, e.path);
            break;
        case 'b': {
            // The image's parent may not have an entry of its own, and open doesn't create
            // directories.
            make_dirs(e.path.substr(0, e.path.rfind('/')));
            int fd = open(e.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
            if (fd < 0) {
                ADD_FAILURE() << "cannot create " << e.path << ": " << std::strerror(errno);
                break;
            }
            // Extending the file gives it the full recorded size with zeros throughout, so only
            // the recorded blocks need writing. After a failure the && chain skips the remaining
            // writes.
            bool ok = ftruncate(fd, static_cast<off_t>(e.size)) == 0;
            for (const auto &[offset, bytes] : e.blocks)
                ok = ok && pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                               static_cast<ssize_t>(bytes.size());
            close(fd);
            if (!ok)
                ADD_FAILURE() << "cannot lay down " << e.path << ": " << std::strerror(errno);
            break;
        }
        }
    }
}

// These outputs sit outside machine.txt, so lay_down_recorded doesn't place them in the sandbox; a
// caller fetches the text here, for instance to script a fake tool's answer.
std::string recorded_tool_output(const std::string &layout, const std::string &file) {
    return read_file(recorded_layout_dir(layout) + "/tools/" + file);
}

} // namespace kvtest
