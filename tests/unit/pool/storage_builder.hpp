// SPDX-License-Identifier: LGPL-2.1-or-later
// Hand-built storage records for the maintenance tests: a volume with chassis groups, disks, arrays and
// pools linked the way a scan links them, small enough to show one decision per test.
#pragma once

#include "kavari.h"
#include "storage/records.hpp"

#include <cstring>
#include <initializer_list>
#include <string>
#include <sys/sysmacros.h>

namespace kvtest {

class StorageBuilder {
  public:
    StorageBuilder() : v(static_cast<volume *>(std::calloc(1, sizeof(volume)))) {}
    ~StorageBuilder() { free_volume(v); }
    StorageBuilder(const StorageBuilder &) = delete;
    StorageBuilder &operator=(const StorageBuilder &) = delete;

    chassis_entry *group(int chassis) {
        chassis_entry *c = kv::get_chassis_entry(&v->chassis, chassis);
        c->vol = v;
        return c;
    }

    // A disk of SECTORS sectors with FREE sectors behind its last partition.
    disk_entry *disk(const std::string &name, int chassis, int slot, int64_t sectors, int64_t free = 0,
                     uint32_t flags = 0) {
        disk_entry *d = kv::new_disk_entry();
        std::strncpy(d->name, name.c_str(), sizeof d->name - 1);
        std::strncpy(d->model, "KV-DISK", sizeof d->model - 1);
        d->dev = makedev(8, 16 * static_cast<unsigned>(kv::list_count(v->disks)));
        d->chassis = chassis;
        d->slot = slot;
        d->sectors = sectors;
        d->free = free;
        d->flags = flags;
        d->vol = v;
        d->group = group(chassis);
        kv::list_append(&v->disks, d);
        kv::list_append(&d->group->disks, d);
        return d;
    }

    raid_entry *raid(const std::string &name, const std::string &dev_name, uint32_t state,
                     int64_t member_size, std::initializer_list<disk_entry *> members,
                     uint32_t flags = RAID_ACTIVE) {
        raid_entry *r = add_raid_entry(&v->raids);
        std::strncpy(r->name, name.c_str(), sizeof r->name - 1);
        std::strncpy(r->dev_name, dev_name.c_str(), sizeof r->dev_name - 1);
        r->state = state;
        r->member_size = member_size;
        r->flags = flags;
        r->vol = v;
        for (disk_entry *d : members) {
            kv::list_append(&r->disks, d);
            kv::list_append(&d->raids, r);
        }
        return r;
    }

    pool_entry *pool(const std::string &name, uint32_t state, uint32_t flags,
                     std::initializer_list<raid_entry *> arrays, const std::string &mount = "",
                     int64_t size_kib = 0) {
        pool_entry *p = kv::add_pool_entry(v);
        std::strncpy(p->name, name.c_str(), sizeof p->name - 1);
        std::strncpy(p->mount, mount.c_str(), sizeof p->mount - 1);
        p->state = state;
        p->flags = flags;
        p->size_kib = size_kib;
        for (raid_entry *r : arrays) {
            kv::list_append(&p->raids, r);
            r->pool = p;
            for (disk_entry **d = r->disks; d && *d; ++d) {
                bool listed = false;
                for (disk_entry **e = p->disks; e && *e; ++e)
                    listed = listed || *e == *d;
                if (listed)
                    continue;
                kv::list_append(&p->disks, *d);
                kv::list_append(&(*d)->pools, p);
                kv::add_chassis_to_pool(p, (*d)->group);
            }
        }
        return p;
    }

    volume *v;
};

} // namespace kvtest
