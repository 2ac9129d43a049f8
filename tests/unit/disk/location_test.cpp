// SPDX-License-Identifier: LGPL-2.1-or-later
// Disk location: the wiring rule of every model as one table of sysfs shapes (AHCI ports, port multipliers of
// expansion units, SAS phys, expanders and SES enclosures), the port-multiplier, phy and enclosure lookups,
// the reverse lookup from a bay and the boot flash search.
#include "disk/location.hpp"
#include "kavari.h"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using kvtest::make_dirs;
using kvtest::make_symlink;
using kvtest::remove_path;
using kvtest::write_file;

namespace {

std::string N(int n) {
    return std::to_string(n);
}

// A disk's place in sysfs: its SCSI device directory below /sys/devices, and the files and directories around
// it that the rules read (port-multiplier link counts, SAS phys, enclosure slots).
struct Wiring {
    std::string device;
    std::vector<std::pair<std::string, std::string>> files = {};
    std::vector<std::string> dirs = {};
};

const std::string chipset = "pci0000:00/0000:00:1f.2";          // the board's AHCI controller
const std::string hba = "pci0000:00/0000:00:01.0/0000:01:00.0"; // an add-on SATA or SAS controller

std::string scsi(int host, int channel, int id) {
    std::string h = N(host) + ":" + N(channel) + ":" + N(id);
    return "target" + h + "/" + h + ":0";
}

// A disk on libata port `port`, SCSI host `host`, no port multiplier.
Wiring ata(int host, int port) {
    return {chipset + "/ata" + N(port) + "/host" + N(host) + "/" + scsi(host, 0, 0)};
}
Wiring ata(int host) {
    return ata(host, host + 1);
}

// A disk behind the port multiplier of an expansion unit: the SCSI channel is the multiplier link.
Wiring pmp(int host, int port, int channel, int links = 5) {
    std::string ap = hba + "/ata" + N(port);
    return {ap + "/host" + N(host) + "/" + scsi(host, channel, 0),
            {{ap + "/ata_port/ata" + N(port) + "/nr_pmp_links", N(links) + "\n"}}};
}
Wiring pmp(int host, int channel) {
    return pmp(host, host + 1, channel);
}

// A directly attached SAS disk of host `host`; its port lists the phy phy_host:phy (none when phy < 0).
Wiring sas(int host, int phy_host, int phy) {
    std::string port = hba + "/host" + N(host) + "/port-" + N(host) + ":0";
    Wiring w{port + "/end_device-" + N(host) + ":0/" + scsi(host, 0, 0)};
    if (phy >= 0)
        w.dirs.push_back(port + "/phy-" + N(phy_host) + ":" + N(phy));
    return w;
}

// A SAS disk of host 0 behind the expanders of `chain`, in enclosure slot `slot` (none when slot < 0).
Wiring expander(const std::string &chain, int slot) {
    Wiring w{hba + "/host0/" + chain + "/" + scsi(0, 0, 9)};
    if (slot >= 0)
        w.files.push_back({w.device + "/enclosure_device:Slot " + N(slot) + "/slot", N(slot) + "\n"});
    return w;
}

const char main_chain[] = "port-0:0/expander-0:0/port-0:0:5/end_device-0:0:5";
const char unit_chain[] = "port-0:0/expander-0:0/port-0:0:12/expander-0:1/port-0:1:3/end_device-0:1:3";
const char sas_unit_chain[] = "port-0:1/expander-0:1/port-0:1:4/end_device-0:1:4";
// The third expansion unit of a chain: behind the main unit's expander and those of units 1 and 2.
const char third_unit_chain[] = "port-0:0/expander-0:0/port-0:0:60/expander-0:1/port-0:1:60/expander-0:2/"
                                "port-0:2:60/expander-0:3/port-0:3:8/end_device-0:3:8";

// Lays the disk down as the kernel shows it: /sys/block/NAME -> ../devices/<device>/block/NAME, whose
// "device" leads back to the SCSI device directory.
void install(const std::string &name, const Wiring &w) {
    std::string block = "/sys/devices/" + w.device + "/block/" + name;
    make_dirs(block);
    make_symlink("../..", block + "/device");
    make_symlink("../devices/" + w.device + "/block/" + name, "/sys/block/" + name);
    for (const auto &[path, text] : w.files)
        write_file("/sys/devices/" + path, text);
    for (const auto &dir : w.dirs)
        make_dirs("/sys/devices/" + dir);
}

void reset_sys() {
    remove_path("/sys/block");
    remove_path("/sys/devices");
}

constexpr int untouched = -77;

struct Case {
    unsigned type;
    Wiring wiring;
    int result, chassis, slot; // chassis and slot only looked at when the result is 0
};

void check(const Case &c, const std::string &name = "sdc") {
    reset_sys();
    install(name, c.wiring);
    int chassis = untouched, slot = untouched;
    int r = get_disk_location(name.c_str(), &c.type, &chassis, &slot);
    std::string where = "type " + N(static_cast<int>(c.type)) + ", " + c.wiring.device;
    ASSERT_EQ(r, c.result) << where;
    if (r == 0) {
        EXPECT_EQ(chassis, c.chassis) << where;
        EXPECT_EQ(slot, c.slot) << where;
    } else {
        EXPECT_EQ(chassis, untouched) << where;
        EXPECT_EQ(slot, untouched) << where;
    }
}

constexpr unsigned KVM = 253, VIRTBOX = 254, VMWARE = 255;

// ---------------------------------------------------------------------------------------------------------------
// The rule table

TEST(DiskLocation, EveryModelsWiring) {
    const Case cases[] = {
        // T03, T05: the ports after the first four are two bays lower.
        {3, ata(2), 0, 0, 2},
        {3, ata(5), 0, 0, 3},
        {5, ata(4), 0, 0, 2},
        // T06: four crossed bays, then one expansion unit per host.
        {6, ata(0), 0, 0, 1},
        {6, ata(1), 0, 0, 0},
        {6, ata(2), 0, 0, 3},
        {6, ata(3), 0, 0, 2},
        {6, pmp(5, 3), 0, 2, 3},
        {6, pmp(4, 5, 1, 1), 1, 0, 0}, // a single-link port is no expansion unit
        {6, ata(-1, 1), 1, 0, 0},      // "host-1" names no SCSI host
        {20, ata(-1, 1), 1, 0, 0},
        // T09: host 6 is the SAS controller.
        {9, sas(6, 6, 2), 0, 0, 6},
        {9, sas(6, 1, 2), 0, 0, 6}, // no phy of host 6 listed: the host number
        {9, ata(6), 0, 0, -1},      // not an end device
        {9, ata(3), 0, 0, 3},
        // T10: SAS on host 0, SATA bays from host 1.
        {10, sas(0, 0, 5), 0, 0, 9},
        {10, ata(3), 0, 0, 2},
        // T12: every bay behind one port multiplier; no multiplier leaves slot -1 but placed.
        {12, pmp(0, 1, 3), 0, 0, 3},
        {12, ata(0), 0, 0, -1},
        // T13: SAS phys count from 4.
        {13, sas(2, 2, 1), 0, 0, 1},
        {13, sas(1, 0, 7), 0, 0, 1}, // phy of another host: host number 1, not above 3
        {13, ata(2), 0, 0, 2},
        // T14: expanders and enclosure slots.
        {14, expander(main_chain, 5), 0, 0, 5},
        {14, expander(unit_chain, 3), 0, 1, 3},
        {14, expander(main_chain, -1), 0, 0, -1},
        {14, ata(0), 0, 0, -1},
        // T15, T16, T21, T22: expansion units from host 4.
        {15, ata(3), 0, 0, 3},
        {16, ata(2), 0, 0, 2},
        {21, pmp(4, 1), 0, 1, 1},
        {22, pmp(6, 4), 0, 3, 4},
        {22, ata(5), 1, 0, 0},
        // T17: expansion units from host 6.
        {17, ata(5), 0, 0, 5},
        {17, pmp(6, 0), 0, 1, 0},
        // T18, T29: six bays, units on hosts 8, 9 and 6; host 7 and above 9 lead to no bay.
        {18, ata(5), 0, 0, 5},
        {18, pmp(8, 2), 0, 1, 2},
        {18, pmp(9, 0), 0, 2, 0},
        {29, pmp(6, 4), 0, 3, 4},
        {18, ata(7), 2, 0, 0},
        {29, ata(10), 2, 0, 0},
        {18, ata(6), 1, 0, 0},
        // T19: two bays, then expansion units.
        {19, ata(0), 0, 0, 0},
        {19, ata(1), 0, 0, 1},
        {19, pmp(3, 2), 0, 2, 2},
        {19, ata(3), 1, 0, 0},
        // T20: four reversed bays.
        {20, ata(0), 0, 0, 3},
        {20, ata(1), 0, 0, 2},
        {20, ata(2), 0, 0, 1},
        {20, ata(3), 0, 0, 0},
        {20, pmp(4, 3), 0, 1, 3},
        // T23: two crossed bays.
        {23, ata(0), 0, 0, 1},
        {23, ata(1), 0, 0, 0},
        {23, ata(2), 0, 0, 2},
        // T24, T25: the host is the bay.
        {24, ata(1), 0, 0, 1},
        {25, ata(5), 0, 0, 5},
        // T26.
        {26, ata(0), 0, 0, 2},
        {26, ata(1), 0, 0, 3},
        {26, ata(2), 0, 0, 0},
        {26, ata(3), 0, 0, 1},
        {26, ata(4), 0, 0, 4},
        // T27, T28: units on hosts 10 and 9, SAS on host 0, SATA on hosts 1, 2, 7, 8.
        {27, pmp(10, 4), 0, 1, 4},
        {28, pmp(9, 1), 0, 2, 1},
        {27, ata(10), 1, 0, 0},
        {27, sas(0, 0, 3), 0, 0, 7},
        {28, ata(0), 1, 0, 0},
        {27, ata(1), 0, 0, 0},
        {27, ata(2), 0, 0, 1},
        {28, ata(7), 0, 0, 2},
        {28, ata(8), 0, 0, 3},
        {27, ata(3), 1, 0, 0},
        // T30: four bays on hosts 4 to 7, units above; the chipset hosts below 4 lead to no bay.
        {30, ata(4), 0, 0, 0},
        {30, ata(5), 0, 0, 2},
        {30, ata(6), 0, 0, 3},
        {30, ata(7), 0, 0, 1},
        {30, pmp(8, 1), 0, 1, 1},
        {30, ata(2), 2, 0, 0},
        {30, ata(0), 2, 0, 0},
        // T31.
        {31, ata(5), 0, 0, 5},
        {31, pmp(7, 2), 0, 1, 2},
        {31, ata(6), 2, 0, 0},
        {31, ata(8), 2, 0, 0},
        // T32, T33, T44, T45: twelve ATA ports in bay order, units on the ports after them or on SAS.
        {32, ata(0, 1), 0, 0, 1},
        {33, ata(3, 4), 0, 0, 0},
        {44, ata(11, 12), 0, 0, 3},
        {45, ata(6, 7), 0, 0, 9},
        {32, pmp(12, 13, 2), 0, 1, 2},
        {33, pmp(13, 14, 0, 2), 1, 0, 0},
        {44, expander(sas_unit_chain, 6), 0, 4, 6},
        {45, expander(sas_unit_chain, -1), 1, 0, 0},
        {32, sas(0, 0, 1), 1, 0, 0},
        {33, ata(5, 0), 0, 0, 5}, // libata has no port 0: the host's own number stays the bay
        // T34.
        {34, ata(3), 0, 0, 3},
        {34, pmp(5, 1), 0, 1, 1},
        {34, ata(4), 2, 0, 0},
        // T35, T36: host 8 is bay 7 too.
        {35, ata(7), 0, 0, 7},
        {36, ata(8), 0, 0, 7},
        {35, pmp(11, 3), 0, 1, 3},
        {36, ata(9), 2, 0, 0},
        {35, ata(11), 1, 0, 0},
        // T37, the 60-bay model: SATA bays, units above host 12, SAS enclosures on host 0.
        {37, ata(5), 0, 0, 5},
        {37, pmp(14, 2), 0, 5, 2},
        {37, expander(unit_chain, 7), 0, 1, 7},
        {37, expander(third_unit_chain, 8), 0, 3, 8},
        {37, expander(main_chain, 1), 0, 0, 0},
        {37, expander(main_chain, 0), 0, 0, -1},
        {37, expander(main_chain, -1), 0, 0, -1},
        // T38, T39.
        {38, ata(9), 0, 0, 2},
        {38, ata(12), 0, 0, 1},
        {39, pmp(7, 1), 0, 1, 1},
        {39, ata(3), 0, 0, 3},
        // T40, T41.
        {40, pmp(7, 3), 0, 1, 3},
        {40, ata(5), 0, 0, 1},
        {41, ata(8), 0, 0, 3},
        {41, ata(12), 0, 0, 7},
        {40, ata(13), 0, 0, 13},
        {41, ata(2), 0, 0, -2},
        // T43: twelve bays on hosts 3 to 14.
        {43, ata(3), 0, 0, 0},
        {43, ata(7), 0, 0, 5},
        {43, ata(13), 0, 0, 4},
        {43, ata(14), 0, 0, 11},
        {43, ata(2), 0, 0, -1},
        {43, ata(15), 0, 0, -1},
        // Virtual machines: the first host carries no disk.
        {KVM, ata(1), 0, 0, 0},
        {KVM, ata(3), 0, 0, 2},
        {KVM, sas(2, 2, 1), 0, 0, 0},
        {VIRTBOX, ata(2), 0, 0, 1},
        {VMWARE, sas(0, 0, 3), 0, 0, 2},
        // Every other type: a SAS phy when there is one, else the host.
        {0, ata(3), 0, 0, 3},
        {1, ata(2), 0, 0, 2},
        {2, ata(1), 0, 0, 1},
        {4, ata(4), 0, 0, 4},
        {7, ata(3), 0, 0, 3},
        {8, sas(0, 0, 6), 0, 0, 10},
        {11, ata(1), 0, 0, 1},
        {42, sas(1, 0, 2), 0, 0, 1},
        {99, ata(2), 0, 0, 2},
    };
    for (const Case &c : cases)
        check(c);
}

TEST(DiskLocation, DevicesWithoutBay) {
    std::vector<unsigned> types = {0, KVM, VIRTBOX, VMWARE};
    for (unsigned t = 1; t <= 45; ++t)
        types.push_back(t);
    for (unsigned t : types) {
        // USB and SD/MMC devices have no bay on any model.
        check({t, {"pci0000:00/0000:00:14.0/usb2/2-4/2-4:1.0/host6/" + scsi(6, 0, 0)}, -1, 0, 0});
        check({t, {"platform/soc/mmc_host/mmc0/mmc0:0001"}, -1, 0, 0}, "mmcblk0");
        // A block device below no SCSI host.
        check({t, {"virtual/block"}, 1, 0, 0}, "loop0");
    }
    // No link at all: a directory, or nothing.
    reset_sys();
    make_dirs("/sys/block/sdq");
    int chassis = untouched, slot = untouched;
    unsigned t = 19;
    EXPECT_EQ(get_disk_location("sdq", &t, &chassis, &slot), -1);
    EXPECT_EQ(get_disk_location("sdr", &t, &chassis, &slot), -1);
    EXPECT_EQ(get_disk_location("", &t, &chassis, &slot), -1);
    EXPECT_EQ(get_disk_location(nullptr, &t, &chassis, &slot), -1);
    EXPECT_EQ(chassis, untouched);
    EXPECT_EQ(slot, untouched);
}

TEST(DiskLocation, NameAsPathAndDetectedType) {
    install("sdd", pmp(3, 2));
    write_file("/run/.systype", "T19");
    int chassis = untouched, slot = untouched;
    ASSERT_EQ(get_disk_location("/dev/sdd", nullptr, &chassis, &slot), 0);
    EXPECT_EQ(chassis, 2);
    EXPECT_EQ(slot, 2);
    EXPECT_EQ(get_disk_channel("sdd"), 2);

    // The same wiring on a model whose rule differs.
    write_file("/run/.systype", "T20");
    EXPECT_EQ(get_disk_channel("sdd"), 0);
    // A failed lookup is -1, not a slot.
    EXPECT_EQ(get_disk_channel("sdx"), -1);
}

// ---------------------------------------------------------------------------------------------------------------
// The lookups the rules use

TEST(DiskLookups, PortMultiplierLink) {
    std::string ap = hba + "/ata5";
    std::string link = "../devices/" + ap + "/host4/" + scsi(4, 3, 0) + "/block/sdc";
    std::string links = "/sys/devices/" + ap + "/ata_port/ata5/nr_pmp_links";
    make_dirs("/sys/block");
    EXPECT_EQ(pmp_link_slot(link.c_str()), -1); // no count file
    write_file(links, "2\n");
    EXPECT_EQ(pmp_link_slot(link.c_str()), -1); // too few links for an expansion unit
    write_file(links, "3\n");
    EXPECT_EQ(pmp_link_slot(link.c_str()), 3);
    // The count of another port does not count.
    std::string other = "../devices/" + hba + "/ata6/host5/" + scsi(5, 3, 0) + "/block/sdd";
    EXPECT_EQ(pmp_link_slot(other.c_str()), -1);
    // Paths without a libata port, without a component after it, without a target.
    EXPECT_EQ(pmp_link_slot("../devices/virtual/block/loop0"), -1);
    EXPECT_EQ(pmp_link_slot(("../devices/" + ap).c_str()), -1);
    EXPECT_EQ(pmp_link_slot(("../devices/" + ap + "/host4/4:3:0:0/block/sdc").c_str()), -1);
    EXPECT_EQ(pmp_link_slot(nullptr), -1);
}

TEST(DiskLookups, SasPhy) {
    std::string port = hba + "/host2/port-2:0";
    std::string link = "../devices/" + port + "/end_device-2:0/" + scsi(2, 0, 0) + "/block/sde";
    make_dirs("/sys/block");
    EXPECT_EQ(sas_phy_slot(link.c_str(), 2), -1); // the port directory is missing
    make_dirs("/sys/devices/" + port + "/phy-1:7");
    make_dirs("/sys/devices/" + port + "/phy-12:1");
    EXPECT_EQ(sas_phy_slot(link.c_str(), 2), 2); // no phy of host 2: the host number
    make_dirs("/sys/devices/" + port + "/phy-2:3");
    EXPECT_EQ(sas_phy_slot(link.c_str(), 2), 7);
    EXPECT_EQ(sas_phy_slot(link.c_str(), 1), 11);
    EXPECT_EQ(sas_phy_slot(link.c_str(), 12), 5); // "phy-1:" is not "phy-12:"
    EXPECT_EQ(sas_phy_slot(("../devices/" + ata(2).device + "/block/sda").c_str(), 2), -1);
    EXPECT_EQ(sas_phy_slot(nullptr, 0), -1);
}

TEST(DiskLookups, EnclosureSlot) {
    EXPECT_EQ(enclosure_slot("sdf"), -1);
    install("sdf", expander(main_chain, 23));
    EXPECT_EQ(enclosure_slot("sdf"), 23);
    EXPECT_EQ(enclosure_slot("/dev/sdf"), 23);
    // Pattern characters in the name match nothing.
    EXPECT_EQ(enclosure_slot("sd*"), -1);
    EXPECT_EQ(enclosure_slot(nullptr), -1);

    // Only an enclosure entry that holds a slot counts; one that has an empty slot file gives no slot.
    Wiring w{hba + "/host0/" + main_chain + "/" + scsi(0, 0, 11)};
    const std::string device = "/sys/devices/" + w.device + "/";
    w.files = {{w.device + "/enclosure_device:Slot 7/slot", "7\n"},
               {w.device + "/enclosure_devicex:Slot 99/slot", "99\n"}};
    w.dirs = {w.device + "/enclosure_device:Fan 1"};
    install("sdg", w);
    EXPECT_EQ(enclosure_slot("sdg"), 7);
    kvtest::remove_path(device + "enclosure_device:Slot 7");
    EXPECT_EQ(enclosure_slot("sdg"), -1);
    write_file(device + "enclosure_device:Fan 1/slot", "");
    EXPECT_EQ(enclosure_slot("sdg"), -1);
}

// ---------------------------------------------------------------------------------------------------------------
// From a bay to its disk

TEST(DiskByBay, FindsTheDiskOfABay) {
    write_file("/run/.systype", "T20");
    install("sda", ata(3)); // bay 0
    install("sdb", ata(0)); // bay 3
    install("sdc", pmp(4, 2));
    install("sdd", {"pci0000:00/0000:00:14.0/usb2/2-4/2-4:1.0/host6/" + scsi(6, 0, 0)});
    // Not a disk of the sd family, though placed like one (bay 1).
    install("sr0", ata(2));

    auto take = [](char *s) {
        std::string v = s ? s : "(null)";
        std::free(s);
        return v;
    };
    EXPECT_EQ(take(get_disk_dev(0, 0)), "sda");
    EXPECT_EQ(take(get_disk_dev(3, 0)), "sdb");
    EXPECT_EQ(take(get_disk_dev(2, 1)), "sdc");
    EXPECT_EQ(take(get_disk_dev(1, 0)), "(null)"); // sr0's bay
    EXPECT_EQ(take(get_disk_dev(2, 0)), "(null)"); // no disk there
    EXPECT_EQ(take(get_disk_dev(0, 1)), "(null)");
}

// ---------------------------------------------------------------------------------------------------------------
// Disks that share a bay

// A SAS disk of host 0 behind one expander, SCSI target `id`, in enclosure slot `slot`.
Wiring enclosed(int id, int slot) {
    std::string chain = "port-0:0/expander-0:0/port-0:0:" + N(id) + "/end_device-0:0:" + N(id);
    Wiring w{hba + "/host0/" + chain + "/" + scsi(0, 0, id)};
    w.files.push_back({w.device + "/enclosure_device:Slot " + N(slot) + "/slot", N(slot) + "\n"});
    return w;
}

// Virtio SCSI: every disk of the controller is on host 4.
Wiring virtio_scsi(int target) {
    return {"pci0000:00/0000:00:02.0/virtio2/host4/" + scsi(4, 0, target)};
}

TEST(DiskBay, OtherDiskInTheSameBay) {
    // Each machine: its disks, the one asked about, and whether another disk shares its bay.  The search
    // looks up only the disks whose device path could lead to the bay; these machines have disks in the same
    // bay by another host, another rule or a lookup's answer, which a filter by host or by rule would miss,
    // and disks whose path matches but whose lookup places them elsewhere or nowhere.
    struct Machine {
        const char *what;
        unsigned type;
        std::vector<std::pair<std::string, Wiring>> disks;
        std::string asked;
        bool shared;
    };
    const Machine machines[] = {
        {"T03: host 4 is bay 2 like host 2", 3, {{"sdb", ata(2)}, {"sdc", ata(4)}}, "sdb", true},
        {"T03: host 5 is bay 3", 3, {{"sdb", ata(2)}, {"sdc", ata(5)}}, "sdb", false},
        {"T03: a USB disk on host 2 is in no bay",
         3,
         {{"sdb", ata(2)}, {"sdc", {"pci0000:00/0000:00:14.0/usb2/2-4/2-4:1.0/host2/" + scsi(2, 0, 0)}}},
         "sdb",
         false},
        {"T37: enclosure slot 6 of the SAS side is bay 5, as SATA host 5 is",
         37,
         {{"sdb", enclosed(5, 6)}, {"sdc", ata(5)}},
         "sdb",
         true},
        {"T37: SATA host 5 asked, the enclosure disk found",
         37,
         {{"sdb", enclosed(5, 6)}, {"sdc", ata(5)}},
         "sdc",
         true},
        {"T37: two enclosure slots", 37, {{"sdb", enclosed(5, 6)}, {"sdc", enclosed(6, 7)}}, "sdb", false},
        {"T37: two disks in one enclosure slot",
         37,
         {{"sdb", enclosed(5, 6)}, {"sdc", enclosed(6, 7)}, {"sdd", enclosed(7, 6)}},
         "sdb",
         true},
        {"T13: phy 5 is bay 5, as host 5 without a phy is",
         13,
         {{"sdb", sas(2, 2, 5)}, {"sdc", ata(5)}},
         "sdb",
         true},
        {"T13: phy 5 and host 6", 13, {{"sdb", sas(2, 2, 5)}, {"sdc", ata(6)}}, "sdb", false},
        {"T19: the same multiplier link of a unit",
         19,
         {{"sdb", pmp(3, 2)}, {"sdc", pmp(3, 7, 2)}},
         "sdb",
         true},
        {"T19: a port with too few links places no disk",
         19,
         {{"sdb", pmp(3, 2)}, {"sdc", pmp(3, 7, 2, 2)}},
         "sdb",
         false},
        {"T19: another unit's link 2", 19, {{"sdb", pmp(3, 2)}, {"sdc", pmp(4, 2)}}, "sdb", false},
        {"T12: no multiplier anywhere, every disk in bay -1",
         12,
         {{"sdb", ata(0)}, {"sdc", ata(1)}},
         "sdb",
         true},
        {"KVM: two disks of one virtio SCSI host",
         KVM,
         {{"sda", ata(1)}, {"sdb", virtio_scsi(0)}, {"sdc", virtio_scsi(1)}},
         "sdc",
         true},
        {"KVM: the SATA disk alone in bay 0",
         KVM,
         {{"sda", ata(1)}, {"sdb", virtio_scsi(0)}, {"sdc", virtio_scsi(1)}},
         "sda",
         false},
    };
    for (const Machine &m : machines) {
        reset_sys();
        for (const auto &[name, wiring] : m.disks)
            install(name, wiring);
        int chassis = untouched, slot = untouched;
        ASSERT_EQ(get_disk_location(m.asked.c_str(), &m.type, &chassis, &slot), 0) << m.what;
        EXPECT_EQ(kv::first_disk_in_bay(chassis, slot, m.type, m.asked).has_value(), m.shared) << m.what;
        EXPECT_EQ(kv::first_disk_in_bay(chassis, slot, m.type, "/dev/" + m.asked).has_value(), m.shared)
            << m.what;
        // Without a disk to pass over, the asked one is found (or the one before it in directory order).
        EXPECT_TRUE(kv::first_disk_in_bay(chassis, slot, m.type, {}).has_value()) << m.what;
        // The same answer as placing every other disk.
        bool placed_there = false;
        for (const auto &[name, wiring] : m.disks) {
            int c, s;
            placed_there |= name != m.asked && get_disk_location(name.c_str(), &m.type, &c, &s) == 0 &&
                            c == chassis && s == slot;
        }
        EXPECT_EQ(placed_there, m.shared) << m.what;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The boot flash

// Runs f with standard output going to a file; returns what it printed.
template <typename F>
std::string stdout_of(F &&f) {
    std::fflush(stdout);
    int saved = dup(1);
    int fd = open("/tmp/stdout", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 1);
    close(fd);
    f();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return kvtest::read_file("/tmp/stdout");
}

std::string take_path(char *s) {
    std::string v = s ? s : "(null)";
    std::free(s);
    return v;
}

TEST(BootFlash, VirtualMachineWithoutFlashItem) {
    write_file("/run/.systype", "KVM");
    write_file("/proc/cmdline", "console=ttyS0 root=/dev/vda quiet\n");
    auto start = std::chrono::steady_clock::now();
    std::string out = stdout_of([] { EXPECT_EQ(take_path(get_boot_usb_path(0, 0, 0)), "/dev/null"); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_EQ(out, "");
}

TEST(BootFlash, FlashItemOfTheCommandLine) {
    // Bare words before the item do not hide it.
    write_file("/proc/cmdline", "BOOT_IMAGE=/vmlinuz quiet flash=/dev/sdb1 ro\n");
    EXPECT_EQ(take_path(get_boot_usb_path(KVM, 0, 0)), "/dev/sdb1");
    write_file("/proc/cmdline", "flash=/dev/sdk1\n");
    EXPECT_EQ(take_path(get_boot_usb_path(VMWARE, 0, 0)), "/dev/sdk1");
}

TEST(BootFlash, FixedUsbPort) {
    std::string block =
        "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
    make_dirs(block);
    std::string out = stdout_of([&] { EXPECT_EQ(take_path(get_boot_usb_path(32, 0, 0)), block); });
    EXPECT_EQ(out, ""); // found at once: nothing to report
    // Another model's port.
    EXPECT_EQ(take_path(get_boot_usb_path(38, 0, 1)),
              "/sys/devices/pci0000:00/0000:00:15.0/usb1/1-2/1-2:1.0/host*/target*:0:0/*:0:0:0/block/sd*");
}

TEST(BootFlash, WaitsForThePortAndReportsTheSearch) {
    std::string out;
    auto start = std::chrono::steady_clock::now();
    out = stdout_of([] {
        EXPECT_EQ(
            take_path(get_boot_usb_path(31, 1, 1)),
            "/sys/devices/pci0000:00/0000:00:14.0/usb2/2-4/2-4:1.0/host*/target*:0:0/*:0:0:0/block/sd*");
    });
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(out, "searching for boot flash.");
    // Nothing found and no pattern wanted: the partition scan finds no flash either.
    write_file("/proc/partitions", "major minor  #blocks  name\n\n   8        0    7812500 sda\n");
    EXPECT_EQ(take_path(get_boot_usb_path(31, 0, 0)), "/dev/null");
}

} // namespace
