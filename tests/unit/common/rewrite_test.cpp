// SPDX-License-Identifier: LGPL-2.1-or-later
// Files the library rewrites in place of old ones (/etc/fstab, /etc/crypttab, /etc/default/services): a
// write, fsync or rename that fails at any step leaves the old file intact or the new one complete, and never
// a temporary file beside it. The failures are injected by this test program's own write, fsync and rename,
// which the library's calls reach in place of the C library's.
#include "common/files.hpp"
#include "common/fstab.hpp"
#include "kavari.h"
#include "pool/removal.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <dlfcn.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using kvtest::make_dirs;
using kvtest::path_exists;
using kvtest::read_file;
using kvtest::write_file;

namespace {

// The injected fault: while armed, the calls are counted and call number fail_at fails with EIO.
struct Faults {
    bool armed = false;
    int calls = 0;
    int fail_at = 0;
    bool failed = false;
    bool hit() {
        if (!armed)
            return false;
        if (++calls != fail_at)
            return false;
        failed = true;
        errno = EIO;
        return true;
    }
} faults;

template <typename F>
F real(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" ssize_t write(int fd, const void *buf, size_t n) {
    static auto next = real<ssize_t (*)(int, const void *, size_t)>("write");
    if (faults.hit())
        return -1;
    return next(fd, buf, n);
}

extern "C" int fsync(int fd) {
    static auto next = real<int (*)(int)>("fsync");
    if (faults.hit())
        return -1;
    return next(fd);
}

extern "C" int rename(const char *from, const char *to) {
    static auto next = real<int (*)(const char *, const char *)>("rename");
    if (faults.hit())
        return -1;
    return next(from, to);
}

namespace {

std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

struct Rewrite {
    const char *what;
    std::string path;              // the file rewritten
    std::string before, after;     // its text before and after a successful rewrite
    std::function<void()> prepare; // puts the old state in place
    std::function<bool()> run;     // the rewrite; true when it reports success
};

// Runs the rewrite with a failure at call 1, 2, 3 ... until it goes through without one: each time the file
// holds the old or the new text, a reported success means the new one, and the directory holds nothing else
// than before.
void check_every_step(const Rewrite &r) {
    SCOPED_TRACE(r.what);
    std::string dir = r.path.substr(0, r.path.rfind('/'));
    for (int k = 1; k < 200; ++k) {
        SCOPED_TRACE("failing call " + std::to_string(k));
        r.prepare();
        std::vector<std::string> names = entries(dir);
        faults = Faults{true, 0, k, false};
        bool ok = r.run();
        bool failed = faults.failed;
        faults.armed = false;

        std::string now = read_file(r.path);
        EXPECT_TRUE(now == r.before || now == r.after) << "a mix of old and new:\n" << now;
        if (ok) {
            EXPECT_EQ(now, r.after) << "reported success with the old file";
        }
        EXPECT_EQ(entries(dir), names) << "a temporary file is left in " << dir;
        if (!failed) {
            EXPECT_TRUE(ok) << "no step failed, yet the rewrite reported failure";
            EXPECT_GT(k, 3) << "the rewrite ran fewer steps than a write, an fsync and a rename";
            return;
        }
    }
    ADD_FAILURE() << "the rewrite never got through";
}

TEST(CrashSafeRewrite, EveryFailingStepLeavesOldOrNew) {
    const std::string fstab_before = "# <file system> <mount point> <type> <options> <dump> <pass>\n"
                                     "/dev/md0 / ext4 defaults 0 1\n"
                                     "LABEL=8b560a01:vol1 /vol1 btrfs defaults 0 0\n"
                                     "LABEL=8b560a01:vol2 /vol2 btrfs defaults 0 0\n";
    const std::string fstab_after = "# <file system> <mount point> <type> <options> <dump> <pass>\n"
                                    "/dev/md0 / ext4 defaults 0 1\n"
                                    "LABEL=8b560a01:vol2 /vol2 btrfs defaults 0 0\n";
    const std::string crypttab_before = "# <target name> <source device> <key file> <options>\n"
                                        "data-0 /dev/md/data-0 /etc/data.key luks\n"
                                        "data-01 /dev/md/data-01 /etc/data.key luks\n";
    const std::string crypttab_after = "# <target name> <source device> <key file> <options>\n"
                                       "data-01 /dev/md/data-01 /etc/data.key luks\n";
    const std::string services_before = "# switches\nAFP=1\nSMB=0\n";
    const std::string services_after = "# switches\nAFP=1\nSMB=1\n";
    make_dirs("/etc/default");
    kvtest::fake_tool("/usr/bin/systemctl"); // wipe_dm_crypt's daemon-reload

    const Rewrite rewrites[] = {
        {"replace_file", "/etc/example.conf", "old text\n", "the new text\nin two lines\n",
         [] { write_file("/etc/example.conf", "old text\n", 0640); },
         [] { return kv::replace_file("/etc/example.conf", "the new text\nin two lines\n") == 0; }},
        {"fstab line removed", "/etc/fstab", fstab_before, fstab_after,
         [&] { write_file("/etc/fstab", fstab_before); },
         [] { return kv::fstab_remove_entry("/etc/fstab", "LABEL=8b560a01:vol1", "/vol1") == 0; }},
        {"crypttab line of a closed mapping", "/etc/crypttab", crypttab_before, crypttab_after,
         [&] { write_file("/etc/crypttab", crypttab_before); },
         [] { return kv::wipe_dm_crypt("data-0") == 0; }},
        {"services setting", "/etc/default/services", services_before, services_after,
         [&] { write_file("/etc/default/services", services_before, 0644); },
         [] { return update_services("SMB", "1") == 1; }},
    };
    for (const Rewrite &r : rewrites)
        check_every_step(r);
}

// The new file takes the owner and mode asked for, or else the old file's; a link is replaced, not followed.
TEST(CrashSafeRewrite, OwnerModeAndLinks) {
    write_file("/etc/a.conf", "a\n", 0600);
    ASSERT_EQ(chown("/etc/a.conf", 12, 34), 0);
    ASSERT_EQ(kv::replace_file("/etc/a.conf", "b\n"), 0);
    struct stat st {};
    ASSERT_EQ(stat("/etc/a.conf", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 12u);
    EXPECT_EQ(st.st_gid, 34u);
    ASSERT_EQ(kv::replace_file("/etc/a.conf", "c\n", kv::FileMode{56, 78, 0644}), 0);
    ASSERT_EQ(stat("/etc/a.conf", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 56u);
    EXPECT_EQ(read_file("/etc/a.conf"), "c\n");

    write_file("/etc/target.conf", "target\n");
    ASSERT_EQ(symlink("target.conf", "/etc/link.conf"), 0);
    ASSERT_EQ(kv::replace_file("/etc/link.conf", "own\n"), 0);
    EXPECT_EQ(read_file("/etc/target.conf"), "target\n");
    ASSERT_EQ(lstat("/etc/link.conf", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    errno = 0;
    EXPECT_EQ(kv::replace_file("/etc/missing.conf", "x\n"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(kv::replace_file("/nonexistent-dir/x.conf", "x\n", kv::FileMode{0, 0, 0644}), -1);
    EXPECT_FALSE(path_exists("/nonexistent-dir"));
}

} // namespace
