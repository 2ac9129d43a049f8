// SPDX-License-Identifier: LGPL-2.1-or-later
// External storage: the USB, eSATA and SD/MMC port tables of every model on sysfs link texts shaped like each
// port's wiring; the USB share removal and device delete scripts (their text, the tools they call, their
// effects and the names they refuse); the spin-down state; the boot flash's write protection; resync figures.
#include "disk/external.hpp"
#include "kavari.h"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

using kvtest::make_dirs;
using kvtest::make_symlink;
using kvtest::path_exists;
using kvtest::read_file;
using kvtest::write_file;

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Port tables

// The USB ports of each model as "location:prefix" words; the types not listed have no USB port table.
const std::map<std::vector<unsigned>, std::string> usb_table = {
    {{1, 4}, "1:1-2/ 5:2-3/ 6:2-2/"},
    {{2}, "1:6-1/ 1:7-1/ 5:1-3/ 6:1-2/"},
    {{3}, "1:2-4/ 3:2-2/ 4:2-3/"},
    {{5}, "1:2-4/ 3:2-3/ 4:2-2/"},
    {{6}, "1:1-1/ 3:2-1/ 3:3-1/ 4:4-2/ 4:2-2/ 4:3-2/"},
    {{8, 9, 10, 30}, "1:1-1/1-1.1 3:2-2/ 3:3-2/ 4:2-1/ 4:3-1/"},
    {{15, 16}, "1:1-3/ 1:3-1/ 3:4-1/ 3:5-1/ 4:4-2/ 4:5-2/"},
    {{17}, "1:1-3/ 1:3-1/ 5:4-2/ 5:5-2/ 6:4-1/ 6:5-1/"},
    {{18, 29}, "1:1-1/ 5:3-2/ 5:4-2/ 6:3-1/ 6:4-1/"},
    {{19, 20}, "1:1-1/ 3:3-1/ 3:2-1/ 4:3-2/ 4:2-2/"},
    {{21, 22}, "1:1-1/ 1:2-1/ 3:1-2/ 3:2-2/ 4:1-3/ 4:2-3/"},
    {{23}, "3:1-2/ 3:2-2/ 4:1-1/ 4:2-1/"},
    {{24, 25, 26}, "1:5-1/ 3:1-1/ 3:2-1/ 4:3-1/ 4:4-1/"},
    {{27, 28, 43}, "1:1-1/1-1.5 3:3-2/ 3:4-2/ 4:3-1/ 4:4-1/ 7:1-1/1-1.6"},
    {{31, 34, 35, 36}, "1:2-1/ 1:3-1/ 5:2-3/ 5:3-5/ 6:2-2/ 6:3-2/"},
    {{32, 33, 37, 44, 45}, "1:1-2/ 1:2-2/ 3:1-5/ 3:2-5/ 4:1-6/ 4:2-6/"},
    {{38, 39}, "1:1-3/ 1:2-3/ 2:1-4/ 2:2-4/"},
    {{40, 41}, "1:1-3/ 1:2-4/ 2:1-4/ 2:2-3/"},
    {{42}, "1:1-2/ 1:2-2/ 3:1-5/ 3:2-5/ 4:1-4/ 4:2-4/"},
};

// The eSATA ports of each model as "port:location" words (libata port number N of "/ataN").
const std::map<std::vector<unsigned>, std::string> esata_table = {
    {{6}, "5:3 6:4"},
    {{15, 16}, "5:2 6:1"},
    {{17}, "7:6 8:5"},
    {{18, 29}, "9:6 10:5 7:4"},
    {{19}, "3:2"},
    {{20, 21, 22}, "5:2"},
    {{27, 28, 30}, "10:3 9:4"},
    {{31, 38, 39, 40, 41}, "8:2"},
    {{32, 33, 37, 44, 45}, "14:3 13:4"},
    {{34}, "6:2"},
    {{35, 36}, "12:2"},
};

