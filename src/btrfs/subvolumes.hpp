// SPDX-License-Identifier: LGPL-2.1-or-later
// Btrfs subvolumes and quota groups: the kernel's published tree-search, inode-lookup and subvolume-flag
// requests, and the walks over the root tree and the quota tree that the identity and accounting readers
// share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kv::btrfs {

// Bits of the subvolume flag word.  The read-only bit is the kernel's published one; autodefrag and
// case-insensitive names are extensions of the appliance kernel, which a stock kernel refuses or ignores.
constexpr uint64_t subvol_flag_readonly = 0x2;
constexpr uint64_t subvol_flag_autodefrag = 0x10000;
constexpr uint64_t subvol_flag_caseinsensitive = 0x20000;

// Trees, item types and object ids of the on-disk format.
constexpr uint64_t root_tree_id = 1;
constexpr uint64_t quota_tree_id = 8;
constexpr uint32_t root_item_type = 132;
constexpr uint32_t qgroup_info_type = 242;
constexpr uint32_t qgroup_limit_type = 244;
constexpr uint64_t first_subvol_id = 256;
constexpr uint64_t last_subvol_id = 0xFFFFFFFFFFFFFF00ULL;
constexpr uint64_t top_level_subvol_id = 5;

// A root item as long as the kernel writes it since subvolume UUIDs exist; shorter ones carry none.
constexpr size_t full_root_item_size = 439;

// One item of a tree search: its key and its bytes (valid during the callback only).
struct SearchItem {
    uint64_t transid, objectid, offset;
    uint32_t type;
    const unsigned char *data;
    uint32_t len;
};

// What a walk's callback decides after an item.
enum class Next {
    item,  // go on with the next item
    batch, // skip the rest of this batch; the cursor stays after this item
    stop,  // end the walk with result 0
};

// The search range of a walk.
struct SearchRange {
    uint64_t tree_id;
    uint64_t min_objectid, max_objectid;
    uint32_t min_type, max_type;
};

// Where the next search request starts: the key of the last item seen.
struct Cursor {
    uint64_t objectid;
    uint32_t type;
    uint64_t offset;
};

// Walks the items of the range on FD in key order, asking the kernel for up to 4096 items per request.  The
// callback sees each item and may move the cursor (the start key of the next request) to end the walk early.
// 0 when the walk ends (no more items, or the callback stopped it), -1 with errno when a request fails.
int tree_walk(int fd, const SearchRange &range,
              const std::function<Next(const SearchItem &, Cursor &)> &each) noexcept;

// The id of the subvolume holding the file open on FD; false with errno when the kernel does not say.
bool lookup_subvol_id(int fd, uint64_t *id) noexcept;

// What the quota tree holds for one quota group.
struct QgroupInfo {
    bool has_referenced = false, has_limit = false;
    uint64_t referenced = 0, max_referenced = 0;
};

// Reads the info and limit items of quota group ID from the quota tree.  0, or -1 with errno when the quota
// tree cannot be searched (quotas are off).
int qgroup_walk(int fd, uint64_t id, QgroupInfo *info) noexcept;

// The bytes of a pool that snapshots alone hold: its used space (SIZE_KIB less FREE_KIB, in KiB) less
// WRITABLE_BYTES, what its writable subvolumes reference; 0 when those cover the used space, UINT64_MAX when
// the difference does not fit in 64 bits.
uint64_t bytes_held_by_snapshots(uint64_t size_kib, uint64_t free_kib, uint64_t writable_bytes) noexcept;

// The little-endian 64-bit value at OFFSET of an item; false when the item is too short to hold it.
bool item_u64(const SearchItem &item, size_t offset, uint64_t *value) noexcept;

} // namespace kv::btrfs
