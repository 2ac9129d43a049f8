// SPDX-License-Identifier: LGPL-2.1-or-later
// The front panel: LEDs of the Linux LED class and the LCD of the platform driver.  The names here are what
// the LED and LCD entry points are built on; tests reach them through this header.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv {

inline constexpr const char leds_dir[] = "/sys/class/leds";
// The platform driver's LCD: commands and text lines go to lcd_command_path, the backlight state is read from
// lcd_status_path.
inline constexpr const char lcd_command_path[] = "/proc/LCD";
inline constexpr const char lcd_status_path[] = "/proc/LCDstatus";

// LCD command codes.
inline constexpr int lcd_code_dim = 3;
inline constexpr int lcd_code_off = 4;

// The trigger attributes of the LEDs of a kind (and bay, for disk-bay LEDs), in glob order; empty when there
// is none or the kind is no LED kind.
std::vector<std::string> led_triggers(int kind, int bay);

// True when the LED whose trigger attribute is at the path is a red (fault) LED by its name.
bool led_is_red(std::string_view trigger_path) noexcept;

// One attribute write of an LED mode: the attribute beside "trigger" and the value.
struct LedWrite {
    const char *attribute;
    const char *value;
};

// The attribute writes of a mode, in order, for an ordinary or a red LED; empty for a mode outside 0 to 5.
std::vector<LedWrite> led_mode_writes(int mode, bool red);

// The mode of one LED as the kernel shows it: its trigger, delay_on and brightness.  red tells how a steady
// brightness reads (a red LED that is off means "no fault", mode 1).  -1 with errno when an attribute cannot
// be read.
int led_state(const std::string &trigger_path, bool red);

} // namespace kv
