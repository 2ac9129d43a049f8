// SPDX-License-Identifier: LGPL-2.1-or-later
// Editing mount table files (/etc/fstab and files of its format) so that a crash at any moment leaves either
// the old or the new file, whole.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kv {

// One entry with its fields decoded (the octal escapes \040, \011, \012 and \134 turned back into
// characters).
struct FstabEntry {
    std::string spec, dir, type, opts;
    int freq = 0, passno = 0;
};

enum class FstabAction {
    keep,    // the line stays as it is, byte for byte
    drop,    // the line goes
    replace, // the line is replaced by the entry the edit filled in
};

using FstabEdit = std::function<FstabAction(const FstabEntry &entry, FstabEntry &replacement)>;

// Parses one line of a mount table; false for lines that hold no entry (blank lines, comments, a lone field).
// Fields may be of any length.
bool parse_fstab_line(std::string_view line, FstabEntry &entry);

// The entry as one line without its newline, fields escaped as the mount-table writer escapes them.
std::string format_fstab_entry(const FstabEntry &entry);

// Passes every entry of the file through EDIT.  Lines that are not entries, and entries kept, are copied
// unchanged.  When some entry is dropped or replaced, the new text replaces the file through replace_file (a
// temporary file beside it with the same mode and owner, flushed, renamed over it, the directory flushed),
// so that a crash leaves the old file or the new one; when nothing changes the file is not touched.  A
// link is followed: its target is rewritten in its own directory.  0, or -1 with errno set when the file
// cannot be read or the new one cannot be written or put in place (the old file then stays as it was).
int rewrite_fstab(const char *path, const FstabEdit &edit) noexcept;

} // namespace kv
