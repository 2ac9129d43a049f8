// SPDX-License-Identifier: LGPL-2.1-or-later
// Reading and writing small kernel and system files, testing paths, creating directory trees, copying and
// moving files, opening paths without following links.
#include "common/files.hpp"

#include "common/handle.hpp"
#include "common/strings.hpp"
#include "kavari.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace kv {

namespace {
thread_local ReadWatch *innermost_watch = nullptr;
} // namespace

bool is_read_fault(int err, ReadKind kind) noexcept {
    switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
        return true;
    case EIO:
        return kind == ReadKind::file;
    default:
        return false;
    }
}

void note_read_fault(int err, ReadKind kind) noexcept {
    if (!innermost_watch || !is_read_fault(err, kind))
        return;
    for (ReadWatch *w = innermost_watch; w; w = w->outer_)
        if (w->fault_ == 0)
            w->fault_ = err;
}

ReadWatch::ReadWatch() noexcept : outer_(innermost_watch) {
    innermost_watch = this;
}

ReadWatch::~ReadWatch() {
    innermost_watch = outer_;
}

} // namespace kv

namespace {

// The failed read's errno goes to the read watches, and stays the caller's errno.
void note_failure() {
    int e = errno;
    kv::note_read_fault(e);
    errno = e;
}

ssize_t read_retry(int fd, void *buf, size_t n) {
    ssize_t r;
    do
        r = ::read(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}

ssize_t write_retry(int fd, const void *buf, size_t n) {
    ssize_t r;
    do
        r = ::write(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}

// Reads up to n bytes, in several reads where the file hands out less at a time (pipes, some procfs files).
// With `line` set, the data ends after the first newline.  The count, or -1 on a read error.
ssize_t read_upto(int fd, char *buf, size_t n, bool line) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read_retry(fd, buf + got, n - got);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        if (line) {
            if (const void *nl = memchr(buf + got, '\n', static_cast<size_t>(r)))
                return static_cast<const char *>(nl) - buf + 1;
        }
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// The first line of the file into buf (at most size-1 bytes, the last byte always NUL), trailing white space
// removed down to the first character.  Its length, or -1 if the file cannot be opened or read or holds no
// line (the buffer then holds the empty string).
ssize_t read_line_into(const char *path, char *buf, size_t size) {
    if (!path || !buf || size == 0) {
        errno = EINVAL;
        return -1;
    }
    buf[0] = '\0';
    buf[size - 1] = '\0';
    kv::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        note_failure();
        return -1;
    }
    ssize_t n;
    if (size > 1) {
        n = read_upto(fd.get(), buf, size - 1, true);
    } else {
        // No room for text: a one-byte probe still tells an empty file from one with a line.
        char probe;
        n = read_retry(fd.get(), &probe, 1);
    }
    if (n < 0)
        note_failure();
    if (n <= 0) {
        buf[0] = '\0';
        return -1;
    }
    if (size == 1)
        n = 0;
    buf[n] = '\0';
    // A NUL byte in the file ends the line as the caller sees it.
    n = static_cast<ssize_t>(strnlen(buf, static_cast<size_t>(n)));
    while (n > 1 && kv::is_space(buf[n - 1]))
        buf[--n] = '\0';
    return n;
}

// The first up to 20 bytes of the file parsed with base 0; nullopt if it cannot be opened or read or is
// empty.
std::optional<int64_t> read_int64_at(const char *path) {
    kv::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        note_failure();
        return std::nullopt;
    }
    char buf[21];
    ssize_t n = read_upto(fd.get(), buf, sizeof buf - 1, false);
    if (n < 0)
        note_failure();
    if (n <= 0)
        return std::nullopt;
    buf[n] = '\0';
    return static_cast<int64_t>(strtoll(buf, nullptr, 0));
}

} // namespace

namespace kv {

std::optional<std::string> read_text(const std::string &path, size_t max) noexcept {
    try {
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            note_failure();
            return std::nullopt;
        }
        std::string text;
        char chunk[4096];
        while (text.size() < max) {
            ssize_t r = read_retry(fd.get(), chunk, std::min(sizeof chunk, max - text.size()));
            if (r < 0) {
                note_failure();
                return std::nullopt;
            }
            if (r == 0)
                break;
            text.append(chunk, static_cast<size_t>(r));
        }
        return text;
    } catch (const std::bad_alloc &) {
        note_read_fault(ENOMEM);
        errno = ENOMEM;
        return std::nullopt;
    }
}

