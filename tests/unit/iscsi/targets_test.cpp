// SPDX-License-Identifier: LGPL-2.1-or-later
// Targets, portal groups, portals and LUNs: the group switches and limits, IPv4 and IPv6 portals and their
// port limits, LUN links and their removal beside the kernel's own LUN entries, and refused names.
#include "kavari.h"
#include "lio_fixture.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <syslog.h>
#include <vector>

using kvtest::path_exists;
using kvtest::read_file;
using kvtest::write_file;
using namespace lio_fixture;

namespace {

const char *const t = iqn.c_str();

std::set<std::string> portals(int tag = 1) {
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(group(iqn, tag) + "/np"))
        names.insert(e.path().filename());
    return names;
}

TEST(LioTargets, GroupSwitchesAndLimits) {
    lio_tree();
    EXPECT_EQ(lio_add_target(t, 1), 0);
    EXPECT_TRUE(std::filesystem::is_directory(group()));
    EXPECT_EQ(lio_add_target(t, 1), 0);
    for (int bad : {0, -1, 256})
        EXPECT_EQ(lio_add_target(t, bad), -22) << bad;
    EXPECT_EQ(lio_add_target(nullptr, 1), -22);
    EXPECT_EQ(lio_add_target("eui.0123456789abcdef", 1), -22); // targets are iqn. names

    portal_group(iqn, 1);
    portal_group(iqn, 2);
    EXPECT_EQ(tpg_enabled(t, 1), 0);
    EXPECT_EQ(lio_enable_tpg(t, 1, 1), 0);
    EXPECT_EQ(read_file(group() + "/enable"), "1");
    EXPECT_EQ(tpg_enabled(t, 1), 1);
    EXPECT_EQ(lio_enable_tpg(t, 3, 1), -19);
    EXPECT_EQ(lio_enable_tpg(t, 0, 1), -22);
    EXPECT_EQ(tpg_enabled("iqn.2003-01.org.kavari.test:none", 1), 0);

    // The connection limit always goes to group 1.
    EXPECT_EQ(lio_set_max_conn(t, 4), 0);
    EXPECT_EQ(read_file(group(iqn, 1) + "/param/MaxConnections"), "4\n");
    EXPECT_EQ(read_file(group(iqn, 2) + "/param/MaxConnections"), "1\n");
    write_file(group(iqn, 2) + "/param/MaxConnections", "8\n");
    EXPECT_EQ(get_max_connections(t, 2), 8);
    EXPECT_EQ(get_max_connections(t, 7), 0);
    EXPECT_EQ(lio_set_max_conn("iqn.2003-01.org.kavari.test:none", 4), -1);

    write_file(iscsi + "/" + iqn + "/fabric_statistics/iscsi_instance/sessions", "3\n");
    EXPECT_EQ(lio_get_sessions(t), 3);
    EXPECT_EQ(lio_get_sessions("iqn.2003-01.org.kavari.test:none"), 0);
    EXPECT_EQ(lio_get_sessions(nullptr), -22);
}

TEST(LioPortals, AddAndRemoveIpv4AndIpv6) {
    lio_tree();
    portal_group();
    struct Case {
        const char *address;
        int port, result;
        const char *entry; // the directory made, nullptr for none
    } cases[] = {
        {"127.0.0.1", 3260, 0, "127.0.0.1:3260"},
        {"192.168.1.20", 65534, 0, "192.168.1.20:65534"},
        {"192.168.1.20", 1, 0, "192.168.1.20:1"},
        {"192.168.1.20", 65535, -22, nullptr},
        {"192.168.1.20", 0, -22, nullptr},
        {"::1", 3260, 0, "[::1]:3260"},
        {"[fd00::10]", 3260, 0, "[fd00::10]:3260"},
        {"0:0:0:0:0:0:0:1", 3261, 0, "[::1]:3261"},
        {nullptr, 3260, -22, nullptr},
        {"", 3260, -22, nullptr},
        {"localhost", 3260, -22, nullptr},
        {"../../../../canary", 3260, -22, nullptr},
        {"10.0.0.1/..", 3260, -22, nullptr},
        {"fe80::1%eth0", 3260, -22, nullptr},
    };
    std::set<std::string> made;
    for (const Case &c : cases) {
        EXPECT_EQ(lio_add_np(t, 1, c.address, c.port), c.result)
            << (c.address ? c.address : "NULL") << c.port;
        if (c.entry)
            made.insert(c.entry);
    }
    EXPECT_EQ(portals(), made);
    EXPECT_EQ(lio_add_np(t, 0, "127.0.0.1", 3260), -22);

    EXPECT_EQ(lio_del_np(t, 1, "::1", 3260), 0);
    EXPECT_EQ(lio_del_np(t, 1, "192.168.1.20", 1), 0);
    EXPECT_EQ(lio_del_np(t, 1, "192.168.1.20", 65535), -22);
    made.erase("[::1]:3260");
    made.erase("192.168.1.20:1");
    EXPECT_EQ(portals(), made);

    // Everything that is a portal goes, IPv6 ones too; a name that is none is reported and left.
    kvtest::make_dirs(group() + "/np/junk:port");
    EXPECT_NE(lio_del_np_all(t, 1), 0);
    EXPECT_EQ(portals(), std::set<std::string>{"junk:port"});
    kvtest::remove_path(group() + "/np/junk:port");
    EXPECT_EQ(lio_add_np(t, 1, "::1", 3260), 0);
    EXPECT_EQ(lio_del_np_all(t, 1), 0);
    EXPECT_TRUE(portals().empty());
    EXPECT_EQ(lio_del_np_all(t, 9), 0); // no such group: nothing to remove
}

