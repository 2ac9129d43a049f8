// SPDX-License-Identifier: LGPL-2.1-or-later
// Power supplies and eSATA units on fixtures of the platform driver's /proc/kavari files and of the port
// multipliers' gscr and gpio attributes: supply addresses per model, LINEAR11 voltages, the zero-volt reset
// and its rate-limited log, the retry window, the eSATA unit table of every model, the GPIO register bits and
// the rules that guard writing it (identification, the value kept per unit, busy attributes).
#include "kavari.h"
#include "panel/power.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kvtest::read_file;
using kvtest::write_file;

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Power supplies

TEST(PsuAddress, EveryModelWithSupplyMonitoring) {
    struct Case {
        std::vector<unsigned> types;
        int first, second, reg;
    } cases[] = {
        {{7}, 0x39, 0x38, 0x0c},
        {{8, 9, 10}, 0x38, 0x39, 0x0c},
        {{27, 28, 32, 33, 44, 45}, 0xb0, 0xb2, 0xa40},
    };
    for (const Case &c : cases) {
        for (unsigned type : c.types) {
            int address = -1, reg = -1;
            EXPECT_EQ(get_psu_addr(type, 1, &address, &reg), 0) << type;
            EXPECT_EQ(address, c.first) << type;
            EXPECT_EQ(reg, c.reg) << type;
            EXPECT_EQ(get_psu_addr(type, 2, &address, &reg), 0) << type;
            EXPECT_EQ(address, c.second) << type;
        }
    }
    for (unsigned type : {6u, 19u, 29u, 37u, 253u}) {
        int address = -1, reg = -1;
        EXPECT_EQ(get_psu_addr(type, 1, &address, &reg), 1) << type;
        EXPECT_EQ(address, -1) << type;
        EXPECT_EQ(get_psu_power_status(type, 1), 1) << type;
    }
    int address = -1, reg = -1;
    for (int supply : {0, 3, -1}) {
        errno = 0;
        EXPECT_EQ(get_psu_addr(8, supply, &address, &reg), -1) << supply;
        EXPECT_EQ(errno, EINVAL);
    }
    errno = 0;
    EXPECT_EQ(get_psu_addr(8, 1, nullptr, &reg), -1);
    EXPECT_EQ(errno, EINVAL);
    write_file("/run/.systype", "T07");
    EXPECT_EQ(get_psu_addr(0, 1, &address, &reg), 0);
    EXPECT_EQ(address, 0x39) << "type 0 is the machine's type";
}

TEST(PsuVoltage, Linear11Words) {
    auto word = [](int exponent, int mantissa) {
        return static_cast<uint16_t>(((exponent & 0x1f) << 11) | (mantissa & 0x7ff));
    };
    struct Case {
        int exponent, mantissa, volts;
    } cases[] = {
        {-6, 240, 3},   {0, 230, 230},     {1, -5, -10},    {-1, -5, -2},   {-2, 921, 230}, {-16, 1023, 0},
        {15, 1, 32768}, {0, -1024, -1024}, {0, 1023, 1023}, {-1, 461, 230}, {3, 29, 232},   {-3, -9, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kv::linear11_volts(word(c.exponent, c.mantissa)), c.volts)
            << c.exponent << " " << c.mantissa;
}

TEST(PsuVoltage, ZeroReadingLogRate) {
    std::map<unsigned long, bool> cases = {{1, true},     {2, false},    {3999, false}, {4000, false},
                                           {4001, true},  {4002, false}, {8000, false}, {8001, true},
                                           {12001, true}, {12002, false}};
    for (const auto &[count, logged] : cases)
        EXPECT_EQ(kv::zero_reading_logged(count), logged) << count;
}

// How many times the supply's voltage file was opened: one reading each.  (Closes are watched too: the kernel
// folds identical events that follow each other into one.)
class OpenCount {
  public:
    explicit OpenCount(const char *path) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch(fd_, path, IN_OPEN | IN_CLOSE_NOWRITE);
    }
    ~OpenCount() { close(fd_); }
    int count() {
        int n = 0;
        alignas(inotify_event) char buf[4096];
        ssize_t r;
        while ((r = read(fd_, buf, sizeof buf)) > 0)
            for (char *p = buf; p < buf + r;) {
                auto *e = reinterpret_cast<inotify_event *>(p);
                n += (e->mask & IN_OPEN) != 0;
                p += sizeof(inotify_event) + e->len;
            }
        return n;
    }

  private:
    int fd_;
};

