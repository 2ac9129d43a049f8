// SPDX-License-Identifier: LGPL-2.1-or-later
// Mount table edits: only the chosen entries change, every other byte stays, and the new file replaces the
// old one whole (rename of a flushed copy beside it).
#include "common/fstab.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>

using kvtest::make_dirs;
using kvtest::make_symlink;
using kvtest::path_exists;
using kvtest::read_file;
using kvtest::write_file;

namespace {

struct stat stat_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

int remove_entry(const std::string &file, const std::string &spec, const std::string &dir) {
    return kv::rewrite_fstab(file.c_str(), [&](const kv::FstabEntry &e, kv::FstabEntry &) {
        return e.spec == spec && e.dir == dir ? kv::FstabAction::drop : kv::FstabAction::keep;
    });
}

const std::string long_opts = "defaults,nodatasum,comment=" + std::string(6000, 'x');

// Comments, blank lines, odd spacing and a line longer than any fixed line buffer, around the lines to edit.
const std::string table = "# /etc/fstab: static file system information.\n"
                          "\n"
                          "/dev/md0  /  ext4  errors=remount-ro  0  1\n"
                          "LABEL=0a1b2c3d:data /data btrfs defaults,nodatasum 0 0\n"
                          "LABEL=0a1b2c3d:data /other btrfs defaults 0 0\n"
                          "LABEL=0a1b2c3d:data-1 /data-1 btrfs " +
                          long_opts +
                          " 0 0\n"
                          "LABEL=0a1b2c3d:my\\040pool /my\\040pool btrfs defaults 0 0\n"
                          "\t# indented comment\n"
                          "/dev/sdz1 /data btrfs defaults 0 0";

TEST(FstabRewrite, DropsOnlyTheEntryMatchingBothFieldsAndKeepsEveryOtherByte) {
    write_file("/etc/fstab", table, 0640);
    ino_t before = stat_of("/etc/fstab").st_ino;
    ASSERT_EQ(remove_entry("/etc/fstab", "LABEL=0a1b2c3d:data", "/data"), 0);
    std::string expected = table;
    expected.erase(expected.find("LABEL=0a1b2c3d:data /data "),
                   std::string("LABEL=0a1b2c3d:data /data btrfs defaults,nodatasum 0 0\n").size());
    EXPECT_EQ(read_file("/etc/fstab"), expected);
    struct stat st = stat_of("/etc/fstab");
    EXPECT_NE(st.st_ino, before) << "replaced by a rename, not rewritten in place";
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(path_exists("/etc/fstab~"));

    // Escaped fields are compared decoded; the last line, without a newline, goes as well.
    ASSERT_EQ(remove_entry("/etc/fstab", "LABEL=0a1b2c3d:my pool", "/my pool"), 0);
    ASSERT_EQ(remove_entry("/etc/fstab", "/dev/sdz1", "/data"), 0);
    std::string now = read_file("/etc/fstab");
    EXPECT_EQ(now.find("my\\040pool"), std::string::npos);
    EXPECT_EQ(now.find("sdz1"), std::string::npos);
    EXPECT_NE(now.find(long_opts + " 0 0\n"), std::string::npos) << "the long option field is whole";
    EXPECT_NE(now.find("\t# indented comment\n"), std::string::npos);
}

TEST(FstabRewrite, NothingToChangeLeavesTheFileAlone) {
    write_file("/etc/fstab", table);
    struct stat before = stat_of("/etc/fstab");
    EXPECT_EQ(remove_entry("/etc/fstab", "LABEL=0a1b2c3d:data", "/elsewhere"), 0);
    EXPECT_EQ(remove_entry("/etc/fstab", "LABEL=ffffffff:data", "/data"), 0);
    EXPECT_EQ(stat_of("/etc/fstab").st_ino, before.st_ino);
    EXPECT_EQ(read_file("/etc/fstab"), table);
}

TEST(FstabRewrite, ReplacedEntryIsWrittenEscaped) {
    write_file("/etc/fstab", table);
    int seen = 0;
    ASSERT_EQ(kv::rewrite_fstab("/etc/fstab",
                                [&](const kv::FstabEntry &e, kv::FstabEntry &out) {
                                    ++seen;
                                    if (e.dir != "/other")
                                        return kv::FstabAction::keep;
                                    out = e;
                                    out.dir = "/a dir\\x";
                                    out.opts = "defaults,nodatasum";
                                    out.passno = 2;
                                    return kv::FstabAction::replace;
                                }),
              0);
    EXPECT_EQ(seen, 6) << "every entry, and no comment or blank line, is offered";
    EXPECT_NE(
        read_file("/etc/fstab").find("LABEL=0a1b2c3d:data /a\\040dir\\134x btrfs defaults,nodatasum 0 2\n"),
        std::string::npos);
    kv::FstabEntry back;
    ASSERT_TRUE(kv::parse_fstab_line("LABEL=x /a\\040dir\\134x btrfs defaults 0 2", back));
    EXPECT_EQ(back.dir, "/a dir\\x");
}

TEST(FstabRewrite, LinkedTableIsRewrittenAtItsTarget) {
    write_file("/etc/real/fstab", table);
    make_symlink("real/fstab", "/etc/fstab");
    ASSERT_EQ(remove_entry("/etc/fstab", "/dev/md0", "/"), 0);
    EXPECT_EQ(kvtest::read_link("/etc/fstab"), "real/fstab");
    EXPECT_EQ(read_file("/etc/real/fstab").find("/dev/md0"), std::string::npos);
    EXPECT_FALSE(path_exists("/etc/real/fstab~"));
}

TEST(FstabRewrite, FailuresLeaveTheFileAsItWas) {
    errno = 0;
    EXPECT_EQ(remove_entry("/etc/no-such-fstab", "/dev/md0", "/"), -1);
    EXPECT_EQ(errno, ENOENT);

    // A directory where no temporary copy can be made.
    make_dirs("/ro");
    ASSERT_EQ(mount("tmpfs", "/ro", "tmpfs", 0, nullptr), 0) << strerror(errno);
    write_file("/ro/fstab", table);
    ASSERT_EQ(mount(nullptr, "/ro", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
    errno = 0;
    EXPECT_EQ(remove_entry("/ro/fstab", "/dev/md0", "/"), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(read_file("/ro/fstab"), table);
    EXPECT_FALSE(path_exists("/ro/fstab~"));
}

} // namespace

// Every field read back from what the writer made is the field that was written, whatever characters it holds
// (found by fuzzing: a form feed, decoded from "\014", was written bare and split the field when read again).
TEST(FstabEntryText, WrittenFieldsReadBackTheSame) {
    const std::string odd[] = {"/a dir",   "/tab\there", "/new\nline", "/back\\slash", "/form\ffeed",
                               "/vtab\vx", "/cr\rx",     "/del\x7fx",  "/\x01\x1f"};
    for (const std::string &dir : odd) {
        SCOPED_TRACE(dir);
        kv::FstabEntry e{"LABEL=0a1b2c3d:vol1", dir, "btrfs", "defaults", 0, 0};
        std::string line = kv::format_fstab_entry(e);
        EXPECT_EQ(line.find_first_of(std::string("\f\v\r\x7f\x01\x1f\n", 7)), std::string::npos) << line;
        kv::FstabEntry back;
        ASSERT_TRUE(kv::parse_fstab_line(line, back)) << line;
        EXPECT_EQ(back.spec, e.spec);
        EXPECT_EQ(back.dir, dir) << line;
        EXPECT_EQ(back.type, e.type);
    }
    // A first field that begins with '#' (found by fuzzing: "\043..." decoded, then written bare) stays an
    // entry.
    kv::FstabEntry hash{"#label", "/vol1", "btrfs", "defaults", 0, 0};
    kv::FstabEntry back;
    ASSERT_TRUE(kv::parse_fstab_line(kv::format_fstab_entry(hash), back)) << kv::format_fstab_entry(hash);
    EXPECT_EQ(back.spec, "#label");
}
