// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil snapshot and kvutil subvol: the snapshot commands against the fake snapper with Debian's recorded
// output (text and JSON, refusals with one line and a non-zero status), and subvol show on a real btrfs.
#include "../btrfs/real_btrfs.hpp"
#include "../btrfs/snapper_fixture.hpp"
#include "emulation.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

namespace {

int kvutil(const std::string &args, std::string *out) {
    return kvtest::run_shell(std::string(kvtest::kvutil_program) + " " + args, out);
}

TEST(KvutilSnapshot, ReadingCommandsInTextAndJson) {
    snapperfake::install();
    kvtest::answer("snapper", snapperfake::answer_of({"-c", "0", "status", "1..2"}, "status-1-2"));
    std::string out;
    ASSERT_EQ(kvutil("snapshot configs", &out), 0) << out;
    EXPECT_EQ(out, "CONFIG  SUBVOLUME\n0       /pool1/share1\nshare2  /pool1/my share\n");

    ASSERT_EQ(kvutil("snapshot list /pool1/share1 --json 2>&1", &out), 0) << out;
    auto j = nlohmann::json::parse(out);
    EXPECT_EQ(j["config"], "0");
    ASSERT_EQ(j["snapshots"].size(), 7u);
    EXPECT_EQ(j["snapshots"][3]["userdata"], "snapshot=$(touch /tmp/pwned);*");
    EXPECT_EQ(j["snapshots"][6]["type"], "post");
    EXPECT_EQ(j["snapshots"][6]["pre_number"], 5);

    ASSERT_EQ(kvutil("snapshot status 0 1 2 --json", &out), 0) << out;
    EXPECT_EQ(nlohmann::json::parse(out),
              nlohmann::json::parse(R"([{"status":"c.....","path":"/pool1/share1/a.txt"},)"
                                    R"({"status":"+.....","path":"/pool1/share1/docs/new.txt"}])"));
    ASSERT_EQ(kvutil("snapshot status 0 1 2", &out), 0);
    EXPECT_EQ(out, snapperfake::recorded("status-1-2.out"));
    EXPECT_FALSE(kvtest::path_exists("/tmp/pwned"));
}

TEST(KvutilSnapshot, ChangesRefuseBadInputWithOneLine) {
    snapperfake::install();
    struct {
        const char *args;
        int status;
    } cases[] = {
        {"snapshot create /pool1/share1 'x | y'", 1}, // a name snapper could not print back
        {"snapshot create /pool1/nosuch monday", 1},  // no configuration
        {"snapshot create /pool1/share1 monday", 1},  // a snapshot of that name exists
        {"snapshot delete /pool1/share1 nosuch", 1},  // no such snapshot
        {"snapshot clone pool1 share1 monday pool1 ../x", 1},
        {"snapshot create /pool1/share1", 2},
        {"snapshot status 0 one 2", 2},
        {"snapshot delete /pool1/share1 a --json", 2}, // --json prints what is made: nothing here
        // Made, but the recorded list does not show it: nothing to print, and no object is made up.
        {"snapshot create /pool1/share1 fresh --json", 1},
        {"snapshot frobnicate", 2},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(kvutil(std::string(c.args) + " 2>&1 >/dev/null", &out), c.status) << c.args;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.args << ": " << out;
        EXPECT_EQ(out.rfind("kvutil: ", 0), 0u) << out;
    }
    std::string out;
    kvtest::clear_calls();
    EXPECT_EQ(kvutil("snapshot create /pool1/share1 'tues day' 2>&1", &out), 1);
    EXPECT_EQ(out, "kvutil: snapshot create tues day: a snapshot of that name exists in /pool1/share1\n");
    for (const auto &a : snapperfake::calls_of("snapper"))
        EXPECT_EQ(std::find(a.begin(), a.end(), "create"), a.end()) << "snapper was asked to create";
    ASSERT_EQ(kvutil("snapshot create /pool1/share1 -- --help", &out), 0) << out;
    EXPECT_EQ(snapperfake::calls_of("snapper").back(),
              (std::vector<std::string>{"-c", "0", "create", "--userdata", "snapshot=--help"}));
    ASSERT_EQ(kvutil("snapshot clone pool1 share1 'tues day' pool1 copy", &out), 0) << out;
    EXPECT_EQ(
        snapperfake::calls_of("btrfs").back(),
        (std::vector<std::string>{"subvol", "snap", "/pool1/share1/.snapshots/2/snapshot", "/pool1/copy"}));
}

TEST(KvutilSubvol, ShowOnRealBtrfs) {
    KVTEST_SKIP_IF_UNTRANSLATED(btrfs_tree_search);
    realfs::Btrfs fs;
    std::string why;
    if (!realfs::make_btrfs("/kvpool", "4b56a001:kvpool", 2, &fs, &why))
        GTEST_SKIP() << why;
    std::string out;
    ASSERT_EQ(kvtest::run_shell("btrfs subvolume create /kvpool/share >/dev/null && "
                                "btrfs subvolume snapshot -r /kvpool/share /kvpool/snap >/dev/null && "
                                "btrfs quota enable /kvpool && btrfs quota rescan -w /kvpool >/dev/null",
                                &out),
              0)
        << out;
    ASSERT_EQ(kvutil("subvol show /kvpool/snap --json", &out), 0) << out;
    auto j = nlohmann::json::parse(out);
    std::string show;
    ASSERT_EQ(kvtest::run_shell("btrfs subvolume show /kvpool/snap", &show), 0);
    EXPECT_NE(show.find("Subvolume ID: \t\t" + std::to_string(j["id"].get<uint64_t>()) + "\n"),
              std::string::npos)
        << show;
    EXPECT_NE(show.find("UUID: \t\t\t" + j["uuid"].get<std::string>()), std::string::npos) << show;
    EXPECT_EQ(j["readonly"], true);
    EXPECT_EQ(j["quotas"], true);
    EXPECT_GT(j["referenced"].get<uint64_t>(), 0u);
    EXPECT_TRUE(j["received_uuid"].is_null());
    ASSERT_EQ(kvutil("subvol show /kvpool", &out), 0);
    EXPECT_NE(out.find("id:               5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("read-only:        no\n"), std::string::npos) << out;
    EXPECT_EQ(kvutil("subvol show /tmp 2>&1", &out), 1);
    EXPECT_EQ(out.rfind("kvutil: subvol show /tmp: ", 0), 0u) << out;
    EXPECT_EQ(kvutil("subvol show 2>/dev/null", &out), 2);
    realfs::unmount_btrfs(fs);
}

} // namespace
