// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil iscsi: the tree it shows (text and JSON) from an LIO configfs fixture, CHAP secrets never shown and
// taken only from standard input, the changes its verbs make, and its usage errors and refusals.
#include "../iscsi/lio_fixture.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

using kvtest::make_dirs;
using kvtest::make_symlink;
using kvtest::path_exists;
using kvtest::read_file;
using kvtest::write_file;
using namespace lio_fixture;

namespace {

const std::string init = initiator;
const std::string secret = "s3cret-of-the-initiator";

int kvutil(const std::string &args, std::string *out) {
    return kvtest::run_shell(std::string(kvtest::kvutil_program) + " " + args, out);
}

// One backstore served as LUN 0 of tpgt_1 on an IPv4 and an IPv6 portal, one access list with one-way CHAP
// and the mutual user name without a secret, one live session.
void served_tree() {
    lio_tree();
    std::string so = storage_object("fileio_0");
    write_file(so + "/info", fileio_info(0, "/vol1/lun 0.img", 67108864));
    write_file(so + "/enable", "1\n");
    write_file(so + "/wwn/vpd_unit_serial", "T10 VPD Unit Serial Number: 8d6c31a0\n");
    write_file(so + "/attrib/emulate_tpu", "1\n");
    std::string g = portal_group();
    write_file(iscsi + "/" + iqn + "/fabric_statistics/iscsi_instance/sessions", "1\n");
    write_file(g + "/enable", "1\n");
    write_file(g + "/param/MaxConnections", "4\n");
    make_dirs(g + "/np/127.0.0.1:3260");
    make_dirs(g + "/np/[::1]:3260");
    write_file(g + "/lun/lun_0/alua_tg_pt_gp", "default_tg_pt_gp\n");
    make_symlink("../../../../../../target/core/fileio_0/buffered_fileio", g + "/lun/lun_0/vol1_lun0");
    std::string acl = g + "/acls/" + init;
    write_file(acl + "/auth/userid", "kvinit\n");
    write_file(acl + "/auth/password", secret + "\n");
    write_file(acl + "/auth/userid_mutual", "kvtarget\n");
    write_file(acl + "/auth/password_mutual", "\n");
    make_symlink("../../../../lun/lun_0", acl + "/lun_0/lio_lun");
}

TEST(KvutilIscsi, ShowsTheTreeWithoutSecrets) {
    served_tree();
    std::string out;
    ASSERT_EQ(kvutil("iscsi show", &out), 0);
    EXPECT_EQ(
        out,
        "backstores\n"
        "  fileio_0/buffered_fileio     /vol1/lun 0.img  size 67108864  mode O_DSYNC  serial 8d6c31a0  "
        "write cache off  fua on  thin on  enabled\n"
        "targets\n"
        "  " +
            iqn +
            "  sessions 1\n"
            "    tpgt_1  enabled  authentication on  demo mode off  write protect on  max connections 4\n"
            "      portal 127.0.0.1:3260\n"
            "      portal [::1]:3260\n"
            "      lun_0   vol1_lun0 -> fileio_0/buffered_fileio\n"
            "      acl " +
            init +
            "  chap kvinit (secret set)  mutual chap kvtarget (secret not set)\n"
            "        mapped lun_0 -> lun_0\n");

    ASSERT_EQ(kvutil("iscsi show --json", &out), 0);
    EXPECT_EQ(out.find(secret), std::string::npos);
    nlohmann::json want = {
        {"backstores",
         {{{"hba", "fileio_0"},
           {"object", "buffered_fileio"},
           {"file", "/vol1/lun 0.img"},
           {"size", 67108864},
           {"mode", "O_DSYNC"},
           {"serial", "8d6c31a0"},
           {"enabled", true},
           {"write_cache", false},
           {"fua_write", true},
           {"thin", true}}}},
        {"targets",
         {{{"name", iqn},
           {"sessions", 1},
           {"groups",
            {{{"tag", 1},
              {"enabled", true},
              {"authentication", true},
              {"demo_mode", false},
              {"write_protect", true},
              {"max_connections", 4},
              {"portals", {{{"address", "127.0.0.1"}, {"port", 3260}}, {{"address", "::1"}, {"port", 3260}}}},
              {"luns", {{{"lun", 0}, {"link", "vol1_lun0"}, {"backstore", "fileio_0/buffered_fileio"}}}},
              {"acls",
               {{{"initiator", init},
                 {"chap", {{"user", "kvinit"}, {"secret_set", true}}},
                 {"mutual_chap", {{"user", "kvtarget"}, {"secret_set", false}}},
                 {"mapped_luns", {{{"mapped_lun", 0}, {"lun", 0}}}}}}}}}}}}}};
    EXPECT_EQ(nlohmann::json::parse(out, nullptr, false), want) << out;
}

TEST(KvutilIscsi, ShowWithoutLio) {
    std::string out;
    EXPECT_EQ(kvutil("iscsi show 2>&1", &out), 1);
    EXPECT_EQ(out, "kvutil: iscsi show: the kernel offers no LIO target (/sys/kernel/config/target/core)\n");
    // An empty LIO tree is shown as empty, in valid JSON.
    lio_tree();
    ASSERT_EQ(kvutil("iscsi show --json", &out), 0);
    EXPECT_EQ(out, "{\"backstores\":[],\"targets\":[]}\n");
}

// Each verb in the order an administrator publishes a LUN and takes it away again, with what it leaves in
// the tree.
TEST(KvutilIscsi, VerbsChangeTheTree) {
    lio_tree();
    std::string so = storage_object("fileio_0");
    write_file("/vol1/lun0.img", std::string(8192, 'x'));
    std::string g = group();
    std::string acl = g + "/acls/" + init;
    struct Step {
        std::string args;
        std::string path;     // what the step makes or changes
        const char *contents; // the file's text; "" any directory or link; nullptr: the path is gone
    };
    auto run_steps = [](std::initializer_list<Step> steps) {
        for (const Step &s : steps) {
            std::string out;
            ASSERT_EQ(kvutil("iscsi " + s.args + " 2>&1", &out), 0) << s.args << ": " << out;
            EXPECT_EQ(out, "") << s.args;
            if (!s.contents)
                EXPECT_FALSE(path_exists(s.path)) << s.args;
            else if (*s.contents)
                EXPECT_EQ(read_file(s.path), s.contents) << s.args;
            else
                EXPECT_TRUE(path_exists(s.path)) << s.args;
        }
    };
    run_steps({
        {"backstore create fileio_0 /vol1/lun0.img kv-lun0 --caching 2 --thin", so + "/control",
         "fd_dev_name=/vol1/lun0.img,fd_dev_size=8192,fd_buffered_io=1,fd_block_size=512"},
        {"backstore resize fileio_0 16384", so + "/control", "fd_dev_size=16384"},
        {"target create " + iqn, g, ""},
        // Another portal group of the target that is there.
        {"target create " + iqn + " --tag 2", group(iqn, 2), ""},
    });
    // The attribute files the kernel gives a new group.
    portal_group();
    run_steps({
        {"portal add " + iqn + " ::1 --port 3261", g + "/np/[::1]:3261", ""},
        {"portal set " + iqn + " 127.0.0.1", g + "/np/[::1]:3261", nullptr},
        {"portal add " + iqn + " 127.0.0.1 --port 3262 --tag 1", g + "/np/127.0.0.1:3262", ""},
        {"portal del " + iqn + " 127.0.0.1", g + "/np/127.0.0.1:3260", nullptr},
        {"lun add " + iqn + " 0 vol1_lun0 fileio_0", g + "/lun/lun_0/vol1_lun0", ""},
        {"acl add " + iqn + " " + init + " 0", acl + "/lun_0/lio_lun", ""},
        {"auth on " + iqn, g + "/attrib/authentication", "1"},
        {"demo on " + iqn, g + "/attrib/generate_node_acls", "1"},
        {"demo off " + iqn, g + "/attrib/generate_node_acls", "0"},
        {"target enable " + iqn, g + "/enable", "1"},
        {"lun del " + iqn + " 0", g + "/lun/lun_0", nullptr},
        {"acl del " + iqn + " " + init, acl, nullptr},
        // A tmpfs group keeps its attribute files, so teardown shows here by its first steps.
        {"teardown", g + "/np/127.0.0.1:3262", nullptr},
    });
    EXPECT_EQ(read_file(g + "/enable"), "0");
    EXPECT_EQ(read_file(so + "/attrib/emulate_tpu"), "1");
    EXPECT_EQ(read_file(so + "/attrib/emulate_write_cache"), "0");
}

// The verbs that make an object print it with --json as iscsi show --json shows it in its list.
TEST(KvutilIscsi, WhatIsMadeIsPrintedAsTheListingShowsIt) {
    lio_tree();
    storage_object("fileio_0"); // the files the kernel gives a new storage object
    write_file("/vol1/lun0.img", std::string(8192, 'x'));
    struct Step {
        std::string args;
        std::string list; // where iscsi show --json lists the object
        bool group_files; // give the new portal group the attribute files the kernel gives it
    };
    const std::string group_0 = "/targets/0/groups/0";
    const Step steps[] = {
        {"backstore create fileio_0 /vol1/lun0.img kv-lun0 --thin", "/backstores", false},
        {"target create " + iqn, "/targets", true},
        {"portal add " + iqn + " [::1] --port 3261", group_0 + "/portals", false},
        {"portal add " + iqn + " 127.0.0.1", group_0 + "/portals", false},
        {"lun add " + iqn + " 0 vol1_lun0 fileio_0", group_0 + "/luns", false},
        {"acl add " + iqn + " " + init + " 0", group_0 + "/acls", false},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.args);
        std::string out, shown;
        ASSERT_EQ(kvutil("iscsi " + s.args + " --json 2>&1", &out), 0) << out;
        ASSERT_EQ(kvutil("iscsi show --json", &shown), 0);
        nlohmann::json made = nlohmann::json::parse(out, nullptr, false);
        nlohmann::json list = nlohmann::json::parse(shown).at(nlohmann::json::json_pointer(s.list));
        ASSERT_TRUE(made.is_object()) << out;
        EXPECT_NE(std::find(list.begin(), list.end(), made), list.end()) << out << "\nnot in\n" << list;
        if (s.group_files)
            portal_group();
    }
    // Without --json a change prints nothing; a refused one prints no object either.
    std::string out;
    EXPECT_EQ(kvutil("iscsi portal add " + iqn + " 127.0.0.2", &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(kvutil("iscsi lun add " + iqn + " 0 vol1_lun0 fileio_0 --json 2>/dev/null", &out), 1);
    EXPECT_EQ(out, "");
}

TEST(KvutilIscsi, ChapSecretsFromStandardInput) {
    lio_tree();
    std::string acl = portal_group() + "/acls/" + init;
    for (const char *f : {"userid", "password", "userid_mutual", "password_mutual"})
        write_file(acl + "/auth/" + f, "\n");
    std::string out;
    ASSERT_EQ(
        kvutil("iscsi chap set " + iqn + " " + init + " kvinit <<'EOF' 2>&1\n" + secret + "\nEOF", &out), 0)
        << out;
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file(acl + "/auth/userid"), "kvinit");
    EXPECT_EQ(read_file(acl + "/auth/password"), secret);
    ASSERT_EQ(kvutil("iscsi chap mutual " + iqn + " " + init + " kvtarget <<'EOF' 2>&1\ntarget-secret\r\nEOF",
                     &out),
              0)
        << out;
    EXPECT_EQ(read_file(acl + "/auth/userid_mutual"), "kvtarget");
    EXPECT_EQ(read_file(acl + "/auth/password_mutual"), "target-secret");
    // An empty line clears the secret.
    ASSERT_EQ(kvutil("iscsi chap mutual " + iqn + " " + init + " kvtarget </dev/null", &out), 0);
    EXPECT_EQ(read_file(acl + "/auth/password_mutual"), "NULL");

    // A secret given as an argument is refused, not stored; so is one longer than the kernel keeps.
    EXPECT_EQ(kvutil("iscsi chap set " + iqn + " " + init + " kvinit other-secret </dev/null 2>&1", &out), 2);
    EXPECT_EQ(out.find("other-secret"), std::string::npos) << out;
    EXPECT_EQ(kvutil("iscsi chap set " + iqn + " " + init + " kvinit <<'EOF' 2>&1\n" + std::string(256, 'k') +
                         "\nEOF",
                     &out),
              1);
    EXPECT_EQ(out, "kvutil: iscsi chap set: the secret on standard input is longer than 255 characters\n");
    EXPECT_EQ(read_file(acl + "/auth/password"), secret);
}

TEST(KvutilIscsi, UsageErrorsAndRefusals) {
    lio_tree();
    portal_group();
    // A backstore that LUN 1 links.
    kvtest::make_dirs(core + "/fileio_0/buffered_fileio");
    make_symlink("../../../../../../target/core/fileio_0/buffered_fileio", group() + "/lun/lun_1/vol1_lun1");
    kvtest::make_dirs(group() + "/lun/lun_0");
    make_symlink("../../../../lun/lun_1", group() + "/acls/" + init + "/lun_1/lio_lun");
    const std::string none = "iqn.2003-01.org.kavari.test:none";
    struct Case {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"", 2, "kvutil: iscsi: a subject is needed (see kvutil iscsi --help)\n"},
        {"volume add", 2, "kvutil: iscsi: unknown subject 'volume' (see kvutil iscsi --help)\n"},
        {"portal", 2, "kvutil: iscsi portal: a verb is needed (see kvutil iscsi --help)\n"},
        {"portal move " + iqn + " ::1", 2,
         "kvutil: iscsi portal: unknown verb 'move' (see kvutil iscsi --help)\n"},
        {"portal add " + iqn, 2,
         "kvutil: iscsi portal add: wrong number of arguments (see kvutil iscsi --help)\n"},
        {"portal add " + iqn + " ::1 --port 65535", 2,
         "kvutil: iscsi portal add: --port takes a number from 1 to 65534, not '65535'\n"},
        {"portal add " + iqn + " ::1 --port", 2, "kvutil: iscsi portal add: --port takes a value\n"},
        {"target create " + iqn + " --tag 0", 2,
         "kvutil: iscsi target create: --tag takes a number from 1 to 255, not '0'\n"},
        {"target create " + iqn + " --port 3260", 2,
         "kvutil: iscsi target create: unknown argument '--port' (see kvutil iscsi --help)\n"},
        {"lun add " + iqn + " 256 l fileio_0", 2,
         "kvutil: iscsi lun add: the LUN must be a number from 0 to 255, not '256'\n"},
        {"backstore resize fileio_0 0", 2,
         "kvutil: iscsi backstore resize: the size must be a number from 1 to 4611686018427387904, not "
         "'0'\n"},
        {"teardown now", 2, "kvutil: iscsi teardown: wrong number of arguments (see kvutil iscsi --help)\n"},
        // Invalid names and addresses, refused before the library is asked: names that would leave the tree,
        // backstores outside fileio_0 to fileio_255.
        {"target create iqn.2003-01.org.kavari/../../../../etc", 2,
         "kvutil: iscsi target create: 'iqn.2003-01.org.kavari/../../../../etc' is not a target name (an "
         "IQN: "
         "\"iqn.\" and letters, digits, '.', '-', ':')\n"},
        {"acl add " + iqn + " ../" + init, 2,
         "kvutil: iscsi acl add: '../" + init +
             "' is not an initiator name (an IQN, or \"eui.\" or \"naa.\" and hex digits)\n"},
        {"backstore delete fileio_256", 2,
         "kvutil: iscsi backstore delete: 'fileio_256': backstore names are fileio_0 to fileio_255\n"},
        {"backstore resize vol1 4096", 2,
         "kvutil: iscsi backstore resize: 'vol1': backstore names are fileio_0 to fileio_255\n"},
        {"lun add " + iqn + " 2 vol1_lun2 fileio_01", 2,
         "kvutil: iscsi lun add: 'fileio_01': backstore names are fileio_0 to fileio_255\n"},
        {"portal add " + iqn + " 10.0.0.256", 2,
         "kvutil: iscsi portal add: '10.0.0.256' is not an IPv4 or IPv6 address\n"},
        {"portal set " + iqn + " ::1 fe80::1::2", 2,
         "kvutil: iscsi portal set: 'fe80::1::2' is not an IPv4 or IPv6 address\n"},
        // Refused by the library: missing groups and backstores, named with the cause.
        {"auth on " + iqn + " --tag 2", 1, "kvutil: iscsi auth on: no target " + iqn + ", portal group 2\n"},
        {"backstore delete fileio_3", 1, "kvutil: iscsi backstore delete: no backstore fileio_3\n"},
        {"backstore create fileio_0 /vol1/none.img kv", 1,
         "kvutil: iscsi backstore create: /vol1/none.img: No such file or directory\n"},
        {"portal del " + iqn + " not-an-address", 2,
         "kvutil: iscsi portal del: 'not-an-address' is not an IPv4 or IPv6 address\n"},
        // Refused by kvutil before the library would make what is missing: a LUN or portal goes only onto a
        // target and portal group that are there, and a target that is there is not made again.
        {"lun add " + none + " 0 vol1_lun0 fileio_0", 1,
         "kvutil: iscsi lun add: no target " + none + " (make it with kvutil iscsi target create)\n"},
        {"lun add " + iqn + " 0 vol1_lun0 fileio_0 --tag 2", 1,
         "kvutil: iscsi lun add: target " + iqn +
             " has no portal group 2 (make it with kvutil iscsi target create --tag 2)\n"},
        {"lun add " + iqn + " 2 vol1_lun2 fileio_9", 1, "kvutil: iscsi lun add: no backstore fileio_9\n"},
        {"lun add " + iqn + " 1 vol1_lun1 fileio_0", 1,
         "kvutil: iscsi lun add: portal group 1 of " + iqn + " has LUN 1 already\n"},
        {"portal add " + none + " 127.0.0.1", 1,
         "kvutil: iscsi portal add: no target " + none + " (make it with kvutil iscsi target create)\n"},
        {"portal set " + none + " 127.0.0.1", 1,
         "kvutil: iscsi portal set: no target " + none + " (make it with kvutil iscsi target create)\n"},
        {"target create " + iqn, 1,
         "kvutil: iscsi target create: target " + iqn + " with portal group 1 exists already\n"},
        {"acl add " + none + " " + init + " 1", 1,
         "kvutil: iscsi acl add: no target " + none + " (make it with kvutil iscsi target create)\n"},
        {"acl add " + iqn + " " + init + " 0 2", 1,
         "kvutil: iscsi acl add: portal group 1 of " + iqn + " has no LUN 2\n"},
        {"acl add " + iqn + " " + init + " 0 1", 1,
         "kvutil: iscsi acl add: the access list of " + init + " maps LUN 1 already\n"},
        {"chap set " + iqn + " " + init + " ''", 2,
         "kvutil: iscsi chap set: the user name must not be empty\n"},
        {"backstore delete fileio_0", 1,
         "kvutil: iscsi backstore delete: backstore fileio_0 is linked by a LUN (remove the LUN first)\n"},
    };
    auto before = snapshot(target_root);
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(kvutil("iscsi " + c.args + " 2>&1", &out), c.status) << c.args;
        EXPECT_EQ(out, c.message) << c.args;
    }
    EXPECT_EQ(snapshot(target_root), before);
    EXPECT_FALSE(path_exists("/etc/tpgt_1"));

    std::string out;
    ASSERT_EQ(kvutil("iscsi --help", &out), 0);
    EXPECT_EQ(out.rfind("Usage: kvutil iscsi SUBJECT VERB [ARGS...] [OPTIONS]\n", 0), 0u) << out;
    ASSERT_EQ(kvutil("iscsi show --help", &out), 0);
    EXPECT_EQ(out.rfind("Usage: kvutil iscsi show [--json]\n", 0), 0u) << out;
}

} // namespace