std::optional<std::string> read_line(const std::string &path, size_t max) noexcept {
    try {
        std::string line(max + 1, '\0');
        ssize_t n = read_line_into(path.c_str(), line.data(), line.size());
        if (n < 0)
            return std::nullopt;
        line.resize(static_cast<size_t>(n));
        return line;
    } catch (const std::bad_alloc &) {
        note_read_fault(ENOMEM);
        errno = ENOMEM;
        return std::nullopt;
    }
}

std::optional<int64_t> read_int64(const std::string &path) noexcept {
    return read_int64_at(path.c_str());
}

File open_file(const char *path, const char *mode) noexcept {
    if (!path || !mode) {
        errno = EINVAL;
        return File();
    }
    // "e" makes the stream's descriptor close-on-exec.
    char m[16];
    int n = snprintf(m, sizeof m, "%se", mode);
    if (n < 0 || static_cast<size_t>(n) >= sizeof m) {
        errno = EINVAL;
        return File();
    }
    File f(::fopen(path, m));
    if (!f && mode[0] == 'r')
        note_failure();
    return f;
}

int write_text(const char *path, std::string_view text, const char *mode) noexcept {
    File f = open_file(path, mode);
    if (!f)
        return write_open_failed;
    // A sysfs or procfs attribute usually rejects a value only when the buffered text reaches it, at the
    // flush in fclose, so the result of closing is part of the result of writing.
    bool written = fwrite(text.data(), 1, text.size(), f.get()) == text.size();
    int saved = errno;
    int closed = f.close();
    if (!written) {
        errno = saved;
        return write_failed;
    }
    return closed == 0 ? 0 : write_failed;
}

namespace {

bool write_whole(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool pwrite_whole(int fd, std::string_view text, off_t at) noexcept {
    while (!text.empty()) {
        ssize_t n = ::pwrite(fd, text.data(), text.size(), at);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
        at += n;
    }
    return true;
}

} // namespace

int rewrite_in_place(const std::string &path, std::string_view old, std::string_view text) noexcept {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd)
        return -1;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return -1;
    const off_t old_size = st.st_size;
    const auto new_size = static_cast<off_t>(text.size());
    int saved;
    if (new_size > old_size) {
        // Every block the new text needs, before anything is written; a file system without preallocation
        // still fails the write beyond the old end below, which leaves the old text alone.
        if (::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, new_size) != 0 && errno != EOPNOTSUPP &&
            errno != ENOSYS) {
            saved = errno;
            [[maybe_unused]] int cut = ::ftruncate(fd.get(), old_size); // drop blocks reserved past the end
            errno = saved;
            return -1;
        }
        if (!pwrite_whole(fd.get(), text.substr(static_cast<size_t>(old_size)), old_size) ||
            ::fdatasync(fd.get()) != 0) {
            saved = errno;
            [[maybe_unused]] int cut = ::ftruncate(fd.get(), old_size);
            errno = saved;
            return -1;
        }
    }
    // The old text is overwritten from here on: a failure puts it back.
    const size_t head = std::min(text.size(), static_cast<size_t>(old_size));
    if (pwrite_whole(fd.get(), text.substr(0, head), 0) &&
        (new_size >= old_size || ::ftruncate(fd.get(), new_size) == 0) && ::fsync(fd.get()) == 0)
        return ::close(fd.release());
    saved = errno;
    if (pwrite_whole(fd.get(), old, 0)) {
        [[maybe_unused]] int cut = ::ftruncate(fd.get(), static_cast<off_t>(old.size()));
        [[maybe_unused]] int synced = ::fsync(fd.get());
    }
    errno = saved;
    return -1;
}

int replace_file(const std::string &path, std::string_view text, std::optional<FileMode> mode) noexcept {
    try {
        if (!mode) {
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0)
                return -1;
            mode = FileMode{st.st_uid, st.st_gid, st.st_mode & 07777};
        }
        size_t slash = path.rfind('/');
        std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        std::string temp = slash == std::string::npos ? "." + path : dir + "/." + path.substr(slash + 1);
        temp += ".XXXXXX";
        Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
        if (!fd)
            return -1;
        // Owner first: fchown clears set-id bits, which fchmod then restores. A failed chown (not root)
        // leaves the caller's owner.
        [[maybe_unused]] int owned = ::fchown(fd.get(), mode->uid, mode->gid);
        bool ok = ::fchmod(fd.get(), mode->mode & 07777) == 0 && write_whole(fd.get(), text) &&
                  ::fsync(fd.get()) == 0;
        if (::close(fd.release()) != 0)
            ok = false;
        if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
            int saved = errno;
            ::unlink(temp.c_str());
            errno = saved;
            return -1;
        }
        Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!d || ::fsync(d.get()) != 0)
            return -1;
        return 0;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

} // namespace kv

