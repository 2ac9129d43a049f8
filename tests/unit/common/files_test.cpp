// SPDX-License-Identifier: LGPL-2.1-or-later
// Readers and writers of small files, path tests, directory trees, copies, link-safe opens and sockets.
#include "common/files.hpp"
#include "kavari.h"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/btrfs.h>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <syslog.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

using kvtest::make_dirs;
using kvtest::make_symlink;
using kvtest::path_exists;
using kvtest::read_file;
using kvtest::write_file;

namespace {

// The lowest free descriptor number: it moves up when a call leaks a descriptor.
int lowest_free_fd() {
    // POSIX has open return the lowest unused number, and closing it at once gives it back. Two
    // calls around a piece of code therefore agree unless that code left a lower slot taken.
    // Nothing else in the process may open descriptors in between.
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return fd;
}

// Looks at the path itself and does not follow a final link. A failed lstat is recorded as a
// non-fatal failure, because a fatal assertion cannot be used in a function that returns a value;
// the caller then gets the zeroed structure.
struct stat lstat_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// ---------------------------------------------------------------------------------------------------------------
// Reading

struct LineCase {
    std::optional<std::string> content; // nullopt: no such file
    int size;                           // buffer size handed to filereadline and read_from_sysfs
    int64_t number;                     // filetoll
    std::optional<std::string> line;    // filereadline, nullopt for NULL
};

// Each row is written to one path and put through four readers. The numbers show base detection
// (0x10 is 16, 017 is 15) and parsing that stops at the first foreign character (-5 apples is -5).
// Trailing white space goes, but the first character stays: three spaces and a newline give one
// space, and a lone newline stays a newline.
TEST(FileReaders, NumbersAndLines) {
    const LineCase cases[] = {
        {"0x10\n", 64, 16, "0x10"},
        {"42\n", 64, 42, "42"},
        {"017", 64, 15, "017"},
        {"-5 apples", 64, -5, "-5 apples"},
        {"abc  \n\n", 64, 0, "abc"},
        {"\n", 64, 0, "\n"},
        {"   \n", 64, 0, " "},
        {"1\n", 64, 1, "1"},
        {"first\nsecond\n", 64, 0, "first"},
        {"abcdef\n", 4, 0, "abc"},
        // Exact fit of line and NUL, one byte less, two bytes less.
        {"abc\n", 5, 0, "abc"},
        {"abc\n", 4, 0, "abc"},
        {"abc\n", 3, 0, "ab"},
        {"x", 1, 0, ""},
        // A NUL byte ends the line: the length answered is the length the caller sees.
        {std::string("ab\0cd\n", 6), 64, 0, "ab"},
        // Only the first 20 bytes are parsed.
        {std::string(19, ' ') + "12", 64, 1, std::string(19, ' ') + "12"},
        {"", 64, -22, std::nullopt},
        {std::nullopt, 64, -22, std::nullopt},
    };
    // Taken before the loop, so that the check at the end also covers the rows where the file is
    // missing or empty.
    const int fd_floor = lowest_free_fd();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content ? "content '" + *c.content + "' size " + std::to_string(c.size)
                               : "missing file");
        const std::string path = "/tmp/readers/value";
        // Takes away the previous row's file, otherwise the missing-file row would read old
        // content. On the first row there may be nothing to remove, so the result is ignored.
        unlink(path.c_str());
        if (c.content)
            write_file(path, *c.content);

        EXPECT_EQ(filetoll(path.c_str()), c.number);

