// SPDX-License-Identifier: LGPL-2.1-or-later
// Btrfs subvolumes, quota groups and subvolume flags.  Identity and accounting are read straight from the
// kernel (inode lookup, tree search of the root and quota trees, subvolume flags, sync); quota groups and
// subvolumes are changed through the btrfs tool.
#include "btrfs/subvolumes.hpp"

#include "common/handle.hpp"
#include "kavari.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/ioctl.h>

namespace kv::btrfs {

static_assert(BTRFS_IOC_SYNC == 0x9408, "sync request");
static_assert(BTRFS_IOC_TREE_SEARCH == 0xD0009411, "tree-search request");
static_assert(BTRFS_IOC_INO_LOOKUP == 0xD0009412, "inode-lookup request");
static_assert(BTRFS_IOC_SUBVOL_GETFLAGS == 0x80089419, "subvolume flags, read");
static_assert(BTRFS_IOC_SUBVOL_SETFLAGS == 0x4008941A, "subvolume flags, write");
static_assert(sizeof(btrfs_ioctl_search_args) == 4096 && sizeof(btrfs_ioctl_search_key) == 104,
              "search arguments: a 104-byte key and a 3992-byte result buffer");
static_assert(sizeof(btrfs_ioctl_ino_lookup_args) == 4096, "inode-lookup arguments");
static_assert(BTRFS_ROOT_SUBVOL_RDONLY == 1, "read-only bit of a root item's flags");

namespace {

// Byte offsets of the fields read from items.
constexpr size_t root_generation_at = 160;
constexpr size_t root_flags_at = 208;
constexpr size_t root_uuid_at = 247;
constexpr size_t root_parent_uuid_at = 263;
constexpr size_t root_received_uuid_at = 279;
constexpr size_t qgroup_bytes_at = 8; // referenced bytes (info item), maximum referenced bytes (limit item)

constexpr uint32_t items_per_request = 4096;

Fd open_ro(const char *path) {
    return Fd(::open(path, O_RDONLY | O_CLOEXEC));
}

uint64_t le64(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// The newest generation among the root items of subvolume ID.
int newest_generation(int fd, uint64_t id, uint64_t *generation) {
    SearchRange range{root_tree_id, id, id, root_item_type, root_item_type};
    uint64_t newest = 0;
    int r = tree_walk(fd, range, [&](const SearchItem &item, Cursor &) {
        if (item.objectid > id)
            return Next::batch;
        uint64_t gen;
        if (item.type == root_item_type && item_u64(item, root_generation_at, &gen) && gen > newest)
            newest = gen;
        return Next::item;
    });
    if (r == 0)
        *generation = newest;
    return r;
}

int get_flags(const char *path, uint64_t *flags) {
    Fd fd = open_ro(path);
    if (!fd)
        return -1;
    return ::ioctl(fd.get(), BTRFS_IOC_SUBVOL_GETFLAGS, flags);
}

int flag_is_set(const char *path, uint64_t mask) {
    if (!path)
        return 0;
    uint64_t flags = 0;
    if (get_flags(path, &flags) < 0)
        flags = 0;
    return (flags & mask) ? 1 : 0;
}

int set_flag(const char *path, uint64_t mask, int on) {
    if (!path)
        return -1;
    Fd fd = open_ro(path);
    if (!fd)
        return -1;
    uint64_t flags = 0;
    int r = ::ioctl(fd.get(), BTRFS_IOC_SUBVOL_GETFLAGS, &flags);
    if (r < 0)
        return r;
    // Only the low byte of the switch counts, as for a C boolean passed in a char.
    if (on & 0xff)
        flags |= mask;
    else
        flags &= ~mask;
    return ::ioctl(fd.get(), BTRFS_IOC_SUBVOL_SETFLAGS, &flags);
}

// A subvolume's level-0 quota group as the btrfs tool takes it: "0/ID" (btrfs-progs 6 refuses a bare id).
struct IdText {
    char text[sizeof "0/18446744073709551615"];
    explicit IdText(uint64_t id) { std::snprintf(text, sizeof text, "0/%" PRIu64, id); } // always fits
};

int run_btrfs(const char *a, const char *b, const char *c, const char *d, size_t capture) {
    char out[128];
    return exec_cmd("btrfs", nullptr, out, capture < sizeof out ? capture : sizeof out, nullptr, 0, a, b, c,
                    d, static_cast<char *>(nullptr));
}

// Whether the level-0 quota group ID exists (its info item is in the quota tree).
bool qgroup_exists(const char *path, uint64_t id) {
    Fd fd = open_ro(path);
    QgroupInfo info;
    return fd && qgroup_walk(fd.get(), id, &info) == 0 && info.has_referenced;
}

// Commits the running transaction of the file system holding PATH, so that quota accounting and new
// subvolumes are on disk before the btrfs tool looks at them.
void commit(const char *path) {
    uint64_t ignored;
    btrfs_get_transid(path, &ignored);
}

} // namespace

uint64_t bytes_held_by_snapshots(uint64_t size_kib, uint64_t free_kib, uint64_t writable_bytes) noexcept {
    if (size_kib <= free_kib)
        return 0;
    // The used bytes as a two-word number: 64-bit KiB counts times 1024 need up to 74 bits, and 32-bit
    // machines have no wider integer type than 64 bits.
    const uint64_t used_kib = size_kib - free_kib;
    const uint64_t used_high = used_kib >> 54, used_low = used_kib << 10;
    if (used_high == 0 && used_low <= writable_bytes)
        return 0;
    const uint64_t held_high = used_high - (used_low < writable_bytes ? 1 : 0);
    return held_high ? UINT64_MAX : used_low - writable_bytes;
}

bool item_u64(const SearchItem &item, size_t offset, uint64_t *value) noexcept {
    if (offset + 8 > item.len)
        return false;
    *value = le64(item.data + offset);
    return true;
}

int tree_walk(int fd, const SearchRange &range,
              const std::function<Next(const SearchItem &, Cursor &)> &each) noexcept {
    btrfs_ioctl_search_args args;
    std::memset(&args, 0, sizeof args);
    btrfs_ioctl_search_key &key = args.key;
    key.tree_id = range.tree_id;
    key.min_objectid = range.min_objectid;
    key.max_objectid = range.max_objectid;
    key.min_type = range.min_type;
    key.max_type = range.max_type;
    key.min_offset = 0;
    key.max_offset = UINT64_MAX;
    key.min_transid = 0;
    key.max_transid = UINT64_MAX;
    for (;;) {
        key.nr_items = items_per_request;
        if (::ioctl(fd, BTRFS_IOC_TREE_SEARCH, &args) < 0)
            return -1;
        if (key.nr_items == 0)
            return 0;
        size_t pos = 0;
        Cursor cur{key.min_objectid, key.min_type, key.min_offset};
        bool stop = false;
        for (uint32_t i = 0; i < key.nr_items; ++i) {
            btrfs_ioctl_search_header sh;
            if (pos + sizeof sh > sizeof args.buf)
                break;
            std::memcpy(&sh, args.buf + pos, sizeof sh);
            pos += sizeof sh;
            if (sh.len > sizeof args.buf - pos)
                break; // an item the buffer cannot hold: the kernel never sends one
            SearchItem item{sh.transid,
                            sh.objectid,
                            sh.offset,
                            sh.type,
                            reinterpret_cast<const unsigned char *>(args.buf + pos),
                            sh.len};
            pos += sh.len;
            cur = Cursor{sh.objectid, sh.type, sh.offset};
            Next n = each(item, cur);
            if (n == Next::stop) {
                stop = true;
                break;
            }
            if (n == Next::batch)
                break;
        }
        if (stop)
            return 0;
        key.min_objectid = cur.objectid;
        key.min_type = cur.type;
        key.min_offset = cur.offset;
        if (key.min_offset == UINT64_MAX)
            return 0;
        ++key.min_offset;
    }
}

bool lookup_subvol_id(int fd, uint64_t *id) noexcept {
    btrfs_ioctl_ino_lookup_args args;
    std::memset(&args, 0, sizeof args);
    args.objectid = BTRFS_FIRST_FREE_OBJECTID;
    if (::ioctl(fd, BTRFS_IOC_INO_LOOKUP, &args) < 0)
        return false;
    *id = args.treeid;
    return true;
}

int qgroup_walk(int fd, uint64_t id, QgroupInfo *info) noexcept {
    SearchRange range{quota_tree_id, 0, UINT64_MAX, qgroup_info_type, qgroup_limit_type};
    QgroupInfo found;
    int r = tree_walk(fd, range, [&](const SearchItem &item, Cursor &) {
        if (item.type == qgroup_info_type) {
            if (item.offset == id && item_u64(item, qgroup_bytes_at, &found.referenced))
                found.has_referenced = true;
        } else if (item.type == qgroup_limit_type) {
            if (item.offset == id && item_u64(item, qgroup_bytes_at, &found.max_referenced))
                found.has_limit = true;
        } else {
            return Next::stop;
        }
        return Next::item;
    });
    if (r == 0)
        *info = found;
    return r;
}

} // namespace kv::btrfs

using namespace kv::btrfs;

extern "C" {

KAVARI_API int btrfs_get_subvolid(const char *path, uint64_t *subvolid) {
    if (!path || !subvolid)
        return -1;
    kv::Fd fd = open_ro(path);
    if (!fd)
        return -1;
    uint64_t id;
    if (!lookup_subvol_id(fd.get(), &id))
        return -1;
    *subvolid = id;
    return 0;
}

KAVARI_API int btrfs_get_transid(const char *path, uint64_t *transid) {
    if (!path)
        return -1;
    kv::Fd fd = open_ro(path);
    if (!fd)
        return -1;
    if (::ioctl(fd.get(), BTRFS_IOC_SYNC) < 0)
        return -EIO;
    uint64_t id;
    if (!lookup_subvol_id(fd.get(), &id))
        return -1;
    uint64_t gen = 0;
    int r = newest_generation(fd.get(), id, &gen);
    if (r < 0)
        return r;
    if (transid)
        *transid = gen;
    return 0;
}

KAVARI_API int btrfs_get_uuid(const char *path, uint8_t uuid[16], uint8_t parent_uuid[16],
                              uint8_t received_uuid[16]) {
    if (!path)
        return -1;
    kv::Fd fd = open_ro(path);
    if (!fd)
        return -1;
    uint64_t id;
    if (!lookup_subvol_id(fd.get(), &id))
        return -1;
    // Read into copies so that the outputs change only when the whole walk succeeds.
    uint8_t u[16], p[16], r[16];
    bool got = false;
    SearchRange range{root_tree_id, id, id, root_item_type, root_item_type};
    int res = tree_walk(fd.get(), range, [&](const SearchItem &item, Cursor &) {
        if (item.objectid != id || item.type != root_item_type || item.len < full_root_item_size)
            return Next::item;
        std::memcpy(u, item.data + root_uuid_at, 16);
        std::memcpy(p, item.data + root_parent_uuid_at, 16);
        std::memcpy(r, item.data + root_received_uuid_at, 16);
        got = true;
        return Next::stop;
    });
    if (res < 0)
        return res;
    if (got) {
        if (uuid)
            std::memcpy(uuid, u, 16);
        if (parent_uuid)
            std::memcpy(parent_uuid, p, 16);
        if (received_uuid)
            std::memcpy(received_uuid, r, 16);
    }
    return 0;
}

KAVARI_API int btrfs_subvol_is_ro(const char *path) {
    return flag_is_set(path, subvol_flag_readonly);
}

KAVARI_API int btrfs_subvol_get_autodefrag(const char *path) {
    return flag_is_set(path, subvol_flag_autodefrag);
}

KAVARI_API int btrfs_subvol_get_caseinsensitive(const char *path) {
    return flag_is_set(path, subvol_flag_caseinsensitive);
}

KAVARI_API int btrfs_subvol_set_autodefrag(const char *path, int on) {
    return set_flag(path, subvol_flag_autodefrag, on);
}

KAVARI_API int btrfs_subvol_set_caseinsensitive(const char *path, int on) {
    return set_flag(path, subvol_flag_caseinsensitive, on);
}

KAVARI_API int btrfs_get_qgroup_info(const char *path, uint64_t *referenced, uint64_t *max_referenced) {
    if (!path)
        return -1;
    kv::Fd fd = open_ro(path);
    if (!fd)
        return -1;
    uint64_t id;
    if (!lookup_subvol_id(fd.get(), &id))
        return -1;
    QgroupInfo info;
    int r = qgroup_walk(fd.get(), id, &info);
    if (r < 0)
        return r;
    if (referenced && info.has_referenced)
        *referenced = info.referenced;
    if (max_referenced && info.has_limit)
        *max_referenced = info.max_referenced;
    return 0;
}

KAVARI_API int btrfs_quota_enabled(const char *path) {
    return path && btrfs_get_qgroup_info(path, nullptr, nullptr) == 0 ? 1 : 0;
}

KAVARI_API int btrfs_quota_enable(const char *pool, int on) {
    if (!pool)
        return 0;
    char mount[256];
    int n = std::snprintf(mount, sizeof mount, "/%s", pool);
    if (n < 0 || static_cast<size_t>(n) >= sizeof mount)
        return 0;
    return run_btrfs("quota", on ? "enable" : "disable", mount, nullptr, 8) == 0 ? 1 : 0;
}

KAVARI_API int btrfs_subvol_create_qgroup(const char *path) {
    if (!path || !btrfs_quota_enabled(path))
        return 0;
    commit(path);
    uint64_t id;
    int r = btrfs_get_subvolid(path, &id);
    if (r != 0)
        return r;
    // A kernel that gives every new subvolume its level-0 group already has it: the caller's intent holds.
    if (qgroup_exists(path, id))
        return 0;
    IdText t(id);
    int status = run_btrfs("qgroup", "create", t.text, path, 128);
    if (status != 0 && qgroup_exists(path, id))
        return 0;
    return status;
}

KAVARI_API int btrfs_subvol_delete_qgroup(const char *path) {
    if (!path || !btrfs_quota_enabled(path))
        return 0;
    commit(path);
    uint64_t id;
    int r = btrfs_get_subvolid(path, &id);
    if (r != 0)
        return r;
    IdText t(id);
    return run_btrfs("qgroup", "destroy", t.text, path, 128);
}

KAVARI_API int btrfs_delete_subvol(const char *path) {
    if (!path)
        return -1;
    if (btrfs_quota_enabled(path)) {
        commit(path);
        uint64_t id;
        if (btrfs_get_subvolid(path, &id) == 0) {
            IdText t(id);
            run_btrfs("qgroup", "destroy", t.text, path, 128);
        }
    }
    return run_btrfs("subvolume", "delete", path, nullptr, 128);
}

KAVARI_API uint64_t get_volume_snapshot_used_space_in_bytes(const struct pool_entry *pool) {
    if (!pool || (pool->flags & POOL_SYSTEM))
        return 0;
    kv::Fd fd = open_ro(pool->mount);
    if (!fd)
        return 0;
    // The top level is a writable subvolume too: data kept directly in the pool is not held by snapshots.
    uint64_t sum = 0;
    bool failed = false;
    QgroupInfo top;
    if (qgroup_walk(fd.get(), top_level_subvol_id, &top) == 0)
        sum = top.referenced;
    SearchRange range{root_tree_id, first_subvol_id, last_subvol_id, root_item_type, root_item_type};
    int r = tree_walk(fd.get(), range, [&](const SearchItem &item, Cursor &) {
        uint64_t flags;
        if (item.type != root_item_type || !item_u64(item, root_flags_at, &flags))
            return Next::item;
        if (flags & BTRFS_ROOT_SUBVOL_RDONLY)
            return Next::item;
        QgroupInfo info;
        if (qgroup_walk(fd.get(), item.objectid, &info) == 0) {
            uint64_t ref = info.referenced;
            if (ref > UINT64_MAX - sum) {
                failed = true;
                return Next::stop;
            }
            sum += ref;
        }
        return Next::item;
    });
    if (r < 0 || failed || sum == 0)
        return 0;
    return kv::btrfs::bytes_held_by_snapshots(pool->size_kib, pool->free_kib, sum);
}

} // extern "C"
