// kvutil sysinfo [--json]: everything that identifies this machine (type, vendor, model, serial number,
// revisions, host name, firmware, UUID), with its SNMP object identifier, RAM size and boot mode.
#include "commands.hpp"
#include "json.hpp"
#include "kavari.h"
#include "text.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace kvutil {
namespace {

template <size_t N>
std::string_view field(const char (&f)[N]) {
    return std::string_view(f, strnlen(f, N));
}

// Text for a terminal: control characters shown as '?'.
std::string printable(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

std::string uuid_text(const uint8_t u[16]) {
    return formatted("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2],
                     u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}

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

    if (json) {
        std::printf("{\"type\":%u,\"code\":%s,\"known\":%s,\"vendor\":%s,\"model\":%s,\"model_number\":%s,"
                    "\"serial\":%s,\"board_rev\":%d,\"system_rev\":%d,\"bays\":%d,\"class\":%d,\"flags\":%u,"
                    "\"hostname\":%s,\"fw_name\":%s,\"fw_version\":%s,\"fw_time\":%s,\"uuid\":%s,"
                    "\"object_id\":%s,\"ram_mb\":%" PRId64 ",\"boot_ro\":%s}\n",
                    info.type, json_string(code).c_str(), info.known ? "true" : "false",
                    json_string(field(info.vendor)).c_str(), json_string(field(info.model)).c_str(),
                    json_string(field(info.model_number)).c_str(), json_string(field(info.serial)).c_str(),
                    info.board_rev, info.system_rev, info.bays, info.type_class, info.flags,
                    json_string(field(info.hostname)).c_str(), json_string(field(info.fw_name)).c_str(),
                    json_string(field(info.fw_version)).c_str(), json_string(field(info.fw_time)).c_str(),
                    json_string(uuid).c_str(), json_string(oid).c_str(), ram, ro ? "true" : "false");
    } else {
        auto line = [](const char *label, std::string_view value) {
            std::printf("%-17s %s\n", label, printable(value).c_str());
        };
        line("type:", std::to_string(info.type) + " (" + std::string(code) + ")");
        line("known:", info.known ? "yes" : "no");
        line("vendor:", field(info.vendor));
        line("model:", field(info.model));
        line("model number:", field(info.model_number));
        line("serial:", field(info.serial));
        line("board revision:", std::to_string(info.board_rev));
        line("system revision:", std::to_string(info.system_rev));
        line("bays:", std::to_string(info.bays));
        line("class:", std::to_string(info.type_class));
        line("flags:", formatted("0x%04x", info.flags));
        line("host name:", field(info.hostname));
        line("firmware name:", field(info.fw_name));
        line("firmware version:", field(info.fw_version));
        line("firmware time:", field(info.fw_time));
        line("uuid:", uuid);
        line("object id:", oid);
        line("ram:", ram < 0 ? std::string("unknown") : std::to_string(ram) + " MiB");
        line("boot read-only:", ro ? "yes" : "no");
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

const Register sysinfo_cmd({"sysinfo", "[--json]", "show what identifies this machine", run_sysinfo});

} // namespace kvutil
