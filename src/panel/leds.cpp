// SPDX-License-Identifier: LGPL-2.1-or-later
// LEDs and LCD: the power, backup, error, identify and disk-bay LEDs through the kernel's LED class, and the
// LCD through the platform driver's command and status files.
#include "panel/leds.hpp"

#include "common/files.hpp"
#include "kavari.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glob.h>
#include <new>
#include <optional>

namespace kv {
namespace {

// Owns the results of one glob(3) call.
class Glob {
  public:
    explicit Glob(const char *pattern) { matched_ = ::glob(pattern, 0, nullptr, &g_) == 0; }
    Glob(const Glob &) = delete;
    Glob &operator=(const Glob &) = delete;
    ~Glob() { ::globfree(&g_); }

    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        if (matched_)
            for (size_t i = 0; i < g_.gl_pathc; ++i)
                out.emplace_back(g_.gl_pathv[i]);
        return out;
    }

  private:
    glob_t g_{};
    bool matched_ = false;
};

// The attribute beside an LED's trigger attribute.
std::string sibling(const std::string &trigger_path, const char *attribute) {
    std::string path = trigger_path.substr(0, trigger_path.rfind('/') + 1);
    return path + attribute;
}

// Performs the writes of a mode on one LED.  Every write is attempted; 0, or -1 with errno of the first that
// failed.  An attribute that cannot be opened is a failure too: the LED then does not show the mode (a kernel
// without the timer trigger refuses "timer" and has no delay attributes), and the caller must learn that.
int apply_mode(const std::string &trigger_path, int mode, bool red) {
    int result = 0, first_errno = 0;
    for (const LedWrite &w : led_mode_writes(mode, red)) {
        if (write_text(sibling(trigger_path, w.attribute).c_str(), w.value, "w") != 0 && result == 0) {
            result = -1;
            first_errno = errno;
        }
    }
    if (result != 0)
        errno = first_errno;
    return result;
}

bool is_led_kind(int kind) {
    return kind >= LED_BACKUP && kind <= LED_IDENTIFY;
}

bool is_led_mode(int mode) {
    return mode >= LED_MODE_OFF && mode <= LED_MODE_HEARTBEAT;
}

int set_named_led(int kind, int mode) {
    std::vector<std::string> leds = led_triggers(kind, 0);
    if (leds.empty()) {
        errno = ENOENT;
        return -1;
    }
    return apply_mode(leds.front(), mode, false);
}

int set_bay_leds(unsigned systype, int bay, int mode) {
    std::vector<std::string> leds = led_triggers(LED_DISK, bay);
    if (leds.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (systype == 0)
        systype = get_systype();
    // On T27 and T28 every bay LED is a fault LED.
    bool all_red = systype == 27 || systype == 28;
    int result = 0, first_errno = 0;
    for (const std::string &led : leds) {
        if (apply_mode(led, mode, all_red || led_is_red(led)) != 0 && result == 0) {
            result = -1;
            first_errno = errno;
        }
    }
    if (result != 0)
        errno = first_errno;
    return result;
}

int get_bay_leds(int bay) {
    std::vector<std::string> leds = led_triggers(LED_DISK, bay);
    if (leds.empty()) {
        errno = ENOENT;
        return -1;
    }
    // The first LED that shows anything decides; a bay with no lit LED is off.
    int mode = LED_MODE_OFF;
    for (const std::string &led : leds) {
        mode = led_state(led, led_is_red(led));
        if (mode != LED_MODE_OFF)
            break;
    }
    return mode;
}

} // namespace

std::vector<std::string> led_triggers(int kind, int bay) {
    char pattern[96];
    int n;
    switch (kind) {
    case LED_BACKUP:
        n = snprintf(pattern, sizeof pattern, "%s/*backup/trigger", leds_dir);
        break;
    case LED_POWER:
        n = snprintf(pattern, sizeof pattern, "%s/*pwr/trigger", leds_dir);
        break;
    case LED_DISK:
        // LEDs named after a SATA or SAS bay: "...sata3", "...sas3"; several may light one bay.
        n = snprintf(pattern, sizeof pattern, "%s/*[as][ta][as]%d/trigger", leds_dir, bay);
        break;
    case LED_ERROR:
        n = snprintf(pattern, sizeof pattern, "%s/*err/trigger", leds_dir);
        break;
    case LED_IDENTIFY:
        n = snprintf(pattern, sizeof pattern, "%s/*uid/trigger", leds_dir);
        break;
    default:
        return {};
    }
    if (n < 0 || static_cast<size_t>(n) >= sizeof pattern)
        return {};
    return Glob(pattern).paths();
}

bool led_is_red(std::string_view trigger_path) noexcept {
    std::string_view dir = trigger_path.substr(0, trigger_path.rfind('/'));
    std::string_view name = dir.substr(dir.rfind('/') + 1);
    return name.find("red:") != std::string_view::npos;
}

std::vector<LedWrite> led_mode_writes(int mode, bool red) {
    // A red LED shows a fault: "on" (a disk is there) leaves it dark, and "slow blink" lights it steadily.
    if (red && mode == LED_MODE_ON)
        return {{"trigger", "none"}, {"brightness", "0"}};
    if (red && mode == LED_MODE_SLOW_BLINK)
        return {{"trigger", "none"}, {"brightness", "1"}};
    switch (mode) {
    case LED_MODE_OFF:
        return {{"trigger", "none"}, {"brightness", "0"}};
    case LED_MODE_ON:
        return {{"trigger", "none"}, {"brightness", "1"}};
    case LED_MODE_SLOW_BLINK:
        return {{"brightness", "1"}, {"trigger", "timer"}, {"delay_on", "500"}, {"delay_off", "500"}};
    case LED_MODE_FAST_BLINK:
        return {{"brightness", "1"}, {"trigger", "timer"}, {"delay_on", "100"}, {"delay_off", "100"}};
    case LED_MODE_FASTER_BLINK:
        return {{"brightness", "1"}, {"trigger", "timer"}, {"delay_on", "50"}, {"delay_off", "50"}};
    case LED_MODE_HEARTBEAT:
        return {{"brightness", "1"}, {"trigger", "heartbeat"}};
    default:
        return {};
    }
}

int led_state(const std::string &trigger_path, bool red) {
    // The whole trigger list: the kernel lists every trigger it has, and the active one, in brackets, can lie
    // far into the text on a kernel with many triggers.
    std::optional<std::string> trigger = read_text(trigger_path, 1 << 16);
    if (!trigger)
        return -1;
    if (trigger->find("[timer]") != std::string::npos) {
        std::optional<int64_t> on = read_int64(sibling(trigger_path, "delay_on"));
        if (!on)
            return -1;
        return *on == 100 ? LED_MODE_FAST_BLINK : *on == 50 ? LED_MODE_FASTER_BLINK : LED_MODE_SLOW_BLINK;
    }
    if (trigger->find("[heartbeat]") != std::string::npos)
        return LED_MODE_HEARTBEAT;
    std::optional<int64_t> brightness = read_int64(sibling(trigger_path, "brightness"));
    if (!brightness)
        return -1;
    bool lit = *brightness != 0;
    return (red ? !lit : lit) ? LED_MODE_ON : LED_MODE_OFF;
}

} // namespace kv

