// SPDX-License-Identifier: LGPL-2.1-or-later
// What identifies this machine: type, vendor, model, serial number, revisions, host name, firmware version
// and a 16-byte UUID, gathered from the boot loader, DMI, /etc and the kernel.  Also the SNMP object
// identifier and the RAM size.
#include "common/files.hpp"
#include "common/strings.hpp"
#include "kavari.h"
#include "system/systype.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace kv {

namespace {

// Serial number reported when the hardware has none.
constexpr const char placeholder_serial[] = "N0NE000200000";
// For the virtual machine types this vendor replaces whatever the boot loader text gave.
constexpr const char vm_vendor[] = "QUENTRA";
constexpr const char vm_model_number[] = "Simulation";

// The DMI product UUID, byte by byte in the order written.
// clang-format off
constexpr const char uuid_format[] = "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx";
// clang-format on

// The SNMP model numbers of the types that have one.
struct ObjectIdNumber {
    unsigned type;
    int number;
};
// Types without a row get 0 from sys_object_number, so 0 can't serve as a number here. The number
// becomes the last part of the SNMP identifier: type 19 ends in ".16.1".
constexpr ObjectIdNumber object_id_numbers[] = {{19, 1}, {20, 2}, {15, 3}, {16, 4}, {17, 5},
                                                {18, 6}, {29, 7}, {6, 8},  {27, 9}, {28, 10}};

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// 16 bytes from 32 hex digits, the dashes at the given positions of the text skipped.
std::optional<std::array<uint8_t, 16>> parse_hex16(std::string_view text, std::string_view dashes) noexcept {
    // The exact length keeps text[i + 1] in range and the output at 16 bytes, provided that each
    // dash position falls between two whole digit pairs. A UUID with four dashes must have 36
    // characters.
    if (text.size() != 32 + dashes.size())
        return std::nullopt;
    std::array<uint8_t, 16> bytes{};
    size_t byte = 0;
    for (size_t i = 0; i < text.size();) {
        // Positions are stored as characters, so the index is cast to be looked up among them; an
        // empty list skips nothing.
        if (dashes.find(static_cast<char>(i)) != std::string_view::npos) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        bytes[byte++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return bytes;
}

void copy_field(char *field, size_t size, std::string_view text) {
    size_t n = std::min(text.size(), size - 1);
    if (n > 0) // an empty text may have no storage at all
        memcpy(field, text.data(), n);
    field[n] = '\0';
}

template <size_t N>
void copy_field(char (&field)[N], std::string_view text) {
    copy_field(field, N, text);
}

// A DMI text attribute into an empty field.
template <size_t N>
void dmi_fallback(char (&field)[N], const char *path) {
    if (field[0] != '\0')
        return;
    if (auto text = read_line(path))
        copy_field(field, *text);
}

// A DMI number into a field that is still 0; a missing attribute gives filetoll's -EINVAL.
void dmi_fallback(int32_t &field, const char *path) {
    if (field == 0)
        field = static_cast<int32_t>(filetoll(path));
}

// The DMI UUID is tried first; the machine id replaces it only when it is unreadable, malformed or
// a known placeholder. If the machine id fails too, the field keeps what it had: zeros or the
// placeholder.
void read_uuid(sys_info &info) {
    std::optional<std::array<uint8_t, 16>> uuid;
    if (auto line = read_line("/sys/class/dmi/id/product_uuid"))
        uuid = parse_uuid(*line);
    if (uuid)
        memcpy(info.uuid, uuid->data(), 16);
    if (!uuid || uuid_is_placeholder(info.uuid)) {
        if (auto line = read_line("/etc/machine-id"))
            if (auto id = parse_machine_id(*line))
                memcpy(info.uuid, id->data(), 16);
    }
}

// The order of the steps sets the precedence: boot loader values come first, the virtual machine
// types then override them, and DMI fills only what is still empty or 0. The record is cleared
// first because the parsers leave fields they find no value for untouched.
void fill_sys_info(sys_info &info) {
    info = sys_info{};
    info.type = get_systype();
    const sys_type &row = sys_type_by_id(info.type);
    info.known = row.known;
    info.code = row.code;
    info.bays = row.bays;
    info.type_class = row.type_class;
    info.flags = row.flags;

    char host[256] = "";
    if (gethostname(host, sizeof host) == 0) {
        // gethostname need not terminate a name that it had to cut.
        host[sizeof host - 1] = '\0';
        copy_field(info.hostname, host);
    }

    if (auto boot = read_text(boot_info_path, 1 << 16)) {
        parse_boot_identity(*boot, info);
        // The boot parser keeps at most 15 characters of the serial, exactly the length of this
        // prefix. Without boot loader text the serial stays empty here, so DMI can still supply
        // it.
        if (info.serial[0] == '\0' || strncmp(info.serial, "To be filled by", 15) == 0) {
            std::optional<std::string> fake = read_line("/.fake_serial");
            copy_field(info.serial, fake ? *fake : placeholder_serial);
        }
    }

    switch (info.type) {
    case systype_virtualbox:
        copy_field(info.vendor, vm_vendor);
        copy_field(info.model, "VirtualBox");
        // Unlike the other two virtual types, this one keeps a serial that the boot loader text
        // supplied.
        if (info.serial[0] == '\0')
            copy_field(info.serial, placeholder_serial);
        copy_field(info.model_number, vm_model_number);
        break;
    case systype_vmware:
    case systype_kvm:
        copy_field(info.vendor, vm_vendor);
        copy_field(info.model, info.type == systype_kvm ? "KVM" : "VMWare");
        copy_field(info.serial, placeholder_serial);
        copy_field(info.model_number, vm_model_number);
        break;
    default:
        break;
    }

    if (auto os = read_text("/etc/os_version", 4096))
        parse_os_version(*os, info);

    read_uuid(info);

    dmi_fallback(info.vendor, "/sys/class/dmi/id/sys_vendor");
    dmi_fallback(info.model, "/sys/class/dmi/id/product_name");
    dmi_fallback(info.serial, "/sys/class/dmi/id/product_serial");
    dmi_fallback(info.board_rev, "/sys/class/dmi/id/board_version");
    dmi_fallback(info.system_rev, "/sys/class/dmi/id/chassis_version");

    // This comes last because the model may have just come from DMI. The virtual machine models
    // contain no blank, so their model number survives.
    split_model_number(info);
}

} // namespace

std::optional<std::array<uint8_t, 16>> parse_uuid(std::string_view text) noexcept {
    // The shape is checked first: sscanf alone would also take blanks, signs or "0x" inside the groups.
    if (!parse_hex16(text, std::string_view("\x08\x0d\x12\x17", 4)))
        return std::nullopt;
    // Room for the 36 characters already checked plus the terminator that sscanf needs.
    char line[37];
    copy_field(line, text);
    std::array<uint8_t, 16> u{};
    if (sscanf(line, uuid_format, &u[0], &u[1], &u[2], &u[3], &u[4], &u[5], &u[6], &u[7], &u[8], &u[9],
               &u[10], &u[11], &u[12], &u[13], &u[14], &u[15]) != 16)
        return std::nullopt;
    return u;
}

std::optional<std::array<uint8_t, 16>> parse_machine_id(std::string_view text) noexcept {
    return parse_hex16(text, {});
}

// Fields whose key is absent or has no value keep their contents; when a key is repeated, the last
// line with a value wins.
void parse_boot_identity(std::string_view text, sys_info &info) noexcept {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        // A line as a 256-byte line buffer holds it.
        char line[256];
        copy_field(line, text.substr(0, std::min(nl, text.size())));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

        int number = 0;
        // The scan widths leave room for the terminator and must stay below the field sizes.
        if (sscanf(line, "vendor: %15[^\n]", info.vendor) == 1 ||
            sscanf(line, "model: %31[^\n]", info.model) == 1 ||
            sscanf(line, "serial: %15[^\n]", info.serial) == 1)
            continue;
        if (sscanf(line, "board_rev: %d", &number) == 1)
            info.board_rev = number;
        else if (sscanf(line, "system_rev: %d", &number) == 1)
            info.system_rev = number;
    }
}

// For example, "abc!!version=1.2,time=99," gives name "abc", version "1.2" and time "99". Scanning
// stops at the first mismatch, so a name longer than 15 characters leaves version and time
// untouched.
void parse_os_version(std::string_view text, sys_info &info) noexcept {
    char buf[4096];
    copy_field(buf, text);
    sscanf(buf, "%15[^!]!!version=%31[^,],time=%15[^,],", info.fw_name, info.fw_version, info.fw_time);
}

// Splits at the first blank: "Kavari N6100" becomes model "Kavari" and model number "N6100".
// Without a blank both fields stay as they are.
void split_model_number(sys_info &info) noexcept {
    char *blank = strchr(info.model, ' ');
    if (info.model[0] == '\0' || !blank)
        return;
    copy_field(info.model_number, blank + 1);
    *blank = '\0';
}

int sys_object_number(unsigned type) noexcept {
    for (const ObjectIdNumber &n : object_id_numbers)
        if (n.type == type)
            return n.number;
    return 0;
}

std::string format_uuid(const uint8_t uuid[16]) {
    char text[37];
    if (!format_to(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                   uuid[0], uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9],
                   uuid[10], uuid[11], uuid[12], uuid[13], uuid[14], uuid[15]))
        return {};
    return text;
}

} // namespace kv