// Every hardware model and the three virtual machines.
std::vector<unsigned> all_types() {
    std::vector<unsigned> t;
    for (unsigned i = 1; i <= 45; i++)
        t.push_back(i);
    for (unsigned i : {253u, 254u, 255u})
        t.push_back(i);
    return t;
}

std::vector<std::pair<std::string, std::string>> words(const std::string &row) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(row);
    for (std::string w; in >> w;) {
        size_t colon = w.find(':');
        out.push_back({w.substr(0, colon), w.substr(colon + 1)});
    }
    return out;
}

// The USB ports (prefix -> location) of a type; empty when the type has none.
std::map<std::string, int> usb_ports_of(unsigned type) {
    std::map<std::string, int> ports;
    for (const auto &[types, row] : usb_table)
        for (unsigned t : types)
            if (t == type)
                for (const auto &[loc, prefix] : words(row))
                    ports[prefix] = std::stoi(loc);
    return ports;
}

std::map<int, int> esata_ports_of(unsigned type, bool &listed) {
    std::map<int, int> ports;
    listed = false;
    for (const auto &[types, row] : esata_table)
        for (unsigned t : types)
            if (t == type) {
                listed = true;
                for (const auto &[port, loc] : words(row))
                    ports[std::stoi(port)] = std::stoi(loc);
            }
    return ports;
}

// The sysfs path of a USB disk on the port a table prefix names: "B-P/" is port P of bus B, "1-1/1-1.P" port
// P of the hub on port 1 of bus 1; the interface, SCSI host and block directories follow as the kernel makes
// them.
std::string usb_link(const std::string &prefix, const std::string &disk = "sdc") {
    std::string bus = prefix.substr(0, prefix.find('-'));
    std::string port = prefix.back() == '/' ? prefix.substr(0, prefix.size() - 1) : prefix;
    std::string leaf = port.substr(port.rfind('/') + 1);
    return "../devices/pci0000:00/0000:00:14.0/usb" + bus + "/" + port + "/" + leaf +
           ":1.0/host6/target6:0:0/6:0:0:0/block/" + disk;
}

std::string ata_link(int port, const std::string &disk = "sdi") {
    std::string host = std::to_string(port - 1);
    return "../devices/pci0000:00/0000:00:1f.2/ata" + std::to_string(port) + "/host" + host + "/target" +
           host + ":0:0/" + host + ":0:0:0/block/" + disk;
}

std::string mmc_link(int controller) {
    std::string c = std::to_string(controller);
    return "../devices/platform/soc/f0008000.sdhci/mmc_host/mmc" + c + "/mmc" + c + ":0007/block/mmcblk" + c;
}

struct Found {
    int result, kind, location, error;
};

// ext_location on a link with outputs preset to 99, errno preset to 0.
Found lookup(unsigned type, const std::string &link) {
    Found f{0, 99, 99, 0};
    errno = 0;
    f.result = kv::ext_location(type, link, f.kind, f.location);
    f.error = errno;
    return f;
}

// Every prefix of every model's table, on every model: the port's own location where the model lists the
// prefix, -1 where it does not (so that a prefix filed under the wrong model shows).
TEST(ExternalLocation, UsbPortTableOfEveryModel) {
    std::vector<std::string> prefixes = {"9-9/", "1-1/1-1.7", "1-4/1-4.1"}; // on no model
    for (const auto &[types, row] : usb_table)
        for (const auto &w : words(row))
            prefixes.push_back(w.second);
    for (unsigned type : all_types()) {
        auto own = usb_ports_of(type);
        for (const std::string &prefix : prefixes) {
            SCOPED_TRACE(testing::Message() << "T" << type << " port " << prefix);
            bool is_own = own.count(prefix) > 0;
            // A hub port of one model is a plain "1-1/" port on a model that lists that.
            int want = is_own ? own[prefix] : -1;
            if (!is_own && prefix.size() > 4 && own.count(prefix.substr(0, 4)))
                want = own[prefix.substr(0, 4)];
            Found f = lookup(type, usb_link(prefix));
            EXPECT_EQ(f.result, 0);
            EXPECT_EQ(f.kind, EXT_KIND_USB);
            EXPECT_EQ(f.location, want);
        }
    }
}

