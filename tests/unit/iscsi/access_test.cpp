// SPDX-License-Identifier: LGPL-2.1-or-later
// Access control: access lists and mapped LUNs, CHAP credentials and their check, the authentication and
// open-mode switches and their write order, finding and unmapping a backstore's LUN, and the teardown order
// of targets and of everything.
#include "kavari.h"
#include "lio_fixture.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <syslog.h>
#include <vector>

using kvtest::make_dirs;
using kvtest::make_symlink;
using kvtest::path_exists;
using kvtest::read_file;
using kvtest::write_file;
using namespace lio_fixture;

namespace {

const char *const t = iqn.c_str();
const char *const init = initiator.c_str();
const std::string acls = group() + "/acls/";

// The kernel's view of an access list: its auth files, shown with a newline.
std::string auth_dir(const std::string &who = initiator) {
    std::string auth = acls + who + "/auth/";
    for (const char *f : {"userid", "password", "userid_mutual", "password_mutual"})
        write_file(auth + f, "\n");
    return auth;
}

std::vector<std::string> only(const std::vector<std::string> &events, const std::string &kind) {
    std::vector<std::string> v;
    for (const std::string &e : events)
        if (e.rfind(kind + " ", 0) == 0)
            v.push_back(e.substr(kind.size() + 1));
    return v;
}

size_t position(const std::vector<std::string> &events, const std::string &event) {
    auto it = std::find(events.begin(), events.end(), event);
    EXPECT_NE(it, events.end()) << event;
    return static_cast<size_t>(it - events.begin());
}

TEST(LioAcls, NodeAclsAndMappedLuns) {
    lio_tree();
    EXPECT_EQ(lio_add_node_acl(t, 1, init), -19);
    EXPECT_EQ(lio_add_lun_acl(t, 1, init, 0, 0), -19);
    portal_group();
    make_dirs(group() + "/lun/lun_0");
    make_dirs(group() + "/lun/lun_1");
    EXPECT_EQ(lio_add_node_acl(t, 1, init), 0);
    EXPECT_TRUE(std::filesystem::is_directory(acls + initiator));
    EXPECT_EQ(lio_add_node_acl(t, 1, init), 0);
    const char *other = "eui.02004567A425678D", *third = "naa.60014055f1e2d3c4";
    EXPECT_EQ(lio_add_node_acl(t, 1, other), 0);

    EXPECT_EQ(lio_add_lun_acl(t, 1, init, 0, 0), 0);
    EXPECT_EQ(lio_add_lun_acl(t, 1, init, 1, 1), 0);
    EXPECT_EQ(lio_add_lun_acl(t, 1, other, 1, 1), 0);
    EXPECT_EQ(lio_add_lun_acl(t, 1, third, 1, 1), 0); // makes the list on the way
    EXPECT_EQ(kvtest::read_link(acls + initiator + "/lun_1/lio_lun"), group() + "/lun/lun_1");
    EXPECT_EQ(lun_acl_exists(t, 1, 1, other), 1);
    EXPECT_EQ(lun_acl_exists(t, 1, 2, other), 0);
    for (auto [lun, mapped] : {std::pair{-1, 0}, {0, -1}, {256, 0}, {0, 256}})
        EXPECT_EQ(lio_add_lun_acl(t, 1, init, lun, mapped), -22) << lun << " " << mapped;

    EXPECT_EQ(lio_del_lun_acl(t, 1, other, 1), 0);
    EXPECT_FALSE(path_exists(acls + other + "/lun_1"));
    EXPECT_EQ(lio_del_lun_acl(t, 1, other, 1), 0);
    EXPECT_EQ(lio_del_lun_acl(t, 2, other, 1), -19);

    // Mapped LUN 1 leaves every list; mapped LUN 0 stays.
    EXPECT_EQ(lio_del_lun_acl_all(t, 1, 1), 0);
    EXPECT_FALSE(path_exists(acls + initiator + "/lun_1"));
    EXPECT_FALSE(path_exists(acls + third + "/lun_1"));
    EXPECT_TRUE(path_exists(acls + initiator + "/lun_0/lio_lun"));

    EXPECT_EQ(lio_del_node_acl(t, 1, init), 0);
    EXPECT_FALSE(path_exists(acls + initiator));
    EXPECT_EQ(lio_del_node_acl_all(t, 1), 0);
    EXPECT_TRUE(std::filesystem::is_empty(acls));
    EXPECT_EQ(lio_del_node_acl_all(t, 1), 0);
    EXPECT_EQ(lio_del_node_acl_all(t, 5), 0);
    EXPECT_EQ(lio_del_lun_acl_all(t, 5, 0), 0);
}

TEST(LioChap, SetCredentials) {
    lio_tree();
    portal_group();
    EXPECT_EQ(lio_set_chap_auth(t, 1, init, "alice", "s3cret-one-two"), -19);
    std::string auth = auth_dir();
    EXPECT_EQ(lio_set_chap_auth(t, 1, init, "alice", "s3cret-one-two"), 0);
    EXPECT_EQ(read_file(auth + "userid"), "alice");
    EXPECT_EQ(read_file(auth + "password"), "s3cret-one-two");
    EXPECT_EQ(lio_set_mutual_chap_auth(t, 1, init, "target-side", "other-s3cret"), 0);
    EXPECT_EQ(read_file(auth + "userid_mutual"), "target-side");
    EXPECT_EQ(read_file(auth + "password_mutual"), "other-s3cret");
    EXPECT_EQ(read_file(auth + "password"), "s3cret-one-two");

    EXPECT_EQ(lio_set_chap_auth(t, 1, init, "alice", ""), 0);
    EXPECT_EQ(read_file(auth + "password"), "NULL");
    EXPECT_EQ(lio_set_mutual_chap_auth(t, 1, init, "target-side", ""), 0);
    EXPECT_EQ(read_file(auth + "password_mutual"), "NULL");

    EXPECT_EQ(lio_set_chap_auth(t, 1, init, "alice", nullptr), -22);
    EXPECT_EQ(lio_set_chap_auth(t, 1, init, nullptr, "x"), -22);
    EXPECT_EQ(lio_set_chap_auth(t, 0, init, "alice", "x"), -22);
    EXPECT_EQ(read_file(auth + "password"), "NULL");
    // A write the kernel refuses ends the call with -1, before the secret.
    kvtest::remove_path(auth + "userid");
    make_dirs(auth + "userid");
    EXPECT_EQ(lio_set_chap_auth(t, 1, init, "bob", "new-secret"), -1);
    EXPECT_EQ(read_file(auth + "password"), "NULL");
    // Nothing of it is logged.
    for (const kvtest::LogLine &l : kvtest::syslog_lines())
        EXPECT_EQ(l.text.find("s3cret"), std::string::npos) << l.text;
}

// Credentials that cannot be set whole leave the old pair as it was: what can be known is refused before the
// first write, and a secret that cannot be written takes the new user name back with it.
TEST(LioChap, RefusedOrFailedWriteKeepsTheOldPair) {
    const std::string long_text(256, 'k');
    struct Case {
        const char *name;
        const char *user, *secret;
        const char *broken; // "user" or "secret": that file cannot be written; nullptr: none
        int result;
        bool writes; // anything reaches a file
    } cases[] = {
        {"empty user name", "", "new-secret-12", nullptr, -EINVAL, false},
        {"user name too long", long_text.c_str(), "new-secret-12", nullptr, -EINVAL, false},
        {"secret too long", "bob", long_text.c_str(), nullptr, -EINVAL, false},
        {"user file refused", "bob", "new-secret-12", "user", -1, false},
        {"secret file refused", "bob", "new-secret-12", "secret", -1, true},
    };
    struct Call {
        const char *name;
        int (*set)(const char *, int, const char *, const char *, const char *);
        std::string user_file, secret_file;
    } calls[] = {{"one-way", lio_set_chap_auth, "userid", "password"},
                 {"mutual", lio_set_mutual_chap_auth, "userid_mutual", "password_mutual"}};
    for (const Call &call : calls)
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(call.name) + ": " + c.name);
            kvtest::remove_path(target_root);
            lio_tree();
            portal_group();
            std::string auth = auth_dir();
            write_file(auth + call.user_file, "alice\n");
            write_file(auth + call.secret_file, "old-secret-12\n");
            if (c.broken) {
                std::string f = auth + (std::string(c.broken) == "user" ? call.user_file : call.secret_file);
                kvtest::remove_path(f);
                make_dirs(f);
            }
            const std::string broken = c.broken ? c.broken : "";
            kvtest::syslog_clear();
            Recorder rec(auth);
            EXPECT_EQ(call.set(t, 1, init, c.user, c.secret), c.result);
            EXPECT_EQ(only(rec.events(), "write").empty(), !c.writes);
            // The old pair is in force: the old user name (as it was, or written back) and the old secret.
            if (broken != "user") {
                std::string user = read_file(auth + call.user_file);
                if (!user.empty() && user.back() == '\n')
                    user.pop_back();
                EXPECT_EQ(user, "alice");
            }
            if (broken != "secret") {
                EXPECT_EQ(read_file(auth + call.secret_file), "old-secret-12\n");
            }
            EXPECT_FALSE(kvtest::syslog_lines().empty());
            for (const kvtest::LogLine &l : kvtest::syslog_lines())
                EXPECT_EQ(l.text.find("secret-12"), std::string::npos) << l.text;
        }
}

