// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil __names KIND [SUBVOLUME]: the names the bash completion offers, one a line, read from the machine:
// disks in the bays, data pools, md arrays, iSCSI targets and backstores, snapper configurations and the
// snapshots of one of them, network interfaces.  Not listed by kvutil --help: it is the completion's.
#include "names.hpp"

#include "disk_identity.hpp"
#include "iscsi.hpp"
#include "storage_ops.hpp"

#include "kavari.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>

namespace kvutil {
namespace {

// The entries of a directory whose names begin with prefix.
void entries(const std::string &path, const char *prefix) {
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(path.c_str()), closedir);
    while (dirent *e = dir ? readdir(dir.get()) : nullptr)
        if (std::strncmp(e->d_name, prefix, std::strlen(prefix)) == 0)
            std::printf("%s\n", e->d_name);
}

void storage(const std::string &kind) {
    Scan scan;
    volume *v = scan.get();
    if (!v)
        return;
    if (kind == "pools")
        for (pool_entry **p = v->pools; p && *p; ++p)
            if (!((*p)->flags & POOL_SYSTEM))
                std::printf("%s\n", (*p)->name);
    if (kind == "arrays")
        for (raid_entry **r = v->raids; r && *r; ++r)
            std::printf("%s\n", (*r)->dev_name);
}

void snapshots(const char *of) {
    std::string config = of ? of : "";
    if (config.empty())
        return;
    if (config.front() == '/') {
        char *name = nullptr;
        if (snapper_get_config_name(config.c_str(), &name) != 0)
            return;
        config = name;
        std::free(name);
    }
    snapper_snapshot *list = nullptr;
    unsigned count = 0;
    if (snapper_get_list(config.c_str(), &list, &count) == 0)
        for (snapper_snapshot *s = list; s; s = s->next)
            if (s->description && s->description[0])
                std::printf("%s\n", s->description);
    snapper_free_snapshot(list);
}

} // namespace

int print_names(const char *kind, const char *of) {
    const std::string k = kind ? kind : "";
    if (k == "disks") {
        for (const InternalDisk &d : internal_disks())
            std::printf("%s\n", d.name.c_str());
    } else if (k == "pools" || k == "arrays") {
        storage(k);
    } else if (k == "targets") {
        entries(std::string(iscsi::target_tree) + "/iscsi", "iqn.");
    } else if (k == "backstores") {
        entries(std::string(iscsi::target_tree) + "/core", "fileio_");
    } else if (k == "configs") {
        snapper_config *configs = nullptr;
        unsigned count = 0;
        if (snapper_get_configs(&configs, &count) == 0)
            for (unsigned i = 0; i < count; ++i) {
                std::printf("%s\n", configs[i].name);
                std::free(configs[i].name);
                std::free(configs[i].subvolume);
            }
        std::free(configs);
    } else if (k == "snapshots") {
        snapshots(of);
    } else if (k == "interfaces") {
        char *names[256];
        int n = get_ifaces(names, 256);
        for (int i = 0; i < n; ++i) {
            std::printf("%s\n", names[i]);
            std::free(names[i]);
        }
    } else {
        return usage_error("__names: disks, pools, arrays, targets, backstores, configs, snapshots or "
                           "interfaces, not '%s'",
                           k.c_str());
    }
    return 0;
}

} // namespace kvutil