TEST(ExternalLocation, UsbHubAndShortPaths) {
    // T27's internal hub: port 6 is its own location, port 5 the front port; other hub ports are unknown.
    EXPECT_EQ(lookup(27, usb_link("1-1/1-1.6")).location, 7);
    EXPECT_EQ(lookup(27, usb_link("1-1/1-1.5")).location, 1);
    EXPECT_EQ(lookup(43, usb_link("1-1/1-1.2")).location, -1);
    // The first T08 hub port is location 1; a disk on the hub's upstream port itself is not.
    EXPECT_EQ(lookup(8, usb_link("1-1/1-1.1")).location, 1);
    EXPECT_EQ(lookup(8, usb_link("1-1/")).location, -1);
    // Nothing after the bus directory: no port path.
    Found f = lookup(19, "../devices/platform/ehci.0/usb1");
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.kind, EXT_KIND_USB);
    EXPECT_EQ(f.location, 99);
}

TEST(ExternalLocation, EsataPortTableOfEveryModel) {
    for (unsigned type : all_types()) {
        bool has_esata;
        auto own = esata_ports_of(type, has_esata);
        for (int port = 1; port <= 16; port++) {
            SCOPED_TRACE(testing::Message() << "T" << type << " ata" << port);
            Found f = lookup(type, ata_link(port));
            EXPECT_EQ(f.kind, EXT_KIND_ESATA);
            if (own.count(port)) {
                EXPECT_EQ(f.result, 0);
                EXPECT_EQ(f.location, own[port]);
            } else {
                EXPECT_EQ(f.result, -1);
                EXPECT_EQ(f.error, has_esata ? EFAULT : ENOTSUP);
                EXPECT_EQ(f.location, 99);
            }
        }
    }
}

TEST(ExternalLocation, SdCardSlot) {
    for (unsigned type : all_types()) {
        SCOPED_TRACE(testing::Message() << "T" << type);
        for (int controller : {0, 1, 10}) {
            Found f = lookup(type, mmc_link(controller));
            EXPECT_EQ(f.result, 0);
            EXPECT_EQ(f.kind, EXT_KIND_SD);
            EXPECT_EQ(f.location, type == 23 && controller == 0 ? 1 : -1) << "mmc" << controller;
        }
    }
    // A path that ends at the controller directory names no controller.
    EXPECT_EQ(lookup(23, "../devices/platform/sdhci/mmc_host").location, -1);
}

TEST(ExternalLocation, InternalDevicesAreNotExternal) {
    for (const char *link : {"../devices/pci0000:00/0000:00:05.0/virtio2/block/vda",
                             "../devices/virtual/block/md0", "../devices/virtual/block/loop0"}) {
        Found f = lookup(19, link);
        EXPECT_EQ(f.result, 1) << link;
        EXPECT_EQ(f.kind, 99) << link;
        EXPECT_EQ(f.location, 99) << link;
    }
}

