// SPDX-License-Identifier: LGPL-2.1-or-later
// A fake /usr/bin/snapper answering with what Debian's snapper 0.10.4 printed in the appliance VM
// (tests/fixtures/snapper): the configurations 0 (/pool1/share1) and share2 (/pool1/my share), and the
// snapshots 0 to 6 of configuration 0.
#pragma once

#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace snapperfake {

inline std::string recorded(const std::string &name) {
    auto text = kvtest::read_file_if(std::string(kvtest::source_dir) + "/tests/fixtures/snapper/" + name);
    EXPECT_TRUE(text.has_value()) << "no recorded output " << name;
    return text.value_or("");
}

inline int recorded_status(const std::string &name) {
    return std::stoi(recorded(name + ".rc"));
}

// An answer of the fake snapper for calls whose arguments start with ARGS: the recorded output NAME.
inline kvtest::Answer answer_of(std::vector<std::string> args, const std::string &name) {
    kvtest::Answer a;
    a.args = std::move(args);
    a.out = recorded(name + ".out");
    a.err = recorded(name + ".err");
    a.status = recorded_status(name);
    return a;
}

inline const std::vector<std::string> list_configs_args = {"--table-style", "11", "list-configs"};
inline std::vector<std::string> list_args(const std::string &config) {
    return {"-c", config, "--table-style", "0", "--iso", "list"};
}

// The fake snapper with the two configurations and the snapshot table of configuration 0 (LIST: "list",
// "list-quota" ...).
inline void install(const std::string &list = "list") {
    kvtest::fake_tool("/usr/bin/snapper");
    kvtest::fake_tool("/usr/bin/killall");
    kvtest::fake_tool("/usr/bin/rmdir");
    kvtest::fake_tool("/usr/bin/btrfs");
    kvtest::fake_tool("/usr/sbin/btrfs");
    kvtest::answer("snapper", answer_of(list_configs_args, "list-configs"));
    kvtest::answer("snapper", answer_of(list_args("nosuch"), "list-unknown"));
    kvtest::answer("snapper", answer_of(list_args("0"), list));
    kvtest::answer("snapper", answer_of(list_args("share2"), "list-empty"));
}

// The argument vectors (without argv[0]) of the calls of TOOL so far.
inline std::vector<std::vector<std::string>> calls_of(const std::string &tool) {
    std::vector<std::vector<std::string>> v;
    for (const kvtest::Call &c : kvtest::calls())
        if (c.tool == tool)
            v.emplace_back(c.argv.begin() + 1, c.argv.end());
    return v;
}

} // namespace snapperfake
