// SPDX-License-Identifier: LGPL-2.1-or-later
// LEDs and LCD on fixtures of the LED class and of the platform driver's LCD files: the attribute writes of
// every mode (order and values), the red-LED inversions by name and on T27/T28, several LEDs per bay, the
// read-back rules, failed attribute writes, the disk-bay LEDs of the present disks, and the LCD's command
// codes and text lines.
#include "kavari.h"
#include "panel/leds.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using kvtest::read_file;
using kvtest::write_file;

namespace {

// An LED class device as the kernel shows it: /sys/class/leds/NAME, a link to the device's directory, with
// trigger (the active one in brackets), brightness and, under the timer trigger, delay_on and delay_off.
void led(const std::string &name, const std::string &trigger = "[none] timer heartbeat",
         const std::string &brightness = "0", const std::string &delay_on = "") {
    std::string dir = "/sys/devices/platform/leds/leds/" + name;
    write_file(dir + "/trigger", trigger + "\n");
    write_file(dir + "/brightness", brightness + "\n");
    if (!delay_on.empty()) {
        write_file(dir + "/delay_on", delay_on + "\n");
        write_file(dir + "/delay_off", "500\n");
    }
    kvtest::make_symlink("../../devices/platform/leds/leds/" + name, "/sys/class/leds/" + name);
}

std::string attr(const std::string &name, const std::string &attribute) {
    return kvtest::read_file_if("/sys/class/leds/" + name + "/" + attribute).value_or("<missing>");
}

// The attributes written to the watched LEDs, in the order their writes were completed: "NAME/ATTR=VALUE"
// with the value the attribute held at the end.
class WriteOrder {
  public:
    explicit WriteOrder(const std::vector<std::string> &names)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const std::string &n : names)
            names_[inotify_add_watch(fd_, ("/sys/class/leds/" + n).c_str(), IN_CLOSE_WRITE)] = n;
    }
    ~WriteOrder() { close(fd_); }

    std::vector<std::string> writes() {
        std::vector<std::string> out;
        alignas(inotify_event) char buf[4096];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0) {
            for (char *p = buf; p < buf + n;) {
                auto *e = reinterpret_cast<inotify_event *>(p);
                std::string led = names_[e->wd];
                out.push_back(led + "/" + e->name + "=" + attr(led, e->name));
                p += sizeof(inotify_event) + e->len;
            }
        }
        return out;
    }

  private:
    int fd_;
    std::map<int, std::string> names_;
};

using Writes = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------------------------
// Named LEDs

TEST(LedModes, WritesOfEveryModeInOrder) {
    struct Case {
        int mode;
        Writes writes;
    } cases[] = {
        {0, {"p:pwr/trigger=none", "p:pwr/brightness=0"}},
        {1, {"p:pwr/trigger=none", "p:pwr/brightness=1"}},
        {2, {"p:pwr/brightness=1", "p:pwr/trigger=timer", "p:pwr/delay_on=500", "p:pwr/delay_off=500"}},
        {3, {"p:pwr/brightness=1", "p:pwr/trigger=timer", "p:pwr/delay_on=100", "p:pwr/delay_off=100"}},
        {4, {"p:pwr/brightness=1", "p:pwr/trigger=timer", "p:pwr/delay_on=50", "p:pwr/delay_off=50"}},
        {5, {"p:pwr/brightness=1", "p:pwr/trigger=heartbeat"}},
    };
    led("p:pwr", "[none]", "0", "7");
    for (const Case &c : cases) {
        WriteOrder order({"p:pwr"});
        EXPECT_EQ(set_led(0, LED_POWER, 0, c.mode), 0) << c.mode;
        EXPECT_EQ(order.writes(), c.writes) << "mode " << c.mode;
    }
}