// The exported lookup reads /sys/block/NAME and takes the system type from the caller or the machine.
TEST(ExternalLocation, ExportedLookupReadsTheBlockLink) {
    make_symlink("../devices/pci0000:00/0000:00:1d.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0/block/sdc",
                 "/sys/block/sdc");
    make_symlink("../devices/pci0000:00/0000:00:1d.0/usb2/2-2/2-2:1.0/host7/target7:0:0/7:0:0:0/block/sdd",
                 "/sys/block/sdd");
    make_symlink("../devices/pci0000:00/0000:00:1d.0/usb3/3-3/3-3:1.0/host8/target8:0:0/8:0:0:0/block/sde",
                 "/sys/block/sde");
    make_symlink(ata_link(9, "sdf"), "/sys/block/sdf");
    make_symlink(ata_link(8, "sdg"), "/sys/block/sdg");
    make_symlink(ata_link(1, "sda"), "/sys/block/sda");
    make_symlink(mmc_link(0), "/sys/block/mmcblk0");
    make_dirs("/sys/block/sdz"); // a directory, not a link

    struct Case {
        const char *name;
        unsigned type;
        int result, kind, location, error;
    } cases[] = {
        {"sdc", 19, 0, EXT_KIND_USB, 1, 0},
        {"/dev/sdc", 19, 0, EXT_KIND_USB, 1, 0},
        {"sdd", 19, 0, EXT_KIND_USB, 4, 0},
        {"sde", 19, 0, EXT_KIND_USB, -1, 0},
        {"sdf", 18, 0, EXT_KIND_ESATA, 6, 0},
        {"sdg", 18, -1, EXT_KIND_ESATA, 99, EFAULT},
        {"sda", 7, -1, EXT_KIND_ESATA, 99, ENOTSUP},
        {"mmcblk0", 23, 0, EXT_KIND_SD, 1, 0},
        {"mmcblk0", 19, 0, EXT_KIND_SD, -1, 0},
        {"sdz", 19, -1, 99, 99, -1},
        {"sdy", 19, -1, 99, 99, -1},
        {"..", 19, -1, 99, 99, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " on T" + std::to_string(c.type));
        int kind = 99, location = 99;
        errno = 0;
        EXPECT_EQ(get_ext_storage_location(c.name, &c.type, &kind, &location), c.result);
        if (c.error > 0) {
            EXPECT_EQ(errno, c.error);
        }
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(location, c.location);
    }

    // Without a type the machine's own is used (here T27, from the cache the type detection keeps).
    write_file("/run/.systype", "T27\n");
    make_symlink(
        "../devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.6/1-1.6:1.0/host9/target9:0:0/9:0:0:0/block/sdh",
        "/sys/block/sdh");
    int kind = 0, location = 0;
    EXPECT_EQ(get_ext_storage_location("sdh", nullptr, &kind, &location), 0);
    EXPECT_EQ(kind, EXT_KIND_USB);
    EXPECT_EQ(location, 7);

    unsigned t19 = 19;
    errno = 0;
    EXPECT_EQ(get_ext_storage_location(nullptr, &t19, &kind, &location), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(get_ext_storage_location("sdc", &t19, nullptr, &location), -1);
    EXPECT_EQ(errno, EINVAL);
}

// ---------------------------------------------------------------------------------------------------------------
// Removal scripts

const char spool_header[] = "#!/bin/sh -e\n";

// Replaces the program at PATH with a stand-in that copies the running spool script (the only /run/SPOOL.*
// file while it runs) to /tmp/SPOOL.sh, then runs the original when KEEP_ORIGINAL.
void capture_spool_at(const std::string &path, const std::string &spool, bool keep_original) {
    std::string script = "#!/bin/sh\ncat /run/" + spool + ".* > /tmp/" + spool + ".sh\n";
    if (keep_original) {
        // Once only: a second stand-in must not take the first one for the original.
        ASSERT_EQ(kvtest::run_shell("[ -e " + path + ".orig ] || cp " + path + " " + path + ".orig"), 0);
        script += "exec " + path + ".orig \"$@\"\n";
    }
    write_file(path, script, 0755);
}

// The spool scripts left under /run (none once a script has run or was refused).
std::vector<std::string> spools_left() {
    std::vector<std::string> left;
    if (DIR *d = opendir("/run")) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).rfind("run_", 0) == 0)
                left.push_back(e->d_name);
        closedir(d);
    }
    return left;
}

std::vector<std::vector<std::string>> journal_of(const std::string &tool) {
    std::vector<std::vector<std::string>> out;
    for (const kvtest::Call &c : kvtest::calls())
        if (c.tool == tool)
            out.push_back(c.argv);
    return out;
}

