// SPDX-License-Identifier: LGPL-2.1-or-later
// Disk health: the SMART data, thresholds and error log parsers, the spin-state sense data, SAS log pages,
// the command blocks sent, the SAS fall-back and SMART-enable retry over a scripted disk, the override file,
// and kvutil smart.
#include "disk/smart.hpp"
#include "kavari.h"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using kvtest::write_file;

namespace {

using Sector = std::array<uint8_t, kv::smart_sector>;
using Summary = std::array<int32_t, SMART_VALUES>;

// Feeds both table builders: smart_table reads id and raw, threshold_table reads id and threshold.
// Threshold lists therefore pass a dummy raw value in between, as in {5, 0, 36}.
struct Attr {
    uint8_t id;
    uint64_t raw;          // 48 bits, stored little-endian in bytes 5 to 10
    uint8_t threshold = 0; // byte 1 of a threshold entry
};

// Builds a SMART READ DATA sector. Entries are packed from byte 2 in steps of 12, in list order,
// so the second attribute starts at byte 14. The rest stays zero, which reads as empty entries
// with id 0. At most 30 attributes fit before the self-test status at byte 363.
Sector smart_table(const std::vector<Attr> &attrs, uint8_t selftest = 0, uint8_t short_min = 0,
                   uint8_t ext_min = 0) {
    Sector s{};
    s[0] = 0x10;
    for (size_t n = 0; n < attrs.size(); ++n) {
        uint8_t *e = s.data() + 2 + 12 * n;
        e[0] = attrs[n].id;
        e[1] = 0x33;       // flags
        e[3] = e[4] = 100; // normalised and worst
        // Low byte first: raw 0x002d00120024 puts 0x24 in byte 5, 0x12 in byte 7 and 0x2d in byte
        // 9 of the entry.
        for (int i = 0; i < 6; ++i)
            e[5 + i] = static_cast<uint8_t>(attrs[n].raw >> (8 * i));
    }
    // These three bytes lie behind the attribute table: the self-test execution status, then the
    // recommended polling minutes of the short and the extended test.
    s[363] = selftest;
    s[372] = short_min;
    s[373] = ext_min;
    return s;
}

// Uses the same offsets and stride as smart_table, but an entry holds only the id and the
// threshold. The raw values in the list are ignored.
Sector threshold_table(const std::vector<Attr> &attrs) {
    Sector s{};
    s[0] = 0x10;
    for (size_t n = 0; n < attrs.size(); ++n) {
        s[2 + 12 * n] = attrs[n].id;
        s[2 + 12 * n + 1] = attrs[n].threshold;
    }
    return s;
}

// Gives a summary a recognisable starting value, so that a test can tell an index the code wrote
// from one it left alone.
Summary filled(int32_t v) {
    Summary s;
    s.fill(v);
    return s;
}

// Starts from 99 so that an index the parser fails to set shows up as 99. A -1 in the result is
// therefore written by the parser and means the attribute is absent.
Summary parse(const Sector &s) {
    Summary out = filled(99);
    kv::parse_smart_data(kv::SmartSector(s), out);
    return out;
}

struct Param {
    uint16_t code;
    std::vector<uint8_t> value;
};

// Builds a SCSI log page: a 4-byte header, then for each parameter a big-endian code, a control
// byte, the value's length and the value. Only the low byte of the page length is filled in, so
// the parameters together must stay below 256 bytes.
std::vector<uint8_t> log_page(uint8_t page, const std::vector<Param> &params) {
    std::vector<uint8_t> p = {page, 0, 0, 0};
    for (const Param &q : params) {
        p.insert(p.end(), {static_cast<uint8_t>(q.code >> 8), static_cast<uint8_t>(q.code), 0x03,
                           static_cast<uint8_t>(q.value.size())});
        p.insert(p.end(), q.value.begin(), q.value.end());
    }
    // The length leaves out the header: one parameter with a 2-byte value makes a 10-byte page
    // with length 6.
    p[3] = static_cast<uint8_t>(p.size() - 4);
    return p;
}

// The low n bytes of v, most significant first: be(1234, 4) gives 00 00 04 d2. Higher bytes of v
// are dropped.
std::vector<uint8_t> be(uint64_t v, int n) {
    std::vector<uint8_t> b(n);
    for (int i = n - 1; i >= 0; --i, v >>= 8)
        b[i] = static_cast<uint8_t>(v);
    return b;
}

// A disk that answers from a script and records what it was sent.
struct ScriptedDisk : kv::DiskCommands {
    std::vector<kv::AtaBlock> sent;
    std::vector<int> pages_asked;
    // The script of the ATA side. The tests use 0 for success, 2 for a command ending with a check
    // condition, which may bring sense data, and -1 for failure. Left empty, it makes the disk
    // reject every ATA command, as a SAS disk does here.
    std::function<int(const kv::AtaBlock &, std::span<uint8_t>, std::span<uint8_t>)> on_ata;
    // Log pages by the number they are requested under. A page missing here fails the request; the
    // page code inside the bytes may differ from the key, which one test uses.
    std::map<int, std::vector<uint8_t>> pages;

