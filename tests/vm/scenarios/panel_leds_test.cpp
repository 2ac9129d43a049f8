// SPDX-License-Identifier: LGPL-2.1-or-later
// The front-panel LEDs on real LED class devices of the guest kernel.  Two virtual input devices made through
// uinput get LED class devices from the input-leds driver (eleven each); a tmpfs over /sys/class/leds gives
// them the appliance's names through links, so every write of the library lands in the kernel's LED core and
// its timer and heartbeat triggers.  The kernel's own attributes show what the library set, and the disk-bay
// LEDs after update_disks_leds_state follow the AHCI disks that are there.
#include "kavari.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/input.h>
#include <linux/uinput.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char leds[] = "/sys/class/leds";

std::string read_attr(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    std::string t = s.str();
    while (!t.empty() && (t.back() == '\n' || t.back() == ' '))
        t.pop_back();
    return t;
}

// The LED names input-leds gives the LEDs of an input device, in LED code order.
constexpr const char *input_led_names[] = {"numlock", "capslock", "scrolllock", "compose", "kana",    "sleep",
                                           "suspend", "mute",     "misc",       "mail",    "charging"};

// A virtual input device with all eleven LEDs; its LED class directories once the kernel has made them.
class VirtualLeds {
  public:
    explicit VirtualLeds(const char *name) {
        fd_ = open("/dev/uinput", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            return;
        ioctl(fd_, UI_SET_EVBIT, EV_LED);
        for (int code = 0; code < 11; code++)
            ioctl(fd_, UI_SET_LEDBIT, code);
        uinput_setup setup{};
        setup.id.bustype = BUS_VIRTUAL;
        snprintf(setup.name, sizeof setup.name, "%s", name);
        if (ioctl(fd_, UI_DEV_SETUP, &setup) != 0 || ioctl(fd_, UI_DEV_CREATE) != 0)
            return;
        char sys[64] = {};
        if (ioctl(fd_, UI_GET_SYSNAME(sizeof sys), sys) < 0)
            return;
        std::string input = std::string("/sys/devices/virtual/input/") + sys;
        for (const char *led : input_led_names)
            dirs_.push_back(input + "/" + sys + "::" + led);
    }
    ~VirtualLeds() {
        if (fd_ >= 0) {
            ioctl(fd_, UI_DEV_DESTROY);
            close(fd_);
        }
    }
    // True once every LED directory is there (bounded wait).
    bool ready() const {
        if (dirs_.size() != 11)
            return false;
        for (int i = 0; i < 500; i++) {
            bool all = true;
            for (const std::string &d : dirs_)
                all = all && access((d + "/trigger").c_str(), F_OK) == 0;
            if (all)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    const std::string &dir(int i) const { return dirs_.at(static_cast<size_t>(i)); }
    // The LED states the device received (EV_LED events), by code; later events win.
    std::map<int, int> events() const {
        std::map<int, int> out;
        input_event e;
        while (read(fd_, &e, sizeof e) == static_cast<ssize_t>(sizeof e))
            if (e.type == EV_LED)
                out[e.code] = e.value;
        return out;
    }

  private:
    int fd_ = -1;
    std::vector<std::string> dirs_;
};

// The appliance's names of the LEDs: four named LEDs, green LEDs of bays 1 to 12 and red ones of bays 1
// and 7.
struct Panel {
    std::map<std::string, std::string> target; // appliance name -> real LED class directory
};

class RealLeds : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(system("modprobe -a uinput input_leds ledtrig_timer ledtrig_heartbeat"), 0);
        first_ = new VirtualLeds("kavari-panel-0");
        second_ = new VirtualLeds("kavari-panel-1");
        ASSERT_TRUE(first_->ready()) << "no LED class devices of the first virtual input device";
        ASSERT_TRUE(second_->ready()) << "no LED class devices of the second virtual input device";
        std::vector<std::string> names = {"kavari:blue:backup", "kavari:green:pwr", "kavari:red:err",
                                          "kavari:blue:uid"};
        for (int bay = 1; bay <= 12; bay++)
            names.push_back("kavari:green:sata" + std::to_string(bay));
        names.push_back("kavari:red:sata1");
        names.push_back("kavari:red:sata7");
        ASSERT_LE(names.size(), 22u);
        ASSERT_EQ(mount("tmpfs", leds, "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
        mounted_ = true;
        for (size_t i = 0; i < names.size(); i++) {
            const VirtualLeds *dev = i < 11 ? first_ : second_;
            const std::string &real = dev->dir(static_cast<int>(i % 11));
            ASSERT_EQ(symlink(real.c_str(), (std::string(leds) + "/" + names[i]).c_str()), 0) << names[i];
        }
    }
    static void TearDownTestSuite() {
        if (mounted_)
            umount2(leds, MNT_DETACH);
        delete first_;
        delete second_;
        system("modprobe -r ledtrig_timer ledtrig_heartbeat uinput");
    }
    static std::string attr(const std::string &name, const char *a) {
        return read_attr(std::string(leds) + "/" + name + "/" + a);
    }
    // The active trigger: the bracketed word of the kernel's trigger list.
    static std::string active_trigger(const std::string &name) {
        std::string list = attr(name, "trigger");
        size_t open = list.find('['), close = list.find(']', open);
        return open == std::string::npos || close == std::string::npos
                   ? ""
                   : list.substr(open + 1, close - open - 1);
    }

    static VirtualLeds *first_, *second_;
    static bool mounted_;
};

VirtualLeds *RealLeds::first_ = nullptr;
VirtualLeds *RealLeds::second_ = nullptr;
bool RealLeds::mounted_ = false;

TEST_F(RealLeds, SteadyModesReachTheDevice) {
    first_->events();
    ASSERT_EQ(set_led(0, LED_POWER, 0, LED_MODE_ON), 0) << strerror(errno);
    EXPECT_EQ(active_trigger("kavari:green:pwr"), "none");
    EXPECT_EQ(attr("kavari:green:pwr", "brightness"), "1");
    EXPECT_EQ(get_led(0, LED_POWER, 0), LED_MODE_ON);
    EXPECT_EQ(first_->events()[LED_CAPSL], 1) << "input-leds passed the LED on to the device";
    ASSERT_EQ(set_led(0, LED_POWER, 0, LED_MODE_OFF), 0);
    EXPECT_EQ(attr("kavari:green:pwr", "brightness"), "0");
    EXPECT_EQ(get_led(0, LED_POWER, 0), LED_MODE_OFF);
    EXPECT_EQ(first_->events()[LED_CAPSL], 0);
}

// The timer trigger keeps the delays as the library sets them, and the kernel's list shows which is active.
TEST_F(RealLeds, BlinkModesSetTheKernelsTimer) {
    struct Case {
        int mode;
        const char *delay;
    } cases[] = {{LED_MODE_SLOW_BLINK, "500"},
                 {LED_MODE_FAST_BLINK, "100"},
                 {LED_MODE_FASTER_BLINK, "50"},
                 {LED_MODE_SLOW_BLINK, "500"}};
    for (const char *name : {"kavari:blue:backup", "kavari:red:err"}) {
        int kind = std::strstr(name, "backup") ? LED_BACKUP : LED_ERROR;
        for (const Case &c : cases) {
            ASSERT_EQ(set_led(0, kind, 0, c.mode), 0) << name << " " << c.mode << ": " << strerror(errno);
            EXPECT_EQ(active_trigger(name), "timer") << name << " " << c.mode;
            EXPECT_EQ(attr(name, "delay_on"), c.delay) << name << " " << c.mode;
            EXPECT_EQ(attr(name, "delay_off"), c.delay) << name << " " << c.mode;
            EXPECT_EQ(get_led(0, kind, 0), c.mode) << name;
        }
        ASSERT_EQ(set_led(0, kind, 0, LED_MODE_OFF), 0);
        EXPECT_EQ(active_trigger(name), "none");
        EXPECT_EQ(access((std::string(leds) + "/" + name + "/delay_on").c_str(), F_OK), -1)
            << "the timer's attributes go with the trigger";
    }
    // This kernel's trigger list is long: the active trigger lies past its first 128 bytes.
    ASSERT_EQ(set_led(0, LED_POWER, 0, LED_MODE_FAST_BLINK), 0);
    std::string list = attr("kavari:green:pwr", "trigger");
    std::printf("trigger list of %zu bytes, [timer] at %zu\n", list.size(), list.find("[timer]"));
    EXPECT_EQ(get_led(0, LED_POWER, 0), LED_MODE_FAST_BLINK);
    ASSERT_EQ(set_led(0, LED_POWER, 0, LED_MODE_OFF), 0);
}

TEST_F(RealLeds, HeartbeatReadsBackAsFive) {
    ASSERT_EQ(set_led(0, LED_ERROR, 0, LED_MODE_HEARTBEAT), 0) << strerror(errno);
    EXPECT_EQ(active_trigger("kavari:red:err"), "heartbeat");
    EXPECT_EQ(get_led(0, LED_ERROR, 0), LED_MODE_HEARTBEAT);
    // The identify LED can be set, not read.
    ASSERT_EQ(set_led(0, LED_IDENTIFY, 0, LED_MODE_HEARTBEAT), 0);
    EXPECT_EQ(active_trigger("kavari:blue:uid"), "heartbeat");
    EXPECT_EQ(get_led(0, LED_IDENTIFY, 0), -1);
    for (int kind : {LED_ERROR, LED_IDENTIFY})
        ASSERT_EQ(set_led(0, kind, 0, LED_MODE_OFF), 0);
    EXPECT_EQ(active_trigger("kavari:red:err"), "none");
}

// Bay 1 has a green and a red LED: slow blink blinks the green one and lights the red one steadily; on T27
// every bay LED is a fault LED.
TEST_F(RealLeds, RedAndGreenBayLeds) {
    ASSERT_EQ(set_led(0, LED_DISK, 1, LED_MODE_SLOW_BLINK), 0) << strerror(errno);
    EXPECT_EQ(active_trigger("kavari:green:sata1"), "timer");
    EXPECT_EQ(attr("kavari:green:sata1", "delay_on"), "500");
    EXPECT_EQ(active_trigger("kavari:red:sata1"), "none");
    EXPECT_EQ(attr("kavari:red:sata1", "brightness"), "1");
    EXPECT_EQ(get_led(0, LED_DISK, 1), LED_MODE_SLOW_BLINK);
    ASSERT_EQ(set_led(27, LED_DISK, 2, LED_MODE_ON), 0);
    EXPECT_EQ(attr("kavari:green:sata2", "brightness"), "0");
    EXPECT_EQ(set_led(0, LED_DISK, 13, LED_MODE_ON), -1) << "no LED of bay 13";
    EXPECT_EQ(errno, ENOENT);
}

// Without the timer trigger the kernel refuses "timer" and the LED has no delay attributes: the LED does not
// blink, and the call says so.
TEST_F(RealLeds, BlinkWithoutTheTimerTriggerFails) {
    DIR *d = opendir(leds);
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        FILE *f = fopen((std::string(leds) + "/" + e->d_name + "/trigger").c_str(), "w");
        ASSERT_NE(f, nullptr) << e->d_name;
        fputs("none", f);
        fclose(f);
    }
    closedir(d);
    ASSERT_EQ(system("modprobe -r ledtrig_timer"), 0);
    errno = 0;
    EXPECT_EQ(set_led(0, LED_POWER, 0, LED_MODE_FAST_BLINK), -1);
    EXPECT_EQ(errno, EINVAL) << strerror(errno);
    EXPECT_EQ(active_trigger("kavari:green:pwr"), "none");
    EXPECT_EQ(get_led(0, LED_POWER, 0), LED_MODE_ON) << "lit, as the first write left it, but not blinking";
    ASSERT_EQ(system("modprobe ledtrig_timer"), 0);
    EXPECT_EQ(set_led(0, LED_POWER, 0, LED_MODE_FAST_BLINK), 0) << strerror(errno);
    EXPECT_EQ(get_led(0, LED_POWER, 0), LED_MODE_FAST_BLINK);
    ASSERT_EQ(set_led(0, LED_POWER, 0, LED_MODE_OFF), 0);
}

// The bays that hold a disk, counted from 0: the runner names the SATA disks in bay order.
std::set<int> bays_with_disks() {
    std::set<int> bays;
    std::istringstream in(std::getenv("KV_DISKS") ? std::getenv("KV_DISKS") : "");
    int bay = 0;
    for (std::string name; in >> name; ++bay)
        bays.insert(bay);
    return bays;
}

TEST_F(RealLeds, UpdateLightsExactlyTheBaysWithDisks) {
    // Start from the opposite: every bay LED lit, the red ones too.
    for (int bay = 1; bay <= 12; bay++)
        ASSERT_EQ(set_led(253, LED_DISK, bay, LED_MODE_SLOW_BLINK), 0) << bay;
    std::set<int> present = bays_with_disks();
    ASSERT_FALSE(present.empty()) << "no disks in KV_DISKS";
    update_disks_leds_state();
    std::string lit;
    for (int bay = 1; bay <= 12; bay++) {
        bool disk = present.count(bay - 1) > 0;
        std::string green = "kavari:green:sata" + std::to_string(bay);
        EXPECT_EQ(active_trigger(green), "none") << "bay " << bay;
        EXPECT_EQ(attr(green, "brightness"), disk ? "1" : "0") << "bay " << bay;
        // A dark red LED reads as "no fault" (1) whatever the green one beside it shows.
        int want = disk || bay == 7 ? 1 : 0;
        EXPECT_EQ(get_led(0, LED_DISK, bay), want) << "bay " << bay;
        if (disk)
            lit += " " + std::to_string(bay);
    }
    // A red LED is dark both where a disk is (no fault) and where none is.
    EXPECT_EQ(attr("kavari:red:sata1", "brightness"), "0");
    EXPECT_EQ(attr("kavari:red:sata7", "brightness"), "0");
    std::printf("bays lit:%s\n", lit.c_str());
    for (int bay = 1; bay <= 12; bay++)
        set_led(253, LED_DISK, bay, LED_MODE_OFF);
}

} // namespace
