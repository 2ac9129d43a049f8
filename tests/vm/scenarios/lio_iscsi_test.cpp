// SPDX-License-Identifier: LGPL-2.1-or-later
// In the appliance VM: iSCSI LUNs published by the library through the real LIO target and reached by the
// real open-iscsi initiator in the same guest, over 127.0.0.1 and over the IPv6 loopback portal.
//
// A btrfs pool on the first disk holds the backing files. The tests run in order and build on each other:
// backstores (both caching types, the kernel refusing an explicit non-buffered switch), a target with both
// portals, a LUN, an access list and its mapped LUN; requests refused or undone without a trace in the tree
// (a linked backstore's deletion, a LUN the kernel will not link); login with CHAP, data written through the
// initiator's disk and found in the backing file, a wrong secret refused; mutual CHAP over IPv6; the session
// count; resizing seen by the initiator after a rescan; open (demo) mode admitting an initiator without an
// access list; Debian's targetcli reading what the library built; unmapping a LUN; and teardown to an empty
// tree, which the kernel allows only in the right order.
#include "kavari.h"
#include "scenario.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using vmscenario::Result;
using vmscenario::run;

namespace fs = std::filesystem;

const std::string kTree = "/sys/kernel/config/target";
const char *const kTarget = "iqn.2003-01.org.kavari.vm:vol1";
const char *const kTarget2 = "iqn.2003-01.org.kavari.vm:vol2";
const char *const kInitiator = "iqn.2003-01.org.kavari.vm:initiator";
const char *const kUser = "kvinit";
const char *const kSecret = "initiator-secret-42";
const char *const kTargetUser = "kvtarget";
const char *const kTargetSecret = "target-secret-77";
const char *const kSerial = "8d6c31a0-5b2e-4f7a-9c14-3e0b2a7d6f51";
const std::string kPool = "/vol1";
const std::string kFile = kPool + "/lun0.img";
const std::string kFile2 = kPool + "/lun1.img";
const std::string kV4 = "127.0.0.1:3260";
const std::string kV6 = "[::1]:3260";
constexpr unsigned long long kSize = 64ULL << 20, kBigger = 128ULL << 20;

std::string kvutil() {
    const char *build = std::getenv("KV_BUILD");
    return std::string(build ? build : ".") + "/tools/kvutil/kvutil";
}

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    std::string v = s.str();
    while (!v.empty() && (v.back() == '\n' || v.back() == ' '))
        v.pop_back();
    return v;
}

std::string so_path(int i) {
    return kTree + "/core/fileio_" + std::to_string(i) + "/buffered_fileio";
}
std::string group_path(const char *target = kTarget) {
    return kTree + "/iscsi/" + target + "/tpgt_1";
}

// The kernel name of the disk the initiator made from an LIO LUN, polled for a bounded time; "" when none.
std::string lio_disk(bool want = true) {
    for (int i = 0; i < 200; ++i) {
        std::string found;
        for (const auto &e : fs::directory_iterator("/sys/block")) {
            std::string name = e.path().filename();
            if (name.rfind("sd", 0) == 0 && slurp(e.path().string() + "/device/vendor") == "LIO-ORG")
                found = name;
        }
        if (found.empty() != want)
            return found;
        usleep(100000);
    }
    return want ? "" : "still there";
}

std::string iscsiadm_node(const std::string &portal, const std::string &args) {
    return "iscsiadm -m node -T " + std::string(kTarget) + " -p '" + portal + "' " + args;
}

void node_set(const std::string &portal, const std::string &key, const std::string &value) {
    Result r = run(iscsiadm_node(portal, "-o update -n " + key + " -v '" + value + "'"));
    ASSERT_EQ(r.status, 0) << key << ": " << r.out;
}

