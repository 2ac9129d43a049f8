// SPDX-License-Identifier: LGPL-2.1-or-later
// File systems found at the top of each device stack become pools: found by device number or UUID, linked
// with their disks, arrays and chassis groups, named from their label, and given their mount, size, state,
// level and resync progress.
#include "storage/discovery.hpp"

#include "common/files.hpp"
#include "common/strings.hpp"
#include "storage/records.hpp"

#include "kavari.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mntent.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>

namespace kv {

namespace {

// Cuts the text to N - 1 bytes and always ends it: with N = 32, a 40-byte text keeps its first 31
// bytes. The source needs no terminator of its own, so part of a label can be passed as it is.
template <size_t N>
void copy_text(char (&dst)[N], std::string_view src) {
    size_t n = src.size() < N - 1 ? src.size() : N - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// Applies the same number-or-UUID rule to the disk's own list as is used on the volume's list, so
// attaching a file system again does not list its pool twice.
bool has_pool(const disk_entry *disk, uint64_t dev, const uint16_t *uuid) {
    return find_pool_entry(disk->pools, dev, uuid) != nullptr;
}

struct MntCloser {
    void operator()(FILE *f) const { endmntent(f); }
};

// The pool's name and host identifier from the label "HOSTID:NAME"; a label without a colon is the name.
void name_from_label(pool_entry *pool, std::string_view label) {
    // Only the first colon splits: "1a2b:data:x" gives the host part "1a2b" and the name "data:x".
    size_t colon = label.find(':');
    if (colon == std::string_view::npos) {
        copy_text(pool->name, label);
        return;
    }
    pool->host_id = label_host_id(label.substr(0, colon));
    copy_text(pool->name, label.substr(colon + 1));
}

} // namespace

namespace {
thread_local BlkidTagMemo *current_memo = nullptr;
} // namespace

BlkidTagMemo::BlkidTagMemo(blkid_cache cache) noexcept : cache_(cache), outer_(current_memo) {
    current_memo = this;
}

BlkidTagMemo::~BlkidTagMemo() {
    current_memo = outer_;
}

const BlkidTagMemo::Device *BlkidTagMemo::lookup(blkid_cache cache, const std::string &dev) noexcept {
    BlkidTagMemo *memo = current_memo;
    while (memo && memo->cache_ != cache)
        memo = memo->outer_;
    if (!memo)
        return nullptr;
    try {
        auto [at, added] = memo->devices_.try_emplace(dev);
        Device &d = at->second;
        if (!added)
            return &d;
        // A valid entry, made and probed when the cache has none, as blkid_get_tag_value asks for one.
        errno = 0;
        blkid_dev entry = blkid_get_dev(cache, dev.c_str(), BLKID_DEV_NORMAL);
        if (!entry) {
            d.error = errno;
            return &d;
        }
        d.found = true;
        blkid_tag_iterate it = blkid_tag_iterate_begin(entry);
        if (!it) {
            memo->devices_.erase(at);
            return nullptr;
        }
        const char *type = nullptr, *value = nullptr;
        bool failed = false;
        while (blkid_tag_next(it, &type, &value) == 0) {
            try {
                d.tags.emplace_back(type ? type : "", value ? value : "");
            } catch (...) {
                failed = true;
                break;
            }
        }
        blkid_tag_iterate_end(it);
        if (failed) {
            memo->devices_.erase(at);
            return nullptr;
        }
        return &d;
    } catch (...) {
        return nullptr;
    }
}

std::optional<std::string> blkid_tag(blkid_cache cache, const char *tag, const char *name) noexcept {
    if (!cache || !tag || !name)
        return std::nullopt;
    char dev[96];
    int n = std::snprintf(dev, sizeof dev, "/dev/%s", name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof dev)
        return std::nullopt;
    try {
        if (const BlkidTagMemo::Device *d = BlkidTagMemo::lookup(cache, dev)) {
            if (!d->found) {
                note_read_fault(d->error, ReadKind::device);
                return std::nullopt;
            }
            // The first tag of that name, as libblkid's own lookup takes it.
            for (const auto &[type, value] : d->tags)
                if (type == tag)
                    return value;
            return std::nullopt;
        }
    } catch (...) {
        note_read_fault(ENOMEM);
        return std::nullopt;
    }
    // libblkid answers "no such tag" and "could not probe" alike; the errno of its failed open or allocation
    // tells the second.
    errno = 0;
    std::unique_ptr<char, decltype(&std::free)> value(blkid_get_tag_value(cache, tag, dev), &std::free);
    if (!value) {
        note_read_fault(errno, ReadKind::device);
        return std::nullopt;
    }
    try {
        return std::string(value.get());
    } catch (...) {
        note_read_fault(ENOMEM);
        return std::nullopt;
    }
}

namespace {

thread_local MountTableMemo *current_mounts = nullptr;

// The mount entry's fields as getmntent gives them, for hasmntopt.
bool has_option(const MountTableMemo::Entry &e, const char *opt) {
    mntent ent{};
    ent.mnt_opts = const_cast<char *>(e.opts.c_str());
    return hasmntopt(&ent, opt) != nullptr;
}

void copy_mount(pool_entry *pool, const char *dir, const char *fsname, const char *type, bool nodatasum,
                bool ro) {
    copy_text(pool->mount, dir);
    copy_text(pool->dev_path, fsname);
    if (std::strcmp(type, "btrfs") == 0 && !nodatasum)
        pool->flags |= POOL_DATASUM;
    if (ro)
        pool->flags |= POOL_READONLY;
}

// Whether the mount's type is the device's blkid type (the last component of a type such as "fuse/ntfs";
// "fuseblk" mounts any type).
bool type_matches(const char *mnt_type, const char *type) {
    if (std::strcmp(mnt_type, "fuseblk") == 0)
        return true;
    const char *t = std::strrchr(mnt_type, '/');
    t = t ? t + 1 : mnt_type;
    return std::strcmp(t, type) == 0;
}

} // namespace

MountTableMemo::MountTableMemo() noexcept : outer_(current_mounts) {
    current_mounts = this;
}

MountTableMemo::~MountTableMemo() {
    current_mounts = outer_;
}

std::vector<MountTableMemo::Entry> *MountTableMemo::table() noexcept {
    MountTableMemo *memo = current_mounts;
    if (!memo)
        return nullptr;
    if (memo->read_)
        return &memo->entries_;
    std::unique_ptr<FILE, MntCloser> f(setmntent("/proc/mounts", "re"));
    if (!f)
        return nullptr;
    try {
        std::vector<Entry> entries;
        mntent ent;
        char buf[8192];
        while (getmntent_r(f.get(), &ent, buf, sizeof buf))
            entries.push_back({ent.mnt_fsname, ent.mnt_dir, ent.mnt_type, ent.mnt_opts});
        if (std::ferror(f.get()))
            return nullptr;
        memo->entries_ = std::move(entries);
        memo->read_ = true;
        return &memo->entries_;
    } catch (...) {
        return nullptr;
    }
}

int find_mount(const char *device, const char *type, uint64_t number, pool_entry *pool) noexcept {
    if (!device || !type || !pool)
        return -1;
    if (std::vector<MountTableMemo::Entry> *table = MountTableMemo::table()) {
        static const std::string none;
        const std::string *last = &none;
        for (MountTableMemo::Entry &e : *table) {
            // A file system mounted at several places is looked at once.
            if (e.fsname == *last)
                continue;
            if (!type_matches(e.type.c_str(), type))
                continue;
            last = &e.fsname;
            if (e.stat_error < 0) {
                struct stat st;
                e.stat_error = ::stat(e.fsname.c_str(), &st) == 0 ? 0 : errno;
                e.device_node = e.stat_error == 0 && (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode));
                e.rdev = static_cast<uint64_t>(st.st_rdev);
            }
            if (e.stat_error != 0) {
                note_read_fault(e.stat_error, ReadKind::device);
                continue;
            }
            if (!e.device_node || e.rdev != number)
                continue;
            copy_mount(pool, e.dir.c_str(), e.fsname.c_str(), e.type.c_str(), has_option(e, "nodatasum"),
                       has_option(e, "ro"));
            return 0;
        }
        return 1;
    }
    std::unique_ptr<FILE, MntCloser> f(setmntent("/proc/mounts", "re"));
    if (!f) {
        note_read_fault(errno);
        return 1;
    }
    char last[4096] = "";
    mntent ent;
    char buf[8192];
    while (getmntent_r(f.get(), &ent, buf, sizeof buf)) {
        // A file system mounted at several places is looked at once.
        if (std::strcmp(ent.mnt_fsname, last) == 0)
            continue;
        if (!type_matches(ent.mnt_type, type))
            continue;
        copy_text(last, ent.mnt_fsname);
        struct stat st;
        if (::stat(ent.mnt_fsname, &st) != 0) {
            note_read_fault(errno, ReadKind::device);
            continue;
        }
        if (!(S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) || static_cast<uint64_t>(st.st_rdev) != number)
            continue;
        // Whole options only: "errors=remount-ro" does not make a mount read-only.
        copy_mount(pool, ent.mnt_dir, ent.mnt_fsname, ent.mnt_type, hasmntopt(&ent, "nodatasum"),
                   hasmntopt(&ent, "ro"));
        return 0;
    }
    if (std::ferror(f.get()))
        note_read_fault(EIO);
    return 1;
}

void check_striped_data(pool_entry *pool) noexcept {
    if (!pool)
        return;
    bool striped = false;
    char value[96];
    ssize_t n = ::getxattr(pool->mount, "user.btrfs.dprofile", value, sizeof value - 1);
    if (n < 0)
        note_read_fault(errno, ReadKind::device);
    if (n >= 0) {
        value[n] = '\0';
        striped = n > 0 && raid_str_to_type(value) == KV_LEVEL_0;
    } else {
        char dir[128];
        const uint16_t *u = pool->uuid;
        int len =
            std::snprintf(dir, sizeof dir,
                          "/sys/fs/btrfs/%04hx%04hx-%04hx-%04hx-%04hx-%04hx%04hx%04hx/allocation/data/raid0",
                          u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7]);
        struct stat st;
        striped =
            len > 0 && static_cast<size_t>(len) < sizeof dir && ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (striped)
        pool->flags |= POOL_STRIPED;
    if (pool->flags & POOL_STRIPED) {
        if (pool->level == KV_LEVEL_5)
            pool->level = KV_LEVEL_50;
        else if (pool->level == KV_LEVEL_6)
            pool->level = KV_LEVEL_60;
    }
}

int attach_filesystem(const char *device, disk_entry *disk, raid_entry *array, uint64_t number,
                      blkid_cache cache) noexcept {
    if (!device || !disk || !disk->vol)
        return 0;
    auto type = blkid_tag(cache, "TYPE", device);
    if (!type && !array)
        return 0;
    const std::string kind = type.value_or("");
    volume *vol = disk->vol;

    uint16_t uuid[8] = {};
    if (auto text = blkid_tag(cache, "UUID", device))
        parse_uuid(*text, uuid);
    pool_entry *pool = find_pool_entry(vol->pools, number, uuid);
    if (!pool)
        pool = add_pool_entry(vol);
    if (!has_pool(disk, number, uuid))
        list_append(&disk->pools, pool);

    if (array) {
        array->pool = pool;
        if (!find_raid_entry(pool->raids, array->dev, array->uuid))
            list_append(&pool->raids, array);
        pool->flags |= array->flags;
    }

    add_disk_entry(disk, &pool->disks);
    pool->vol = vol;
    if (disk->group)
        add_chassis_to_pool(pool, disk->group);
    if (pool->dev == 0)
        pool->dev = number;
    std::memcpy(pool->uuid, uuid, sizeof uuid);
    pool->fs_type = fs_type_code(kind.c_str());
    if (pool->fs_type == KV_FS_NONE && kind == "crypto_LUKS") {
        pool->flags |= POOL_CRYPT;
        if (array)
            array->flags |= RAID_CRYPT;
    }

    if (auto label = blkid_tag(cache, "LABEL", device)) {
        name_from_label(pool, *label);
    } else if (pool->fs_type == KV_FS_SWAP) {
        copy_text(pool->name, "swap");
    } else if (array) {
        copy_text(pool->name, array->name);
    } else if (auto partlabel = blkid_tag(cache, "PARTLABEL", device)) {
        copy_text(pool->name, *partlabel);
    } else {
        copy_text(pool->name, "unknown");
    }

    if (find_mount(device, kind.c_str(), number, pool) != 0) {
        // A device path that does not fit stays unknown rather than naming another device.
        char path[sizeof pool->dev_path];
        if (format_to(path, sizeof path, "/dev/%s", device))
            copy_text(pool->dev_path, path);
    } else if (pool->name[0] == '\0' && std::strcmp(pool->mount, "/") == 0) {
        copy_text(pool->name, "root");
    }

    if (std::strcmp(pool->name, "root") == 0 || std::strcmp(pool->mount, "/") == 0 ||
        pool->fs_type == KV_FS_SWAP)
        pool->flags |= POOL_SYSTEM;

    pool->sync_total = 0;
    pool->sync_speed = 0;
    pool->sync_done = 0;
    pool->sync_action = 0;
    pool->state = KV_STATE_HEALTHY;
    struct statfs sf;
    bool sized = pool->mount[0] != '\0' && ::statfs(pool->mount, &sf) == 0;
    if (pool->mount[0] != '\0' && !sized)
        note_read_fault(errno, ReadKind::device);
    if (sized) {
        int64_t unit = static_cast<int64_t>(sf.f_bsize) / 1024;
        pool->size_kib = static_cast<int64_t>(sf.f_blocks - sf.f_bfree + sf.f_bavail) * unit;
        pool->free_kib = static_cast<int64_t>(sf.f_bavail) * static_cast<int64_t>(sf.f_bsize) / 1024;
    } else if (pool->fs_type == KV_FS_SWAP && array) {
        pool->state = array->state;
    } else {
        pool->state = KV_STATE_INACTIVE;
        pool->size_kib = 0;
        pool->free_kib = 0;
    }

    if (pool->raids) {
        for (size_t i = 0; pool->raids[i]; ++i) {
            raid_entry *r = pool->raids[i];
            if (r->sync_action > pool->sync_action)
                pool->sync_action = r->sync_action;
            if (pool->level == 0 || r->level < pool->level)
                pool->level = r->level;
            if (pool->host_id == 0)
                pool->host_id = r->host_id;
            if (r->state > pool->state)
                pool->state = r->state;
            if (pool->state == KV_STATE_INACTIVE)
                pool->size_kib += r->size / 2;
            if (i > 0 && pool->fs_type == KV_FS_BTRFS)
                check_striped_data(pool);
        }
        if (pool->sync_action != 0) {
            for (size_t i = 0; pool->raids[i]; ++i) {
                raid_entry *r = pool->raids[i];
                pool->sync_speed += r->sync_speed;
                pool->sync_total += r->member_size;
                bool syncing = r->sync_action > KV_SYNC_FROZEN;
                pool->sync_done += syncing ? r->sync_pos : r->member_size;
            }
        }
    }
    return 1;
}

} // namespace kv