extern "C" {

// Fails only for a null pointer. Running out of memory still returns 0, and the exception is
// caught here so that it can't reach C callers.
int get_sys_info(struct sys_info *info) {
    if (!info) {
        errno = EINVAL;
        return -1;
    }
    try {
        kv::fill_sys_info(*info);
    } catch (const std::bad_alloc &) {
        // Whatever was filled stays; the record is still consistent.
    }
    return 0;
}

int getSysObjectID(char *buf, size_t size) {
    if (!buf || size == 0)
        return -1;
    int number = kv::sys_object_number(get_systype());
    int n = number ? snprintf(buf, size, ".1.3.6.1.4.1.41717.100.16.%d", number)
                   : snprintf(buf, size, ".1.3.6.1.4.1.41717.100.16");
    // A result that was cut counts as failure. The longest identifier, with number 10, needs 29
    // bytes including the terminator.
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : 0;
}

int64_t get_sys_ram_total_mb(void) {
    struct sysinfo si;
    if (sysinfo(&si) != 0)
        return -1;
    // totalram counts units of mem_unit bytes, so it is widened before multiplying to avoid
    // overflow where long has 32 bits. For example, 4194304 units of 4096 bytes give 16384.
    return static_cast<int64_t>((static_cast<uint64_t>(si.totalram) * si.mem_unit) >> 20);
}

// Either the first four or the last six bytes are enough for a match, so any UUID ending in
// 446655440000 counts. An all-zero UUID does not match, and null gives 0.
int uuid_is_placeholder(const uint8_t uuid[16]) {
    static constexpr uint8_t head[4] = {0x00, 0x02, 0x00, 0x03};
    static constexpr uint8_t tail[6] = {0x44, 0x66, 0x55, 0x44, 0x00, 0x00};
    if (!uuid)
        return 0;
    return memcmp(uuid, head, sizeof head) == 0 || memcmp(uuid + 10, tail, sizeof tail) == 0 ? 1 : 0;
}

} // extern "C"
