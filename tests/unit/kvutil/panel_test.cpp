// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil led, lcd, psu and esata on fixtures of the LED class, the LCD files, the power-supply files and an
// eSATA unit's port multiplier: what each command writes or shows, and the input each refuses with one line
// and exit status 2.
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <string>

using kvtest::read_file;
using kvtest::write_file;

namespace {

int kvutil(const std::string &args, std::string *out) {
    return kvtest::run_shell(std::string(kvtest::kvutil_program) + " " + args + " 2>&1", out);
}

void led(const std::string &name, const std::string &trigger, const std::string &brightness) {
    write_file("/sys/class/leds/" + name + "/trigger", trigger + "\n");
    write_file("/sys/class/leds/" + name + "/brightness", brightness + "\n");
}

TEST(KvutilLed, SetGetAndSync) {
    write_file("/run/.systype", "KVM");
    led("k:green:pwr", "[none] timer", "0");
    led("k:green:sata2", "[none] timer", "1");
    std::string out;
    EXPECT_EQ(kvutil("led set power slow", &out), 0) << out;
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file("/sys/class/leds/k:green:pwr/delay_on"), "500");
    EXPECT_EQ(kvutil("led set power 1", &out), 0) << out;
    EXPECT_EQ(read_file("/sys/class/leds/k:green:pwr/brightness"), "1");
    EXPECT_EQ(kvutil("led get power", &out), 0);
    EXPECT_EQ(out, "power: on\n");
    EXPECT_EQ(kvutil("led get disk 2 --json", &out), 0);
    EXPECT_EQ(out, "{\"bay\":2,\"kind\":\"disk\",\"mode\":1,\"state\":\"on\"}\n");
    write_file("/sys/class/leds/k:green:pwr/trigger", "none [heartbeat]\n");
    EXPECT_EQ(kvutil("led get power --json", &out), 0);
    EXPECT_EQ(out, "{\"bay\":null,\"kind\":\"power\",\"mode\":5,\"state\":\"heartbeat\"}\n");
    // No disk is there: sync darkens bay 2.
    EXPECT_EQ(kvutil("led sync", &out), 0) << out;
    EXPECT_EQ(read_file("/sys/class/leds/k:green:sata2/brightness"), "0");
    EXPECT_EQ(kvutil("led set error on", &out), 1);
    EXPECT_EQ(out, "kvutil: led: error: no such LED on this machine\n");
}

TEST(KvutilLed, Refusals) {
    led("k:green:pwr", "[none]", "0");
    const char *cases[] = {
        "led",
        "led blink power",
        "led set",
        "led set lamp on",
        "led set power",
        "led set power blinky",
        "led set power 6",
        "led set disk on",
        "led set disk 0 on",
        "led set disk -1 on",
        "led get identify",
        "led get power on",
        "led set power on --json",
        "led sync now",
        "led set power on x",
    };
    for (const char *c : cases) {
        std::string out;
        EXPECT_EQ(kvutil(c, &out), 2) << c;
        EXPECT_EQ(out.rfind("kvutil: led", 0), 0u) << c << ": " << out;
        EXPECT_EQ(out.find('\n'), out.size() - 1) << c << ": one line, not " << out;
    }
    EXPECT_EQ(read_file("/sys/class/leds/k:green:pwr/brightness"), "0\n");
}

TEST(KvutilLcd, CommandsAndRefusals) {
    write_file("/proc/LCD", "");
    struct Case {
        const char *args;
        const char *written;
    } cases[] = {
        {"lcd show 1 Hello", "1 \"Hello           \"\n"},
        {"lcd show 2 -5C", "2 \"-5C             \"\n"},
        {"lcd show 2 ABCDEFGHIJKLMNOPQRSTUV", "2 \"ABCDEFGHIJKLMNOP\"\n"},
        {"lcd clear", "2 \"                \"\n"},
        {"lcd off", "4\n"},
        {"lcd dim", "3\n"},
        {"lcd sharp", "3\n"},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(kvutil(c.args, &out), 0) << c.args << ": " << out;
        EXPECT_EQ(read_file("/proc/LCD"), c.written) << c.args;
    }
    write_file("/proc/LCD", "untouched");
    for (const char *c :
         {"lcd", "lcd show 3 x", "lcd show 1", "lcd show x y", "lcd show 1 \"$(printf 'a\\nb')\"",
          "lcd blink", "lcd off now", "lcd clear --json"}) {
        std::string out;
        EXPECT_EQ(kvutil(c, &out), 2) << c;
        EXPECT_EQ(out.rfind("kvutil: lcd", 0), 0u) << c << ": " << out;
    }
    EXPECT_EQ(read_file("/proc/LCD"), "untouched");
    // No status file of the driver: no state shown, and a failure.
    std::string out;
    EXPECT_EQ(kvutil("lcd status", &out), 1);
    EXPECT_EQ(out, "kvutil: lcd: status: /proc/LCDstatus could not be read\n");
    write_file("/proc/LCDstatus", "1\n");
    EXPECT_EQ(kvutil("lcd status --json", &out), 0);
    EXPECT_EQ(out, "{\"backlight\":1}\n");
}

