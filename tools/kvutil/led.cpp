// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil led set KIND [BAY] MODE | get KIND [BAY] [--json] | sync: the front-panel LEDs through the kernel's
// LED class, and the disk-bay LEDs of the disks that are there.
#include "commands.hpp"
#include "kavari.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kvutil {
namespace {

constexpr char help[] =
    "Usage: kvutil led set KIND [BAY] MODE\n"
    "       kvutil led get KIND [BAY] [--json]\n"
    "       kvutil led sync\n\n"
    "Sets or shows a front-panel LED.  KIND is backup, power, disk, error or identify (identify can only be\n"
    "set); disk takes the BAY, counted from 1.  MODE is off, on, slow (blink), fast, faster or heartbeat, "
    "or\n"
    "its number 0 to 5.  sync lights the LED of every bay that holds a disk and darkens the others.\n";

constexpr const char *kinds[] = {"backup", "power", "disk", "error", "identify"};
constexpr const char *modes[] = {"off", "on", "slow", "fast", "faster", "heartbeat"};

// The index of the word in the names, or of its number; -1 when it is neither.
template <size_t N>
int lookup(const char *word, const char *const (&names)[N]) {
    for (size_t i = 0; i < N; ++i)
        if (std::strcmp(word, names[i]) == 0)
            return static_cast<int>(i);
    if (word[0] >= '0' && word[0] < static_cast<char>('0' + N) && word[1] == '\0')
        return word[0] - '0';
    return -1;
}

// A bay number: a decimal number of 1 to INT_MAX.
int parse_bay(const char *word) {
    char *end;
    errno = 0;
    long v = std::strtol(word, &end, 10);
    if (errno || end == word || *end || v < 1 || v > INT_MAX)
        return -1;
    return static_cast<int>(v);
}

int failure(const char *what) {
    int err = errno;
    std::fprintf(stderr, "kvutil: led: %s: %s\n", what,
                 err == ENOENT ? "no such LED on this machine" : std::strerror(err));
    return 1;
}

int run_led(int argc, char **argv) {
    bool json = false;
    std::vector<const char *> words;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(help, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (std::strcmp(argv[i], "--json") == 0)
            json = true;
        else if (argv[i][0] == '-')
            return usage_error("led: unknown argument '%s' (see kvutil led --help)", argv[i]);
        else
            words.push_back(argv[i]);
    }
    if (words.empty())
        return usage_error("led: set, get or sync expected (see kvutil led --help)");
    std::string action = words[0];
    if (action == "sync") {
        if (words.size() != 1 || json)
            return usage_error("led: sync takes no arguments");
        update_disks_leds_state();
        return 0;
    }
    if (action != "set" && action != "get")
        return usage_error("led: unknown action '%s' (see kvutil led --help)", words[0]);
    bool set = action == "set";
    if (set && json)
        return usage_error("led: set takes no --json");
    if (words.size() < 2)
        return usage_error("led: %s: KIND expected", words[0]);
    int kind = lookup(words[1], kinds);
    if (kind < 0)
        return usage_error("led: unknown LED kind '%s' (backup, power, disk, error, identify)", words[1]);
    size_t next = 2;
    int bay = 0;
    if (kind == LED_DISK) {
        if (words.size() <= next || (bay = parse_bay(words[next])) < 0)
            return usage_error("led: %s disk: a BAY number from 1 expected", words[0]);
        ++next;
    }
    if (!set) {
        if (kind == LED_IDENTIFY)
            return usage_error("led: the identify LED can only be set");
        if (words.size() != next)
            return usage_error("led: unexpected argument '%s'", words[next]);
        int mode = get_led(0, kind, bay);
        if (mode < 0)
            return failure(kinds[kind]);
        if (json) {
            nlohmann::json j = {{"kind", kinds[kind]}, {"mode", mode}, {"state", modes[mode]}};
            j["bay"] = kind == LED_DISK ? nlohmann::json(bay) : nlohmann::json(nullptr);
            std::printf("%s\n", j.dump().c_str());
        } else if (kind == LED_DISK) {
            std::printf("disk %d: %s\n", bay, modes[mode]);
        } else {
            std::printf("%s: %s\n", kinds[kind], modes[mode]);
        }
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (words.size() <= next)
        return usage_error("led: set %s: MODE expected", kinds[kind]);
    int mode = lookup(words[next], modes);
    if (mode < 0)
        return usage_error("led: unknown mode '%s' (off, on, slow, fast, faster, heartbeat)", words[next]);
    if (words.size() != next + 1)
        return usage_error("led: unexpected argument '%s'", words[next + 1]);
    if (set_led(0, kind, bay, mode) != 0)
        return failure(kinds[kind]);
    return 0;
}

} // namespace

// Each verb's own help.
constexpr char set_help[] =
    "Usage: kvutil led set KIND [BAY] MODE\n\n"
    "Sets a front-panel LED. KIND is backup, power, disk, error or identify; disk takes the BAY,\ncounted "
    "from 1. MODE is off, on, slow (blink), fast, faster or heartbeat, or its number 0 to 5.\n";
constexpr char get_help[] = "Usage: kvutil led get KIND [BAY] [--json]\n\n"
                            "Shows the mode of a front-panel LED. KIND is backup, power, disk or error; disk "
                            "takes the BAY,\ncounted from 1.\n";
constexpr char sync_help[] = "Usage: kvutil led sync\n\n"
                             "Lights the LED of every bay that holds a disk and darkens the others.\n";

const Register led_cmd({"led",
                        "set|get|sync ...",
                        "set or show the front-panel LEDs",
                        run_led,
                        {{"set", "KIND [BAY] MODE", "set an LED", set_help},
                         {"get", "KIND [BAY] [--json]", "show an LED", get_help},
                         {"sync", "", "the bay LEDs of the disks that are there", sync_help}}});

} // namespace kvutil
