// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil sysinfo [--json]: everything that identifies this machine (type, vendor, model, serial number,
// revisions, host name, firmware, UUID), with its SNMP object identifier, RAM size and boot mode.
#include "commands.hpp"
#include "kavari.h"
#include "text.hpp"
#include "vocabulary.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace kvutil {
namespace {

std::string uuid_text(const uint8_t u[16]) {
    return formatted("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2],
                     u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}

// The options are described by hand here; parse_args prints the text unchanged for --help or -h.
constexpr char help[] =
    "Usage: kvutil sysinfo [--json]\n\n"
    "Shows what identifies this machine: system type, vendor, model and model number, serial\n"
    "number, board and system revision, bays, host name, firmware, machine UUID, SNMP object\n"
    "identifier, total RAM and whether the system booted read-only.\n";

} // namespace

int run_sysinfo(int argc, char **argv) {
    bool json = false;
    if (std::optional<int> done = parse_args(argc, argv, {{"--json", &json}}, help))
        return *done;

    struct sys_info info;
    get_sys_info(&info);
    char oid[64] = "";
    getSysObjectID(oid, sizeof oid);
    int64_t ram = get_sys_ram_total_mb();
    int ro = is_boot_ro();
    std::string_view code = info.code ? info.code : "";
    std::string uuid = uuid_text(info.uuid);

    // The revisions come from the boot loader or DMI; a negative value is a reading that failed.
    auto revision = [](int32_t rev) { return rev < 0 ? Json(nullptr) : Json(rev); };
    auto revision_text = [](int32_t rev) { return rev < 0 ? std::string("unknown") : std::to_string(rev); };
    if (json) {
        Json j;
        j["type"] = info.type;
        j["code"] = text_or_null(code);
        j["known"] = bool(info.known);
        j["vendor"] = text_or_null(field(info.vendor));
        j["model"] = text_or_null(field(info.model));
        j["model_number"] = text_or_null(field(info.model_number));
        j["serial"] = text_or_null(field(info.serial));
        j["board_revision"] = revision(info.board_rev);
        j["system_revision"] = revision(info.system_rev);
        j["bays"] = info.bays;
        j["class"] = info.type_class;
        // The model's capability bits, which the library hands on without naming them.
        j["flags"] = flag_list(info.flags, {});
        j["hostname"] = text_or_null(field(info.hostname));
        j["firmware_name"] = text_or_null(field(info.fw_name));
        j["firmware_version"] = text_or_null(field(info.fw_version));
        j["firmware_time"] = text_or_null(field(info.fw_time));
        j["uuid"] = uuid;
        j["object_id"] = text_or_null(oid);
        j["ram_bytes"] = ram < 0 ? Json(nullptr) : Json(ram * 1024 * 1024);
        j["boot_readonly"] = ro == 1;
        return print_document(j);
    }
    auto line = [](const char *label, std::string_view value) {
        std::printf("%-17s %s\n", label, value.empty() ? "unknown" : printable(value).c_str());
    };
    line("type:", std::to_string(info.type) + " (" + std::string(code) + ")");
    line("known:", info.known ? "yes" : "no");
    line("vendor:", field(info.vendor));
    line("model:", field(info.model));
    line("model number:", field(info.model_number));
    line("serial:", field(info.serial));
    line("board revision:", revision_text(info.board_rev));
    line("system revision:", revision_text(info.system_rev));
    line("bays:", std::to_string(info.bays));
    line("class:", std::to_string(info.type_class));
    line("flags:", formatted("0x%04x", info.flags));
    line("host name:", field(info.hostname));
    line("firmware name:", field(info.fw_name));
    line("firmware version:", field(info.fw_version));
    line("firmware time:", field(info.fw_time));
    line("uuid:", uuid);
    line("object id:", oid);
    line("ram:", ram < 0 ? std::string("unknown") : size_text(ram * 1024 * 1024, false));
    line("boot read-only:", ro ? "yes" : "no");
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// Constructing this object adds the command to the table before main starts; nothing else refers
// to run_sysinfo here.
const Register sysinfo_cmd({"sysinfo", "[--json]", "show what identifies this machine", run_sysinfo});

} // namespace kvutil