TEST(LioChap, CheckNeedsBothStoredValues) {
    lio_tree();
    portal_group();
    const std::string long_secret(40, 'k'), long_stored = long_secret + "\n",
                                            prefix = long_secret.substr(0, 31);
    struct Case {
        const char *name;
        const char *userid, *password; // stored as the kernel shows them; nullptr: unreadable
        const char *user, *secret;
        int result;
    } cases[] = {
        {"match", "alice\n", "s3cret-one-two\n", "alice", "s3cret-one-two", 1},
        {"other secret", "alice\n", "s3cret-one-two\n", "alice", "s3cret-one-thr", 0},
        {"other user", "alice\n", "s3cret-one-two\n", "bob", "s3cret-one-two", 0},
        {"secret unreadable", "alice\n", nullptr, "alice", "s3cret-one-two", 0},
        {"user unreadable", nullptr, "s3cret-one-two\n", "alice", "s3cret-one-two", 0},
        {"both unreadable", nullptr, nullptr, "alice", "s3cret-one-two", 0},
        {"prefix of a long secret", "alice\n", long_stored.c_str(), "alice", prefix.c_str(), 0},
        {"long secret", "alice\n", long_stored.c_str(), "alice", long_secret.c_str(), 1},
        {"cleared secret", "alice\n", "NULL\n", "alice", "", 1},
        {"never set", "\n", "\n", "alice", "x", 0},
        {"NULL secret", "alice\n", "x\n", "alice", nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::remove_path(acls + initiator);
        std::string auth = acls + initiator + "/auth/";
        make_dirs(auth);
        if (c.userid)
            write_file(auth + "userid", c.userid);
        if (c.password)
            write_file(auth + "password", c.password);
        EXPECT_EQ(lun_acl_check_chap_auth(t, 1, init, c.user, c.secret), c.result);
    }
    kvtest::remove_path(acls + initiator);
    EXPECT_EQ(lun_acl_check_chap_auth(t, 1, init, "alice", "s3cret-one-two"), 0);
}

TEST(LioAuth, SwitchesAndDemoModeOrder) {
    lio_tree();
    EXPECT_EQ(lio_enable_auth(t, 1, 1), -19);
    EXPECT_EQ(lio_enable_demo_mode(t, 1, 1), -19);
    std::string g = portal_group();
    EXPECT_EQ(lio_enable_auth(t, 1, 0), 0);
    EXPECT_EQ(read_file(g + "/attrib/authentication"), "0");
    EXPECT_EQ(target_auth_enabled(t, 1), 0);
    EXPECT_EQ(lio_enable_auth(t, 1, 1), 0);
    EXPECT_EQ(target_auth_enabled(t, 1), 1);
    EXPECT_EQ(target_auth_enabled(t, 2), 0);

    const std::vector<std::string> order = {"attrib/authentication", "attrib/demo_mode_write_protect",
                                            "attrib/generate_node_acls", "attrib/cache_dynamic_acls"};
    for (int on : {1, 0}) {
        Recorder rec(g);
        EXPECT_EQ(lio_enable_demo_mode(t, 1, on), 0);
        EXPECT_EQ(only(rec.events(), "write"), order);
        const char *values = on ? "0011" : "1100";
        for (size_t i = 0; i < order.size(); ++i)
            EXPECT_EQ(read_file(g + "/" + order[i]), std::string(1, values[i])) << order[i];
    }
    {
        Recorder rec(g);
        EXPECT_EQ(lio_enable_demo_mode(t, 1, 2), -22);
        EXPECT_EQ(lio_enable_demo_mode(t, 1, -1), -22);
        EXPECT_TRUE(rec.events().empty());
    }
    // The first write the kernel refuses ends it, and the switches written before it are set back: no
    // group is left without authentication and still closed.
    kvtest::remove_path(g + "/attrib/generate_node_acls");
    make_dirs(g + "/attrib/generate_node_acls");
    Recorder rec(g);
    EXPECT_EQ(lio_enable_demo_mode(t, 1, 1), -1);
    // (inotify folds the two writes of demo_mode_write_protect in a row into one event.)
    std::vector<std::string> writes = only(rec.events(), "write");
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(writes.begin(), writes.begin() + 2),
              (std::vector<std::string>{order[0], order[1]}));
    EXPECT_EQ(writes.back(), order[0]);
    EXPECT_EQ(std::count(writes.begin(), writes.end(), order[3]), 0);
    EXPECT_EQ(read_file(g + "/attrib/authentication"), "1");
    EXPECT_EQ(read_file(g + "/attrib/demo_mode_write_protect"), "1");
    EXPECT_EQ(target_auth_enabled(t, 1), 1);
}

