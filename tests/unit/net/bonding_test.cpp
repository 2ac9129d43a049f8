// SPDX-License-Identifier: LGPL-2.1-or-later
// Bonding through the driver's files: the name tables, creating bonds, the attribute writes and their order,
// listings, and names that must never become a path.  The sandbox's kernel has no bonding driver, so the
// files are a fixture in the driver's shapes here; the VM tier drives the real driver.
#include "kavari.h"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using kvtest::path_exists;
using kvtest::read_file_if;
using kvtest::write_file;

namespace {

const std::string net = "/sys/class/net/";

// A bond as the driver shows it before anything is set.
void fixture_bond(const std::string &bond) {
    for (const char *f : {"mode", "min_links", "miimon", "xmit_hash_policy", "slaves", "primary"})
        write_file(net + bond + "/bonding/" + f, "");
}

std::vector<std::string> take(int count, char **names) {
    std::vector<std::string> v;
    for (int i = 0; i < count; ++i) {
        v.push_back(names[i]);
        free(names[i]);
    }
    free(names);
    return v;
}

TEST(BondTables, RowsAsTheDaemonStoresThem) {
    const struct {
        int value;
        const char *key, *name;
    } modes[] = {{0, "robin", "balance-rr"},    {1, "backup", "active-backup"},
                 {2, "xor", "balance-xor"},     {3, "broadcast", "broadcast"},
                 {4, "lacp", "802.3ad"},        {5, "transmit", "balance-tlb"},
                 {6, "adaptive", "balance-alb"}};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(BONDING_MODES[i].value, modes[i].value);
        EXPECT_STREQ(BONDING_MODES[i].key, modes[i].key);
        EXPECT_STREQ(BONDING_MODES[i].name, modes[i].name);
    }
    const char *hashes[] = {"l2", "l3+4", "l2+3"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(HASH_MODES[i].value, i);
        EXPECT_STREQ(HASH_MODES[i].key, hashes[i]);
        EXPECT_STREQ(HASH_MODES[i].name, "");
    }
}

