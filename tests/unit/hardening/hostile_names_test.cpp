// SPDX-License-Identifier: LGPL-2.1-or-later
// Every exported function that takes the name of a thing (disk, partition, pool, array, mapping, key file,
// interface, bond, target, initiator, hba, link, setting) called with names built to escape: shell
// metacharacters, quotes, blanks, a newline, glob characters, "..", "/", a leading '-', and over-long text.
// Whatever each call answers, no program may run (the fake tools keep a journal of every call), nothing may
// appear, change or vanish in the machine's writable trees, and no shell may have run the names' commands
// (they would touch a canary file). New functions join the table as they are built.
#include "kavari.h"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

using kvtest::make_dirs;
using kvtest::path_exists;
using kvtest::write_file;

namespace {

const char canary[] = "/tmp/kvpwn";

std::vector<std::string> hostile_values() {
    const std::string cmd = "touch " + std::string(canary);
    return {"x;" + cmd,
            "x|" + cmd,
            "x&" + cmd,
            "x&&" + cmd,
            "x$(" + cmd + ")",
            "x`" + cmd + "`",
            "x'$(" + cmd + ")'",
            "x\"$(" + cmd + ")\"",
            "x y",
            "x\n" + cmd,
            "x*",
            "x?",
            "x[ab]",
            "..",
            "../../../../tmp/kvpwn",
            "x/../../../tmp/kvpwn",
            "/tmp/kvpwn",
            "-x",
            "--help",
            "-rf",
            "",
            std::string(300, 'a'),
            std::string(5000, 'b')};
}

// What a tree holds: path -> type, mode, owner, size, modification time and link target.
using Tree = std::map<std::string, std::string>;

void walk(const std::string &path, Tree &tree, int depth) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    std::string info = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                       std::to_string(st.st_gid) + " " + std::to_string(st.st_size) + " " +
                       std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISLNK(st.st_mode))
        info += " -> " + kvtest::read_link(path);
    tree[path] = info;
    if (!S_ISDIR(st.st_mode) || depth == 0)
        return;
    DIR *d = opendir(path.c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (const dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    for (const std::string &n : names) {
        std::string child = (path == "/" ? "" : path) + "/" + n;
        if (child == kvtest::state_dir) // the sandbox's own state: the fake tools' journal, a real procfs
            continue;
        // The source and build trees are the host's, carried into the sandbox wherever they lie (a clone
        // below /tmp, say); ctest and the other tests write there while this one runs.
        if (child == kvtest::source_dir || child == kvtest::build_dir)
            continue;
        walk(child, tree, depth - 1);
    }
}

// The top of the machine's trees (the program directories among them), and in full the trees a call could
// have reason to write; the host's /var too when FULL: walking it takes a while, so that is done once for the
// whole sweep.
Tree snapshot(bool full = false) {
    Tree t;
    walk("/", t, 1);
    for (const char *dir : {"/usr", "/usr/bin", "/usr/sbin", "/usr/lib", "/usr/local", "/lib", "/bin",
                            "/sbin", "/var", "/var/lib", "/var/lock", "/var/run", "/var/tmp", "/var/target"})
        walk(dir, t, 1);
    walk("/root", t, 2); // the home of the host's root: a large tree of its own tools
    for (const char *dir : {"/etc", "/run", "/tmp", "/dev", "/sys", "/proc", "/home", "/mnt", "/srv", "/opt",
                            "/media", "/vol1", "/var/kavarid", "/var/lib/kavari"})
        walk(dir, t, 64);
    if (full)
        walk("/var", t, 64);
    return t;
}

bool allowed(const std::string &path, const std::vector<std::string> &may_change) {
    for (const std::string &p : may_change)
        if (path == p || path.rfind(p + "/", 0) == 0 || p.rfind(path + "/", 0) == 0)
            return true; // the file itself, what is below it, or a directory on the way to it
    return false;
}

std::string differences(const Tree &before, const Tree &after, const std::vector<std::string> &may_change) {
    std::string out;
    for (const auto &[path, info] : before) {
        if (allowed(path, may_change))
            continue;
        auto it = after.find(path);
        if (it == after.end())
            out += "  removed " + path + "\n";
        else if (it->second != info)
            out += "  changed " + path + "\n";
    }
    for (const auto &[path, info] : after)
        if (!before.count(path) && !allowed(path, may_change))
            out += "  created " + path + "\n";
    return out;
}

struct Entry {
    const char *call;
    std::function<void(const char *)> run;
    // Where a call may write when a name passes the rules: the files it exists to change.
    std::vector<std::string> may_change = {};
};

// A machine for the calls to find: a KVM appliance with disks sda and sdb, the network ports' sysfs, the LIO
// tree with a target, and the settings files; and every tool the library may run, as a fake that records.
void lay_down_machine() {
    for (const char *tool :
         {"/usr/sbin/mdadm",     "/usr/sbin/sgdisk",     "/usr/sbin/wipefs",   "/usr/sbin/cryptsetup",
          "/usr/bin/btrfs",      "/usr/sbin/mkfs.btrfs", "/usr/bin/udevadm",   "/usr/bin/systemctl",
          "/usr/bin/snapper",    "/usr/sbin/partx",      "/usr/sbin/blockdev", "/usr/sbin/ifconfig",
          "/usr/sbin/etherwake", "/usr/sbin/vconfig",    "/usr/bin/ip",        "/usr/bin/fuser",
          "/usr/sbin/mkswap",    "/usr/sbin/swapon",     "/usr/sbin/swapoff",  "/usr/bin/mount",
          "/usr/bin/umount",     "/usr/bin/dd",          "/usr/bin/sg_raw"})
        kvtest::fake_tool(tool);
    write_file("/proc/cmdline", "console=ttyS0 systype=KVM\n");
    for (const char *disk : {"sda", "sdb"}) {
        std::string dev =
            std::string("/sys/devices/pci0000:00/0000:00:1f.2/ata1/host1/target1:0:0/1:0:0:0/block/") + disk;
        make_dirs(dev + "/device");
        write_file(dev + "/size", "12582912\n");
        write_file(dev + "/queue/logical_block_size", "512\n");
        write_file(dev + "/device/delete", "");
        kvtest::make_symlink(dev, std::string("/sys/block/") + disk);
        write_file(std::string("/dev/") + disk, "");
    }
    make_dirs("/sys/class/net/eth0");
    write_file("/sys/class/net/eth0/address", "52:54:00:12:34:56\n");
    write_file("/sys/class/net/bonding_masters", "bond0\n");
    make_dirs("/sys/class/net/bond0/bonding");
    write_file("/sys/class/net/bond0/bonding/slaves", "eth1\n");
    make_dirs("/sys/kernel/config/target/core/alua/lu_gps/default_lu_gp");
    make_dirs("/sys/kernel/config/target/iscsi/iqn.2003-01.org.kavari.test:vol1/tpgt_1/np");
    make_dirs("/sys/kernel/config/target/iscsi/iqn.2003-01.org.kavari.test:vol1/tpgt_1/acls");
    make_dirs("/sys/kernel/config/target/iscsi/iqn.2003-01.org.kavari.test:vol1/tpgt_1/lun");
    make_dirs("/etc/default");
    write_file("/etc/default/services", "SMB=0\n");
    write_file("/etc/fstab", "/dev/md0 / ext4 defaults 0 1\n");
    write_file("/etc/crypttab", "");
    make_dirs("/var/kavarid");
    make_dirs("/vol1");
}

const char iqn[] = "iqn.2003-01.org.kavari.test:vol1";

std::vector<Entry> entries() {
    static disk_entry disk_store;
    static volume vol_store;
    auto disk_named = [](const char *v) {
        disk_store = disk_entry{};
        strncpy(disk_store.name, v, sizeof disk_store.name - 1);
        vol_store = volume{};
        disk_store.vol = &vol_store;
        return &disk_store;
    };
    return {
        // Disks and partitions
        {"get_sector_size", [](const char *v) { get_sector_size(v); }},
        {"get_disk_location",
         [](const char *v) {
             int c, s;
             get_disk_location(v, nullptr, &c, &s);
         }},
        {"get_disk_channel", [](const char *v) { get_disk_channel(v); }},
        {"get_disk_identify",
         [](const char *v) {
             disk_entry d{};
             get_disk_identify(v, &d);
         }},
        {"get_disk_raid_status", [](const char *v) { get_disk_raid_status(v); }},
        {"get_smart_data",
         [](const char *v) {
             int32_t s[SMART_VALUES];
             get_smart_data(v, s);
             get_smart_thresholds(v, s);
             get_disk_temp(v);
         }},
        {"start_smart_test",
         [](const char *v) {
             start_smart_test(v);
             start_smart_extended_test(v);
             smart_test_failed(v);
         }},
        {"get_ext_storage_location",
         [](const char *v) {
             int kind, location;
             get_ext_storage_location(v, nullptr, &kind, &location);
         }},
        {"run_device_delete", [](const char *v) { run_device_delete(v); }},
        {"run_usb_remover",
         [](const char *v) {
             run_usb_remover(v, "share", "usb");
             run_usb_remover("sdb", v, "usb");
             run_usb_remover("sdb", "share", v);
         }},
        {"enclosure_slot", [](const char *v) { enclosure_slot(v); }},
        {"add_partition", [](const char *v) { add_partition(v, 3, 2048, 2048); }},
        {"remove_partition", [](const char *v) { remove_partition(v, 3); }},
        {"ESATA_set_led", [](const char *v) { ESATA_set_led(v, 1, 1); }},
        {"ESATA_power_off", [](const char *v) { ESATA_power_off(v, 0); }},
        {"format_disk", [=](const char *v) { format_disk(disk_named(v)); }},
        {"make_hot_spare", [=](const char *v) { make_hot_spare(disk_named(v)); }},
        {"prepare_disk", [=](const char *v) { prepare_disk(disk_named(v), 2048); }},
        // Arrays, mappings, key files and pools
        {"create_dm_crypt",
         [](const char *v) {
             pool_key key{"/etc/vol1.key"};
             create_dm_crypt(v, "vol1-0", &key);
             create_dm_crypt("/dev/md/vol1-0", v, &key);
             pool_key hostile{v};
             create_dm_crypt("/dev/md/vol1-0", "vol1-0", &hostile);
         }},
        {"md_create_raid",
         [](const char *v) {
             raid_entry r{};
             strncpy(r.name, v, sizeof r.name - 1);
             strcpy(r.dev_name, "md127");
             r.level = KV_LEVEL_1;
             md_create_raid(&r);
             raid_entry r2{};
             strcpy(r2.name, "vol1-0");
             strncpy(r2.dev_name, v, sizeof r2.dev_name - 1);
             md_create_raid(&r2);
         }},
        {"delete_pool and export_pool",
         [](const char *v) {
             raid_entry r{};
             strncpy(r.name, v, sizeof r.name - 1);
             strncpy(r.dev_name, v, sizeof r.dev_name - 1);
             r.flags = RAID_CRYPT;
             raid_entry *raids[] = {&r, nullptr};
             pool_entry p{};
             strncpy(p.name, v, sizeof p.name - 1);
             strncpy(p.mount, v, sizeof p.mount - 1);
             p.raids = raids;
             delete_pool(&p);
             export_pool(&p);
         }},
        {"repair_pool",
         [](const char *v) {
             volume vol{};
             repair_pool(&vol, v, "sdb");
             repair_pool(&vol, "vol1", v);
         }},
        // Network ports and bonds
        {"get_mac_address",
         [](const char *v) {
             free(get_mac_address(v));
             free(get_mac_address_colon(v));
         }},
        {"get_iface_ip",
         [](const char *v) {
             char buf[64] = "";
             int n;
             get_iface_ip(v, buf);
             get_iface_ipv6_local(v, buf);
             get_iface_ipv6_link(v, buf, &n);
             get_iface_flags(v, &n);
             get_iface_speed(v, &n);
             get_offline_iface_speed(v, &n);
         }},
        {"set_iface_up/down",
         [](const char *v) {
             set_iface_up(v);
             set_iface_down(v);
         }},
        {"inet_set_mtu", [](const char *v) { inet_set_mtu(v, 1500); }},
        {"inet_add_vlan", [](const char *v) { inet_add_vlan(v, 10); }},
        {"inet_del_vlan", [](const char *v) { inet_del_vlan(v); }},
        {"set_wol", [](const char *v) { set_wol(v, 1); }},
        {"send_wol_packet", [](const char *v) { send_wol_packet(v); }},
        {"bond_create", [](const char *v) { bond_create(v); }, {"/sys/class/net/bonding_masters"}},
        {"bond settings",
         [](const char *v) {
             bond_set_mode(v, 1);
             bond_set_miimon(v, 100);
             bond_set_hash_policy(v, 1);
         },
         {"/sys/class/net/bond0/bonding"}},
        {"bond slaves",
         [](const char *v) {
             bond_add_slave(v, "eth1");
             bond_add_slave("bond0", v);
             bond_remove_slave(v, "eth1");
             bond_remove_slave("bond0", v);
             bond_set_primary(v, "eth1");
             bond_set_primary("bond0", v);
             int n = 0;
             char **names = nullptr;
             if (bond_get_slave_list(v, &n, &names) == 0 && names) {
                 for (int i = 0; i < n; ++i)
                     free(names[i]);
                 free(names);
             }
         },
         {"/sys/class/net/bond0/bonding"}},
        // The iSCSI target
        {"tcm_create_dev",
         [](const char *v) {
             tcm_create_dev(v, "/vol1/lun0.img", 1 << 20, "serial0", 1, 0, 512);
             tcm_create_dev("fileio_0", "/vol1/lun0.img", 1 << 20, v, 1, 0, 512);
         },
         {"/sys/kernel/config/target/core/fileio_0"}},
        {"tcm_set_dev_size, tcm_del_dev, hba_exists",
         [](const char *v) {
             tcm_set_dev_size(v, 1 << 21);
             tcm_del_dev(v);
             hba_exists(v);
         }},
        {"lio targets",
         [](const char *v) {
             lio_add_target(v, 1);
             lio_enable_tpg(v, 1, 1);
             lio_set_max_conn(v, 8);
             lio_get_sessions(v);
             lio_del_tpg(v, 1);
             lio_del_iqn(v);
         }},
        {"lio portals",
         [](const char *v) {
             lio_add_np(v, 1, "127.0.0.1", 3260);
             lio_add_np(iqn, 1, v, 3260);
             lio_del_np(v, 1, "127.0.0.1", 3260);
             lio_del_np(iqn, 1, v, 3260);
             const char *addresses[] = {v};
             lio_update_nps(iqn, 1, 1, addresses, 3260);
         }},
        {"lio LUNs",
         [](const char *v) {
             lio_add_lun(v, 1, 0, "lun0", "fileio_0");
             lio_add_lun(iqn, 1, 0, v, "fileio_0");
             lio_add_lun(iqn, 1, 0, "lun0", v);
             char *target = nullptr;
             if (lio_get_backstore_map(v, &target) == 0)
                 free(target);
             lio_unmap_lun(v);
         }},
        {"lio access lists and CHAP",
         [](const char *v) {
             lio_add_node_acl(iqn, 1, v);
             lio_add_lun_acl(iqn, 1, v, 0, 0);
             lio_set_chap_auth(iqn, 1, v, "user", "secret1234567");
             lio_set_chap_auth(iqn, 1, "iqn.1993-08.org.debian:01:4c1d", v, "secret1234567");
             lio_set_mutual_chap_auth(iqn, 1, v, "user", "secret1234567");
             lio_del_lun_acl(iqn, 1, v, 0);
             lio_del_node_acl(iqn, 1, v);
         }},
        // Settings
        {"update_services (name)",
         [](const char *v) { update_services(v, "1"); },
         {"/etc/default/services", "/etc/panelry/backups"}},
        {"get_shell_var (name)", [](const char *v) { free(get_shell_var("/etc/default/services", v)); }},
    };
}

// A program may see the name only as one whole argument of its own (no shell split or expanded it, no text
// was composed around it for a program to parse), and never one that a program would take for an option.
// Names that fit the rules (the long ones, cut to a record's field) may lead to programs that do not see
// them at all.
std::string unexpected_calls(const std::string &value) {
    std::string out;
    for (const kvtest::Call &c : kvtest::calls()) {
        bool ok = true;
        std::string argv;
        for (size_t i = 0; i < c.argv.size(); ++i) {
            const std::string &a = c.argv[i];
            argv += " [" + a + "]";
            if (i == 0 || value.empty())
                continue;
            if (a == value ? value[0] == '-' : a.find(value) != std::string::npos)
                ok = false;
        }
        if (!ok)
            out += "  ran" + argv + "\n";
    }
    return out;
}

TEST(EscapingNames, NoProgramRunsAndNothingOutsideChanges) {
    lay_down_machine();
    const std::vector<std::string> values = hostile_values();
    std::vector<std::string> may_change_any;
    for (const Entry &e : entries())
        may_change_any.insert(may_change_any.end(), e.may_change.begin(), e.may_change.end());
    Tree all_before = snapshot(true);
    for (const Entry &e : entries()) {
        SCOPED_TRACE(e.call);
        Tree before = snapshot();
        for (const std::string &v : values) {
            kvtest::clear_calls();
            e.run(v.c_str());
            std::string calls = unexpected_calls(v);
            EXPECT_EQ(calls, "") << e.call << " with the name \"" << v.substr(0, 40) << "\":\n" << calls;
            EXPECT_FALSE(path_exists(canary)) << e.call << " let a shell run the command of \"" << v << "\"";
            kvtest::remove_path(canary);
        }
        std::string changes = differences(before, snapshot(), e.may_change);
        EXPECT_EQ(changes, "") << e.call << " changed the machine:\n" << changes;
    }
    std::string changes = differences(all_before, snapshot(true), may_change_any);
    EXPECT_EQ(changes, "") << "the sweep changed the machine:\n" << changes;
}

// A value of a setting may hold anything printable: it is written so that reading the settings file back
// as the init scripts do (sourcing it) assigns the value and runs nothing.
TEST(EscapingNames, SettingValuesSourcedRunNothing) {
    make_dirs("/etc/default");
    for (const std::string &v : hostile_values()) {
        SCOPED_TRACE(v);
        write_file("/etc/default/services", "SMB=0\n");
        int r = update_services("SMB", v.c_str());
        if (r != 1)
            continue; // refused (a newline, say): nothing written
        std::string out;
        EXPECT_EQ(kvtest::run_shell(". /etc/default/services && printf %s \"$SMB\"", &out), 0);
        EXPECT_EQ(out, v);
        EXPECT_FALSE(path_exists(canary));
        kvtest::remove_path(canary);
    }
}

} // namespace