TEST(KvutilPsu, StatusOnEachKindOfModel) {
    std::string out;
    write_file("/run/.systype", "T19");
    EXPECT_EQ(kvutil("psu status", &out), 0);
    EXPECT_EQ(out, "this model has no power-supply monitoring\n");
    EXPECT_EQ(kvutil("psu status --json", &out), 0);
    EXPECT_EQ(out, "{\"monitored\":false,\"supplies\":[]}\n");

    write_file("/run/.systype", "T27");
    write_file("/proc/kavari/psu1_vin", "0x00e6\n");
    write_file("/proc/kavari/psu2_vin", "0x00e5\n");
    EXPECT_EQ(kvutil("psu status --json", &out), 0);
    EXPECT_EQ(
        out,
        "{\"monitored\":true,\"supplies\":[{\"address\":176,\"register\":2624,\"status\":1,\"supply\":1},"
        "{\"address\":178,\"register\":2624,\"status\":1,\"supply\":2}]}\n");
    EXPECT_EQ(kvutil("psu status", &out), 0);
    EXPECT_EQ(out, "supply  address  register  status\n"
                   "1       0xb0     0xa40     1\n"
                   "2       0xb2     0xa40     1\n");

    // The SMBus models without the bus device: each supply's read fails, and so does the command.
    write_file("/run/.systype", "T08");
    EXPECT_EQ(kvutil("psu status", &out), 1);
    EXPECT_NE(out.find("1       0x38     0x00c     error: No such file or directory\n"), std::string::npos)
        << out;

    for (const char *c : {"psu", "psu show", "psu status --xml"}) {
        EXPECT_EQ(kvutil(c, &out), 2) << c;
        EXPECT_EQ(out.rfind("kvutil: psu", 0), 0u) << c << ": " << out;
    }
}

TEST(KvutilEsata, LedFanPowerOff) {
    write_file("/run/.systype", "T15");
    const std::string unit2 = "/sys/devices/pci0000:00/0000:00:1f.2/ata5/link5/dev5.0/ata_device/dev5.0";
    const std::string unit1 = "/sys/devices/pci0000:00/0000:00:1f.2/ata6/link6/dev6.0/ata_device/dev6.0";
    for (const std::string &u : {unit1, unit2}) {
        write_file(u + "/gscr", "38261095\n");
        write_file(u + "/gpio", "0x0\n");
    }
    kvtest::Disk d;
    d.name = "sdc";
    d.device_path = "pci0000:00/0000:00:1f.2/ata5/host4/target4:1:0/4:1:0:0";
    d.size = 1 << 21;
    kvtest::add_disk(d);
    write_file("/sys/devices/pci0000:00/0000:00:1f.2/ata5/ata_port/ata5/nr_pmp_links", "5\n");

    std::string out;
    // Each call is a process of its own: the value a unit starts from is the hardware's 0 every time.
    EXPECT_EQ(kvutil("esata led sdc disk on", &out), 0) << out;
    EXPECT_EQ(read_file(unit2 + "/gpio"), "0x1000");
    EXPECT_EQ(kvutil("esata led sdc 2 on", &out), 0) << out;
    EXPECT_EQ(read_file(unit2 + "/gpio"), "0x2");
    EXPECT_EQ(kvutil("esata fan 2 7", &out), 0) << out;
    EXPECT_EQ(read_file(unit1 + "/gpio"), "0x70000");
    EXPECT_EQ(kvutil("esata power-off --port 2", &out), 0) << out;
    EXPECT_EQ(read_file(unit1 + "/gpio"), "0x40000000");
    EXPECT_EQ(kvutil("esata power-off sdc", &out), 0) << out;
    EXPECT_EQ(read_file(unit2 + "/gpio"), "0x40000000");

    write_file(unit2 + "/gscr", "0\n");
    EXPECT_EQ(kvutil("esata led sdc 1 on", &out), 1);
    EXPECT_EQ(out.rfind("kvutil: esata: sdc: the unit's GPIO register could not be written", 0), 0u) << out;

    for (const char *c :
         {"esata", "esata led sdc 4 on", "esata led sdc 1 maybe", "esata led sdc 1", "esata fan 4 1",
          "esata fan 1 16", "esata fan 1 -1", "esata fan x 1", "esata power-off", "esata power-off --port 0",
          "esata power-off sdc --port 1", "esata fan 1 1 --port 1", "esata reset"}) {
        EXPECT_EQ(kvutil(c, &out), 2) << c;
        EXPECT_EQ(out.rfind("kvutil: esata", 0), 0u) << c << ": " << out;
    }
    EXPECT_EQ(read_file(unit1 + "/gpio"), "0x40000000");
}

} // namespace
