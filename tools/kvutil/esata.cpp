// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil esata led DEVICE MODE on|off | fan PORT SPEED | power-off DEVICE | power-off --port PORT: the LEDs,
// fan and power of eSATA expansion units.
#include "commands.hpp"
#include "kavari.h"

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
    "Usage: kvutil esata led DEVICE 1|2|disk on|off\n"
    "       kvutil esata fan PORT SPEED\n"
    "       kvutil esata power-off DEVICE | --port PORT\n\n"
    "Drives the expansion unit that DEVICE (a disk of the unit, such as sdc) or eSATA port PORT (1 to 3) "
    "leads\n"
    "to: its unit LED 1 or 2, or the bay LED of DEVICE itself (disk); its fan speed, 0 (stopped) to 15; or\n"
    "switches the unit off.\n";

// A decimal number from lo to hi; -1 when the word is none.
int parse_number(const char *word, int lo, int hi) {
    char *end;
    errno = 0;
    long v = std::strtol(word, &end, 10);
    if (errno || end == word || *end || v < lo || v > hi)
        return -1;
    return static_cast<int>(v);
}

int result(int r, const char *what) {
    if (r == 0)
        return 0;
    std::fprintf(stderr, "kvutil: esata: %s: the unit's GPIO register could not be written (%s)\n", what,
                 errno ? std::strerror(errno) : "refused");
    return 1;
}

int run_esata(int argc, char **argv) {
    std::vector<const char *> words;
    const char *port_word = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(help, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (std::strcmp(argv[i], "--port") == 0) {
            if (++i == argc)
                return usage_error("esata: --port takes a value");
            port_word = argv[i];
        } else if (argv[i][0] == '-') {
            return usage_error("esata: unknown argument '%s' (see kvutil esata --help)", argv[i]);
        } else {
            words.push_back(argv[i]);
        }
    }
    if (words.empty())
        return usage_error("esata: led, fan or power-off expected (see kvutil esata --help)");
    std::string action = words[0];
    if (port_word && action != "power-off")
        return usage_error("esata: --port belongs to power-off");
    errno = 0;
    if (action == "led") {
        if (words.size() != 4)
            return usage_error("esata: led: DEVICE, 1|2|disk and on|off expected");
        int mode = std::strcmp(words[2], "1") == 0      ? 1
                   : std::strcmp(words[2], "2") == 0    ? 2
                   : std::strcmp(words[2], "disk") == 0 ? 3
                                                        : 0;
        if (mode == 0)
            return usage_error("esata: led: LED must be 1, 2 or disk, not '%s'", words[2]);
        bool on = std::strcmp(words[3], "on") == 0;
        if (!on && std::strcmp(words[3], "off") != 0)
            return usage_error("esata: led: on or off expected, not '%s'", words[3]);
        return result(ESATA_set_led(words[1], mode, on), words[1]);
    }
    if (action == "fan") {
        if (words.size() != 3)
            return usage_error("esata: fan: PORT and SPEED expected");
        int port = parse_number(words[1], 1, 3);
        if (port < 0)
            return usage_error("esata: fan: PORT must be 1 to 3, not '%s'", words[1]);
        int speed = parse_number(words[2], 0, 15);
        if (speed < 0)
            return usage_error("esata: fan: SPEED must be 0 to 15, not '%s'", words[2]);
        return result(ESATA_set_fan(port, speed), "fan");
    }
    if (action == "power-off") {
        if (port_word) {
            if (words.size() != 1)
                return usage_error("esata: power-off: DEVICE or --port PORT, not both");
            int port = parse_number(port_word, 1, 3);
            if (port < 0)
                return usage_error("esata: power-off: PORT must be 1 to 3, not '%s'", port_word);
            return result(ESATA_power_off(nullptr, port), "power-off");
        }
        if (words.size() != 2)
            return usage_error("esata: power-off: DEVICE or --port PORT expected");
        return result(ESATA_power_off(words[1], -1), words[1]);
    }
    return usage_error("esata: unknown action '%s' (see kvutil esata --help)", words[0]);
}

} // namespace

// Each verb's own help.
constexpr char led_help[] = "Usage: kvutil esata led DEVICE 1|2|disk on|off\n\n"
                            "Switches LED 1 or 2 of the expansion unit that DEVICE (a disk of the unit, such "
                            "as sdc) leads to,\nor the bay LED of DEVICE itself (disk), on or off.\n";
constexpr char fan_help[] =
    "Usage: kvutil esata fan PORT SPEED\n\n"
    "Sets the fan of the unit on eSATA port PORT (1 to 3) to SPEED, 0 (stopped) to 15.\n";
constexpr char power_off_help[] =
    "Usage: kvutil esata power-off DEVICE | --port PORT\n\n"
    "Switches off the expansion unit that DEVICE (a disk of the unit) or eSATA port PORT (1 to 3) leads "
    "to.\n\n  --port PORT  the unit on eSATA port PORT\n";

const Register esata_cmd({"esata",
                          "led|fan|power-off ...",
                          "drive the LEDs, fan and power of eSATA units",
                          run_esata,
                          {{"led", "DEVICE 1|2|disk on|off", "a unit LED or a bay LED", led_help},
                           {"fan", "PORT SPEED", "the fan speed of a unit", fan_help},
                           {"power-off", "DEVICE | --port PORT", "switch a unit off", power_off_help}}});

} // namespace kvutil