TEST(PsuPmbus, GoodSupplyIsReadOnce) {
    write_file("/proc/kavari/psu1_vin", "0x00e6\n"); // exponent 0, mantissa 230
    write_file("/proc/kavari/psu2_vin", "0xf1cc\n"); // exponent -2, mantissa 460: 115 V
    OpenCount reads("/proc/kavari/psu1_vin");
    int pair[2] = {-1, -1};
    EXPECT_EQ(get_psu_power_status_t27(0xb0, 0xa40, pair), 0) << "no retry was needed";
    EXPECT_EQ(pair[0], 230);
    EXPECT_EQ(pair[1], 0);
    EXPECT_EQ(reads.count(), 1);
    EXPECT_EQ(get_psu_power_status_t27(0xb2, 0xa40, pair), 0);
    EXPECT_EQ(pair[0], 115);
    EXPECT_FALSE(kvtest::path_exists("/proc/kavari/pmbus_reset"));
    EXPECT_EQ(get_psu_power_status(27, 1), 1);
    EXPECT_EQ(get_psu_power_status(45, 2), 1);
    // Only the low 16 bits are the word.
    write_file("/proc/kavari/psu1_vin", "0x100e6\n");
    EXPECT_EQ(get_psu_power_status_t27(0xb0, 0, pair), 0);
    EXPECT_EQ(pair[0], 230);
}

TEST(PsuPmbus, OutOfWindowIsReadFiveTimesMore) {
    struct Case {
        const char *word;
        int volts;
    } cases[] = {{"0x004c", 76}, {"0x011f", 287}, {"0x07fb", -5}};
    for (const Case &c : cases) {
        write_file("/proc/kavari/psu1_vin", c.word);
        kvtest::syslog_clear();
        OpenCount reads("/proc/kavari/psu1_vin");
        int pair[2] = {0, -1};
        EXPECT_EQ(get_psu_power_status_t27(0xb0, 0xa40, pair), c.volts) << c.word;
        EXPECT_EQ(pair[0], c.volts);
        EXPECT_EQ(pair[1], 0);
        EXPECT_EQ(reads.count(), 6) << c.word;
        char line[128];
        snprintf(line, sizeof line, "PSU read voltage b0 err [%d] state [0], will retry[retry=4].", c.volts);
        EXPECT_TRUE(kvtest::syslog_has(LOG_ERR, line)) << line;
        EXPECT_EQ(kvtest::syslog_lines().size(), 1u);
    }
    // The window's edges are good readings.
    for (const char *word : {"0x004d", "0x011e"}) {
        write_file("/proc/kavari/psu2_vin", word);
        OpenCount reads("/proc/kavari/psu2_vin");
        EXPECT_EQ(get_psu_power_status_t27(0xb2, 0xa40, nullptr), 0) << word;
        EXPECT_EQ(reads.count(), 1) << word;
    }
    EXPECT_EQ(get_psu_power_status(32, 2), 1);
    write_file("/proc/kavari/psu2_vin", "0x07fb");
    EXPECT_EQ(get_psu_power_status(32, 2), 0) << "a negative voltage is no power";
}

// A supply reading 0 V: the PMBus interface is reset and the supply's fault cleared before it is read again.
// The reset is a pipe whose reader stands in for the driver: once reset, the supply reads 230 V.
TEST(PsuPmbus, ZeroVoltsResetsClearsAndRecovers) {
    write_file("/proc/kavari/psu2_vin", "0");
    write_file("/proc/kavari/psu2_clear", "");
    ASSERT_EQ(mkfifo("/proc/kavari/pmbus_reset", 0600), 0);
    std::string reset;
    std::thread driver([&] {
        int fd = open("/proc/kavari/pmbus_reset", O_RDONLY | O_CLOEXEC);
        write_file("/proc/kavari/psu2_vin.new", "0x00e6");
        rename("/proc/kavari/psu2_vin.new", "/proc/kavari/psu2_vin");
        char buf[16];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            reset.append(buf, static_cast<size_t>(n));
        close(fd);
    });
    int pair[2] = {-1, -1};
    EXPECT_EQ(get_psu_power_status_t27(0xb2, 0xa40, pair), 230) << "the voltage of the retry";
    driver.join();
    EXPECT_EQ(pair[0], 230);
    EXPECT_EQ(reset, "1");
    EXPECT_EQ(read_file("/proc/kavari/psu2_clear"), "clear");
    EXPECT_TRUE(kvtest::syslog_has(LOG_ERR, "psu b2 error, reset psu"));
}

