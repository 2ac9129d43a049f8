// SPDX-License-Identifier: LGPL-2.1-or-later
// Storage layouts recorded from the appliance VM (tests/fixtures/recorded/<layout>/, made by
// tests/vm/record-fixtures): the real kernel's /sys/block trees, /proc files and device superblocks, laid
// down at their real paths inside the sandbox, and the real tools' output for scripting fake tools.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvtest {

// One line of a layout's machine.txt, decoded.
struct RecordedEntry {
    char kind = 0;     // 'd' directory, 'f' file, 'l' symbolic link, 'b' block device (a sparse file)
    std::string path;  // absolute path in the recorded machine
    std::string value; // file content or link target
    uint64_t size = 0; // block device size in bytes
    std::vector<std::pair<uint64_t, std::string>>
        blocks; // block device: (offset, 512 bytes) of non-blank data
};

// Parses machine.txt text; a malformed line fails the test (ADD_FAILURE) and is skipped.
std::vector<RecordedEntry> parse_recorded_machine(std::string_view text);

// Lays the recorded layout down: every directory, file, link and device of its machine.txt at its real path
// (/sys, /proc, /dev), block devices as sparse regular files of their real size holding the recorded blocks,
// so the library's readers and libblkid see what the real machine showed. Fails the test if the layout is
// missing.
void lay_down_recorded(const std::string &layout);

// The text of tools/<file> of a layout (e.g. "mdadm-examine-sda3.txt"); fails the test if missing.
std::string recorded_tool_output(const std::string &layout, const std::string &file);

// The directory of a recorded layout in the source tree.
std::string recorded_layout_dir(const std::string &layout);

} // namespace kvtest