// A mapping onto a LUN the group does not have, or onto a mapped number that is taken, is refused before
// anything is made; a mapping whose link the kernel refuses goes again, with the access list made for it.
TEST(LioAcls, RefusedOrFailedMappingLeavesTheTreeAsItWas) {
    struct Case {
        const char *name;
        int lun;
        bool mapped; // mapped LUN 0 of the initiator is there before
        bool small;  // the acls directory takes only the initiator's list and the mapped LUN
        int result;
        std::string log;
    } cases[] = {
        {"no such LUN", 5, false, false, -ENODEV, "lio_add_lun_acl: no LUN " + iqn + " tpgt_1 lun_5"},
        {"mapped LUN taken", 1, true, false, -EEXIST,
         "lio_add_lun_acl: " + iqn + " tpgt_1 " + initiator + ": mapped lun_0 exists already"},
        {"link refused", 1, false, true, -1,
         "lio_add_lun_acl: " + iqn + " tpgt_1 " + initiator + ": the link of mapped lun_0 to lun_1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::remove_path(target_root);
        lio_tree();
        std::string g = portal_group();
        make_dirs(g + "/lun/lun_0");
        make_dirs(g + "/lun/lun_1");
        if (c.mapped)
            make_symlink(g + "/lun/lun_0", acls + initiator + "/lun_0/lio_lun");
        std::optional<lio_fixture::SmallDir> small;
        if (c.small) {
            small.emplace(g + "/acls", 2);
            if (!small->mounted())
                GTEST_SKIP() << small->why();
        }
        kvtest::syslog_clear();
        auto before = snapshot(target_root);
        EXPECT_EQ(lio_add_lun_acl(t, 1, init, c.lun, 0), c.result);
        EXPECT_EQ(snapshot(target_root), before);
        EXPECT_TRUE(kvtest::syslog_has(LOG_ERR, c.log));
    }
}

// A removal whose object stays (here: a directory that holds a file, as the kernel keeps a busy one) is a
// failure; one whose object is gone, or was never there, is done.
TEST(LioAcls, RemovalWhoseObjectStaysFails) {
    lio_tree();
    std::string g = portal_group();
    make_dirs(g + "/lun/lun_0");
    std::string mapped = acls + initiator + "/lun_0";
    make_symlink(g + "/lun/lun_0", mapped + "/lio_lun");
    write_file(mapped + "/write_protect", "0\n");
    EXPECT_EQ(lio_del_lun_acl(t, 1, init, 0), -ENOTEMPTY);
    EXPECT_TRUE(path_exists(mapped));
    EXPECT_TRUE(kvtest::syslog_has(LOG_ERR, "lio_del_lun_acl: " + mapped + " stays"));
    kvtest::remove_path(mapped + "/write_protect");
    EXPECT_EQ(lio_del_lun_acl(t, 1, init, 0), 0);
    EXPECT_EQ(lio_del_lun_acl(t, 1, init, 0), 0);

    auth_dir();
    EXPECT_EQ(lio_del_node_acl(t, 1, init), -ENOTEMPTY);
    EXPECT_TRUE(path_exists(acls + initiator));
    kvtest::remove_path(acls + initiator + "/auth");
    EXPECT_EQ(lio_del_node_acl(t, 1, init), 0);
    EXPECT_FALSE(path_exists(acls + initiator));
    EXPECT_EQ(lio_del_node_acl(t, 1, init), 0);
}

// Two targets; the backstore's LUN is LUN 3 of group 1 of the second.
void two_targets(const std::string &other) {
    portal_group(other, 1);
    make_symlink(core + "/fileio_1/buffered_fileio", group(other, 1) + "/lun/lun_0/vol1_a");
    std::string g = portal_group();
    write_file(g + "/enable", "1\n");
    make_symlink(core + "/fileio_2/buffered_fileio", g + "/lun/lun_3/vol1_b");
    make_symlink(core + "/fileio_3/buffered_fileio", g + "/lun/lun_4/vol1_c");
    make_symlink(g + "/lun/lun_3", acls + initiator + "/lun_3/lio_lun");
    make_symlink(g + "/lun/lun_4", acls + initiator + "/lun_4/lio_lun");
    make_symlink(g + "/lun/lun_3", acls + "iqn.1991-05.com.microsoft:win1/lun_3/lio_lun");
    // Only group 1 counts.
    make_symlink(core + "/fileio_5/buffered_fileio", group(iqn, 2) + "/lun/lun_0/vol1_d");
    // Only iqn. targets count.
    make_symlink(core + "/fileio_6/buffered_fileio", iscsi + "/naa.5001405abcdef/tpgt_1/lun/lun_0/vol1_e");
}

TEST(LioBackstoreMap, FindsTargetAndLun) {
    lio_tree();
    two_targets("iqn.2003-01.org.kavari.test:vol0");
    char *target = nullptr;
    EXPECT_EQ(lio_get_backstore_map("vol1_b", &target), 3);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(std::string(target), iqn);
    free(target);
    target = nullptr;
    EXPECT_EQ(lio_get_backstore_map("vol1_a", &target), 0);
    EXPECT_EQ(std::string(target ? target : ""), "iqn.2003-01.org.kavari.test:vol0");
    free(target);
    target = nullptr;
    EXPECT_EQ(lio_get_backstore_map("vol1_d", &target), -2);
    EXPECT_EQ(lio_get_backstore_map("vol1_e", &target), -2);
    EXPECT_EQ(lio_get_backstore_map("alua_tg_pt_gp", &target), -2);
    EXPECT_EQ(lio_get_backstore_map(nullptr, &target), -22);
    EXPECT_EQ(lio_get_backstore_map("../vol1_b", &target), -22);
    EXPECT_EQ(lio_get_backstore_map("vol1_b", nullptr), -22);
    EXPECT_EQ(target, nullptr);
}

TEST(LioUnmapLun, DisablesRemovesAndEnables) {
    lio_tree();
    two_targets("iqn.2003-01.org.kavari.test:vol0");
    std::string g = group();
    {
        Recorder rec(target_root);
        EXPECT_EQ(lio_unmap_lun("vol1_z"), -2);
        EXPECT_EQ(lio_unmap_lun("vol1_d"), -2);
        EXPECT_TRUE(rec.events().empty());
    }
    Recorder rec(target_root);
    EXPECT_EQ(lio_unmap_lun("vol1_b"), 0);
    std::vector<std::string> ev = rec.events();
    const std::string rel = "iscsi/" + iqn + "/tpgt_1/";
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.front(), "write " + rel + "enable");
    EXPECT_EQ(ev.back(), "write " + rel + "enable");
    size_t lun_link = position(ev, "delete " + rel + "lun/lun_3/vol1_b");
    EXPECT_LT(lun_link, position(ev, "delete " + rel + "lun/lun_3"));
    for (const std::string &who : {initiator, std::string("iqn.1991-05.com.microsoft:win1")}) {
        size_t link = position(ev, "delete " + rel + "acls/" + who + "/lun_3/lio_lun");
        size_t dir = position(ev, "delete " + rel + "acls/" + who + "/lun_3");
        EXPECT_LT(link, dir);
        EXPECT_LT(dir, lun_link);
    }
    EXPECT_EQ(read_file(g + "/enable"), "1");
    EXPECT_TRUE(path_exists(acls + initiator + "/lun_4/lio_lun"));
    EXPECT_TRUE(path_exists(g + "/lun/lun_4/vol1_c"));
    EXPECT_EQ(lio_unmap_lun(nullptr), -22);

    // A LUN the kernel keeps (here: it holds a file) is a failure, and the group is enabled again.
    write_file(g + "/lun/lun_4/alua_tg_pt_gp", "default_tg_pt_gp\n");
    EXPECT_EQ(lio_unmap_lun("vol1_c"), -EBUSY);
    EXPECT_TRUE(path_exists(g + "/lun/lun_4"));
    EXPECT_EQ(read_file(g + "/enable"), "1");
    EXPECT_TRUE(kvtest::syslog_has(LOG_ERR, "lio_unmap_lun: " + iqn + " tpgt_1 lun_4 stays"));
}

