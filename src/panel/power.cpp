// SPDX-License-Identifier: LGPL-2.1-or-later
// Power supplies and eSATA units: the supplies' state through an SMBus read on the first I2C bus or through
// the PMBus input voltage the platform driver shows under /proc/kavari, and the LEDs, fan and power of eSATA
// expansion units through the GPIO register of their port multiplier.
#include "panel/power.hpp"

#include "common/files.hpp"
#include "common/handle.hpp"
#include "common/strings.hpp"
#include "kavari.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kv {
namespace {

// ---------------------------------------------------------------------------------------------------------------
// Power supplies

bool reads_pmbus(unsigned type) {
    switch (type) {
    case 27:
    case 28:
    case 32:
    case 33:
    case 44:
    case 45:
        return true;
    default:
        return false;
    }
}

// The supply's files under /proc/kavari by its PMBus address; nullptr for another address.
const char *psu_vin_path(int address) {
    return address == psu1_pmbus_address   ? "/proc/kavari/psu1_vin"
           : address == psu2_pmbus_address ? "/proc/kavari/psu2_vin"
                                           : nullptr;
}

const char *psu_clear_path(int address) {
    return address == psu1_pmbus_address   ? "/proc/kavari/psu1_clear"
           : address == psu2_pmbus_address ? "/proc/kavari/psu2_clear"
                                           : nullptr;
}

// The input voltage of the supply in volts.  A value that cannot be read is no voltage at all (0 V), not the
// LINEAR11 decoding of a read error.
int psu_input_volts(int address) {
    const char *path = psu_vin_path(address);
    if (!path)
        return 0;
    std::optional<int64_t> word = read_int64(path);
    if (!word)
        return 0;
    return linear11_volts(static_cast<uint16_t>(*word & 0xffff));
}

// Zero-volt readings of this process, for the rate of the error log.
std::atomic<unsigned long> zero_readings{0};

int pmbus_status(int address, int pair[2]) {
    int volts = psu_input_volts(address);
    if (volts == 0) {
        if (zero_reading_logged(++zero_readings))
            syslog(LOG_ERR, "psu %x error, reset psu\n", address);
        // Reset the PMBus interface and the supply's fault state, and give both a moment.
        kavari_echo("1", pmbus_reset_path, "w");
        if (const char *clear = psu_clear_path(address))
            kavari_echo("clear", clear, "w");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    int retry = 0;
    while ((volts < psu_volts_min || volts > psu_volts_max) && retry < 5) {
        if (retry == 4)
            syslog(LOG_ERR, "PSU read voltage %x err [%d] state [%d], will retry[retry=%d].\n", address,
                   volts, 0, retry);
        volts = psu_input_volts(address);
        ++retry;
    }
    if (pair) {
        pair[0] = volts;
        pair[1] = 0;
    }
    return retry ? volts : 0;
}

// One byte of the supply's SMBus device: the register read as byte data.
int smbus_status(int address, int reg) {
    Fd bus(::open(i2c_bus_path, O_RDONLY | O_CLOEXEC));
    if (!bus)
        return -1;
    int r = ::ioctl(bus.get(), I2C_SLAVE, static_cast<unsigned long>(address));
    if (r < 0)
        return r;
    i2c_smbus_data data{};
    i2c_smbus_ioctl_data request{};
    request.read_write = I2C_SMBUS_READ;
    request.command = static_cast<uint8_t>(reg);
    request.size = I2C_SMBUS_BYTE_DATA;
    request.data = &data;
    r = ::ioctl(bus.get(), I2C_SMBUS, &request);
    if (r < 0)
        return r;
    return data.byte;
}

// ---------------------------------------------------------------------------------------------------------------
// eSATA units

constexpr esata_port ports_t18[] = {
    {6, 1, 0, "/sys/devices/pci0000:00/0000:00:1c.7/0000:08:00.0/ata9/link9/dev9.0/ata_device/dev9.0/"},
    {5, 2, 0, "/sys/devices/pci0000:00/0000:00:1c.7/0000:08:00.0/ata10/link10/dev10.0/ata_device/dev10.0/"},
    {4, 3, 0, "/sys/devices/pci0000:00/0000:00:1c.0/0000:04:00.0/ata7/link7/dev7.0/ata_device/dev7.0/"},
};
constexpr esata_port ports_t17[] = {
    {6, 1, 0, "/sys/devices/pci0000:00/0000:00:1c.2/0000:03:00.0/ata7/link7/dev7.0/ata_device/dev7.0/"},
    {5, 2, 0, "/sys/devices/pci0000:00/0000:00:1c.2/0000:03:00.0/ata8/link8/dev8.0/ata_device/dev8.0/"},
};
constexpr esata_port ports_t15[] = {
    {2, 1, 0, "/sys/devices/pci0000:00/0000:00:1f.2/ata5/link5/dev5.0/ata_device/dev5.0/"},
    {1, 2, 0, "/sys/devices/pci0000:00/0000:00:1f.2/ata6/link6/dev6.0/ata_device/dev6.0/"},
};
constexpr esata_port ports_t20[] = {
    {2, 1, 0, "/sys/devices/platform/sata_mv.0/ata5/link5/dev5.0/ata_device/dev5.0/"},
};
constexpr esata_port ports_t19[] = {
    {2, 1, 0, "/sys/devices/platform/sata_mv.0/ata3/link3/dev3.0/ata_device/dev3.0/"},
};
constexpr esata_port ports_t27[] = {
    {3, 1, 0, "/sys/devices/pci0000:00/0000:00:1c.1/0000:04:00.0/ata10/link10/dev10.0/ata_device/dev10.0/"},
    {4, 2, 0, "/sys/devices/pci0000:00/0000:00:1c.1/0000:04:00.0/ata9/link9/dev9.0/ata_device/dev9.0/"},
};
constexpr esata_port ports_t06[] = {
    {3, 1, 0, "/sys/devices/platform/sata_mv.0/ata5/link5/dev5.0/ata_device/dev5.0/"},
    {4, 2, 0, "/sys/devices/platform/sata_mv.0/ata6/link6/dev6.0/ata_device/dev6.0/"},
};
constexpr esata_port ports_t21[] = {
    {2, 1, 0,
     "/sys/devices/soc.0/fd800000.pcie-external0/pci0001:00/0001:00:00.0/0001:01:00.0/ata5/link5/dev5.0/"
     "ata_device/dev5.0/"},
};
constexpr esata_port ports_t31[] = {
    {2, 1, 0, "/sys/class/ata_port/ata8/device/link8/dev8.0/ata_device/dev8.0/"},
};
constexpr esata_port ports_t35[] = {
    {2, 1, 0, "/sys/class/ata_port/ata12/device/link12/dev12.0/ata_device/dev12.0/"},
};

// The units of the model, with the GPIO value last written to each; chosen from the system type on first use
// and kept, like the values, for the life of the process.
struct UnitTable {
    std::mutex lock;
    std::vector<esata_port> rows;

    UnitTable() {
        std::span<const esata_port> ports = esata_ports_of(get_systype());
        rows.assign(ports.begin(), ports.end());
    }

    esata_port *by_unit(int unit) {
        for (esata_port &row : rows)
            if (row.unit == unit)
                return &row;
        return nullptr;
    }

    // The unit on the eSATA port, or -1.
    int unit_of_port(int port) const {
        for (const esata_port &row : rows)
            if (row.port == port)
                return row.unit;
        return -1;
    }
};

UnitTable &units() {
    static UnitTable table;
    return table;
}

// Writes the GPIO register of a unit, but only to a port multiplier that identifies itself as the supported
// one: the register of any other device means something else.
int gpio_write(esata_port *row, uint32_t value) {
    if (!row) {
        errno = ENODEV;
        return -1;
    }
    std::string dir = row->path;
    if (read_int64(dir + "/gscr") != esata_pmp_id) {
        errno = ENODEV;
        return -1;
    }
    char text[16];
    if (!format_to(text, sizeof text, "0x%x", value)) {
        errno = EINVAL;
        return -1;
    }
    row->gpio = static_cast<int>(value);
    std::string gpio = dir + "/gpio";
    return write_while_busy([&] { return write_text(gpio.c_str(), text, "w") == 0 ? 0 : -1; },
                            gpio_busy_window);
}

// Bit b of the unit's register to on or off, starting from the value last written.  KV_ESATA_NO_UNIT for a
// bit outside the register or an unknown unit.
int gpio_set_bit(int unit, int bit, bool on) {
    UnitTable &t = units();
    std::lock_guard guard(t.lock);
    esata_port *row = t.by_unit(unit);
    if (bit < 0 || bit > 31 || !row) {
        errno = EINVAL;
        return KV_ESATA_NO_UNIT;
    }
    uint32_t value = static_cast<uint32_t>(row->gpio) & ~(1u << bit);
    if (on)
        value |= 1u << bit;
    return gpio_write(row, value);
}

constexpr int fan_speed_shift = 16;

int gpio_set_fan_speed(int unit, int speed) {
    UnitTable &t = units();
    std::lock_guard guard(t.lock);
    esata_port *row = t.by_unit(unit);
    if (!row) {
        errno = EINVAL;
        return KV_ESATA_NO_UNIT;
    }
    uint32_t value = static_cast<uint32_t>(row->gpio) & ~(0xfu << fan_speed_shift);
    value |= (static_cast<uint32_t>(speed) & 0xfu) << fan_speed_shift;
    return gpio_write(row, value);
}

int unit_of_port(int port) {
    UnitTable &t = units();
    std::lock_guard guard(t.lock);
    int unit = t.unit_of_port(port);
    if (unit < 0)
        errno = ENODEV;
    return unit;
}

// The eSATA unit a device hangs off; -1 when it is on no eSATA port.  A USB or SD location number is no unit,
// even where it equals the number of one.
int unit_of_device(const char *device) {
    int kind = 0, unit = -1;
    if (!device) {
        errno = EINVAL;
        return -1;
    }
    if (get_ext_storage_location(device, nullptr, &kind, &unit) != 0)
        return -1;
    if (kind != EXT_KIND_ESATA) {
        errno = ENODEV;
        return -1;
    }
    return unit;
}

// GPIO register bits.
constexpr int gpio_unit_led1 = 0;
constexpr int gpio_unit_led2 = 1;
constexpr int gpio_fan_stop = 10;
constexpr int gpio_disk_led0 = 11;
constexpr int gpio_power = 21;
constexpr int gpio_power_off = 30;

} // namespace

int linear11_volts(uint16_t word) noexcept {
    int exponent = static_cast<int16_t>(word) >> 11;                            // bits 15..11, sign kept
    int mantissa = static_cast<int16_t>(static_cast<uint16_t>(word << 5)) >> 5; // bits 10..0, sign-extended
    if (exponent >= 0)
        return mantissa * (1 << exponent);
    return mantissa / (1 << -exponent);
}

bool zero_reading_logged(unsigned long count) noexcept {
    return count % 4000 == 1;
}

std::span<const esata_port> esata_ports_of(unsigned systype) noexcept {
    switch (systype) {
    case 18:
    case 29:
        return ports_t18;
    case 17:
        return ports_t17;
    case 15:
    case 16:
        return ports_t15;
    case 20:
        return ports_t20;
    case 19:
        return ports_t19;
    case 27:
    case 28:
    case 30:
        return ports_t27;
    case 6:
        return ports_t06;
    case 21:
    case 22:
        return ports_t21;
    case 31:
    case 38:
    case 39:
    case 40:
    case 41:
        return ports_t31;
    case 35:
    case 36:
        return ports_t35;
    default:
        return {};
    }
}

int write_while_busy(const std::function<int()> &write, std::chrono::steady_clock::duration window) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        int r = write();
        if (r == 0 || errno != EBUSY || std::chrono::steady_clock::now() - start >= window)
            return r;
    }
}

} // namespace kv