// Sets the initiator's CHAP credentials for a portal (the target's own for mutual CHAP when given).
void node_chap(const std::string &portal, const std::string &secret, const std::string &in_user = "",
               const std::string &in_secret = "") {
    node_set(portal, "node.session.auth.authmethod", secret.empty() ? "None" : "CHAP");
    node_set(portal, "node.session.auth.username", secret.empty() ? "" : kUser);
    node_set(portal, "node.session.auth.password", secret);
    node_set(portal, "node.session.auth.username_in", in_user);
    node_set(portal, "node.session.auth.password_in", in_secret);
}

Result login(const std::string &portal) {
    return run(iscsiadm_node(portal, "--login"));
}

// Logs the initiator out; the target ends its side of the session on its own a moment later (its
// connection threads notice the closed socket), so this waits up to 5 s for the session to go.
void logout(const std::string &portal) {
    run(iscsiadm_node(portal, "--logout"));
    EXPECT_EQ(lio_disk(false), "") << "the LUN's disk stays after the logout";
    for (int i = 0; i < 50 && lio_get_sessions(kTarget) > 0; ++i)
        usleep(100000);
}

class Appliance : public testing::Environment {
  public:
    void SetUp() override {
        const char *disks = std::getenv("KV_DISKS");
        ASSERT_NE(disks, nullptr);
        std::string disk = std::string(disks).substr(0, std::string(disks).find(' '));
        ASSERT_EQ(run("mkfs.btrfs -f -q /dev/" + disk).status, 0);
        fs::create_directories(kPool);
        ASSERT_EQ(run("mount /dev/" + disk + " " + kPool).status, 0);
        fs::create_directories("/etc/iscsi");
        fs::create_directories("/run/lock/iscsi");
        std::ofstream("/etc/iscsi/initiatorname.iscsi") << "InitiatorName=" << kInitiator << "\n";
        // iscsid signals its whole process group when it stops, so it gets a session of its own.
        Result r = run("setsid iscsid -f >iscsid.log 2>&1 & echo $!");
        iscsid_ = std::atoi(r.out.c_str());
        bool up = false;
        for (int i = 0; i < 100 && !up; ++i) {
            up = slurp("/proc/net/unix").find("@ISCSIADM_ABSTRACT_NAMESPACE") != std::string::npos;
            if (!up)
                usleep(100000);
        }
        ASSERT_TRUE(up) << "iscsid does not listen: " << slurp("iscsid.log");
    }
    void TearDown() override {
        run("iscsiadm -m node --logoutall=all");
        run("iscsiadm -m node -o delete");
        if (iscsid_ > 0)
            kill(iscsid_, SIGTERM);
        lio_disable_all();
        run("umount " + kPool);
    }

  private:
    pid_t iscsid_ = 0;
};

const testing::Environment *const appliance = testing::AddGlobalTestEnvironment(new Appliance);

