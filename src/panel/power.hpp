// SPDX-License-Identifier: LGPL-2.1-or-later
// Power supplies and eSATA expansion units: the supply addresses per model, the PMBus voltage decoding, and
// the GPIO register of each unit's port multiplier.  Tests reach the pieces through this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

namespace kv {

inline constexpr const char i2c_bus_path[] = "/dev/i2c-0";
inline constexpr const char pmbus_reset_path[] = "/proc/kavari/pmbus_reset";

// The PMBus supply addresses of the models that read their supplies through the platform driver.
inline constexpr int psu1_pmbus_address = 0xB0;
inline constexpr int psu2_pmbus_address = 0xB2;

// Input voltages outside this window are read again.
inline constexpr int psu_volts_min = 77;
inline constexpr int psu_volts_max = 286;

// The identification the port multiplier of a supported eSATA unit reports in "gscr".
inline constexpr int64_t esata_pmp_id = 38261095;
// How long a busy GPIO attribute is tried again.
inline constexpr std::chrono::seconds gpio_busy_window{10};

// A PMBus LINEAR11 word in whole volts: bits 15..11 a two's-complement exponent, bits 10..0 a
// two's-complement mantissa; a negative exponent divides, truncating toward zero.
int linear11_volts(uint16_t word) noexcept;

// True when the count-th zero-volt reading of the process is logged: the first and every 4000th after it.
bool zero_reading_logged(unsigned long count) noexcept;

// One row of a model's eSATA unit table.
struct esata_port {
    int unit;         // external storage location of the unit
    int port;         // eSATA port of the chassis
    int gpio;         // last GPIO value written (starts at 0)
    const char *path; // sysfs directory with the port multiplier's "gscr" and "gpio"
};

// The eSATA unit rows of a model with their GPIO values at 0; empty for a model without eSATA units.
std::span<const esata_port> esata_ports_of(unsigned systype) noexcept;

// Calls write until it succeeds or fails with an error other than EBUSY, or until the window has passed since
// the first call; the last call's result (errno as it left it).
int write_while_busy(const std::function<int()> &write, std::chrono::steady_clock::duration window);

} // namespace kv
