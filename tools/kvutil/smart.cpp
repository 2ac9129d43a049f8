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

// One row of the table below, which both output forms index with the same number as the smart
// array. A row in the wrong place would put a wrong name on a value without any error.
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

// A state outside 0 to 2, including the -1 that stands for no value, reads as "unknown".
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

// Negative numbers mean that there is no value. Zero is a real reading and stays 0.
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
    "Values the disk does not report show as unknown (null in --json).\n\n"
    "A disk in standby is not read, so that it stays spun down, unless --wake is given.\n"
    "--selftest starts the short or extended self-test and waits until it has run.\n\n"
    "Exit status: 0 when shown or the self-test passed; 1 when the SMART data cannot be read, or the\n"
    "self-test cannot be started or failed; 2 for a usage error.\n";

// When read is false the arrays hold no readings, so the three data keys are still present but
// null, and scripts find the same top-level keys in both cases.
void print_json(std::string_view device, bool standby, bool read, const int32_t *smart, const int32_t *thr,
                int ata_errors) {
    std::string out = "{\"device\":" + json_string(device) + ",\"standby\":" + (standby ? "true" : "false");
    if (!read) {
        out += ",\"smart\":null,\"thresholds\":null,\"ata_errors\":null}";
    } else {
        out += ",\"smart\":{";
        for (int i = 0; i < SMART_VALUES; ++i) {
            out += std::string(i ? "," : "") + "\"" + values[i].key + "\":";
            // The self-test state is the one value given as text: 2 becomes "running". A state of
            // -1 skips this branch and becomes null like any other absent value.
            if (i == SMART_SELFTEST_STATE && smart[i] >= 0)
                out += json_string(selftest_text(smart[i]));
            else
                out += number_or_null(smart[i]);
        }
        out += "},\"thresholds\":{";
        // Stops after the first seven indices, the ones that have thresholds; the thr array itself
        // is as long as smart.
        for (int i = 0; i < threshold_values; ++i)
            out += std::string(i ? "," : "") + "\"" + values[i].key + "\":" + number_or_null(thr[i]);
        out += "},\"ata_errors\":" + std::to_string(ata_errors) + "}";
    }
    std::printf("%s\n", out.c_str());
}

void print_text(std::string_view device, bool standby, bool read, const int32_t *smart, const int32_t *thr,
                int ata_errors) {
    // A string_view carries a length and promises no terminating null, hence the precision
    // argument, which printf needs as an int.
    std::printf("%-25s %.*s\n", "device:", static_cast<int>(device.size()), device.data());
    std::printf("%-25s %s\n", "standby:", standby ? "yes" : "no");
    if (!read) {
        std::printf("%-25s %s\n", "SMART:", "not read while the disk is in standby (--wake reads it)");
        return;
    }
    for (int i = 0; i < SMART_VALUES; ++i) {
        std::string label = std::string(values[i].label) + ":";
        std::string text;
        // The self-test state has its own words for each case. For the other values the unit is
        // joined only to a real number, so a temperature of 35 gives "35 C" and -1 gives plain
        // "unknown".
        if (i == SMART_SELFTEST_STATE)
            text = selftest_text(smart[i]);
        else
            text = smart[i] < 0 ? "unknown" : std::to_string(smart[i]) + values[i].unit;
        // The index test comes first, so only the values that can have a threshold are looked up.
        // A count of 3 with a threshold of 10 shows as "3 (threshold 10)"; a negative threshold
        // adds nothing.
        if (i < threshold_values && thr[i] >= 0)
            text += " (threshold " + std::to_string(thr[i]) + ")";
        std::printf("%-25s %s\n", label.c_str(), text.c_str());
    }
    std::printf("%-25s %d\n", "ATA error log entries:", ata_errors);
}

