// SPDX-License-Identifier: LGPL-2.1-or-later
// The library's one family of readers and writers for small kernel and system files (procfs, sysfs,
// configfs, /etc).  The exported C helpers are built on these; code inside the library uses them directly.
#pragma once

#include "common/handle.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kv {

// Reads that could not be done, told apart from objects that are not there.  A caller that must not take a
// failed read for an absent object (the storage scan: a disk whose partitions cannot be listed is no
// missing disk) starts a ReadWatch; while it lives, the readers below and the code that calls
// note_read_fault record the first fault on this thread, and the caller asks for it when it is done.
enum class ReadKind {
    file,  // a kernel or system file or directory: out of descriptors or memory, or an I/O error
    device // a device's own data: out of descriptors or memory only (an I/O error belongs to the device)
};

// The error is a fault of a read of that kind rather than an answer (ENOENT, ENODATA ... say "not there").
bool is_read_fault(int err, ReadKind kind = ReadKind::file) noexcept;

// Records err in every ReadWatch of this thread that has no fault yet, when it is a fault of that kind.
void note_read_fault(int err, ReadKind kind = ReadKind::file) noexcept;

class ReadWatch {
  public:
    ReadWatch() noexcept;
    ~ReadWatch();
    ReadWatch(const ReadWatch &) = delete;
    ReadWatch &operator=(const ReadWatch &) = delete;
    // The errno of the first fault since this watch started; 0 when none.
    int fault() const noexcept { return fault_; }

  private:
    friend void note_read_fault(int, ReadKind) noexcept;
    ReadWatch *outer_;
    int fault_ = 0;
};

// The whole file, at most max bytes; nullopt if it cannot be opened or read.
std::optional<std::string> read_text(const std::string &path, size_t max = 1 << 20) noexcept;

// The first line of the file (at most max bytes) with trailing white space removed, but never the line's
// first character; nullopt if the file cannot be opened or read or holds no line.
std::optional<std::string> read_line(const std::string &path, size_t max = 4096) noexcept;

// The first up to 20 bytes of the file parsed as an integer with base 0 ("0x1f", "017", "42\n"); text that is
// no number gives 0.  nullopt if the file cannot be opened or read or is empty.
std::optional<int64_t> read_int64(const std::string &path) noexcept;

// Opens a stdio stream with an fopen mode ("w", "a", "r+" ...), close-on-exec.
File open_file(const char *path, const char *mode) noexcept;

// Failure results of write_text; errno tells the cause.
constexpr int write_failed = -1;      // writing or closing failed: a sysfs value the kernel rejected, ENOSPC
constexpr int write_open_failed = -2; // the file could not be opened

// Replaces (mode "w") or extends (mode "a") the file with the text and closes it.  0, or write_failed or
// write_open_failed with errno set.  A value the kernel rejects only when the stream is flushed at close is
// reported as write_failed.
int write_text(const char *path, std::string_view text, const char *mode = "w") noexcept;

// Owner and mode of a file that replace_file writes.
struct FileMode {
    uid_t uid;
    gid_t gid;
    mode_t mode; // permission bits (07777)
};

// Replaces the file at PATH by one holding TEXT so that a crash or a failed step leaves either the old file
// or the complete new one, never a mix: the text goes into a temporary file of its own in the same
// directory (".NAME.XXXXXX"), which is flushed to the disk, renamed over PATH, and then the directory is
// flushed too. The new file gets MODE, or the old file's owner and mode when MODE is nullopt (the old file
// must then exist). A symbolic link at PATH is replaced, not followed: callers resolve it first when they
// mean its target. 0, or -1 with errno set; on failure no temporary file is left and PATH is as it was
// (except when only the final flush of the directory failed: the new file is then in place).
int replace_file(const std::string &path, std::string_view text,
                 std::optional<FileMode> mode = std::nullopt) noexcept;

// Rewrites the file at PATH in place, keeping its inode, owner and mode, for a caller that may write the file
// but not create files beside it. OLD is the file's present text. Room for the new text is claimed before
// the old text is touched (the blocks reserved, the part beyond the old end written first), so a full file
// system fails the call with the old text whole; a step that fails after the old text was overwritten puts
// the old text back. 0, or -1 with errno set.
int rewrite_in_place(const std::string &path, std::string_view old, std::string_view text) noexcept;

} // namespace kv
