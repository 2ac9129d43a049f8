// SPDX-License-Identifier: LGPL-2.1-or-later
// Pool usage and settings: the btrfs allocation figures of a pool and its arrays (`btrfs fi usage -b`), the
// progress of a running balance, and the per-pool settings kept as extended attributes of the mount point.
#pragma once

#include "kavari.h"

#include <optional>
#include <string>
#include <string_view>

namespace kv {

// Extended attributes of a pool's mount point.
inline constexpr const char dprofile_attr[] = "user.btrfs.dprofile";
inline constexpr const char balance_type_attr[] = "user.btrfs.balance_type";
inline constexpr const char migration_threshold_attr[] = "user.btrfs.tier_data_migration_threshold";

// The value of an attribute of the pool's mount point, at most max_len bytes; nullopt when the pool has no
// mount point or the attribute cannot be read (missing, or longer than max_len, itself at most 127).
std::optional<std::string> read_pool_attr(const pool_entry *pool, const char *name, size_t max_len) noexcept;

// Adds the figures of `btrfs fi usage -b` output (bytes, counted in KiB) to the pool and its arrays: the
// data, metadata and system chunk sizes and use, the unallocated device space, and per array (matched by
// md device name or "md/NAME", or "mapper/NAME" for an encrypted array) the data and metadata allocations and
// the unallocated space.
void parse_btrfs_usage(std::string_view text, pool_entry *pool) noexcept;

// Fills balance_type from the pool's setting and balance_pct from the kernel's balance progress, or 0 when
// only a balance job's pid file shows that a balance is about to start; balance_pct is left otherwise.
void read_balance_progress(pool_entry *pool) noexcept;

} // namespace kv