TEST(LioPortals, UpdateKeepsListedAddresses) {
    lio_tree();
    portal_group();
    for (const char *e : {"10.0.0.1:3260", "10.0.0.2:3260", "[fd00::1]:3260", "[fd00::2]:3261"})
        kvtest::make_dirs(group() + "/np/" + e);
    const char *wanted[] = {"10.0.0.1", "fd00:0::2"};
    EXPECT_EQ(lio_update_nps(t, 1, 2, wanted, 3260), 0);
    EXPECT_EQ(portals(), (std::set<std::string>{"10.0.0.1:3260", "[fd00::2]:3261", "[fd00::2]:3260"}));

    const char *one[] = {"10.0.0.1"};
    EXPECT_EQ(lio_update_nps(t, 1, 1, one, 3260), 0);
    EXPECT_EQ(portals(), std::set<std::string>{"10.0.0.1:3260"});

    const char *bad[] = {"10.0.0.1", "not-an-address"};
    EXPECT_NE(lio_update_nps(t, 1, 2, bad, 3260), 0);
    EXPECT_EQ(portals(), std::set<std::string>{"10.0.0.1:3260"});

    EXPECT_EQ(lio_update_nps(t, 1, 1, nullptr, 3260), -22);
    EXPECT_EQ(lio_update_nps(t, 1, -1, one, 3260), -22);
    EXPECT_EQ(lio_update_nps(t, 1, 1, one, 65535), -22);
    EXPECT_EQ(portals(), std::set<std::string>{"10.0.0.1:3260"});
    EXPECT_EQ(lio_update_nps(t, 1, 0, one, 3260), 0);
    EXPECT_TRUE(portals().empty());
}

TEST(LioLuns, AddLinksTheStorageObject) {
    lio_tree();
    portal_group();
    kvtest::make_dirs(core + "/fileio_3/buffered_fileio");
    EXPECT_EQ(lun_exists(t, 1, 0), 0);
    EXPECT_EQ(lio_add_lun(t, 1, 0, "vol1_lun0", "fileio_3"), 0);
    EXPECT_EQ(kvtest::read_link(group() + "/lun/lun_0/vol1_lun0"), core + "/fileio_3/buffered_fileio");
    EXPECT_EQ(lun_exists(t, 1, 0), 1);
    EXPECT_EQ(lio_add_lun(t, 1, 0, "other", "fileio_3"), -17);
    EXPECT_FALSE(path_exists(group() + "/lun/lun_0/other"));
    EXPECT_EQ(lio_add_lun(t, 1, 255, "vol1_lun255", "fileio_3"), 0);

    auto before = snapshot(target_root);
    struct Case {
        int tag, lun;
        const char *link, *hba;
    } refused[] = {
        {1, -1, "l", "fileio_3"},    {1, 256, "l", "fileio_3"}, {0, 1, "l", "fileio_3"},
        {1, 1, nullptr, "fileio_3"}, {1, 1, "l", nullptr},      {1, 1, "../../../l", "fileio_3"},
        {1, 1, "l", "../fileio_3"},  {1, 1, "..", "fileio_3"},  {1, 1, "a\nb", "fileio_3"},
    };
    for (const Case &c : refused)
        EXPECT_EQ(lio_add_lun(t, c.tag, c.lun, c.link, c.hba), -22)
            << c.tag << " " << c.lun << " " << (c.link ? c.link : "NULL") << " " << (c.hba ? c.hba : "NULL");
    EXPECT_EQ(snapshot(target_root), before);
}