TEST(LioTeardown, TargetInOrder) {
    lio_tree();
    std::string g = portal_group();
    make_dirs(g + "/np/127.0.0.1:3260");
    make_dirs(g + "/np/[::1]:3260");
    make_symlink(core + "/fileio_0/buffered_fileio", g + "/lun/lun_0/vol1_a");
    make_symlink(g + "/lun/lun_0", acls + initiator + "/lun_0/lio_lun");
    make_dirs(group(iqn, 7) + "/np/10.0.0.1:3260");
    Recorder rec(iscsi);
    // tmpfs keeps the groups, which hold the files the kernel would remove with them.
    EXPECT_EQ(lio_del_iqn(t), -1);
    const std::string r1 = iqn + "/tpgt_1/", r7 = iqn + "/tpgt_7/";
    std::vector<std::string> ev = rec.events();
    size_t enable = position(ev, "write " + r1 + "enable");
    size_t np = std::max(position(ev, "delete " + r1 + "np/127.0.0.1:3260"),
                         position(ev, "delete " + r1 + "np/[::1]:3260"));
    size_t acl_link = position(ev, "delete " + r1 + "acls/" + initiator + "/lun_0/lio_lun");
    size_t acl = position(ev, "delete " + r1 + "acls/" + initiator);
    size_t lun_link = position(ev, "delete " + r1 + "lun/lun_0/vol1_a");
    size_t lun = position(ev, "delete " + r1 + "lun/lun_0");
    size_t next = position(ev, "write " + r7 + "enable");
    size_t next_np = position(ev, "delete " + r7 + "np/10.0.0.1:3260");
    EXPECT_LT(enable, np);
    EXPECT_LT(np, acl_link);
    EXPECT_LT(acl_link, acl);
    EXPECT_LT(acl, lun_link);
    EXPECT_LT(lun_link, lun);
    EXPECT_LT(lun, next);
    EXPECT_LT(next, next_np);
    EXPECT_EQ(read_file(g + "/enable"), "0");

    // A target whose groups are gone is removed.
    make_dirs(iscsi + "/iqn.2003-01.org.kavari.test:bare");
    EXPECT_EQ(lio_del_iqn("iqn.2003-01.org.kavari.test:bare"), 0);
    EXPECT_FALSE(path_exists(iscsi + "/iqn.2003-01.org.kavari.test:bare"));
    EXPECT_EQ(lio_del_iqn("iqn.2003-01.org.kavari.test:bare"), -1);
    EXPECT_EQ(lio_del_iqn(nullptr), -22);
}

