// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil smart DEVICE [--json] [--wake | --selftest short|extended]: the SMART summary of one disk
// (attributes with their thresholds, self-test state and times, the ATA error count) as the library reads it
// for the storage scan, or a self-test run to its end.
#include "commands.hpp"
#include "kavari.h"
#include "vocabulary.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace kvutil {
namespace {

struct Value {
    const char *label; // readable name
    const char *unit;  // after the number in readable form, "" for none
};

// In summary index order; the JSON names are the vocabulary's smart_keys.
constexpr Value values[SMART_VALUES] = {
    {"reallocated sectors", ""},
    {"reallocation events", ""},
    {"spin retries", ""},
    {"end-to-end errors", ""},
    {"command time-outs", ""},
    {"pending sectors", ""},
    {"offline uncorrectable", ""},
    {"temperature", " C"},
    {"start/stop count", ""},
    {"power-on hours", " h"},
    {"power cycles", ""},
    {"load cycles", ""},
    {"self-test", ""},
    {"short self-test time", " min"},
    {"extended self-test time", " min"},
};

// Indices that have thresholds.
constexpr int threshold_values = 7;

// The flag bits of an ATA attribute by name.
const FlagNames &attribute_flag_names() {
    static const FlagNames names = {{0x1, "prefailure"}, {0x2, "online"},       {0x4, "performance"},
                                    {0x8, "error_rate"}, {0x10, "event_count"}, {0x20, "self_preserving"}};
    return names;
}

constexpr char help[] =
    "Usage: kvutil smart DEVICE [--json] [--wake]\n"
    "       kvutil smart DEVICE [--json] --selftest short|extended\n\n"
    "Shows the SMART summary of one disk (a kernel name such as sda, or /dev/sda): the attributes\n"
    "the appliance watches with their thresholds, temperature, power-on hours, the state of the\n"
    "last self-test and the self-test times, and the device error count of the ATA error log.\n"
    "SAS disks report temperature, start/stop count, power-on hours and uncorrected errors.\n"
    "Then the disk type, the disk's own health verdict (SMART RETURN STATUS, or the\n"
    "informational exceptions page of a SAS disk: passed or failed) and the attribute table of\n"
    "a SATA disk with current, worst, threshold and raw values.\n"
    "Values the disk does not report show as unknown (null in --json).\n\n"
    "A disk in standby is not read, so that it stays spun down, unless --wake is given.\n"
    "--selftest starts the short or extended self-test and waits until it has run.\n\n"
    "Exit status: 0 when shown or the self-test passed; 1 when the SMART data cannot be read, or the\n"
    "self-test cannot be started or failed; 2 for a usage error.\n";

const char *health_text(int health) {
    switch (health) {
    case SMART_HEALTH_PASSED:
        return "passed";
    case SMART_HEALTH_FAILED:
        return "failed";
    default:
        return nullptr;
    }
}

// What is read besides the summary: the disk's type (by the same rule as the storage scan, null when the disk
// sits in no bay or cannot be identified), its own health verdict and its attribute table (SATA disks).
struct Extra {
    std::optional<uint32_t> type;
    int health = SMART_HEALTH_UNKNOWN;
    int attributes = -1;
    smart_attribute attr[SMART_ATTRIBUTES] = {};
};

void add_extra(Json &j, const Extra &x) {
    j["type"] = x.type ? disk_type_name(*x.type) : Json(nullptr);
    const char *health = health_text(x.health);
    j["health"] = health ? Json(health) : Json(nullptr);
    if (x.attributes < 0) {
        j["attributes"] = nullptr;
        return;
    }
    Json list = Json::array();
    for (int i = 0; i < x.attributes; ++i) {
        const smart_attribute &a = x.attr[i];
        list.push_back({{"id", a.id},
                        {"flags", flag_list(a.flags, attribute_flag_names())},
                        {"current", a.current},
                        {"worst", a.worst},
                        {"threshold", number_or_null(a.threshold)},
                        {"raw", a.raw}});
    }
    j["attributes"] = list;
}

int print_json(std::string_view device, bool standby, bool read, const int32_t *smart, const int32_t *thr,
               int ata_errors, const Extra &x) {
    Json j;
    j["name"] = std::string(device);
    j["standby"] = standby;
    if (!read) {
        j["smart"] = nullptr;
        j["thresholds"] = nullptr;
        j["ata_errors"] = nullptr;
    } else {
        j["smart"] = smart_json(smart);
        Json t = Json::object();
        for (int i = 0; i < threshold_values; ++i)
            t[smart_keys[i]] = number_or_null(thr[i]);
        j["thresholds"] = t;
        j["ata_errors"] = ata_errors;
    }
    add_extra(j, x);
    return print_document(j);
}

void print_text(std::string_view device, bool standby, bool read, const int32_t *smart, const int32_t *thr,
                int ata_errors, const Extra &x) {
    std::printf("%-25s %.*s\n", "device:", static_cast<int>(device.size()), device.data());
    std::printf("%-25s %s\n", "standby:", standby ? "yes" : "no");
    if (!read) {
        std::printf("%-25s %s\n", "SMART:", "not read while the disk is in standby (--wake reads it)");
        return;
    }
    for (int i = 0; i < SMART_VALUES; ++i) {
        std::string label = std::string(values[i].label) + ":";
        std::string text;
        if (i == SMART_SELFTEST_STATE)
            text = selftest_text(smart[i]);
        else
            text = smart[i] < 0 ? "unknown" : std::to_string(smart[i]) + values[i].unit;
        if (i < threshold_values && thr[i] >= 0)
            text += " (threshold " + std::to_string(thr[i]) + ")";
        std::printf("%-25s %s\n", label.c_str(), text.c_str());
    }
    std::printf("%-25s %d\n", "ATA error log entries:", ata_errors);
    Json type = x.type ? disk_type_name(*x.type) : Json(nullptr);
    std::printf("%-25s %s\n", "disk type:", type.is_null() ? "unknown" : type.get<std::string>().c_str());
    const char *health = health_text(x.health);
    std::printf("%-25s %s\n", "SMART health:", health ? health : "unknown");
    if (x.attributes > 0) {
        std::printf("%-4s %-6s %-7s %-5s %-6s %s\n", "ID", "FLAGS", "CURRENT", "WORST", "THRESH", "RAW");
        for (int i = 0; i < x.attributes; ++i) {
            const smart_attribute &a = x.attr[i];
            std::string thresh = a.threshold < 0 ? "-" : std::to_string(a.threshold);
            std::printf("%-4d 0x%04x %-7d %-5d %-6s %lld\n", a.id, static_cast<unsigned>(a.flags), a.current,
                        a.worst, thresh.c_str(), static_cast<long long>(a.raw));
        }
    }
}

// Starts the self-test and waits for its result.
int run_selftest(const std::string &path, std::string_view name, bool extended, bool json) {
    int minutes = extended ? start_smart_extended_test(path.c_str()) : start_smart_test(path.c_str());
    if (minutes < 0) {
        std::fprintf(stderr, "kvutil: smart: cannot start a self-test on %s\n", path.c_str());
        return 1;
    }
    const char *kind = extended ? "extended" : "short";
    if (!json) {
        std::printf("%s self-test started on %s, about %d minutes; waiting for its result\n", kind,
                    path.c_str(), minutes);
        std::fflush(stdout);
    }
    bool failed = smart_test_failed(path.c_str()) == 1;
    if (json) {
        if (print_document({{"name", std::string(name)},
                            {"selftest", kind},
                            {"minutes", minutes},
                            {"result", failed ? "failed" : "passed"}}) != 0)
            return 1;
    } else
        std::printf("%s self-test %s\n", kind, failed ? "failed" : "passed");
    if (std::fflush(stdout) != 0)
        return 1;
    return failed ? 1 : 0;
}

int run_smart(int argc, char **argv) {
    bool json = false, wake = false;
    const char *device = nullptr, *selftest = nullptr;
    if (std::optional<int> done =
            parse_args(argc, argv, {{"--json", &json}, {"--wake", &wake}, {"--selftest", nullptr, &selftest}},
                       help, &device))
        return *done;
    if (selftest && std::strcmp(selftest, "short") != 0 && std::strcmp(selftest, "extended") != 0)
        return usage_error("smart: --selftest takes short or extended (see kvutil smart --help)");
    if (!device)
        return usage_error("smart: which disk? (see kvutil smart --help)");
    std::string_view name = device;
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    struct disk_entry disk;
    std::memset(&disk, 0, sizeof disk);
    if (name.empty() || name == "." || name == ".." || name.size() >= sizeof disk.name)
        return usage_error("smart: '%s' is no disk name", device);
    std::memcpy(disk.name, name.data(), name.size());
    if (selftest)
        return run_selftest("/dev/" + std::string(name), name, std::strcmp(selftest, "extended") == 0, json);

    bool standby = disk_is_down(&disk) == 1;
    bool read = !standby || wake;
    int32_t smart[SMART_VALUES], thr[SMART_VALUES];
    for (int i = 0; i < SMART_VALUES; ++i)
        smart[i] = thr[i] = -1;
    int ata_errors = 0;
    if (read) {
        if (get_smart_data(disk.name, smart) != 0) {
            std::fprintf(stderr, "kvutil: smart: cannot read the SMART data of %s\n", disk.name);
            return 1;
        }
        if (get_smart_thresholds(disk.name, thr) != 0)
            for (int32_t &t : thr)
                t = -1;
        ata_errors = get_ata_errors(&disk);
    }
    Extra extra;
    if (read) {
        disk_entry id;
        std::memset(&id, 0, sizeof id);
        std::memcpy(id.name, disk.name, sizeof id.name);
        if (get_disk_identify(disk.name, &id) != 0 || (!id.type && !id.rpm))
            complete_identity(id);
        if (id.type)
            extra.type = id.type;
        extra.health = get_smart_health(disk.name);
        extra.attributes = get_smart_attributes(disk.name, extra.attr);
    }
    if (json)
        return print_json(name, standby, read, smart, thr, ata_errors, extra);
    print_text(name, standby, read, smart, thr, ata_errors, extra);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

const Register smart_cmd({"smart", "DEVICE [--json] [--wake|--selftest T]",
                          "show the SMART summary of one disk, or run a self-test", run_smart});

} // namespace
} // namespace kvutil
