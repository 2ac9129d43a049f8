// SPDX-License-Identifier: LGPL-2.1-or-later
// The machine's identity record (boot loader, DMI, firmware file, UUID sources, virtual machines), the SNMP
// object identifier, the RAM size and the placeholder UUIDs.
#include "emulation.hpp"
#include "kavari.h"
#include "sandbox.hpp"
#include "system/systype.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

using kvtest::write_file;

namespace {

// Writes the files a machine's identity is read from, calls the library and compares the result
// field by field. The inputs are the boot loader's file, the DMI attributes, the type in
// /run/.systype, the firmware and UUID files and the host name; a missing file is an input too and
// selects the next source. info_now fetches the record for nearly all of the identity tests.
// Tables run several cases on one filesystem, so where a leftover file could decide a later case,
// the loop removes it first.
constexpr const char boot_info[] = "/proc/sys/dev/boot/info";
constexpr const char dmi[] = "/sys/class/dmi/id/";

// Filling the record with 0x5a makes a field that the call leaves untouched come back as garbage,
// not as a zero or empty text a test might accept. The return code is checked with EXPECT because
// ASSERT works only in functions that return void.
sys_info info_now() {
    sys_info info;
    memset(&info, 0x5a, sizeof info); // the record is cleared first
    EXPECT_EQ(get_sys_info(&info), 0);
    return info;
}

std::string uuid_of(const sys_info &info) {
    return kv::format_uuid(info.uuid);
}

// Adds the newline that sysfs attributes end with. The expected values have none, so the code
// under test has to strip it.
void write_dmi(const char *attr, const std::string &text) {
    write_file(std::string(dmi) + attr, text + "\n");
}

TEST(SysInfo, FromBootLoaderAndFirmwareFile) {
    ASSERT_EQ(sethostname("nas-one", 7), 0);
    write_file("/run/.systype", "T20");
    // The model line is split at its space into model and model number, Kavari and H4L.
    write_file(boot_info, "sku:T20\n"
                          "vendor: Kavari\n"
                          "model: Kavari H4L\n"
                          "serial: KV4L00012345\n"
                          "board_rev: 2\n"
                          "system_rev: 1\n");
    write_file("/etc/os_version", "KavariOS!!version=5.2.1,time=20240611,build=77\n");
    write_file(std::string(dmi) + "product_uuid", "1B4E28BA-2FA1-11D2-883F-0016D3CCA427\n");
    // Vendor and serial differ from the boot loader's on purpose: the checks below show that the
    // boot loader's values win over DMI.
    write_dmi("sys_vendor", "Other Vendor");
    write_dmi("product_serial", "DMI-SERIAL");

    sys_info info = info_now();
    EXPECT_EQ(info.type, 20u);
    EXPECT_EQ(info.known, 1);
    EXPECT_STREQ(info.code, "T20");
    EXPECT_EQ(info.bays, 4);
    EXPECT_EQ(info.type_class, 0);
    EXPECT_EQ(info.flags, 0x1042u);
    EXPECT_STREQ(info.vendor, "Kavari");
    EXPECT_STREQ(info.model, "Kavari");
    EXPECT_STREQ(info.model_number, "H4L");
    EXPECT_STREQ(info.serial, "KV4L00012345");
    EXPECT_EQ(info.board_rev, 2);
    EXPECT_EQ(info.system_rev, 1);
    EXPECT_STREQ(info.hostname, "nas-one");
    // From KavariOS!!version=5.2.1,time=20240611 the name is the part before the exclamation
    // marks, and each value ends at its comma.
    EXPECT_STREQ(info.fw_name, "KavariOS");
    EXPECT_STREQ(info.fw_version, "5.2.1");
    EXPECT_STREQ(info.fw_time, "20240611");
    // The file holds the UUID in capitals, while the formatted text is in small letters.
    EXPECT_EQ(uuid_of(info), "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
}

// Texts longer than their fields are cut to fit, NUL-terminated.
TEST(SysInfo, LongValuesAreCut) {
    write_file(boot_info, "vendor: ABCDEFGHIJKLMNOPQRSTUVWXYZ\n"
                          "model: Model-Name-That-Is-Far-Too-Long-For-Its-Field X\n"
                          "serial: 0123456789012345678901\n");
    // Linux allows at most 64 characters in a host name, one more than the 63 the record keeps
    // beside its NUL.
    std::string host(64, 'h');
    ASSERT_EQ(sethostname(host.c_str(), host.size()), 0);
    write_file("/etc/os_version", "NameLongerThanFifteen!!version=1,time=2,\n");

    sys_info info = info_now();
    EXPECT_STREQ(info.vendor, "ABCDEFGHIJKLMNO");
    // The cut at 31 characters falls before the space, so the X behind it is lost and the model
    // number stays empty.
    EXPECT_STREQ(info.model, "Model-Name-That-Is-Far-Too-Long");
    EXPECT_STREQ(info.model_number, "");
    EXPECT_STREQ(info.serial, "012345678901234");
    EXPECT_EQ(std::string(info.hostname), host.substr(0, 63));
    EXPECT_STREQ(info.fw_name, "NameLongerThanF");
    EXPECT_STREQ(info.fw_version, ""); // the rest no longer fits the pattern
}

TEST(SysInfo, SerialPlaceholders) {
    struct Case {
        const char *name;
        // An absent value means that the file does not exist in that case, which differs from a
        // file without a serial line.
        std::optional<std::string> boot_info, fake_serial, dmi_serial;
        const char *serial;
    } cases[] = {
        {"OemTextWithoutFake", "serial: To be filled by O.E.M.\n", std::nullopt, std::nullopt,
         "N0NE000200000"},
        {"OemTextWithFake", "serial: To be filled by O.E.M.\n", "FAKE42\nsecond\n", std::nullopt, "FAKE42"},
        {"EmptyBootSerial", "vendor: X\n", std::nullopt, "DMI1", "N0NE000200000"},
        // Without the boot loader's file the DMI serial is kept as it is.
        {"NoBootInfoKeepsDmi", std::nullopt, "FAKE42", "To be filled by O.E.M.", "To be filled by"},
        {"RealSerial", "serial: ABC123\n", "FAKE42", "DMI1", "ABC123"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the fake serial of the second case would still exist in the third, which
        // expects the built-in one.
        kvtest::remove_path(boot_info);
        kvtest::remove_path("/.fake_serial");
        kvtest::remove_path(std::string(dmi) + "product_serial");
        if (c.boot_info)
            write_file(boot_info, *c.boot_info);
        if (c.fake_serial)
            write_file("/.fake_serial", *c.fake_serial);
        if (c.dmi_serial)
            write_dmi("product_serial", *c.dmi_serial);
        // The OEM text gives way to the first line of /.fake_serial, or to N0NE000200000 if that
        // file is absent. A boot loader's file without a serial does not fall back to DMI1. With
        // no such file the DMI text stays, cut to 15 characters: To be filled by.
        EXPECT_STREQ(info_now().serial, c.serial);
    }
}

// An x86 machine without the boot loader's file: DMI fills what is empty; a missing revision file gives -22.
TEST(SysInfo, DmiFallbacks) {
    write_dmi("sys_vendor", "Acme Computers");
    write_dmi("product_name", "Brand 4200");
    write_dmi("product_serial", "SN-77");
    write_dmi("chassis_version", "3");
    sys_info info = info_now();
    // No /run/.systype was written, which gives type 0 and the code UNKNOWN.
    EXPECT_EQ(info.type, 0u);
    EXPECT_STREQ(info.code, "UNKNOWN");
    EXPECT_EQ(info.bays, 12);
    EXPECT_EQ(info.flags, 0x0080u);
    EXPECT_STREQ(info.vendor, "Acme Computers");
    EXPECT_STREQ(info.model, "Brand");
    // The DMI product name is split at its space just like the boot loader's model: Brand 4200
    // gives Brand and 4200.
    EXPECT_STREQ(info.model_number, "4200");
    EXPECT_STREQ(info.serial, "SN-77");
    EXPECT_EQ(info.board_rev, -22);
    // Taken from the DMI chassis_version written above.
    EXPECT_EQ(info.system_rev, 3);
    EXPECT_STREQ(info.fw_version, "");
}

TEST(SysInfo, VirtualMachines) {
    struct Case {
        const char *code;
        const char *model;
        std::optional<std::string> dmi_serial;
        const char *serial;
    } cases[] = {
        {"VIRTBOX", "VirtualBox", std::nullopt, "N0NE000200000"},
        {"VMWARE", "VMWare", "VMware-56 4d", "N0NE000200000"},
        {"KVM", "KVM", std::nullopt, "N0NE000200000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        // Each round rewrites the type within one process, so a type remembered from the first
        // call would fail the second case.
        write_file("/run/.systype", c.code);
        write_dmi("sys_vendor", "innotek GmbH");
        write_dmi("product_name", "Some Product");
        if (c.dmi_serial)
            write_dmi("product_serial", *c.dmi_serial);
        sys_info info = info_now();
        // On these types fixed names replace the DMI vendor and product. The DMI serial of the
        // VMWARE case is replaced as well.
        EXPECT_STREQ(info.vendor, "QUENTRA");
        EXPECT_STREQ(info.model, c.model);
        EXPECT_STREQ(info.model_number, "Simulation");
        EXPECT_STREQ(info.serial, c.serial);
    }
}

// A VirtualBox machine keeps a serial the boot loader reported.
TEST(SysInfo, VirtualBoxKeepsBootSerial) {
    write_file("/run/.systype", "VIRTBOX");
    write_file(boot_info, "serial: VB-1234\n");
    EXPECT_STREQ(info_now().serial, "VB-1234");
}

TEST(SysInfo, UuidSources) {
    // 32 hex digits without dashes and in mixed case; the expected UUID has the same digits in
    // small letters, grouped 8-4-4-4-12.
    const std::string machine_id = "0123456789abcdef0123456789ABCDEF";
    // The product UUID comes first, and the machine ID steps in when it is missing, malformed or a
    // placeholder. A placeholder is still kept if there is no machine ID to replace it. A machine
    // ID of 31 digits is refused, which leaves the UUID all zero.
    struct Case {
        const char *name;
        std::optional<std::string> product_uuid, machine_id;
        std::string uuid;
    } cases[] = {
        {"ProductUuid", "03000200-0400-0500-0006-000700080009", machine_id,
         "03000200-0400-0500-0006-000700080009"},
        {"PlaceholderHead", "00020003-0004-0005-0006-000700080009", machine_id,
         "01234567-89ab-cdef-0123-456789abcdef"},
        {"PlaceholderTail", "11223344-5566-7788-99aa-446655440000", machine_id,
         "01234567-89ab-cdef-0123-456789abcdef"},
        {"MissingProductUuid", std::nullopt, machine_id, "01234567-89ab-cdef-0123-456789abcdef"},
        {"MalformedProductUuid", "03000200-0400-0500-0006-00070008000g", machine_id,
         "01234567-89ab-cdef-0123-456789abcdef"},
        {"PlaceholderWithoutMachineId", "00020003-0004-0005-0006-000700080009", std::nullopt,
         "00020003-0004-0005-0006-000700080009"},
        {"MalformedMachineId", std::nullopt, "0123456789abcdef0123456789abcde",
         "00000000-0000-0000-0000-000000000000"},
        {"NoSource", std::nullopt, std::nullopt, "00000000-0000-0000-0000-000000000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both sources go first, since a machine ID left from an earlier case would fill in where
        // none is expected.
        kvtest::remove_path(std::string(dmi) + "product_uuid");
        kvtest::remove_path("/etc/machine-id");
        if (c.product_uuid)
            write_dmi("product_uuid", *c.product_uuid);
        if (c.machine_id)
            write_file("/etc/machine-id", *c.machine_id + "\n");
        EXPECT_EQ(uuid_of(info_now()), c.uuid);
    }
}

TEST(SysInfo, NullRecord) {
    EXPECT_EQ(get_sys_info(nullptr), -1);
}

TEST(UuidPlaceholder, Patterns) {
    using U = std::array<uint8_t, 16>;
    // Either pattern is enough: 00 02 00 03 in the first four bytes or 44 66 55 44 00 00 in the
    // last six. The third case misses both by its final byte, and the fourth has the tail pattern
    // one byte too early.
    struct Case {
        U uuid;
        int placeholder;
    } cases[] = {
        {{0x00, 0x02, 0x00, 0x03, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, 1},
        {{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0x44, 0x66, 0x55, 0x44, 0x00, 0x00}, 1},
        {{0x00, 0x02, 0x00, 0x04, 9, 9, 9, 9, 9, 9, 0x44, 0x66, 0x55, 0x44, 0x00, 0x01}, 0},
        {{9, 9, 9, 9, 9, 9, 9, 9, 9, 0x44, 0x66, 0x55, 0x44, 0x00, 0x00, 9}, 0},
        {{}, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(uuid_is_placeholder(c.uuid.data()), c.placeholder) << kv::format_uuid(c.uuid.data());
    // A null pointer is answered with 0, not a placeholder, and is not read.
    EXPECT_EQ(uuid_is_placeholder(nullptr), 0);
}

TEST(SysObjectId, ByType) {
    // The last number does not follow from the type's number: T19 gives 1 and T15 gives 3. T30 and
    // KVM have no number of their own and get the bare prefix.
    struct Case {
        const char *code;
        const char *id;
    } cases[] = {
        {"T19", ".1.3.6.1.4.1.41717.100.16.1"}, {"T20", ".1.3.6.1.4.1.41717.100.16.2"},
        {"T15", ".1.3.6.1.4.1.41717.100.16.3"}, {"T16", ".1.3.6.1.4.1.41717.100.16.4"},
        {"T17", ".1.3.6.1.4.1.41717.100.16.5"}, {"T18", ".1.3.6.1.4.1.41717.100.16.6"},
        {"T29", ".1.3.6.1.4.1.41717.100.16.7"}, {"T06", ".1.3.6.1.4.1.41717.100.16.8"},
        {"T27", ".1.3.6.1.4.1.41717.100.16.9"}, {"T28", ".1.3.6.1.4.1.41717.100.16.10"},
        {"T30", ".1.3.6.1.4.1.41717.100.16"},   {"KVM", ".1.3.6.1.4.1.41717.100.16"},
    };
    for (const Case &c : cases) {
        write_file("/run/.systype", c.code);
        char buf[64];
        ASSERT_EQ(getSysObjectID(buf, sizeof buf), 0) << c.code;
        EXPECT_STREQ(buf, c.id) << c.code;
    }
}

TEST(SysObjectId, BufferTooSmallOrMissing) {
    // T28 has one of the longest identifiers, as its last number has two digits.
    write_file("/run/.systype", "T28");
    char buf[64];
    EXPECT_EQ(getSysObjectID(nullptr, 64), -1);
    EXPECT_EQ(getSysObjectID(buf, 0), -1);
    // A buffer of exactly the text's length has no room for the NUL and is refused; one byte more
    // is enough.
    EXPECT_EQ(getSysObjectID(buf, strlen(".1.3.6.1.4.1.41717.100.16.10")), -1);
    EXPECT_EQ(getSysObjectID(buf, strlen(".1.3.6.1.4.1.41717.100.16.10") + 1), 0);
}

// The kernel's RAM size, the same number /proc/meminfo gives in KiB.
TEST(RamTotal, MatchesMeminfo) {
    KVTEST_SKIP_IF_UNTRANSLATED(sysinfo_ram);
    std::ifstream meminfo("/run/kvtest/proc/meminfo");
    std::string key;
    long long kib = -1;
    while (meminfo >> key)
        if (key == "MemTotal:" && meminfo >> kib)
            break;
    ASSERT_GT(kib, 0);
    EXPECT_EQ(get_sys_ram_total_mb(), kib >> 10);
}

} // namespace
