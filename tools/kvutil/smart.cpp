// kvutil smart DEVICE [--json] [--wake | --selftest short|extended]: the SMART summary of one disk
// (attributes with their thresholds, self-test state and times, the ATA error count) as the library reads it
// for the storage scan, or a self-test run to its end.
#include "commands.hpp"
#include "json.hpp"
#include "kavari.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace kvutil {
namespace {

struct Value {
    const char *key;   // JSON name
    const char *label; // readable name
    const char *unit;  // after the number in readable form, "" for none
};

// In summary index order.
constexpr Value values[SMART_VALUES] = {
    {"reallocated", "reallocated sectors", ""},
    {"reallocation_events", "reallocation events", ""},
    {"spin_retries", "spin retries", ""},
    {"end_to_end_errors", "end-to-end errors", ""},
    {"command_timeouts", "command time-outs", ""},
    {"pending", "pending sectors", ""},
    {"offline_uncorrectable", "offline uncorrectable", ""},
    {"temperature", "temperature", " C"},
    {"start_stop", "start/stop count", ""},
    {"power_on_hours", "power-on hours", " h"},
    {"power_cycles", "power cycles", ""},
    {"load_cycles", "load cycles", ""},
    {"selftest_state", "self-test", ""},
    {"short_test_minutes", "short self-test time", " min"},
    {"extended_test_minutes", "extended self-test time", " min"},
};

// Indices that have thresholds.
constexpr int threshold_values = 7;

const char *selftest_text(int32_t state) {
    switch (state) {
    case 0:
        return "passed or none";
    case 1:
        return "failed";
    case 2:
        return "running";
    default:
        return "unknown";
    }
}

std::string number_or_null(int32_t v) {
    return v < 0 ? "null" : std::to_string(v);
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

std::string extra_json(const Extra &x) {
    const char *health = health_text(x.health);
    std::string out = ",\"type\":" + (x.type ? std::to_string(*x.type) : std::string("null")) +
                      ",\"health\":" + (health ? json_string(health) : std::string("null")) +
                      ",\"attributes\":";
    if (x.attributes < 0)
        return out + "null";
    out += "[";
    for (int i = 0; i < x.attributes; ++i) {
        const smart_attribute &a = x.attr[i];
        out += std::string(i ? "," : "") + "{\"id\":" + std::to_string(a.id) +
               ",\"flags\":" + std::to_string(a.flags) + ",\"current\":" + std::to_string(a.current) +
               ",\"worst\":" + std::to_string(a.worst) + ",\"threshold\":" + number_or_null(a.threshold) +
               ",\"raw\":" + std::to_string(a.raw) + "}";
    }
    return out + "]";
}

void print_json(std::string_view device, bool standby, bool read, const int32_t *smart, const int32_t *thr,
                int ata_errors, const Extra &x) {
    std::string out = "{\"device\":" + json_string(device) + ",\"standby\":" + (standby ? "true" : "false");
    if (!read) {
        out += ",\"smart\":null,\"thresholds\":null,\"ata_errors\":null" + extra_json(x) + "}";
    } else {
        out += ",\"smart\":{";
        for (int i = 0; i < SMART_VALUES; ++i) {
            out += std::string(i ? "," : "") + "\"" + values[i].key + "\":";
            if (i == SMART_SELFTEST_STATE && smart[i] >= 0)
                out += json_string(selftest_text(smart[i]));
            else
                out += number_or_null(smart[i]);
        }
        out += "},\"thresholds\":{";
        for (int i = 0; i < threshold_values; ++i)
            out += std::string(i ? "," : "") + "\"" + values[i].key + "\":" + number_or_null(thr[i]);
        out += "},\"ata_errors\":" + std::to_string(ata_errors) + extra_json(x) + "}";
    }
    std::printf("%s\n", out.c_str());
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
    std::printf("%-25s %s\n", "disk type:", x.type ? disk_type_to_str(*x.type) : "unknown");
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
    if (json)
        std::printf("{\"device\":%s,\"selftest\":\"%s\",\"minutes\":%d,\"failed\":%s}\n",
                    json_string(name).c_str(), kind, minutes, failed ? "true" : "false");
    else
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
        if (get_disk_identify(disk.name, &id) == 0)
            extra.type = id.type;
        extra.health = get_smart_health(disk.name);
        extra.attributes = get_smart_attributes(disk.name, extra.attr);
    }
    if (json)
        print_json(name, standby, read, smart, thr, ata_errors, extra);
    else
        print_text(name, standby, read, smart, thr, ata_errors, extra);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

const Register smart_cmd({"smart", "DEVICE [--json] [--wake|--selftest T]",
                          "show the SMART summary of one disk, or run a self-test", run_smart});

} // namespace
} // namespace kvutil