class UsbRemover : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
        for (const char *tool : {"/usr/sbin/exportfs", "/usr/bin/fuser", "/usr/bin/mount", "/usr/bin/umount",
                                 "/usr/bin/kvutil", "/usr/bin/sleep"})
            kvtest::fake_tool(tool);
        capture_spool_at("/usr/bin/sync", "run_usb_remover", false);
        make_dirs("/media/usbdisk1");
    }
};

const std::string umount_fail_event =
    "<xs:add-s resource-type=\"Log\" resource-id=\"Log\"><Log severity=\"notice\" "
    "message-tag=\"LOGMSG_USB_UMOUNT_FAIL\" category=\"system\"><args "
    "usbtype=\"USB_Disk\"/></Log></xs:add-s>";

TEST_F(UsbRemover, ScriptText) {
    EXPECT_EQ(run_usb_remover("sdc1", "usbdisk1", "USB_Disk"), 0);
    std::string body =
        "sync\n\n"
        "if exportfs -u *:/media/usbdisk1; then\n  sleep 1\nfi\n\n"
        "if fuser -km /media/usbdisk1; then\n  sleep 1\nfi\n\n"
        "if mount | grep /var/ftp/usbdisk1; then\n  umount /var/ftp/usbdisk1\nfi\n\n"
        "if mount | grep /run/nfs4/media/usbdisk1; then\n  umount /run/nfs4/media/usbdisk1\nfi\n\n"
        "if ! umount /media/usbdisk1; then\n  kvutil event_push shell kavarid '" +
        umount_fail_event +
        "' 0 0\n  exit -1\n\n"
        "elif ! umount -f /dev/sdc1; then\n  echo \"umount sdc1 failed?\"\nfi\n\n"
        "if ! rmdir /media/usbdisk1; then\n  echo \"rmdir /media/usbdisk1 fail\"\nfi\n\n";
    std::string script = read_file("/tmp/run_usb_remover.sh");
    EXPECT_EQ(script.rfind(spool_header, 0), 0u) << script;
    ASSERT_GE(script.size(), body.size());
    EXPECT_EQ(script.substr(script.size() - body.size()), body);
    EXPECT_TRUE(spools_left().empty());
}

TEST_F(UsbRemover, UnmountsBindMountsShareAndDevice) {
    kvtest::Answer table;
    table.out = "/dev/sdc1 on /var/ftp/usbdisk1 type ext4 (rw)\n";
    kvtest::answer("mount", table);
    EXPECT_EQ(run_usb_remover("sdc1", "usbdisk1", "USB_Disk"), 0);
    using V = std::vector<std::vector<std::string>>;
    EXPECT_EQ(journal_of("exportfs"), (V{{"exportfs", "-u", "*:/media/usbdisk1"}}));
    EXPECT_EQ(journal_of("fuser"), (V{{"fuser", "-km", "/media/usbdisk1"}}));
    // The mount table lists the FTP bind mount of the share but no NFSv4 one: only the FTP mount is taken
    // down.
    EXPECT_EQ(
        journal_of("umount"),
        (V{{"umount", "/var/ftp/usbdisk1"}, {"umount", "/media/usbdisk1"}, {"umount", "-f", "/dev/sdc1"}}));
    EXPECT_TRUE(journal_of("kvutil").empty());
    EXPECT_FALSE(path_exists("/media/usbdisk1"));
}

TEST_F(UsbRemover, BusySharePostsOneEventAndStays) {
    kvtest::Answer busy;
    busy.args = {"/media/usbdisk1"};
    busy.err = "umount: /media/usbdisk1: target is busy.\n";
    busy.status = 32;
    kvtest::answer("umount", busy);
    int status = run_usb_remover("sdc1", "usbdisk1", "USB_Disk");
    EXPECT_NE(status, 0);
    EXPECT_GT(status, 0) << "the script's own exit status";
    using V = std::vector<std::vector<std::string>>;
    EXPECT_EQ(journal_of("kvutil"),
              (V{{"kvutil", "event_push", "shell", "kavarid", umount_fail_event, "0", "0"}}));
    // The device is not force-unmounted and the mount directory is left.
    EXPECT_EQ(journal_of("umount"), (V{{"umount", "/media/usbdisk1"}}));
    EXPECT_TRUE(path_exists("/media/usbdisk1"));
}