extern "C" {

int64_t filetoll(const char *path) {
    if (!path)
        return -EINVAL;
    return read_int64_at(path).value_or(-EINVAL);
}

char *filereadline(const char *path, char *buf, int size) {
    if (size <= 0)
        return nullptr;
    return read_line_into(path, buf, static_cast<size_t>(size)) < 0 ? nullptr : buf;
}

int read_from_sysfs(const char *path, char *buf, int size) {
    if (size <= 0)
        return -1;
    return static_cast<int>(read_line_into(path, buf, static_cast<size_t>(size)));
}

int read_entire_from_sysfs(const char *path, char *buf, int size) {
    if (!path || !buf || size <= 0)
        return -EINVAL;
    buf[0] = '\0';
    kv::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        note_failure();
        return -1;
    }
    ssize_t n = read_upto(fd.get(), buf, static_cast<size_t>(size) - 1, false);
    if (n < 0) {
        note_failure();
        buf[0] = '\0';
        return -1;
    }
    buf[n] = '\0';
    return static_cast<int>(n);
}

int get_sector_size(const char *disk) {
    char path[96];
    if (!disk)
        return 512;
    int n = snprintf(path, sizeof path, "/sys/block/%s/queue/logical_block_size", disk);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        return 512;
    int64_t size = filetoll(path);
    return size > 0 && size <= INT_MAX ? static_cast<int>(size) : 512;
}

int writetofile(const char *path, const char *mode, const char *fmt, ...) {
    if (!path || !fmt) {
        errno = EINVAL;
        return -1;
    }
    kv::File f = kv::open_file(path, mode ? mode : "w");
    if (!f)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    int r = vfprintf(f.get(), fmt, ap);
    va_end(ap);
    if (r < 0)
        return r;
    return f.close();
}

int kavari_echo(const char *text, const char *path, const char *mode) {
    if (!path)
        return 0;
    int r = kv::write_text(path, text ? text : "", mode ? mode : "w");
    return r == kv::write_open_failed ? 0 : r;
}

int write_sysfs_string(const char *path, const char *text) {
    if (!path || !*path || !text)
        return -EINVAL;
    switch (kv::write_text(path, text, "w")) {
    case 0:
        return *text ? 0 : 1;
    case kv::write_open_failed:
        return -ENOENT;
    default:
        // The kernel refused the value (EINVAL, EBUSY, ENOSPC ...); errno tells which.
        return -1;
    }
}

int exists(const char *path, char type) {
    struct stat st;
    if (!path || lstat(path, &st) != 0)
        return 0;
    switch (type) {
    case 'e':
        return 1;
    case 'f':
        return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
    case 'd':
        return S_ISDIR(st.st_mode);
    case 'l':
        return S_ISLNK(st.st_mode);
    case 'b':
        return S_ISBLK(st.st_mode);
    case 'c':
        return S_ISCHR(st.st_mode);
    case 'p':
        return S_ISFIFO(st.st_mode);
    case 'S':
        return S_ISSOCK(st.st_mode);
    case 's':
        // The root directory of every btrfs subvolume has inode number 256.
        return S_ISDIR(st.st_mode) && st.st_ino == 256;
    default:
        return 0;
    }
}

} // extern "C"

namespace {

// mkdir that accepts an existing directory; keeps mkdir's errno when the existing object is something else.
int mkdir_one(const char *path, mode_t mode) {
    if (mkdir(path, mode) == 0)
        return 0;
    if (errno != EEXIST)
        return -1;
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
        return 0;
    errno = EEXIST;
    return -1;
}

} // namespace

extern "C" {

int make_dir(char *path, mode_t mode) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    for (char *p = path; *p;) {
        if (*p != '/') {
            ++p;
            continue;
        }
        char *end = p + strspn(p, "/");
        if (*end == '\0')
            break; // a trailing separator is covered by the final mkdir of the whole path
        char saved = *end;
        *end = '\0';
        int r = mkdir_one(path, mode);
        *end = saved;
        if (r != 0)
            return -1;
        p = end;
    }
    return mkdir_one(path, mode);
}