// A LUN on a backstore that is not there is refused before anything is made; a LUN whose link the kernel
// refuses is removed again, with the target and group the call made for it.
TEST(LioLuns, RefusedOrFailedLinkLeavesTheTreeAsItWas) {
    struct Case {
        const char *name;
        bool group;        // the portal group is there before the call
        const char *hba;   // fileio_3 is there
        std::string small; // a directory that takes only `room` more entries; none when empty
        int room, result;
        std::string log;
    } cases[] = {
        {"no such backstore", true, "fileio_9", "", 0, -ENODEV,
         "lio_add_lun: no backstore fileio_9 for " + iqn + " tpgt_1 lun_0"},
        {"link refused", true, "fileio_3", group() + "/lun", 1, -1,
         "lio_add_lun: " + iqn + " tpgt_1 lun_0: the link to backstore fileio_3 could not be made"},
        // The iSCSI tree's own two entries, then the target, the group, its lun directory and the LUN.
        {"link refused on a target the call made", false, "fileio_3", iscsi, 2 + 4, -1,
         "lio_add_lun: " + iqn + " tpgt_1 lun_0: the link to backstore fileio_3 could not be made"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::remove_path(target_root);
        std::optional<SmallDir> small;
        if (!c.small.empty() && !c.group)
            small.emplace(c.small, c.room);
        lio_tree();
        kvtest::make_dirs(core + "/fileio_3/buffered_fileio");
        if (c.group)
            portal_group();
        if (!c.small.empty() && c.group)
            small.emplace(c.small, c.room);
        if (small && !small->mounted())
            GTEST_SKIP() << small->why();
        kvtest::syslog_clear();
        auto before = snapshot(target_root);
        EXPECT_EQ(lio_add_lun(t, 1, 0, "vol1_lun0", c.hba), c.result);
        EXPECT_EQ(snapshot(target_root), before);
        EXPECT_TRUE(kvtest::syslog_has(LOG_ERR, c.log));
    }
}

// A portal or group that cannot be made takes away the target and group the call made on the way, and
// nothing that was there before.
TEST(LioTargets, FailedMakeTakesBackWhatTheCallMade) {
    struct Case {
        const char *name;
        int room; // entries the iSCSI tree takes besides its own two
        std::function<int()> call;
    } cases[] = {
        {"group", 1, [] { return lio_add_target(t, 1); }},
        {"portal", 3, [] { return lio_add_np(t, 1, "127.0.0.1", 3260); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::remove_path(target_root);
        SmallDir small(iscsi, 2 + c.room);
        if (!small.mounted())
            GTEST_SKIP() << small.why();
        lio_tree();
        auto before = snapshot(target_root);
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(snapshot(target_root), before);
    }
    // A group made beside one that was there leaves that one alone.
    kvtest::remove_path(target_root);
    lio_tree();
    portal_group();
    SmallDir small(group() + "/np", 0);
    if (!small.mounted())
        GTEST_SKIP() << small.why();
    auto before = snapshot(target_root);
    EXPECT_EQ(lio_add_np(t, 1, "127.0.0.1", 3260), -1);
    EXPECT_EQ(snapshot(target_root), before);
}

TEST(LioLuns, RemovalLeavesTheKernelEntries) {
    lio_tree();
    portal_group();
    std::string lun0 = group() + "/lun/lun_0";
    // A LUN as the kernel shows it: its ALUA attributes and statistics beside the link to the storage object.
    for (const char *a : {"alua_tg_pt_gp", "alua_tg_pt_offline", "alua_tg_pt_status", "alua_tg_pt_write_md"})
        write_file(lun0 + "/" + a, "0\n");
    kvtest::make_dirs(lun0 + "/statistics");
    kvtest::make_symlink(core + "/fileio_0/buffered_fileio", lun0 + "/vol1_lun0");
    kvtest::make_symlink(core + "/fileio_0/buffered_fileio", group() + "/lun/lun_4/vol1_lun4");
    kvtest::make_symlink(core + "/fileio_0/buffered_fileio", group() + "/lun/lun_255/vol1_lun255");

    // On tmpfs the kernel's entries keep the LUN directory: the removal fails, the entries are untouched.
    EXPECT_NE(lio_del_port(t, 1, 0), 0);
    EXPECT_FALSE(path_exists(lun0 + "/vol1_lun0"));
    for (const char *a : {"alua_tg_pt_gp", "alua_tg_pt_offline", "alua_tg_pt_status", "alua_tg_pt_write_md"})
        EXPECT_EQ(read_file(lun0 + "/" + a), "0\n") << a;
    EXPECT_TRUE(path_exists(lun0 + "/statistics"));

    EXPECT_EQ(lio_del_port(t, 1, 4), 0);
    EXPECT_FALSE(path_exists(group() + "/lun/lun_4"));
    EXPECT_NE(lio_del_port(t, 1, 4), 0);
    EXPECT_EQ(lio_del_port(t, 1, 256), -22);

    // All LUNs: 255 goes, 0 stays and is reported.
    EXPECT_NE(lio_del_port_all(t, 1), 0);
    EXPECT_FALSE(path_exists(group() + "/lun/lun_255"));
    kvtest::remove_path(lun0);
    EXPECT_EQ(lio_del_port_all(t, 1), 0);
    EXPECT_EQ(lio_del_port_all(t, 0), -22);
}

TEST(LioGroups, RemoveGroup) {
    lio_tree();
    kvtest::make_dirs(group(iqn, 2));
    EXPECT_EQ(lio_del_tpg(t, 2), 0);
    EXPECT_FALSE(path_exists(group(iqn, 2)));
    EXPECT_EQ(lio_del_tpg(t, 2), 0); // gone already: still reported as done
    EXPECT_EQ(lio_del_tpg(t, 0), -22);
    // A group or portal that stays (here: a directory holding a file, as the kernel keeps a group that
    // still has portals or LUNs) is a failure.
    std::string g = portal_group(iqn, 3);
    kvtest::make_dirs(g + "/np/127.0.0.1:3260");
    write_file(g + "/np/127.0.0.1:3260/sctp", "0\n");
    EXPECT_EQ(lio_del_np(t, 3, "127.0.0.1", 3260), -ENOTEMPTY);
    EXPECT_TRUE(path_exists(g + "/np/127.0.0.1:3260"));
    EXPECT_EQ(lio_del_tpg(t, 3), -ENOTEMPTY);
    EXPECT_TRUE(path_exists(g));
    EXPECT_TRUE(kvtest::syslog_has(LOG_ERR, "lio_del_tpg: " + g + " stays"));
}

// Hostile target names: refused before any path is built, nothing made or removed anywhere.
TEST(LioTargets, HostileNamesTouchNothing) {
    lio_tree();
    portal_group();
    kvtest::make_dirs(target_root + "/canary/tpgt_1/np/127.0.0.1:3260");
    kvtest::make_dirs(target_root + "/canary/tpgt_1/lun/lun_0");
    kvtest::make_dirs("/sys/kernel/canary/tpgt_1");
    auto before = snapshot("/sys");
    const char *names[] = {"../canary",
                           "iqn.x/../../canary",
                           "iqn.2003-01.x:..",
                           "iqn.x/y",
                           "iqn.x\n",
                           "iqn.x y",
                           "iqn.",
                           "..",
                           "",
                           "canary",
                           "iqn.\x01"};
    const char *addresses[] = {"127.0.0.1"};
    for (const char *n : names) {
        SCOPED_TRACE(n);
        EXPECT_EQ(lio_add_target(n, 1), -22);
        EXPECT_EQ(lio_enable_tpg(n, 1, 1), -22);
        EXPECT_EQ(lio_set_max_conn(n, 4), -22);
        EXPECT_EQ(lio_get_sessions(n), -22);
        EXPECT_EQ(lio_add_np(n, 1, "127.0.0.1", 3260), -22);
        EXPECT_EQ(lio_del_np(n, 1, "127.0.0.1", 3260), -22);
        EXPECT_EQ(lio_del_np_all(n, 1), -22);
        EXPECT_EQ(lio_update_nps(n, 1, 1, addresses, 3260), -22);
        EXPECT_EQ(lio_add_lun(n, 1, 1, "l", "fileio_0"), -22);
        EXPECT_EQ(lio_del_port(n, 1, 0), -22);
        EXPECT_EQ(lio_del_port_all(n, 1), -22);
        EXPECT_EQ(lio_del_tpg(n, 1), -22);
        EXPECT_EQ(tpg_enabled(n, 1), 0);
        EXPECT_EQ(get_max_connections(n, 1), 0);
        EXPECT_EQ(lun_exists(n, 1, 0), 0);
    }
    EXPECT_EQ(snapshot("/sys"), before);
}

} // namespace