TEST(BondTables, NamesToNumbers) {
    const struct {
        const char *name;
        int mode, hash;
    } cases[] = {
        {"lacp", 4, -2},
        {"802.3ad", 4, -2},
        {"robin", 0, -2},
        {"balance-rr", 0, -2},
        {"adaptive", 6, -2},
        {"balance-alb", 6, -2},
        {"Robin", -2, -2},
        {"robin ", -2, -2},
        {"l2", -2, 0},
        {"l3+4", -2, 1},
        {"l2+3", -2, 2},
        {"layer3+4", -2, -2},
        // Every hash row's second name is empty, so empty text matches the first row.
        {"", -2, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(bond_convert_mode_to_key(c.name), c.mode) << c.name;
        EXPECT_EQ(bond_convert_hash_policy_to_key(c.name), c.hash) << c.name;
    }
    EXPECT_EQ(bond_convert_mode_to_key(nullptr), -22);
    EXPECT_EQ(bond_convert_hash_policy_to_key(nullptr), -22);
}

TEST(BondCreate, WritesTheMastersFile) {
    write_file(net + "bonding_masters", "");
    EXPECT_EQ(bond_create("bond1"), 0);
    EXPECT_EQ(read_file_if(net + "bonding_masters"), "+bond1");

    write_file(net + "bonding_masters", "");
    kvtest::make_dirs(net + "bond0");
    EXPECT_EQ(bond_create("bond0"), -17);
    EXPECT_EQ(read_file_if(net + "bonding_masters"), "") << "nothing written";
    EXPECT_EQ(bond_create(nullptr), -22);
}

TEST(BondCreate, WithoutTheDriver) {
    EXPECT_EQ(bond_create("bond0"), -1);
}

// A name that is no interface name reaches neither the masters file nor any path.
TEST(BondCreate, BadNamesAreRefused) {
    write_file(net + "bonding_masters", "");
    fixture_bond("bond0");
    write_file("/sys/class/bonding/mode", "");
    for (const char *bad : {"bond0 bond1", "bond0\n", "../bonding", "a/b", "bond0123456789abc", "", ".."}) {
        EXPECT_EQ(bond_create(bad), -22) << bad;
        EXPECT_EQ(bond_set_mode(bad, 1), -22) << bad;
        EXPECT_EQ(bond_add_slave("bond0", bad), -22) << bad;
        EXPECT_EQ(bond_set_primary("bond0", bad), -22) << bad;
        int count = 7;
        char **names = nullptr;
        EXPECT_EQ(bond_get_slave_list(bad, &count, &names), -22) << bad;
    }
    EXPECT_EQ(read_file_if(net + "bonding_masters"), "");
    EXPECT_EQ(read_file_if(net + "bond0/bonding/slaves"), "");
    EXPECT_EQ(read_file_if(net + "bond0/bonding/primary"), "");
    EXPECT_EQ(read_file_if("/sys/class/bonding/mode"), "");
}

TEST(BondAttributes, EachWriteGoesToItsFile) {
    fixture_bond("bond0");
    const struct {
        int result;
        const char *file, *text;
    } cases[] = {
        {bond_set_mode("bond0", 1), "mode", "1"},
        {bond_set_miimon("bond0", 100), "miimon", "100"},
        {bond_set_hash_policy("bond0", 2), "xmit_hash_policy", "2"},
        {bond_set_primary("bond0", "eth1"), "primary", "eth1"},
        {bond_add_slave("bond0", "eth0"), "slaves", "+eth0"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.result, 0) << c.file;
        EXPECT_EQ(read_file_if(net + "bond0/bonding/" + c.file), c.text) << c.file;
    }
    EXPECT_EQ(read_file_if(net + "bond0/bonding/min_links"), "") << "only 802.3ad sets min_links";
    EXPECT_EQ(bond_remove_slave("bond0", "eth0"), 0);
    EXPECT_EQ(read_file_if(net + "bond0/bonding/slaves"), "-eth0");
}

TEST(BondAttributes, Lacp) {
    fixture_bond("bond0");
    EXPECT_EQ(bond_set_mode("bond0", 4), 0);
    EXPECT_EQ(read_file_if(net + "bond0/bonding/min_links"), "1");
    EXPECT_EQ(read_file_if(net + "bond0/bonding/mode"), "4");
}

// When min_links cannot be written, the mode is not switched to 802.3ad.
TEST(BondAttributes, LacpStopsWhenMinLinksFails) {
    fixture_bond("bond0");
    kvtest::remove_path(net + "bond0/bonding/min_links");
    kvtest::make_dirs(net + "bond0/bonding/min_links");
    EXPECT_EQ(bond_set_mode("bond0", 4), -1);
    EXPECT_EQ(read_file_if(net + "bond0/bonding/mode"), "");
}

TEST(BondAttributes, MissingBondOrPort) {
    kvtest::make_dirs(net);
    EXPECT_EQ(bond_set_mode("bond0", 1), -19);
    EXPECT_EQ(bond_set_miimon("bond0", 100), -19);
    EXPECT_EQ(bond_set_hash_policy("bond0", 1), -19);
    EXPECT_EQ(bond_add_slave("bond0", "eth0"), -19);
    EXPECT_EQ(bond_remove_slave("bond0", "eth0"), -19);
    EXPECT_EQ(bond_set_primary("bond0", "eth0"), -19);
    EXPECT_FALSE(path_exists(net + "bond0"));
    fixture_bond("bond0");
    EXPECT_EQ(bond_set_mode(nullptr, 1), -22);
    EXPECT_EQ(bond_add_slave("bond0", nullptr), -22);
    EXPECT_EQ(bond_remove_slave("bond0", nullptr), -22);
    EXPECT_EQ(bond_set_primary("bond0", nullptr), -22);
    EXPECT_EQ(bond_add_slave(nullptr, "eth0"), -22);
    // A bond without the driver's directory: the write fails.
    kvtest::make_dirs(net + "bond1");
    EXPECT_EQ(bond_set_miimon("bond1", 100), -1);
}

TEST(BondLists, Bonds) {
    int count = 7;
    char **names = reinterpret_cast<char **>(1);
    EXPECT_EQ(bond_get_list(&count, &names), -2) << "no driver";
    EXPECT_EQ(count, 0);
    EXPECT_EQ(names, nullptr);

    write_file(net + "bonding_masters", "\n");
    EXPECT_EQ(bond_get_list(&count, &names), -2) << "no bonds";

    write_file(net + "bonding_masters", "bond0 bond1\n");
    ASSERT_EQ(bond_get_list(&count, &names), 0);
    EXPECT_EQ(take(count, names), (std::vector<std::string>{"bond0", "bond1"}));
    EXPECT_EQ(bond_get_list(nullptr, &names), -22);
    EXPECT_EQ(bond_get_list(&count, nullptr), -22);
}

// The driver's line may be longer than 127 characters: every name comes back whole.
TEST(BondLists, LongLineIsNotCut) {
    std::string line;
    std::vector<std::string> want;
    for (int i = 0; i < 40; ++i) {
        want.push_back("bond" + std::to_string(i));
        line += (i ? " " : "") + want.back();
    }
    ASSERT_GT(line.size(), 127u);
    write_file(net + "bonding_masters", line + "\n");
    int count = 0;
    char **names = nullptr;
    ASSERT_EQ(bond_get_list(&count, &names), 0);
    EXPECT_EQ(take(count, names), want);
}

TEST(BondLists, Members) {
    fixture_bond("bond0");
    write_file(net + "bond0/bonding/slaves", "eth0 eth1\n");
    int count = 0;
    char **names = nullptr;
    ASSERT_EQ(bond_get_slave_list("bond0", &count, &names), 0);
    EXPECT_EQ(take(count, names), (std::vector<std::string>{"eth0", "eth1"}));

    for (const char *empty : {"\n", ""}) {
        write_file(net + "bond0/bonding/slaves", empty);
        count = 7;
        names = reinterpret_cast<char **>(1);
        EXPECT_EQ(bond_get_slave_list("bond0", &count, &names), 0);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(names, nullptr);
    }
    EXPECT_EQ(bond_get_slave_list("bond9", &count, &names), -2);
    // Only bonds have members; eth0 is not even looked at.
    write_file(net + "eth0/bonding/slaves", "eth1\n");
    EXPECT_EQ(bond_get_slave_list("eth0", &count, &names), -22);
    EXPECT_EQ(bond_get_slave_list(nullptr, &count, &names), -22);
    EXPECT_EQ(bond_get_slave_list("bond0", nullptr, &names), -22);
}

} // namespace
