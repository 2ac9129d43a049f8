// SPDX-License-Identifier: LGPL-2.1-or-later
// Disk identity: the IDENTIFY DEVICE words and the geometry mode page as bytes, get_disk_identify's failure
// paths, the member state of a disk in the data arrays, and the names kvutil gives the /dev/disk/internal
// links (with kvutil disks, which lists the same disks).
#include "disk/identify.hpp"
#include "disk/smart.hpp"
#include "kavari.h"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

using kvtest::make_dirs;
using kvtest::make_symlink;
using kvtest::write_file;

namespace {

// ---------------------------------------------------------------------------------------------------------------
// IDENTIFY DEVICE words

struct Identify {
    std::array<uint8_t, kv::identify_size> bytes{};

    Identify &word(size_t i, uint16_t v) {
        bytes[2 * i] = static_cast<uint8_t>(v & 0xff);
        bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
        return *this;
    }
    // An ATA string: blank-padded, two characters a word, the first in the high byte.
    Identify &text(size_t first, size_t words, const std::string &s) {
        std::string padded = s;
        padded.resize(2 * words, ' ');
        for (size_t i = 0; i < words; ++i)
            word(first + i, static_cast<uint16_t>(static_cast<uint8_t>(padded[2 * i]) << 8 |
                                                  static_cast<uint8_t>(padded[2 * i + 1])));
        return *this;
    }
    std::span<const uint8_t, kv::identify_size> span() const { return bytes; }
};

disk_entry blank_entry() {
    disk_entry d;
    std::memset(&d, 0, sizeof d);
    return d;
}

TEST(IdentifyWords, FieldsOfADisk) {
    Identify id;
    id.text(27, 20, "WDC WD40EFRX-68N32N0")
        .text(10, 10, "     WD-WCC7K1234567")
        .text(23, 4, "82.00A82")
        .word(85, 1u << 5)
        .word(83, 1u << 3)
        .word(128, 1u << 2 | 1u << 0)
        .word(89, 60)
        .word(217, 5400);
    disk_entry d = blank_entry();
    d.flags = DISK_CRYPT;
    kv::apply_identify(id.span(), d);
    EXPECT_STREQ(d.model, "WDC WD40EFRX-68N32N0");
    EXPECT_STREQ(d.serial, "WD-WCC7K1234567");
    EXPECT_STREQ(d.firmware, "82.00A82");
    EXPECT_EQ(d.write_cache, 1);
    EXPECT_EQ(d.erase_minutes, 120);
    EXPECT_EQ(d.flags, DISK_CRYPT | DISK_APM | DISK_SEC_LOCKED);
    EXPECT_EQ(d.rpm, 5400);
    EXPECT_EQ(d.type, 0u);
}

TEST(IdentifyWords, BlankFieldsClearedFlagsAndEraseTimes) {
    // A blank model, the enhanced erase time first, flags cleared, solid state.
    Identify id;
    id.text(27, 20, "").text(10, 10, "S3Z1NB0K").text(23, 4, "").word(90, 30).word(89, 60).word(217, 1);
    disk_entry d = blank_entry();
    d.flags = DISK_APM | DISK_SEC_LOCKED | DISK_LVM;
    d.write_cache = 1;
    std::strcpy(d.model, "old");
    kv::apply_identify(id.span(), d);
    EXPECT_STREQ(d.model, "");
    EXPECT_STREQ(d.serial, "S3Z1NB0K");
    EXPECT_STREQ(d.firmware, "");
    EXPECT_EQ(d.erase_minutes, 60);
    EXPECT_EQ(d.flags, DISK_LVM);
    EXPECT_EQ(d.write_cache, 0);
    EXPECT_EQ(d.rpm, 1);

    // No erase time reported: the entry keeps its value.
    Identify none;
    d.erase_minutes = 77;
    kv::apply_identify(none.span(), d);
    EXPECT_EQ(d.erase_minutes, 77);
}

TEST(IdentifyWords, StringsAreByteSwappedAndFillTheirFields) {
    Identify id;
    // Bytes in buffer order: the word's low byte comes first, so "AB" is stored as 'B', 'A'.
    id.bytes[54] = 'B';
    id.bytes[55] = 'A';
    EXPECT_EQ(kv::ata_string(id.span(), 27, 1), "AB");

    std::string model40 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcd";
    id.text(27, 20, model40).text(10, 10, "SERIAL-OF-20-LETTERS").text(23, 4, " 1.0");
    disk_entry d = blank_entry();
    kv::apply_identify(id.span(), d);
    EXPECT_EQ(std::string(d.model), model40);
    EXPECT_EQ(std::string(d.serial), "SERIAL-OF-20-LETTERS");
    EXPECT_EQ(std::string(d.firmware), "1.0");
    // NUL padding counts as padding.
    Identify nul;
    nul.word(23, 'V' << 8 | '1').word(24, 0).word(25, 0).word(26, 0);
    EXPECT_EQ(kv::ata_string(nul.span(), 23, 4), "V1");
}

// ---------------------------------------------------------------------------------------------------------------
// The rigid disk geometry page

// A MODE SENSE (10) response with `descriptors` bytes of block descriptors and the geometry page.
std::vector<uint8_t> mode_page(int rate, size_t descriptors, uint8_t page_code = 0x04) {
    // The response, then filler up to 64 bytes that is not part of it.
    size_t used = 8 + descriptors + 24;
    std::vector<uint8_t> r(std::max<size_t>(used, 64), 0xee);
    std::fill_n(r.begin(), used, 0);
    size_t len = used - 2;
    r[0] = static_cast<uint8_t>(len >> 8);
    r[1] = static_cast<uint8_t>(len);
    r[7] = static_cast<uint8_t>(descriptors);
    size_t p = 8 + descriptors;
    r[p] = page_code;
    r[p + 1] = 0x16;
    r[p + 20] = static_cast<uint8_t>(rate >> 8);
    r[p + 21] = static_cast<uint8_t>(rate);
    return r;
}

TEST(GeometryPage, RotationRate) {
    EXPECT_EQ(kv::rotation_rate_from_mode_page(mode_page(10000, 8)), 10000);
    EXPECT_EQ(kv::rotation_rate_from_mode_page(mode_page(15000, 0)), 15000); // no block descriptor
    EXPECT_EQ(kv::rotation_rate_from_mode_page(mode_page(1, 8, 0x84)), 1);   // the saveable bit set
    EXPECT_EQ(kv::rotation_rate_from_mode_page(mode_page(7200, 8, 0x08)), std::nullopt);
    auto cut = mode_page(7200, 8);
    cut[1] = 30; // the device sent less than the page
    EXPECT_EQ(kv::rotation_rate_from_mode_page(cut), std::nullopt);
    EXPECT_EQ(kv::rotation_rate_from_mode_page(std::span<const uint8_t>(cut.data(), 6)), std::nullopt);
}

TEST(GeometryPage, SasTypeByRate) {
    const std::pair<int, uint32_t> cases[] = {
        {1, KV_DISK_SAS_SSD},     {0, KV_DISK_SAS_7200},    {7200, KV_DISK_SAS_7200},
        {9999, KV_DISK_SAS_7200}, {10000, KV_DISK_SAS_10K}, {14999, KV_DISK_SAS_10K},
        {15000, KV_DISK_SAS_15K},
    };
    for (auto [rpm, type] : cases)
        EXPECT_EQ(kv::sas_disk_type(rpm), type) << rpm;
}

// ---------------------------------------------------------------------------------------------------------------
// What a disk answers: IDENTIFY for an ATA disk; the block device characteristics page, else the geometry
// page, for a disk without ATA

// The block device characteristics VPD page (0xb1) with a medium rotation rate.
std::vector<uint8_t> characteristics_page(int rate) {
    std::vector<uint8_t> p(64, 0);
    p[1] = 0xb1;
    p[3] = 0x3c;
    p[4] = static_cast<uint8_t>(rate >> 8);
    p[5] = static_cast<uint8_t>(rate);
    return p;
}

// A disk that answers IDENTIFY with `identify` (none: refuses ATA) and the pages it has.
struct AnsweringDisk : kv::DiskCommands {
    std::optional<Identify> identify;
    std::optional<std::vector<uint8_t>> vpd_b1, geometry;
    int ata(const kv::AtaBlock &cdb, std::span<uint8_t> data, std::span<uint8_t>) override {
        if (!identify || cdb[14] != 0xec || data.size() != kv::identify_size)
            return 2;
        std::copy(identify->bytes.begin(), identify->bytes.end(), data.begin());
        return 0;
    }
    bool log_sense(int, std::span<uint8_t>) override { return false; }
    bool inquiry_vpd(int page, std::span<uint8_t> r) override { return page == 0xb1 && answer(vpd_b1, r); }
    bool mode_sense(int page, std::span<uint8_t> r) override { return page == 0x04 && answer(geometry, r); }
    static bool answer(const std::optional<std::vector<uint8_t>> &p, std::span<uint8_t> r) {
        if (!p)
            return false;
        std::fill(r.begin(), r.end(), 0);
        std::copy_n(p->begin(), std::min(p->size(), r.size()), r.begin());
        return true;
    }
};

TEST(IdentityAnswers, RotationRateOfADiskWithoutAta) {
    struct Case {
        const char *what;
        std::optional<int> b1, geometry; // rates on the pages the disk has
        int rpm;
        uint32_t type;
    };
    const Case cases[] = {
        // QEMU's SCSI disk: the given rate in B1, a fixed 5400 in the geometry page.
        {"both pages", 10000, 5400, 10000, KV_DISK_SAS_10K},
        {"solid state in B1", 1, 0, 1, KV_DISK_SAS_SSD},
        {"15K in B1 only", 15000, std::nullopt, 15000, KV_DISK_SAS_15K},
        {"B1 reports no rate", 0, 10000, 10000, KV_DISK_SAS_10K},
        {"B1 rate in the reserved range", 0x0200, 15000, 15000, KV_DISK_SAS_15K},
        {"no B1", std::nullopt, 7200, 7200, KV_DISK_SAS_7200},
        {"geometry page leaves it 0", std::nullopt, 0, 0, KV_DISK_SAS_7200},
    };
    for (const Case &c : cases) {
        AnsweringDisk disk;
        if (c.b1)
            disk.vpd_b1 = characteristics_page(*c.b1);
        if (c.geometry)
            disk.geometry = mode_page(*c.geometry, 8);
        disk_entry d = blank_entry();
        EXPECT_EQ(kv::read_identity(disk, d), 0) << c.what;
        EXPECT_EQ(d.rpm, c.rpm) << c.what;
        EXPECT_EQ(d.type, c.type) << c.what;
    }
    // Another page where B1 was asked for, or one too short to hold the rate: the geometry page decides.
    AnsweringDisk other;
    other.vpd_b1 = characteristics_page(10000);
    (*other.vpd_b1)[1] = 0xb0;
    other.geometry = mode_page(7200, 8);
    disk_entry d = blank_entry();
    EXPECT_EQ(kv::read_identity(other, d), 0);
    EXPECT_EQ(d.rpm, 7200);
    AnsweringDisk cut;
    cut.vpd_b1 = characteristics_page(10000);
    (*cut.vpd_b1)[3] = 1;
    EXPECT_NE(kv::read_identity(cut, d), 0); // no geometry page either: the pass-through's result
    EXPECT_EQ(d.rpm, 7200);
}

TEST(IdentityAnswers, AtaDiskTypeAsTheScanGivesIt) {
    // The type of an ATA disk by its nominal rotation rate, the one the storage scan (and so the pool tiers)
    // gives it.
    const std::pair<int, uint32_t> cases[] = {
        {1, KV_DISK_SATA_SSD},     {0, KV_DISK_SATA_5900},     {5400, KV_DISK_SATA_5900},
        {7200, KV_DISK_SATA_7200}, {10000, KV_DISK_SATA_7200},
    };
    for (auto [rpm, type] : cases) {
        AnsweringDisk disk;
        disk.identify = Identify{};
        disk.identify->text(27, 20, "KAVARI VM DISK 5").word(217, static_cast<uint16_t>(rpm));
        disk.vpd_b1 = characteristics_page(15000); // an ATA disk's own word counts
        disk_entry d = blank_entry();
        EXPECT_EQ(kv::read_identity(disk, d), 0) << rpm;
        EXPECT_STREQ(d.model, "KAVARI VM DISK 5");
        EXPECT_EQ(d.rpm, rpm);
        EXPECT_EQ(d.type, type) << rpm;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The commands as the disk gets them, and what the kernel's reply means

TEST(IdentityCommands, BlocksAsSgRawSendsThem) {
    // The bytes the VM tier's sg_raw sends for the same questions: INQUIRY of page B1 and MODE SENSE (10) of
    // the rigid disk geometry page, 64 bytes each.
    EXPECT_EQ(kv::inquiry_vpd_block(0xb1, 64), (std::array<uint8_t, 6>{0x12, 0x01, 0xb1, 0x00, 0x40, 0x00}));
    EXPECT_EQ(kv::mode_sense10_block(0x04, 64),
              (std::array<uint8_t, 10>{0x5a, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00}));
    // Allocation lengths are big-endian.
    EXPECT_EQ(kv::inquiry_vpd_block(0x80, 0x1234)[3], 0x12);
    EXPECT_EQ(kv::inquiry_vpd_block(0x80, 0x1234)[4], 0x34);
    EXPECT_EQ(kv::mode_sense10_block(0x04, 0x0200)[7], 0x02);
    EXPECT_EQ(kv::mode_sense10_block(0x04, 0x0200)[8], 0x00);
}

TEST(IdentityCommands, RepliesOfTheKernel) {
    const std::vector<uint8_t> fixed_recovered = {0x70, 0, 0x01, 0, 0, 0, 0, 10};
    const std::vector<uint8_t> fixed_illegal = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20};
    const std::vector<uint8_t> descriptor_recovered = {0x72, 0x01, 0, 0};
    const std::vector<uint8_t> descriptor_illegal = {0x72, 0x05, 0x20, 0};
    struct Case {
        const char *what;
        uint8_t status;
        uint16_t host, driver;
        std::vector<uint8_t> sense;
        int expect_status;
        bool succeeded;
    };
    const Case cases[] = {
        {"good", 0, 0, 0, {}, 0, true},
        {"check condition, invalid operation (a SAS disk asked for ATA)", 2, 0, 0x08, fixed_illegal, 2,
         false},
        {"the same in descriptor format", 2, 0, 0x08, descriptor_illegal, 2, false},
        {"recovered error, fixed format", 2, 0, 0x08, fixed_recovered, 2, true},
        {"recovered error, descriptor format", 2, 0, 0x08, descriptor_recovered, 2, true},
        {"check condition without sense data", 2, 0, 0x08, {}, 2, false},
        {"busy", 8, 0, 0, {}, 8, false},
        {"the adapter lost the device", 0, 0x01, 0, {}, -1, false},
        {"the adapter timed out", 0, 0x03, 0, {}, -1, false},
        {"the driver timed out", 0, 0, 0x06, {}, -1, false},
    };
    for (const Case &c : cases) {
        kv::SgReply r{c.status, c.host, c.driver, c.sense};
        EXPECT_EQ(kv::sg_status(r), c.expect_status) << c.what;
        EXPECT_EQ(kv::sg_succeeded(r), c.succeeded) << c.what;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// get_disk_identify on the machine

// A disk on SCSI host `host` (libata port host + 1) as the kernel shows it; `device` names the files of its
// SCSI device directory (inquiry strings, VPD pages).
void add_sata_disk(const std::string &name, int host,
                   const std::vector<std::pair<std::string, std::string>> &device = {},
                   const std::string &bus = "pci0000:00/0000:00:1f.2") {
    std::string h = std::to_string(host);
    std::string dev =
        bus + "/ata" + std::to_string(host + 1) + "/host" + h + "/target" + h + ":0:0/" + h + ":0:0:0";
    std::string block = "/sys/devices/" + dev + "/block/" + name;
    make_dirs(block);
    make_symlink("../..", block + "/device");
    make_symlink("../devices/" + dev + "/block/" + name, "/sys/block/" + name);
    for (const auto &[file, text] : device)
        write_file("/sys/devices/" + dev + "/" + file, text);
}

TEST(DiskIdentify, FailuresLeaveTheIdentity) {
    write_file("/run/.systype", "KVM");
    disk_entry d = blank_entry();
    std::strcpy(d.name, "keep");
    std::strcpy(d.model, "MODEL");
    d.chassis = d.slot = 9;

    // Not placed: nothing written.
    EXPECT_EQ(get_disk_identify("sdb", &d), -1);
    EXPECT_STREQ(d.name, "keep");
    EXPECT_EQ(d.slot, 9);

    // Placed, but no device node: the location and name are written first.
    add_sata_disk("sdb", 3);
    EXPECT_EQ(get_disk_identify("/dev/sdb", &d), -1);
    EXPECT_STREQ(d.name, "sdb");
    EXPECT_EQ(d.chassis, 0);
    EXPECT_EQ(d.slot, 2);
    EXPECT_STREQ(d.model, "MODEL");

    // A node that answers neither IDENTIFY nor MODE SENSE: the pass-through's error, identity untouched.
    write_file("/dev/sdb", "");
    d.rpm = 42;
    EXPECT_NE(get_disk_identify("sdb", &d), 0);
    EXPECT_STREQ(d.model, "MODEL");
    EXPECT_EQ(d.rpm, 42);
    EXPECT_EQ(d.type, 0u);

    EXPECT_EQ(get_disk_identify(nullptr, &d), -1);
    EXPECT_EQ(get_disk_identify("sdb", nullptr), -1);
}

// ---------------------------------------------------------------------------------------------------------------
// Member state in the data arrays

struct Member {
    std::string name, state, slot;
};

void add_array(const std::string &md, const std::string &action, const std::string &completed,
               const std::vector<Member> &members) {
    std::string dir = "/sys/block/" + md + "/md/";
    write_file(dir + "sync_action", action + "\n");
    write_file(dir + "sync_completed", completed + "\n");
    write_file(dir + "level", "raid5\n");
    for (const Member &m : members) {
        write_file(dir + "dev-" + m.name + "/state", m.state + "\n");
        write_file(dir + "dev-" + m.name + "/slot", m.slot + "\n");
    }
}

TEST(RaidStatus, MemberStates) {
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::vector<Member>>> arrays; // idle arrays except "recover"
        std::string action;                                              // of md127
        std::string completed;                                           // of md127
        int expect;
    };
    const Case cases[] = {
        {"in sync", {{"md127", {{"sdc3", "in_sync", "1"}, {"sdb3", "faulty", "0"}}}}, "idle", "none", 1},
        {"faulty", {{"md127", {{"sdc3", "faulty", "1"}}}}, "idle", "none", 3},
        {"faulty with blocked", {{"md127", {{"sdc3", "faulty,blocked", "1"}}}}, "idle", "none", 3},
        {"spare being rebuilt", {{"md127", {{"sdc3", "spare", "2"}}}}, "recover", "100 / 2000", 2},
        {"spare while resyncing", {{"md127", {{"sdc3", "spare", "2"}}}}, "resync", "1024 / 2048", 2},
        {"write-mostly spare being rebuilt",
         {{"md127", {{"sdc3", "write_mostly,spare", "2"}}}},
         "recover",
         "100 / 2000",
         2},
        {"write-mostly member in sync",
         {{"md127", {{"sdc3", "in_sync,write_mostly", "2"}}}},
         "recover",
         "100 / 2000",
         1},
        {"idle spare", {{"md127", {{"sdc3", "spare", "2"}}}}, "idle", "none", 1},
        {"spare not yet in a slot", {{"md127", {{"sdc3", "spare", "none"}}}}, "recover", "100 / 2000", 1},
        {"another disk's partition", {{"md127", {{"sdca3", "faulty", "1"}}}}, "idle", "none", 1},
        {"system arrays are not looked at",
         {{"md0", {{"sdc1", "faulty", "1"}}}, {"md1", {{"sdc2", "faulty", "1"}}}},
         "idle",
         "none",
         1},
        {"rebuilding beats faulty",
         {{"md127", {{"sdc3", "spare", "2"}}}, {"md126", {{"sdc4", "faulty", "0"}}}},
         "recover",
         "5 / 10",
         2},
    };
    for (const Case &c : cases) {
        kvtest::remove_path("/sys/block");
        make_dirs("/sys/block");
        for (const auto &[md, members] : c.arrays) {
            bool rebuilding = md == "md127";
            add_array(md, rebuilding ? c.action : "idle", rebuilding ? c.completed : "none", members);
        }
        EXPECT_EQ(get_disk_raid_status("sdc"), c.expect) << c.what;
    }
    EXPECT_EQ(get_disk_raid_status("sdca"), 1); // its array was not among the last case's
    add_array("md125", "idle", "none", {{"sdca1", "faulty", "0"}});
    EXPECT_EQ(get_disk_raid_status("sdca"), 3);
    EXPECT_EQ(get_disk_raid_status(nullptr), 0);
    kvtest::remove_path("/sys/block");
    EXPECT_EQ(get_disk_raid_status("sdc"), -1);
}

TEST(RaidStatus, ProgressBelongsToItsOwnArray) {
    // A check running on one array says nothing about the idle spare of another, whichever is listed first.
    for (bool busy_first : {true, false}) {
        kvtest::remove_path("/sys/block");
        auto busy = [] { add_array("md126", "check", "500 / 1000", {{"sdd3", "in_sync", "0"}}); };
        if (busy_first)
            busy();
        add_array("md127", "idle", "none", {{"sdc3", "spare", "2"}});
        if (!busy_first)
            busy();
        EXPECT_EQ(get_disk_raid_status("sdc"), 1) << busy_first;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The /dev/disk/internal link names and kvutil disks

std::string kvutil(const std::string &args, int *status = nullptr) {
    std::string out;
    int rc = kvtest::run_shell(std::string(kvtest::kvutil_program) + " " + args + " 2>/dev/null", &out);
    if (status)
        *status = rc;
    return out;
}

TEST(InternalLink, NamesCarryOnlyWhatUdevAndTheReaderTake) {
    write_file("/run/.systype", "KVM");
    struct Case {
        std::string model, rev, serial; // inquiry strings of a disk that answers no IDENTIFY ("" = no file)
        std::string expect;
    };
    const Case cases[] = {
        {"ST4000NM0023    ", "0004", "Z1Z2Z3Z4", "0:1:ST4000NM0023:Z1Z2Z3Z4:0004:0"},
        // Blanks, the field separator, path separators, a tab and non-ASCII bytes.
        {"Brand\tModel:X/Y ", "1.0", "SER 12\\34", "0:1:Brand_Model_X_Y:SER_12_34:1.0:0"},
        {"Caf\xc3\xa9 #+-.=@_", "v", "s", "0:1:Caf___#+-.=@_:s:v:0"},
        // Nothing known: every field is still there for the reader.
        {"", "", "", "0:1:_:_:_:0"},
    };
    for (const Case &c : cases) {
        kvtest::remove_path("/sys/block");
        kvtest::remove_path("/sys/devices");
        std::vector<std::pair<std::string, std::string>> files;
        if (!c.model.empty())
            files.push_back({"model", c.model + "\n"});
        if (!c.rev.empty())
            files.push_back({"rev", c.rev + "\n"});
        if (!c.serial.empty())
            files.push_back(
                {"vpd_pg80", std::string("\0\x80\0", 3) + static_cast<char>(c.serial.size()) + c.serial});
        add_sata_disk("sdb", 2, files);
        int status = -1;
        std::string out = kvutil("internal-link sdb", &status);
        EXPECT_EQ(status, 0) << c.model;
        EXPECT_EQ(out, c.expect + "\n") << c.model;

        // The device manager's reader takes all six fields back.
        int chassis, slot, rpm = -1;
        char model[41], serial[21], firmware[9];
        EXPECT_EQ(std::sscanf(out.c_str(), "%d:%d:%40[^:]:%20[^:]:%8[^:]:%d", &chassis, &slot, model, serial,
                              firmware, &rpm),
                  6)
            << out;
    }
}

TEST(InternalLink, DisksSharingABayGetLinksOfTheirOwn) {
    // Two disks of the same make without serial numbers on one virtio SCSI host: the KVM rule gives both bay
    // 0:3 and their six fields are the same, so each link also carries the disk's kernel name; a disk alone
    // in its bay keeps the six fields.
    write_file("/run/.systype", "KVM");
    auto scsi_disk = [](const std::string &name, int target) {
        std::string dev = "pci0000:00/0000:00:02.0/virtio2/host4/target4:0:" + std::to_string(target) +
                          "/4:0:" + std::to_string(target) + ":0";
        std::string block = "/sys/devices/" + dev + "/block/" + name;
        make_dirs(block);
        make_symlink("../..", block + "/device");
        make_symlink("../devices/" + dev + "/block/" + name, "/sys/block/" + name);
        write_file("/sys/devices/" + dev + "/model", "VMSCSIDISK\n");
        write_file("/sys/devices/" + dev + "/rev", "2.5+\n");
    };
    scsi_disk("sdb", 0);
    add_sata_disk("sda", 1, {{"model", "KAVARI VM DISK 0\n"}});
    EXPECT_EQ(kvutil("internal-link sdb"), "0:3:VMSCSIDISK:_:2.5+:0\n");
    scsi_disk("sdc", 1);
    const std::pair<const char *, const char *> cases[] = {
        {"sdb", "0:3:VMSCSIDISK:_:2.5+:0:sdb\n"},
        {"/dev/sdc", "0:3:VMSCSIDISK:_:2.5+:0:sdc\n"},
        {"sda", "0:0:KAVARI_VM_DISK_0:_:_:0\n"},
    };
    for (auto [dev, link] : cases) {
        int status = -1;
        EXPECT_EQ(kvutil(std::string("internal-link ") + dev, &status), link);
        EXPECT_EQ(status, 0) << dev;
    }
    // kvutil disks lists both, in the order of their names within the bay.
    std::string json = kvutil("disks --json");
    size_t b = json.find("\"name\":\"sdb\",\"chassis\":0,\"slot\":3,");
    size_t c = json.find("\"name\":\"sdc\",\"chassis\":0,\"slot\":3,");
    EXPECT_NE(b, std::string::npos) << json;
    EXPECT_NE(c, std::string::npos) << json;
    EXPECT_LT(b, c) << json;
    EXPECT_NE(json.find("\"link\":\"0:3:VMSCSIDISK:_:2.5+:0:sdc\""), std::string::npos) << json;
}

TEST(InternalLink, StartsWithTheCLibraryAlone) {
    // The device manager starts kvutil for every disk at boot: naming a disk's link, SCSI identity included,
    // loads no shared library besides the C library (no SCSI or probing library, no maths library).
    write_file("/run/.systype", "KVM");
    add_sata_disk("sdb", 2, {{"model", "KAVARI VM DISK 1\n"}});
    write_file("/dev/sdb", ""); // a node that the identity read opens and asks, and that answers nothing
    std::string trace;
    int rc = kvtest::run_shell("LD_DEBUG=files " + std::string(kvtest::kvutil_program) +
                                   " internal-link sdb 2>&1 >/dev/null",
                               &trace);
    EXPECT_EQ(rc, 0) << trace;
    // The loader names every object it loads as "file=NAME [NAMESPACE];", needed or opened later.
    std::set<std::string> loaded;
    for (size_t at = trace.find("file="); at != std::string::npos; at = trace.find("file=", at + 1)) {
        size_t end = trace.find_first_of(" \n", at);
        loaded.insert(trace.substr(at + 5, end - at - 5));
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer build's kvutil carries the sanitizer runtimes and, without them linked in, the shared C++
    // run-time with the maths library it needs: only what the program itself could have left out counts
    // there.
    std::erase_if(loaded, [](const std::string &name) {
        for (const char *runtime : {"libasan.", "libubsan.", "libtsan.", "libstdc++.", "libm.", "libgcc_s."})
            if (name.starts_with(runtime))
                return true;
        return false;
    });
#endif
#if defined(__arm__) && !defined(__aarch64__)
    // 32-bit ARM has no rounding instruction: the C++ run-time linked into kvutil calls floor() from the
    // maths library there, whatever kvutil's own code does.
    loaded.erase("libm.so.6");
#endif
    EXPECT_EQ(loaded, std::set<std::string>{"libc.so.6"}) << trace;
}

TEST(InternalLink, DisksWithoutBayGetNoLink) {
    write_file("/run/.systype", "T18");
    add_sata_disk("sdc", 7); // T18 has no bay on host 7
    make_dirs("/sys/devices/pci0000:00/0000:00:1d.0/usb2/2-1/2-1:1.0/host9/target9:0:0/9:0:0:0/block/sdd");
    make_symlink("../devices/pci0000:00/0000:00:1d.0/usb2/2-1/2-1:1.0/host9/target9:0:0/9:0:0:0/block/sdd",
                 "/sys/block/sdd");
    for (const char *dev : {"sdc", "sdd", "sdz"}) {
        int status = -1;
        EXPECT_EQ(kvutil(std::string("internal-link ") + dev, &status), "") << dev;
        EXPECT_EQ(status, 1) << dev;
    }
    int status = -1;
    kvutil("internal-link", &status);
    EXPECT_EQ(status, 2);
}

TEST(KvutilDisks, ListsTheBaysInOrderWithTheirHealth) {
    write_file("/run/.systype", "T20");
    add_sata_disk("sda", 3, {{"model", "Disk \"A\"\n"}, {"rev", "R1\n"}});   // bay 0
    add_sata_disk("sdb", 0, {{"model", "Disk B\n"}});                        // bay 3
    add_sata_disk("sdc", 1, {}, "pci0000:00/0000:00:1d.0/usb2/2-1/2-1:1.0"); // a USB stick
    // SMART values of sda from the override file; sdb cannot be asked.
    write_file("/.smart_sda", "5,12\n194,41\n");
    write_file("/sys/block/sda/size", "12582912\n");
    std::string json = kvutil("disks --json");
    EXPECT_EQ(
        json,
        "[{\"name\":\"sda\",\"chassis\":0,\"slot\":0,\"model\":\"Disk \\\"A\\\"\",\"serial\":null,"
        "\"firmware\":\"R1\",\"type\":null,\"rpm\":null,\"solid_state\":null,\"size_bytes\":6442450944,"
        "\"identified\":false,\"write_cache\":null,\"apm\":null,\"security_locked\":null,\"erase_minutes\":"
        "null,"
        "\"link\":\"0:0:Disk__A_:_:R1:0\",\"standby\":false,\"smart\":{\"reallocated\":12,"
        "\"reallocation_events\":null,\"spin_retries\":null,\"end_to_end_errors\":null,\"command_timeouts\":"
        "null,"
        "\"pending\":null,\"offline_uncorrectable\":null,\"temperature\":41,\"start_stop\":null,"
        "\"power_on_hours\":null,\"power_cycles\":null,\"load_cycles\":null,\"selftest_state\":null,"
        "\"short_test_minutes\":null,\"extended_test_minutes\":null},\"ata_errors\":0},"
        "{\"name\":\"sdb\",\"chassis\":0,\"slot\":3,\"model\":\"Disk B\",\"serial\":null,\"firmware\":null,"
        "\"type\":null,\"rpm\":null,\"solid_state\":null,\"size_bytes\":null,\"identified\":false,"
        "\"write_cache\":null,\"apm\":null,\"security_locked\":null,\"erase_minutes\":null,"
        "\"link\":\"0:3:Disk_B:_:_:0\",\"standby\":false,\"smart\":null,\"ata_errors\":null}]\n");
    std::string text = kvutil("disks");
    EXPECT_NE(text.find("\n0:0 sda    Disk \"A\" "), std::string::npos) << text;
    EXPECT_NE(text.find(" 6.0 GiB "), std::string::npos) << text;
    EXPECT_NE(
        text.find(" 41 C realloc 12, pending -, uncorrectable -, hours -, self-test unknown, ata errors 0\n"),
        std::string::npos)
        << text;
    EXPECT_NE(kvutil("disks --bytes").find(" 6442450944 "), std::string::npos);
    EXPECT_EQ(kvutil("disks -o device,TEMP"), "DEVICE TEMP\nsda    41 C\nsdb    -\n");
    EXPECT_EQ(kvutil("disks -o +link").substr(0, 4), "BAY ");
    EXPECT_LT(text.find("sda"), text.find("sdb")) << text;
    EXPECT_EQ(text.find("sdc"), std::string::npos) << text;

    kvtest::remove_path("/sys/block");
    EXPECT_EQ(kvutil("disks --json"), "[]\n");
}

} // namespace