    int ata(const kv::AtaBlock &cdb, std::span<uint8_t> data, std::span<uint8_t> sense) override {
        // Recorded before the script answers, so that refused commands and repeats appear in the
        // list too.
        sent.push_back(cdb);
        // A non-data command carries no data buffer: the SCSI-to-ATA layer refuses a transfer that the
        // command block does not announce.
        if (cdb[1] == 0x06) {
            EXPECT_TRUE(data.empty()) << "non-data command " << int(cdb[4]) << "/" << int(cdb[14]);
        }
        return on_ata ? on_ata(cdb, data, sense) : -1;
    }
    bool log_sense(int page, std::span<uint8_t> response) override {
        // Noted even when the page does not exist, so an empty list proves that the log pages were
        // never tried.
        pages_asked.push_back(page);
        auto it = pages.find(page);
        if (it == pages.end())
            return false;
        // Cleared first so that bytes of an earlier, longer page cannot pass for part of this one.
        // The copy below is cut to the caller's buffer.
        std::fill(response.begin(), response.end(), 0);
        std::copy_n(it->second.begin(), std::min(it->second.size(), response.size()), response.begin());
        return true;
    }
    // The ATA command (features register, or the command register when there is none) of every block sent.
    std::vector<int> commands() const {
        // SMART subcommands share the command register value 0xb0 and differ in the features byte:
        // SMART READ DATA is listed as 0xd0, CHECK POWER MODE as 0xe5.
        std::vector<int> v;
        for (const auto &b : sent)
            v.push_back(b[14] == 0xb0 ? b[4] : b[14]);
        return v;
    }
};

// Answers SMART READ DATA with the sector; `enable_first` makes it fail until SMART ENABLE OPERATIONS came.
void answer_smart(ScriptedDisk &disk, Sector data, bool enable_first = false) {
    // The flag must outlive this function and be changed from a lambda whose captured copies are
    // const, so it lives on the heap. Copies of the script share it.
    auto enabled = std::make_shared<bool>(!enable_first);
    disk.on_ata = [data, enabled](const kv::AtaBlock &b, std::span<uint8_t> d, std::span<uint8_t>) {
        if (b[14] != 0xb0)
            return -1;
        if (b[4] == 0xd8) {
            *enabled = true;
            return 0;
        }
        // Any SMART command other than the enable fails while the flag is off, which is what sets
        // off the caller's enable and repeat.
        if (!*enabled)
            return 2;
        // The sector is copied only into a buffer of exactly its size; the self-test command
        // arrives here with an empty one.
        if (b[4] == 0xd0 && d.size() == data.size())
            std::copy(data.begin(), data.end(), d.begin());
        // Only reading the data and starting a self-test succeed. Thresholds and the error log
        // stay rejected even when SMART is enabled.
        return b[4] == 0xd0 || b[4] == 0xd4 ? 0 : -1;
    };
}

TEST(SmartData, AttributesLandAtTheirIndicesWithTheirWidths) {
    // Raw values with high bits set where only the low 16 or 32 bits count; 194 with the min/max bytes that
    // follow the current temperature; no 196; an unlisted attribute and an empty entry in between.
    Sector s = smart_table({{5, 0x00ab00010007},
                            {1, 0xffffffffffff},
                            {10, 0x000100000002},
                            {184, 3},
                            {0, 0x1234},
                            {188, 0x000000050004},
                            {197, 0x0a0012345678},
                            {198, 7},
                            {194, 0x002d00120024},
                            {4, 100},
                            {9, 5000},
                            {12, 40},
                            {193, 70000}},
                           0x00, 2, 54);
    // In the order of the SMART_ indices, not of the table. Attribute 5 keeps its low 16 bits
    // (0x00ab00010007 gives 7), 197 its low 32 (0x12345678), 194 gives 0x24 = 36, and the missing
    // 196 gives -1. The 70000 load cycles would not fit in 16 bits.
    Summary want = {7, -1, 2, 3, 4, 0x12345678, 7, 36, 100, 5000, 40, 70000, 0, 2, 54};
    EXPECT_EQ(parse(s), want);
}

// Attribute 194 wins wherever it stands in the table, but a reading of 0 does not count and lets
// 190 step in. For 190 the upper bytes must be ignored: 0x1f1f001f is 31 degrees.
TEST(SmartData, TemperatureFrom194Before190) {
    struct Case {
        const char *what;
        std::vector<Attr> attrs;
        int32_t temperature;
    } cases[] = {
        {"190 listed before 194", {{190, 0x1f}, {194, 0x28}}, 40},
        {"194 listed before 190", {{194, 0x28}, {190, 0x1f}}, 40},
        {"only 190", {{190, 0x1f1f001f}}, 31},
        {"194 reads 0, then 190", {{194, 0}, {190, 0x1f}}, 31},
        {"no temperature", {{5, 1}}, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parse(smart_table(c.attrs))[SMART_TEMPERATURE], c.temperature) << c.what;
}

// The high half of the status byte is the outcome, the low half the tenths still to run. Outcomes
// 3 to 7 give state 1 and 15 gives state 2 (running), so 0xf9 is a running test with 90% left. The
// low half must not affect the state: 0xf1 and 0xf9 both give 2.
TEST(SmartData, SelfTestStateFromExecutionStatus) {
    const std::pair<uint8_t, int32_t> cases[] = {
        {0x00, 0}, {0x74, 1}, {0xf1, 2}, {0xf9, 2}, {0x30, 1}, {0x42, 1}, {0x58, 1},
        {0x60, 1}, {0x10, 0}, {0x21, 0}, {0x80, 0}, {0x82, 0}, {0x90, 0},
    };
    for (auto [status, state] : cases)
        EXPECT_EQ(parse(smart_table({}, status))[SMART_SELFTEST_STATE], state) << "status " << int(status);
}

TEST(SmartData, ThresholdsOfTheWatchedAttributes) {
    Sector s = threshold_table({{1, 0, 6},
                                {5, 0, 36},
                                {10, 0, 97},
                                {184, 0, 99},
                                {188, 0, 0},
                                {197, 0, 0},
                                {198, 0, 0},
                                {194, 0, 0},
                                {9, 0, 0}});
    Summary out = filled(99);
    kv::parse_smart_thresholds(kv::SmartSector(s), out);
    // A threshold of 0 stays 0, while -1 stands for a missing entry, here 196. Attributes 194 and
    // 9 are in the table but get -1 all the same, since thresholds are kept only for the first
    // seven indices.
    Summary want = {36, -1, 97, 99, 0, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1};
    EXPECT_EQ(out, want);
}

TEST(SmartData, ErrorLogDeviceErrorCount) {
    Sector log{};
    // The count is little-endian: 0x02 and 0x01 make 0x0102 = 258. With the version byte still 0,
    // the same bytes must count as no log and give 0.
    log[452] = 0x02;
    log[453] = 0x01;
    EXPECT_EQ(kv::error_log_count(kv::SmartSector(log)), 0) << "version 0";
    log[0] = 1;
    EXPECT_EQ(kv::error_log_count(kv::SmartSector(log)), 258);
}

// Sense data of CHECK POWER MODE with CK_COND in descriptor format with the ATA Status Return descriptor, or
// in fixed format with the registers in the information field.
std::vector<uint8_t> descriptor_sense(uint8_t count, uint8_t type = 9) {
    std::vector<uint8_t> s(64);
    s[0] = 0x72;
    s[1] = 0x01; // recovered error
    s[3] = 0x1d; // ATA PASS-THROUGH INFORMATION AVAILABLE
    // The descriptor starts at byte 8 and takes 14 bytes: type, additional length 12, then the
    // registers. That puts the count register at byte 13 and the status at byte 21.
    s[7] = 14;
    s[8] = type;
    s[9] = 12;
    s[13] = count;
    s[21] = 0x50; // status: ready
    return s;
}

// Fixed format has the additional sense code in byte 12, left 0, and its qualifier in byte 13.
// Only the pair 0x00/0x1d says that the information field (bytes 3 to 6) holds ATA registers, so
// another qualifier makes the count byte meaningless.
std::vector<uint8_t> fixed_sense(uint8_t count, uint8_t ascq = 0x1d) {
    std::vector<uint8_t> s(64);
    s[0] = 0xf0;
    s[2] = 0x01;
    s[4] = 0x50;
    s[6] = count;
    s[7] = 10;
    s[13] = ascq;
    return s;
}

std::vector<uint8_t> cut(std::vector<uint8_t> s, size_t n) {
    s.resize(n);
    return s;
}

TEST(SmartPowerMode, StandbyFromSenseData) {
    struct Case {
        const char *what;
        std::vector<uint8_t> sense;
        bool standby;
    } cases[] = {
        {"descriptor, count 0x00 (standby)", descriptor_sense(0x00), true},
        {"descriptor, count 0xff (active)", descriptor_sense(0xff), false},
        {"descriptor, count 0x80 (idle)", descriptor_sense(0x80), false},
        {"descriptor of another type only", descriptor_sense(0x00, 0x00), false},
        {"fixed, count 0x00", fixed_sense(0x00), true},
        {"fixed, count 0xff", fixed_sense(0xff), false},
        {"fixed, another additional sense code", fixed_sense(0x00, 0x00), false},
        {"no sense data", std::vector<uint8_t>(64), false},
        // Sense data that ends inside the descriptor (found by fuzzing: the count was read beyond the end).
        {"descriptor cut off before its count", cut(descriptor_sense(0x00), 11), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kv::standby_from_sense(c.sense), c.standby) << c.what;
}

// ---------------------------------------------------------------------------------------------------------------
// The disk's health verdict and its attribute table

// Sense data of SMART RETURN STATUS with CK_COND carrying LBA mid and high.
std::vector<uint8_t> verdict_sense(bool descriptor, uint8_t mid, uint8_t high) {
    std::vector<uint8_t> s = descriptor ? descriptor_sense(0) : fixed_sense(0);
    if (descriptor) {
        s[8 + 9] = mid;
        s[8 + 11] = high;
    } else {
        s[10] = mid;
        s[11] = high;
    }
    return s;
}

TEST(SmartHealth, VerdictFromSenseData) {
    struct Case {
        const char *what;
        std::vector<uint8_t> sense;
        int verdict;
    } cases[] = {
        {"descriptor, passed", verdict_sense(true, 0x4f, 0xc2), SMART_HEALTH_PASSED},
        {"descriptor, threshold exceeded", verdict_sense(true, 0xf4, 0x2c), SMART_HEALTH_FAILED},
        {"fixed, passed", verdict_sense(false, 0x4f, 0xc2), SMART_HEALTH_PASSED},
        {"fixed, threshold exceeded", verdict_sense(false, 0xf4, 0x2c), SMART_HEALTH_FAILED},
        {"registers of no verdict", verdict_sense(true, 0x00, 0x00), SMART_HEALTH_UNKNOWN},
        {"half a verdict", verdict_sense(false, 0x4f, 0x2c), SMART_HEALTH_UNKNOWN},
        {"descriptor of another type", descriptor_sense(0, 0x00), SMART_HEALTH_UNKNOWN},
        {"fixed, another additional sense code", fixed_sense(0, 0x00), SMART_HEALTH_UNKNOWN},
        {"no sense data", std::vector<uint8_t>(64), SMART_HEALTH_UNKNOWN},
        {"descriptor cut off before LBA high", cut(verdict_sense(true, 0x4f, 0xc2), 19),
         SMART_HEALTH_UNKNOWN},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kv::health_from_sense(c.sense), c.verdict) << c.what;
}

TEST(SmartHealth, AttributeTableWithThresholds) {
    std::vector<Attr> attrs = {{1, 0x0b2c5f10, 51}, {0, 99}, {5, 0x000100000003, 36}, {194, 0x002d00120024}};
    Sector data = smart_table(attrs);
    // Each entry's own normalized and worst values.
    data[2 + 3] = 117;
    data[2 + 4] = 99;
    data[2 + 24 + 3] = 1;
    data[2 + 24 + 4] = 0;
    Sector thresholds = threshold_table(attrs);
    std::array<smart_attribute, SMART_ATTRIBUTES> out{};
    ASSERT_EQ(kv::parse_smart_attributes(kv::SmartSector(data), thresholds.data(), out), 3u);
    struct Want {
        int id, current, worst, threshold;
        int64_t raw;
    } want[] = {
        {1, 117, 99, 51, 0x0b2c5f10}, {5, 1, 0, 36, 0x000100000003}, {194, 100, 100, 0, 0x002d00120024}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].id, want[i].id);
        EXPECT_EQ(out[i].flags, 0x33) << i;
        EXPECT_EQ(out[i].current, want[i].current) << i;
        EXPECT_EQ(out[i].worst, want[i].worst) << i;
        EXPECT_EQ(out[i].threshold, want[i].threshold) << i;
        EXPECT_EQ(out[i].raw, want[i].raw) << i;
    }
    // Without the thresholds table, or where it lacks an attribute, the threshold is unknown.
    ASSERT_EQ(kv::parse_smart_attributes(kv::SmartSector(data), nullptr, out), 3u);
    EXPECT_EQ(out[0].threshold, -1);
    Sector partial = threshold_table({{5, 0, 36}});
    ASSERT_EQ(kv::parse_smart_attributes(kv::SmartSector(data), partial.data(), out), 3u);
    EXPECT_EQ(out[0].threshold, -1);
    EXPECT_EQ(out[1].threshold, 36);
}

TEST(SmartLogPage, ParameterValues) {
    // A start-stop cycle counter page: date of manufacture, accounting date, specified and accumulated
    // cycles.
    std::vector<uint8_t> page = log_page(0x0e, {{1, {'2', '0', '2', '1', '0', '7'}},
                                                {2, {'2', '0', '2', '2', '0', '1'}},
                                                {3, be(50000, 4)},
                                                {4, be(1234, 4)},
                                                {0x15, be(0x000927c00000aaaa, 8)}});
    struct Case {
        int code, nbytes;
        int64_t value;
    } cases[] = {
        {4, 0, 1234}, {3, 0, 50000}, {0x15, 4, 600000},
        {3, 2, 0},    {4, 16, 1234}, {0x15, 0, 0x000927c00000aaaa},
        {5, 0, -1},   {0, 0, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kv::log_param_value(page, c.code, c.nbytes), c.value)
            << "code " << c.code << " " << c.nbytes;
        // The exported form gets only a pointer, so the page's own length field is its only limit.
        // The buffer must hold as many bytes as the header announces.
        EXPECT_EQ(log_param_value(page.data(), c.code, c.nbytes), c.value) << "exported, code " << c.code;
    }

    // The page length ends the walk: a parameter beyond it, or one that runs past it, is not there.
    std::vector<uint8_t> shorter = page;
    shorter[3] = 4 + 6 + 4 + 6; // the first two parameters only
    EXPECT_EQ(kv::log_param_value(shorter, 4, 0), -1);
    // The date is text, so the number is made of the character codes of "202201".
    EXPECT_EQ(log_param_value(shorter.data(), 2, 0), 0x323032323031);
    // The header of parameter 2 still fits, but only three of its six value bytes do. The answer
    // must be -1, not a shortened number.
    shorter[3] = 4 + 6 + 4 + 3; // the second parameter's value cut
    EXPECT_EQ(kv::log_param_value(shorter, 2, 0), -1);
    // A page length beyond the buffer read: the walk stops at the buffer's end.
    std::vector<uint8_t> cut(page.begin(), page.begin() + 20);
    // The header still announces 48 bytes of parameters, but the buffer ends two bytes into the
    // second value, so parameter 4 must not be looked for beyond it.
    EXPECT_EQ(kv::log_param_value(cut, 4, 0), -1);
}

// Checks the ATA PASS-THROUGH (16) blocks byte by byte. Protocol byte 0x08 is a data-in transfer
// and 0x06 a command without data; 0x20 in the next byte asks for the registers in sense data,
// which the power mode check depends on. The 0x4f and 0xc2 are the signature that SMART commands
// require.
TEST(SmartCommands, BlocksAsTheDiskExpectsThem) {
    using C = kv::AtaCommand;
    // protocol, extend/transfer, features, count, LBA low, mid, high, command
    struct Case {
        C c;
        std::array<uint8_t, 8> bytes;
    } cases[] = {
        {C::smart_read_data, {0x08, 0x0e, 0xd0, 1, 0, 0x4f, 0xc2, 0xb0}},
        {C::smart_read_thresholds, {0x08, 0x0e, 0xd1, 1, 0, 0x4f, 0xc2, 0xb0}},
        {C::smart_read_error_log, {0x08, 0x0e, 0xd5, 1, 1, 0x4f, 0xc2, 0xb0}},
        {C::smart_short_selftest, {0x06, 0, 0xd4, 0, 1, 0x4f, 0xc2, 0xb0}},
        {C::smart_extended_selftest, {0x06, 0, 0xd4, 0, 2, 0x4f, 0xc2, 0xb0}},
        {C::smart_enable, {0x06, 0, 0xd8, 0, 0, 0x4f, 0xc2, 0xb0}},
        {C::check_power_mode, {0x06, 0x20, 0, 0, 0, 0, 0, 0xe5}},
        {C::check_power_mode_legacy, {0x06, 0x20, 0, 0, 0, 0, 0, 0x98}},
    };
    for (const Case &c : cases) {
        kv::AtaBlock b = kv::ata_block(c.c);
        std::array<uint8_t, 8> got = {b[1], b[2], b[4], b[6], b[8], b[10], b[12], b[14]};
        EXPECT_EQ(got, c.bytes) << "command " << static_cast<int>(c.c);
        // Bytes 3 to 11 of this list are the upper halves of the registers, used only by 48-bit
        // commands, and 13 is the device register.
        for (int i : {3, 5, 7, 9, 11, 13})
            EXPECT_EQ(b[i], 0) << "command " << static_cast<int>(c.c) << " byte " << i;
    }
}

TEST(SmartExchange, SmartEnabledAndCommandRepeatedOnce) {
    Sector data = smart_table({{5, 9}, {194, 41}}, 0, 1, 2);
    ScriptedDisk fine;
    answer_smart(fine, data);
    Summary out = filled(99);
    EXPECT_EQ(kv::read_smart(fine, out), 0);
    EXPECT_EQ(fine.commands(), (std::vector<int>{0xd0}));

    ScriptedDisk disabled;
    answer_smart(disabled, data, true);
    // SMART switched off costs three commands: the failed read, the enable and the repeated read.
    EXPECT_EQ(kv::read_smart(disabled, out), 0);
    EXPECT_EQ(disabled.commands(), (std::vector<int>{0xd0, 0xd8, 0xd0}));
    EXPECT_EQ(out[SMART_REALLOCATED], 9);
    EXPECT_EQ(out[SMART_TEMPERATURE], 41);
    // The repeat succeeded, so the SAS log pages must not have been asked for.
    EXPECT_TRUE(disabled.pages_asked.empty());

    // A disk that keeps failing gets one enable and one repeat, then the answer of the repeat.
    ScriptedDisk broken;
    int calls = 0;
    broken.on_ata = [&calls](const kv::AtaBlock &b, std::span<uint8_t>, std::span<uint8_t>) {
        ++calls;
        // The first call fails with -1, the second is the enable, and the third, the repeat,
        // returns 2. Getting 2 back shows that the result is the repeat's and not the first
        // failure's.
        return b[4] == 0xd8 ? 0 : (calls == 3 ? 2 : -1);
    };
    EXPECT_EQ(kv::ata_retry(broken, kv::ata_block(kv::AtaCommand::smart_read_thresholds), {}), 2);
    EXPECT_EQ(broken.commands(), (std::vector<int>{0xd1, 0xd8, 0xd1}));
}

// A disk known only by its log pages: 38 degrees, 321 start-stop cycles and 600000 power-on
// minutes. The other parameters, such as the reference temperature 60 and the specified 50000
// cycles, are there to be passed over.
ScriptedDisk sas_disk() {
    ScriptedDisk d; // rejects every ATA command
    d.pages[0x0d] = log_page(0x0d, {{0, {0, 38}}, {1, {0, 60}}});
    d.pages[0x0e] = log_page(0x0e, {{3, be(50000, 4)}, {4, be(321, 4)}});
    d.pages[0x15] = log_page(0x15, {{0, be(600000, 4)}});
    // Write, read and verify error counters. Parameter 6 is the total of uncorrected errors, and
    // the three pages add up to 1 + 2 + 3 = 6; the values 77 and 1000 must not enter the sum.
    for (auto [page, errors] : {std::pair{0x02, 1}, {0x03, 2}, {0x05, 3}})
        d.pages[page] = log_page(page, {{0, be(77, 3)}, {5, be(1000, 8)}, {6, be(errors, 2)}});
    return d;
}

TEST(SmartExchange, SasDiskFromLogPages) {
    ScriptedDisk d = sas_disk();
    Summary out = filled(5);
    EXPECT_EQ(kv::read_smart(d, out), 0);
    // Everything a SAS disk cannot tell must change from the initial 5 to -1. The power-on time
    // comes in minutes and is stored in hours: 600000 / 60 = 10000.
    Summary want = filled(-1);
    want[SMART_TEMPERATURE] = 38;
    want[SMART_START_STOP] = 321;
    want[SMART_POWER_ON_HOURS] = 10000;
    want[SMART_OFFLINE_UNCORRECTABLE] = 6;
    EXPECT_EQ(out, want);
    // The log pages are a last resort: the ATA read, the enable and the repeat have to fail first.
    EXPECT_EQ(d.commands(), (std::vector<int>{0xd0, 0xd8, 0xd0}));
}

TEST(SmartExchange, HealthVerdictOfAtaAndSasDisks) {
    struct Case {
        const char *what;
        std::vector<std::vector<uint8_t>> answers; // sense of each SMART RETURN STATUS sent, in order
        std::optional<uint8_t> ie_asc;             // informational exceptions page, when the disk has it
        int verdict;
        std::vector<int> commands;
    } cases[] = {
        {"passed", {verdict_sense(true, 0x4f, 0xc2)}, std::nullopt, SMART_HEALTH_PASSED, {0xda}},
        {"failed", {verdict_sense(false, 0xf4, 0x2c)}, std::nullopt, SMART_HEALTH_FAILED, {0xda}},
        {"SMART switched off first",
         {std::vector<uint8_t>(64), verdict_sense(true, 0x4f, 0xc2)},
         std::nullopt,
         SMART_HEALTH_PASSED,
         {0xda, 0xd8, 0xda}},
        {"SAS disk, nothing predicted", {}, 0x00, SMART_HEALTH_PASSED, {0xda}},
        {"SAS disk, failure predicted", {}, 0x5d, SMART_HEALTH_FAILED, {0xda}},
        {"neither", {}, std::nullopt, SMART_HEALTH_UNKNOWN, {0xda}},
    };
    for (const Case &c : cases) {
        ScriptedDisk d;
        auto asked = std::make_shared<size_t>(0);
        d.on_ata = [&c, asked](const kv::AtaBlock &b, std::span<uint8_t>, std::span<uint8_t> sense) {
            if (b[4] == 0xd8)
                return 0;
            if (b[4] != 0xda || *asked >= c.answers.size())
                return -1;
            // The verdict comes back in the registers: CK_COND, no data.
            EXPECT_EQ(b[1], 0x06);
            EXPECT_EQ(b[2], 0x20);
            EXPECT_EQ(b[10], 0x4f);
            EXPECT_EQ(b[12], 0xc2);
            const std::vector<uint8_t> &s = c.answers[(*asked)++];
            std::copy_n(s.begin(), std::min(s.size(), sense.size()), sense.begin());
            return 2;
        };
        if (c.ie_asc)
            d.pages[0x2f] = log_page(0x2f, {{0, {*c.ie_asc, 0, 38}}});
        EXPECT_EQ(kv::read_smart_health(d), c.verdict) << c.what;
        EXPECT_EQ(d.commands(), c.commands) << c.what;
    }
}

TEST(SmartExchange, AttributeTableAsked) {
    Sector data = smart_table({{5, 2}, {9, 1200}});
    Sector thr = threshold_table({{5, 0, 10}, {9, 0, 0}});
    ScriptedDisk d;
    d.on_ata = [&](const kv::AtaBlock &b, std::span<uint8_t> out, std::span<uint8_t>) {
        if (b[14] != 0xb0 || (b[4] != 0xd0 && b[4] != 0xd1) || out.size() != kv::smart_sector)
            return -1;
        const Sector &s = b[4] == 0xd0 ? data : thr;
        std::copy(s.begin(), s.end(), out.begin());
        return 0;
    };
    std::array<smart_attribute, SMART_ATTRIBUTES> out{};
    ASSERT_EQ(kv::read_smart_attributes(d, out), 2);
    EXPECT_EQ(out[0].threshold, 10);
    EXPECT_EQ(out[1].raw, 1200);
    EXPECT_EQ(get_smart_attributes("sdq", out.data()), -1); // no such disk
    EXPECT_EQ(get_smart_health("sdq"), SMART_HEALTH_UNKNOWN);
    ScriptedDisk sas = sas_disk();
    EXPECT_EQ(kv::read_smart_attributes(sas, out), -1);
}

// The temperature page decides whether the disk answered at all. Without a usable reading the call
// fails and writes only the temperature; once it is there, any other page may be missing and costs
// just its own value.
TEST(SmartExchange, SasDiskWithPagesMissing) {
    struct Case {
        const char *what;
        std::function<void(ScriptedDisk &)> change;
        int result;
        Summary want;
    };
    Summary untouched = filled(5);
    untouched[SMART_TEMPERATURE] = -1;
    // The uncorrectable total needs all three error pages. With one of them unusable it stays -1,
    // since a partial sum such as 1 + 2 would look like a real count.
    Summary no_counters = filled(-1);
    no_counters[SMART_TEMPERATURE] = 38;
    no_counters[SMART_START_STOP] = 321;
    no_counters[SMART_POWER_ON_HOURS] = 10000;
    // Copied before the error total is set, so that no_counters keeps its -1 there.
    Summary no_hours = no_counters;
    no_hours[SMART_POWER_ON_HOURS] = -1;
    no_hours[SMART_OFFLINE_UNCORRECTABLE] = 6;
    Case cases[] = {
        {"temperature page unreadable", [](ScriptedDisk &d) { d.pages.erase(0x0d); }, -1, untouched},
        {"temperature page without parameter 0",
         [](ScriptedDisk &d) {
             d.pages[0x0d] = log_page(0x0d, {{1, {0, 60}}});
         },
         -1, untouched},
        {"temperature not available (255)",
         [](ScriptedDisk &d) {
             d.pages[0x0d] = log_page(0x0d, {{0, {0, 255}}});
         },
         -1, untouched},
        {"another page answered for the temperature",
         [](ScriptedDisk &d) {
             // The request for page 0x0d succeeds but the bytes call themselves page 0x0e. The
             // plausible 38 in parameter 0 must be refused because of the page code.
             d.pages[0x0d] = log_page(0x0e, {{0, {0, 38}}});
         },
         -1, untouched},
        {"verify error page unreadable", [](ScriptedDisk &d) { d.pages.erase(0x05); }, 0, no_counters},
        {"read error page without its total",
         [](ScriptedDisk &d) {
             d.pages[0x03] = log_page(0x03, {{5, be(1, 2)}});
         },
         0, no_counters},
        {"no power-on minutes",
         [](ScriptedDisk &d) {
             d.pages[0x15] = log_page(0x15, {{1, be(9, 4)}});
         },
         0, no_hours},
    };
    for (const Case &c : cases) {
        // A new disk for each case, since the change removes or replaces pages.
        ScriptedDisk d = sas_disk();
        c.change(d);
        Summary out = filled(5);
        EXPECT_EQ(kv::read_smart(d, out), c.result) << c.what;
        EXPECT_EQ(out, c.want) << c.what;
    }
}

TEST(SmartExchange, ThresholdsAndErrorLogFailures) {
    ScriptedDisk d; // rejects everything
    Summary out = filled(5);
    EXPECT_EQ(kv::read_smart_thresholds(d, out), -1);
    EXPECT_EQ(out, filled(5));
    // A failed error log read gives 0, not -1, so the caller cannot tell it from a log without
    // errors. The thresholds, in contrast, report the failure and leave the summary as it was.
    EXPECT_EQ(kv::read_ata_errors(d), 0);
    EXPECT_EQ(d.commands(), (std::vector<int>{0xd1, 0xd8, 0xd1, 0xd5, 0xd8, 0xd5}));

    Sector log{};
    log[0] = 1;
    log[452] = 7;
    d.on_ata = [log](const kv::AtaBlock &b, std::span<uint8_t> data, std::span<uint8_t>) {
        std::copy(log.begin(), log.end(), data.begin());
        return b[4] == 0xd5 ? 0 : -1;
    };
    EXPECT_EQ(kv::read_ata_errors(d), 7);
}

// Result 2 is the useful one here, because the registers come back in sense data. A plain 0 brings
// no registers and moves on to the older command just as a failure does. When neither gives
// registers, the disk counts as not in standby.
TEST(SmartExchange, PowerModeFallsBackToTheOlderCommand) {
    struct Case {
        const char *what;
        int first, second; // results of 0xe5 and 0x98
        uint8_t count;
        bool standby;
        std::vector<int> sent;
    } cases[] = {
        {"standby on 0xe5", 2, -1, 0x00, true, {0xe5}},
        {"active on 0xe5", 2, -1, 0xff, false, {0xe5}},
        {"no registers from 0xe5, standby on 0x98", 0, 2, 0x00, true, {0xe5, 0x98}},
        {"neither gives registers", -1, 0, 0x00, false, {0xe5, 0x98}},
    };
    for (const Case &c : cases) {
        ScriptedDisk d;
        d.on_ata = [&c](const kv::AtaBlock &b, std::span<uint8_t> data, std::span<uint8_t> sense) {
            EXPECT_TRUE(data.empty());
            int r = b[14] == 0xe5 ? c.first : c.second;
            // Sense data is filled in only for result 2; otherwise the buffer stays as the caller
            // prepared it.
            if (r == 2) {
                auto s = descriptor_sense(c.count);
                std::copy_n(s.begin(), std::min(s.size(), sense.size()), sense.begin());
            }
            return r;
        };
        EXPECT_EQ(kv::read_standby(d), c.standby) << c.what;
        EXPECT_EQ(d.commands(), c.sent) << c.what;
    }
}

TEST(SmartExchange, SelfTestStartAndTimes) {
    Sector data = smart_table({{194, 30}}, 0xf9, 2, 54);
    ScriptedDisk d;
    answer_smart(d, data);
    EXPECT_EQ(kv::start_selftest(d, kv::AtaCommand::smart_short_selftest), 2);
    EXPECT_EQ(kv::start_selftest(d, kv::AtaCommand::smart_extended_selftest), 54);
    // Each start sends two commands, the self-test and then SMART READ DATA for its expected
    // minutes, so blocks 0 and 2 are the starts. Their LBA low byte (byte 8) selects the test: 1
    // is short, 2 extended. The count is asserted because the next lines index into the list.
    ASSERT_EQ(d.sent.size(), 4u);
    EXPECT_EQ(d.sent[0][8], 1);
    EXPECT_EQ(d.sent[2][8], 2);

    ScriptedDisk refuses; // not even after SMART ENABLE OPERATIONS
    EXPECT_EQ(kv::start_selftest(refuses, kv::AtaCommand::smart_short_selftest), -1);
    EXPECT_EQ(refuses.commands(), (std::vector<int>{0xd4, 0xd8, 0xd4}));

    ScriptedDisk no_data; // starts the test, but SMART READ DATA fails and there are no log pages
    no_data.on_ata = [](const kv::AtaBlock &b, std::span<uint8_t>, std::span<uint8_t>) {
        return b[4] == 0xd4 ? 0 : -1;
    };
    // The test was started but its duration is unknown, which is 0. Only a refused start gives -1.
    EXPECT_EQ(kv::start_selftest(no_data, kv::AtaCommand::smart_extended_selftest), 0);
}

// The prefix takes 8 characters, so a name of 23 still makes a 31-byte path and one of 24 is
// refused rather than shortened to another disk's file. Slashes turn into underscores, and a
// leading /dev/ is not removed at this level.
TEST(SmartOverride, PathOfADeviceName) {
    const std::pair<const char *, std::optional<std::string>> cases[] = {
        {"sda", "/.smart_sda"},
        {"cciss/c0d0", "/.smart_cciss_c0d0"},
        {"/dev/sdb", "/.smart__dev_sdb"},
        {"abcdefghijklmnopqrstuvw", "/.smart_abcdefghijklmnopqrstuvw"}, // 31 bytes
        {"abcdefghijklmnopqrstuvwx", std::nullopt},                     // would be cut
        {"", std::nullopt},
    };
    for (const auto &[name, path] : cases)
        EXPECT_EQ(kv::smart_override_path(name), path) << name;
}

TEST(SmartOverride, LinesFillTheirIndices) {
    Summary out = filled(7);
    kv::apply_smart_override("5,12\n"
                             "196,3\n"
                             "10,4\n"
                             "184,5\n"
                             "188,6\n"
                             "197,8\n"
                             "198,9\n"
                             "4,100\n"
                             "9,20000\n"
                             "12,55\n"
                             "193,4000\n"
                             "1,77\n"  // not watched
                             "194\n"   // no value
                             "x,1\n"   // no attribute
                             "190,x\n" // no number
                             "190,33\n",
                             out);
    // Lines that cannot be used are skipped without stopping the ones after them: 190 has no
    // number at first, then sets the temperature to 33. The last three indices have no attribute
    // number and keep their 7.
    Summary want = {12, 3, 4, 5, 6, 8, 9, 33, 100, 20000, 55, 4000, 7, 7, 7};
    EXPECT_EQ(out, want);

    out = filled(7);
    kv::apply_smart_override("190,33\n194,41", out); // the last line needs no newline
    EXPECT_EQ(out[SMART_TEMPERATURE], 41);
}

TEST(SmartOverride, ReplacesTheDeviceForThatDisk) {
    // Named after the bare disk. get_smart_data finds it for "/dev/sda" as well, so it looks for
    // the name without the directory.
    write_file("/.smart_sda", "5,12\n194,41\n");
    // There is no /dev/sda in the sandbox: the values come from the file alone.
    for (const char *name : {"sda", "/dev/sda"}) {
        Summary out = filled(-1);
        EXPECT_EQ(get_smart_data(name, out.data()), 0) << name;
        Summary want = filled(-1);
        want[SMART_REALLOCATED] = 12;
        want[SMART_TEMPERATURE] = 41;
        EXPECT_EQ(out, want) << name;
    }
    EXPECT_EQ(get_disk_temp("/dev/sda"), 41);
    Summary out = filled(3);
    EXPECT_EQ(get_smart_data_for_test("sda", out.data()), 0);
    EXPECT_EQ(out[SMART_REALLOCATED], 12);
    // The result 1 says that there is no override file for this name, as opposed to 0 when its
    // values were applied.
    EXPECT_EQ(get_smart_data_for_test("sdb", out.data()), 1);
    write_file("/.smart__dev_sdb", "9,5\n");
    // This call uses the name exactly as given: "/dev/sdb" leads to /.smart__dev_sdb, a different
    // file from the one for "sdb".
    EXPECT_EQ(get_smart_data_for_test("/dev/sdb", out.data()), 0);
    EXPECT_EQ(out[SMART_POWER_ON_HOURS], 5);
}

// The descriptors open in the process (/proc is empty in the sandbox, so each number is asked).
std::vector<int> open_descriptors() {
    std::vector<int> fds;
    // F_GETFD fails on a number that is not open, so it probes without changing anything.
    // Descriptors from 1024 up would go unseen.
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) >= 0)
            fds.push_back(fd);
    return fds;
}