        char buf[64];
        // The filler makes a NUL in the buffer proof that the call wrote it, and lets a write past
        // the given size show as a lost 'Z'.
        memset(buf, 'Z', sizeof buf);
        char *r = filereadline(path.c_str(), buf, c.size);
        // The last byte within the size must be NUL even when the line is much shorter or the call
        // returned NULL: for 42 with size 64, buf[63] is checked although the text ends at buf[2].
        EXPECT_EQ(buf[c.size - 1], '\0');
        // With size 64 the byte after the end would lie outside the array, so the sentinel check
        // applies to the smaller sizes alone.
        if (c.size < static_cast<int>(sizeof buf)) {
            EXPECT_EQ(buf[c.size], 'Z') << "wrote past the size";
        }
        int len = read_from_sysfs(path.c_str(), buf, c.size);
        // An empty file counts as having no line, just like a missing one. A file holding just a
        // newline does have a line.
        if (!c.line) {
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(len, -1);
            continue;
        }
        EXPECT_EQ(r, buf);
        EXPECT_EQ(buf, *c.line);
        EXPECT_EQ(len, static_cast<int>(c.line->size()));
        // kv::read_line takes a limit in characters where the C functions take a buffer size with
        // room for the NUL. Size 4 becomes limit 3 and yields abc; size 1 becomes limit 0 and
        // yields an empty string, not nullopt.
        EXPECT_EQ(kv::read_line(path, static_cast<size_t>(c.size - 1)), c.line);
    }
    EXPECT_EQ(filetoll(nullptr), -22);
    char buf[8];
    EXPECT_EQ(filereadline("/tmp/readers/value", buf, 0), nullptr);
    EXPECT_EQ(read_from_sysfs(nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(kv::read_line("/tmp/readers/none"), std::nullopt);
    EXPECT_EQ(lowest_free_fd(), fd_floor);
}

// One call of read_entire_from_sysfs. The size is passed on as it stands, also when it is zero or
// negative, and need not match the real buffer.
struct EntireCase {
    const char *path;
    // False passes a null buffer; the local array then has to keep its filler.
    bool with_buf;
    int size;
    int result;
    // A null pointer means the arguments are refused before the buffer is touched. An empty string
    // means the buffer was terminated, which is also expected when the file cannot be opened or
    // read.
    const char *text;
};

// Unlike the line readers, this one keeps newlines and trailing spaces. The size includes the NUL:
// the five bytes of the file fit exactly in 6, size 5 returns the first 4, and size 1 has room for
// the NUL alone.
TEST(FileReaders, EntireFile) {
    write_file("/tmp/entire", "a\nb \n");
    const EntireCase cases[] = {
        {"/tmp/entire", true, 100, 5, "a\nb \n"},
        {"/tmp/entire", true, 3, 2, "a\n"},
        {"/tmp/entire", true, 1, 0, ""},
        {"/tmp/missing", true, 100, -1, ""},
        {"/tmp/entire", true, 6, 5, "a\nb \n"},
        {"/tmp/entire", true, 5, 4, "a\nb "},
        // A directory opens but cannot be read.
        {"/tmp", true, 100, -1, ""},
        {nullptr, true, 100, -22, nullptr},
        {"/tmp/entire", false, 100, -22, nullptr},
        {"/tmp/entire", true, 0, -22, nullptr},
        {"/tmp/entire", true, -1, -22, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path ? c.path : "(null)") + " size " + std::to_string(c.size));
        char buf[100];
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(read_entire_from_sysfs(c.path, c.with_buf ? buf : nullptr, c.size), c.result);
        if (c.text)
            EXPECT_STREQ(buf, c.text);
        else
            EXPECT_EQ(buf[0], 'Z');
        if (c.with_buf && c.size > 0 && c.size < static_cast<int>(sizeof buf)) {
            EXPECT_EQ(buf[c.size], 'Z') << "wrote past the size";
        }
    }

    // Long enough to need more than one small read, with a different last byte, so that a lost or
    // repeated piece changes the comparison.
    std::string big(10000, 'q');
    big[9999] = 'e';
    write_file("/tmp/big", big);
    EXPECT_EQ(kv::read_text("/tmp/big"), big);
    EXPECT_EQ(kv::read_text("/tmp/big", 3), "qqq");
    EXPECT_EQ(kv::read_text("/tmp/missing"), std::nullopt);
    write_file("/tmp/num", "0x1f\n");
    EXPECT_EQ(kv::read_int64("/tmp/num"), 31);
    // An empty file gives nullopt here, where filetoll answers -22, a value a file could also
    // hold.
    write_file("/tmp/num", "");
    EXPECT_EQ(kv::read_int64("/tmp/num"), std::nullopt);
    EXPECT_EQ(kv::read_int64("/tmp/missing"), std::nullopt);
}

// Sizes that are zero, negative or unreadable fall back to 512. For the longest name the path has
// 11 + 59 + 25 = 95 characters, which with the NUL makes 96 bytes; one more letter makes 97, and
// the answer must be 512 although the file exists.
TEST(FileReaders, SectorSize) {
    // A name long enough to overflow the path buffer must not read a file at the cut path or the full one.
    const std::string longest(59, 'a'), too_long(60, 'a');
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"sda", "4096\n"},     {"sdb", "0\n"},      {"sdc", "-1\n"},
        {"sdd", std::nullopt}, {longest, "4096\n"}, {too_long, "4096\n"}};
    // Matched to the rows above by index, so a row added or moved there needs the same change
    // here.
    const int expected[] = {4096, 512, 512, 512, 4096, 512};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto &[disk, content] = cases[i];
        if (content)
            write_file("/sys/block/" + disk + "/queue/logical_block_size", *content);
        EXPECT_EQ(get_sector_size(disk.c_str()), expected[i]) << disk;
    }
    EXPECT_EQ(get_sector_size(nullptr), 512);
}

// ---------------------------------------------------------------------------------------------------------------
// Writing

struct WriteCase {
    const char *what;
    // Wrapping each call in a lambda lets functions with different signatures share one table, and
    // delays the call until the loop has cleared errno.
    std::function<int()> call;
    int result;
    int err;                            // errno after the call, 0: not checked
    const char *path;                   // file to inspect afterwards, nullptr: none
    // Compared only when path is set. Rows without a path carry an empty value here that means
    // nothing.
    std::optional<std::string> content; // nullopt: the file must not exist
};