TEST(PsuPmbus, ZeroVoltsLoggedOnFirstReadingOnly) {
    write_file("/proc/kavari/psu1_vin", "0x0000");
    for (int i = 0; i < 3; i++) {
        kvtest::remove_path("/proc/kavari/pmbus_reset");
        kvtest::remove_path("/proc/kavari/psu1_clear");
        EXPECT_EQ(get_psu_power_status(28, 1), 0);
        EXPECT_EQ(read_file("/proc/kavari/pmbus_reset"), "1") << "reset on every zero reading";
        EXPECT_EQ(read_file("/proc/kavari/psu1_clear"), "clear");
    }
    int logged = 0;
    for (const kvtest::LogLine &l : kvtest::syslog_lines())
        logged += l.text.find("psu b0 error, reset psu") != std::string::npos;
    EXPECT_EQ(logged, 1);
    EXPECT_TRUE(kvtest::syslog_has(LOG_ERR, "PSU read voltage b0 err [0] state [0], will retry[retry=4]."));
    EXPECT_FALSE(kvtest::path_exists("/proc/kavari/psu2_clear"));
}

// A voltage file that cannot be read is no voltage (0 V), not the decoding of the read error.
TEST(PsuPmbus, MissingVoltageFileIsZero) {
    int pair[2] = {-1, -1};
    EXPECT_EQ(get_psu_power_status_t27(0xb0, 0xa40, pair), 0);
    EXPECT_EQ(pair[0], 0);
    EXPECT_TRUE(kvtest::syslog_has(LOG_ERR, "psu b0 error, reset psu"));
    EXPECT_TRUE(kvtest::syslog_has(LOG_ERR, "PSU read voltage b0 err [0] state [0], will retry[retry=4]."));
}

TEST(PsuSmbus, NoBusDevice) {
    errno = 0;
    EXPECT_EQ(get_psu_power_status(8, 1), -1);
    EXPECT_EQ(errno, ENOENT);
}

// ---------------------------------------------------------------------------------------------------------------
// eSATA units

TEST(EsataTable, EveryModel) {
    const std::string pci = "/sys/devices/pci0000:00/";
    auto dev = [](int n) {
        std::string s = std::to_string(n);
        return "ata" + s + "/link" + s + "/dev" + s + ".0/ata_device/dev" + s + ".0/";
    };
    struct Row {
        int unit, port;
        std::string path;
    };
    struct Case {
        std::vector<unsigned> types;
        std::vector<Row> rows;
    } cases[] = {
        {{18, 29},
         {{6, 1, pci + "0000:00:1c.7/0000:08:00.0/" + dev(9)},
          {5, 2, pci + "0000:00:1c.7/0000:08:00.0/" + dev(10)},
          {4, 3, pci + "0000:00:1c.0/0000:04:00.0/" + dev(7)}}},
        {{17},
         {{6, 1, pci + "0000:00:1c.2/0000:03:00.0/" + dev(7)},
          {5, 2, pci + "0000:00:1c.2/0000:03:00.0/" + dev(8)}}},
        {{15, 16}, {{2, 1, pci + "0000:00:1f.2/" + dev(5)}, {1, 2, pci + "0000:00:1f.2/" + dev(6)}}},
        {{20}, {{2, 1, "/sys/devices/platform/sata_mv.0/" + dev(5)}}},
        {{19}, {{2, 1, "/sys/devices/platform/sata_mv.0/" + dev(3)}}},
        {{27, 28, 30},
         {{3, 1, pci + "0000:00:1c.1/0000:04:00.0/" + dev(10)},
          {4, 2, pci + "0000:00:1c.1/0000:04:00.0/" + dev(9)}}},
        {{6},
         {{3, 1, "/sys/devices/platform/sata_mv.0/" + dev(5)},
          {4, 2, "/sys/devices/platform/sata_mv.0/" + dev(6)}}},
        {{21, 22},
         {{2, 1,
           "/sys/devices/soc.0/fd800000.pcie-external0/pci0001:00/0001:00:00.0/0001:01:00.0/" + dev(5)}}},
        {{31, 38, 39, 40, 41}, {{2, 1, "/sys/class/ata_port/ata8/device/link8/dev8.0/ata_device/dev8.0/"}}},
        {{35, 36}, {{2, 1, "/sys/class/ata_port/ata12/device/link12/dev12.0/ata_device/dev12.0/"}}},
    };
    std::vector<unsigned> listed;
    for (const Case &c : cases) {
        for (unsigned type : c.types) {
            listed.push_back(type);
            std::span<const kv::esata_port> rows = kv::esata_ports_of(type);
            ASSERT_EQ(rows.size(), c.rows.size()) << type;
            for (size_t i = 0; i < rows.size(); i++) {
                EXPECT_EQ(rows[i].unit, c.rows[i].unit) << type << " row " << i;
                EXPECT_EQ(rows[i].port, c.rows[i].port) << type << " row " << i;
                EXPECT_EQ(rows[i].gpio, 0) << type << " row " << i;
                EXPECT_EQ(rows[i].path, c.rows[i].path) << type << " row " << i;
            }
        }
    }
    for (unsigned type = 0; type <= 255; type++) {
        if (std::find(listed.begin(), listed.end(), type) == listed.end()) {
            EXPECT_TRUE(kv::esata_ports_of(type).empty()) << type;
        }
    }
}