namespace {

int lcd_command(int code) {
    return writetofile(kv::lcd_command_path, "w", "%d\n", code);
}

} // namespace

extern "C" {

int kavari_check_lcd_backlight(void) {
    return static_cast<int>(filetoll(kv::lcd_status_path));
}

int kavari_lcd_off(void) {
    return lcd_command(kv::lcd_code_off);
}

int kavari_lcd_dimmy(void) {
    return lcd_command(kv::lcd_code_dim);
}

int kavari_lcd_sharp(void) {
    // The driver has no separate code for full brightness: the dim command also brings the backlight back.
    return lcd_command(kv::lcd_code_dim);
}

int kavari_lcd_clear(void) {
    kavari_lcd_disp_line(1, "");
    return kavari_lcd_disp_line(2, "");
}

int kavari_lcd_disp_line(int line, const char *text) {
    if ((line != 1 && line != 2) || !text) {
        errno = EINVAL;
        return -1;
    }
    // The driver reads one command per line: a control character among the 16 shown would end the text line
    // early and hand the rest to the driver as a command of its own.
    for (size_t i = 0; i < 16 && text[i]; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            errno = EINVAL;
            return -1;
        }
    }
    return writetofile(kv::lcd_command_path, "w", "%d \"%-16.16s\"\n", line, text);
}

int set_led(unsigned int systype, int kind, int bay, int mode) {
    try {
        if (!kv::is_led_kind(kind) || !kv::is_led_mode(mode)) {
            errno = EINVAL;
            return -1;
        }
        return kind == LED_DISK ? kv::set_bay_leds(systype, bay, mode) : kv::set_named_led(kind, mode);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

int get_led(unsigned int systype, int kind, int bay) {
    (void)systype; // a bay LED's colour is told by its name alone when reading
    try {
        if (kind == LED_DISK)
            return kv::get_bay_leds(bay);
        if (!kv::is_led_kind(kind) || kind == LED_IDENTIFY) {
            errno = EINVAL;
            return -1;
        }
        std::vector<std::string> leds = kv::led_triggers(kind, 0);
        if (leds.empty()) {
            errno = ENOENT;
            return -1;
        }
        return kv::led_state(leds.front(), false);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

void update_disks_leds_state(void) {
    sys_info info;
    get_sys_info(&info);
    for (int i = 0; i < info.bays; ++i) {
        char *disk = get_disk_dev(i, 0);
        // Bays without an LED of their own are no error here.
        set_led(info.type, LED_DISK, i + 1, disk ? LED_MODE_ON : LED_MODE_OFF);
        free(disk);
    }
}

void t08_init_gpio(void) {}

int t08_disk_led_mode(int arg1, int arg2) {
    (void)arg1;
    (void)arg2;
    errno = ENOTSUP;
    return -1;
}

} // extern "C"