TEST(LedModes, EachKindFindsItsLedAndUsesTheFirstMatch) {
    led("a:green:backup");
    led("b:green:pwr");
    led("c:green:pwr");
    led("d:red:err");
    led("e:blue:uid");
    led("f:green:sata1");
    for (int kind : {LED_BACKUP, LED_POWER, LED_ERROR, LED_IDENTIFY})
        EXPECT_EQ(set_led(0, kind, 0, LED_MODE_ON), 0) << kind;
    EXPECT_EQ(attr("a:green:backup", "brightness"), "1");
    EXPECT_EQ(attr("b:green:pwr", "brightness"), "1");
    EXPECT_EQ(attr("c:green:pwr", "brightness"), "0\n") << "only the first power LED is driven";
    // The red inversion is a property of bay LEDs: a red error LED still lights with mode 1.
    EXPECT_EQ(attr("d:red:err", "brightness"), "1");
    EXPECT_EQ(attr("e:blue:uid", "brightness"), "1");
    EXPECT_EQ(attr("f:green:sata1", "brightness"), "0\n");
}

TEST(LedModes, Refusals) {
    led("p:pwr");
    struct Case {
        int kind, bay, mode, err;
    } cases[] = {
        {LED_BACKUP, 0, LED_MODE_ON, ENOENT}, // no such LED
        {LED_DISK, 3, LED_MODE_ON, ENOENT},   // no LED of that bay
        {5, 0, LED_MODE_ON, EINVAL},          // no such kind
        {-1, 0, LED_MODE_ON, EINVAL},
        {LED_POWER, 0, 6, EINVAL}, // no such mode: a caller's mistake is not reported as done
        {LED_POWER, 0, -1, EINVAL},
    };
    for (const Case &c : cases) {
        WriteOrder order({"p:pwr"});
        errno = 0;
        EXPECT_EQ(set_led(0, c.kind, c.bay, c.mode), -1) << c.kind << " " << c.mode;
        EXPECT_EQ(errno, c.err) << c.kind << " " << c.mode;
        EXPECT_EQ(order.writes(), Writes{}) << c.kind << " " << c.mode;
    }
}