int copy_file(const char *src, const char *dst) {
    kv::Fd in(src ? ::open(src, O_RDONLY | O_CLOEXEC) : -1);
    if (!in)
        return 1;
    struct stat st;
    if (fstat(in.get(), &st) != 0)
        return 4;
    kv::Fd out(dst ? ::open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1);
    if (!out)
        return 2;
    int result = 0;
    char buf[16384];
    for (;;) {
        ssize_t n = read_retry(in.get(), buf, sizeof buf);
        if (n == 0)
            break;
        // A read error would leave a shortened copy that move_file then takes for the whole file and
        // removes the source; it fails the copy like a failed or short write.
        if (n < 0 || write_retry(out.get(), buf, static_cast<size_t>(n)) != n) {
            result = -1;
            break;
        }
    }
    // Owner and mode are given whatever the copy's outcome and are not part of the result.  Owner first:
    // fchown clears the set-user-ID and set-group-ID bits, which fchmod then restores.
    int saved = errno;
    [[maybe_unused]] int owned = fchown(out.get(), st.st_uid, st.st_gid);
    [[maybe_unused]] int moded = fchmod(out.get(), st.st_mode & 07777);
    errno = saved;
    // Some file systems (NFS, FUSE) report a failed write-back only at close.
    if (::close(out.release()) != 0 && result == 0)
        result = -1;
    return result;
}

int move_file(const char *src, const char *dst) {
    if (!src || !dst) {
        errno = EINVAL;
        return 3;
    }
    if (rename(src, dst) == 0)
        return 0;
    if (errno != EXDEV)
        return 3;
    int r = copy_file(src, dst);
    if (r != 0)
        return r;
    unlink(src);
    return 0;
}

int is_mountpoint(const char *path) {
    struct stat st, parent;
    if (!path || lstat(path, &st) != 0 || !S_ISDIR(st.st_mode))
        return 0;
    // The whole path, however long: the parent of a cut path would be some other directory.
    char up[PATH_MAX + 4];
    int n = snprintf(up, sizeof up, "%s/..", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof up || lstat(up, &parent) != 0)
        return 0;
    // "/" is its own parent: same device and inode.
    return st.st_dev != parent.st_dev || st.st_ino == parent.st_ino;
}

int is_root_fs(const char *path) {
    if (!path || !*path)
        return 0;
    struct stat st, root;
    if (stat(path, &st) != 0 || stat("/", &root) != 0)
        return -1;
    return st.st_dev == root.st_dev;
}

int dev_is_busy(const char *devpath) {
    // O_EXCL without O_CREAT on a block device fails with EBUSY while anything holds it: a mount, an array,
    // a mapping or another exclusive opener. The claim does not need write access, and a read-only
    // descriptor leaves no write-close behind for udev to answer with change events (and array assembly).
    kv::Fd fd(devpath ? ::open(devpath, O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC) : -1);
    if (!fd)
        return -1;
    // A directory opens read-only too, but it is no device and so never free to be used as one.
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        return -1;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    return 0;
}

int safe_open(const char *path, int flags, mode_t mode) {
    if (!path || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    char *copy = strdup(path);
    if (!copy)
        return -1;
    kv::Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    char *name = copy + strspn(copy, "/");
    for (char *slash; dir && (slash = strchr(name, '/'));) {
        char *next = slash + strspn(slash, "/");
        memset(slash, '\0', static_cast<size_t>(next - slash));
        // Fd::reset closes the previous directory keeping errno of the open.
        dir.reset(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        name = next;
    }
    int fd = dir ? ::openat(dir.get(), name, flags | O_NOFOLLOW | O_CLOEXEC, mode) : -1;
    int saved = errno;
    free(copy);
    errno = saved;
    return fd;
}

int sync_fs(const char *path) {
    kv::Fd fd(path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1);
    if (!fd)
        return -1;
    // syncfs reports write-back errors of the file system; they are failures of the call.
    if (syncfs(fd.get()) != 0)
        return -1;
    return ::close(fd.release());
}

int _l_fclose(const char *file, int line, const char *func, FILE *stream) {
    if (!stream)
        return -1;
    int r = fclose(stream);
    if (r != 0) {
        int err = errno;
        syslog(LOG_ERR, "[%s:%d:%s] Failed to call fclose. r = %d, errno = %d\n", file ? file : "", line,
               func ? func : "", r, err);
        errno = err;
    }
    return r;
}

int read_from_socket(const char *path, char *buf, int size) {
    if (!path || !buf || size <= 0) {
        errno = EINVAL;
        return -1;
    }
    kv::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpyt(addr.sun_path, path, sizeof addr.sun_path);
    if (connect(sock.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
        return -1;
    memset(buf, 0, static_cast<size_t>(size));
    ssize_t n;
    do
        n = recv(sock.get(), buf, static_cast<size_t>(size), 0);
    while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

} // extern "C"
