// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil internal-link DEVICE: the name of the disk's /dev/disk/internal link,
// <chassis>:<slot>:<model>:<serial>:<firmware>:<rpm>, for the device manager's rule that makes the link, with
// ":<kernel name>" behind it for a disk that shares its bay with another.  A disk that sits in no bay of this
// machine (USB, SD, a port the model does not use for disks) gets no link: exit 1.
#include "commands.hpp"
#include "disk_identity.hpp"
#include "kavari.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace kvutil {
namespace {

int run_internal_link(int argc, char **argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf(
            "Usage: kvutil internal-link DEVICE\n\n"
            "Prints the name of the disk's /dev/disk/internal link:\n"
            "<chassis>:<slot>:<model>:<serial>:<firmware>:<rpm>, followed by :<device> when another\n"
            "disk sits in the same bay. Characters other than letters, digits and \"#+-.=@_\" are\n"
            "shown as '_', and so is an empty field. Exits with 1 when the disk sits in no bay of this\n"
            "machine.\n");
        return 0;
    }
    if (argc != 2)
        return usage_error("internal-link: one device name expected (see kvutil internal-link --help)");
    const char *slash = std::strrchr(argv[1], '/');
    std::string name = slash ? slash + 1 : argv[1];
    // The identity is read with the bay: get_disk_identify places the disk first and names the entry only
    // when the disk sits in a bay, so the bay is looked up once per call (the rule runs this for every disk
    // at boot).  A disk that cannot be identified still has its bay; the identity fields then show as '_'.
    disk_entry d;
    if (!name.empty())
        identify_disk(name, d);
    if (name.empty() || d.name[0] == '\0') {
        std::fprintf(stderr, "kvutil: internal-link: %s sits in no bay\n", name.c_str());
        return 1;
    }
    std::printf("%s\n", link_name(d, shares_bay(internal_disks(), name, d.chassis, d.slot)).c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

const Register internal_link_cmd({"internal-link", "DEVICE",
                                  "print the name of a disk's /dev/disk/internal link", run_internal_link});

} // namespace
} // namespace kvutil