extern "C" {

int get_psu_addr(unsigned int systype, int supply, int *address, int *reg) {
    if ((supply != 1 && supply != 2) || !address || !reg) {
        errno = EINVAL;
        return -1;
    }
    if (systype == 0)
        systype = get_systype();
    switch (systype) {
    case 7:
        *address = supply == 1 ? 0x39 : 0x38;
        *reg = 0x0c;
        return 0;
    case 8:
    case 9:
    case 10:
        *address = supply == 1 ? 0x38 : 0x39;
        *reg = 0x0c;
        return 0;
    default:
        if (!kv::reads_pmbus(systype))
            return 1;
        *address = supply == 1 ? kv::psu1_pmbus_address : kv::psu2_pmbus_address;
        *reg = 0xa40;
        return 0;
    }
}

int get_psu_power_status(unsigned int systype, int supply) {
    if (systype == 0)
        systype = get_systype();
    int address = 0, reg = 0;
    int r = get_psu_addr(systype, supply, &address, &reg);
    if (r != 0)
        return r;
    if (kv::reads_pmbus(systype)) {
        int pair[2] = {0, 0};
        get_psu_power_status_t27(address, reg, pair);
        return pair[0] > 0 ? 1 : 0;
    }
    return kv::smbus_status(address, reg);
}

int get_psu_power_status_t27(int address, int reg, int pair[2]) {
    (void)reg; // the platform driver reads the supply's register itself
    return kv::pmbus_status(address, pair);
}

int ESATA_set_led(const char *devname, int mode, int on) {
    try {
        int unit = kv::unit_of_device(devname);
        if (unit < 0)
            return -1;
        int bit;
        switch (mode) {
        case 1:
            bit = kv::gpio_unit_led1;
            break;
        case 2:
            bit = kv::gpio_unit_led2;
            break;
        case 3: {
            // The unit has five disk LEDs, one per port-multiplier channel.
            int channel = get_disk_channel(devname);
            if (channel < 0 || channel > 4) {
                errno = ERANGE;
                return -1;
            }
            bit = kv::gpio_disk_led0 + channel;
            break;
        }
        default:
            errno = EINVAL;
            return -1;
        }
        return kv::gpio_set_bit(unit, bit, on != 0);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

int ESATA_set_fan(int port, int speed) {
    try {
        int unit = kv::unit_of_port(port);
        if (unit < 0)
            return -1;
        // Speed 0 stops the fan through its own bit and leaves the speed bits as they were.
        if (speed == 0)
            return kv::gpio_set_bit(unit, kv::gpio_fan_stop, true);
        return kv::gpio_set_fan_speed(unit, speed);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

int ESATA_power_off(const char *devname, int port) {
    try {
        int unit;
        if (devname) {
            unit = kv::unit_of_device(devname);
        } else if (port == -1) {
            errno = EINVAL;
            return -1;
        } else {
            unit = kv::unit_of_port(port);
        }
        if (unit < 0)
            return -1;
        kv::gpio_set_bit(unit, kv::gpio_power, false);
        return kv::gpio_set_bit(unit, kv::gpio_power_off, true);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

} // extern "C"