TEST(SmartDevices, ThatCannotBeOpenedOrDoNotAnswer) {
    // sdq is not there: nothing is touched.  sdr opens but is no SCSI device, so every command fails; the
    // SAS fall-back finds no temperature page and records the temperature as unknown.
    write_file("/dev/sdr", "");
    const std::pair<const char *, int32_t> cases[] = {{"sdq", 5}, {"sdr", -1}};
    for (auto [name, temperature] : cases) {
        SCOPED_TRACE(name);
        std::string path = std::string("/dev/") + name;
        disk_entry disk;
        // Clears the other fields of the entry, so that the calls below see only the name and no
        // leftover stack contents.
        std::memset(&disk, 0, sizeof disk);
        std::strcpy(disk.name, name);
        // Taken before the first call and compared after the last, so a descriptor leaked by any
        // of them, on any failure path, shows up.
        std::vector<int> fds_before = open_descriptors();
        Summary out = filled(5);
        EXPECT_EQ(get_smart_data(name, out.data()), -1);
        // Gets the same summary as the call before it: a failed threshold read must not alter what
        // is already there.
        EXPECT_EQ(get_smart_thresholds(path.c_str(), out.data()), -1);
        Summary want = filled(5);
        want[SMART_TEMPERATURE] = temperature;
        EXPECT_EQ(out, want);
        EXPECT_EQ(get_disk_temp(name), -1);
        // Failure is reported in two ways: reads and self-test starts give -1, while the yes/no
        // questions and the error count give 0, the harmless answer.
        EXPECT_EQ(disk_is_down(&disk), 0);
        EXPECT_EQ(get_ata_errors(&disk), 0);
        EXPECT_EQ(start_smart_test(path.c_str()), -1);
        EXPECT_EQ(start_smart_extended_test(path.c_str()), -1);
        EXPECT_EQ(smart_test_failed(path.c_str()), 0);
        EXPECT_EQ(open_descriptors(), fds_before) << "a descriptor was left open";
    }
    // A descriptor that is no SCSI device: the retry fails cleanly.
    uint8_t cdb[16] = {0x85};
    EXPECT_LT(ata_pt_retry(-1, cdb, nullptr, 0), 0);
}

