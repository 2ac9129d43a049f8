// SPDX-License-Identifier: LGPL-2.1-or-later
// Snapshot and configuration changes against a fake snapper answering with Debian's snapper 0.10.4
// recordings: the name a new configuration gets and the stale name it takes out of SNAPPER_CONFIGS, the
// messages of failed steps, direct removal and rewriting of configuration files (crash-safe, every other line
// kept), named snapshots, clones, and names full of shell and pattern characters that reach only the expected
// programs, each as one argument.
#include "btrfs/snapshots.hpp"
#include "kavari.h"
#include "sandbox.hpp"
#include "snapper_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <vector>

namespace {

using snapperfake::calls_of;
using snapperfake::recorded;
using Args = std::vector<std::string>;

// Debian's /etc/default/snapper, with the appliance's /etc/sysconfig/snapper a link to it.
constexpr char settings[] = "## Path: System/Snapper\n\n# List of snapper configurations.\n"
                            "SNAPPER_CONFIGS=\"0\t1 share2\"\n\nDISABLE_APT_SNAPSHOT=\"no\"\n";

std::vector<std::string> tools_called() {
    std::vector<std::string> v;
    for (const kvtest::Call &c : kvtest::calls())
        v.push_back(c.tool);
    return v;
}

std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class SnapperChanges : public ::testing::Test {
  protected:
    void SetUp() override {
        snapperfake::install();
        kvtest::write_file("/etc/default/snapper", settings);
        kvtest::make_symlink("../default/snapper", "/etc/sysconfig/snapper");
        kvtest::write_file("/etc/snapper/configs/0", recorded("config-0"));
        kvtest::write_file("/etc/snapper/configs/share2",
                           "SUBVOLUME=\"/pool1/my share\"\nFSTYPE=\"btrfs\"\n");
        kvtest::make_dirs("/pool1/share1");
        kvtest::clear_calls();
    }
};

TEST_F(SnapperChanges, UnnamedConfigurationTakesTheSmallestFreeNumberAndItsStaleListing) {
    kvtest::make_dirs("/pool1/new/.snapshots"); // a plain directory in the way of snapper's subvolume
    kvtest::answer("snapper", {{"-c", "1", "create-config"}, "", "", 0, {}});
    ASSERT_EQ(snapper_create_config("/pool1/new", nullptr), 0);
    EXPECT_EQ(calls_of("snapper"), (std::vector<Args>{snapperfake::list_configs_args,
                                                      {"-c", "1", "create-config", "/pool1/new"}}));
    EXPECT_EQ(calls_of("killall"), (std::vector<Args>{{"snapperd"}}));
    EXPECT_EQ(calls_of("rmdir"),
              (std::vector<Args>{{"--ignore-fail-on-non-empty", "/pool1/new/.snapshots"}}));
    EXPECT_EQ(tools_called(), (std::vector<std::string>{"snapper", "killall", "rmdir", "snapper"}));
    // The stale "1" is blanked in place: the rest of the line and its length stay; the link stays a link.
    EXPECT_EQ(kvtest::read_file("/etc/default/snapper"),
              "## Path: System/Snapper\n\n# List of snapper configurations.\n"
              "SNAPPER_CONFIGS=\"0\t  share2\"\n\nDISABLE_APT_SNAPSHOT=\"no\"\n");
    EXPECT_EQ(kvtest::read_link("/etc/sysconfig/snapper"), "../default/snapper");
    for (const std::string &f : files_in("/etc/default"))
        EXPECT_EQ(f.find(".snapper"), std::string::npos) << "a temporary file left: " << f;
    struct stat st;
    ASSERT_EQ(stat("/pool1/new/.snapshots", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 98u);
}

TEST_F(SnapperChanges, ExistingConfigurationKeepsItsNameAndFailuresAreLoggedWithTheOutput) {
    kvtest::answer("snapper", snapperfake::answer_of({"-c", "0", "create-config"}, "create-config-exists"));
    kvtest::syslog_clear();
    EXPECT_EQ(snapper_create_config("/pool1/share1", "other"), 1);
    EXPECT_EQ(calls_of("snapper").back(), (Args{"-c", "0", "create-config", "/pool1/share1"}));
    EXPECT_TRUE(calls_of("killall").empty()) << "a name taken from a configuration touches no listing";
    EXPECT_TRUE(kvtest::syslog_has(LOG_ERR, "snapper_create_config 0 failed! [1]"));
    EXPECT_TRUE(
        kvtest::syslog_has(LOG_DEBUG, "output: Creating config failed (subvolume already covered).;"));
    EXPECT_EQ(kvtest::read_file("/etc/default/snapper"), settings);

    // A given name is used as it is; rmdir failing is logged and the configuration is made all the same.
    kvtest::make_dirs("/pool1/third/.snapshots/keep");
    kvtest::answer("rmdir", {{}, "rmdir: failed to remove\nsecond line\n", "", 1, {}});
    kvtest::syslog_clear();
    kvtest::clear_calls();
    EXPECT_EQ(snapper_create_config("/pool1/third", "third"), 0);
    EXPECT_EQ(calls_of("snapper").back(), (Args{"-c", "third", "create-config", "/pool1/third"}));
    EXPECT_TRUE(
        kvtest::syslog_has(LOG_WARNING, "Failed to rmdir snapshot path /pool1/third/.snapshots. ret = 1."));
    EXPECT_TRUE(kvtest::syslog_has(LOG_DEBUG, "output: rmdir: failed to remove;second line;"));
    EXPECT_EQ(snapper_create_config(nullptr, "x"), 22);
}

TEST_F(SnapperChanges, ConfigurationThatCannotBeMadeIsRefusedBeforeAnythingChanges) {
    // A plain .snapshots directory that a successful request would remove, and a stale "1" in SNAPPER_CONFIGS
    // that an unnamed one would blank: a refused request does neither.
    kvtest::make_dirs("/pool1/new/.snapshots");
    kvtest::write_file("/pool1/file", "not a subvolume\n");
    struct {
        const char *subvolume, *name;
        int code;
    } refused[] = {
        {"/pool1/new", "../../default/snapper", EINVAL}, // a configuration file outside snapper's directory
        {"/pool1/new", "a/b", EINVAL},
        {"/pool1/new", "..", EINVAL},
        {"/pool1/new", "", EINVAL},
        {"/pool1/new", "share2", EEXIST}, // the name of the configuration of /pool1/my share
        {"/pool1/missing", nullptr, EINVAL},
        {"/pool1/missing", "fresh", EINVAL},
        {"/pool1/file", nullptr, EINVAL},
        {"pool1/new", nullptr, EINVAL},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(std::string(r.subvolume) + " " + (r.name ? r.name : "(no name)"));
        kvtest::clear_calls();
        kvtest::syslog_clear();
        EXPECT_EQ(snapper_create_config(r.subvolume, r.name), r.code);
        EXPECT_EQ(calls_of("snapper"), (std::vector<Args>{snapperfake::list_configs_args}));
        EXPECT_EQ(tools_called(), (std::vector<std::string>{"snapper"}));
        EXPECT_EQ(kvtest::read_file("/etc/default/snapper"), settings);
        EXPECT_TRUE(kvtest::path_exists("/pool1/new/.snapshots"));
        EXPECT_EQ(files_in("/etc/snapper/configs"), (std::vector<std::string>{"0", "share2"}));
        // One message, besides the debug lines of the commands run.
        const auto lines = kvtest::syslog_lines();
        EXPECT_EQ(
            std::count_if(lines.begin(), lines.end(), [](const auto &l) { return l.level != LOG_DEBUG; }), 1);
        EXPECT_TRUE(kvtest::syslog_has(LOG_ERR, "snapper_create_config: "));
    }
}

TEST_F(SnapperChanges, ConfigurationWithoutSnapshotDirectoryIsRemovedFromItsFiles) {
    // "/pool1/my share" has no .snapshots: the file goes directly, and its name from SNAPPER_CONFIGS.
    ASSERT_EQ(snapper_delete_config("/pool1/my share"), 0);
    EXPECT_FALSE(kvtest::path_exists("/etc/snapper/configs/share2"));
    EXPECT_TRUE(kvtest::path_exists("/etc/snapper/configs/0"));
    EXPECT_EQ(calls_of("snapper"), (std::vector<Args>{snapperfake::list_configs_args}));
    EXPECT_EQ(calls_of("killall"), (std::vector<Args>{{"snapperd"}}));
    EXPECT_EQ(kvtest::read_file("/etc/default/snapper"),
              "## Path: System/Snapper\n\n# List of snapper configurations.\n"
              "SNAPPER_CONFIGS=\"0\t1       \"\n\nDISABLE_APT_SNAPSHOT=\"no\"\n");

    // With its snapshot directory, snapper deletes the configuration and its status is given back.
    kvtest::make_dirs("/pool1/share1/.snapshots");
    kvtest::clear_calls();
    kvtest::answer("snapper", snapperfake::answer_of({"-c", "0", "delete-config"}, "delete-config-unknown"));
    EXPECT_EQ(snapper_delete_config("/pool1/share1"), 1);
    EXPECT_EQ(calls_of("snapper").back(), (Args{"-c", "0", "delete-config"}));
    EXPECT_TRUE(kvtest::path_exists("/etc/snapper/configs/0"));
    EXPECT_EQ(snapper_delete_config("/pool1/nosuch"), 2);
    EXPECT_EQ(snapper_delete_config(nullptr), 22);
}

TEST_F(SnapperChanges, RenamedSubvolumeIsRewrittenKeepingEveryOtherLine) {
    std::string before = recorded("config-0");
    ASSERT_EQ(snapper_rename_subvol("/pool1/share1", "/pool1/renamed share"), 0);
    std::string want = before;
    want.replace(want.find("SUBVOLUME=\"/pool1/share1\""), 25, "SUBVOLUME=\"/pool1/renamed share\"");
    EXPECT_EQ(kvtest::read_file("/etc/snapper/configs/0"), want);
    EXPECT_EQ(files_in("/etc/snapper/configs"), (std::vector<std::string>{"0", "share2"}));
    EXPECT_EQ(calls_of("killall"), (std::vector<Args>{{"snapperd"}}));

    struct {
        const char *from, *to;
        int code;
    } refused[] = {
        {"/pool1/nosuch", "/pool1/x", 2},
        {"/pool1/share1", "/pool1/a\"b", 22},      // would end the quoted value
        {"/pool1/share1", "/pool1/$(reboot)", 22}, // would expand when the file is sourced
        {"/pool1/share1", "/pool1/a`b`", 22},
        {"/pool1/share1", "/pool1/a\nSUBVOLUME=/", 22},
        {"/pool1/share1", "relative", 22},
        {"/pool1/share1", "/pool1/my share", 17}, // the subvolume of configuration share2
        {nullptr, "/x", 22},
    };
    for (const auto &r : refused) {
        EXPECT_EQ(snapper_rename_subvol(r.from, r.to), r.code) << (r.to ? r.to : "");
        EXPECT_EQ(kvtest::read_file("/etc/snapper/configs/0"), want);
    }

    // A configuration file that is gone, or assigns no SUBVOLUME: 19, nothing written.
    kvtest::write_file("/etc/snapper/configs/share2", "FSTYPE=\"btrfs\"\n# SUBVOLUME=\"/x\"\n");
    EXPECT_EQ(snapper_rename_subvol("/pool1/my share", "/pool1/y"), 19);
    EXPECT_EQ(kvtest::read_file("/etc/snapper/configs/share2"), "FSTYPE=\"btrfs\"\n# SUBVOLUME=\"/x\"\n");
    kvtest::remove_path("/etc/snapper/configs/share2");
    EXPECT_EQ(snapper_rename_subvol("/pool1/my share", "/pool1/y"), 19);
}

TEST_F(SnapperChanges, ConfigurationFileThatCannotBeRemovedIsAFailure) {
    // The configuration file stays, so its name stays listed and snapperd keeps running.
    ASSERT_EQ(kvtest::run_shell("mount --bind /etc/snapper/configs /etc/snapper/configs && "
                                "mount -o remount,bind,ro /etc/snapper/configs"),
              0);
    EXPECT_EQ(snapper_delete_config("/pool1/my share"), EROFS);
    EXPECT_TRUE(kvtest::path_exists("/etc/snapper/configs/share2"));
    EXPECT_EQ(kvtest::read_file("/etc/default/snapper"), settings);
    EXPECT_TRUE(calls_of("killall").empty());
}

TEST_F(SnapperChanges, RenameThatCannotWriteLeavesTheConfigurationAsItWas) {
    // A directory where no temporary file can be made: the configuration stays byte for byte.
    ASSERT_EQ(kvtest::run_shell("mount --bind /etc/snapper/configs /etc/snapper/configs && "
                                "mount -o remount,bind,ro /etc/snapper/configs"),
              0);
    EXPECT_EQ(snapper_rename_subvol("/pool1/share1", "/pool1/elsewhere"), 5);
    EXPECT_EQ(kvtest::read_file("/etc/snapper/configs/0"), recorded("config-0"));
    EXPECT_EQ(calls_of("killall").size(), 1u);
}

TEST_F(SnapperChanges, NamedSnapshotsGoToSnapperAsSingleArguments) {
    const char *hostile[] = {"$(touch /tmp/pwned)&&*", "a  b c", "'; rm -rf / #",
                             "[a-z]*.^$\\1",           "--help", "ünï"};
    for (const char *name : hostile) {
        kvtest::clear_calls();
        EXPECT_EQ(snapper_create_snapshot("/pool1/share1", name), 0) << name;
        // The configuration, its snapshots (no snapshot of that name yet), then the snapshot.
        EXPECT_EQ(calls_of("snapper"),
                  (std::vector<Args>{snapperfake::list_configs_args,
                                     snapperfake::list_args("0"),
                                     {"-c", "0", "create", "--userdata", std::string("snapshot=") + name}}))
            << name;
        EXPECT_EQ(tools_called(), (std::vector<std::string>{"snapper", "snapper", "snapper"})) << name;
    }
    EXPECT_FALSE(kvtest::path_exists("/tmp/pwned"));

    // Names snapper could keep but never print back in one cell, and a userdata longer than 127 characters.
    kvtest::clear_calls();
    for (std::string name : {std::string("x | y"), std::string("line\nbreak"), std::string(119, 'n'),
                             std::string(), std::string("monday "), std::string("\tmonday")})
        EXPECT_EQ(snapper_create_snapshot("/pool1/share1", name.c_str()), 22) << name;
    EXPECT_EQ(snapper_create_snapshot("/pool1/share1", std::string(118, 'n').c_str()), 0);
    EXPECT_EQ(calls_of("snapper").back()[4].size(), 127u);
    EXPECT_EQ(snapper_create_snapshot("/pool1/nosuch", "a"), 2);
    EXPECT_EQ(snapper_create_snapshot(nullptr, "a"), 2);
    EXPECT_EQ(snapshot_create("/pool1/share1", nullptr), -22);
    // snapper's own refusal comes back as its status.
    kvtest::answer("snapper", snapperfake::answer_of({"-c", "0", "create"}, "create-comma"));
    EXPECT_EQ(snapshot_create("/pool1/share1", "a,b"), 1);

    kvtest::clear_calls();
    EXPECT_EQ(snapshot_delete("/pool1/share1", "$(touch /tmp/pwned);*"), 0);
    EXPECT_EQ(calls_of("snapper").back(), (Args{"-c", "0", "delete", "3"}));
    kvtest::clear_calls();
    EXPECT_EQ(snapper_delete_snapshot("/pool1/share1", "nosuch"), 2);
    for (const Args &a : calls_of("snapper"))
        EXPECT_NE(a[2], "delete");
    EXPECT_EQ(snapshot_delete(nullptr, "x"), -22);
    EXPECT_EQ(snapper_delete_snapshot("/pool1/share1", nullptr), 2);
    kvtest::answer("snapper", snapperfake::answer_of({"-c", "0", "delete"}, "delete-missing"));
    EXPECT_EQ(snapper_delete_snapshot("/pool1/share1", "monday"), 1);
}

TEST_F(SnapperChanges, SnapshotNameThatExistsIsRefusedBeforeAnythingIsMade) {
    // A snapshot is found by its name (the first row wins): a second one of the same name could never be
    // found, nor deleted by name.  Each name below is a snapshot of configuration 0, whatever its type.
    for (const char *name : {"monday", "tues day", "$(touch /tmp/pwned);*", "before"}) {
        kvtest::clear_calls();
        kvtest::syslog_clear();
        EXPECT_EQ(snapper_create_snapshot("/pool1/share1", name), EEXIST) << name;
        EXPECT_EQ(snapshot_create("/pool1/share1", name), -EEXIST) << name;
        for (const Args &a : calls_of("snapper"))
            EXPECT_EQ(std::find(a.begin(), a.end(), "create"), a.end())
                << name << ": snapper was asked to create";
        EXPECT_EQ(tools_called(), (std::vector<std::string>(4, "snapper"))) << name;
        EXPECT_TRUE(kvtest::syslog_has(LOG_ERR, std::string("snapper_create_snapshot: a snapshot named ") +
                                                    name + " exists in /pool1/share1"))
            << name;
    }
    // Names close to an existing one are other names.
    for (const char *name : {"mon", "mondays", "Monday"}) {
        kvtest::clear_calls();
        EXPECT_EQ(snapshot_create("/pool1/share1", name), 0) << name;
        EXPECT_EQ(calls_of("snapper").back(),
                  (Args{"-c", "0", "create", "--userdata", std::string("snapshot=") + name}));
    }
    // A snapshot list that cannot be read leaves the question open: nothing is made, snapper's status comes
    // back.
    kvtest::answer("snapper", {snapperfake::list_args("0"), "", "Failure (error.something).\n", 1, {}});
    kvtest::clear_calls();
    EXPECT_EQ(snapper_create_snapshot("/pool1/share1", "fresh"), 1);
    EXPECT_EQ(calls_of("snapper"),
              (std::vector<Args>{snapperfake::list_configs_args, snapperfake::list_args("0")}));
}

TEST_F(SnapperChanges, CloneSnapshotsTheNamedSnapshotIntoTheTarget) {
    ASSERT_EQ(zfs_snapshot_clone("pool1", "share1", "tues day", "pool1", "copy"), 0);
    EXPECT_EQ(calls_of("btrfs"),
              (std::vector<Args>{{"subvol", "snap", "/pool1/share1/.snapshots/2/snapshot", "/pool1/copy"}}));

    kvtest::clear_calls();
    EXPECT_EQ(zfs_snapshot_clone("pool1", "share1", "nosuch", "pool1", "copy"), -2);
    EXPECT_EQ(zfs_snapshot_clone("pool1", "my share", "monday", "pool1", "a b"), -2)
        << "blanks are no danger";
    EXPECT_TRUE(calls_of("btrfs").empty());
    struct {
        const char *pool, *share, *snap, *tpool, *tname;
    } refused[] = {
        {"pool1", "..", "monday", "pool1", "copy"},    {"pool1", "share1", "monday", "pool1", "../../etc"},
        {"pool1", "share1", "monday", "pool1", "a/b"}, {"pool1", "share1", "monday", "", "copy"},
        {"pool1", "share1", nullptr, "pool1", "copy"}, {nullptr, "share1", "monday", "pool1", "copy"},
    };
    for (const auto &r : refused)
        EXPECT_EQ(zfs_snapshot_clone(r.pool, r.share, r.snap, r.tpool, r.tname), -22);
    EXPECT_TRUE(calls_of("btrfs").empty());
    kvtest::answer("btrfs", {{"subvol", "snap"}, "", "ERROR: target path already exists\n", 1, {}});
    EXPECT_EQ(zfs_snapshot_clone("pool1", "share1", "monday", "pool1", "copy"), 1);

    // btrfs puts a snapshot whose target is a directory inside that directory, as "snapshot": a target that
    // exists is refused before anything runs.
    kvtest::make_dirs("/pool1/taken");
    kvtest::clear_calls();
    EXPECT_EQ(zfs_snapshot_clone("pool1", "share1", "monday", "pool1", "taken"), -17);
    EXPECT_TRUE(calls_of("btrfs").empty());
}

} // namespace
