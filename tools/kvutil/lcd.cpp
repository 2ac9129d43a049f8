// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil lcd show LINE TEXT | clear | off | dim | sharp | status [--json]: the front-panel LCD through the
// platform driver.
#include "commands.hpp"
#include "kavari.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kvutil {
namespace {

constexpr char help[] = "Usage: kvutil lcd show LINE TEXT\n"
                        "       kvutil lcd clear | off | dim | sharp\n"
                        "       kvutil lcd status [--json]\n\n"
                        "Writes TEXT on LINE 1 or 2 of the front-panel LCD (16 characters are shown, longer\n"
                        "text is cut), blanks both lines, switches the backlight off, dims it or brings it\n"
                        "back, or shows the backlight state the driver reports.\n";

int result(int r, const char *what) {
    if (r == 0)
        return 0;
    std::fprintf(stderr, "kvutil: lcd: %s: %s\n", what, std::strerror(errno));
    return 1;
}

int run_lcd(int argc, char **argv) {
    bool json = false;
    std::vector<const char *> words;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(help, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        // The text of "show LINE TEXT" may begin with '-'.
        const bool show_text = words.size() == 2 && std::strcmp(words[0], "show") == 0;
        if (std::strcmp(argv[i], "--json") == 0)
            json = true;
        else if (argv[i][0] == '-' && !show_text)
            return usage_error("lcd: unknown argument '%s' (see kvutil lcd --help)", argv[i]);
        else
            words.push_back(argv[i]);
    }
    if (words.empty())
        return usage_error("lcd: show, clear, off, dim, sharp or status expected (see kvutil lcd --help)");
    std::string action = words[0];
    if (action == "status") {
        if (words.size() != 1)
            return usage_error("lcd: status takes no arguments but --json");
        // The library reads the driver's number as -22 when the status file cannot be read: no state to
        // show, and no success to report.
        int state = kavari_check_lcd_backlight();
        if (state < 0) {
            std::fprintf(stderr, "kvutil: lcd: status: /proc/LCDstatus could not be read\n");
            return 1;
        }
        if (json)
            std::printf("%s\n", nlohmann::json({{"backlight", state}}).dump().c_str());
        else
            std::printf("backlight: %d\n", state);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (json)
        return usage_error("lcd: %s takes no --json", words[0]);
    if (action == "show") {
        if (words.size() != 3)
            return usage_error("lcd: show: LINE and TEXT expected");
        int line = std::strcmp(words[1], "1") == 0 ? 1 : std::strcmp(words[1], "2") == 0 ? 2 : 0;
        if (line == 0)
            return usage_error("lcd: show: LINE must be 1 or 2, not '%s'", words[1]);
        for (const char *p = words[2]; *p; ++p)
            if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
                return usage_error("lcd: show: TEXT must not hold control characters");
        return result(kavari_lcd_disp_line(line, words[2]), "show");
    }
    if (words.size() != 1)
        return usage_error("lcd: %s takes no arguments", words[0]);
    if (action == "clear")
        return result(kavari_lcd_clear(), "clear");
    if (action == "off")
        return result(kavari_lcd_off(), "off");
    if (action == "dim")
        return result(kavari_lcd_dimmy(), "dim");
    if (action == "sharp")
        return result(kavari_lcd_sharp(), "sharp");
    return usage_error("lcd: unknown action '%s' (see kvutil lcd --help)", words[0]);
}

} // namespace

// Each verb's own help.
constexpr char show_help[] = "Usage: kvutil lcd show LINE TEXT\n\n"
                             "Writes TEXT on LINE 1 or 2 of the front-panel LCD (16 characters are shown, "
                             "longer text is cut).\nTEXT may begin with '-'.\n";
constexpr char clear_help[] = "Usage: kvutil lcd clear\n\n"
                              "Blanks both lines of the LCD.\n";
constexpr char off_help[] = "Usage: kvutil lcd off\n\n"
                            "Switches the LCD backlight off.\n";
constexpr char dim_help[] = "Usage: kvutil lcd dim\n\n"
                            "Dims the LCD backlight.\n";
constexpr char sharp_help[] = "Usage: kvutil lcd sharp\n\n"
                              "Brings the LCD backlight back to full brightness.\n";
constexpr char status_help[] = "Usage: kvutil lcd status [--json]\n\n"
                               "Shows the backlight state the driver reports.\n";

const Register lcd_cmd({"lcd",
                        "show|clear|off|dim|sharp|status ...",
                        "write to the front-panel LCD",
                        run_lcd,
                        {{"show", "LINE TEXT", "write a line", show_help, true},
                         {"clear", "", "blank both lines", clear_help},
                         {"off", "", "switch the backlight off", off_help},
                         {"dim", "", "dim the backlight", dim_help},
                         {"sharp", "", "bring the backlight back", sharp_help},
                         {"status", "[--json]", "the backlight state", status_help}}});

} // namespace kvutil