// Starts the self-test and waits for its result.
int run_selftest(const std::string &path, std::string_view name, bool extended, bool json) {
    // Either call returns the expected duration in minutes, or a negative number when the test
    // could not be started.
    int minutes = extended ? start_smart_extended_test(path.c_str()) : start_smart_test(path.c_str());
    if (minutes < 0) {
        std::fprintf(stderr, "kvutil: smart: cannot start a self-test on %s\n", path.c_str());
        return 1;
    }
    const char *kind = extended ? "extended" : "short";
    // With --json nothing is printed until the result is known, so that the output is a single
    // JSON object.
    if (!json) {
        std::printf("%s self-test started on %s, about %d minutes; waiting for its result\n", kind,
                    path.c_str(), minutes);
        // The wait that follows can be long, and stdout is buffered when it goes to a pipe or
        // file; without the flush the notice would appear only at the end.
        std::fflush(stdout);
    }
    bool failed = smart_test_failed(path.c_str()) == 1;
    if (json)
        std::printf("{\"device\":%s,\"selftest\":\"%s\",\"minutes\":%d,\"failed\":%s}\n",
                    json_string(name).c_str(), kind, minutes, failed ? "true" : "false");
    else
        std::printf("%s self-test %s\n", kind, failed ? "failed" : "passed");
    // A result that could not be written counts as a failure, even if the disk passed.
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
    // The word is checked before any disk is touched, because run_smart later treats everything
    // other than "extended" as the short test.
    if (selftest && std::strcmp(selftest, "short") != 0 && std::strcmp(selftest, "extended") != 0)
        return usage_error("smart: --selftest takes short or extended (see kvutil smart --help)");
    if (!device)
        return usage_error("smart: which disk? (see kvutil smart --help)");
    // Keeps what follows the last slash, so "/dev/sda" and "sda" both give "sda". The view points
    // into the argument and copies nothing.
    std::string_view name = device;
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    struct disk_entry disk;
    // The zero fill supplies the null that ends disk.name, since the memcpy below copies the
    // characters alone.
    std::memset(&disk, 0, sizeof disk);
    // A name as long as the field is refused too, because it would leave no room for the
    // terminating null. "/dev/" ends up here as an empty name.
    if (name.empty() || name == "." || name == ".." || name.size() >= sizeof disk.name)
        return usage_error("smart: '%s' is no disk name", device);
    std::memcpy(disk.name, name.data(), name.size());
    // Returns before the standby check, so a self-test goes ahead on a sleeping disk with or
    // without --wake.
    if (selftest)
        return run_selftest("/dev/" + std::string(name), name, std::strcmp(selftest, "extended") == 0, json);

    // Only a result of 1 counts as standby; with any other answer the disk is read. A sleeping
    // disk is read only with --wake, and "standby" still reports the state found before that read.
    bool standby = disk_is_down(&disk) == 1;
    bool read = !standby || wake;
    int32_t smart[SMART_VALUES], thr[SMART_VALUES];
    // -1 is the mark for "no value" that the printers test for, so both arrays are filled before
    // the library calls.
    for (int i = 0; i < SMART_VALUES; ++i)
        smart[i] = thr[i] = -1;
    int ata_errors = 0;
    if (read) {
        // Without the SMART data there is nothing to show, so this failure ends the command.
        // Missing thresholds do not: they are all set back to -1, which drops anything a failed
        // call may have written, and the values are shown without them.
        if (get_smart_data(disk.name, smart) != 0) {
            std::fprintf(stderr, "kvutil: smart: cannot read the SMART data of %s\n", disk.name);
            return 1;
        }
        if (get_smart_thresholds(disk.name, thr) != 0)
            for (int32_t &t : thr)
                t = -1;
        ata_errors = get_ata_errors(&disk);
    }
    if (json)
        print_json(name, standby, read, smart, thr, ata_errors);
    else
        print_text(name, standby, read, smart, thr, ata_errors);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

const Register smart_cmd({"smart", "DEVICE [--json] [--wake|--selftest T]",
                          "show the SMART summary of one disk, or run a self-test", run_smart});

} // namespace
} // namespace kvutil
