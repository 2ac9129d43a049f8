// SPDX-License-Identifier: LGPL-2.1-or-later
// In the appliance VM: share snapshots through Debian's own snapper, as the appliance runs it. A system D-Bus
// starts snapperd on the first request of /usr/bin/snapper (snapper-dbus.sh); /etc/sysconfig/snapper, the
// file the library edits, is a link to /etc/default/snapper, the file Debian's snapper reads and rewrites.
// A btrfs pool on the first disk is mounted at /vmsnap with the share subvolumes "share1" and "my share".
//
// The tests build on each other in order: configurations, named snapshots with changes between them, status
// and file versions, a clone with quotas on, a configuration pointed at its renamed subvolume, then the
// deletions. Expected values come from the files written between the snapshots, from snapper's own output
// and from the btrfs tool, not from the library.
#include "kavari.h"
#include "scenario.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using vmscenario::Result;
using vmscenario::run;
using vmscenario::slurp;

const char pool[] = "/vmsnap";
const std::string share = "/vmsnap/share1";
const std::string renamed = "/vmsnap/share one";
const std::string blank_share = "/vmsnap/my share";
// A snapshot name no shell may see: it would create /tmp/pwned and expand the "*".
const char hostile[] = "$(touch /tmp/pwned);*";

// A word quoted for the test's own shell lines.
std::string q(const std::string &word) {
    std::string s = "'";
    for (char c : word)
        s += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return s + "'";
}

void sh(const std::string &cmd) {
    Result r = run(cmd);
    ASSERT_EQ(r.status, 0) << cmd << ": " << r.out;
}

