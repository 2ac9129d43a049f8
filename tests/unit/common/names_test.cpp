// SPDX-License-Identifier: LGPL-2.1-or-later
// The validator for names placed into shell text.
#include "common/names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace std::string_literals;

namespace {

// Runs one table of names through two validators, so each row shows where the general check and
// the stricter disk check part ways. No row passes the disk check while failing the general one,
// and a dot or hyphen is enough to lose the disk check.
struct NameCase {
    // A view keeps its own length, so the row with an embedded NUL reaches the validators as 3
    // bytes; a plain literal would end at "a".
    std::string_view name;
    bool name_ok;
    bool disk_ok;
};

TEST(Names, ShellSafeNamesAndDiskNames) {
    // These straddle the two limits: 255 characters pass the general check and 256 fail, while 31
    // pass the disk check and 32 fail only that one.
    const std::string long_name(255, 'a'), too_long(256, 'a'), longest_disk(31, 'd'), too_long_disk(32, 'd');
    const NameCase cases[] = {
        {"pool1", true, true},
        {"sda", true, true},
        {"nvme0n1", true, true},
        {"my-pool_2.0", true, false},
        {"...", true, false},
        {".hidden", true, false},
        {"", false, false},
        {".", false, false},
        {"..", false, false},
        {"a b", false, false},
        {"a;b", false, false},
        {"a/b", false, false},
        {"$(reboot)", false, false},
        {"`x`", false, false},
        {"a'b", false, false},
        {"a\nb", false, false},
        {"\xc3\xa4", false, false},
        {std::string_view("a\0b", 3), false, false},
        {"a\"b", false, false},
        {"a$b", false, false},
        {"a|b", false, false},
        {"../etc", false, false},
        {"a..b", true, false},
        {"x\t", false, false},
        // A leading '-' would be read as an option by the program the name is handed to.
        {"-rf", false, false},
        {"a-", true, false},
        {long_name, true, false},
        {too_long, false, false},
        {longest_disk, true, true},
        {too_long_disk, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(kv::valid_name(c.name), c.name_ok);
        EXPECT_EQ(kv::valid_disk_name(c.name), c.disk_ok);
    }
}

// Interface and bond names: one component under /sys/class/net that fits an interface request.
TEST(Names, InterfaceNames) {
    const struct {
        std::string_view name;
        bool ok;
    } cases[] = {
        {"eth0", true},
        {"bond0", true},
        {"eth0.42", true},
        {"veth-a_b@", true},
        {std::string_view("abcdefghijklmno"), true}, // 15 bytes, the longest
        {std::string_view("abcdefghijklmnop"), false},
        {"", false},
        {".", false},
        {"..", false},
        {"../../etc", false},
        {"a/b", false},
        {"eth0:1", false},
        {"eth 0", false},
        {"eth0\n", false},
        {"\teth0", false},
        {std::string_view("eth\0x", 5), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(kv::valid_iface_name(c.name), c.ok);
    }
}

} // namespace