// T15: unit 2 on eSATA port 1 (libata port 5), unit 1 on port 2 (libata port 6).
const std::string unit2 = "/sys/devices/pci0000:00/0000:00:1f.2/ata5/link5/dev5.0/ata_device/dev5.0";
const std::string unit1 = "/sys/devices/pci0000:00/0000:00:1f.2/ata6/link6/dev6.0/ata_device/dev6.0";

void port_multiplier(const std::string &dir, const std::string &gscr = "38261095\n") {
    write_file(dir + "/gscr", gscr);
    write_file(dir + "/gpio", "0x0\n");
}

// A disk on a port-multiplier channel of the unit on libata port ATA.
void unit_disk(const std::string &name, int ata, int host, int channel) {
    kvtest::Disk d;
    d.name = name;
    std::string port = "pci0000:00/0000:00:1f.2/ata" + std::to_string(ata);
    d.device_path = port + "/host" + std::to_string(host) + "/target" + std::to_string(host) + ":" +
                    std::to_string(channel) + ":0/" + std::to_string(host) + ":" + std::to_string(channel) +
                    ":0:0";
    d.size = 1 << 21;
    d.model = "DISK";
    kvtest::add_disk(d);
    write_file("/sys/devices/" + port + "/ata_port/ata" + std::to_string(ata) + "/nr_pmp_links", "5\n");
}

class Esata : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file("/run/.systype", "T15");
        port_multiplier(unit2);
        port_multiplier(unit1);
        unit_disk("sdc", 5, 4, 2);
        unit_disk("sdd", 5, 4, 4);
        unit_disk("sde", 5, 4, 5);
        unit_disk("sdf", 6, 5, 0);
    }
    static std::string gpio(const std::string &unit) { return read_file(unit + "/gpio"); }
};

// Every call starts from the value this process last wrote to the unit, not from the hardware.
TEST_F(Esata, BitsBuildOnTheValueLastWritten) {
    struct Step {
        const char *what;
        int (*call)();
        const char *gpio;
    } steps[] = {
        {"unit LED 1 on", [] { return ESATA_set_led("sdc", 1, 1); }, "0x1"},
        {"unit LED 2 on", [] { return ESATA_set_led("/dev/sdc", 2, 5); }, "0x3"},
        {"disk LED of channel 2", [] { return ESATA_set_led("sdc", 3, 1); }, "0x2003"},
        {"disk LED of channel 4", [] { return ESATA_set_led("sdd", 3, 1); }, "0xa003"},
        {"unit LED 1 off", [] { return ESATA_set_led("sdc", 1, 0); }, "0xa002"},
        {"fan speed 17 is speed 1", [] { return ESATA_set_fan(1, 17); }, "0x1a002"},
        {"fan speed 0 sets bit 10, speeds kept", [] { return ESATA_set_fan(1, 0); }, "0x1a402"},
        {"fan speed 15", [] { return ESATA_set_fan(1, 15); }, "0xfa402"},
    };
    for (const Step &s : steps) {
        // The hardware's value is not where a call starts from.
        write_file(unit2 + "/gpio", "0xffffffff\n");
        EXPECT_EQ(s.call(), 0) << s.what;
        EXPECT_EQ(gpio(unit2), s.gpio) << s.what;
    }
    EXPECT_EQ(gpio(unit1), "0x0\n") << "the other unit is untouched";
    EXPECT_EQ(ESATA_set_led("sdf", 3, 1), 0) << "channel 0 of unit 1";
    EXPECT_EQ(gpio(unit1), "0x800");
}