// Texts that would change what the script does if they reached it.
const std::vector<std::string> hostile = {
    "a;reboot", "$(reboot)", "`reboot`", "usb disk", "a'b", "a\"b", "a\nb", "..",
    "../etc",   "",          "-rf",      "a|b",      "a&b", "a>b",  "a/b",  "*",
};

TEST_F(UsbRemover, RefusesNamesBeforeWritingAScript) {
    for (const std::string &bad : hostile) {
        SCOPED_TRACE("name \"" + bad + "\"");
        for (int which = 0; which < 3; which++) {
            std::string args[3] = {"sdc1", "usbdisk1", "USB_Disk"};
            args[which] = bad;
            errno = 0;
            EXPECT_EQ(run_usb_remover(args[0].c_str(), args[1].c_str(), args[2].c_str()), -1)
                << "argument " << which;
            EXPECT_EQ(errno, EINVAL);
        }
    }
    errno = 0;
    EXPECT_EQ(run_usb_remover(nullptr, "usbdisk1", "USB_Disk"), -1);
    EXPECT_EQ(run_usb_remover("sdc1", nullptr, "USB_Disk"), -1);
    EXPECT_EQ(run_usb_remover("sdc1", "usbdisk1", nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(kvtest::calls().empty());
    EXPECT_FALSE(path_exists("/tmp/run_usb_remover.sh"));
    EXPECT_TRUE(spools_left().empty());
    EXPECT_TRUE(path_exists("/media/usbdisk1"));
}

class DeviceDelete : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
        capture_spool_at("/usr/bin/sed", "run_device_delete", true);
    }
};

TEST_F(DeviceDelete, PartitionNameDeletesItsDisk) {
    make_dirs("/sys/block/sdc/device");
    EXPECT_EQ(run_device_delete("sdc1"), 0);
    EXPECT_EQ(read_file("/sys/block/sdc/device/delete"), "1\n");
    std::string script = read_file("/tmp/run_device_delete.sh");
    EXPECT_EQ(script.rfind(spool_header, 0), 0u) << script;
    const std::string body =
        "dev=`echo sdc1 | sed -r 's/[0-9]//g'`\n\necho 1 > /sys/block/$dev/device/delete\n\n";
    ASSERT_GE(script.size(), body.size());
    EXPECT_EQ(script.substr(script.size() - body.size()), body);
    EXPECT_TRUE(spools_left().empty());
}

TEST_F(DeviceDelete, MissingDiskIsTheScriptsFailure) {
    make_dirs("/sys/block");
    EXPECT_GT(run_device_delete("sdq"), 0);
    EXPECT_FALSE(path_exists("/sys/block/sdq"));
}

