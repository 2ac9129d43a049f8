// SPDX-License-Identifier: LGPL-2.1-or-later
// Machines for the discovery tests: a recorded layout of the appliance VM laid down in the sandbox with the
// /dev/disk/internal links its device manager makes, and a walk of it into a fresh volume.
#pragma once

#include "kavari.h"
#include "recorded_fixture.hpp"
#include "sandbox.hpp"
#include "storage/discovery.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace kvtest {

struct VolumeFree {
    void operator()(volume *v) const { free_volume(v); }
};
using VolumePtr = std::unique_ptr<volume, VolumeFree>;

inline VolumePtr new_volume() {
    return VolumePtr(static_cast<volume *>(std::calloc(1, sizeof(volume))));
}

// The first line of a file without its trailing white space.
inline std::string first_word(const std::string &path) {
    std::string s = read_file_if(path).value_or("");
    s = s.substr(0, s.find('\n'));
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// The recorded machine LAYOUT with one /dev/disk/internal link per disk sda, sdb ... (bays 0, 1 ... of the
// main unit), named from the disk's recorded model, a serial, a firmware revision and the rotation rate.
inline void recorded_machine(const std::string &layout, const std::string &rpm = "7200", int disks = 5) {
    lay_down_recorded(layout);
    for (int bay = 0; bay < disks; ++bay) {
        std::string name = std::string("sd") + static_cast<char>('a' + bay);
        if (!path_exists("/sys/block/" + name))
            continue;
        add_internal_link(0, bay, first_word("/sys/block/" + name + "/device/model"),
                          "KVSER000" + std::to_string(bay), "2.5+", rpm, name);
    }
}

// Replaces the node a mount source names (a recorded sparse file or a link to one) by a block device node
// of the given number, so that the mount can be told apart by device number as on the real machine; the
// device superblocks stay in the /dev/NAME file that blkid reads.
inline bool mount_source_node(const std::string &source, unsigned major, unsigned minor) {
    remove_path(source);
    make_dirs(source.substr(0, source.rfind('/')));
    return ::mknod(source.c_str(), S_IFBLK | 0600, makedev(major, minor)) == 0;
}

// Walks the machine into a fresh volume; the number of disks kept goes to *count.
inline VolumePtr scan(unsigned flags = 0, int *count = nullptr) {
    VolumePtr v = new_volume();
    int n = kv::scan_disks(v.get(), flags);
    if (count)
        *count = n;
    return v;
}

inline raid_entry *raid_named(volume *v, const char *name) {
    for (size_t i = 0; v->raids && v->raids[i]; ++i)
        if (std::strcmp(v->raids[i]->name, name) == 0)
            return v->raids[i];
    return nullptr;
}

inline pool_entry *pool_named(volume *v, const char *name) {
    for (size_t i = 0; v->pools && v->pools[i]; ++i)
        if (std::strcmp(v->pools[i]->name, name) == 0)
            return v->pools[i];
    return nullptr;
}

template <typename T>
size_t count_of(T *const *list) {
    size_t n = 0;
    while (list && list[n])
        ++n;
    return n;
}

} // namespace kvtest