TEST(LioVm, Backstores) {
    ASSERT_EQ(run("truncate -s " + std::to_string(kSize) + " " + kFile + " " + kFile2).status, 0);

    // The kernel refuses an explicit non-buffered switch, after taking the name and size.
    ASSERT_EQ(mkdir((kTree + "/core/fileio_9").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(so_path(9).c_str(), 0755), 0);
    EXPECT_EQ(write_sysfs_string((so_path(9) + "/control").c_str(),
                                 ("fd_dev_name=" + kFile2 + ",fd_dev_size=4096,fd_buffered_io=0").c_str()),
              -1);
    EXPECT_EQ(tcm_del_dev("fileio_9"), 0);
    EXPECT_EQ(hba_exists("fileio_9"), 0);

    // Caching type 1 is the kernel's non-buffered mode; type 2 buffered with write-through attributes.
    ASSERT_EQ(tcm_create_dev("fileio_0", kFile.c_str(), kSize, kSerial, 1, 1, 512), 0);
    std::string info = slurp(so_path(0) + "/info");
    EXPECT_NE(info.find("File: " + kFile + "  Size: " + std::to_string(kSize)), std::string::npos) << info;
    EXPECT_NE(info.find("Mode: O_DSYNC"), std::string::npos) << info;
    EXPECT_EQ(slurp(so_path(0) + "/attrib/emulate_tpu"), "1");
    EXPECT_NE(slurp(so_path(0) + "/wwn/vpd_unit_serial").find(kSerial), std::string::npos);
    EXPECT_TRUE(fs::is_directory(std::string("/var/target/alua/tpgs_") + kSerial));

    ASSERT_EQ(tcm_create_dev("fileio_1", kFile2.c_str(), kSize, "kv-lun1", 2, 0, 512), 0);
    info = slurp(so_path(1) + "/info");
    EXPECT_NE(info.find("Mode: Buffered-WCE"), std::string::npos) << info;
    EXPECT_EQ(slurp(so_path(1) + "/attrib/emulate_write_cache"), "0");
    EXPECT_EQ(slurp(so_path(1) + "/attrib/emulate_fua_write"), "0");

    EXPECT_EQ(hba_exists("fileio_0"), 1);
    EXPECT_EQ(lio_get_backstore_index(kFile.c_str()), 0);
    EXPECT_EQ(lio_get_backstore_index(kFile2.c_str()), 1);
    EXPECT_EQ(lio_get_backstore_index((kPool + "/lun").c_str()), -2);
}

TEST(LioVm, TargetPortalsLunAndAcl) {
    ASSERT_EQ(lio_add_target(kTarget, 1), 0);
    const char *addresses[] = {"127.0.0.1", "::1"};
    ASSERT_EQ(lio_add_np(kTarget, 1, "127.0.0.1", 3999), 0);
    ASSERT_EQ(lio_update_nps(kTarget, 1, 2, addresses, 3260), 0);
    std::vector<std::string> np;
    for (const auto &e : fs::directory_iterator(group_path() + "/np"))
        np.push_back(e.path().filename());
    std::sort(np.begin(), np.end());
    EXPECT_EQ(np, (std::vector<std::string>{"127.0.0.1:3260", "127.0.0.1:3999", kV6}));
    EXPECT_EQ(lio_del_np(kTarget, 1, "127.0.0.1", 3999), 0);
    EXPECT_FALSE(fs::exists(group_path() + "/np/127.0.0.1:3999"));
    // An IPv6 portal is removed by its address as well, the kernel's bracketed name built from it.
    ASSERT_EQ(lio_add_np(kTarget, 1, "::1", 3999), 0);
    ASSERT_TRUE(fs::is_directory(group_path() + "/np/[::1]:3999"));
    EXPECT_EQ(lio_del_np(kTarget, 1, "::1", 3999), 0);
    EXPECT_FALSE(fs::exists(group_path() + "/np/[::1]:3999"));

    ASSERT_EQ(lio_add_lun(kTarget, 1, 0, "vol1_lun0", "fileio_0"), 0);
    EXPECT_EQ(lio_add_lun(kTarget, 1, 0, "vol1_lun0", "fileio_0"), -17);
    ASSERT_EQ(lio_add_node_acl(kTarget, 1, kInitiator), 0);
    ASSERT_EQ(lio_add_lun_acl(kTarget, 1, kInitiator, 0, 0), 0);
    EXPECT_EQ(lun_acl_exists(kTarget, 1, 0, kInitiator), 1);
    ASSERT_EQ(lio_set_chap_auth(kTarget, 1, kInitiator, kUser, kSecret), 0);
    EXPECT_EQ(lun_acl_check_chap_auth(kTarget, 1, kInitiator, kUser, kSecret), 1);
    EXPECT_EQ(lun_acl_check_chap_auth(kTarget, 1, kInitiator, kUser, "initiator-secret-4"), 0);
    ASSERT_EQ(lio_enable_auth(kTarget, 1, 1), 0);
    EXPECT_EQ(target_auth_enabled(kTarget, 1), 1);
    ASSERT_EQ(lio_set_max_conn(kTarget, 4), 0);
    EXPECT_EQ(get_max_connections(kTarget, 1), 4);
    ASSERT_EQ(lio_enable_tpg(kTarget, 1, 1), 0);
    EXPECT_EQ(tpg_enabled(kTarget, 1), 1);
    char *target = nullptr;
    EXPECT_EQ(lio_get_backstore_map("vol1_lun0", &target), 0);
    EXPECT_STREQ(target, kTarget);
    free(target);
}

// Every path below the LIO tree, links with where they lead, to show a refused or failed request changed
// nothing in it.
std::vector<std::string> tree_listing() {
    std::vector<std::string> listing;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(kTree, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string entry = it->path();
        if (it->is_symlink())
            entry += " -> " + fs::read_symlink(it->path(), ec).string();
        listing.push_back(entry);
    }
    std::sort(listing.begin(), listing.end());
    return listing;
}

// Requests the library refuses before it changes anything, and steps the kernel refuses whose call takes
// back what it made, on the published target: the tree is the same afterwards.
TEST(LioVm, RefusalsLeaveTheTreeAsItWas) {
    const std::vector<std::string> before = tree_listing();
    ASSERT_FALSE(before.empty());
    const std::string info = slurp(so_path(0) + "/info");

    // The backstore LUN 0 links stays, and so does its configuration.
    EXPECT_EQ(tcm_del_dev("fileio_0"), -EBUSY);
    EXPECT_EQ(hba_exists("fileio_0"), 1);
    EXPECT_EQ(tcm_create_dev("fileio_0", kFile2.c_str(), kSize, "kv-other", 2, 0, 512), -EEXIST);
    EXPECT_EQ(slurp(so_path(0) + "/info"), info);
    // No LUN on a backstore that is not there, none on a LUN number that is taken, no mapping taken twice.
    EXPECT_EQ(lio_add_lun(kTarget, 1, 1, "vol1_lun1", "fileio_7"), -ENODEV);
    EXPECT_EQ(lio_add_lun(kTarget, 1, 0, "vol1_lun1", "fileio_1"), -EEXIST);
    EXPECT_EQ(lio_add_lun_acl(kTarget, 1, kInitiator, 0, 0), -EEXIST);
    EXPECT_EQ(lio_add_lun_acl(kTarget, 1, kInitiator, 5, 5), -ENODEV);
    // Credentials the kernel would take only in part: the user name before it refuses the secret.
    EXPECT_EQ(lio_set_chap_auth(kTarget, 1, kInitiator, "", kSecret), -EINVAL);
    EXPECT_EQ(lio_set_chap_auth(kTarget, 1, kInitiator, "other", std::string(256, 's').c_str()), -EINVAL);
    EXPECT_EQ(lun_acl_check_chap_auth(kTarget, 1, kInitiator, kUser, kSecret), 1);
    // kvutil puts no LUN onto a target that is not there, and makes no target twice.
    Result r = run(kvutil() + " iscsi lun add " + kTarget2 + " 0 vol2_lun0 fileio_1 2>&1");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("no target " + std::string(kTarget2)), std::string::npos) << r.out;
    r = run(kvutil() + " iscsi target create " + kTarget + " 2>&1");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("exists already"), std::string::npos) << r.out;
    EXPECT_EQ(tree_listing(), before);

    // The kernel links no LUN to a backstore that was never configured; the LUN goes again, and with it
    // the target and group the call made on the way.
    ASSERT_EQ(mkdir((kTree + "/core/fileio_8").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(so_path(8).c_str(), 0755), 0);
    const std::vector<std::string> with_unconfigured = tree_listing();
    EXPECT_EQ(lio_add_lun(kTarget, 1, 1, "vol1_lun8", "fileio_8"), -1);
    EXPECT_EQ(lun_exists(kTarget, 1, 1), 0);
    EXPECT_EQ(lio_add_lun(kTarget2, 1, 0, "vol2_lun8", "fileio_8"), -1);
    EXPECT_FALSE(fs::exists(kTree + "/iscsi/" + kTarget2));
    EXPECT_EQ(tree_listing(), with_unconfigured);
    EXPECT_EQ(tcm_del_dev("fileio_8"), 0);
    EXPECT_EQ(tree_listing(), before);
}