TEST(LioTeardown, AllTargetsBeforeAnyBackstore) {
    lio_disable_all(); // no LIO at all: nothing to do
    lio_tree();
    for (const char *name : {"iqn.2003-01.org.kavari.test:a", "iqn.2003-01.org.kavari.test:b"})
        make_dirs(iscsi + "/" + name + "/tpgt_1/np/127.0.0.1:3260");
    make_dirs(core + "/fileio_0/buffered_fileio");
    make_dirs(core + "/fileio_12/buffered_fileio");
    make_dirs(core + "/iblock_0/disk");
    Recorder rec(target_root);
    lio_disable_all();
    std::vector<std::string> ev = rec.events();
    size_t last_target =
        std::max(position(ev, "delete iscsi/iqn.2003-01.org.kavari.test:a/tpgt_1/np/127.0.0.1:3260"),
                 position(ev, "delete iscsi/iqn.2003-01.org.kavari.test:b/tpgt_1/np/127.0.0.1:3260"));
    EXPECT_LT(last_target, position(ev, "delete core/fileio_0/buffered_fileio"));
    EXPECT_LT(last_target, position(ev, "delete core/fileio_12/buffered_fileio"));
    EXPECT_FALSE(path_exists(core + "/fileio_0"));
    EXPECT_FALSE(path_exists(core + "/fileio_12"));
    EXPECT_TRUE(path_exists(core + "/iblock_0/disk"));
    EXPECT_TRUE(path_exists(core + "/alua/lu_gps/default_lu_gp"));
    EXPECT_TRUE(path_exists(iscsi + "/discovery_auth"));
}