TEST_F(DeviceDelete, RefusesNamesBeforeWritingAScript) {
    make_dirs("/sys/block/sdc/device");
    std::vector<std::string> bad = hostile;
    bad.push_back("12");   // no letters: the disk name would be empty
    bad.push_back("sd-c"); // kernel disk names are letters and digits
    bad.push_back("sdc.1");
    for (const std::string &name : bad) {
        SCOPED_TRACE("name \"" + name + "\"");
        errno = 0;
        EXPECT_EQ(run_device_delete(name.c_str()), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(run_device_delete(nullptr), -1);
    EXPECT_FALSE(path_exists("/tmp/run_device_delete.sh"));
    EXPECT_FALSE(path_exists("/sys/block/sdc/device/delete"));
    EXPECT_TRUE(spools_left().empty());
}

// ---------------------------------------------------------------------------------------------------------------
// Spin-down state, boot flash, resync figures

TEST(DiskStandby, SpinDownStateFile) {
    EXPECT_EQ(disk_standby(), 0) << "no state file";
    struct Case {
        const char *text;
        int down;
    } cases[] = {
        {"sda:0\nsdb:1\n", 1}, {"sda:0\n", 0},     {"", 0},
        {"sdb:1", 1},          {"sda:0:1\n", 0},   {"sda:01\n", 0},
        {"sda 1\n:0\n", 0},    {"\n\nsdc:1\n", 1}, {"sda:\n1\n", 0},
        {"sda:10\n", 1},
    };
    for (const Case &c : cases) {
        write_file(kv::spindown_path, c.text);
        EXPECT_EQ(disk_standby(), c.down) << '"' << c.text << '"';
    }
    // A long line before the spun-down disk does not hide it.
    write_file(kv::spindown_path, std::string(300, 'x') + ":0\nsdd:1\n");
    EXPECT_EQ(disk_standby(), 1);
}

TEST(FlashProtection, MissingOrNotABlockDevice) {
    errno = 0;
    EXPECT_EQ(toggle_flash(1), -1);
    EXPECT_EQ(errno, ENOENT);
    // A protection that cannot be switched is a failure, not a success.
    write_file(kv::boot_flash_path, "");
    errno = 0;
    EXPECT_EQ(toggle_flash(0), -1);
    EXPECT_EQ(errno, ENOTTY);
}

int read_only_flag(const std::string &dev) {
    int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    int ro = -1;
    if (fd >= 0) {
        if (ioctl(fd, BLKROGET, &ro) != 0)
            ro = -1;
        close(fd);
    }
    return ro;
}

TEST(FlashProtection, SwitchesWriteProtection) {
    std::string why;
    if (!kvtest::can_use_loop(&why))
        GTEST_SKIP() << why;
    write_file("/tmp/flash.img", std::string(1 << 20, '\0'));
    std::string loop = kvtest::attach_loop("/tmp/flash.img");
    ASSERT_FALSE(loop.empty());
    make_symlink(loop, kv::boot_flash_path);
    EXPECT_EQ(toggle_flash(0), 0);
    EXPECT_EQ(read_only_flag(loop), 1);
    EXPECT_EQ(toggle_flash(1), 0);
    EXPECT_EQ(read_only_flag(loop), 0);
    EXPECT_EQ(toggle_flash(0), 0);
    EXPECT_EQ(read_only_flag(loop), 1);
}

TEST(ResyncFigures, PercentAndMinutesLeft) {
    struct Case {
        int64_t done, total;
        int32_t speed;
        float pct, minutes;
    } cases[] = {
        {50, 200, 10000, 25.0f, 150.0f / 10000.0f / 2.0f / 60.0f},
        {0, 12576768, 200000, 0.0f, 0.524032f},
        // An 8 TiB member a third of the way through at 150 MiB/s.
        {5726623061LL, 17179869184LL, 153600, 33.333333f, 621.37837f},
        {17179869184LL, 17179869184LL, 153600, 100.0f, 0.0f},
    };
    for (const Case &c : cases) {
        pool_entry p{};
        p.sync_done = c.done;
        p.sync_total = c.total;
        p.sync_speed = c.speed;
        EXPECT_FLOAT_EQ(calc_pool_sync_pct(&p), c.pct) << c.done << "/" << c.total;
        EXPECT_FLOAT_EQ(calc_pool_sync_time(&p), c.minutes) << c.done << "/" << c.total << " at " << c.speed;
    }
    // A pool that is not resyncing: no figures, and no trap.
    pool_entry idle{};
    EXPECT_TRUE(std::isnan(calc_pool_sync_pct(&idle)));
    EXPECT_TRUE(std::isnan(calc_pool_sync_time(&idle)));
    EXPECT_TRUE(std::isnan(calc_pool_sync_pct(nullptr)));
    EXPECT_TRUE(std::isnan(calc_pool_sync_time(nullptr)));
}

} // namespace