TEST(LioVm, ChapLoginAndData) {
    Result d = run("iscsiadm -m discovery -t sendtargets -p 127.0.0.1");
    ASSERT_EQ(d.status, 0) << d.out;
    EXPECT_NE(d.out.find(kV4 + ",1 " + kTarget), std::string::npos) << d.out;
    EXPECT_NE(d.out.find(kV6 + ",1 " + kTarget), std::string::npos) << d.out;

    // A wrong secret is refused by the target.
    node_chap(kV4, "not-the-secret");
    EXPECT_NE(login(kV4).status, 0);
    EXPECT_EQ(lio_disk(false), "");
    EXPECT_EQ(lio_get_sessions(kTarget), 0);

    node_chap(kV4, kSecret);
    Result l = login(kV4);
    ASSERT_EQ(l.status, 0) << l.out;
    std::string disk = lio_disk();
    ASSERT_NE(disk, "");
    EXPECT_EQ(lio_get_sessions(kTarget), 1);
    EXPECT_EQ(slurp("/sys/block/" + disk + "/size"), std::to_string(kSize / 512));

    // A pattern written through the initiator's disk lands in the backing file on the pool.
    std::string pattern(4096, '\0');
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<char>("kavari-lio-"[i % 11]);
    void *buf = nullptr;
    ASSERT_EQ(posix_memalign(&buf, 4096, pattern.size()), 0);
    memcpy(buf, pattern.data(), pattern.size());
    int fd = open(("/dev/" + disk).c_str(), O_WRONLY | O_DIRECT | O_SYNC | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(pwrite(fd, buf, pattern.size(), 1 << 20), static_cast<ssize_t>(pattern.size()));
    close(fd);
    free(buf);
    std::string back(pattern.size(), '\0');
    fd = open(kFile.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pread(fd, back.data(), back.size(), 1 << 20), static_cast<ssize_t>(back.size()));
    close(fd);
    EXPECT_TRUE(back == pattern) << "the backing file does not hold what was written through the LUN";

    // Resized on the target, the new capacity reaches the initiator with a rescan.
    ASSERT_EQ(truncate(kFile.c_str(), kBigger), 0);
    ASSERT_EQ(tcm_set_dev_size("fileio_0", kBigger), 0);
    ASSERT_EQ(run("iscsiadm -m session -R").status, 0);
    std::string size;
    for (int i = 0;
         i < 100 && (size = slurp("/sys/block/" + disk + "/size")) != std::to_string(kBigger / 512); ++i)
        usleep(100000);
    EXPECT_EQ(size, std::to_string(kBigger / 512));
    logout(kV4);
    EXPECT_EQ(lio_get_sessions(kTarget), 0);
}

TEST(LioVm, MutualChapOverIpv6) {
    ASSERT_EQ(lio_set_mutual_chap_auth(kTarget, 1, kInitiator, kTargetUser, kTargetSecret), 0);
    // The initiator refuses a target that does not prove the secret it expects.
    node_chap(kV6, kSecret, kTargetUser, "not-the-target-secret");
    EXPECT_NE(login(kV6).status, 0);
    EXPECT_EQ(lio_disk(false), "");

    node_chap(kV6, kSecret, kTargetUser, kTargetSecret);
    Result l = login(kV6);
    ASSERT_EQ(l.status, 0) << l.out;
    ASSERT_NE(lio_disk(), "");
    EXPECT_EQ(lio_get_sessions(kTarget), 1);
    Result s = run("iscsiadm -m session");
    EXPECT_NE(s.out.find(kV6), std::string::npos) << s.out;
    logout(kV6);
}

TEST(LioVm, DemoModeAdmitsWithoutAcl) {
    // Without an access list and with open mode off, the initiator is turned away.
    ASSERT_EQ(lio_del_node_acl(kTarget, 1, kInitiator), 0);
    EXPECT_FALSE(fs::exists(group_path() + "/acls/" + kInitiator));
    node_chap(kV4, "");
    EXPECT_NE(login(kV4).status, 0);
    EXPECT_EQ(lio_disk(false), "");

    ASSERT_EQ(lio_enable_demo_mode(kTarget, 1, 1), 0);
    EXPECT_EQ(target_auth_enabled(kTarget, 1), 0);
    Result l = login(kV4);
    ASSERT_EQ(l.status, 0) << l.out;
    ASSERT_NE(lio_disk(), "");
    EXPECT_EQ(lio_get_sessions(kTarget), 1);
    EXPECT_NE(slurp(group_path() + "/dynamic_sessions").find(kInitiator), std::string::npos);
    logout(kV4);
    ASSERT_EQ(lio_enable_demo_mode(kTarget, 1, 0), 0);
    EXPECT_EQ(slurp(group_path() + "/attrib/generate_node_acls"), "0");

    // The access list back for the peer tool and the teardown.
    ASSERT_EQ(lio_add_lun_acl(kTarget, 1, kInitiator, 0, 0), 0);
    // The credentials again, this time through kvutil, which takes the secrets from standard input.
    for (const auto &[verb, user, secret] :
         {std::tuple("set", kUser, kSecret), std::tuple("mutual", kTargetUser, kTargetSecret)}) {
        Result r = run("echo '" + std::string(secret) + "' | " + kvutil() + " iscsi chap " + verb + " " +
                       kTarget + " " + kInitiator + " " + user);
        ASSERT_EQ(r.status, 0) << r.out;
    }
    EXPECT_EQ(lun_acl_check_chap_auth(kTarget, 1, kInitiator, kUser, kSecret), 1);
}

TEST(LioVm, TargetcliReadsTheTree) {
    // targetcli names storage objects by their own directory names and refuses two alike, and every
    // backstore of the appliance is "buffered_fileio": it can list one backstore at a time.
    ASSERT_EQ(tcm_del_dev("fileio_1"), 0);
    // targetcli asks the system bus for user-space backstores and cannot start without one; the guest has
    // none, so it gets a private bus daemon of its own for the listing.
    Result bus = run("dbus-daemon --session --fork --nopidfile --print-pid=1 --address=unix:path=$PWD/bus");
    ASSERT_EQ(bus.status, 0) << bus.out;
    pid_t bus_pid = std::atoi(bus.out.c_str());
    ASSERT_GT(bus_pid, 0) << bus.out;
    Result ls = run("HOME=$PWD DBUS_SYSTEM_BUS_ADDRESS=unix:path=$PWD/bus targetcli ls");
    kill(bus_pid, SIGTERM);
    ASSERT_EQ(ls.status, 0) << ls.out;
    std::cout << ls.out;
    for (const std::string &want : {std::string("fileio"), std::string("buffered_fileio"), kFile,
                                    std::string(kTarget), std::string("tpg1"), std::string(kV4), kV6,
                                    std::string("lun0"), std::string(kInitiator), std::string("mapped_lun0")})
        EXPECT_NE(ls.out.find(want), std::string::npos) << want;

    Result save = run("targetctl save saved.json");
    ASSERT_EQ(save.status, 0) << save.out;
    nlohmann::json saved = nlohmann::json::parse(std::ifstream("saved.json"), nullptr, false);
    ASSERT_FALSE(saved.is_discarded());
    bool so_found = false;
    for (const auto &so : saved["storage_objects"])
        if (so.value("plugin", "") == "fileio" && so.value("dev", "") == kFile) {
            so_found = true;
            EXPECT_EQ(so.value("size", 0ULL), kBigger);
            EXPECT_EQ(so.value("wwn", ""), kSerial);
            EXPECT_EQ(so.value("write_back", true), false);
        }
    EXPECT_TRUE(so_found) << saved["storage_objects"].dump();
    const nlohmann::json *tpg = nullptr;
    for (const auto &t : saved["targets"])
        if (t.value("wwn", "") == kTarget && t.value("fabric", "") == "iscsi" && !t["tpgs"].empty())
            tpg = &t["tpgs"][0];
    ASSERT_NE(tpg, nullptr) << saved["targets"].dump();
    EXPECT_EQ((*tpg).value("tag", 0), 1);
    EXPECT_EQ((*tpg).value("enable", false), true);
    EXPECT_EQ((*tpg)["attributes"].value("authentication", 0), 1);
    std::vector<std::string> portals;
    for (const auto &p : (*tpg)["portals"]) {
        std::string address = p.value("ip_address", "");
        if (address.find(':') != std::string::npos && address.front() != '[')
            address = "[" + address + "]";
        portals.push_back(address + ":" + std::to_string(p.value("port", 0)));
    }
    std::sort(portals.begin(), portals.end());
    EXPECT_EQ(portals, (std::vector<std::string>{kV4, kV6}));
    ASSERT_EQ((*tpg)["luns"].size(), 1u);
    EXPECT_EQ((*tpg)["luns"][0].value("index", -1), 0);
    ASSERT_EQ((*tpg)["node_acls"].size(), 1u);
    const auto &acl = (*tpg)["node_acls"][0];
    EXPECT_EQ(acl.value("node_wwn", ""), kInitiator);
    EXPECT_EQ(acl.value("chap_userid", ""), kUser);
    EXPECT_EQ(acl.value("chap_mutual_userid", ""), kTargetUser);
    EXPECT_TRUE(acl.value("chap_password", "") == kSecret) << "targetcli reads another CHAP secret";
    ASSERT_EQ(acl["mapped_luns"].size(), 1u);
    EXPECT_EQ(acl["mapped_luns"][0].value("index", -1), 0);
    EXPECT_EQ(acl["mapped_luns"][0].value("tpg_lun", -1), 0);
}

// kvutil reads the same tree from the kernel's own texts, and shows no secret.
TEST(LioVm, KvutilShowsTheTree) {
    Result r = run(kvutil() + " iscsi show --json");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find(kSecret), std::string::npos);
    EXPECT_EQ(r.out.find(kTargetSecret), std::string::npos);
    nlohmann::json shown = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(shown.is_discarded()) << r.out;
    ASSERT_EQ(shown["backstores"].size(), 1u) << r.out;
    const auto &b = shown["backstores"][0];
    EXPECT_EQ(b["hba"], "fileio_0");
    EXPECT_EQ(b["file"], kFile);
    EXPECT_EQ(b["size"], kBigger);
    EXPECT_EQ(b["mode"], "O_DSYNC");
    EXPECT_EQ(b["serial"], kSerial);
    EXPECT_EQ(b["enabled"], true);
    EXPECT_EQ(b["thin"], true);
    ASSERT_EQ(shown["targets"].size(), 1u) << r.out;
    const auto &t = shown["targets"][0];
    EXPECT_EQ(t["name"], kTarget);
    EXPECT_EQ(t["sessions"], 0);
    ASSERT_EQ(t["groups"].size(), 1u) << r.out;
    const auto &g = t["groups"][0];
    EXPECT_EQ(g["tag"], 1);
    EXPECT_EQ(g["enabled"], true);
    EXPECT_EQ(g["authentication"], true);
    EXPECT_EQ(g["demo_mode"], false);
    EXPECT_EQ(g["max_connections"], 4);
    EXPECT_EQ(g["portals"], nlohmann::json::parse(R"([{"address":"127.0.0.1","port":3260},)"
                                                  R"({"address":"::1","port":3260}])"));
    EXPECT_EQ(g["luns"], nlohmann::json::parse(
                             R"([{"lun":0,"link":"vol1_lun0","backstore":"fileio_0/buffered_fileio"}])"));
    ASSERT_EQ(g["acls"].size(), 1u) << r.out;
    const auto &a = g["acls"][0];
    EXPECT_EQ(a["initiator"], kInitiator);
    EXPECT_EQ(a["chap"], (nlohmann::json{{"user", kUser}, {"secret_set", true}}));
    EXPECT_EQ(a["mutual_chap"], (nlohmann::json{{"user", kTargetUser}, {"secret_set", true}}));
    EXPECT_EQ(a["mapped_luns"], nlohmann::json::parse(R"([{"mapped_lun":0,"lun":0}])"));

    r = run(kvutil() + " iscsi show");
    ASSERT_EQ(r.status, 0) << r.out;
    std::cout << r.out;
    EXPECT_NE(r.out.find("      portal [::1]:3260\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kSecret), std::string::npos);
}

TEST(LioVm, UnmapWhileLoggedOut) {
    ASSERT_EQ(lio_unmap_lun("vol1_lun0"), 0);
    EXPECT_EQ(lun_exists(kTarget, 1, 0), 0);
    EXPECT_EQ(lun_acl_exists(kTarget, 1, 0, kInitiator), 0);
    EXPECT_EQ(tpg_enabled(kTarget, 1), 1);
    char *target = nullptr;
    EXPECT_EQ(lio_get_backstore_map("vol1_lun0", &target), -2);
    EXPECT_EQ(lio_unmap_lun("vol1_lun0"), -2);
    // Unlinked, the backstore can go.
    EXPECT_EQ(tcm_del_dev("fileio_0"), 0);
    EXPECT_EQ(hba_exists("fileio_0"), 0);
}

// Teardown removes each piece only once nothing hangs below it; the kernel refuses any other order, so an
// empty tree proves it.
TEST(LioVm, TeardownToAnEmptyTree) {
    // One target torn down alone, still holding portals and an access list.
    EXPECT_EQ(lio_del_iqn(kTarget), 0);
    EXPECT_FALSE(fs::exists(kTree + "/iscsi/" + kTarget));

    // A full second target, then everything.
    ASSERT_EQ(tcm_create_dev("fileio_0", kFile.c_str(), kBigger, kSerial, 1, 0, 512), 0);
    ASSERT_EQ(tcm_create_dev("fileio_1", kFile2.c_str(), kSize, "kv-lun1", 2, 0, 512), 0);
    ASSERT_EQ(lio_add_target(kTarget2, 1), 0);
    ASSERT_EQ(lio_add_np(kTarget2, 1, "127.0.0.1", 3260), 0);
    ASSERT_EQ(lio_add_np(kTarget2, 1, "::1", 3260), 0);
    ASSERT_EQ(lio_add_lun(kTarget2, 1, 0, "vol1_lun0", "fileio_0"), 0);
    ASSERT_EQ(lio_add_lun(kTarget2, 1, 1, "vol1_lun1", "fileio_1"), 0);
    ASSERT_EQ(lio_add_lun_acl(kTarget2, 1, kInitiator, 1, 1), 0);
    ASSERT_EQ(lio_add_target(kTarget2, 2), 0);
    ASSERT_EQ(lio_add_np(kTarget2, 2, "::1", 3261), 0);
    ASSERT_EQ(lio_enable_tpg(kTarget2, 1, 1), 0);
    EXPECT_EQ(lio_del_port(kTarget2, 1, 0), 0) << "the kernel's own LUN entries are not part of the removal";

    lio_disable_all();
    std::vector<std::string> left;
    for (const std::string &dir : {kTree + "/iscsi", kTree + "/core"})
        for (const auto &e : fs::directory_iterator(dir)) {
            std::string name = e.path().filename();
            if (name.rfind("iqn.", 0) == 0 || name.rfind("fileio_", 0) == 0)
                left.push_back(name);
        }
    EXPECT_TRUE(left.empty()) << left.front();
    lio_disable_all();
}

} // namespace
