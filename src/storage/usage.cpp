// SPDX-License-Identifier: LGPL-2.1-or-later
// How full a pool is and what it is doing: btrfs allocation figures, balance progress, and the three pool
// settings kept as extended attributes of the mount point (data profile, balance type, tier data-migration
// threshold).
#include "storage/usage.hpp"

#include "common/files.hpp"
#include "common/handle.hpp"
#include "common/names.hpp"
#include "common/strings.hpp"
#include "kavari.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <vector>

namespace kv {
namespace {

static_assert(BTRFS_IOC_BALANCE_PROGRESS == 0x84009422UL, "the kernel's balance-progress request");
static_assert(sizeof(btrfs_ioctl_balance_args) == 1024, "the kernel's balance argument block");

// Longest line of the usage output that is looked at; longer lines are cut, as a line reader would.
constexpr size_t usage_line_max = 511;
// Room for the usage output of a pool with many arrays (four sections, a line per array in each).
constexpr size_t usage_output_max = size_t{256} * 1024;

constexpr int default_threshold = 90;

enum class Section { none, data, metadata, system, unallocated };

// A whole decimal number, as the attributes and pid files hold it (a trailing newline is allowed).
std::optional<long> parse_decimal(std::string_view text) {
    text = strip(text);
    long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return v;
}

int write_pool_attr(const pool_entry *pool, const char *name, int value) {
    char text[32];
    if (!kv::format_to(text, sizeof text, "%d", value)) {
        errno = EINVAL;
        return -1;
    }
    return ::setxattr(pool->mount, name, text, std::strlen(text), 0);
}

// The array a usage device line names: "mapper/NAME" for an encrypted array; for any other its md device
// name, or "md/NAME", the name under which udev announces md arrays and so the one btrfs usually prints.
raid_entry *usage_array(pool_entry *pool, const char *device) {
    if (!pool->raids)
        return nullptr;
    for (raid_entry **r = pool->raids; *r; ++r) {
        if ((*r)->flags & RAID_CRYPT) {
            if (std::strncmp(device, "mapper/", 7) == 0 && std::strcmp(device + 7, (*r)->name) == 0)
                return *r;
        } else if (std::strcmp(device, (*r)->dev_name) == 0 ||
                   (std::strncmp(device, "md/", 3) == 0 && (*r)->name[0] &&
                    std::strcmp(device + 3, (*r)->name) == 0)) {
            return *r;
        }
    }
    return nullptr;
}

} // namespace

std::optional<std::string> read_pool_attr(const pool_entry *pool, const char *name, size_t max_len) noexcept {
    if (!pool || pool->mount[0] == '\0')
        return std::nullopt;
    char buf[128];
    ssize_t n = ::getxattr(pool->mount, name, buf, std::min(max_len, sizeof buf - 1));
    if (n < 0) {
        note_read_fault(errno, ReadKind::device);
        return std::nullopt;
    }
    return std::string(buf, static_cast<size_t>(n));
}

void parse_btrfs_usage(std::string_view text, pool_entry *pool) noexcept {
    Section section = Section::none;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view view = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        char line[usage_line_max + 1];
        size_t len = std::min(view.size(), usage_line_max);
        std::memcpy(line, view.data(), len);
        line[len] = '\0';

        long long size = 0, bytes = 0;
        unsigned long long used = 0;
        char device[128];
        if (std::sscanf(line, " Device unallocated: %lld", &bytes) == 1) {
            pool->unalloc_kib = bytes >> 10;
        } else if (std::sscanf(line, "Data,%*[^:]: Size:%lld, Used:%llu", &size, &used) == 2) {
            pool->data_size_kib += size >> 10;
            pool->data_used_kib += static_cast<int64_t>(used >> 10);
            section = Section::data;
        } else if (std::sscanf(line, "Metadata,%*[^:]: Size:%lld, Used:%llu", &size, &used) == 2) {
            pool->meta_size_kib += size >> 10;
            pool->meta_used_kib += static_cast<int64_t>(used >> 10);
            section = Section::metadata;
        } else if (std::sscanf(line, "System,%*[^:]: Size:%lld, Used:%llu", &size, &used) == 2) {
            pool->meta_size_kib += size >> 10;
            pool->meta_used_kib += static_cast<int64_t>(used >> 10);
            section = Section::system;
        } else if (view == "Unallocated:") {
            section = Section::unallocated;
        } else if (section != Section::none && std::sscanf(line, " /dev/%127s %lld", device, &bytes) == 2) {
            raid_entry *array = usage_array(pool, device);
            if (!array)
                continue;
            if (section == Section::data)
                array->data_kib += bytes >> 10;
            else if (section == Section::unallocated)
                array->unalloc_kib = bytes >> 10;
            else
                array->meta_kib += bytes >> 10;
        }
    }
}