// Hostile initiator names: refused before any path is built, nothing made or removed anywhere.
TEST(LioAcls, HostileNamesTouchNothing) {
    lio_tree();
    std::string g = portal_group();
    make_dirs(g + "/lun/lun_0");
    make_dirs(iscsi + "/canary/lun_0");
    make_dirs(iscsi + "/canary/auth");
    make_dirs(g + "/canary/lun_0");
    auto before = snapshot("/sys");
    const char *names[] = {"../../../canary",
                           "../canary",
                           "iqn.x/../../../../canary",
                           "iqn.1993-08.x:..",
                           "iqn.x/y",
                           "iqn.x\n",
                           "iqn.x\t",
                           "eui.",
                           "..",
                           "",
                           "canary",
                           "iqn.x y"};
    for (const char *n : names) {
        SCOPED_TRACE(n);
        EXPECT_EQ(lio_add_node_acl(t, 1, n), -22);
        EXPECT_EQ(lio_del_node_acl(t, 1, n), -22);
        EXPECT_EQ(lio_add_lun_acl(t, 1, n, 0, 0), -22);
        EXPECT_EQ(lio_del_lun_acl(t, 1, n, 0), -22);
        EXPECT_EQ(lio_set_chap_auth(t, 1, n, "u", "s"), -22);
        EXPECT_EQ(lio_set_mutual_chap_auth(t, 1, n, "u", "s"), -22);
        EXPECT_EQ(lun_acl_check_chap_auth(t, 1, n, "u", "s"), 0);
        EXPECT_EQ(lun_acl_exists(t, 1, 0, n), 0);
        // The same names as targets.
        EXPECT_EQ(lio_add_node_acl(n, 1, init), -22);
        EXPECT_EQ(lio_enable_auth(n, 1, 1), -22);
        EXPECT_EQ(lio_enable_demo_mode(n, 1, 1), -22);
        EXPECT_EQ(lio_del_lun_acl_all(n, 1, 0), -22);
        EXPECT_EQ(lio_del_node_acl_all(n, 1), -22);
        EXPECT_EQ(lio_del_iqn(n), -22);
        EXPECT_EQ(target_auth_enabled(n, 1), 0);
    }
    EXPECT_EQ(snapshot("/sys"), before);
}

} // namespace