// An attribute that cannot be opened leaves the LED without the mode asked for: that is a failure of the
// call, and the other attributes are still written.
TEST(LedModes, UnwritableAttributeIsAFailure) {
    led("p:pwr");
    kvtest::make_symlink("/sys/no/such/dir/delay_on", "/sys/devices/platform/leds/leds/p:pwr/delay_on");
    errno = 0;
    EXPECT_EQ(set_led(0, LED_POWER, 0, LED_MODE_SLOW_BLINK), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(attr("p:pwr", "trigger"), "timer");
    EXPECT_EQ(attr("p:pwr", "delay_off"), "500");

    led("f:green:sata2");
    led("g:green:sata2");
    kvtest::remove_path("/sys/devices/platform/leds/leds/f:green:sata2/brightness");
    mkdir("/sys/devices/platform/leds/leds/f:green:sata2/brightness", 0755);
    errno = 0;
    EXPECT_EQ(set_led(253, LED_DISK, 2, LED_MODE_ON), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(attr("g:green:sata2", "brightness"), "1") << "the bay's other LED is still set";
}

// ---------------------------------------------------------------------------------------------------------------
// Disk-bay LEDs

TEST(LedBays, PatternMatchesSataAndSasLedsOfTheBayOnly) {
    for (const char *n : {"a:green:sata1", "b:green:sas1", "c:green:sata11", "d:green:sata10",
                          "e:green:sata2", "f:green:sata", "g:green:disk1"})
        led(n);
    EXPECT_EQ(set_led(253, LED_DISK, 1, LED_MODE_ON), 0);
    std::map<std::string, std::string> want = {{"a:green:sata1", "1"},    {"b:green:sas1", "1"},
                                               {"c:green:sata11", "0\n"}, {"d:green:sata10", "0\n"},
                                               {"e:green:sata2", "0\n"},  {"f:green:sata", "0\n"},
                                               {"g:green:disk1", "0\n"}};
    for (const auto &[name, brightness] : want)
        EXPECT_EQ(attr(name, "brightness"), brightness) << name;
}

// A bay with a green and a red LED: "on" lights the green one and darkens the red one; "slow blink" blinks
// the green one and lights the red one steadily; the other modes are the same for both.
TEST(LedBays, GreenAndRedLedOfOneBay) {
    led("bay:green:sata3");
    led("bay:red:sata3");
    struct Case {
        int mode;
        Writes writes;
    } cases[] = {
        {1,
         {"bay:green:sata3/trigger=none", "bay:green:sata3/brightness=1", "bay:red:sata3/trigger=none",
          "bay:red:sata3/brightness=0"}},
        {2,
         {"bay:green:sata3/brightness=1", "bay:green:sata3/trigger=timer", "bay:green:sata3/delay_on=500",
          "bay:green:sata3/delay_off=500", "bay:red:sata3/trigger=none", "bay:red:sata3/brightness=1"}},
        {0,
         {"bay:green:sata3/trigger=none", "bay:green:sata3/brightness=0", "bay:red:sata3/trigger=none",
          "bay:red:sata3/brightness=0"}},
        {3,
         {"bay:green:sata3/brightness=1", "bay:green:sata3/trigger=timer", "bay:green:sata3/delay_on=100",
          "bay:green:sata3/delay_off=100", "bay:red:sata3/brightness=1", "bay:red:sata3/trigger=timer",
          "bay:red:sata3/delay_on=100", "bay:red:sata3/delay_off=100"}},
        {5,
         {"bay:green:sata3/brightness=1", "bay:green:sata3/trigger=heartbeat", "bay:red:sata3/brightness=1",
          "bay:red:sata3/trigger=heartbeat"}},
    };
    for (const Case &c : cases) {
        WriteOrder order({"bay:green:sata3", "bay:red:sata3"});
        EXPECT_EQ(set_led(253, LED_DISK, 3, c.mode), 0) << c.mode;
        EXPECT_EQ(order.writes(), c.writes) << "mode " << c.mode;
    }
}

// On T27 and T28 every bay LED is a fault LED when set, whatever its name; type 0 is the machine's type.
TEST(LedBays, EveryBayLedIsRedOnT27AndT28) {
    led("bay:green:sata1", "[none]", "1");
    for (unsigned type : {27u, 28u}) {
        EXPECT_EQ(set_led(type, LED_DISK, 1, LED_MODE_ON), 0);
        EXPECT_EQ(attr("bay:green:sata1", "brightness"), "0") << type;
        EXPECT_EQ(set_led(type, LED_DISK, 1, LED_MODE_SLOW_BLINK), 0);
        EXPECT_EQ(attr("bay:green:sata1", "trigger"), "none") << type;
        EXPECT_EQ(attr("bay:green:sata1", "brightness"), "1") << type;
    }
    EXPECT_EQ(set_led(29, LED_DISK, 1, LED_MODE_ON), 0);
    EXPECT_EQ(attr("bay:green:sata1", "brightness"), "1") << "T29 bay LEDs are ordinary";

    write_file("/run/.systype", "T27");
    EXPECT_EQ(set_led(0, LED_DISK, 1, LED_MODE_ON), 0);
    EXPECT_EQ(attr("bay:green:sata1", "brightness"), "0") << "type 0 means the machine's type, T27";
}

// ---------------------------------------------------------------------------------------------------------------
// Reading back

TEST(LedReadBack, ModeFromTriggerDelayAndBrightness) {
    // The kernel lists every trigger it has; on a kernel with many the active one lies far beyond the first
    // 128 bytes of the list.
    std::string many;
    for (int i = 0; i < 20; i++)
        many += "kbd-trigger" + std::to_string(i) + " ";
    struct Case {
        const char *trigger, *brightness, *delay_on;
        int mode;
    } cases[] = {
        {"[none] timer heartbeat", "0", "", 0},         {"[none] timer heartbeat", "1", "", 1},
        {"[none] timer heartbeat", "255", "", 1},       {"none [timer] heartbeat", "1", "500", 2},
        {"none [timer] heartbeat", "1", "250", 2},      {"none [timer] heartbeat", "0", "100", 3},
        {"none [timer] heartbeat", "1", "50", 4},       {"none timer [heartbeat]", "0", "", 5},
        {"none disk-activity [heartbeat]", "1", "", 5},
    };
    for (const Case &c : cases) {
        for (const std::string &prefix : {std::string(), many}) {
            kvtest::remove_path("/sys/class/leds");
            kvtest::remove_path("/sys/devices/platform/leds");
            led("p:pwr", prefix + c.trigger, c.brightness, c.delay_on);
            EXPECT_EQ(get_led(0, LED_POWER, 0), c.mode)
                << prefix.size() << " " << c.trigger << " " << c.delay_on;
        }
    }
}

TEST(LedReadBack, KindsAndFailures) {
    led("e:red:err", "[none]", "1");
    led("b:backup", "[none]", "0");
    led("u:uid", "[none]", "1");
    EXPECT_EQ(get_led(0, LED_ERROR, 0), 1) << "a named LED reads as it is lit, red or not";
    EXPECT_EQ(get_led(0, LED_BACKUP, 0), 0);
    errno = 0;
    EXPECT_EQ(get_led(0, LED_IDENTIFY, 0), -1) << "identify is set only";
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(get_led(0, LED_POWER, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(get_led(0, 7, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    // A brightness that cannot be read is no answer, not "on".
    kvtest::remove_path("/sys/devices/platform/leds/leds/b:backup/brightness");
    errno = 0;
    EXPECT_EQ(get_led(0, LED_BACKUP, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Bay LEDs in match order: a blinking or heartbeat LED decides at once; a steady one decides when lit (a red
// LED counts as lit when it is dark); the system type plays no part.
TEST(LedReadBack, BayLedsInMatchOrder) {
    struct Case {
        const char *what;
        std::vector<std::vector<std::string>> leds; // name, trigger, brightness, delay_on
        int mode;
    } cases[] = {
        {"green lit", {{"a:green:sata4", "[none]", "1", ""}}, 1},
        {"green dark", {{"a:green:sata4", "[none]", "0", ""}}, 0},
        {"red dark: no fault", {{"a:red:sata4", "[none]", "0", ""}}, 1},
        {"red lit: fault", {{"a:red:sata4", "[none]", "1", ""}}, 0},
        {"green dark, red lit",
         {{"a:green:sata4", "[none]", "0", ""}, {"b:red:sata4", "[none]", "1", ""}},
         0},
        {"green dark, red dark",
         {{"a:green:sata4", "[none]", "0", ""}, {"b:red:sata4", "[none]", "0", ""}},
         1},
        {"green blinking first",
         {{"a:green:sata4", "none [timer]", "1", "100"}, {"b:red:sata4", "[none]", "1", ""}},
         3},
        {"red lit first, green heartbeat",
         {{"a:red:sata4", "[none]", "1", ""}, {"b:green:sata4", "[heartbeat]", "1", ""}},
         5},
        {"lit first, blinking second",
         {{"a:green:sata4", "[none]", "1", ""}, {"b:green:sas4", "none [timer]", "1", "50"}},
         1},
    };
    for (const Case &c : cases) {
        kvtest::remove_path("/sys/class/leds");
        kvtest::remove_path("/sys/devices/platform/leds");
        for (const auto &l : c.leds)
            led(l[0], l[1], l[2], l[3]);
        for (unsigned type : {0u, 27u})
            EXPECT_EQ(get_led(type, LED_DISK, 4), c.mode) << c.what << " on type " << type;
    }
    errno = 0;
    EXPECT_EQ(get_led(0, LED_DISK, 5), -1);
    EXPECT_EQ(errno, ENOENT);
}

// ---------------------------------------------------------------------------------------------------------------
// The bay LEDs of the disks that are there

TEST(LedBays, UpdateLightsTheBaysWhoseDisksArePresent) {
    write_file("/run/.systype", "KVM");
    // Under the virtual machines' rule the disk on SCSI host H sits in bay H - 1; the bay LEDs count from 1.
    for (int host : {1, 2, 4}) {
        kvtest::Disk d;
        d.name = std::string("sd") + static_cast<char>('a' + host - 1);
        d.device_path = "pci0000:00/0000:00:1f.2/ata" + std::to_string(host + 1) + "/host" +
                        std::to_string(host) + "/target" + std::to_string(host) + ":0:0/" +
                        std::to_string(host) + ":0:0:0";
        d.size = 1 << 21;
        d.model = "DISK";
        kvtest::add_disk(d);
    }
    for (int bay = 1; bay <= 6; bay++)
        led("vm:green:sata" + std::to_string(bay), "[none]", bay % 2 ? "0" : "1");
    update_disks_leds_state();
    for (int bay = 1; bay <= 6; bay++) {
        bool present = bay == 1 || bay == 2 || bay == 4;
        EXPECT_EQ(get_led(0, LED_DISK, bay), present ? 1 : 0) << "bay " << bay;
        EXPECT_EQ(attr("vm:green:sata" + std::to_string(bay), "trigger"), "none") << "bay " << bay;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// LCD

// /proc/LCD as a pipe whose reader is the test: every text written to it, in order.
class LcdPipe {
  public:
    LcdPipe() {
        kvtest::remove_path("/proc/LCD");
        EXPECT_EQ(mkfifo("/proc/LCD", 0600), 0);
        fd_ = open("/proc/LCD", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd_, 0);
    }
    ~LcdPipe() { close(fd_); }
    std::string written() {
        std::string out;
        char buf[512];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

  private:
    int fd_ = -1;
};

TEST(Lcd, CommandsAndTextLines) {
    struct Case {
        const char *what;
        int (*call)();
        const char *written;
    } cases[] = {
        {"off", kavari_lcd_off, "4\n"},
        {"dim", kavari_lcd_dimmy, "3\n"},
        {"sharp", kavari_lcd_sharp, "3\n"},
        {"clear", kavari_lcd_clear, "1 \"                \"\n2 \"                \"\n"},
        {"OK", [] { return kavari_lcd_disp_line(1, "OK"); }, "1 \"OK              \"\n"},
        {"20 characters", [] { return kavari_lcd_disp_line(2, "ABCDEFGHIJKLMNOPQRST"); },
         "2 \"ABCDEFGHIJKLMNOP\"\n"},
        // Only the 16 characters shown are looked at.
        {"control character past 16", [] { return kavari_lcd_disp_line(1, "0123456789abcdef\nX"); },
         "1 \"0123456789abcdef\"\n"},
    };
    for (const Case &c : cases) {
        LcdPipe lcd;
        EXPECT_EQ(c.call(), 0) << c.what;
        EXPECT_EQ(lcd.written(), c.written) << c.what;
    }
}

TEST(Lcd, RefusedLinesWriteNothing) {
    struct Case {
        int line;
        const char *text;
    } cases[] = {{0, "x"}, {3, "x"}, {-1, "x"}, {1, nullptr}, {2, "line\n4"}, {1, "a\rb"}, {1, "tab\there"}};
    for (const Case &c : cases) {
        LcdPipe lcd;
        errno = 0;
        EXPECT_EQ(kavari_lcd_disp_line(c.line, c.text), -1) << c.line;
        EXPECT_EQ(errno, EINVAL) << c.line;
        EXPECT_EQ(lcd.written(), "") << c.line;
    }
}

TEST(Lcd, BacklightAndMissingDriver) {
    write_file("/proc/LCDstatus", "1\n");
    EXPECT_EQ(kavari_check_lcd_backlight(), 1);
    write_file("/proc/LCDstatus", "0\n");
    EXPECT_EQ(kavari_check_lcd_backlight(), 0);
    kvtest::remove_path("/proc/LCDstatus");
    EXPECT_EQ(kavari_check_lcd_backlight(), -22);
    // A command file that cannot be opened for writing.
    mkdir("/proc/LCD", 0755);
    errno = 0;
    EXPECT_EQ(kavari_lcd_off(), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(kavari_lcd_disp_line(1, "x"), -1);
}

} // namespace