void read_balance_progress(pool_entry *pool) noexcept {
    pool->balance_type = pool_get_balance_type(pool);
    Fd fd(::open(pool->mount, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        note_read_fault(errno, ReadKind::device);
        return;
    }
    btrfs_ioctl_balance_args args;
    std::memset(&args, 0, sizeof args);
    if (::ioctl(fd.get(), BTRFS_IOC_BALANCE_PROGRESS, &args) == 0 && args.stat.expected != 0) {
        pool->balance_pct = static_cast<int32_t>(args.stat.completed * 100 / args.stat.expected);
        return;
    }
    // No balance in the kernel (yet): a balance job that has written its pid file is about to start one.
    // The pool name becomes part of a path, so only a plain name is looked up.
    if (!valid_name(pool->name))
        return;
    std::optional<std::string> line = read_line(std::string("/run/btrfs_balance-") + pool->name + ".pid", 64);
    std::optional<long> pid = line ? parse_decimal(*line) : std::nullopt;
    if (pid && *pid > 0 && *pid <= INT32_MAX && ::kill(static_cast<pid_t>(*pid), 0) == 0)
        pool->balance_pct = 0;
}

} // namespace kv

extern "C" {

int get_btrfs_usage(pool_entry *pool) {
    if (!pool || pool->mount[0] == '\0' || pool->fs_type != KV_FS_BTRFS)
        return -1;
    std::vector<char> out;
    try {
        out.assign(kv::usage_output_max + 1, '\0');
    } catch (...) {
        kv::note_read_fault(ENOMEM);
        errno = ENOMEM;
        return -1;
    }
    char err[1024] = {};
    int status = exec_cmd("btrfs", nullptr, out.data(), out.size(), err, sizeof err, "fi", "usage", "-b",
                          pool->mount, nullptr);
    // Not started at all (no pipe, no process) is a usage that could not be read; a failing command prints
    // nothing that matches, and the figures stay as they were.
    if (status < 0 && status != KV_RUN_KILLED) {
        int e = errno;
        kv::note_read_fault(e);
        errno = e;
    }
    kv::parse_btrfs_usage(std::string_view(out.data()), pool);
    return status;
}

int pool_get_balance_type(const pool_entry *pool) {
    std::optional<std::string> v = kv::read_pool_attr(pool, kv::balance_type_attr, 31);
    std::optional<long> type = v ? kv::parse_decimal(*v) : std::nullopt;
    if (!type || *type < BALANCE_FULL || *type > BALANCE_DATA_MIGRATION)
        return BALANCE_NONE;
    return static_cast<int>(*type);
}

int pool_set_balance_type(const pool_entry *pool, int type) {
    if (!pool || type < BALANCE_FULL || type > BALANCE_DATA_MIGRATION)
        return -1;
    return kv::write_pool_attr(pool, kv::balance_type_attr, type);
}

const char *balance_type_to_str(int type) {
    switch (type) {
    case BALANCE_FULL:
        return "balance";
    case BALANCE_METADATA_MIGRATION:
        return "metadata migration";
    case BALANCE_DATA_MIGRATION:
        return "data migration";
    default:
        return "";
    }
}

int btrfs_get_tier_data_migration_threshold(const pool_entry *pool) {
    std::optional<std::string> v = kv::read_pool_attr(pool, kv::migration_threshold_attr, 31);
    std::optional<long> t = v ? kv::parse_decimal(*v) : std::nullopt;
    if (!t || *t < 1 || *t > 99)
        return kv::default_threshold;
    return static_cast<int>(*t);
}

int btrfs_set_tier_data_migration_threshold(const pool_entry *pool, int threshold) {
    if (!pool)
        return -1;
    if (threshold <= 0 || threshold >= 100)
        threshold = kv::default_threshold;
    return kv::write_pool_attr(pool, kv::migration_threshold_attr, threshold);
}

} // extern "C"