void put(const std::string &path, const std::string &text, bool append = false) {
    std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string kvutil() {
    const char *build = std::getenv("KV_BUILD");
    return std::string(build ? build : ".") + "/tools/kvutil/kvutil";
}

// The process id of the running snapperd, empty when none runs.
std::string snapperd() {
    Result r = run("pgrep -x snapperd");
    return r.status == 0 ? r.out : std::string();
}

// The configurations the library lists, as name -> subvolume.
std::vector<std::pair<std::string, std::string>> configs() {
    snapper_config *c = nullptr;
    unsigned n = 99;
    int r = snapper_get_configs(&c, &n);
    EXPECT_EQ(r, 0);
    std::vector<std::pair<std::string, std::string>> out;
    for (unsigned i = 0; r == 0 && i < n; ++i) {
        out.emplace_back(c[i].name, c[i].subvolume);
        std::free(c[i].name);
        std::free(c[i].subvolume);
    }
    if (r == 0)
        std::free(c);
    return out;
}

struct Snap {
    int type, number, pre;
    std::string date, user, userdata;
};

std::vector<Snap> snapshots(const char *config) {
    snapper_snapshot *list = nullptr;
    unsigned n = 99;
    EXPECT_EQ(snapper_get_list(config, &list, &n), 0);
    std::vector<Snap> out;
    for (snapper_snapshot *s = list; s; s = s->next)
        out.push_back({s->type, s->number, s->pre_number, s->date, s->user, s->userdata});
    EXPECT_EQ(out.size(), n);
    snapper_free_snapshot(list);
    return out;
}

std::vector<std::string> status(const char *config, unsigned long from, unsigned long to) {
    char **lines = nullptr;
    unsigned n = 99;
    EXPECT_EQ(snapper_get_status(config, from, to, &lines, &n), 0);
    std::vector<std::string> out;
    for (unsigned i = 0; i < n; ++i) {
        out.emplace_back(lines[i]);
        std::free(lines[i]);
    }
    std::free(lines);
    return out;
}

std::vector<int> versions(const std::string &path) {
    int *numbers = nullptr;
    unsigned n = 99;
    EXPECT_EQ(snapper_get_file_versions(path.c_str(), &numbers, &n), 0) << path;
    std::vector<int> out(numbers, numbers + n);
    std::free(numbers);
    return out;
}

int number_of(const std::string &subvolume, const char *name) {
    int number = -1;
    int r = snapper_get_snapshot_number(subvolume.c_str(), name, &number);
    return r == 0 ? number : -r;
}

// The SNAPPER_CONFIGS assignment of Debian's file, read through the appliance's link.
std::string listed_configs() {
    for (const std::string &l : lines_of(slurp("/etc/sysconfig/snapper")))
        if (l.rfind("SNAPPER_CONFIGS=", 0) == 0)
            return l;
    return {};
}

// The names SNAPPER_CONFIGS lists.
std::vector<std::string> listed_words() {
    std::string value = listed_configs();
    value = value.substr(value.find('=') + 1);
    std::replace(value.begin(), value.end(), '"', ' ');
    std::istringstream in(value);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// /etc/sysconfig/snapper is still the link to Debian's file and that file is still a file of its own.
void expect_one_settings_file() {
    struct stat st;
    ASSERT_EQ(::lstat("/etc/sysconfig/snapper", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "/etc/sysconfig/snapper is no longer a link";
    char target[256] = "";
    ssize_t n = ::readlink("/etc/sysconfig/snapper", target, sizeof target - 1);
    EXPECT_EQ(std::string(target, n > 0 ? n : 0), "../default/snapper");
    ASSERT_EQ(::lstat("/etc/default/snapper", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The read-only snapshot subvolume of snapshot NUMBER of the subvolume.
std::string snapshot_dir(const std::string &subvolume, int number) {
    return subvolume + "/.snapshots/" + std::to_string(number) + "/snapshot";
}

// The value of a field of `btrfs subvolume show`.
std::string show_field(const std::string &path, const std::string &field) {
    Result r = run("btrfs subvolume show " + q(path));
    for (const std::string &l : lines_of(r.out)) {
        size_t b = l.find_first_not_of(" \t");
        if (b != std::string::npos && l.compare(b, field.size() + 1, field + ":") == 0) {
            size_t v = l.find_first_not_of(" \t", b + field.size() + 1);
            return v == std::string::npos ? "" : l.substr(v);
        }
    }
    return {};
}

class SnapperVm : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::istringstream in(std::getenv("KV_DISKS") ? std::getenv("KV_DISKS") : "");
        std::string disk;
        in >> disk;
        ASSERT_FALSE(disk.empty()) << "KV_DISKS names no disk";
        const char *src = std::getenv("KV_SRC");
        ASSERT_NE(src, nullptr);
        ::unlink("/tmp/pwned");
        sh("mkfs.btrfs -f -q /dev/" + disk + " && mkdir -p /vmsnap && mount /dev/" + disk + " /vmsnap");
        sh("btrfs subvolume create " + q(share) + " >/dev/null && btrfs subvolume create " + q(blank_share) +
           " >/dev/null");
        sh(". " + q(std::string(src) + "/tests/vm/scenarios/snapper-dbus.sh") + " && start_system_bus");
        bus_started = true;
        ready = true;
    }
    static void TearDownTestSuite() {
        if (bus_started)
            run(". " + q(std::string(std::getenv("KV_SRC")) + "/tests/vm/scenarios/snapper-dbus.sh") +
                " && stop_system_bus");
        run("umount /vmsnap");
    }
    void SetUp() override { ASSERT_TRUE(ready) << "the pool or the system bus could not be set up"; }
    static bool bus_started, ready;
};
bool SnapperVm::bus_started = false, SnapperVm::ready = false;

TEST_F(SnapperVm, ConfigurationsForShareSubvolumes) {
    ASSERT_TRUE(configs().empty()) << "a fresh guest has no snapper configuration";
    expect_one_settings_file();
    // A stale name in SNAPPER_CONFIGS, with no configuration file of its own: snapper refuses to create that
    // configuration ("Creating config failed (sysconfig-file not found)."). It is the number the library
    // chooses, so the library blanks the name first and snapper lists it afresh.
    sh("sed -i 's/^SNAPPER_CONFIGS=.*/SNAPPER_CONFIGS=\"0\"/' /etc/default/snapper");
    Result refused = run("snapper -c 0 create-config " + q(share));
    EXPECT_NE(refused.status, 0) << "snapper took a listed name: " << refused.out;

    ASSERT_EQ(snapper_create_config(share.c_str(), nullptr), 0);
    EXPECT_FALSE(snapperd().empty()) << "the system bus started no snapperd";
    EXPECT_EQ(configs(), (std::vector<std::pair<std::string, std::string>>{{"0", share}}));
    char *name = nullptr;
    ASSERT_EQ(snapper_get_config_name(share.c_str(), &name), 0);
    EXPECT_STREQ(name, "0");
    std::free(name);
    EXPECT_EQ(snapper_get_config_name((share + "/").c_str(), &name), 2) << "paths are matched exactly";
    EXPECT_EQ(name, nullptr);
    // Snapper wrote the name back into Debian's file, which the link still leads to.
    expect_one_settings_file();
    EXPECT_EQ(listed_words(), (std::vector<std::string>{"0"})) << listed_configs();
    std::string dir = share + "/.snapshots";
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, 256u) << "snapper's snapshot directory is a subvolume";
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 98u);

    // The subvolume is covered already: the name given does not matter, snapper refuses again.
    EXPECT_NE(snapper_create_config(share.c_str(), "other"), 0);
    // A configuration name snapper refuses, then one it takes for a subvolume path with a blank.
    EXPECT_NE(snapper_create_config(blank_share.c_str(), "my share"), 0);
    ASSERT_EQ(snapper_create_config(blank_share.c_str(), "share2"), 0);
    EXPECT_EQ(configs(),
              (std::vector<std::pair<std::string, std::string>>{{"0", share}, {"share2", blank_share}}));
    EXPECT_EQ(listed_words(), (std::vector<std::string>{"0", "share2"})) << listed_configs();
    Result k = run(kvutil() + " snapshot configs --json");
    EXPECT_EQ(k.status, 0) << k.out;
    EXPECT_NE(k.out.find("\"subvolume\":\"/vmsnap/my share\""), std::string::npos) << k.out;
}

TEST_F(SnapperVm, NamedSnapshotsOfAShare) {
    put(share + "/a.txt", "one\n");
    sh("mkdir " + q(share + "/docs"));
    put(share + "/docs/report.txt", "first\n");
    ASSERT_EQ(snapshot_create(share.c_str(), "monday"), 0);
    put(share + "/a.txt", "two\n", true);
    put(share + "/docs/new.txt", "new\n");
    ASSERT_EQ(snapshot_create(share.c_str(), "tues day"), 0);
    sh("rm " + q(share + "/docs/report.txt") + " && chmod 600 " + q(share + "/a.txt"));
    ASSERT_EQ(snapshot_create(share.c_str(), hostile), 0);
    put(share + "/a.txt", "three\n", true);
    EXPECT_FALSE(exists("/tmp/pwned")) << "a shell saw the snapshot name";
    EXPECT_EQ(snapshot_create(share.c_str(), "x | y"), 22) << "a \"|\" would split its table cell";
    EXPECT_EQ(snapshot_create("/vmsnap/none", "monday"), 2);
    // A name that exists is refused before snapper is asked (the list below still holds four rows): a second
    // "monday" could never be found by its name.
    EXPECT_EQ(snapshot_create(share.c_str(), "monday"), -EEXIST);
    EXPECT_EQ(snapper_create_snapshot(share.c_str(), hostile), EEXIST);
    Result twice = run(kvutil() + " snapshot create " + q(share) + " 'tues day'");
    EXPECT_EQ(twice.status, 1) << twice.out;
    EXPECT_EQ(twice.out,
              "kvutil: snapshot create tues day: a snapshot of that name exists in " + share + "\n");

    std::vector<Snap> rows = snapshots("0");
    ASSERT_EQ(rows.size(), 4u);
    const char *userdata[] = {"", "snapshot=monday", "snapshot=tues day", "snapshot=$(touch /tmp/pwned);*"};
    std::regex iso("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].number, i);
        EXPECT_EQ(rows[i].type, SNAPSHOT_SINGLE);
        EXPECT_EQ(rows[i].pre, 0);
        EXPECT_EQ(rows[i].user, "root");
        EXPECT_EQ(rows[i].userdata, userdata[i]);
        if (i > 0) {
            EXPECT_TRUE(std::regex_match(rows[i].date, iso)) << rows[i].date;
        }
    }
    // Snapper's own pre and post pair reads as such.
    sh("n=$(snapper -c 0 create -t pre -p) && snapper -c 0 create -t post --pre-number $n -d 'after | all'");
    rows = snapshots("0");
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[4].type, SNAPSHOT_PRE);
    EXPECT_EQ(rows[5].type, SNAPSHOT_POST);
    EXPECT_EQ(rows[5].pre, rows[4].number);

    EXPECT_EQ(number_of(share, "monday"), 1);
    EXPECT_EQ(number_of(share, "tues day"), 2);
    EXPECT_EQ(number_of(share, hostile), 3);
    EXPECT_EQ(number_of(share, "tues"), -2) << "names are compared exactly";
    char *path = nullptr;
    ASSERT_EQ(snapper_get_snapshot_path(share.c_str(), "tues day", &path), 0);
    EXPECT_EQ(std::string(path), snapshot_dir(share, 2));
    std::free(path);
    EXPECT_EQ(slurp(snapshot_dir(share, 2) + "/a.txt"), "one\ntwo\n")
        << "the snapshot holds the file as it was";
    EXPECT_EQ(btrfs_subvol_is_ro(snapshot_dir(share, 2).c_str()), 1);
    path = reinterpret_cast<char *>(1);
    EXPECT_EQ(snapshot_get_path(share.c_str(), "nosuch", &path), 2);
    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(snapshot_get_path(share.c_str(), nullptr, &path), -22);

    Result k = run(kvutil() + " snapshot list " + q(share) + " --json");
    EXPECT_EQ(k.status, 0) << k.out;
    EXPECT_NE(k.out.find("\"userdata\":\"snapshot=tues day\""), std::string::npos) << k.out;
}

TEST_F(SnapperVm, StatusAndFileVersionsFollowTheChanges) {
    // The library's status lines are snapper's own, and show the changes made between the snapshots.
    for (auto [from, to] : {std::pair{1, 2}, {2, 3}, {3, 0}}) {
        SCOPED_TRACE(std::to_string(from) + ".." + std::to_string(to));
        Result r = run("snapper -c 0 status " + std::to_string(from) + ".." + std::to_string(to));
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(status("0", from, to), lines_of(r.out));
    }
    std::vector<std::string> one_two = status("0", 1, 2);
    EXPECT_NE(std::find(one_two.begin(), one_two.end(), "c..... " + share + "/a.txt"), one_two.end());
    EXPECT_NE(std::find(one_two.begin(), one_two.end(), "+..... " + share + "/docs/new.txt"), one_two.end());
    std::vector<std::string> two_three = status("0", 2, 3);
    EXPECT_NE(std::find(two_three.begin(), two_three.end(), "-..... " + share + "/docs/report.txt"),
              two_three.end());
    EXPECT_NE(std::find(two_three.begin(), two_three.end(), ".p.... " + share + "/a.txt"), two_three.end());
    char **lines = nullptr;
    unsigned n = 99;
    EXPECT_NE(snapper_get_status("0", 7, 9, &lines, &n), 0) << "no such snapshots";
    EXPECT_EQ(n, 0u);

    // Neighbours are compared up to the live share: the append after snapshot 3 shows between 3 and the pre
    // snapshot 4; nothing changed after that.
    EXPECT_EQ(versions(share), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(versions(share + "/docs"), (std::vector<int>{1, 2}));
    // A mode change alone is no new version of a file.
    EXPECT_EQ(versions(share + "/a.txt"), (std::vector<int>{1, 3}));
    EXPECT_EQ(versions(share + "/docs/new.txt"), (std::vector<int>{1}));
    int *numbers = nullptr;
    EXPECT_LT(snapper_get_file_versions((share + "/docs/report.txt").c_str(), &numbers, &n), 0)
        << "a file that is gone cannot be looked at";

    Result k = run(kvutil() + " snapshot versions " + q(share + "/a.txt"));
    EXPECT_EQ(k.status, 0) << k.out;
    EXPECT_EQ(k.out, "1\n3\n");
    k = run(kvutil() + " snapshot status 0 1 2 --json");
    EXPECT_EQ(k.status, 0) << k.out;
    EXPECT_NE(k.out.find("\"path\":\"/vmsnap/share1/docs/new.txt\""), std::string::npos) << k.out;
}

TEST_F(SnapperVm, CloneIsAWritableSubvolumeWithItsQuotaGroup) {
    ASSERT_EQ(btrfs_quota_enable("vmsnap", 1), 1);
    sh("btrfs quota rescan -w /vmsnap >/dev/null");
    ASSERT_EQ(btrfs_quota_enabled(pool), 1);
    // With quotas on, snapper adds a "Used Space" column; the rows read the same.
    Result r = run("snapper -c 0 --table-style 0 --iso list");
    EXPECT_NE(r.out.find("Used Space"), std::string::npos) << r.out;
    std::vector<Snap> rows = snapshots("0");
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[2].userdata, "snapshot=tues day");
    EXPECT_EQ(rows[1].user, "root");

    const std::string copy = "/vmsnap/monday copy";
    ASSERT_EQ(zfs_snapshot_clone("vmsnap", "share1", "monday", "vmsnap", "monday copy"), 0);
    EXPECT_EQ(slurp(copy + "/a.txt"), "one\n");
    EXPECT_EQ(btrfs_subvol_is_ro(copy.c_str()), 0);
    // Debian's kernel knows neither appliance flag bit: setting one is refused, and both read clear.
    errno = 0;
    EXPECT_LT(btrfs_subvol_set_autodefrag(copy.c_str(), 1), 0);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_LT(btrfs_subvol_set_caseinsensitive(copy.c_str(), 1), 0);
    EXPECT_EQ(btrfs_subvol_set_autodefrag(copy.c_str(), 0), 0);
    EXPECT_EQ(btrfs_subvol_get_autodefrag(copy.c_str()), 0);
    EXPECT_EQ(btrfs_subvol_get_caseinsensitive(copy.c_str()), 0);
    put(copy + "/a.txt", "changed\n", true);
    EXPECT_EQ(show_field(copy, "Parent UUID"), show_field(snapshot_dir(share, 1), "UUID"));
    uint64_t id = 0;
    ASSERT_EQ(btrfs_get_subvolid(copy.c_str(), &id), 0);
    r = run("btrfs qgroup show --raw /vmsnap");
    EXPECT_NE(r.out.find("0/" + std::to_string(id) + " "), std::string::npos) << r.out;
    uint64_t referenced = 0;
    EXPECT_EQ(btrfs_get_qgroup_info(copy.c_str(), &referenced, nullptr), 0);
    EXPECT_GT(referenced, 0u);
    // Debian's kernel gave the copy its level-0 group itself: the tool refuses to make it again, while the
    // library reports the group as there. The group of a live subvolume cannot be destroyed; that failure
    // is reported.
    std::string group = "0/" + std::to_string(id);
    r = run("btrfs qgroup create " + group + " " + q(copy));
    EXPECT_NE(r.status, 0);
    // The kernel's word for it depends on its version: "File exists" or (Debian's 6.1.0-61) "Invalid
    // argument".
    EXPECT_TRUE(r.out.find("File exists") != std::string::npos ||
                r.out.find("Invalid argument") != std::string::npos)
        << r.out;
    EXPECT_EQ(btrfs_subvol_create_qgroup(copy.c_str()), 0);
    sh("sync");
    r = run("btrfs qgroup destroy " + group + " " + q(copy));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("busy"), std::string::npos) << r.out;
    EXPECT_NE(btrfs_subvol_delete_qgroup(copy.c_str()), 0);

    EXPECT_EQ(zfs_snapshot_clone("vmsnap", "share1", "nosuch", "vmsnap", "other copy"), -2);
    EXPECT_FALSE(exists("/vmsnap/other copy"));
    // btrfs itself would put the copy inside the existing target and succeed.
    EXPECT_EQ(zfs_snapshot_clone("vmsnap", "share1", "monday", "vmsnap", "monday copy"), -17);
    EXPECT_FALSE(exists(copy + "/snapshot"));
    Result k = run(kvutil() + " snapshot clone vmsnap share1 " + q(hostile) + " vmsnap third");
    EXPECT_EQ(k.status, 0) << k.out;
    EXPECT_TRUE(exists("/vmsnap/third/docs/new.txt"));
    EXPECT_FALSE(exists("/vmsnap/third/docs/report.txt"));
    EXPECT_EQ(btrfs_delete_subvol("/vmsnap/third"), 0);
    EXPECT_FALSE(exists("/vmsnap/third"));
}

TEST_F(SnapperVm, ConfigurationFollowsItsRenamedSubvolume) {
    const std::string file = "/etc/snapper/configs/0";
    std::string before = slurp(file), daemon = snapperd();
    sh("mv " + q(share) + " " + q(renamed));
    ASSERT_EQ(snapper_rename_subvol(share.c_str(), renamed.c_str()), 0);
    // Only the SUBVOLUME line changed.
    std::vector<std::string> old_lines = lines_of(before), new_lines = lines_of(slurp(file));
    ASSERT_EQ(old_lines.size(), new_lines.size());
    for (size_t i = 0; i < old_lines.size(); ++i)
        if (old_lines[i].rfind("SUBVOLUME=", 0) == 0)
            EXPECT_EQ(new_lines[i], "SUBVOLUME=\"" + renamed + "\"");
        else
            EXPECT_EQ(new_lines[i], old_lines[i]);
    EXPECT_EQ(::access((file + "~").c_str(), F_OK), -1);

    // A fresh snapperd reads the new path: snapshots are found, listed and made under it.
    EXPECT_EQ(configs(),
              (std::vector<std::pair<std::string, std::string>>{{"0", renamed}, {"share2", blank_share}}));
    EXPECT_NE(snapperd(), daemon) << "snapperd was not stopped after the edit";
    EXPECT_FALSE(snapperd().empty());
    Result r = run("snapper -c 0 get-config");
    EXPECT_NE(r.out.find(renamed), std::string::npos) << r.out;
    char *path = nullptr;
    ASSERT_EQ(snapper_get_snapshot_path(renamed.c_str(), "monday", &path), 0);
    EXPECT_EQ(std::string(path), snapshot_dir(renamed, 1));
    std::free(path);
    EXPECT_EQ(slurp(snapshot_dir(renamed, 1) + "/a.txt"), "one\n");
    ASSERT_EQ(snapshot_create(renamed.c_str(), "after rename"), 0);
    int n = number_of(renamed, "after rename");
    EXPECT_EQ(n, 6);
    EXPECT_TRUE(exists(snapshot_dir(renamed, n) + "/docs/new.txt"));
    EXPECT_EQ(snapper_rename_subvol(share.c_str(), renamed.c_str()), 2)
        << "the old path has no configuration";
    EXPECT_EQ(snapper_rename_subvol(renamed.c_str(), "relative"), 22);
    EXPECT_EQ(lines_of(slurp(file)), new_lines) << "a refused path leaves the file as it was";
}

TEST_F(SnapperVm, SnapshotsAndConfigurationsAreDeleted) {
    ASSERT_EQ(snapshot_delete(renamed.c_str(), "tues day"), 0);
    EXPECT_FALSE(exists(renamed + "/.snapshots/2"));
    EXPECT_EQ(snapshot_delete(renamed.c_str(), "tues day"), 2);
    ASSERT_EQ(snapper_delete_snapshot(renamed.c_str(), hostile), 0);
    std::vector<int> numbers;
    for (const Snap &s : snapshots("0"))
        numbers.push_back(s.number);
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 4, 5, 6}));
    Result k = run(kvutil() + " snapshot delete " + q(renamed) + " monday");
    EXPECT_EQ(k.status, 0) << k.out;
    EXPECT_EQ(number_of(renamed, "monday"), -2);

    // With its snapshot directory, snapper deletes the configuration and its snapshots.
    ASSERT_EQ(snapper_delete_config(renamed.c_str()), 0);
    EXPECT_FALSE(exists(renamed + "/.snapshots"));
    EXPECT_FALSE(exists("/etc/snapper/configs/0"));
    EXPECT_EQ(configs(), (std::vector<std::pair<std::string, std::string>>{{"share2", blank_share}}));
    EXPECT_EQ(snapper_delete_config(renamed.c_str()), 2);

    // Without it, the library removes the configuration from snapper's files, and a fresh snapperd no
    // longer knows it.
    sh("btrfs subvolume delete " + q(blank_share + "/.snapshots") + " >/dev/null");
    ASSERT_EQ(snapper_delete_config(blank_share.c_str()), 0);
    EXPECT_FALSE(exists("/etc/snapper/configs/share2"));
    EXPECT_TRUE(configs().empty());
    Result r = run("snapper --table-style 11 list-configs");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("share2"), std::string::npos) << r.out;
    EXPECT_EQ(listed_configs().find("share2"), std::string::npos) << listed_configs();
    expect_one_settings_file();
    EXPECT_FALSE(exists("/tmp/pwned"));
}

} // namespace