// The arguments go through a shell unquoted, which lets the tests append redirections such as
// 2>&1. Returns the exit status and stores the standard output in out.
int kvutil(const std::string &args, std::string *out) {
    return kvtest::run_shell(std::string(kvtest::kvutil_program) + " " + args, out);
}

TEST(SmartKvutil, SmartSummaryOfADisk) {
    write_file("/.smart_sda", "5,12\n194,41\n9,20000\n");
    std::string out;
    ASSERT_EQ(kvutil("smart /dev/sda --json", &out), 0);
    EXPECT_EQ(out, "{\"name\":\"sda\",\"standby\":false,\"smart\":{\"reallocated\":12,"
                   "\"reallocation_events\":null,\"spin_retries\":null,\"end_to_end_errors\":null,"
                   "\"command_timeouts\":null,\"pending\":null,\"offline_uncorrectable\":null,"
                   "\"temperature\":41,\"start_stop\":null,\"power_on_hours\":20000,\"power_cycles\":null,"
                   "\"load_cycles\":null,\"selftest_state\":null,\"short_test_minutes\":null,"
                   "\"extended_test_minutes\":null},\"thresholds\":{\"reallocated\":null,"
                   "\"reallocation_events\":null,\"spin_retries\":null,\"end_to_end_errors\":null,"
                   "\"command_timeouts\":null,\"pending\":null,\"offline_uncorrectable\":null},"
                   "\"ata_errors\":0,\"type\":null,\"health\":null,\"attributes\":null}\n");

    ASSERT_EQ(kvutil("smart sda", &out), 0);
    EXPECT_NE(out.find("reallocated sectors:      12\n"), std::string::npos) << out;
    EXPECT_NE(out.find("temperature:              41 C\n"), std::string::npos) << out;
    EXPECT_NE(out.find("pending sectors:          unknown\n"), std::string::npos) << out;

    EXPECT_EQ(kvutil("smart sdq 2>/dev/null", &out), 1) << "no such disk";
    EXPECT_EQ(kvutil("smart 2>/dev/null", &out), 2);
    EXPECT_EQ(kvutil("smart sda sdb 2>/dev/null", &out), 2);
    EXPECT_EQ(kvutil("smart sda --bogus 2>/dev/null", &out), 2);
    EXPECT_EQ(kvutil("smart sda --selftest 2>/dev/null", &out), 2);
    EXPECT_EQ(kvutil("smart sda --selftest long 2>/dev/null", &out), 2);
    EXPECT_EQ(kvutil("smart sdq --selftest short 2>&1", &out), 1);
    EXPECT_EQ(out, "kvutil: smart: cannot start a self-test on /dev/sdq\n");
}

} // namespace