// The writers report the same trouble differently, and the rows pin that down: for a path that
// cannot be opened writetofile answers -1, kavari_echo 0, write_sysfs_string -2 and kv::write_text
// write_open_failed. /dev/full refuses all data with ENOSPC. A one-letter text waits in the
// stream's buffer and fails at close, while 100000 letters overflow the buffer and fail during the
// write.
TEST(FileWriters, ResultsAndContent) {
    // Old text is needed to tell the modes apart. After an append it is still in front; after the
    // call with a null mode it must be gone.
    for (const char *f : {"/tmp/w/append", "/tmp/w/default", "/tmp/w/echo_append", "/tmp/w/text_append"})
        write_file(f, "old\n");
    const WriteCase cases[] = {
        {"writetofile formats", [] { return writetofile("/tmp/w/a", "w", "%s=%d\n", "x", 5); }, 0, 0,
         "/tmp/w/a", "x=5\n"},
        {"writetofile appends", [] { return writetofile("/tmp/w/append", "a", "more"); }, 0, 0,
         "/tmp/w/append", "old\nmore"},
        {"writetofile NULL mode is w", [] { return writetofile("/tmp/w/default", nullptr, "new"); }, 0, 0,
         "/tmp/w/default", "new"},
        {"writetofile NULL path", [] { return writetofile(nullptr, "w", "x"); }, -1, EINVAL, nullptr, {}},
        {"writetofile unopenable", [] { return writetofile("/tmp/none/x", "w", "x"); }, -1, ENOENT,
         "/tmp/none/x", std::nullopt},
        {"writetofile close fails",
         [] { return writetofile("/dev/full", "w", "x"); },
         -1,
         ENOSPC,
         nullptr,
         {}},
        // A wide character the C locale cannot encode makes the formatting fail; the file is still closed.
        {"writetofile format fails", [] { return writetofile("/tmp/w/bad", "w", "%ls", L"\u00e4"); }, -1,
         EILSEQ, "/tmp/w/bad", ""},
        {"kavari_echo", [] { return kavari_echo("on", "/tmp/w/echo", "w"); }, 0, 0, "/tmp/w/echo", "on"},
        {"kavari_echo appends", [] { return kavari_echo("more", "/tmp/w/echo_append", "a"); }, 0, 0,
         "/tmp/w/echo_append", "old\nmore"},
        {"kavari_echo unopenable", [] { return kavari_echo("x", "/tmp/none/x", "w"); }, 0, 0, "/tmp/none/x",
         std::nullopt},
        {"kavari_echo NULL path", [] { return kavari_echo("x", nullptr, "w"); }, 0, 0, nullptr, {}},
        {"kavari_echo close fails",
         [] { return kavari_echo("x", "/dev/full", "w"); },
         -1,
         ENOSPC,
         nullptr,
         {}},
        {"write_sysfs_string", [] { return write_sysfs_string("/tmp/w/s", "1"); }, 0, 0, "/tmp/w/s", "1"},
        {"write_sysfs_string empty", [] { return write_sysfs_string("/tmp/w/empty", ""); }, 1, 0,
         "/tmp/w/empty", ""},
        {"write_sysfs_string NULL path",
         [] { return write_sysfs_string(nullptr, "x"); },
         -22,
         0,
         nullptr,
         {}},
        {"write_sysfs_string empty path", [] { return write_sysfs_string("", "x"); }, -22, 0, nullptr, {}},
        {"write_sysfs_string NULL text", [] { return write_sysfs_string("/tmp/w/n", nullptr); }, -22, 0,
         "/tmp/w/n", std::nullopt},
        {"write_sysfs_string unopenable",
         [] { return write_sysfs_string("/tmp/none/x", "x"); },
         -2,
         0,
         nullptr,
         {}},
        // The kernel takes or refuses a sysfs value when the stream is flushed at close.
        {"write_sysfs_string reports a refusal at close",
         [] { return write_sysfs_string("/dev/full", "x"); },
         -1,
         ENOSPC,
         nullptr,
         {}},
        {"write_sysfs_string reports a failed write",
         [] { return write_sysfs_string("/dev/full", std::string(100000, 'x').c_str()); },
         -1,
         ENOSPC,
         nullptr,
         {}},
        {"write_text", [] { return kv::write_text("/tmp/w/t", "abc"); }, 0, 0, "/tmp/w/t", "abc"},
        {"write_text appends", [] { return kv::write_text("/tmp/w/text_append", "x", "a"); }, 0, 0,
         "/tmp/w/text_append", "old\nx"},
        {"write_text reports close",
         [] { return kv::write_text("/dev/full", "x"); },
         kv::write_failed,
         ENOSPC,
         nullptr,
         {}},
        {"write_text reports a failed write",
         [] { return kv::write_text("/dev/full", std::string(100000, 'x')); },
         kv::write_failed,
         ENOSPC,
         nullptr,
         {}},
        {"write_text unopenable", [] { return kv::write_text("/tmp/none/x", "x"); }, kv::write_open_failed,
         ENOENT, "/tmp/none/x", std::nullopt},
    };
    const int fd_floor = lowest_free_fd();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Several rows expect the same error in turn, so a value left by an earlier row could
        // otherwise pass for this one's.
        errno = 0;
        EXPECT_EQ(c.call(), c.result);
        // errno is compared before the file is inspected, since those helpers make system calls
        // that may change it.
        if (c.err) {
            EXPECT_EQ(errno, c.err);
        }
        if (c.path && c.content) {
            EXPECT_EQ(read_file(c.path), *c.content);
        }
        if (c.path && !c.content) {
            EXPECT_FALSE(path_exists(c.path));
        }
    }
    // Covers the failing rows too: a stream whose formatting, write or flush failed must still
    // have given its descriptor back.
    EXPECT_EQ(lowest_free_fd(), fd_floor);
}