// Power-off: bit 21 cleared in one write, bit 30 set in a second; by device or by eSATA port.
TEST_F(Esata, PowerOffWritesTwice) {
    ASSERT_EQ(ESATA_set_fan(2, 3), 0);
    kvtest::remove_path(unit1 + "/gpio");
    ASSERT_EQ(mkfifo((unit1 + "/gpio").c_str(), 0600), 0);
    int fd = open((unit1 + "/gpio").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ESATA_power_off(nullptr, 2), 0);
    EXPECT_EQ(ESATA_power_off("sdf", -1), 0);
    char buf[128] = {};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "0x300000x400300000x400300000x40030000");

    errno = 0;
    EXPECT_EQ(ESATA_power_off(nullptr, -1), -1);
    EXPECT_EQ(ESATA_power_off(nullptr, 3), -1) << "T15 has no eSATA port 3";
}

TEST_F(Esata, Refusals) {
    // An unsupported port multiplier is never written, and its refused value is not kept.
    write_file(unit2 + "/gscr", "38261096\n");
    EXPECT_EQ(ESATA_set_fan(1, 3), -1);
    EXPECT_EQ(gpio(unit2), "0x0\n");
    kvtest::remove_path(unit2 + "/gscr");
    EXPECT_EQ(ESATA_set_led("sdc", 1, 1), -1);
    EXPECT_EQ(gpio(unit2), "0x0\n");
    write_file(unit2 + "/gscr", "38261095\n");
    EXPECT_EQ(ESATA_set_led("sdc", 2, 1), 0);
    EXPECT_EQ(gpio(unit2), "0x2");

    struct Case {
        const char *what;
        int (*call)();
    } cases[] = {
        {"disk in channel 5", [] { return ESATA_set_led("sde", 3, 1); }},
        {"mode 0", [] { return ESATA_set_led("sdc", 0, 1); }},
        {"mode 4", [] { return ESATA_set_led("sdc", 4, 1); }},
        {"no device", [] { return ESATA_set_led(nullptr, 1, 1); }},
        {"device not there", [] { return ESATA_set_led("sdz", 1, 1); }},
        {"fan of port 3", [] { return ESATA_set_fan(3, 1); }},
        {"fan of port 0", [] { return ESATA_set_fan(0, 1); }},
        {"power-off of a missing device", [] { return ESATA_power_off("sdz", 1); }},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(gpio(unit2), "0x2");
    EXPECT_EQ(gpio(unit1), "0x0\n");
}

// A USB disk's location number is no eSATA unit, even where it equals one: T15's USB location 1 (port 1-3)
// is also the number of the unit on eSATA port 2.
TEST_F(Esata, UsbDiskDrivesNoUnit) {
    kvtest::Disk d;
    d.name = "sdu";
    d.device_path = "pci0000:00/0000:00:1d.0/usb1/1-3/1-3:1.0/host9/target9:0:0/9:0:0:0";
    d.size = 1 << 21;
    kvtest::add_disk(d);
    int kind = 0, location = 0;
    ASSERT_EQ(get_ext_storage_location("sdu", nullptr, &kind, &location), 0);
    ASSERT_EQ(location, 1);
    EXPECT_EQ(ESATA_set_led("sdu", 1, 1), -1);
    EXPECT_EQ(ESATA_power_off("sdu", -1), -1);
    EXPECT_EQ(gpio(unit1), "0x0\n");
}

TEST(EsataNoUnits, ModelWithoutEsataUnits) {
    write_file("/run/.systype", "T32");
    EXPECT_EQ(ESATA_set_fan(1, 1), -1);
    EXPECT_EQ(ESATA_power_off(nullptr, 1), -1);
}

// A busy GPIO attribute is written again at once until it takes the value, up to the window.
TEST(EsataBusy, RetriedWhileBusyWithinTheWindow) {
    int calls = 0;
    auto busy_then = [&](int busy, int last_errno) {
        return [&calls, busy, last_errno] {
            if (++calls <= busy) {
                errno = EBUSY;
                return -1;
            }
            if (last_errno) {
                errno = last_errno;
                return -1;
            }
            return 0;
        };
    };
    EXPECT_EQ(kv::write_while_busy(busy_then(3, 0), std::chrono::seconds(10)), 0);
    EXPECT_EQ(calls, 4) << "an EBUSY that clears";
    calls = 0;
    errno = 0;
    EXPECT_EQ(kv::write_while_busy(busy_then(2, EACCES), std::chrono::seconds(10)), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(calls, 3) << "another error ends the tries";
    calls = 0;
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(kv::write_while_busy(busy_then(1 << 30, 0), std::chrono::milliseconds(50)), -1);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(errno, EBUSY);
    EXPECT_GE(took, std::chrono::milliseconds(50));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_GT(calls, 1);
}

} // namespace
