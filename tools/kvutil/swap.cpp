// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil swap optimize [--force]: the swap array md1 made anew over the swap partitions of the main unit's
// disks when its members differ from them (always with --force).
#include "commands.hpp"

#include "kavari.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kvutil {
namespace {

constexpr char help[] = "Usage: kvutil swap optimize [--force]\n\n"
                        "Rebuilds the swap array md1 over the 512 MiB second partitions of all disks of the\n"
                        "main unit (RAID 1 for up to three, RAID 10 for more) when its members differ from\n"
                        "them. Swap is off for a moment while md1 is made anew.\n\n"
                        "  --force   rebuild even when md1 already holds every such partition\n";

int run_swap(int argc, char **argv) {
    if (argc < 2)
        return usage_error("swap: which operation? (see kvutil swap --help)");
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(help, stdout);
        return 0;
    }
    if (std::strcmp(argv[1], "optimize") != 0)
        return usage_error("swap: unknown operation '%s' (see kvutil swap --help)", argv[1]);
    bool force = false;
    char name[] = "swap optimize";
    char *saved = argv[1];
    argv[1] = name;
    std::optional<int> done = parse_args(argc - 1, argv + 1, {{"--force", &force}}, help);
    argv[1] = saved;
    if (done)
        return *done;
    int r = optimize_swap(nullptr, force ? 1 : 0);
    if (r == 0) {
        std::printf("swap array md1 is up to date\n");
        return 0;
    }
    if (r == -EBUSY)
        std::fprintf(stderr,
                     "kvutil: swap optimize: another swap optimisation holds /run/.optimize_swap.lck\n");
    else if (r == -1)
        std::fprintf(stderr,
                     "kvutil: swap optimize: no swap partition qualifies, or the script could not be made\n");
    else
        std::fprintf(
            stderr, "kvutil: swap optimize: failed: a step exited with status %d (the system log names it)\n",
            r);
    return 1;
}

// Each verb's own help.
constexpr char optimize_help[] =
    "Usage: kvutil swap optimize [--force]\n\n"
    "Rebuilds the swap array md1 over the 512 MiB second partitions of all disks of the\nmain unit (RAID 1 "
    "for up to three, RAID 10 for more) when its members differ from\nthem. Swap is off for a moment while "
    "md1 is made anew.\n\n  --force   rebuild even when md1 already holds every such partition\n";

const Register swap_cmd({"swap",
                         "optimize [--force]",
                         "rebuild the swap array over the main unit's disks",
                         run_swap,
                         {{"optimize", "[--force]", "rebuild the swap array", optimize_help}}});

} // namespace
} // namespace kvutil