// ---------------------------------------------------------------------------------------------------------------
// Path types

TEST(Paths, ExistsTypeLetters) {
    write_file("/tmp/e/file", "x");
    make_dirs("/tmp/e/dir");
    // Links are judged by themselves, not by their targets. The link to a directory answers to f
    // and l but not to d, and the dangling one answers to e although its target does not exist.
    make_symlink("/tmp/e/dir", "/tmp/e/dirlink");
    make_symlink("/tmp/e/nowhere", "/tmp/e/dangling");
    ASSERT_EQ(mkfifo("/tmp/e/fifo", 0600), 0);
    {
        // The descriptor is closed at the end of the block, but the socket's node stays in the
        // file system, and that node is what the table examines.
        kv::Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, "/tmp/e/sock");
        ASSERT_EQ(bind(s.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    }
    // Btrfs gives the top directory of a subvolume inode number 256. Another file system could
    // hand out that number by chance, which would make the expected 0 for the letter s unreliable.
    ASSERT_NE(lstat_of("/tmp/e/dir").st_ino, 256u) << "an ordinary directory must not look like a subvolume";

    // For each path, the letters that answer 1; every other letter answers 0.
    const std::pair<const char *, std::string> cases[] = {
        {"/tmp/e/file", "ef"},      {"/tmp/e/dir", "ed"},   {"/tmp/e/dirlink", "efl"},
        {"/tmp/e/dangling", "efl"}, {"/tmp/e/fifo", "ep"},  {"/tmp/e/sock", "eS"},
        {"/dev/null", "ec"},        {"/tmp/e/missing", ""}, {"/tmp/e/file/sub", ""},
    };
    for (const auto &[path, yes] : cases) {
        // Going through all the letters also checks that a path does not answer to a wrong type.
        // The last three, x, E and ?, stand for no type and must answer 0 throughout.
        for (char letter : std::string("efdlbcpSsxE?")) {
            EXPECT_EQ(exists(path, letter), yes.find(letter) != std::string::npos ? 1 : 0)
                << path << " '" << letter << "'";
        }
    }
    EXPECT_EQ(exists(nullptr, 'e'), 0);
}

TEST(Paths, ExistsBlockDevice) {
    // Creating a device node takes privileges the test run may lack, hence the skip instead of a
    // failure.
    if (mknod("/tmp/blk", S_IFBLK | 0600, makedev(7, 0)) != 0)
        GTEST_SKIP() << "cannot create a block device node here: " << strerror(errno);
    for (char letter : std::string("efdlbcpSs"))
        EXPECT_EQ(exists("/tmp/blk", letter), letter == 'e' || letter == 'b') << letter;
}

struct MkdirCase {
    const char *path;
    mode_t mode;
    int result;
    // Left empty where the call fails or where the directory was there before, so that no mode is
    // compared.
    std::vector<std::string> dirs; // directories that exist afterwards with the mode
};

// The rows run in order and build on each other: the second creates /tmp/m/p with mode 0700, and
// the third asks for the same directory again and must get 0.
TEST(Paths, MakeDir) {
    // This mask takes no bits from 0755, 0750 or 0700, so the modes found afterwards can be
    // compared exactly with those asked for.
    umask(022);
    // The relative row has to land in /rel, where its result is looked up.
    ASSERT_EQ(chdir("/"), 0);
    write_file("/c", "a file in the way");
    write_file("/tmp/m/file", "x");
    const MkdirCase cases[] = {
        {"/a//b/", 0755, 0, {"/a", "/a/b"}},
        {"/tmp/m/p/q/r", 0700, 0, {"/tmp/m/p", "/tmp/m/p/q", "/tmp/m/p/q/r"}},
        {"/tmp/m/p", 0755, 0, {}},
        {"/", 0755, 0, {}},
        {"rel//dir", 0750, 0, {"/rel", "/rel/dir"}},
        {"/c//d/", 0755, -1, {}},
        {"/tmp/m/file", 0755, -1, {}},
        {"/tmp/m/file/sub", 0755, -1, {}},
        {"", 0755, -1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // make_dir gets a writable copy, because a string literal must not be modified even for a
        // moment. The comparison after the call holds for failing rows as well.
        char path[64];
        strcpy(path, c.path);
        EXPECT_EQ(make_dir(path, c.mode), c.result);
        EXPECT_STREQ(path, c.path) << "the caller's string must come back unchanged";
        for (const auto &d : c.dirs) {
            struct stat st = lstat_of(d);
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
            EXPECT_EQ(st.st_mode & 07777, c.mode) << d;
        }
    }
    EXPECT_FALSE(path_exists("/c/d"));
    EXPECT_EQ(make_dir(nullptr, 0755), -1);
}

// ---------------------------------------------------------------------------------------------------------------
// Copying and moving

// A source file with content of several copy chunks, given the mode and, where the sandbox lets us, an owner.
struct Source {
    std::string path;
    std::string content;
    // Owner and group that the file really has once make_source is done, not those that were
    // wished for.
    uid_t uid;
    gid_t gid;
    mode_t mode;
};

Source make_source(const std::string &path, mode_t mode) {
    // The letters repeat every 23 bytes. That period does not divide a power-of-two chunk size, so
    // a chunk that is dropped, doubled or swapped shifts the text and shows.
    std::string content(40000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>('a' + i % 23);
    write_file(path, content);
    Source s{path, content, getuid(), getgid(), mode};
    // The owner is changed before the mode, because a change of owner can clear the set-group-ID
    // bit that 02751 contains. Without the privilege to change it, the file keeps the process's
    // own IDs and the test goes on.
    if (chown(path.c_str(), 1234, 5678) == 0) {
        s.uid = 1234;
        s.gid = 5678;
    }
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return s;
}

// A copy has to match in content, permission bits including the special ones, owner and group.
void expect_copy_of(const Source &s, const std::string &dst) {
    EXPECT_EQ(read_file(dst), s.content);
    struct stat st = lstat_of(dst);
    EXPECT_EQ(st.st_mode & 07777, s.mode);
    EXPECT_EQ(st.st_uid, s.uid);
    EXPECT_EQ(st.st_gid, s.gid);
}

TEST(CopyMove, CopyFile) {
    Source s = make_source("/tmp/c/src", 02751);
    // The old file also has another mode, 0644, so the copy must set the mode on an existing
    // destination and not just on one it creates. The 10000 extra bytes must disappear.
    write_file("/tmp/c/dst", std::string(50000, 'z'), 0644); // longer than the source: must be cut
    const int fd_floor = lowest_free_fd();
    EXPECT_EQ(copy_file("/tmp/c/src", "/tmp/c/dst"), 0);
    expect_copy_of(s, "/tmp/c/dst");

    // The results tell the side apart: 1 for a source that cannot be opened, 2 for the
    // destination, -1 for a copy that fails once both are open.
    const std::tuple<const char *, const char *, int> failures[] = {
        {"/tmp/c/missing", "/tmp/c/out1", 1}, {nullptr, "/tmp/c/out2", 1},
        {"/tmp/c/src", "/tmp/nodir/out", 2},  {"/tmp/c/src", nullptr, 2},
        {"/tmp/c/src", "/dev/full", -1},
    };
    for (const auto &[src, dst, result] : failures)
        EXPECT_EQ(copy_file(src, dst), result) << (src ? src : "(null)") << " -> " << (dst ? dst : "(null)");
    // A missing source must be noticed before the destination is created.
    EXPECT_FALSE(path_exists("/tmp/c/out1"));
    // A source that opens but cannot be read is a failed copy, not an empty one.
    EXPECT_EQ(copy_file("/tmp/c", "/tmp/c/from_dir"), -1);
    EXPECT_EQ(lowest_free_fd(), fd_floor);
}

TEST(CopyMove, MoveFile) {
    // A rename works only within one file system. The test needs both situations, so that the
    // second move has to copy and then delete the source.
    ASSERT_NE(lstat_of("/tmp").st_dev, lstat_of("/").st_dev) << "needs /tmp and / on different file systems";

    Source same = make_source("/tmp/mv/a", 0640);
    EXPECT_EQ(move_file("/tmp/mv/a", "/tmp/mv/b"), 0);
    expect_copy_of(same, "/tmp/mv/b");
    EXPECT_FALSE(path_exists("/tmp/mv/a"));

    Source across = make_source("/tmp/mv/x", 0604);
    EXPECT_EQ(move_file("/tmp/mv/x", "/moved"), 0);
    expect_copy_of(across, "/moved");
    EXPECT_FALSE(path_exists("/tmp/mv/x"));

    // Across file systems a source that cannot be read must survive the failed copy.
    make_dirs("/tmp/mv/dir");
    write_file("/tmp/mv/dir/inside", "i");
    EXPECT_EQ(move_file("/tmp/mv/dir", "/moved_dir"), -1);
    EXPECT_EQ(read_file("/tmp/mv/dir/inside"), "i");

    EXPECT_EQ(move_file("/tmp/mv/missing", "/tmp/mv/c"), 3);
    EXPECT_EQ(move_file(nullptr, "/tmp/mv/c"), 3);
    EXPECT_EQ(move_file("/tmp/mv/keep", nullptr), 3);
    // The following two moves have impossible destinations, a missing directory and a path below a
    // regular file. The source must still hold its text after both.
    write_file("/tmp/mv/keep", "k");
    EXPECT_EQ(move_file("/tmp/mv/keep", "/nodir/keep"), 3);
    EXPECT_EQ(move_file("/tmp/mv/keep", "/tmp/mv/keep/x"), 3);
    EXPECT_EQ(read_file("/tmp/mv/keep"), "k");
}

// ---------------------------------------------------------------------------------------------------------------
// Mounts, devices, syncing

TEST(Mounts, MountpointAndRootFs) {
    write_file("/tmp/plain", "x");
    make_dirs("/etc/sub");
    // The two functions treat a link differently. is_mountpoint answers 0 for it although /tmp is
    // a mount point. is_root_fs goes by the target: the link lies on the root file system, yet the
    // answer is 0.
    make_symlink("/tmp", "/tmp-link");
    // path, is_mountpoint, is_root_fs
    const std::tuple<const char *, int, int> cases[] = {
        {"/", 1, 1},        {"/tmp", 1, 0},       {"/proc", 1, 0},     {"/etc", 0, 1},
        {"/etc/sub", 0, 1}, {"/tmp/plain", 0, 0}, {"/tmp-link", 0, 0}, {"/tmp/missing", 0, -1},
        {"", 0, 0},         {nullptr, 0, 0},
    };
    for (const auto &[path, mountpoint, rootfs] : cases) {
        SCOPED_TRACE(path ? path : "(null)");
        EXPECT_EQ(is_mountpoint(path), mountpoint);
        EXPECT_EQ(is_root_fs(path), rootfs);
    }

    make_dirs("/pool");
    // The same directory is asked about while mounted and again after unmounting, so the answers
    // must follow the present state. Without the right to mount, the rest is skipped.
    if (mount("pool", "/pool", "tmpfs", 0, nullptr) != 0)
        GTEST_SKIP() << "cannot mount here: " << strerror(errno);
    EXPECT_EQ(is_mountpoint("/pool"), 1);
    EXPECT_EQ(is_root_fs("/pool"), 0);
    ASSERT_EQ(umount("/pool"), 0);
    EXPECT_EQ(is_mountpoint("/pool"), 0);
    EXPECT_EQ(is_root_fs("/pool"), 1);

    // Long paths are examined whole: cut after the mounted directory, a path below it would be taken for
    // the mount point.
    const std::string deep = "/tmp/" + std::string(247, 'd'), below = deep + "/x";
    // This also creates the directory that serves as the mount point, whose path is 5 + 247 = 252
    // characters long.
    make_dirs(below);
    ASSERT_EQ(mount("deep", deep.c_str(), "tmpfs", 0, nullptr), 0) << strerror(errno);
    // The new mount hides the directory made before it, so the path below has to be created again
    // inside the mounted file system.
    make_dirs(below);
    EXPECT_EQ(is_mountpoint(deep.c_str()), 1);
    EXPECT_EQ(is_mountpoint(below.c_str()), 0);
    EXPECT_EQ(umount(deep.c_str()), 0);
}

// A directory and a regular file both serve to name the file system to sync. The descriptor check
// includes the calls that fail.
TEST(Mounts, SyncFs) {
    write_file("/tmp/s", "x");
    const int fd_floor = lowest_free_fd();
    EXPECT_EQ(sync_fs("/"), 0);
    EXPECT_EQ(sync_fs("/tmp/s"), 0);
    EXPECT_EQ(sync_fs("/tmp/missing"), -1);
    EXPECT_EQ(sync_fs(nullptr), -1);
    EXPECT_EQ(lowest_free_fd(), fd_floor);
}

// Sets the length without writing data, so even a large image takes almost no space. The
// descriptor is closed on return, before the image is attached.
std::string make_image(const std::string &path, off_t size) {
    kv::Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd && ftruncate(fd.get(), size) == 0);
    return path;
}

TEST(Devices, DevIsBusy) {
    EXPECT_EQ(dev_is_busy("/dev/null"), 0);
    EXPECT_EQ(dev_is_busy("/dev/missing"), -1);
    EXPECT_EQ(dev_is_busy(nullptr), -1);
    // A directory opens read-only with O_EXCL, but it is no device: never "free".
    make_dirs("/tmp/notadev");
    for (const char *dir : {"/tmp/notadev", "/dev", "/"}) {
        errno = 0;
        EXPECT_EQ(dev_is_busy(dir), -1) << dir;
        EXPECT_EQ(errno, EISDIR) << dir;
    }

    std::string why;
    if (!kvtest::can_use_loop(&why))
        GTEST_SKIP() << "no loop devices: " << why;
    const std::string loop = kvtest::attach_loop(make_image("/tmp/busy.img", 1 << 20));
    ASSERT_FALSE(loop.empty());
    const int fd_floor = lowest_free_fd();
    EXPECT_EQ(dev_is_busy(loop.c_str()), 0);
    EXPECT_EQ(lowest_free_fd(), fd_floor);
    {
        kv::Fd holder(open(loop.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
        ASSERT_TRUE(holder);
        EXPECT_EQ(dev_is_busy(loop.c_str()), -1);
    }
    EXPECT_EQ(dev_is_busy(loop.c_str()), 0);
}

TEST(Devices, ExistsBtrfsSubvolume) {
    if (access("/usr/sbin/mkfs.btrfs", X_OK) != 0)
        GTEST_SKIP() << "mkfs.btrfs (btrfs-progs) is not installed";
    std::string why;
    if (!kvtest::can_use_loop(&why))
        GTEST_SKIP() << "no loop devices: " << why;
    const std::string loop = kvtest::attach_loop(make_image("/tmp/btrfs.img", 128 << 20));
    ASSERT_FALSE(loop.empty());
    // mkfs.btrfs looks for the device in the mount table; the sandbox's /proc holds only what tests write.
    write_file("/proc/self/mounts", "");
    write_file("/proc/mounts", "");
    std::string out;
    ASSERT_EQ(kvtest::run_shell("/usr/sbin/mkfs.btrfs -q -f " + loop, &out), 0) << out;
    make_dirs("/mnt/b");
    if (mount(loop.c_str(), "/mnt/b", "btrfs", 0, nullptr) != 0)
        GTEST_SKIP() << "the kernel cannot mount btrfs here: " << strerror(errno);

    // The subvolume is created through an open descriptor of its parent directory, with the name
    // given relative to it.
    kv::Fd top(open("/mnt/b", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    btrfs_ioctl_vol_args args{};
    strcpy(args.name, "sv");
    ASSERT_EQ(ioctl(top.get(), BTRFS_IOC_SUBVOL_CREATE, &args), 0) << strerror(errno);
    // An open directory would keep the file system busy and make the unmount at the end fail.
    top.reset();
    make_dirs("/mnt/b/plain");
    make_dirs("/mnt/b/sv/inner");

    // The top of a btrfs file system is itself a subvolume, so the mount point answers to s. Plain
    // directories do not, whether beside a subvolume or inside one.
    EXPECT_EQ(exists("/mnt/b", 's'), 1);
    EXPECT_EQ(exists("/mnt/b/sv", 's'), 1);
    EXPECT_EQ(exists("/mnt/b/sv", 'd'), 1);
    EXPECT_EQ(exists("/mnt/b/plain", 's'), 0);
    EXPECT_EQ(exists("/mnt/b/sv/inner", 's'), 0);
    EXPECT_EQ(dev_is_busy(loop.c_str()), -1) << "a mounted device is busy";
    EXPECT_EQ(umount("/mnt/b"), 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Opening without links

struct SafeOpenCase {
    const char *path;
    int flags;
    int err; // 0: the open succeeds
};

// The error tells where the link was: ENOTDIR for one in the middle of the path, ELOOP for one as
// the last component. Repeated slashes are accepted, a path without a final name gives ENOENT, and
// a relative or null path gives EINVAL.
TEST(SafeOpen, RefusesLinksInEveryComponent) {
    umask(022);
    write_file("/tmp/so/real/file", "data");
    make_symlink("/tmp/so/real", "/tmp/so/link");
    make_symlink("/tmp/so/real/file", "/tmp/so/flink");
    const SafeOpenCase cases[] = {
        {"/tmp/so/real/file", O_RDONLY, 0},       {"//tmp//so/real///file", O_RDONLY, 0},
        {"/tmp/so/link/file", O_RDONLY, ENOTDIR}, {"/tmp/so/flink", O_RDONLY, ELOOP},
        {"/tmp/so/real/", O_RDONLY, ENOENT},      {"/", O_RDONLY, ENOENT},
        {"/tmp/so/nope/file", O_RDONLY, ENOENT},  {"/tmp/so/real/file/x", O_RDONLY, ENOTDIR},
        {"tmp/so/real/file", O_RDONLY, EINVAL},   {nullptr, O_RDONLY, EINVAL},
    };
    const int fd_floor = lowest_free_fd();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        errno = 0;
        // The wrapper owns the descriptor, so it is closed at the end of each round and the count
        // after the loop stays comparable.
        kv::Fd fd(safe_open(c.path, c.flags, 0));
        if (c.err) {
            EXPECT_EQ(fd.get(), -1);
            EXPECT_EQ(errno, c.err) << strerror(errno);
            continue;
        }
        ASSERT_TRUE(fd);
        char buf[8] = {};
        EXPECT_EQ(read(fd.get(), buf, sizeof buf), 4);
        EXPECT_STREQ(buf, "data");
        // The rows pass O_RDONLY alone, so close-on-exec has to come from safe_open itself.
        EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    }

    // Creation has to pass the mode on to the last component. The umask set above takes nothing
    // from 0640.
    kv::Fd created(safe_open("/tmp/so/real/new", O_WRONLY | O_CREAT | O_EXCL, 0640));
    ASSERT_TRUE(created);
    EXPECT_EQ(write(created.get(), "n", 1), 1);
    created.reset();
    EXPECT_EQ(lstat_of("/tmp/so/real/new").st_mode & 07777, 0640u);
    EXPECT_EQ(lowest_free_fd(), fd_floor);
}

// ---------------------------------------------------------------------------------------------------------------
// Closing streams

TEST(Streams, FcloseLogsFailures) {
    // Starts with an empty log, so that the single line expected at the end can come only from the
    // failing close. Neither the null stream nor the successful close may log.
    kvtest::syslog_clear();
    EXPECT_EQ(_l_fclose("disk.cpp", 42, "probe", nullptr), -1);

    FILE *ok = fopen("/tmp/fclose", "we");
    ASSERT_NE(ok, nullptr);
    fputs("x", ok);
    EXPECT_EQ(_l_fclose("disk.cpp", 42, "probe", ok), 0);
    EXPECT_EQ(read_file("/tmp/fclose"), "x");

    FILE *full = fopen("/dev/full", "we");
    ASSERT_NE(full, nullptr);
    // The letter merely enters the stream's buffer here; the device refuses it when fclose
    // flushes.
    fputs("x", full);
    EXPECT_EQ(_l_fclose("disk.cpp", 42, "probe", full), EOF);
    // The error must survive the logging that happens before _l_fclose returns.
    EXPECT_EQ(errno, ENOSPC);

    auto lines = kvtest::syslog_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LOG_ERR);
    EXPECT_EQ(lines[0].text, "[disk.cpp:42:probe] Failed to call fclose. r = -1, errno = 28\n");
}

// ---------------------------------------------------------------------------------------------------------------
// Unix-domain sockets

// Listens at a path and answers one connection with a fixed reply.
class OneShotServer {
  public:
    // The socket is bound and listening before the constructor returns. A client may connect at
    // once, even if the thread has not reached accept yet: the connection waits in the queue.
    OneShotServer(const std::string &path, std::string reply) : reply_(std::move(reply)) {
        listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Strictly less, so that the zeroed address keeps a NUL after the path. The longest path
        // used here has 107 characters in a field of 108.
        EXPECT_LT(path.size(), sizeof addr.sun_path);
        memcpy(addr.sun_path, path.data(), path.size());
        // A socket node outlives its socket, and bind fails on an existing path. Two rows of the
        // test use the same one.
        unlink(path.c_str());
        EXPECT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << path;
        EXPECT_EQ(listen(listener_.get(), 1), 0);
        // The thread uses the listener and the reply through this, so the object must stay in
        // place until the destructor has joined it.
        thread_ = std::thread([this] {
            kv::Fd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn)
                return;
            ssize_t sent = send(conn.get(), reply_.data(), reply_.size(), 0);
            EXPECT_EQ(sent, static_cast<ssize_t>(reply_.size()));
        });
    }
    // The join has to come before the members are destroyed: the thread still uses them, and
    // destroying a std::thread that was not joined ends the program.
    ~OneShotServer() {
        shutdown(listener_.get(), SHUT_RDWR); // wakes accept when nobody connected
        thread_.join();
    }

  private:
    kv::Fd listener_;
    std::string reply_;
    std::thread thread_;
};

TEST(Sockets, ReadFromSocket) {
    // 5 + 102 = 107 characters, the longest path that leaves room for the NUL in a Unix socket
    // address.
    const std::string path107 = "/tmp/" + std::string(102, 's');
    struct Case {
        std::string listen_at;
        std::string connect_to;
        std::string reply;
        int size;
        int result;
    };
    const Case cases[] = {
        {"/tmp/sock", "/tmp/sock", "hello", 64, 5},
        {"/tmp/sock", "/tmp/sock", "abcdef", 4, 4},
        // The path is cut to 107 characters.
        {path107, path107 + "-ignored", "cut", 64, 3},
    };
    const int fd_floor = lowest_free_fd();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        OneShotServer server(c.listen_at, c.reply);
        // One byte more than the largest size in the table, so that the byte after the end can be
        // inspected in each row.
        char buf[65];
        memset(buf, 'Z', sizeof buf);
        // Fatal on purpose: the result serves as a length and an index below, where -1 would reach
        // outside the buffer.
        ASSERT_EQ(read_from_socket(c.connect_to.c_str(), buf, c.size), c.result);
        EXPECT_EQ(std::string(buf, c.result), c.reply.substr(0, c.result));
        // A reply shorter than the size is followed by a NUL: hello with size 64 has one at index
        // 5. A reply that fills the size gets none: abcd takes all 4 bytes, and index 4 keeps the
        // filler.
        EXPECT_EQ(buf[c.result], c.result < c.size ? '\0' : 'Z') << "cleared within size, untouched beyond";
    }
    char buf[8];
    EXPECT_EQ(read_from_socket("/tmp/nosock", buf, sizeof buf), -1);
    EXPECT_EQ(read_from_socket(nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(read_from_socket("/tmp/sock", buf, 0), -1);
    // Each server has been joined and destroyed by the end of its round, so its sockets do not
    // disturb the count.
    EXPECT_EQ(lowest_free_fd(), fd_floor);
}

} // namespace
